import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../base/errors";
import type { Text } from "../../i18n/i18n";
import type { AppApi } from "../../shell/appapi";
import { programText } from "../../i18n/program";
import { FILES_SYSTEM_TEXTS, filesClient, sizeText } from "./client";
import { grantDevice, ShareGrants } from "./grants";

// Files between the two computers of a live session, wherever the person is
// in the program: the other computer's clipboard offers, each with Paste
// (into Downloads/Tovak Remote and onto this computer's clipboard), and the
// other computer's asks to reach the shared folders. What a session this
// computer hosts offers (the files copied here, the access code to its shared
// folders) sits in that session's card on Home: HostedFiles.

export const HANDOFF_TEXTS = {
  offerTitle: { en: "Files copied on the other computer", zh: "另一台电脑上复制的文件" },
  more: { en: "and {n} more", zh: "还有 {n} 个" },
  paste: { en: "Paste", zh: "粘贴" },
  pasting: { en: "Pasting…", zh: "正在粘贴…" },
  dismiss: { en: "Dismiss", zh: "忽略" },
  pasted: {
    en: "{n} file(s) pasted to Downloads/Tovak Remote and put on the clipboard",
    zh: "已将 {n} 个文件粘贴到 Downloads/Tovak Remote 并放入剪贴板",
  },
  offerCopied: { en: "Offer copied files", zh: "提供已复制的文件" },
  offered: { en: "Files offered to the other computer", zh: "已向另一台电脑提供文件" },
  nothingCopied: { en: "No files are copied on this computer.", zh: "本机没有已复制的文件。" },
  share: { en: "Share my folders", zh: "共享我的文件夹" },
  hideCode: { en: "Hide the code", zh: "隐藏访问码" },
  shareHint: {
    en: "Give this access code to the person at the other computer to let them send files here and fetch from your shared folders. It works only in this session, until you withdraw it.",
    zh: "将此访问码告诉另一台电脑的人，对方即可向本机发送文件并从您的共享文件夹取回文件。它仅在本次会话中有效，直到您收回。",
  },
  copy: { en: "Copy", zh: "复制" },
  asks: {
    en: "The other computer asks to send files here and fetch from your shared folders",
    zh: "另一台电脑请求向本机发送文件并从您的共享文件夹取回文件",
  },
  askFrom: {
    en: "{device} asks to send files here and fetch from your shared folders",
    zh: "{device} 请求向本机发送文件并从您的共享文件夹取回文件",
  },
  allow: { en: "Allow", zh: "允许" },
  deny: { en: "Deny", zh: "拒绝" },
  allowed: { en: "The other computer can now reach your shared folders", zh: "另一台电脑现在可以访问您的共享文件夹" },
  copied: { en: "Access code copied", zh: "访问码已复制" },
} satisfies Record<string, Text>;

// How long the other computer waits for an answer to its ask.
const ASK_MS = 60_000;

interface ShareAsk {
  sessionId: string;
  askId: string;
  // The asking computer as the session knows it (not as it names itself).
  device: string;
}

export interface FileOffer {
  sessionId: string;
  offerId: string;
  files: { name: string; size: number }[];
  totalBytes: number;
}

// The payload of "clipboard://files": {sessionId, offer: {offerId, files, totalBytes}}.
export function parseOffer(p: unknown): FileOffer | null {
  const e = p as { sessionId?: unknown; offer?: unknown } | null;
  const o = e?.offer as { offerId?: unknown; files?: unknown; totalBytes?: unknown } | null | undefined;
  if (!e || typeof e.sessionId !== "string" || !o || typeof o.offerId !== "string" || !Array.isArray(o.files)) return null;
  const files = o.files.flatMap((f: unknown) => {
    const x = f as { name?: unknown; size?: unknown } | null;
    return x && typeof x.name === "string" ? [{ name: x.name, size: typeof x.size === "number" ? x.size : 0 }] : [];
  });
  return { sessionId: e.sessionId, offerId: o.offerId, files, totalBytes: typeof o.totalBytes === "number" ? o.totalBytes : 0 };
}

// What clipboard_files_send answers when the clipboard held no file.
export const offeredNothing = (v: unknown): boolean => v === false;

