import { useEffect, useState } from "preact/hooks";
import type { Bridge } from "../../bridge/bridge";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { errorMessage, ErrorLine, isUnavailable, translator, Unavailable } from "./common";

export const FILES_TEXTS = {
  title: { en: "Files", zh: "文件" },
  unreachable: { en: "Couldn't reach the file service: {e}", zh: "无法连接文件服务：{e}" },
  noRoots: { en: "No shared folders yet. Add one under Settings › Files.", zh: "尚无共享文件夹。请在“设置 › 文件”中添加。" },
  search: { en: "Search this folder", zh: "搜索此文件夹" },
  newFolder: { en: "New folder", zh: "新建文件夹" },
  rename: { en: "Rename", zh: "重命名" },
  delete: { en: "Delete", zh: "删除" },
  confirmDelete: { en: "Delete from the remote computer?", zh: "要从远程电脑删除吗？" },
  up: { en: "Up", zh: "上一级" },
  empty: { en: "This folder is empty.", zh: "此文件夹为空。" },
  truncated: { en: "Only the first {n} entries are shown.", zh: "仅显示前 {n} 项。" },
  queue: { en: "Transfers", zh: "传输" },
  clear: { en: "Clear finished", zh: "清除已完成" },
  desktop: { en: "The file browser needs the desktop app.", zh: "文件浏览需要桌面应用。" },
  sharing: { en: "Shared folders", zh: "共享文件夹" },
  addRoot: { en: "Share a folder", zh: "共享文件夹" },
  writable: { en: "Others may change files", zh: "允许他人修改文件" },
  remove: { en: "Stop sharing", zh: "停止共享" },
} satisfies Record<string, Text>;

export interface RootInfo { id: string; label: string; writable: boolean }
export interface FileEntry { name: string; path: string; kind: "file" | "dir" | "symlink"; size: number; mtimeMs: number }
export interface QueueJob { id: string; name?: string; state?: string; done?: number; total?: number; [k: string]: unknown }

// Listings answer {entries, truncated}; a cut listing must not look complete.
export function isTruncated(v: unknown): boolean {
  return !!v && typeof v === "object" && !Array.isArray(v) && (v as Record<string, unknown>).truncated === true;
}

export function listOf<T>(v: unknown, key: string): T[] {
  if (Array.isArray(v)) return v as T[];
  const inner = v && typeof v === "object" ? (v as Record<string, unknown>)[key] : null;
  return Array.isArray(inner) ? (inner as T[]) : [];
}

export function joinPath(dir: string, name: string): string {
  return dir ? `${dir.replace(/\/+$/, "")}/${name}` : name;
}

export function parentPath(path: string): string {
  const i = path.replace(/\/+$/, "").lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

function useFilePeer(bridge: Bridge | null) {
  const [peer, setPeer] = useState<{ peer: string; roots: RootInfo[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!bridge) return;
    let peerId: string | null = null;
    let live = true;
    bridge.invoke<{ peer: string; roots?: RootInfo[] }>("peer_connect", { address: "loopback", token: "" }).then((r) => {
      peerId = r.peer;
      if (live) setPeer({ peer: r.peer, roots: r.roots ?? [] });
      else void bridge.invoke("peer_disconnect", { peer: r.peer }).catch(() => undefined);
    }, (e) => live && setError(errorMessage(e)));
    return () => {
      live = false;
      if (peerId) void bridge.invoke("peer_disconnect", { peer: peerId }).catch(() => undefined);
    };
  }, [bridge]);
  return { peer, error };
}

