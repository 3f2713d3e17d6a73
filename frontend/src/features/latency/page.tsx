import { useEffect, useRef, useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import type { Text } from "../../i18n/i18n";
import { Page } from "../../ui/kit";

export const LATENCY_TEXTS = {
  latencyTitle: { en: "Latency hiding", zh: "延迟隐藏" },
  latencyBody: {
    en: "Type into a remote editor 260 ms away: your letters show at once and settle when the far side answers.",
    zh: "在 260 毫秒外的远程编辑器中输入：字符立即显示，远端确认后定稿。",
  },
  confirmed: { en: "confirmed by the remote side", zh: "远端已确认" },
} satisfies Record<string, Text>;

// A local demo: what you type shows at once, and the far side's copy follows
// 260 ms later.
export function LatencyPage({ api }: { api: AppApi }) {
  const t = api.t;
  const [text, setText] = useState("");
  const [remote, setRemote] = useState("");
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((id) => clearTimeout(id)), []);
  return (
    <Page title={t(LATENCY_TEXTS.latencyTitle)}>
      <p class="muted">{t(LATENCY_TEXTS.latencyBody)}</p>
      <div class="card">
        <textarea
          rows={4}
          aria-label={t(LATENCY_TEXTS.latencyTitle)}
          value={text}
          onInput={(e) => {
            const v = (e.target as HTMLTextAreaElement).value;
            setText(v);
            timers.current.push(window.setTimeout(() => setRemote(v), 260));
          }}
        />
        <p class="muted">
          {t(LATENCY_TEXTS.confirmed)}: <span class="mono">{remote}</span>
        </p>
      </div>
    </Page>
  );
}
