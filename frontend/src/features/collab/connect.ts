// One collaboration link over the program's bridge: collab_open, the two wire
// events for its handle, collab_send / collab_send_unreliable, collab_close.
// The session's Hello is emitted before collab_open answers, so the page
// listens first and keeps what arrives until it knows its handle.

import type { CollabClient } from "./client";
import { CollabParticipant, randomActor } from "./participant";

export interface CollabConnection {
  participant: CollabParticipant;
  link: Promise<number>;
  close(): void;
}

export interface ConnectOptions {
  sessionId: string;
  name: string;
  color: string;
  actor?: number;
  // Also attach the other computer of the live session.
  attachPeer?: boolean;
  // Send a Join (false: watch only, as the overlay does).
  join?: boolean;
}

export function connectCollab(collab: CollabClient, opts: ConnectOptions): CollabConnection {
  let handle: number | null = null;
  let closed = false;
  const early: { link: number; msg: string; reliable: boolean }[] = [];
  const pending: { msg: string; reliable: boolean }[] = [];
  const deliver = (m: string, reliable: boolean) => (reliable ? client.receive(m) : client.receiveUnreliable(m));
  const post = (msg: string, reliable: boolean) => {
    if (handle === null) {
      pending.push({ msg, reliable });
      return;
    }
    collab
      .send(handle, msg, reliable)
      .catch((e: unknown) => console.warn(`[collab] ${reliable ? "collab_send" : "collab_send_unreliable"} failed`, e));
  };
  const client = new CollabParticipant(
    opts.actor ?? randomActor(),
    opts.name,
    opts.color,
    {
      reliable: (m) => post(m, true),
      unreliable: (m) => post(m, false),
    },
    opts.join ?? true,
  );
  const on = (reliable: boolean) => (ev: { link: number; msg: string }) => {
    if (closed) return;
    if (handle === null) early.push({ ...ev, reliable });
    else if (ev.link === handle) deliver(ev.msg, reliable);
  };
  const stopReliable = collab.onWire(true, on(true));
  const stopUnreliable = collab.onWire(false, on(false));
  const link = collab
    .whenListening()
    .then(() => collab.open(opts.sessionId, client.actor, opts.name, opts.color))
    .then(async (h) => {
      handle = h;
      for (const e of early.splice(0)) if (e.link === h) deliver(e.msg, e.reliable);
      for (const p of pending.splice(0)) post(p.msg, p.reliable);
      client.greet();
      if (opts.attachPeer) await collab.attachPresence(opts.sessionId);
      if (closed) void collab.close(h).catch(() => {});
      return h;
    });
  return {
    participant: client,
    link,
    close() {
      if (closed) return;
      closed = true;
      stopReliable();
      stopUnreliable();
      if (handle !== null) void collab.close(handle).catch(() => {});
    },
  };
}
