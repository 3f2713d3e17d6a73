import { useState } from "preact/hooks";
import { T, type Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { notAvailable, Unavailable } from "../../ui/kit";
import { useSessionCollab } from "./ink";
import { BACKEND_ACTOR, chatLineText } from "./participant";

export const COLLAB_TEXTS = {
  chat: T("Chat", "聊天"),
  people: T("People", "参与者"),
  invite: T("Invite", "邀请"),
} satisfies Record<string, Text>;

// "collab.chat" and "collab.people": the session document's chat, and who
// is in it (with the way to invite more).
export function CollabPanel({ api, what }: { api: AppApi; what: "chat" | "people" }) {
  useApp(api);
  const { conn, error } = useSessionCollab(api, api.activeSession?.info.sessionId ?? null);
  const [draft, setDraft] = useState("");
  const view = conn?.participant.view();
  return (
    <div class="feature" data-testid={`collab-${what}`}>
      <Unavailable inline text={notAvailable(api, error)} />
      {what === "chat" && conn && view && (
        <>
          <ol class="collab-chat" data-testid="collab-chat-lines">
            {view.chat.map((l) => (
              <li key={`${l.from}-${l.ts}-${l.text}`}>{chatLineText(l, api.locale)}</li>
            ))}
          </ol>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              conn.participant.chat(draft);
              setDraft("");
            }}
          >
            <input
              data-testid="collab-chat-input"
              aria-label={api.t(COLLAB_TEXTS.chat)}
              value={draft}
              onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
            />
          </form>
        </>
      )}
      {what === "people" && view && (
        <ul data-testid="collab-people">
          {view.people
            .filter((p) => p.actor !== BACKEND_ACTOR)
            .map((p) => (
              <li key={p.actor} style={{ color: p.color }}>
                {p.name}
                {p.present ? "" : " (left)"}
              </li>
            ))}
        </ul>
      )}
      {what === "people" && (
        <button type="button" class="button small" data-testid="open-invites" onClick={() => api.openPanel("collab.invite")}>
          {api.t(COLLAB_TEXTS.invite)}
        </button>
      )}
    </div>
  );
}
