import { useEffect, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import { saidOf, type Said, type Text } from "../../i18n/i18n";
import { ErrorLine, isUnavailable, Unavailable } from "../../ui/kit";
import { FILES_SYSTEM_TEXTS, type FilesSettings, type SymlinkPolicy } from "./client";
import { programText, sayIn } from "../../i18n/program";
import { ShareGrants } from "./grants";
import { filesSession } from "./session";

export const FILES_SETTINGS_TEXTS = {
  sharing: { en: "Shared folders", zh: "共享文件夹" },
  description: {
    en: "Folders of this computer that the file service offers, and what others may do in them.",
    zh: "本机通过文件服务共享的文件夹，以及他人可进行的操作。",
  },
  none: { en: "No folder is shared.", zh: "没有共享的文件夹。" },
  folder: { en: "Folder to share", zh: "要共享的文件夹" },
  addRoot: { en: "Share a folder", zh: "共享文件夹" },
  writable: { en: "Others may change files", zh: "允许他人修改文件" },
  readWrite: { en: "Read and write", zh: "可读写" },
  readOnly: { en: "Read only", zh: "只读" },
  remove: { en: "Stop sharing", zh: "停止共享" },
  rights: { en: "Rights of others", zh: "他人的权限" },
  read: { en: "Read", zh: "读取" },
  write: { en: "Write", zh: "写入" },
  delete: { en: "Delete", zh: "删除" },
  symlinks: { en: "Symbolic links", zh: "符号链接" },
  deny: { en: "Refuse them", zh: "拒绝" },
  withinRoot: { en: "Follow inside the shared folder", zh: "允许在共享文件夹内跟随" },
  maxActive: { en: "Transfers at once (1–8)", zh: "同时传输数（1–8）" },
  lanes: { en: "Lanes per transfer (1–16)", zh: "每个传输的通道数（1–16）" },
  chunk: { en: "Chunk size in MiB (1–64)", zh: "分块大小 MiB（1–64）" },
  confirmDelete: { en: "Ask before deleting", zh: "删除前询问" },
  save: { en: "Save", zh: "保存" },
  saved: { en: "Saved.", zh: "已保存。" },
  desktop: { en: "Sharing folders needs the desktop app.", zh: "共享文件夹需要桌面应用。" },
} satisfies Record<string, Text>;

// Settings › Shared folders: the folders this computer shares, the rights of
// its peers and the transfer defaults (files.json).
export function FilesSettingsSection({ api }: { api: AppApi }) {
  const t = api.t;
  const bridge = api.bridge;
  const [settings, setSettings] = useState<FilesSettings | null>(null);
  const [draft, setDraft] = useState<FilesSettings | null>(null);
  const [error, setError] = useState<Said | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [dir, setDir] = useState("");
  const [writable, setWritable] = useState(false);
  const client = bridge ? filesSession(bridge).client : null;

  const load = async () => {
    if (!client) return;
    try {
      const s = await client.state();
      setSettings(s);
      setDraft(s);
      setError(null);
    } catch (e) {
      setError(saidOf(e));
    }
  };
  useEffect(() => {
    void load();
  }, [bridge]);
  if (!client || !bridge) return <p class="muted">{t(FILES_SETTINGS_TEXTS.desktop)}</p>;
  if (typeof error === "string" && isUnavailable(error) && !settings) return <Unavailable text={error} />;

  // A change of the folders restarts the file service: the Files page connects anew.
  const changeRoots = async (op: () => Promise<unknown>) => {
    setNote(null);
    try {
      await op();
      filesSession(bridge).invalidate();
      await load();
    } catch (e) {
      setError(saidOf(e));
    }
  };
  const save = async () => {
    if (!draft) return;
    setNote(null);
    try {
      const s = await client.saveSettings(draft);
      setSettings(s);
      setDraft(s);
      setError(null);
      setNote(t(FILES_SETTINGS_TEXTS.saved));
      filesSession(bridge).invalidate();
    } catch (e) {
      setError(saidOf(e));
    }
  };
  const num = (key: "maxActive" | "defaultLanes" | "defaultChunkMb", label: Text, max: number) => (
    <label class="field">
      <span>{t(label)}</span>
      <input
        type="number"
        min={1}
        max={max}
        name={key}
        value={draft?.[key] ?? ""}
        disabled={!draft}
        onInput={(e) => {
          const v = Math.floor(Number((e.target as HTMLInputElement).value));
          if (draft && Number.isFinite(v) && v >= 0) setDraft({ ...draft, [key]: v });
        }}
      />
    </label>
  );
  const changed = JSON.stringify(draft) !== JSON.stringify(settings);

  return (
    <div class="files-settings">
      <ShareGrants api={api} />
      <ErrorLine
        text={error && (typeof error === "string" ? programText(error, api.locale, FILES_SYSTEM_TEXTS) : sayIn(error, api.locale))}
      />
      {settings &&
        (settings.roots.length === 0 ? (
          <p class="muted">{t(FILES_SETTINGS_TEXTS.none)}</p>
        ) : (
          <ul class="list shared-roots" data-testid="shared-roots">
            {settings.roots.map((r) => (
              <li key={r.id} data-root={r.id}>
                <span>
                  <span class="row-title">{r.label}</span> <span class="mono muted small">{r.dir}</span>
                </span>
                <span class="chip">
                  {t(r.writable && settings.perms.write ? FILES_SETTINGS_TEXTS.readWrite : FILES_SETTINGS_TEXTS.readOnly)}
                </span>
                <button type="button" class="button small" onClick={() => void changeRoots(() => client.removeRoot(r.id))}>
                  {t(FILES_SETTINGS_TEXTS.remove)}
                </button>
              </li>
            ))}
          </ul>
        ))}
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const d = dir.trim();
          if (d)
            void changeRoots(async () => {
              await client.addRoot(d, writable);
              setDir("");
            });
        }}
      >
        <input
          aria-label={t(FILES_SETTINGS_TEXTS.folder)}
          name="share-dir"
          placeholder="/home/me/Shared"
          value={dir}
          onInput={(e) => setDir((e.target as HTMLInputElement).value)}
        />
        <label class="row">
          <input
            type="checkbox"
            name="share-writable"
            checked={writable}
            onChange={(e) => setWritable((e.target as HTMLInputElement).checked)}
          />
          {t(FILES_SETTINGS_TEXTS.writable)}
        </label>
        <button type="submit" class="button" disabled={!dir.trim()}>
          {t(FILES_SETTINGS_TEXTS.addRoot)}
        </button>
      </form>
      {draft && (
        <>
          <p class="muted">{t(FILES_SETTINGS_TEXTS.rights)}</p>
          <div class="row">
            {(["read", "write", "delete"] as const).map((k) => (
              <label class="row" key={k}>
                <input
                  type="checkbox"
                  name={`perm-${k}`}
                  checked={draft.perms[k]}
                  onChange={(e) => setDraft({ ...draft, perms: { ...draft.perms, [k]: (e.target as HTMLInputElement).checked } })}
                />
                {t(FILES_SETTINGS_TEXTS[k])}
              </label>
            ))}
          </div>
          <div class="settings-grid">
            <label class="field">
              <span>{t(FILES_SETTINGS_TEXTS.symlinks)}</span>
              <select
                name="symlinks"
                value={draft.symlinks}
                onChange={(e) => setDraft({ ...draft, symlinks: (e.target as HTMLSelectElement).value as SymlinkPolicy })}
              >
                <option value="deny">{t(FILES_SETTINGS_TEXTS.deny)}</option>
                <option value="withinRoot">{t(FILES_SETTINGS_TEXTS.withinRoot)}</option>
              </select>
            </label>
            {num("maxActive", FILES_SETTINGS_TEXTS.maxActive, 8)}
            {num("defaultLanes", FILES_SETTINGS_TEXTS.lanes, 16)}
            {num("defaultChunkMb", FILES_SETTINGS_TEXTS.chunk, 64)}
          </div>
          <label class="row">
            <input
              type="checkbox"
              name="confirmDelete"
              checked={draft.confirmDelete}
              onChange={(e) => setDraft({ ...draft, confirmDelete: (e.target as HTMLInputElement).checked })}
            />
            {t(FILES_SETTINGS_TEXTS.confirmDelete)}
          </label>
          <div class="row">
            <button type="button" class="button" disabled={!changed} onClick={() => void save()}>
              {t(FILES_SETTINGS_TEXTS.save)}
            </button>
            {note && (
              <span class="muted" role="status">
                {note}
              </span>
            )}
          </div>
        </>
      )}
    </div>
  );
}
