import type { Bridge } from "../../bridge/bridge";
import { T, TextError, type Text } from "../../i18n/i18n";
import { PROGRAM_TEXTS } from "../../i18n/program";
import type { AppApi } from "../../shell/appapi";

// The file commands of the program, typed, and the small rules the Files page
// and the "files" settings share.

export interface RootInfo {
  id: string;
  label: string;
  writable: boolean;
}
export interface Perms {
  read: boolean;
  write: boolean;
  delete: boolean;
}
export interface SharedRoot {
  id: string;
  label: string;
  dir: string;
  cachedDir?: string;
  writable: boolean;
}
export type SymlinkPolicy = "deny" | "withinRoot";

// What the program answers when the path to share is not a folder.
const NOT_A_FOLDER = "root is not a directory";
const ONLY_FOLDERS = T("{path} is a file. A file cannot be shared, only a folder.", "{path} 是一个文件。文件不能共享，只能共享文件夹。");

export interface FilesSettings {
  roots: SharedRoot[];
  perms: Perms;
  symlinks: SymlinkPolicy;
  maxActive: number;
  defaultLanes: number;
  defaultChunkMb: number;
  confirmDelete: boolean;
}

export interface FileEntry {
  name: string;
  path: string;
  kind: "file" | "dir" | "symlink";
  size: number;
  mtimeMs: number;
  // Why no transfer can carry this name ("the name holds a tab"); absent
  // for a name that can travel.
  unfit?: string;
}

export type JobStatus = "queued" | "running" | "paused" | "done" | "failed" | "cancelled" | "skipped";

export interface TransferJob {
  id: string;
  direction: "upload" | "download";
  name: string;
  local: string;
  root: string;
  path: string;
  totalBytes: number;
  doneBytes: number;
  bps: number | null;
  etaSecs: number | null;
  status: JobStatus;
  error: string | null;
  [key: string]: unknown;
}

export interface PeerInfo {
  peer: string;
  isSelf: boolean;
  perms: Perms;
  roots: RootInfo[];
  localRoots: RootInfo[];
  listening: string;
}

// One yes to the other computer of a session: {grant, sessionId, deviceId, deviceName, grantedAt}.
export interface ShareGrant {
  grant: string;
  sessionId: string;
  deviceId: string;
  deviceName: string;
  grantedAt: number;
}

// What the file service says around the system's words: a folder that
// cannot be shared or opened, a transfer that failed; and what reaching the
// other computer's shared folders of a session comes to.
export const FILES_SYSTEM_TEXTS: readonly Text[] = [
  { en: "The person at the other computer did not allow it.", zh: "另一台电脑前的人没有允许。" },
  {
    en: "Too many requests for shared folders are already waiting for the person at the other computer; try again once they have answered.",
    zh: "已有太多共享文件夹请求在等待另一台电脑前的人答复；请在对方答复后重试。",
  },
  { en: "The other computer does not share folders.", zh: "另一台电脑没有共享文件夹。" },
  { en: "That request is no longer open.", zh: "该请求已不再有效。" },
  // What a transfer met at its destination, or why it could not go.
  {
    en: "conflict: the copy here changed while this file was on its way; it was kept and the download dropped",
    zh: "冲突：文件传输期间本机上的副本已更改；已保留该副本并放弃此次下载",
  },
  {
    en: "conflict: the remote copy changed while this file was on its way; it was kept and the upload dropped",
    zh: "冲突：文件传输期间远程副本已更改；已保留该副本并放弃此次上传",
  },
  { en: "{reason}; the unfinished copy was removed to give its space back", zh: "{reason}；未完成的副本已删除，其占用的空间已释放" },
  { en: "{name} cannot be sent between computers: {reason}", zh: "{name} 无法在电脑之间传送：{reason}" },
  { en: "the name holds a tab", zh: "名称中含有制表符" },
  { en: "the name holds a line break", zh: "名称中含有换行符" },
  { en: "the name holds a control character", zh: "名称中含有控制字符" },
  { en: "the name holds the character {c}", zh: "名称中含有字符 {c}" },
  { en: "the name ends in a space", zh: "名称以空格结尾" },
  { en: "the name ends in a dot", zh: "名称以句点结尾" },
  { en: "the name is kept for a device on Windows", zh: "该名称在 Windows 上保留给设备使用" },
  { en: "the name is kept for the program's working files", zh: "该名称保留给本程序的工作文件" },
  // What a folder sync's preview cannot compare.
  { en: "cannot read {folder} on this computer: {reason}", zh: "无法读取本机上的 {folder}：{reason}" },
  { en: "cannot be read on this computer; nothing in it is compared", zh: "本机上无法读取；其中的内容均未比较" },
  { en: "cannot be read on the remote; nothing in it is compared", zh: "远程电脑上无法读取；其中的内容均未比较" },
  { en: "a file here and a folder on the remote; left as they are", zh: "本机是文件，远程是文件夹；两者保持原样" },
  { en: "a folder here and a file on the remote; left as they are", zh: "本机是文件夹，远程是文件；两者保持原样" },
  { en: "connection: {reason}", zh: "连接出错：{reason}" },
  { en: "unknown shared folder: {id}", zh: "没有名为 {id} 的共享文件夹" },
  { en: "not found: {path}", zh: "找不到：{path}" },
  ...PROGRAM_TEXTS,
  { en: "{path}: {reason}", zh: "{path}：{reason}" },
];

