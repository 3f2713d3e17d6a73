import { useState } from "preact/hooks";
import type { AppApi } from "../../shell/appapi";
import { useApp } from "../../ui/hooks";
import { notAvailable, Unavailable } from "../../ui/kit";
import { useSessionCollab } from "./ink";
import { BACKEND_ACTOR, chatLineText } from "./participant";
import { COLLAB_TEXTS } from "./texts";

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
              <li key={`${l.from}-${l.ts}-${l.text}`} class={l.notice ? "chat-notice" : undefined}>
                {chatLineText(l, api.locale)}
              </li>
            ))}
          </ol>
          <form
            class="collab-chat-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (!draft.trim()) return;
              conn.participant.chat(draft);
              setDraft("");
            }}
          >
            <label class="field">
              <span>{api.t(COLLAB_TEXTS.message)}</span>
              <input
                data-testid="collab-chat-input"
                placeholder={api.t(COLLAB_TEXTS.messageHint)}
                maxLength={4000}
                value={draft}
                onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
              />
            </label>
            <button type="submit" class="button small primary" data-testid="collab-chat-send" disabled={!draft.trim()}>
              {api.t(COLLAB_TEXTS.send)}
            </button>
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
