import { format, pick, shownLocale, type Locale, type Said, type Text } from "./i18n";

// What the program says in its own words and the page shows as it comes:
// why a session ended or was refused, and the names it makes for a loopback
// session and a remote screen. Each is the program's English text as a
// template ({name} stands for any text), with its Chinese. A text that is
// none of these (a person's or a computer's own name, a system error) is
// shown as it came. Features keep tables of their own for what only they
// show (the places of the file pages, audio devices, the camera).
// Why hosting stays off, and why a screen cannot be captured.
const HOSTING_AND_CAPTURE_TEXTS: readonly Text[] = [
  { en: "Could not verify the access log: {reason}", zh: "无法验证访问日志：{reason}" },
  { en: "Could not read the unattended-access settings: {reason}", zh: "无法读取无人值守访问设置：{reason}" },
  {
    en: "access log does not match its signed head (its entries were changed after they were signed)",
    zh: "访问日志与其签名的日志头不符（其中的记录在签名后被修改过）",
  },
  {
    en: "access log does not match its signed head (the log holds {n} entries, the signed head {m})",
    zh: "访问日志与其签名的日志头不符（日志有 {n} 条记录，签名的日志头记有 {m} 条）",
  },
  { en: "line {n}: chain broken", zh: "第 {n} 行：哈希链断开" },
  { en: "line {n}: not an audit entry", zh: "第 {n} 行：不是访问记录" },
  { en: "access log head missing", zh: "访问日志头缺失" },
  { en: "access log head unreadable", zh: "无法读取访问日志头" },
  { en: "access log head signature invalid", zh: "访问日志头的签名无效" },
  // Why a session's admission is not in the access log yet.
  { en: "another program holds the access log", zh: "另一个程序正占用访问日志" },
  { en: "its entry was not written in time", zh: "其记录未能及时写入" },
  { en: "screen recording permission not granted: {detail}", zh: "没有屏幕录制权限：{detail}" },
  {
    en: "this terminal/app cannot open the X display to record the screen. Set DISPLAY to a running X server this user may connect to (see xhost and XAUTHORITY) and start Tovak Remote again, or start it with TR_SOURCE=pattern (make run TR_SOURCE=pattern) to show the synthetic test pattern instead",
    zh: "此终端或应用无法打开 X 显示来录制屏幕。请把 DISPLAY 设为此用户可以连接的正在运行的 X 服务器（参见 xhost 和 XAUTHORITY）后重新启动 Tovak Remote，或以 TR_SOURCE=pattern 启动（make run TR_SOURCE=pattern）改为显示合成测试图案",
  },
];

