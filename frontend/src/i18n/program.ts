import { format, type Locale, type Text } from "./i18n";

// What the program says in its own words and the page shows as it comes:
// why a session ended or was refused, and the names it makes for a loopback
// session and a remote screen. Each is the program's English text as a
// template ({name} stands for any text), with its Chinese. A text that is
// none of these (a person's or a computer's own name, a system error) is
// shown as it came. Features keep tables of their own for what only they
// show (the places of the file pages, audio devices, the camera).
export const PROGRAM_TEXTS: readonly Text[] = [
  // Why a session ended, or stopped answering.
  { en: "Tovak Remote was closed on the other computer.", zh: "另一台电脑上的 Tovak Remote 已关闭。" },
  { en: "The person at the other computer ended the session.", zh: "另一台电脑前的人结束了此会话。" },
  { en: "The remote computer ended the session.", zh: "远程电脑结束了此会话。" },
  { en: "The remote computer stopped sending. It may have gone offline.", zh: "远程电脑停止发送画面，它可能已离线。" },
  { en: "The other computer stopped answering", zh: "另一台电脑没有响应" },
  { en: "The viewer stopped responding.", zh: "查看方没有响应。" },
  { en: "The viewer ended the session.", zh: "查看方结束了此会话。" },
  { en: "The mesh link has stopped.", zh: "多路径连接已停止。" },
  { en: "The connection was cancelled.", zh: "连接已取消。" },
  { en: "Capture failed to start: {detail}", zh: "屏幕采集未能启动：{detail}" },
  { en: "Capture stopped: {detail}", zh: "屏幕采集已停止：{detail}" },
  { en: "Video encoder failed to start: {detail}", zh: "视频编码器未能启动：{detail}" },
  { en: "Encode failed: {detail}", zh: "编码失败：{detail}" },
  // Why a connection was refused.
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
    en: "Unattended passwords are not supported yet; use the one-time code shown on the other computer.",
    zh: "暂不支持无人值守密码；请使用另一台电脑上显示的一次性验证码。",
  },
  { en: "Remote connections are disabled in this build (TR_RDV=off).", zh: "此版本已关闭远程连接（TR_RDV=off）。" },
  { en: "No collaboration is open for this session.", zh: "此会话没有已打开的协作。" },
  {
    en: "Device {id} is not reachable: only this computer ({self}, over loopback) can be reached right now. {reason}",
    zh: "无法连接设备 {id}：目前只能通过本机环回连接到本电脑（{self}）。{reason}",
  },
  { en: "Connecting to device {id} is not available yet in this build.", zh: "此版本暂不支持连接设备 {id}。" },
  { en: "The rendezvous service is not answering yet.", zh: "会合服务尚未响应。" },
  { en: "No session by that ID is open on this computer.", zh: "本机没有以该 ID 打开的会话。" },
  // Why a recording stopped: the recorder's words around the system's.
  { en: "i/o: {reason}", zh: "读写出错：{reason}" },
  { en: "No space left on device", zh: "磁盘空间已满" },
  // Names the program makes.
  { en: "{name} (loopback)", zh: "{name}（本机环回）" },
  { en: "Screen of {name}", zh: "{name} 的屏幕" },
  { en: "This screen", zh: "本机屏幕" },
  { en: "Synthetic test pattern", zh: "合成测试图案" },
  { en: "Main display (X11 MIT-SHM)", zh: "主显示器（X11 MIT-SHM）" },
];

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
export function programText(text: string, locale: Locale, table: readonly Text[] = PROGRAM_TEXTS, depth = 0): string {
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
