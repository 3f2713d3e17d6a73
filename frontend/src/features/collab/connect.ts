// One collaboration link over the program's bridge: collab_open, the two wire
// events for its handle, collab_send / collab_send_unreliable, collab_close.
// The session's Hello is emitted before collab_open answers, so the page
// listens first and keeps what arrives until it knows its handle.

import type { Bridge } from "../../bridge/bridge";
import { CollabClient, randomActor, wireEvent } from "./client";

export interface CollabConnection {
  client: CollabClient;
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

export function connectCollab(bridge: Bridge, opts: ConnectOptions): CollabConnection {
  let handle: number | null = null;
  let closed = false;
  const early: { link: number; msg: string; reliable: boolean }[] = [];
  const pending: { msg: string; reliable: boolean }[] = [];
  const deliver = (m: string, reliable: boolean) => (reliable ? client.receive(m) : client.receiveUnreliable(m));
  const post = (msg: string, reliable: boolean) => {
    if (handle === null) { pending.push({ msg, reliable }); return; }
    const cmd = reliable ? "collab_send" : "collab_send_unreliable";
    bridge.invoke(cmd, { link: handle, msg }).catch((e: unknown) => console.warn(`[collab] ${cmd} failed`, e));
  };
  const client = new CollabClient(opts.actor ?? randomActor(), opts.name, opts.color, {
    reliable: (m) => post(m, true),
    unreliable: (m) => post(m, false),
  }, opts.join ?? true);
  const on = (reliable: boolean) => (payload: unknown) => {
    const ev = wireEvent(payload);
    if (!ev || closed) return;
    if (handle === null) early.push({ ...ev, reliable });
    else if (ev.link === handle) deliver(ev.msg, reliable);
  };
  const stopReliable = bridge.listen("collab://wire", on(true));
  const stopUnreliable = bridge.listen("collab://wire-unreliable", on(false));
  // The events only reach a page whose event socket is up.
  const link = bridge.whenListening(5000)
    .then(() => bridge.invoke<number>("collab_open", { sessionId: opts.sessionId, actor: client.actor, name: opts.name, color: opts.color }))
    .then(async (h) => {
      handle = h;
      for (const e of early.splice(0)) if (e.link === h) deliver(e.msg, e.reliable);
      for (const p of pending.splice(0)) post(p.msg, p.reliable);
      client.greet();
      if (opts.attachPeer) await bridge.invoke<boolean>("collab_attach_presence", { sessionId: opts.sessionId, peerActor: null });
      if (closed) void bridge.invoke("collab_close", { link: h }).catch(() => {});
      return h;
    });
  return {
    client,
    link,
    close() {
      if (closed) return;
      closed = true;
      stopReliable();
      stopUnreliable();
      if (handle !== null) void bridge.invoke("collab_close", { link: handle }).catch(() => {});
    },
  };
}