export function FilesPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const bridge = api.bridge;
  const { peer, error: connectError } = useFilePeer(bridge);
  const [root, setRoot] = useState<string | null>(null);
  const [path, setPath] = useState("");
  const [entries, setEntries] = useState<FileEntry[]>([]);
  const [truncated, setTruncated] = useState(false);
  const [query, setQuery] = useState("");
  const [jobs, setJobs] = useState<QueueJob[]>([]);
  const [error, setError] = useState<string | null>(null);

  const call = async <T,>(cmd: string, args: Record<string, unknown>): Promise<T | null> => {
    if (!bridge || !peer) return null;
    try {
      const v = await bridge.invoke<T>(cmd, { peer: peer.peer, ...args });
      setError(null);
      return v;
    } catch (e) {
      setError(errorMessage(e));
      return null;
    }
  };
  const showListing = (v: unknown) => {
    setEntries(listOf<FileEntry>(v, "entries"));
    setTruncated(isTruncated(v));
  };
  const list = async (r = root, p = path) => {
    if (r === null) return;
    const v = await call<unknown>("fs_list", { root: r, path: p });
    if (v !== null) showListing(v);
  };

  useEffect(() => {
    if (peer && root === null && peer.roots[0]) setRoot(peer.roots[0].id);
  }, [peer]);
  useEffect(() => { void list(); }, [root, path]);
  useEffect(() => {
    if (!bridge || !peer) return;
    void call<unknown>("fs_queue_state", {}).then((v) => v && setJobs(listOf<QueueJob>(v, "jobs")));
    return bridge.listen("files://queue", (p) => {
      const q = p as { peer?: string; jobs?: QueueJob[] };
      if (q.peer === peer.peer) setJobs(q.jobs ?? []);
    });
  }, [peer]);

  if (!bridge) return <section class="page files"><h1>{t(FILES_TEXTS.title)}</h1><p class="muted">{t(FILES_TEXTS.desktop)}</p></section>;
  if (connectError) {
    return (
      <section class="page files">
        <h1>{t(FILES_TEXTS.title)}</h1>
        {isUnavailable(connectError) ? <Unavailable text={connectError} />
          : <ErrorLine text={t(FILES_TEXTS.unreachable, { e: connectError })} />}
      </section>
    );
  }
  const search = async (e: Event) => {
    e.preventDefault();
    if (!query.trim()) return void list();
    const v = await call<unknown>("fs_search", { root, path, query: query.trim(), max: 500 });
    if (v !== null) showListing(v);
  };
  const mkdir = async () => {
    const name = prompt(t(FILES_TEXTS.newFolder));
    if (name && (await call("fs_mkdir", { root, path: joinPath(path, name) })) !== null) void list();
  };
  const rename = async (f: FileEntry) => {
    const name = prompt(t(FILES_TEXTS.rename), f.name);
    if (name && name !== f.name && (await call("fs_rename", { root, from: f.path, to: joinPath(parentPath(f.path), name) })) !== null) void list();
  };
  const remove = async (f: FileEntry) => {
    if (confirm(t(FILES_TEXTS.confirmDelete)) && (await call("fs_delete", { root, path: f.path })) !== null) void list();
  };
  const control = (job: string | null, action: string) => void call("fs_queue_control", { job: job ?? "", action, delta: null });

  return (
    <section class="page files">
      <h1>{t(FILES_TEXTS.title)}</h1>
      {!peer ? <p class="muted">…</p> : peer.roots.length === 0 ? <p class="muted">{t(FILES_TEXTS.noRoots)}</p> : (
        <div class="card">
          <div class="row toolbar">
            <select aria-label={t(FILES_TEXTS.sharing)} value={root ?? ""} onChange={(e) => { setRoot((e.target as HTMLSelectElement).value); setPath(""); }}>
              {peer.roots.map((r) => <option key={r.id} value={r.id}>{r.label}</option>)}
            </select>
            <button type="button" class="button small" disabled={!path} onClick={() => setPath(parentPath(path))}>{t(FILES_TEXTS.up)}</button>
            <span class="mono muted">/{path}</span>
            <button type="button" class="button small" onClick={() => void mkdir()}>{t(FILES_TEXTS.newFolder)}</button>
          </div>
          <form class="row" onSubmit={search}>
            <input type="search" placeholder={t(FILES_TEXTS.search)} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          </form>
          {entries.length === 0 ? <p class="muted">{t(FILES_TEXTS.empty)}</p> : (
            <ul class="list" data-testid="file-list">
              {entries.map((f) => (
                <li key={f.path} class="file-row">
                  {f.kind === "dir"
                    ? <button type="button" class="link" onClick={() => setPath(f.path)}>{f.name}/</button>
                    : <span>{f.name}</span>}
                  <span class="muted">{f.kind === "dir" ? "" : sizeText(f.size)}</span>
                  <span class="row-actions">
                    <button type="button" class="button small" onClick={() => void rename(f)}>{t(FILES_TEXTS.rename)}</button>
                    <button type="button" class="button small" onClick={() => void remove(f)}>{t(FILES_TEXTS.delete)}</button>
                  </span>
                </li>
              ))}
            </ul>
          )}
          {truncated && <p class="muted" data-testid="file-list-truncated">{t(FILES_TEXTS.truncated, { n: String(entries.length) })}</p>}
        </div>
      )}
      <ErrorLine text={error} />
      {jobs.length > 0 && (
        <div class="card">
          <h2 class="card-title">{t(FILES_TEXTS.queue)}</h2>
          <ul class="list">
            {jobs.map((j) => (
              <li key={j.id} class="row">
                <span>{j.name ?? j.id}</span>
                <span class="muted">{j.state ?? ""}</span>
                {["pause", "resume", "retry", "cancel"].map((a) => (
                  <button type="button" class="button small" key={a} onClick={() => control(j.id, a)}>{a}</button>
                ))}
              </li>
            ))}
          </ul>
          <button type="button" class="button small" onClick={() => control(null, "clearFinished")}>{t(FILES_TEXTS.clear)}</button>
        </div>
      )}
    </section>
  );
}

// Settings › Files: the folders this computer shares.
export function FilesSettings({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  const bridge = api.bridge;
  const [roots, setRoots] = useState<RootInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dir, setDir] = useState("");
  const [writable, setWritable] = useState(false);
  const run = async (cmd: string, args: Record<string, unknown> = {}) => {
    if (!bridge) return;
    try {
      setRoots(await bridge.invoke<RootInfo[]>(cmd, args));
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  useEffect(() => { void run("files_local_roots"); }, [bridge]);
  if (!bridge) return <p class="muted">{t(FILES_TEXTS.desktop)}</p>;
  if (isUnavailable(error) && !roots) return <Unavailable text={error!} />;
  return (
    <div class="files-settings">
      <ErrorLine text={error} />
      {roots && (
        <ul class="list">
          {roots.map((r) => (
            <li key={r.id} class="row">
              <span>{r.label}</span>
              <button type="button" class="button small" onClick={() => void run("files_remove_root", { id: r.id })}>{t(FILES_TEXTS.remove)}</button>
            </li>
          ))}
        </ul>
      )}
      <form class="row" onSubmit={(e) => { e.preventDefault(); if (dir.trim()) void run("files_add_root", { dir: dir.trim(), writable }); }}>
        <input aria-label={t(FILES_TEXTS.addRoot)} placeholder="/home/me/Shared" value={dir} onInput={(e) => setDir((e.target as HTMLInputElement).value)} />
        <label class="row"><input type="checkbox" checked={writable} onChange={(e) => setWritable((e.target as HTMLInputElement).checked)} />{t(FILES_TEXTS.writable)}</label>
        <button type="submit" class="button" disabled={!dir.trim()}>{t(FILES_TEXTS.addRoot)}</button>
      </form>
    </div>
  );
}
