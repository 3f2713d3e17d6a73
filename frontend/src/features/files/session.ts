import type { Bridge } from "../../bridge/bridge";
import { errorText } from "../../base/errors";
import { FilesClient, isActive, type PeerInfo, type TransferJob } from "./client";

// The Files page's connection to this program's file service. It outlives the
// page, so transfers keep running while the user looks elsewhere; the queue
// belongs to the connection and would be cancelled with it.
//
// A change of the shared folders starts a new file service; the old one goes
// on serving the connection it has with the old folders. The session then
// connects anew, at once when nothing is queued, else as soon as the queue
// has drained.

export interface FilesView {
  peer: PeerInfo | null;
  jobs: TransferJob[];
  error: string | null;
}

export class FilesSession {
  readonly client: FilesClient;
  private view: FilesView = { peer: null, jobs: [], error: null };
  private subs = new Set<(v: FilesView) => void>();
  private connecting: Promise<void> | null = null;
  private stale = false;
  private unlisten: (() => void) | null = null;

  constructor(bridge: Bridge) {
    this.client = new FilesClient(bridge);
  }

  get current(): FilesView {
    return this.view;
  }

  subscribe(cb: (v: FilesView) => void): () => void {
    this.subs.add(cb);
    cb(this.view);
    void this.ensure();
    return () => {
      this.subs.delete(cb);
    };
  }

  // The shared folders changed: connect again when no transfer would be lost.
  invalidate(): void {
    this.stale = true;
    if (!this.view.jobs.some(isActive)) void this.reconnect();
  }

  async reconnect(): Promise<void> {
    const old = this.view.peer;
    this.stale = false;
    this.set({ peer: null, jobs: [] });
    if (old) await this.client.disconnect(old.peer).catch(() => undefined);
    await this.ensure();
  }

  ensure(): Promise<void> {
    if (this.view.peer) return Promise.resolve();
    if (!this.connecting) {
      this.unlisten ??= this.client.onQueue((p) => this.onQueue(p));
      this.connecting = this.client
        .connect()
        .then(
          async (peer) => {
            this.set({ peer, error: null });
            this.set({ jobs: await this.client.queueState(peer.peer) });
          },
          (e) => this.set({ error: errorText(e) }),
        )
        .finally(() => {
          this.connecting = null;
        });
    }
    return this.connecting;
  }

  private onQueue(payload: unknown) {
    const q = payload as { peer?: unknown; jobs?: unknown };
    if (!this.view.peer || q.peer !== this.view.peer.peer || !Array.isArray(q.jobs)) return;
    const jobs = q.jobs as TransferJob[];
    this.set({ jobs });
    if (this.stale && !jobs.some(isActive)) void this.reconnect();
  }

  private set(patch: Partial<FilesView>) {
    this.view = { ...this.view, ...patch };
    for (const cb of [...this.subs]) cb(this.view);
  }
}

const sessions = new WeakMap<Bridge, FilesSession>();

export function filesSession(bridge: Bridge): FilesSession {
  let s = sessions.get(bridge);
  if (!s) sessions.set(bridge, (s = new FilesSession(bridge)));
  return s;
}