export const PROGRAM_TEXTS: readonly Text[] = [
  ...HOSTING_AND_CAPTURE_TEXTS,
  // Why a session ended, or stopped answering.
  { en: "Tovak Remote was closed on the other computer.", zh: "另一台电脑上的 Tovak Remote 已关闭。" },
  { en: "The person at the other computer ended the session.", zh: "另一台电脑前的人结束了此会话。" },
  { en: "The remote computer ended the session.", zh: "远程电脑结束了此会话。" },
  { en: "The connection to the other computer was lost.", zh: "与另一台电脑的连接已中断。" },
  { en: "The connection to the viewer was lost.", zh: "与查看方的连接已中断。" },
  { en: "The other computer stopped answering", zh: "另一台电脑没有响应" },
  { en: "The viewer ended the session.", zh: "查看方结束了此会话。" },
  { en: "The mesh link has stopped.", zh: "多路径连接已停止。" },
  { en: "The connection was cancelled.", zh: "连接已取消。" },
  { en: "Capture failed to start: {detail}", zh: "屏幕采集未能启动：{detail}" },
  { en: "Capture stopped: {detail}", zh: "屏幕采集已停止：{detail}" },
  { en: "Video encoder failed to start: {detail}", zh: "视频编码器未能启动：{detail}" },
  { en: "Encode failed: {detail}", zh: "编码失败：{detail}" },
  // Why a connection was refused.
  {
    en: "The other computer stopped answering. It may be stopped or have lost its network.",
    zh: "另一台电脑不再响应。它可能已停止运行，或已断开网络。",
  },
  {
    en: "Could not reach the other device directly (firewall or NAT) and no relay is available.",
    zh: "无法直接连接另一台设备（防火墙或 NAT），且没有可用的中继。",
  },
  {
    en: "No answer from the other device through the relay. It may have gone offline.",
    zh: "通过中继没有收到另一台设备的应答。它可能已离线。",
  },
  {
    en: 'The other computer is offline: Tovak Remote is not running there, or "Allow remote access" is off.',
    zh: "另一台电脑处于离线状态：那里没有运行 Tovak Remote，或“允许远程访问”已关闭。",
  },
  {
    en: "That ID and code do not match. Check the code on the other computer; codes change every 10 minutes.",
    zh: "ID 与验证码不匹配。请核对另一台电脑上的验证码；验证码每 10 分钟更换一次。",
  },
  { en: "A device ID is 9 digits.", zh: "设备 ID 为 9 位数字。" },
  {
    en: "The other computer is busy answering other connection requests. Try again in a moment.",
    zh: "另一台电脑正忙于应答其他连接请求。请稍后再试。",
  },
  {
    en: "The other computer already has as many sessions as it takes. Try again once one of them has ended.",
    zh: "另一台电脑的会话数已达上限。请在其中一个会话结束后再试。",
  },
  {
    en: "This device already has as many sessions with the other computer as it may. End one of them first.",
    zh: "本设备与另一台电脑的会话数已达上限。请先结束其中一个。",
  },
  {
    en: "The other computer cannot record this session in its access log right now, so it did not start it. Try again in a moment.",
    zh: "另一台电脑目前无法把此会话记入其访问日志，因此没有开始此会话。请稍后再试。",
  },
  {
    en: "Unattended passwords are not supported yet; use the one-time code shown on the other computer.",
    zh: "暂不支持无人值守密码；请使用另一台电脑上显示的一次性验证码。",
  },
  { en: "Remote connections are disabled in this build (TR_RDV=off).", zh: "此版本已关闭远程连接（TR_RDV=off）。" },
  { en: "No collaboration is open for this session.", zh: "此会话没有已打开的协作。" },
  // What files and clipboard files between the computers of a session come to.
  { en: "The file link to the other computer broke off. Try again.", zh: "与另一台电脑的文件连接中断了。请重试。" },
  { en: "This session has no file link to the other computer.", zh: "此会话没有通往另一台电脑的文件连接。" },
  {
    en: "Device {id} is not reachable: only this computer ({self}, over loopback) can be reached right now. {reason}",
    zh: "无法连接设备 {id}：目前只能通过本机环回连接到本电脑（{self}）。{reason}",
  },
  { en: "Connecting to device {id} is not available yet in this build.", zh: "此版本暂不支持连接设备 {id}。" },
  { en: "The rendezvous service is not answering yet.", zh: "会合服务尚未响应。" },
  // What went wrong on the way to the rendezvous service; the technical
  // text after them is shown only when asked for (splitDetails).
  { en: "The rendezvous service did not answer.", zh: "会合服务没有响应。" },
  { en: "The rendezvous service's address could not be found.", zh: "找不到会合服务的地址。" },
  { en: "The rendezvous service refused the connection.", zh: "会合服务拒绝了连接。" },
  { en: "The answer did not come from the rendezvous service.", zh: "收到的应答并非来自会合服务。" },
  { en: "Could not reach the rendezvous service.", zh: "无法连接会合服务。" },
  { en: "too many attempts; wait a minute and try again", zh: "尝试次数过多；请等一分钟后重试" },
  {
    en: "rendezvous refused the request signature (401); check the device clock",
    zh: "会合服务拒绝了请求签名（401）；请检查本机时钟",
  },
  { en: "rendezvous error {status}: {message}", zh: "会合服务错误 {status}：{message}" },
  // A store of secrets that another program holds.
  {
    en: "Another program is using the password file. Nothing was changed; try again in a moment.",
    zh: "另一个程序正在使用密码文件。没有做任何更改；请稍后重试。",
  },
  { en: "No session by that ID is open on this computer.", zh: "本机没有以该 ID 打开的会话。" },
  // Why a recording stopped: the recorder's words around the system's.
  { en: "i/o: {reason}", zh: "读写出错：{reason}" },
  { en: "No space left on device", zh: "磁盘空间已满" },
  // What the system says of a file or folder, as the file service passes it on.
  { en: "Permission denied", zh: "没有权限" },
  { en: "No such file or directory", zh: "没有这个文件或文件夹" },
  { en: "Not a directory", zh: "不是文件夹" },
  { en: "Read-only file system", zh: "文件系统为只读" },
  { en: "Disk quota exceeded", zh: "超出磁盘配额" },
  // Names the program makes.
  { en: "{name} (loopback)", zh: "{name}（本机环回）" },
  { en: "Screen of {name}", zh: "{name} 的屏幕" },
  { en: "This screen", zh: "本机屏幕" },
  { en: "Synthetic test pattern", zh: "合成测试图案" },
  { en: "Main display (X11 MIT-SHM)", zh: "主显示器（X11 MIT-SHM）" },
];

// The program puts the technical text of a failure (a library's words, a
// status line) after its own words, behind this mark.
const DETAILS_MARK = " Details: ";

// A program text as its words and the technical details after them, if any.
export function splitDetails(text: string): { words: string; details: string | null } {
  const at = text.indexOf(DETAILS_MARK);
  return at < 0 ? { words: text, details: null } : { words: text.slice(0, at), details: text.slice(at + DETAILS_MARK.length) };
}

// A program text with details, its words said in `locale` (read against
// `table`) and the details kept after them for whoever shows them
// (ErrorLine) to split off again.
export function saidWithDetails(text: string, locale: Locale, table: readonly Text[] = PROGRAM_TEXTS): string {
  const { words, details } = splitDetails(text);
  const said = programText(words, locale, table);
  return details === null ? said : `${said}${DETAILS_MARK}${details}`;
}

