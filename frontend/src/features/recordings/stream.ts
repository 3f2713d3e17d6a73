// A recording's MP4 as the program streams it on the window's binary channel
// while it decrypts: its size first (8 bytes, little endian), then the bytes.
// Where the page's MediaSource takes the stream's codec, the video plays from
// the first fragments on; elsewhere the bytes are gathered and played whole
// once they are all here. Either way the page can say how far it has got.
import { errorText } from "../../base/errors";
import type { Bridge } from "../../bridge/bridge";
import { shownText, T } from "../../i18n/i18n";
import { openRecording } from "./client";

export interface StreamView {
  url: string | null;
  received: number;
  total: number | null;
  // The program's answer was the whole MP4 at once (an older answer form).
  whole?: unknown;
  // The program found the recording cut short or damaged at its end: what
  // came is what it has, up to there.
  incomplete?: boolean;
  error?: string;
}

function hasBox(bytes: Uint8Array, type: string, from = 0): number {
  const [a, b, c, d] = [...type].map((ch) => ch.charCodeAt(0));
  for (let i = from; i + 4 <= bytes.length; i++) {
    if (bytes[i] === a && bytes[i + 1] === b && bytes[i + 2] === c && bytes[i + 3] === d) return i;
  }
  return -1;
}

// The MediaSource type of the init segment: "avc1.PPCCLL" from its avcC box
// (profile, compatibility, level), with "opus" or "mp4a.40.2" when it has
// that sound track; null without H.264 (a player that gathers the bytes
// whole plays those).
export function mp4Type(init: Uint8Array): string | null {
  const i = hasBox(init, "avcC");
  if (i < 0 || i + 8 > init.length) return null;
  const hex = (b: number) => b.toString(16).padStart(2, "0");
  const codecs = [`avc1.${hex(init[i + 5]!)}${hex(init[i + 6]!)}${hex(init[i + 7]!)}`];
  if (hasBox(init, "Opus") >= 0) codecs.push("opus");
  if (hasBox(init, "mp4a") >= 0) codecs.push("mp4a.40.2");
  return `video/mp4; codecs="${codecs.join(", ")}"`;
}

// The streamed answer {bytes, complete, finished, trailingBytes} of a
// recording that is not whole.
export function notWhole(answer: unknown): boolean {
  return typeof answer === "object" && answer !== null && (answer as { complete?: unknown }).complete === false;
}

// Starts the stream; `on` hears every change. The returned function stops it
// and lets the player's address go.
export function streamRecording(bridge: Pick<Bridge, "invoke" | "openChannel">, id: string, on: (v: StreamView) => void): () => void {
  const view: StreamView = { url: null, received: 0, total: null };
  let closed = false;
  let url: string | null = null;
  let source: MediaSource | null = null;
  let buffer: SourceBuffer | null = null;
  let gathered: Uint8Array<ArrayBuffer>[] | null = null;
  const queue: Uint8Array<ArrayBuffer>[] = [];
  const tell = () => {
    if (!closed) on({ ...view });
  };
  const fail = (text: string) => {
    view.error = text;
    tell();
  };
  const complete = () => view.total !== null && view.received >= view.total;

  const pump = () => {
    if (!buffer || !source || buffer.updating || source.readyState !== "open") return;
    const next = queue.shift();
    if (next) {
      try {
        buffer.appendBuffer(next);
      } catch (e) {
        fail(String(e));
      }
    } else if (complete()) {
      source.endOfStream();
    }
  };

  const begin = (init: Uint8Array<ArrayBuffer>) => {
    const type = mp4Type(init);
    if (typeof MediaSource !== "undefined" && type && MediaSource.isTypeSupported(type)) {
      const ms = new MediaSource();
      source = ms;
      ms.addEventListener(
        "sourceopen",
        () => {
          try {
            buffer = ms.addSourceBuffer(type);
          } catch (e) {
            return fail(String(e));
          }
          buffer.addEventListener("updateend", pump);
          pump();
        },
        { once: true },
      );
      url = URL.createObjectURL(ms);
      view.url = url;
    } else {
      gathered = [];
    }
  };

  const opened = openRecording(bridge, id, (bytes) => {
    if (closed) return;
    if (view.total === null) {
      if (bytes.length !== 8) return fail(shownText(T("unexpected recording stream", "录制数据流格式异常")));
      view.total = Number(new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0, true));
      return tell();
    }
    const piece = new Uint8Array(bytes);
    if (view.received === 0) begin(piece);
    view.received += piece.length;
    if (gathered) {
      gathered.push(piece);
      if (complete()) {
        url = URL.createObjectURL(new Blob(gathered, { type: "video/mp4" }));
        view.url = url;
        gathered = null;
      }
    } else {
      queue.push(piece);
      pump();
    }
    tell();
  });
  opened.answer.then(
    (answer) => {
      // A program that answers with the bytes themselves sends nothing on the channel.
      if (Array.isArray(answer) || answer instanceof Uint8Array || answer instanceof ArrayBuffer) {
        view.whole = answer;
        tell();
      } else if (notWhole(answer)) {
        view.incomplete = true;
        tell();
      }
    },
    (e) => fail(errorText(e)),
  );
  return () => {
    closed = true;
    opened.close();
    if (url) URL.revokeObjectURL(url);
  };
}
