import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { Page, translator } from "../pages/common";

export const SUPPORT_TEXTS = {
  supportTitle: { en: "Support", zh: "支持" },
  supportBody: {
    en: "The help desk lets technicians take requests from customers. Ask your administrator for a support server; none is set up on this device.",
    zh: "技术支持台让技术人员接收客户的请求。请向管理员索取支持服务器；本设备尚未设置。",
  },
} satisfies Record<string, Text>;

export function SupportPage({ api }: { api: AppApi }) {
  const t = translator(api.locale);
  return <Page title={t(SUPPORT_TEXTS.supportTitle)}><div class="card"><p class="muted">{t(SUPPORT_TEXTS.supportBody)}</p></div></Page>;
}
