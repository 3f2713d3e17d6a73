import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { programText } from "../../i18n/program";
import { errorText } from "../../base/errors";
import { ErrorLine, isUnavailable, Unavailable } from "../../ui/kit";
import {
  FILES_SYSTEM_TEXTS,
  isActive,
  isTruncated,
  isWorkingFile,
  jobActions,
  jobFraction,
  joinLocal,
  joinPath,
  listOf,
  localParent,
  parentPath,
  pathsFromUriList,
  planFolderDownload,
  sizeText,
  transferOpts,
  type Conflict,
  type FileEntry,
  type FilesSettings,
  type PeerInfo,
  type QueueAction,
  type RootInfo,
  type TransferJob,
} from "./client";
import { filesSession, type FilesView } from "./session";
import "./files.css";

// The places the program names itself (the others are folders' own names).
const PLACE_TEXTS: readonly Text[] = [{ en: "Home", zh: "主文件夹" }];

export const FILES_TEXTS = {
  title: { en: "Files", zh: "文件" },
  unreachable: { en: "Couldn't reach the file service: {e}", zh: "无法连接文件服务：{e}" },
  noRoots: {
    en: "This computer shares no folder yet: add one under Settings › Shared folders. The folders of a computer you are connected to open in that session's Files panel.",
    zh: "本机尚未共享任何文件夹：请在“设置 › 共享文件夹”中添加。已连接电脑的文件夹请在该会话的“文件”面板中打开。",
  },
  search: { en: "Search this folder", zh: "搜索此文件夹" },
  newFolder: { en: "New folder", zh: "新建文件夹" },
  rename: { en: "Rename", zh: "重命名" },
  delete: { en: "Delete", zh: "删除" },
  confirmDelete: { en: "Delete from the remote computer?", zh: "要从远程电脑删除吗？" },
  confirmDeleteHere: { en: "Delete from this computer?", zh: "要从本机删除吗？" },
  up: { en: "Up", zh: "上一级" },
  empty: { en: "This folder is empty.", zh: "此文件夹为空。" },
  reading: { en: "Reading this folder…", zh: "正在读取此文件夹…" },
  truncated: { en: "Only the first {n} entries are shown.", zh: "仅显示前 {n} 项。" },
  queue: { en: "Transfers", zh: "传输" },
  noJobs: { en: "Nothing queued.", zh: "没有排队的传输。" },
  clear: { en: "Clear finished", zh: "清除已完成" },
  desktop: { en: "The file browser needs the desktop app.", zh: "文件浏览需要桌面应用。" },
  thisComputer: { en: "This computer", zh: "本机" },
  shared: { en: "Shared folders", zh: "共享文件夹" },
  readOnly: { en: "read only", zh: "只读" },
  upload: { en: "Upload →", zh: "上传 →" },
  download: { en: "← Download", zh: "← 下载" },
  uploadHint: { en: "Upload the selected files and folders into the open shared folder", zh: "将所选文件和文件夹上传到打开的共享文件夹" },
  downloadHint: {
    en: "Download the selected files and folders into the open folder of this computer",
    zh: "将所选文件和文件夹下载到本机打开的文件夹",
  },
  dropHere: { en: "Drop files here to upload them into this folder.", zh: "将文件拖到此处即可上传到此文件夹。" },
  queued: { en: "{n} transfers queued.", zh: "已排队 {n} 个传输。" },
  queuedOne: { en: "1 transfer queued.", zh: "已排队 1 个传输。" },
  tooBig: {
    en: "{path} holds too many entries to download as a whole; download its sub-folders one by one.",
    zh: "{path} 中的条目太多，无法整体下载；请逐个下载其子文件夹。",
  },
  pause: { en: "Pause", zh: "暂停" },
  resume: { en: "Resume", zh: "继续" },
  retry: { en: "Retry", zh: "重试" },
  cancel: { en: "Cancel", zh: "取消" },
  moveUp: { en: "Move up", zh: "上移" },
  moveDown: { en: "Move down", zh: "下移" },
  status_queued: { en: "Queued", zh: "排队中" },
  status_running: { en: "Running", zh: "传输中" },
  status_paused: { en: "Paused", zh: "已暂停" },
  status_done: { en: "Done", zh: "已完成" },
  status_failed: { en: "Failed", zh: "失败" },
  status_cancelled: { en: "Cancelled", zh: "已取消" },
  status_skipped: { en: "Skipped", zh: "已跳过" },
  send: { en: "Send ↓", zh: "发送 ↓" },
  fetch: { en: "Fetch ↑", zh: "取回 ↑" },
  noRootsThere: { en: "The other computer shares no folder yet.", zh: "对方电脑尚未共享任何文件夹。" },
  exists: { en: "{name} already exists in {folder}.", zh: "{folder} 中已有 {name}。" },
  existsHint: {
    en: "Replace overwrites what is there; Keep both gives the new one a numbered name; Skip keeps what is there.",
    zh: "“替换”会覆盖原有的；“保留两者”会为新的加上编号；“跳过”则保留原有的。",
  },
  replace: { en: "Replace", zh: "替换" },
  keepBoth: { en: "Keep both", zh: "保留两者" },
  skip: { en: "Skip", zh: "跳过" },
  sameForRest: { en: "Do the same for the other {n} names already there", zh: "对其余 {n} 个同名项目执行相同操作" },
  sameForRestOne: { en: "Do the same for the other name already there", zh: "对另一个同名项目执行相同操作" },
  listFailed: { en: "Couldn't open {folder}: {reason}", zh: "无法打开 {folder}：{reason}" },
  cannotFetch: { en: "Can't be fetched: {reason}", zh: "无法取回：{reason}" },
  cannotSend: { en: "Can't be sent: {reason}", zh: "无法发送：{reason}" },
} satisfies Record<string, Text>;

