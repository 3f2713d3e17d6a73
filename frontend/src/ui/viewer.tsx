import { useEffect, useRef, useState } from "preact/hooks";
import type { Bridge } from "../bridge/bridge";
import type { EngineFacade } from "../engine/facade";
import { format, pick, type Locale } from "../i18n/i18n";
import { SS } from "../session/strings";
import { VideoStreamReader } from "../session/videoreader";
import { errorText } from "../base/errors";

// A window that shows one display of a session: its own canvas and video
// reader, in the dark theme.
export function ViewerWindow({
  engine,
  bridge,
  session,
  display,
  locale,
}: {
  engine: EngineFacade;
  bridge: Bridge | null;
  session: string;
  display: string;
  locale: Locale;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [text, setText] = useState<string | null>(pick(SS.waitingVideo, locale));
  const [ended, setEnded] = useState(false);
  const withEngine = engine.source === "engine" && bridge !== null;

  useEffect(() => {
    document.documentElement.dataset.theme = "dark";
    document.title = format(pick(SS.viewerTitle, locale), { display });
  }, []);

  useEffect(() => {
    if (!withEngine || !bridge || !canvas.current) return;
    const off = engine.onSessionState(session, (s) => {
      if (s.phase === "ended") {
        setEnded(true);
        reader.close();
      }
    });
    const reader = new VideoStreamReader({
      bridge,
      sessionId: session,
      canvas: canvas.current,
      onStatus: (t) => setText(t),
      onFirstFrame: () => setText(null),
    });
    void (async () => {
      try {
        await engine.selectDisplay(session, display);
      } catch (e) {
        setText(errorText(e));
      }
      await reader.start();
    })();
    return () => {
      off();
      reader.close();
    };
  }, []);

  if (!withEngine)
    return (
      <div class="viewer">
        <p class="viewer-text">{pick(SS.viewerDemo, locale)}</p>
      </div>
    );
  return (
    <div class="viewer" data-testid="viewer">
      <canvas ref={canvas} class="picture" data-testid="picture" width={1920} height={1080} />
      {ended ? (
        <p class="viewer-text" data-testid="viewer-text">
          {pick(SS.viewerEnded, locale)}
        </p>
      ) : (
        text && (
          <p class="viewer-text" data-testid="viewer-text">
            {text}
          </p>
        )
      )}
    </div>
  );
}
