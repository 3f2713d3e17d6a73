import { useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { programText } from "../../i18n/program";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { collabClient, INVITE_LIFETIMES, type InviteClaims, type InviteMode } from "./client";
import { dateTimeText } from "../../i18n/dates";
const IS = {
  mode: T("They may", "对方可以"),
  view: T("Watch", "观看"),
  collaborate: T("Watch and draw", "观看并绘制"),
  lifetime: T("Valid for", "有效期"),
  create: T("Create an invite", "创建邀请"),
  copy: T("Copy", "复制"),
  copied: T("Invite copied", "邀请已复制"),
  verify: T("Check", "检查"),
  revoke: T("Revoke", "撤销"),
  valid: T("Valid until {time} ({mode})", "有效期至 {time}（{mode}）"),
  invalid: T("Not valid: {why}", "无效：{why}"),
  revoked: T("Invite revoked", "邀请已撤销"),
  notInShell: T("Invites are made by the program; open this session in Tovak Remote.", "邀请由程序创建；请在 Tovak Remote 中打开此会话。"),
};

interface Made {
  token: string;
  mode: InviteMode;
  status: string | null;
  ok: boolean | null;
}

// "collab.invite": invites to this session, made with a mode and a
// lifetime; each can be checked and revoked by its token.
export function InvitePanel({ api }: { api: AppApi }) {
  useApp(api);
  const sessionId = api.activeSession?.info.sessionId ?? "";
  const [mode, setMode] = useState<InviteMode>("view");
  const [ttl, setTtl] = useState<number>(INVITE_LIFETIMES[1].ms);
  const [made, setMade] = useState<Made[]>([]);
  const collab = collabClient(api);
  if (!collab)
    return (
      <div class="feature" data-testid="collab-invite">
        <p class="muted">{api.t(IS.notInShell)}</p>
      </div>
    );
  const fail = (e: unknown) => api.toast(programText(errorText(e), api.locale), { kind: "error" });
  const mark = (token: string, patch: Partial<Made>) => setMade((l) => l.map((m) => (m.token === token ? { ...m, ...patch } : m)));
  const create = async () => {
    try {
      const token = await collab.createInvite(sessionId, mode, ttl);
      setMade((l) => [{ token, mode, status: null, ok: null }, ...l]);
    } catch (e) {
      fail(e);
    }
  };
  const verify = async (token: string) => {
    try {
      const c: InviteClaims = await collab.verifyInvite(sessionId, token);
      mark(token, {
        ok: true,
        status: api.t(IS.valid, { time: dateTimeText(c.e, api.locale), mode: api.t(c.m === "view" ? IS.view : IS.collaborate) }),
      });
    } catch (e) {
      mark(token, { ok: false, status: api.t(IS.invalid, { why: errorText(e) }) });
    }
  };
  const revoke = async (token: string) => {
    try {
      await collab.revokeInvite(sessionId, token);
      api.toast(api.t(IS.revoked), { kind: "success" });
      await verify(token);
    } catch (e) {
      fail(e);
    }
  };
  const copy = async (token: string) => {
    try {
      await navigator.clipboard.writeText(token);
      api.toast(api.t(IS.copied), { kind: "success" });
    } catch (e) {
      fail(e);
    }
  };
  return (
    <div class="feature" data-testid="collab-invite">
      <div class="feature-row">
        <span>{api.t(IS.mode)}</span>
        <select value={mode} aria-label={api.t(IS.mode)} onChange={(e) => setMode((e.target as HTMLSelectElement).value as InviteMode)}>
          <option value="view">{api.t(IS.view)}</option>
          <option value="collaborate">{api.t(IS.collaborate)}</option>
        </select>
      </div>
      <div class="feature-row">
        <span>{api.t(IS.lifetime)}</span>
        <select value={String(ttl)} aria-label={api.t(IS.lifetime)} onChange={(e) => setTtl(Number((e.target as HTMLSelectElement).value))}>
          {INVITE_LIFETIMES.map((l) => (
            <option key={l.ms} value={String(l.ms)}>
              {api.t(l.label)}
            </option>
          ))}
        </select>
      </div>
      <button type="button" class="button small" data-testid="invite-create" onClick={() => void create()}>
        {api.t(IS.create)}
      </button>
      <ul class="plain invites" data-testid="invite-list">
        {made.map((m) => (
          <li key={m.token} data-ok={m.ok === null ? "" : m.ok ? "1" : "0"}>
            <code class="token small" data-testid="collab-invite-token">
              {m.token}
            </code>
            <span class="feature-actions">
              <button type="button" class="button small" onClick={() => void copy(m.token)}>
                {api.t(IS.copy)}
              </button>
              <button type="button" class="button small" onClick={() => void verify(m.token)}>
                {api.t(IS.verify)}
              </button>
              <button type="button" class="button small" onClick={() => void revoke(m.token)}>
                {api.t(IS.revoke)}
              </button>
            </span>
            {m.status && (
              <p class={m.ok ? "muted small" : "danger-text small"} data-testid="invite-status">
                {m.status}
              </p>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