// Entries dragged from the local pane carry their paths under this type.
const LOCAL_DRAG = "application/x-tovak-local-paths";

type Tr = AppApi["t"];

// A name a transfer was asked about: the person answers it once (or for the rest).
interface Ask {
  name: string;
  folder: string;
  more: number;
  answer: (a: Conflict, forRest: boolean) => void;
}

// The last component of a local path.
function localName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

function ExistsPrompt({ t, ask }: { t: Tr; ask: Ask }) {
  const [rest, setRest] = useState(false);
  const answer = (a: Conflict) => ask.answer(a, rest);
  return (
    <div class="scrim">
      <div
        class="sheet prompt"
        role="alertdialog"
        aria-modal="true"
        aria-label={t(FILES_TEXTS.exists, { name: ask.name, folder: ask.folder })}
        data-testid="exists-prompt"
      >
        <h2 class="sheet-title names" translate={false}>
          {t(FILES_TEXTS.exists, { name: ask.name, folder: ask.folder })}
        </h2>
        <p class="muted">{t(FILES_TEXTS.existsHint)}</p>
        {ask.more > 0 && (
          <label class="check">
            <input type="checkbox" checked={rest} onChange={(e) => setRest((e.target as HTMLInputElement).checked)} />
            <span>{ask.more === 1 ? t(FILES_TEXTS.sameForRestOne) : t(FILES_TEXTS.sameForRest, { n: ask.more })}</span>
          </label>
        )}
        <div class="sheet-actions">
          <button type="button" class="button" onClick={() => answer("skip")}>
            {t(FILES_TEXTS.skip)}
          </button>
          <button type="button" class="button" onClick={() => answer("rename")}>
            {t(FILES_TEXTS.keepBoth)}
          </button>
          <button type="button" class="button danger" onClick={() => answer("overwrite")}>
            {t(FILES_TEXTS.replace)}
          </button>
        </div>
      </div>
    </div>
  );
}