export function SessionFilesDock({ api }: { api: AppApi }) {
  const t = api.t;
  const client = filesClient(api);
  const [offers, setOffers] = useState<FileOffer[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [asks, setAsks] = useState<ShareAsk[]>([]);
  const askText = (a: ShareAsk) => (a.device ? t(HANDOFF_TEXTS.askFrom, { device: a.device }) : t(HANDOFF_TEXTS.asks));

  const paste = async (o: FileOffer) => {
    setBusy(o.offerId);
    try {
      if (!client) return;
      const r = await client.pasteClipboardFiles(o.sessionId, o.offerId);
      const n = Array.isArray(r?.files) ? r.files.length : o.files.length;
      api.toast(t(HANDOFF_TEXTS.pasted, { n }), { kind: "success" });
      setOffers((list) => list.filter((x) => x.offerId !== o.offerId));
    } catch (e) {
      api.toast(programText(errorText(e), api.locale, FILES_SYSTEM_TEXTS), { kind: "error" });
    } finally {
      setBusy(null);
    }
  };
  useEffect(() => {
    if (!client) return;
    const offs = [
      client.onClipboardOffer((p) => {
        const o = parseOffer(p);
        if (!o) return;
        setOffers((list) => [...list.filter((x) => x.offerId !== o.offerId), o]);
        api.notify({
          title: t(HANDOFF_TEXTS.offerTitle),
          body: o.files.map((f) => f.name).join(", "),
          toast: false,
          source: "files",
          action: { label: t(HANDOFF_TEXTS.paste), run: () => paste(o) },
        });
      }),
      client.onShareAsk((p) => {
        const e = p as { sessionId?: unknown; askId?: unknown; deviceId?: unknown; deviceName?: unknown } | null;
        if (!e || typeof e.sessionId !== "string" || typeof e.askId !== "string") return;
        const device = grantDevice({
          deviceId: typeof e.deviceId === "string" ? e.deviceId : "",
          deviceName: typeof e.deviceName === "string" ? e.deviceName : "",
        });
        const ask = { sessionId: e.sessionId, askId: e.askId, device };
        setAsks((list) => [...list, ask]);
        setTimeout(() => setAsks((list) => list.filter((x) => x.askId !== ask.askId)), ASK_MS);
        api.notify({ title: askText(ask), kind: "warning", toast: false, source: "files" });
      }),
      client.onSessionEnded((id) => {
        setOffers((list) => list.filter((x) => x.sessionId !== id));
        setAsks((list) => list.filter((x) => x.sessionId !== id));
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, [api.bridge]);

  if (!client || (offers.length === 0 && asks.length === 0)) return null;
  const fail = (e: unknown) => api.toast(programText(errorText(e), api.locale, FILES_SYSTEM_TEXTS), { kind: "error" });

  const answerAsk = async (a: ShareAsk, allow: boolean) => {
    setAsks((list) => list.filter((x) => x.askId !== a.askId));
    try {
      await client.answerShare(a.sessionId, a.askId, allow);
      if (allow) api.toast(t(HANDOFF_TEXTS.allowed), { kind: "success" });
    } catch (e) {
      fail(e);
    }
  };

  return (
    <div class="files-dock" role="region" aria-label={t(HANDOFF_TEXTS.offerTitle)}>
      {asks.map((a) => (
        <div class="card files-copied" key={a.askId} role="alertdialog" aria-label={askText(a)} data-testid="share-ask">
          <p class="card-title">{askText(a)}</p>
          <div class="row">
            <button type="button" class="button small primary" onClick={() => void answerAsk(a, true)}>
              {t(HANDOFF_TEXTS.allow)}
            </button>
            <button type="button" class="button small" onClick={() => void answerAsk(a, false)}>
              {t(HANDOFF_TEXTS.deny)}
            </button>
          </div>
        </div>
      ))}
      {offers.map((o) => {
        const shown = o.files.slice(0, 3).map((f) => f.name);
        return (
          <div class="card files-copied" key={o.offerId} data-testid="clipboard-offer" data-offer={o.offerId}>
            <p class="card-title">{t(HANDOFF_TEXTS.offerTitle)}</p>
            <p>
              {shown.join(", ")}
              {o.files.length > shown.length ? ` ${t(HANDOFF_TEXTS.more, { n: o.files.length - shown.length })}` : ""}
              <span class="muted"> · {sizeText(o.totalBytes)}</span>
            </p>
            <div class="row">
              <button type="button" class="button small primary" disabled={busy === o.offerId} onClick={() => void paste(o)}>
                {t(busy === o.offerId ? HANDOFF_TEXTS.pasting : HANDOFF_TEXTS.paste)}
              </button>
              <button type="button" class="button small" onClick={() => setOffers((l) => l.filter((x) => x.offerId !== o.offerId))}>
                {t(HANDOFF_TEXTS.dismiss)}
              </button>
            </div>
          </div>
        );
      })}
    </div>
  );
}

// A hosted session's file actions, shown in its card on Home.
export function HostedFiles({ api, sessionId }: { api: AppApi; sessionId: string }) {
  const t = api.t;
  const client = filesClient(api);
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  if (!client) return null;
  const fail = (e: unknown) => api.toast(programText(errorText(e), api.locale, FILES_SYSTEM_TEXTS), { kind: "error" });

  const offer = async () => {
    setBusy(true);
    try {
      const r = await client.offerClipboardFiles(sessionId);
      api.toast(t(offeredNothing(r) ? HANDOFF_TEXTS.nothingCopied : HANDOFF_TEXTS.offered), {
        kind: offeredNothing(r) ? "info" : "success",
      });
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  const share = async () => {
    if (code) return setCode(null);
    try {
      setCode((await client.shareCode(sessionId)).token);
    } catch (e) {
      fail(e);
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code ?? "");
      api.toast(t(HANDOFF_TEXTS.copied), { kind: "success" });
    } catch (e) {
      fail(e);
    }
  };

  return (
    <div class="hosted-files stack" data-testid="hosted-files" data-session={sessionId}>
      <div class="row">
        <button type="button" class="button small" disabled={busy} onClick={() => void offer()}>
          {t(HANDOFF_TEXTS.offerCopied)}
        </button>
        <button type="button" class="button small" aria-expanded={code !== null} onClick={() => void share()}>
          {t(code ? HANDOFF_TEXTS.hideCode : HANDOFF_TEXTS.share)}
        </button>
      </div>
      {code && (
        <div class="stack">
          <p class="muted small">{t(HANDOFF_TEXTS.shareHint)}</p>
          <div class="row">
            <code class="mono access-code" data-testid="access-code">
              {code}
            </code>
            <button type="button" class="button small" onClick={() => void copy()}>
              {t(HANDOFF_TEXTS.copy)}
            </button>
          </div>
        </div>
      )}
      <ShareGrants api={api} sessionId={sessionId} />
    </div>
  );
}