export type QueueAction = "pause" | "resume" | "cancel" | "clear" | "up" | "down";

// What a transfer does to a file that holds its name at the destination.
export type Conflict = "overwrite" | "skip" | "rename" | "newerOnly";

// The options a transfer is queued with. Options given replace all of the
// defaults, so this computer's lanes and chunk size are given along.
export interface TransferOpts {
  conflict: Conflict;
  lanes?: number;
  chunkSize?: number;
}

export function transferOpts(
  conflict: Conflict,
  settings: Partial<Pick<FilesSettings, "defaultLanes" | "defaultChunkMb">> | null,
): TransferOpts {
  const opts: TransferOpts = { conflict };
  if (Number.isInteger(settings?.defaultLanes)) opts.lanes = settings!.defaultLanes;
  if (Number.isInteger(settings?.defaultChunkMb)) opts.chunkSize = settings!.defaultChunkMb! * 1_048_576;
  return opts;
}

export class FilesClient {
  constructor(private readonly bridge: Bridge) {}

  // This program's own file service, as any other peer would reach it.
  connect(): Promise<PeerInfo> {
    return this.bridge.invoke<PeerInfo>("peer_connect", { address: "loopback", token: "" });
  }
  // The other computer of a live session, with the access code its person gave.
  connectSession(sessionId: string, token: string): Promise<PeerInfo> {
    return this.bridge.invoke<PeerInfo>("peer_connect", { address: `session:${sessionId}`, token });
  }
  // Asks the person at the other computer of a session for its shared
  // folders; their yes answers with the access code.
  askShare(sessionId: string): Promise<{ token: string }> {
    return this.bridge.invoke("files_share_ask", { sessionId });
  }
  answerShare(sessionId: string, askId: string, allow: boolean): Promise<null> {
    return this.bridge.invoke<null>("files_share_answer", { sessionId, askId, allow });
  }
  // An access code to this computer's shared folders for the other computer
  // of a session, which the person hands over themselves: one grant, ended
  // with the session or withdrawn.
  shareCode(sessionId: string): Promise<{ token: string }> {
    return this.bridge.invoke("files_share_code", { sessionId });
  }
  // Who may reach this computer's shared folders now: a grant per yes.
  shareGrants(): Promise<ShareGrant[]> {
    return this.bridge.invoke<ShareGrant[]>("files_share_grants");
  }
  revokeShare(grant: string): Promise<null> {
    return this.bridge.invoke<null>("files_share_revoke", { grant });
  }
  // This computer's file service: its address and its access code.
  link(): Promise<{ address: string; token: string }> {
    return this.bridge.invoke("files_link");
  }
  disconnect(peer: string): Promise<null> {
    return this.bridge.invoke<null>("peer_disconnect", { peer });
  }