// Why a listed name cannot be chosen: no transfer can carry it.
function UnfitNote({ api, said, why }: { api: AppApi; said: Text; why: string }) {
  return (
    <span class="muted small unfit-why" data-testid="unfit">
      {api.t(said, { reason: programText(why, api.locale, FILES_SYSTEM_TEXTS) })}
    </span>
  );
}

function useFilesView(api: AppApi): FilesView | null {
  const [view, setView] = useState<FilesView | null>(null);
  useEffect(() => (api.bridge ? filesSession(api.bridge).subscribe(setView) : undefined), [api.bridge]);
  return view;
}

export function FilesPage({ api }: { api: AppApi }) {
  const t = api.t;
  const view = useFilesView(api);
  if (!api.bridge)
    return (
      <section class="page files">
        <h1>{t(FILES_TEXTS.title)}</h1>
        <p class="muted">{t(FILES_TEXTS.desktop)}</p>
      </section>
    );
  if (view?.error && !view.peer) {
    return (
      <section class="page files">
        <h1>{t(FILES_TEXTS.title)}</h1>
        {isUnavailable(view.error) ? <Unavailable text={view.error} /> : <ErrorLine text={t(FILES_TEXTS.unreachable, { e: view.error })} />}
      </section>
    );
  }
  return (
    <section class="page files wide">
      <h1>{t(FILES_TEXTS.title)}</h1>
      <FileManager api={api} peer={view?.peer ?? null} jobs={view?.jobs ?? []} />
    </section>
  );
}

