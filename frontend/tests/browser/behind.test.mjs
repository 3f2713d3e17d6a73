// A session page that cannot keep up with the stream, against the real
// program's loopback session: the page's CPU slowed 20 times through the
// DevTools protocol. The frames it cannot take in time are dropped on the way
// rather than queued: messages arrive young, the program holds no
// backlog for the page, the pill says the picture is behind while it is, and
// once the page runs at full speed again the picture is current at once.
//
// TR_BEHIND_SECONDS sets how long the page stays slowed (default 60; 180
// reproduces a three-minute run).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { BUSY_MS, startBrowser, startTarget, watchedPage } from "./harness.mjs";
import { changedPicture, samplePicture } from "./picture.mjs";
import {
  arrivals,
  pillText,
  pillsSaid,
  quantile,
  recordArrivals,
  recordPills,
  residentBytes,
  smallQuarantine,
  throttle,
} from "./slowed.mjs";

const SECONDS = Number(process.env.TR_BEHIND_SECONDS ?? 60);
const RATE = 20;
const BEHIND = "Picture behind";
// The page's own threshold for a behind picture (BEHIND_MS of src/session/videoframe.ts).
const BEHIND_MS = 1000;

// True once the pill no longer says the picture is behind (within `timeoutMs`).
async function pillLeaves(page, timeoutMs) {
  const t0 = Date.now();
  while ((await pillText(page)) === BEHIND) {
    if (Date.now() - t0 > timeoutMs) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

describe("a session page slowed 20 times", { timeout: (SECONDS + 150) * 1000, skip: !process.env.TR_APP_BIN }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let w;

  before(async () => {
    target = await startTarget({ env: { ASAN_OPTIONS: smallQuarantine() } });
    browser = await startBrowser();
    w = await watchedPage(browser.context);
    await recordArrivals(w.page);
    await recordPills(w.page);
    // The program's own ID and code: a loopback session with this computer.
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    await w.page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  it("gets young frames, costs the program no backlog, says the picture is behind, and is current once it runs at full speed", async () => {
    const { page } = w;
    // The stream's steady state first, at full speed.
    await changedPicture(page, await samplePicture(page));
    assert.ok(await pillLeaves(page, 20_000), "the picture is behind before the page was slowed");
    const from = (await arrivals(page)).all;
    const memoryBefore = residentBytes(target.pid);
    let memoryMost = memoryBefore;

    const slowedAt = await page.evaluate(() => performance.now());
    const cdp = await throttle(page, RATE);
    const started = Date.now();
    while (Date.now() - started < SECONDS * 1000) {
      await new Promise((r) => setTimeout(r, 1000));
      memoryMost = Math.max(memoryMost, residentBytes(target.pid));
    }
    const slowed = (await arrivals(page, from)).list;
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    const fullSpeedAt = await page.evaluate(() => performance.now());
    const pills = await pillsSaid(page, slowedAt, fullSpeedAt);

    const grown = (memoryMost - memoryBefore) / (1 << 20);
    // What was on its way when the page slowed down went at the full-speed
    // page's pace, and the slowed page takes it at its own: no sender can
    // bound that. The frames the program sent once the page was slow (a
    // message's send time: its arrival less its age) show what it does.
    const SETTLE_MS = 1000;
    const judged = slowed.filter((m) => m.at - m.ageMs > slowedAt + SETTLE_MS);
    const ages = judged.map((m) => m.ageMs);
    const oldest = ages.length > 0 ? Math.max(...ages) : 0;
    const p95 = quantile(ages, 0.95);
    console.log(
      `# slowed ${SECONDS} s ×${RATE}: ${slowed.length} messages (${judged.length} sent once the page was slow), age on arrival p95 ${p95.toFixed(0)} ms, oldest ${oldest.toFixed(0)} ms, program memory +${grown.toFixed(1)} MB, pill: ${pills.map((p) => p || "(none)").join(" / ")}`,
    );
    assert.ok(judged.length > 0, "no video message sent once the page was slow reached it");
    // What the program does is how many frames it lets be on their way to
    // the page: a message's "ahead" is the number of frames sent before it
    // that had not reached the page when it was sent. The program sends a
    // frame while what is on its way will have waited no more than a couple
    // of the page's frame costs, so that count stays at a few whatever one
    // frame costs this page; a backlog instead grows with the run. A
    // message's age is what those frames cost the page: well under a second
    // on a fast machine, seconds on a busy two-core one, where that cost
    // changes with what else runs and the run's mean says little of it.
    // (One connection: the messages reach the page in the order they were sent.)
    const aheadOf = (i) => slowed.slice(0, i).filter((o) => o.at > slowed[i].at - slowed[i].ageMs).length;
    const ahead = slowed.flatMap((m, i) => (judged.includes(m) ? [aheadOf(i)] : []));
    const aheadP95 = quantile(ahead, 0.95);
    const aheadMost = Math.max(...ahead);
    const frameMs = (SECONDS * 1000) / slowed.length;
    const COSTS = 4;
    const half = Math.floor(ahead.length / 2);
    const earlyAhead = quantile(ahead.slice(0, half), 0.5);
    const lateAhead = quantile(ahead.slice(half), 0.5);
    console.log(
      `# one frame costs the slowed page about ${frameMs.toFixed(0)} ms (the run over its messages); frames ahead of a message: p95 ${aheadP95}, most ${aheadMost}, median ${earlyAhead} in the run's first half, ${lateAhead} in its second; median age ${quantile(ages.slice(0, half), 0.5).toFixed(0)} ms and ${quantile(ages.slice(half), 0.5).toFixed(0)} ms`,
    );
    assert.ok(
      aheadP95 <= COSTS,
      `one in twenty video messages went with more than ${COSTS} frames ahead of it on their way to the page (p95 ${aheadP95}; ages p95 ${p95.toFixed(0)} ms)`,
    );
    assert.ok(
      aheadMost <= 2 * COSTS,
      `a video message went with ${aheadMost} frames ahead of it on their way to the page (oldest ${oldest.toFixed(0)} ms)`,
    );
    if (half >= 3)
      assert.ok(
        lateAhead <= earlyAhead + 2,
        `the frames on their way to the page grew over the run: a median of ${earlyAhead} ahead of a message in its first half, ${lateAhead} in its second`,
      );
    assert.ok(grown < 16, `the program's memory grew ${grown.toFixed(1)} MB while the page was slowed`);
    // A message that arrived older than the page's threshold put a picture
    // that far behind on the canvas (or a newer one behind it, waiting), and
    // the pill says so until a young one is shown. A program that kept every
    // frame younger than that, as it may on a quiet machine, never left the
    // picture behind.
    const late = judged.filter((m) => m.ageMs > BEHIND_MS + 100);
    if (late.length > 0)
      assert.ok(
        pills.includes(BEHIND),
        `${late.length} video messages arrived more than ${BEHIND_MS} ms old (oldest ${oldest.toFixed(0)} ms) and the pill never said the picture was behind: ${pills.join(" / ")}`,
      );
    else console.log(`# no message arrived more than ${BEHIND_MS} ms old: the picture was never behind`);

    // At full speed again: a young frame on the canvas, and the pill says so.
    const t0 = Date.now();
    let fresh;
    while (!fresh && Date.now() - t0 < 15_000) {
      const now = await arrivals(page, from + slowed.length);
      fresh = now.list.find((m) => m.at > fullSpeedAt && m.ageMs < 250);
      if (!fresh) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(fresh, "no young frame reached the page within 15 s of the throttle's end");
    const catchUp = fresh.at - fullSpeedAt;
    await changedPicture(page, await samplePicture(page));
    // (Over a loopback session the pill shows only while the picture is behind.)
    assert.ok(await pillLeaves(page, BEHIND_MS + 2000), "the pill still says the picture is behind once the page runs at full speed");
    console.log(`# a young frame arrived ${catchUp.toFixed(0)} ms after the throttle's end`);
    // The program sent at the slowed page's pace: the next frame comes within one of those frames' time.
    assert.ok(
      catchUp < Math.max(2000, 2 * frameMs),
      `the first young frame arrived ${catchUp.toFixed(0)} ms after the throttle's end (one frame: ${frameMs.toFixed(0)} ms)`,
    );
  });
});
