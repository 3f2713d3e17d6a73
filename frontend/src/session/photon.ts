import type { InputEvent } from "./input";
import { quantile } from "./videoframe";

const MAX_PENDING = 256;
const WINDOW = 120;

// Input → photon: each sent input event carries a `seq`; the host reports the
// newest applied one in the frames it captured afterwards (the frame's ack).
// The time from the event to the first drawn frame that acknowledges it is
// one sample.
export class PhotonEstimator {
  private next = 1;
  private pending = new Map<number, number>();
  private samples: number[] = [];
  // When the newest sample was taken (this estimator's clock).
  private latest = 0;

  constructor(private readonly now: () => number = () => performance.now()) {}

  stamp(e: InputEvent): void {
    const seq = this.next;
    this.next = this.next >= 0xffffffff ? 1 : this.next + 1;
    e.seq = seq;
    this.pending.set(seq, this.now());
    while (this.pending.size > MAX_PENDING) this.pending.delete(this.pending.keys().next().value as number);
  }

  // A frame was drawn that acknowledges input up to `ack`.
  frame(ack: number): void {
    if (ack === 0) return;
    const t = this.now();
    for (const [seq, at] of this.pending) {
      if (seq > ack) break;
      this.pending.delete(seq);
      this.samples.push(t - at);
      this.latest = t;
    }
    if (this.samples.length > WINDOW) this.samples.splice(0, this.samples.length - WINDOW);
  }

  // `latestAt`: when the newest sample was taken, on the estimator's clock.
  figures(): { p50: number; p95: number; n: number; latestAt: number } | null {
    if (this.samples.length === 0) return null;
    return { p50: quantile(this.samples, 0.5), p95: quantile(this.samples, 0.95), n: this.samples.length, latestAt: this.latest };
  }
}
