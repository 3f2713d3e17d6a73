// What the person here is told of connection requests this computer could
// not take: a session it did not start because it could not record it in
// its access log, and, once as it begins, that requests are being refused
// as busy. Both go to the bell (and a toast), in the language shown.

import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { hostClient } from "./client";
import { deviceLabel } from "./model";

export const HOST_NOTICES = {
  notRecordedTitle: T("{name} was not let in: the session could not be recorded", "未让 {name} 连接：无法记录此会话"),
  notRecordedBody: T(
    "This computer starts no session before it is in its access log, and this one could not be written there: {why}.",
    "本电脑只在会话记入访问日志后才开始会话，而此会话未能写入日志：{why}。",
  ),
  busyTitle: T("Connection requests are being refused as busy", "正在以忙碌为由拒绝连接请求"),
  busyBody: T(
    "This computer is answering {n} requests at once; the others are told it is busy and to try again in a moment.",
    "本电脑正在同时应答 {n} 个请求；其余请求会被告知它正忙，请稍后再试。",
  ),
};

export function watchHostNotices(api: AppApi): () => void {
  const client = hostClient(api);
  if (!client) return () => {};
  return client.onNotice((n) => {
    if (n.kind === "notRecorded") {
      api.notify({
        title: { text: HOST_NOTICES.notRecordedTitle, args: { name: deviceLabel(n) } },
        body: { text: HOST_NOTICES.notRecordedBody, args: { why: n.why } },
        kind: "error",
        source: "host",
      });
      return;
    }
    api.notify({
      title: { text: HOST_NOTICES.busyTitle },
      body: { text: HOST_NOTICES.busyBody, args: { n: String(n.answering) } },
      kind: "warning",
      source: "host",
    });
  });
}