  list(peer: string, root: string, path: string): Promise<unknown> {
    return this.bridge.invoke("fs_list", { peer, root, path });
  }
  search(peer: string, root: string, path: string, query: string): Promise<unknown> {
    return this.bridge.invoke("fs_search", { peer, root, path, query, max: 500 });
  }
  mkdir(peer: string, root: string, path: string): Promise<unknown> {
    return this.bridge.invoke("fs_mkdir", { peer, root, path });
  }
  rename(peer: string, root: string, from: string, to: string): Promise<unknown> {
    return this.bridge.invoke("fs_rename", { peer, root, from, to });
  }
  remove(peer: string, root: string, path: string): Promise<unknown> {
    return this.bridge.invoke("fs_delete", { peer, root, path });
  }

  sendPaths(peer: string, root: string, dest: string, paths: string[], opts: TransferOpts | null = null): Promise<string[]> {
    return this.bridge.invoke<string[]>("fs_send_paths", { peer, root, dest, paths, opts });
  }
  download(peer: string, root: string, path: string, local: string, opts: TransferOpts | null = null): Promise<string> {
    return this.bridge.invoke<string>("fs_queue", { peer, direction: "download", local, root, path, opts });
  }
  queueState(peer: string): Promise<TransferJob[]> {
    return this.bridge.invoke<TransferJob[]>("fs_queue_state", { peer });
  }
  control(peer: string, job: string, action: QueueAction, delta: number | null = null): Promise<boolean> {
    return this.bridge.invoke<boolean>("fs_queue_control", { peer, job, action, delta });
  }

  state(): Promise<FilesSettings> {
    return this.bridge.invoke<FilesSettings>("files_state");
  }
  saveSettings(settings: FilesSettings): Promise<FilesSettings> {
    return this.bridge.invoke<FilesSettings>("files_save_settings", { settings });
  }
  // A file given in place of a folder is refused as such, in the page's words.
  async addRoot(dir: string, writable: boolean): Promise<RootInfo[]> {
    try {
      return await this.bridge.invoke<RootInfo[]>("files_add_root", { dir, writable });
    } catch (e) {
      if (e instanceof Error && e.message === NOT_A_FOLDER) throw new TextError(ONLY_FOLDERS, { path: dir }, { cause: e });
      throw e;
    }
  }
  removeRoot(id: string): Promise<RootInfo[]> {
    return this.bridge.invoke<RootInfo[]>("files_remove_root", { id });
  }
  listLocal(path: string): Promise<FileEntry[]> {
    return this.bridge.invoke<FileEntry[]>("files_list_local", { path });
  }
  localPlaces(): Promise<RootInfo[]> {
    return this.bridge.invoke<RootInfo[]>("files_local_places");
  }

  // The clipboard hand-off of a session: files copied on one computer, pasted on the other.
  offerClipboardFiles(sessionId: string): Promise<unknown> {
    return this.bridge.invoke("clipboard_files_send", { sessionId });
  }
  pasteClipboardFiles(sessionId: string, offerId: string): Promise<{ files?: unknown }> {
    return this.bridge.invoke<{ files?: unknown }>("clipboard_files_paste", { sessionId, offerId });
  }

  onQueue(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen("files://queue", cb);
  }
  onClipboardOffer(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen("clipboard://files", cb);
  }
  onShareAsk(cb: (payload: unknown) => void): () => void {
    return this.bridge.listen("files://share-ask", cb);
  }
  // The list of grants, whenever one is made or ends.
  onShareGrants(cb: (grants: ShareGrant[]) => void): () => void {
    return this.bridge.listen("files://share-grants", (p) => cb(Array.isArray(p) ? (p as ShareGrant[]) : []));
  }
  // A session ended: what belonged to it goes.
  onSessionEnded(cb: (sessionId: string) => void): () => void {
    return this.bridge.listen("session://state", (p) => {
      const e = p as { sessionId?: unknown; phase?: unknown } | null;
      if (e && typeof e.sessionId === "string" && e.phase === "ended") cb(e.sessionId);
    });
  }
}

// The file service through the program; null outside it.
export function filesClient(api: AppApi): FilesClient | null {
  return api.bridge ? new FilesClient(api.bridge) : null;
}

