// What the person at this computer sees of the sessions others hold with it:
// who is connected, who records, the files it can offer them, the people of the session's document and,
// where no chat bubble could open over the screen, its chat.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import { T } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { useStore } from "../../ui/hooks";
import { HostedFiles } from "../files/handoff";
import { collabClient } from "./client";
import { hosted, hostedSessions, type HostedSession } from "./hosted";
import { BACKEND_ACTOR, chatLineText } from "./participant";

const HS = {
  title: T("Connected to this computer", "已连接到此电脑"),
  connected: T("{name} can see and control this computer.", "{name} 可以查看并控制此电脑。"),
  recording: T("{name} is recording this session.", "{name} 正在录制此会话。"),
  required: T("This session is being recorded.", "此会话正在被录制。"),
  people: T("People", "参与者"),
  chat: T("Chat", "聊天"),
  reply: T("Reply", "回复"),
  inBubble: T("The chat and the pointers are shown over your screen.", "聊天和指针显示在屏幕上方。"),
  end: T("End", "结束"),
  endLabel: T("End the session with {name}", "结束与 {name} 的会话"),
};

function Hosted({ api, h }: { api: AppApi; h: HostedSession }) {
  const [, setTick] = useState(0);
  const [draft, setDraft] = useState("");
  const [ending, setEnding] = useState(false);
  useEffect(() => h.conn.participant.onChange(() => setTick((n) => n + 1)), [h]);
  const view = h.conn.participant.view();
  const people = view.people.filter((p) => p.present && p.actor !== BACKEND_ACTOR);
  const recorders = people.filter((p) => view.recording.includes(p.actor));
  // The card goes when the program reports the session ended.
  const end = async () => {
    const collab = collabClient(api);
    if (!collab) return;
    setEnding(true);
    try {
      await collab.endHosted(h.sessionId);
    } catch (e) {
      api.toast(errorText(e), { kind: "error" });
      setEnding(false);
    }
  };
  return (
    <div class="hosted-session" data-testid="hosted-session" data-session={h.sessionId}>
      <div class="row hosted-head">
        <p>
          <strong>{api.t(HS.connected, { name: h.deviceName })}</strong>
        </p>
        <button
          type="button"
          class="button small danger"
          data-testid="hosted-end"
          title={api.t(HS.endLabel, { name: h.deviceName })}
          disabled={ending}
          onClick={() => void end()}
        >
          {api.t(HS.end)}
        </button>
      </div>
      <HostedFiles api={api} sessionId={h.sessionId} />
      {recorders.map((p) => (
        <p key={p.actor} class="hosted-recording" role="status" data-testid="hosted-recording">
          ● {api.t(HS.recording, { name: p.name })}
        </p>
      ))}
      {h.recordingRequired && recorders.length === 0 && (
        <p class="hosted-recording" role="status" data-testid="hosted-recording">
          ● {api.t(HS.required)}
        </p>
      )}
      <h3 class="small">{api.t(HS.people)}</h3>
      <ul class="list" data-testid="hosted-people">
        {people.map((p) => (
          <li key={p.actor} style={{ color: p.color }}>
            {p.name}
          </li>
        ))}
      </ul>
      {h.surfaces ? (
        <p class="muted small">{api.t(HS.inBubble)}</p>
      ) : (
        <>
          <h3 class="small">{api.t(HS.chat)}</h3>
          <ol class="collab-chat" data-testid="hosted-chat">
            {view.chat.map((l) => (
              <li key={`${l.from}-${l.ts}-${l.text}`} class={l.notice ? "chat-notice" : undefined}>
                {chatLineText(l, api.locale)}
              </li>
            ))}
          </ol>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              h.conn.participant.chat(draft);
              setDraft("");
            }}
          >
            <input
              data-testid="hosted-chat-input"
              aria-label={api.t(HS.reply)}
              placeholder={api.t(HS.reply)}
              maxLength={4000}
              value={draft}
              onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
            />
          </form>
        </>
      )}
    </div>
  );
}

export function HostedSessions({ api }: { api: AppApi }) {
  const list = hostedSessions(useStore(hosted));
  if (list.length === 0) return null;
  return (
    <section class="card hosted-card" data-testid="hosted-sessions">
      <h2 class="card-title">{api.t(HS.title)}</h2>
      {list.map((h) => (
        <Hosted key={h.sessionId} api={api} h={h} />
      ))}
    </section>
  );
}