// This computer's folders beside a peer's shared folders, the transfer
// buttons between them and the peer's queue below: the Files page for this
// computer's own service, the session's Files panel for the other computer.
export function FileManager({
  api,
  peer,
  jobs,
  compact = false,
  remoteTitle,
}: {
  api: AppApi;
  peer: PeerInfo | null;
  jobs: TransferJob[];
  compact?: boolean;
  remoteTitle?: string;
}) {
  const t = api.t;
  const [local, setLocal] = useState<string | null>(null);
  const [localSel, setLocalSel] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [remote, setRemote] = useState<{ root: string | null; path: string; selected: Map<string, FileEntry> }>({
    root: null,
    path: "",
    selected: new Map(),
  });
  const [settings, setSettings] = useState<FilesSettings | null>(null);
  const [reload, setReload] = useState(0);
  const [asking, setAsking] = useState<Ask | null>(null);
  // The jobs the notice announced: it goes once they have all ended.
  const [announced, setAnnounced] = useState<string[]>([]);
  const client = filesSession(api.bridge!).client;

  useEffect(() => {
    void client.state().then(setSettings, () => undefined);
  }, [api.bridge]);
  useEffect(() => {
    if (announced.length === 0) return;
    const ended = announced.every((id) => {
      const j = jobs.find((x) => x.id === id);
      return j !== undefined && !isActive(j);
    });
    if (ended) {
      setAnnounced([]);
      setNotice(null);
    }
  }, [jobs, announced]);
  const announce = (ids: string[]) => {
    setAnnounced(ids);
    setNotice(ids.length === 1 ? t(FILES_TEXTS.queuedOne) : t(FILES_TEXTS.queued, { n: ids.length }));
  };

  // Asks about each name the destination already holds, one at a time, before
  // anything is queued; an answer may serve the rest. Names that are free
  // travel as "Keep both", so that a file that takes the name meanwhile is
  // kept too.
  const decide = async (names: string[], taken: Set<string>, folder: string): Promise<Conflict[]> => {
    const clashes = names.filter((n) => taken.has(n)).length;
    const out: Conflict[] = [];
    let forRest: Conflict | null = null;
    let asked = 0;
    for (const name of names) {
      if (!taken.has(name)) {
        out.push("rename");
        continue;
      }
      asked++;
      if (forRest === null) {
        const more = clashes - asked;
        const [answer, rest] = await new Promise<[Conflict, boolean]>((resolve) =>
          setAsking({ name, folder, more, answer: (a, r) => resolve([a, r]) }),
        );
        setAsking(null);
        if (rest) forRest = answer;
        out.push(answer);
      } else {
        out.push(forRest);
      }
    }
    return out;
  };

  const root = remote.root ?? peer?.roots[0]?.id ?? null;
  const confirmDelete = settings?.confirmDelete ?? true;
  const run = async (op: () => Promise<unknown>) => {
    setError(null);
    try {
      await op();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const upload = (paths: string[]) =>
    run(async () => {
      if (!peer || root === null || paths.length === 0) return;
      const dest = remote.path;
      const there = new Set(listOf<FileEntry>(await client.list(peer.peer, root, dest), "entries").map((e) => e.name));
      const label = peer.roots.find((r) => r.id === root)?.label ?? root;
      const rules = await decide(paths.map(localName), there, dest ? `${label}/${dest}` : label);
      const ids: string[] = [];
      for (const [i, p] of paths.entries())
        ids.push(...(await client.sendPaths(peer.peer, root, dest, [p], transferOpts(rules[i]!, settings))));
      announce(ids);
      setLocalSel(new Set());
    });

  const download = (entries: FileEntry[]) =>
    run(async () => {
      if (!peer || root === null || local === null) return;
      const there = new Set((await client.listLocal(local)).map((e) => e.name));
      const rules = await decide(
        entries.map((e) => e.name),
        there,
        local,
      );
      const ids: string[] = [];
      for (const [i, e] of entries.entries()) {
        const opts = transferOpts(rules[i]!, settings);
        if (e.kind === "dir") {
          // A cut listing would download part of the folder and look complete.
          const items = await planFolderDownload(
            async (p) => {
              const v = await client.list(peer.peer, root, p);
              if (isTruncated(v)) throw new Error(t(FILES_TEXTS.tooBig, { path: `/${p}` }));
              return listOf<FileEntry>(v, "entries");
            },
            root,
            e.path,
            local,
          );
          for (const it of items) ids.push(await client.download(peer.peer, it.root, it.path, it.local, opts));
        } else if (e.kind === "file") {
          ids.push(await client.download(peer.peer, root, e.path, joinLocal(local, e.name), opts));
        }
      }
      announce(ids);
      setRemote((r) => ({ ...r, selected: new Map() }));
    });

  const localPane = (
    <LocalPane
      api={api}
      t={t}
      folder={local}
      onFolder={(p) => {
        setLocal(p);
        setLocalSel(new Set());
      }}
      selected={localSel}
      onSelected={setLocalSel}
      refreshKey={jobs.map((j) => j.status).join()}
    />
  );
  const buttons = (
    <div class="files-transfer-buttons">
      <button
        type="button"
        class="button primary"
        data-testid="upload-selected"
        title={t(FILES_TEXTS.uploadHint)}
        disabled={!peer || root === null || localSel.size === 0}
        onClick={() => void upload([...localSel])}
      >
        {t(compact ? FILES_TEXTS.send : FILES_TEXTS.upload)}
      </button>
      <button
        type="button"
        class="button primary"
        data-testid="download-selected"
        title={t(FILES_TEXTS.downloadHint)}
        disabled={!peer || local === null || remote.selected.size === 0}
        onClick={() => void download([...remote.selected.values()])}
      >
        {t(compact ? FILES_TEXTS.fetch : FILES_TEXTS.download)}
      </button>
    </div>
  );
  const remotePane = !peer ? (
    <div class="card files-pane">
      <p class="muted">…</p>
    </div>
  ) : peer.roots.length === 0 ? (
    <div class="card files-pane">
      <p class="muted" data-testid="no-roots">
        {t(peer.isSelf ? FILES_TEXTS.noRoots : FILES_TEXTS.noRootsThere)}
      </p>
    </div>
  ) : (
    <RemotePane
      api={api}
      t={t}
      title={remoteTitle ?? t(FILES_TEXTS.shared)}
      peer={peer.peer}
      here={peer.isSelf}
      roots={peer.roots}
      root={root!}
      path={remote.path}
      selected={remote.selected}
      confirmDelete={confirmDelete}
      reloadKey={reload + jobs.filter((j) => j.status === "done").length}
      onChange={(next) => setRemote({ root: next.root ?? root, path: next.path ?? remote.path, selected: next.selected ?? new Map() })}
      onDrop={(paths) => void upload(paths)}
      onError={setError}
      onChanged={() => setReload((n) => n + 1)}
    />
  );
  const status = (
    <>
      {notice && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}
      <ErrorLine text={error && programText(error, api.locale, FILES_SYSTEM_TEXTS)} />
      {asking && <ExistsPrompt t={t} ask={asking} />}
    </>
  );
  const queue = peer && (
    <QueueCard api={api} jobs={jobs} onControl={(job, action, delta) => void run(() => client.control(peer.peer, job, action, delta))} />
  );
  // In a narrow panel the transfers sit under the buttons that start them.
  if (compact)
    return (
      <div class="files-panes compact">
        {localPane}
        {buttons}
        {status}
        {jobs.length > 0 && queue}
        {remotePane}
      </div>
    );
  return (
    <>
      <div class="files-panes">
        {localPane}
        {buttons}
        {remotePane}
      </div>
      {status}
      {queue}
    </>
  );
}

function LocalPane({
  api,
  t,
  folder,
  onFolder,
  selected,
  onSelected,
  refreshKey,
}: {
  api: AppApi;
  t: Tr;
  folder: string | null;
  onFolder: (p: string) => void;
  selected: Set<string>;
  onSelected: (s: Set<string>) => void;
  refreshKey: string;
}) {
  const client = filesSession(api.bridge!).client;
  const [places, setPlaces] = useState<RootInfo[]>([]);
  // The entries of the folder last listed: another folder's are not shown as this one's.
  const [listed, setListed] = useState<{ folder: string | null; entries: FileEntry[] }>({ folder: null, entries: [] });
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void client.localPlaces().then(
      (p) => {
        setPlaces(p);
        if (folder === null && p[0]) onFolder(p[0].id);
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  useEffect(() => {
    if (folder === null) return;
    client.listLocal(folder).then(
      (v) => {
        setListed({ folder, entries: v.filter((f) => !isWorkingFile(f.name)) });
        setError(null);
      },
      (e) => {
        setListed({ folder, entries: [] });
        setError(errorText(e));
      },
    );
  }, [folder, refreshKey]);
  const reading = folder === null || listed.folder !== folder;
  const entries = reading ? [] : listed.entries;
  const toggle = (p: string, on: boolean) => {
    const next = new Set(selected);
    if (on) next.add(p);
    else next.delete(p);
    onSelected(next);
  };
  return (
    <div class="card files-pane" data-testid="local-pane">
      <h2 class="card-title">{t(FILES_TEXTS.thisComputer)}</h2>
      <div class="row toolbar">
        <select
          aria-label={t(FILES_TEXTS.thisComputer)}
          value={places.some((p) => p.id === folder) ? (folder ?? "") : ""}
          onChange={(e) => onFolder((e.target as HTMLSelectElement).value)}
        >
          {!places.some((p) => p.id === folder) && (
            <option value="">{folder ? folder.replace(/\/+$/, "").split("/").pop() || "/" : "…"}</option>
          )}
          {places.map((p) => (
            <option key={p.id} value={p.id}>
              {programText(p.label, api.locale, PLACE_TEXTS)}
            </option>
          ))}
        </select>
        <button
          type="button"
          class="button small"
          disabled={!folder || folder === "/"}
          onClick={() => folder && onFolder(localParent(folder))}
        >
          {t(FILES_TEXTS.up)}
        </button>
      </div>
      <p class="mono muted pane-path" data-testid="local-path">
        {folder ?? ""}
      </p>
      <ErrorLine text={error && programText(error, api.locale, FILES_SYSTEM_TEXTS)} />
      {error ? null : reading ? (
        <p class="muted" role="status" data-testid="folder-reading">
          {t(FILES_TEXTS.reading)}
        </p>
      ) : entries.length === 0 ? (
        <p class="muted">{t(FILES_TEXTS.empty)}</p>
      ) : (
        <ul class="list file-list" data-testid="local-list">
          {entries.map((f) => (
            <li
              key={f.path}
              class="file-row"
              draggable
              data-name={f.name}
              onDragStart={(e) => {
                const paths = selected.has(f.path) ? [...selected] : [f.path];
                e.dataTransfer?.setData(LOCAL_DRAG, JSON.stringify(paths));
              }}
            >
              <input
                type="checkbox"
                aria-label={f.name}
                translate={false}
                checked={selected.has(f.path)}
                disabled={f.kind === "symlink" || f.unfit !== undefined}
                onChange={(e) => toggle(f.path, (e.target as HTMLInputElement).checked)}
              />
              {f.kind === "dir" ? (
                <button type="button" class="link" translate={false} onClick={() => onFolder(f.path)}>
                  {f.name}/
                </button>
              ) : (
                <span translate={false}>{f.name}</span>
              )}
              <span class="muted">{f.kind === "file" ? sizeText(f.size) : ""}</span>
              {f.unfit !== undefined && <UnfitNote api={api} said={FILES_TEXTS.cannotSend} why={f.unfit} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function RemotePane({
  api,
  t,
  title,
  peer,
  here,
  roots,
  root,
  path,
  selected,
  confirmDelete,
  reloadKey,
  onChange,
  onDrop,
  onError,
  onChanged,
}: {
  api: AppApi;
  t: Tr;
  title: string;
  peer: string;
  // The folders are this computer's own (its file service reached over loopback).
  here: boolean;
  roots: RootInfo[];
  root: string;
  path: string;
  selected: Map<string, FileEntry>;
  confirmDelete: boolean;
  reloadKey: number;
  onChange: (next: { root?: string; path?: string; selected?: Map<string, FileEntry> }) => void;
  onDrop: (paths: string[]) => void;
  onError: (e: string | null) => void;
  onChanged: () => void;
}) {
  const client = filesSession(api.bridge!).client;
  // What the pane shows belongs to one folder: another folder's entries (an
  // answer still on its way, or one kept from before a failed listing) are
  // never shown under this one's name.
  const folderKey = `${peer}\n${root}\n${path}`;
  const [shown, setShown] = useState<{ at: string; entries: FileEntry[]; truncated: boolean; failed: string | null }>({
    at: "",
    entries: [],
    truncated: false,
    failed: null,
  });
  const [query, setQuery] = useState("");
  const [over, setOver] = useState(false);
  // Until this folder's first answer comes, it is being read, not empty.
  const reading = shown.at !== folderKey;
  const current = reading ? { at: folderKey, entries: [], truncated: false, failed: null } : shown;
  const { entries, truncated, failed } = current;
  const show = (at: string, v: unknown) =>
    setShown({
      at,
      entries: listOf<FileEntry>(v, "entries").filter((f) => !isWorkingFile(f.name)),
      truncated: isTruncated(v),
      failed: null,
    });
  const call = async <T,>(op: () => Promise<T>): Promise<T | null> => {
    try {
      const v = await op();
      onError(null);
      return v;
    } catch (e) {
      onError(errorText(e));
      return null;
    }
  };
  const list = async () => {
    const at = folderKey;
    try {
      const v = await client.list(peer, root, path);
      onError(null);
      show(at, v);
    } catch (e) {
      setShown({ at, entries: [], truncated: false, failed: errorText(e) });
    }
  };
  useEffect(() => {
    void list();
  }, [peer, root, path, reloadKey]);

  const writable = roots.find((r) => r.id === root)?.writable ?? false;
  const search = async (e: Event) => {
    e.preventDefault();
    if (!query.trim()) return void list();
    const at = folderKey;
    const v = await call(() => client.search(peer, root, path, query.trim()));
    if (v !== null) show(at, v);
  };
  const mkdir = async () => {
    const name = prompt(t(FILES_TEXTS.newFolder));
    if (name && (await call(() => client.mkdir(peer, root, joinPath(path, name)))) !== null) {
      void list();
      onChanged();
    }
  };
  const rename = async (f: FileEntry) => {
    const name = prompt(t(FILES_TEXTS.rename), f.name);
    if (name && name !== f.name && (await call(() => client.rename(peer, root, f.path, joinPath(parentPath(f.path), name)))) !== null)
      void list();
  };
  const remove = async (f: FileEntry) => {
    if (confirmDelete && !confirm(t(here ? FILES_TEXTS.confirmDeleteHere : FILES_TEXTS.confirmDelete))) return;
    if ((await call(() => client.remove(peer, root, f.path))) !== null) void list();
  };
  const toggle = (f: FileEntry, on: boolean) => {
    const next = new Map(selected);
    if (on) next.set(f.path, f);
    else next.delete(f.path);
    onChange({ selected: next });
  };
  const dropped = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const dt = e.dataTransfer;
    if (!dt) return;
    let paths: string[] = [];
    const inner = dt.getData(LOCAL_DRAG);
    if (inner) {
      try {
        const v = JSON.parse(inner) as unknown;
        if (Array.isArray(v)) paths = v.filter((p): p is string => typeof p === "string");
      } catch {
        /* not ours */
      }
    } else {
      paths = pathsFromUriList(dt.getData("text/uri-list"));
    }
    if (paths.length) onDrop(paths);
  };

  return (
    <div
      class={over ? "card files-pane drop-over" : "card files-pane"}
      data-testid="remote-pane"
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={dropped}
    >
      <h2 class="card-title">{title}</h2>
      <div class="row toolbar">
        <select
          aria-label={title}
          data-testid="root-select"
          value={root}
          onChange={(e) => onChange({ root: (e.target as HTMLSelectElement).value, path: "" })}
        >
          {roots.map((r) => (
            <option key={r.id} value={r.id}>
              {r.writable ? r.label : `${r.label} (${t(FILES_TEXTS.readOnly)})`}
            </option>
          ))}
        </select>
        <button type="button" class="button small" disabled={!path} onClick={() => onChange({ path: parentPath(path) })}>
          {t(FILES_TEXTS.up)}
        </button>
        {writable && (
          <button type="button" class="button small" onClick={() => void mkdir()}>
            {t(FILES_TEXTS.newFolder)}
          </button>
        )}
      </div>
      <p class="mono muted pane-path" data-testid="remote-path">
        /{path}
      </p>
      <form class="row" onSubmit={search}>
        <input
          type="search"
          aria-label={t(FILES_TEXTS.search)}
          placeholder={t(FILES_TEXTS.search)}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
      </form>
      {failed !== null ? (
        <p class="form-error" role="alert" data-testid="list-failed">
          {t(FILES_TEXTS.listFailed, {
            folder: `${roots.find((r) => r.id === root)?.label ?? root}/${path}`,
            reason: programText(failed, api.locale, FILES_SYSTEM_TEXTS),
          })}
        </p>
      ) : reading ? (
        <p class="muted" role="status" data-testid="folder-reading">
          {t(FILES_TEXTS.reading)}
        </p>
      ) : entries.length === 0 ? (
        <p class="muted">{t(FILES_TEXTS.empty)}</p>
      ) : (
        <ul class="list file-list" data-testid="file-list">
          {entries.map((f) => (
            <li key={f.path} class="file-row remote" data-name={f.name}>
              <input
                type="checkbox"
                aria-label={f.name}
                translate={false}
                checked={selected.has(f.path)}
                disabled={f.kind === "symlink" || f.unfit !== undefined}
                onChange={(e) => toggle(f, (e.target as HTMLInputElement).checked)}
              />
              {f.kind === "dir" && f.unfit === undefined ? (
                <button type="button" class="link" translate={false} onClick={() => onChange({ path: f.path })}>
                  {f.name}/
                </button>
              ) : (
                <span translate={false}>{f.kind === "dir" ? `${f.name}/` : f.name}</span>
              )}
              <span class="muted">{f.kind === "file" ? sizeText(f.size) : ""}</span>
              {/* A name no request can address cannot be renamed or deleted from here either. */}
              <span class="row-actions">
                {f.unfit === undefined && (
                  <>
                    <button type="button" class="button small" onClick={() => void rename(f)}>
                      {t(FILES_TEXTS.rename)}
                    </button>
                    <button type="button" class="button small" onClick={() => void remove(f)}>
                      {t(FILES_TEXTS.delete)}
                    </button>
                  </>
                )}
              </span>
              {f.unfit !== undefined && <UnfitNote api={api} said={FILES_TEXTS.cannotFetch} why={f.unfit} />}
            </li>
          ))}
        </ul>
      )}
      {truncated && (
        <p class="muted" data-testid="file-list-truncated">
          {t(FILES_TEXTS.truncated, { n: String(entries.length) })}
        </p>
      )}
      {writable && <p class="muted small drop-hint">{t(FILES_TEXTS.dropHere)}</p>}
    </div>
  );
}

const ACTION_TEXT: Record<QueueAction, Text> = {
  pause: FILES_TEXTS.pause,
  resume: FILES_TEXTS.resume,
  cancel: FILES_TEXTS.cancel,
  clear: FILES_TEXTS.clear,
  up: FILES_TEXTS.moveUp,
  down: FILES_TEXTS.moveDown,
};

function rateText(j: TransferJob): string {
  if (j.status !== "running" || !j.bps) return "";
  const eta = j.etaSecs !== null && Number.isFinite(j.etaSecs) ? ` · ${Math.ceil(j.etaSecs)} s` : "";
  return `${sizeText(Math.round(j.bps))}/s${eta}`;
}

function QueueCard({
  api,
  jobs,
  onControl,
}: {
  api: AppApi;
  jobs: TransferJob[];
  onControl: (job: string, a: QueueAction, delta: number | null) => void;
}) {
  const t = api.t;
  return (
    <div class="card files-queue" data-testid="queue">
      <div class="row spread">
        <h2 class="card-title">{t(FILES_TEXTS.queue)}</h2>
        <button type="button" class="button small" data-testid="queue-clear" onClick={() => onControl("", "clear", null)}>
          {t(FILES_TEXTS.clear)}
        </button>
      </div>
      {jobs.length === 0 ? (
        <p class="muted">{t(FILES_TEXTS.noJobs)}</p>
      ) : (
        <ul class="list">
          {jobs.map((j) => (
            <li key={j.id} class={`job job-${j.status}`} data-job={j.id} data-status={j.status} data-name={j.name}>
              <span class="job-dir" aria-hidden="true">
                {j.direction === "upload" ? "↑" : "↓"}
              </span>
              <span class="job-name" translate={false}>
                {j.name}
              </span>
              <progress max={1} value={jobFraction(j)} />
              <span class="muted small">
                {sizeText(j.doneBytes)} / {sizeText(j.totalBytes)} {rateText(j)}
              </span>
              <span class="chip">{t(FILES_TEXTS[`status_${j.status}`] ?? FILES_TEXTS.status_queued)}</span>
              <span class="row-actions">
                {jobActions(j, j.status === "running").map((a) => (
                  <button type="button" class="button small" key={a} data-action={a} onClick={() => onControl(j.id, a, null)}>
                    {t(a === "resume" && j.status === "failed" ? FILES_TEXTS.retry : ACTION_TEXT[a])}
                  </button>
                ))}
              </span>
              {j.error && <span class="form-error job-error">{programText(j.error, api.locale, FILES_SYSTEM_TEXTS)}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
