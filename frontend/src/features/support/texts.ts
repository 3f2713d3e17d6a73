import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { isUnavailable } from "../../ui/kit";
import { serviceFailureText } from "../../i18n/program";
import { isNoService, splitError } from "./client";

// The technician desk's texts.
export const SUPPORT_TEXTS = {
  supportTitle: { en: "Support", zh: "支持" },
  desktop: { en: "This page needs the desktop app.", zh: "此页面需要桌面应用。" },
  // The desk's calls carry the fleet member token the program keeps: entered
  // on the Fleet page, or saved by hand in the file the program reads it from.
  signedOut: {
    en: "The help desk is for your organisation's technicians. To connect this desk, enter the fleet member token your organisation gave you on the Fleet page; the program keeps it.",
    zh: "技术支持台供组织的技术人员使用。要连接此支持台，请在“设备群”页面输入组织发给您的设备群成员令牌；程序会保存它。",
  },
  orFile: {
    en: "You can also save it as the file {file}, then open this page again.",
    zh: "也可以把它保存为文件 {file}，然后重新打开此页面。",
  },
  openFleet: { en: "Open the Fleet page", zh: "打开“设备群”页面" },
  signedInAs: { en: "Technician: {name}", zh: "技术人员：{name}" },
  myLink: { en: "Customers can also ask you for help with your link: {link}", zh: "客户也可以通过您的链接向您求助：{link}" },
  stats: {
    en: "{waiting} waiting · {inProgress} in progress · {ended} ended · {cancelled} cancelled",
    zh: "{waiting} 等待 · {inProgress} 处理中 · {ended} 已结束 · {cancelled} 已取消",
  },
  averageRating: { en: "Average rating {avg} of 5 ({n} rated)", zh: "平均评分 {avg}/5（{n} 个评分）" },
  noRatings: { en: "No ratings yet.", zh: "暂无评分。" },
  newInvite: { en: "New invite", zh: "新邀请" },
  inviteCode: { en: "Invite code for the customer: {code}", zh: "给客户的邀请码：{code}" },
  openInvites: { en: "Unused invites: {codes}", zh: "未使用的邀请：{codes}" },
  technicians: { en: "Technicians", zh: "技术人员" },
  technicianLoad: { en: "{n} open", zh: "{n} 个进行中" },
  queue: { en: "Requests", zh: "请求" },
  scope: { en: "Show", zh: "显示" },
  scopeOpen: { en: "Open", zh: "进行中" },
  scopeMine: { en: "Mine", zh: "我的" },
  scopeAll: { en: "All", zh: "全部" },
  queueEmpty: { en: "No requests yet.", zh: "暂无请求。" },
  noOpen: { en: "No open requests.", zh: "没有进行中的请求。" },
  noneMine: { en: "No requests are yours.", zh: "没有属于您的请求。" },
  problem: { en: "Problem: {text}", zh: "问题：{text}" },
  handledBy: { en: "Handled by {name}", zh: "负责人：{name}" },
  rated: { en: "Rated {n} of 5", zh: "评分 {n}/5" },
  claim: { en: "Claim", zh: "认领" },
  release: { en: "Release", zh: "放回队列" },
  notes: { en: "Notes", zh: "备注" },
  note: { en: "Note", zh: "备注" },
  addNote: { en: "Add note", zh: "添加备注" },
  transferTo: { en: "Transfer to", zh: "转交给" },
  transfer: { en: "Transfer", zh: "转交" },
  elevationReason: { en: "Why administrator rights are needed", zh: "需要管理员权限的原因" },
  askElevation: { en: "Ask for administrator rights", zh: "请求管理员权限" },
  elevationAsked: {
    en: "Administrator rights asked for ({reason}); waiting for the customer.",
    zh: "已请求管理员权限（{reason}）；等待客户答复。",
  },
  elevationGranted: { en: "The customer granted administrator rights.", zh: "客户已授予管理员权限。" },
  elevationDenied: { en: "The customer refused administrator rights.", zh: "客户拒绝了管理员权限。" },
  summary: { en: "Summary", zh: "总结" },
  summaryShown: { en: "Summary: {text}", zh: "总结：{text}" },
  saveSummary: { en: "Save summary", zh: "保存总结" },
  cancel: { en: "Cancel request", zh: "取消请求" },
  end: { en: "End request", zh: "结束请求" },
  timeline: { en: "What happened", zh: "经过" },
  failed: { en: "The help desk answered: {msg}", zh: "技术支持台回复：{msg}" },
  unreachable: { en: "Can't reach the help desk: {msg}", zh: "无法连接技术支持台：{msg}" },
  remoteOff: {
    en: "The help desk needs a rendezvous service, and remote connections are off in this build (TR_RDV=off).",
    zh: "技术支持台需要会合服务，而此版本已关闭远程连接（TR_RDV=off）。",
  },
  waiting: { en: "Waiting", zh: "等待中" },
  claimed: { en: "Claimed", zh: "已认领" },
  active: { en: "In session", zh: "会话中" },
  declined: { en: "Session declined", zh: "会话已拒绝" },
  ended: { en: "Ended", zh: "已结束" },
  cancelled: { en: "Cancelled", zh: "已取消" },
} satisfies Record<string, Text>;

export function statusText(status: string): Text {
  const known: Record<string, Text> = {
    waiting: SUPPORT_TEXTS.waiting,
    claimed: SUPPORT_TEXTS.claimed,
    active: SUPPORT_TEXTS.active,
    declined: SUPPORT_TEXTS.declined,
    ended: SUPPORT_TEXTS.ended,
    cancelled: SUPPORT_TEXTS.cancelled,
  };
  return known[status] ?? { en: status, zh: status };
}

// What a failed help-desk call says: that a subsystem is not there yet, that
// this build has no help desk to reach, that it could not be reached, or
// what it answered.
export function deskFailure(e: unknown, t: AppApi["t"]): string {
  const { status, message } = splitError(e);
  if (isUnavailable(message)) return message;
  if (isNoService(e)) return t(SUPPORT_TEXTS.remoteOff);
  const onTheWay = serviceFailureText(status, message);
  if (onTheWay !== null) return onTheWay;
  return t(status === 0 ? SUPPORT_TEXTS.unreachable : SUPPORT_TEXTS.failed, { msg: message });
}
