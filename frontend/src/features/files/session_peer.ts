import type { Bridge } from "../../bridge/bridge";
import { errorText } from "../../base/errors";
import { FilesClient, type PeerInfo, type TransferJob } from "./client";

// The other computer of a live session as a file peer, reached over the
// session's own link. Its shared folders open only with the access code its
// person gives (the token of that computer's file service, which checks it);
// the connection and its queue outlive the panel, so transfers go on while
// the person looks elsewhere, and end with the session.

export interface SessionFilesView {
  peer: PeerInfo | null;
  jobs: TransferJob[];
  error: string | null;
  connecting: boolean;
  asking: boolean;
}

const EMPTY: SessionFilesView = { peer: null, jobs: [], error: null, connecting: false, asking: false };

export class SessionPeers {
  readonly client: FilesClient;
  private views = new Map<string, SessionFilesView>();
  private subs = new Map<string, Set<(v: SessionFilesView) => void>>();
  private unlisten: Array<() => void> = [];

  constructor(bridge: Bridge) {
    this.client = new FilesClient(bridge);
    this.unlisten.push(this.client.onQueue((p) => this.onQueue(p)));
    this.unlisten.push(this.client.onSessionEnded((id) => void this.disconnect(id)));
  }

  view(sessionId: string): SessionFilesView {
    return this.views.get(sessionId) ?? EMPTY;
  }

  subscribe(sessionId: string, cb: (v: SessionFilesView) => void): () => void {
    let set = this.subs.get(sessionId);
    if (!set) this.subs.set(sessionId, (set = new Set()));
    set.add(cb);
    cb(this.view(sessionId));
    return () => {
      set.delete(cb);
    };
  }

  // Asks the other computer's person; their yes brings the access code.
  async ask(sessionId: string): Promise<void> {
    const v = this.view(sessionId);
    if (v.peer || v.connecting || v.asking) return;
    this.set(sessionId, { asking: true, error: null });
    let token: string;
    try {
      token = (await this.client.askShare(sessionId)).token;
    } catch (e) {
      this.set(sessionId, { asking: false, error: errorText(e) });
      return;
    }
    this.set(sessionId, { asking: false });
    await this.connect(sessionId, token);
  }

  async connect(sessionId: string, code: string): Promise<void> {
    const token = code.replace(/\s+/g, "");
    if (this.view(sessionId).peer || this.view(sessionId).connecting) return;
    this.set(sessionId, { connecting: true, error: null });
    try {
      const peer = await this.client.connectSession(sessionId, token);
      this.set(sessionId, { peer, connecting: false });
      this.set(sessionId, { jobs: await this.client.queueState(peer.peer) });
    } catch (e) {
      this.set(sessionId, { connecting: false, error: errorText(e) });
    }
  }

  async disconnect(sessionId: string): Promise<void> {
    const peer = this.view(sessionId).peer;
    this.views.delete(sessionId);
    this.emit(sessionId);
    if (peer) await this.client.disconnect(peer.peer).catch(() => undefined);
  }

  private onQueue(payload: unknown) {
    const q = payload as { peer?: unknown; jobs?: unknown };
    if (!Array.isArray(q.jobs)) return;
    for (const [id, v] of this.views) {
      if (v.peer && v.peer.peer === q.peer) this.set(id, { jobs: q.jobs as TransferJob[] });
    }
  }

  private set(sessionId: string, patch: Partial<SessionFilesView>) {
    this.views.set(sessionId, { ...this.view(sessionId), ...patch });
    this.emit(sessionId);
  }

  private emit(sessionId: string) {
    const v = this.view(sessionId);
    for (const cb of [...(this.subs.get(sessionId) ?? [])]) cb(v);
  }
}

const peers = new WeakMap<Bridge, SessionPeers>();

export function sessionPeers(bridge: Bridge): SessionPeers {
  let s = peers.get(bridge);
  if (!s) peers.set(bridge, (s = new SessionPeers(bridge)));
  return s;
}
