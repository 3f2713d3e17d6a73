import { useEffect } from "preact/hooks";
import { groupDeviceId } from "../../engine/facade";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useRead } from "../../ui/hooks";
import { act, ErrorLine } from "../../ui/kit";
import { filesClient, type ShareGrant } from "./client";
import "./files.css";
import { dateTimeText } from "../../i18n/dates";

export const GRANT_TEXTS = {
  title: { en: "Who can reach your shared folders", zh: "谁可以访问您的共享文件夹" },
  none: { en: "No other computer can reach your shared folders now.", zh: "目前没有其他电脑可以访问您的共享文件夹。" },
  since: { en: "since {time}, for this session", zh: "自 {time} 起，仅限本次会话" },
  withdraw: { en: "Withdraw", zh: "收回" },
  withdrawn: { en: "{device} can no longer reach your shared folders.", zh: "{device} 已不能再访问您的共享文件夹。" },
} satisfies Record<string, Text>;

// The other computer as the session knows it: its name, and its ID grouped.
export function grantDevice(g: Pick<ShareGrant, "deviceId" | "deviceName">): string {
  const id = g.deviceId ? groupDeviceId(g.deviceId) : "";
  if (g.deviceName && id) return `${g.deviceName} (${id})`;
  return g.deviceName || id;
}

// The grants this computer's person made, each with Withdraw; only those of
// one session with `sessionId` (then nothing while there are none).
export function ShareGrants({ api, sessionId }: { api: AppApi; sessionId?: string }) {
  const t = api.t;
  const client = filesClient(api);
  const grants = useRead(client && (() => client.shareGrants()), [api.bridge]);
  useEffect(() => client?.onShareGrants(() => void grants.reload()), [api.bridge]);
  if (!client) return null;
  const list = (grants.value ?? []).filter((g) => sessionId === undefined || g.sessionId === sessionId);
  if (sessionId !== undefined && list.length === 0) return <ErrorLine text={grants.error} />;
  const withdraw = (g: ShareGrant) =>
    act(api, async () => {
      await client.revokeShare(g.grant);
      api.toast(t(GRANT_TEXTS.withdrawn, { device: grantDevice(g) }), { kind: "success" });
      await grants.reload();
    });
  return (
    <div class={sessionId === undefined ? "share-grants all" : "share-grants"} data-testid="share-grants">
      {sessionId === undefined && <h3 class="label">{t(GRANT_TEXTS.title)}</h3>}
      {list.length === 0 ? (
        <p class="muted">{t(GRANT_TEXTS.none)}</p>
      ) : (
        <ul class="list plain">
          {list.map((g) => (
            <li key={g.grant} class="row share-grant" data-grant={g.grant} data-session={g.sessionId}>
              <span>
                <span class="row-title">{grantDevice(g)}</span>{" "}
                <span class="muted small">{t(GRANT_TEXTS.since, { time: dateTimeText(g.grantedAt, api.locale) })}</span>
              </span>
              <button type="button" class="button small" onClick={() => void withdraw(g)}>
                {t(GRANT_TEXTS.withdraw)}
              </button>
            </li>
          ))}
        </ul>
      )}
      <ErrorLine text={grants.error} />
    </div>
  );
}
