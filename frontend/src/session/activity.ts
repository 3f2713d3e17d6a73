// What a person did in a session through the page itself (the clipboard
// sent from the session bar), told to whoever keeps a record of sessions.
// The program tells of everything else through its own events.

export interface SessionActivity {
  sessionId: string;
  kind: "clipboard";
  text: string;
}

const listeners = new Set<(a: SessionActivity) => void>();

export function reportActivity(a: SessionActivity): void {
  for (const cb of [...listeners]) {
    try {
      cb(a);
    } catch (e) {
      console.warn("[session] an activity listener failed", e);
    }
  }
}

export function onActivity(cb: (a: SessionActivity) => void): () => void {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}