// How the program refuses a call it has no service for: remote connections
// are off and no other service is named. Nothing was sent.
export const NO_SERVICE_TEXT = "Remote connections are disabled in this build (TR_RDV=off).";

// A call that failed on its way to a service (no answer, no such address,
// refused, not the service's answer), as the program words it: those words
// in the language shown, the library's text kept as the details. Null for
// anything else. `status` 0 (or null) is a call that got no reply.
export function serviceFailureText(status: number | null, message: string): string | null {
  return (status === 0 || status === null) && splitDetails(message).details !== null ? saidWithDetails(message, shownLocale()) : null;
}

type Matcher = { re: RegExp; names: string[]; text: Text };

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function matcher(text: Text, made: Locale = "en"): Matcher {
  const names: string[] = [];
  const body = text[made]
    .split(/(\{\w+\})/)
    .map((part) => {
      const m = /^\{(\w+)\}$/.exec(part);
      if (!m) return escape(part);
      names.push(m[1]!);
      return "(.*)";
    })
    .join("");
  return { re: new RegExp(`^${body}$`, "s"), names, text };
}

const tables = new WeakMap<readonly Text[], Matcher[]>();

// The program's text in the locale shown, read against `table`; what it
// does not know, unchanged. What fills a template's {name} is read against
// the table too (a kind of sign-in inside a line that says one was made).
// Technical details after the words are left out (see splitDetails).
export function programText(text: string, locale: Locale, table: readonly Text[] = PROGRAM_TEXTS, depth = 0): string {
  if (depth === 0) text = splitDetails(text).words;
  if (locale === "en") return text;
  let matchers = tables.get(table);
  if (!matchers) tables.set(table, (matchers = table.map((t) => matcher(t))));
  for (const m of matchers) {
    const hit = m.re.exec(text);
    if (!hit) continue;
    const args: Record<string, string> = {};
    m.names.forEach((n, i) => (args[n] = depth < 2 ? programText(hit[i + 1]!, locale, table, depth + 1) : hit[i + 1]!));
    return format(m.text[locale], args);
  }
  return text;
}

const keptTables = new WeakMap<readonly Text[], Matcher[]>();

// A text the page kept for later (a chat line, why a summary was not made),
// in whichever language it was made in: read against `table` in both
// languages and said in `locale`; what it does not know, unchanged.
export function keptText(text: string, locale: Locale, table: readonly Text[]): string {
  let matchers = keptTables.get(table);
  if (!matchers) keptTables.set(table, (matchers = table.flatMap((t) => [matcher(t, "en"), matcher(t, "zh")])));
  for (const m of matchers) {
    const hit = m.re.exec(text);
    if (!hit) continue;
    const args: Record<string, string> = {};
    m.names.forEach((n, i) => (args[n] = hit[i + 1]!));
    return format(m.text[locale], args);
  }
  return text;
}

// A failure kept from earlier, said in `locale`: the interface's words in
// that language, the program's read against its table.
export function sayIn(said: Said, locale: Locale): string {
  return typeof said === "string" ? programText(said, locale) : format(pick(said.text, locale), said.args);
}

// A program text said in words of either language: each entry is the text
// as the program makes it (a template, {name} for any text) and what the page
// says for it; what fills a template is read against PROGRAM_TEXTS. A text
// that none matches is read against PROGRAM_TEXTS alone.
export type MadeText = { made: string; said: Text };

const madeTables = new WeakMap<readonly MadeText[], (Matcher & { said: Text })[]>();

export function sayMade(text: string, locale: Locale, table: readonly MadeText[]): string {
  let matchers = madeTables.get(table);
  if (!matchers) madeTables.set(table, (matchers = table.map((s) => ({ ...matcher({ en: s.made, zh: s.made }), said: s.said }))));
  for (const m of matchers) {
    const hit = m.re.exec(text);
    if (!hit) continue;
    const args: Record<string, string> = {};
    m.names.forEach((n, i) => (args[n] = programText(hit[i + 1]!, locale)));
    return format(m.said[locale], args);
  }
  return programText(text, locale);
}

// Why a recording stopped by itself, as the recorder says it ("i/o: …" with
// the system's words, "mp4: …"), in words of either language: the same
// account wherever it is shown (the session's badge, the chat, the list).
const RECORDING_STOPS: readonly MadeText[] = [
  { made: "i/o: No space left on device", said: { en: "the disk is full", zh: "磁盘已满" } },
  { made: "i/o: Disk quota exceeded", said: { en: "the disk quota is used up", zh: "磁盘配额已用完" } },
  { made: "i/o: File too large", said: { en: "the file reached the largest size allowed here", zh: "文件达到了此处允许的最大大小" } },
  { made: "i/o: {reason}", said: { en: "it could not be written ({reason})", zh: "无法写入（{reason}）" } },
  { made: "mp4: {detail}", said: { en: "the video could not be recorded ({detail})", zh: "无法录制视频（{detail}）" } },
];

export function recordingStopText(text: string, locale: Locale): string {
  return sayMade(text, locale, RECORDING_STOPS);
}
