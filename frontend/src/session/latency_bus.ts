import type { InputEvent } from "./input";

// Stamped input and frame acknowledgements of each session, for whoever
// draws predictions of them (latency hiding); the session window only tells.

export interface LatencyListener {
  input(sessionId: string, e: InputEvent): void;
  ack(sessionId: string, ack: number): void;
}

const listeners = new Set<LatencyListener>();

export function listenLatency(l: LatencyListener): () => void {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
}

export function tellInput(sessionId: string, e: InputEvent): void {
  for (const l of listeners) l.input(sessionId, e);
}

export function tellAck(sessionId: string, ack: number): void {
  if (ack === 0) return;
  for (const l of listeners) l.ack(sessionId, ack);
}
