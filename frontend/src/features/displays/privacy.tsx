import { useEffect } from "preact/hooks";
import { createStore } from "../../base/store";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp, useStore } from "../../ui/hooks";
import { displaysClient } from "./client";
import { END_REASONS, hoursLeft, PRIVACY_OFF, type PrivacyState } from "./model";

const PS = {
  on: T("Privacy screen is on", "隐私屏幕已开启"),
  esc: T("Someone at the remote computer can end it by pressing Esc three times.", "远程电脑旁的人连按三次 Esc 即可结束。"),
  endsAfter: T("Ends on its own after {h} h.", "{h} 小时后自动结束。"),
  ended: T("Privacy screen ended: {why}", "隐私屏幕已结束：{why}"),
};

// The privacy screen's state per session, shared by the panel and the
// overlay; the demo keeps its own.
const states = createStore<Record<string, PrivacyState>>({});
// Bumped by every change made here, so that a read begun before it cannot
// put the older state back.
const changes = new Map<string, number>();
const DEMO_HOURS_MS = 4 * 3_600_000;

function publish(sid: string, s: PrivacyState) {
  const was = states.get()[sid];
  if (!was || JSON.stringify(was) !== JSON.stringify(s)) states.set((all) => ({ ...all, [sid]: s }));
}

export async function setPrivacy(api: AppApi, sid: string, on: boolean): Promise<void> {
  changes.set(sid, (changes.get(sid) ?? 0) + 1);
  const client = displaysClient(api, sid);
  if (!client) {
    publish(
      sid,
      on ? { ...PRIVACY_OFF, active: true, remainingMs: DEMO_HOURS_MS, inputLocked: true } : { ...PRIVACY_OFF, endReason: "requested" },
    );
    return;
  }
  // The switch moves at once; the program's answer (or a refusal) settles it.
  const before = states.get()[sid] ?? PRIVACY_OFF;
  publish(sid, { ...before, active: on, endReason: null });
  try {
    publish(sid, await client.privacySet(on));
  } catch (e) {
    publish(sid, before);
    throw e;
  }
}

// The session's privacy state, read once and then every 2 s while it is on
// (it may end at the remote computer or at its deadline).
export function usePrivacy(api: AppApi, sid: string): PrivacyState {
  const all = useStore(states);
  useEffect(() => {
    const client = sid ? displaysClient(api, sid) : null;
    if (!client) return;
    let live = true;
    const read = () => {
      const seen = changes.get(sid) ?? 0;
      return client.privacyState().then(
        (s) => {
          if (live && (changes.get(sid) ?? 0) === seen) publish(sid, s);
        },
        (e: unknown) => console.warn("[displays] privacy:", e),
      );
    };
    void read();
    const t = setInterval(() => {
      if (states.get()[sid]?.active) void read();
    }, 2000);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [sid]);
  return all[sid] ?? PRIVACY_OFF;
}

export function PrivacyLine({ api, state }: { api: AppApi; state: PrivacyState }) {
  if (state.active) {
    const h = hoursLeft(state.remainingMs);
    return (
      <p class="muted small" data-testid="privacy-state" data-active="1">
        {api.t(PS.on)}. {api.t(PS.esc)}
        {h !== null && <> {api.t(PS.endsAfter, { h })}</>}
      </p>
    );
  }
  if (state.endReason)
    return (
      <p class="muted small" data-testid="privacy-state" data-active="0">
        {api.t(PS.ended, { why: api.t(END_REASONS[state.endReason]) })}
      </p>
    );
  return null;
}

// "displays.privacy": a badge over the picture while the host's screen is dark.
export function PrivacyOverlay({ api }: { api: AppApi }) {
  useApp(api);
  const sid = api.activeSession?.info.sessionId ?? "";
  const state = usePrivacy(api, sid);
  if (!sid || !state.active) return null;
  return (
    <div class="privacy-badge" data-testid="privacy-overlay" role="status">
      {api.t(PS.on)}
    </div>
  );
}