// Listings answer {entries, truncated}; a cut listing must not look complete.
export function isTruncated(v: unknown): boolean {
  return !!v && typeof v === "object" && !Array.isArray(v) && (v as Record<string, unknown>).truncated === true;
}

// The transfers' own files beside their destinations (a partial file and
// its log) and the service's probe: not the person's files.
export function isWorkingFile(name: string): boolean {
  return /\.trpart(\.log(\.tmp)?)?$/.test(name) || name.startsWith(".tr-case-probe-");
}

export function listOf<T>(v: unknown, key: string): T[] {
  if (Array.isArray(v)) return v as T[];
  const inner = v && typeof v === "object" ? (v as Record<string, unknown>)[key] : null;
  return Array.isArray(inner) ? (inner as T[]) : [];
}

// Paths inside a shared folder: "/"-separated, no leading slash.
export function joinPath(dir: string, name: string): string {
  return dir ? `${dir.replace(/\/+$/, "")}/${name}` : name;
}

export function parentPath(path: string): string {
  const i = path.replace(/\/+$/, "").lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

// A local destination: the chosen folder, one separator, the name.
export function joinLocal(folder: string, name: string): string {
  return folder.endsWith("/") ? `${folder}${name}` : `${folder}/${name}`;
}

// The folder above a local path; "/" stays "/".
export function localParent(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const i = trimmed.lastIndexOf("/");
  return i <= 0 ? "/" : trimmed.slice(0, i);
}

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

// Local files dropped from a file manager arrive as "text/uri-list": one
// file: URL a line, "#" lines are comments. Anything but a local file is
// left out, as is a URL that does not decode.
export function pathsFromUriList(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== "file:" || (url.host !== "" && url.host !== "localhost")) continue;
    try {
      const path = decodeURIComponent(url.pathname);
      if (path.startsWith("/") && !path.includes("\0")) out.push(path);
    } catch {
      /* a broken escape names no file */
    }
  }
  return out;
}

// The queue controls worth offering for a job in its state: what the queue
// would refuse is left out, and so are changes to a finished job.
export function jobActions(job: Pick<TransferJob, "status">, running: boolean): QueueAction[] {
  const s = job.status;
  const out: QueueAction[] = [];
  if (s === "queued" || s === "running") out.push("pause");
  if (!running && (s === "paused" || s === "failed" || s === "cancelled")) out.push("resume");
  if (s === "queued" || s === "running" || s === "paused" || s === "failed") out.push("cancel");
  if (!running && (s === "queued" || s === "paused")) out.push("up", "down");
  return out;
}

export function jobFraction(job: Pick<TransferJob, "doneBytes" | "totalBytes" | "status">): number {
  if (job.status === "done") return 1;
  return job.totalBytes > 0 ? Math.min(1, job.doneBytes / job.totalBytes) : 0;
}

export const isActive = (j: Pick<TransferJob, "status">): boolean => j.status === "queued" || j.status === "running";

export interface DownloadItem {
  root: string;
  path: string;
  local: string;
}

const TOO_MANY_FILES = T("More than {limit} files; download a smaller folder.", "超过 {limit} 个文件；请下载较小的文件夹。");

// Every file below a remote folder, with its local destination under `local`
// (the folder's own name included), walked breadth first. Links are not
// followed; empty folders bring nothing, as with uploads.
export async function planFolderDownload(
  listFolder: (path: string) => Promise<FileEntry[]>,
  root: string,
  folder: string,
  local: string,
  limit = 100_000,
): Promise<DownloadItem[]> {
  const out: DownloadItem[] = [];
  const base = folder.replace(/\/+$/, "");
  const name = base.slice(base.lastIndexOf("/") + 1);
  const todo: string[] = [base];
  while (todo.length) {
    const dir = todo.shift()!;
    for (const e of await listFolder(dir)) {
      if (e.kind === "dir") todo.push(e.path);
      else if (e.kind === "file") {
        const rel = e.path.slice(base.length).replace(/^\/+/, "");
        out.push({ root, path: e.path, local: joinLocal(local, `${name}/${rel}`) });
        if (out.length > limit) throw new TextError(TOO_MANY_FILES, { limit });
      }
    }
  }
  return out;
}
