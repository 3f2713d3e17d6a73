import { T, type Text } from "../../i18n/i18n";

// The collaboration texts the session's panels and the host's chat bubble share.
export const COLLAB_TEXTS = {
  chat: T("Chat", "聊天"),
  people: T("People", "参与者"),
  invite: T("Invite", "邀请"),
  message: T("Message", "消息"),
  messageHint: T("Write to everyone in this session", "发给本会话中的所有人"),
  send: T("Send", "发送"),
} satisfies Record<string, Text>;
