// The program → page stage of the real program's loopback session while the
// session page cannot keep up: the page's CPU slowed 20 times through the
// DevTools protocol for BENCH_SECONDS (default 180). Reported: the video
// messages reaching the page a second, each one's age on arrival (median and
// 95th percentile), the frames the program did not send the page (gaps in the
// frame numbers that arrived) and those the page dropped (its latency
// reports), the program's memory growth, and how soon after the throttle's
// end a young frame arrives. The reference, measured in the same run: the
// same figures at full speed (BENCH_REFERENCE_SECONDS, default 20).
//
//   TR_APP_BIN=build/test/src/tovak-remote node bench/behind.bench.mjs
//
// TR_CHROMIUM may name a wrapper that pins the browser to some cores
// (`exec taskset -c 0 chromium "$@"`).
import { startBrowser, startTarget, watchedPage } from "../tests/browser/harness.mjs";
import { recordInvokes } from "../tests/browser/picture.mjs";
import { arrivals, framesSkipped, quantile, recordArrivals, residentBytes, smallQuarantine, throttle } from "../tests/browser/slowed.mjs";

const SECONDS = Number(process.env.BENCH_SECONDS ?? 180);
const REFERENCE_SECONDS = Number(process.env.BENCH_REFERENCE_SECONDS ?? 20);
const RATE = 20;

// Figures of one window: the messages that arrived in it and what the page
// reported meanwhile.
async function measure(page, calls, seconds, pid) {
  const from = (await arrivals(page)).all;
  const reportsFrom = calls.length;
  const memoryBefore = residentBytes(pid);
  let memoryMost = memoryBefore;
  const t0 = Date.now();
  while (Date.now() - t0 < seconds * 1000) {
    await new Promise((r) => setTimeout(r, 1000));
    memoryMost = Math.max(memoryMost, residentBytes(pid));
  }
  const list = (await arrivals(page, from)).list;
  const ages = list.map((m) => m.ageMs);
  const pageDropped = calls
    .slice(reportsFrom)
    .filter((c) => c.cmd === "log_video_latency")
    .reduce((n, c) => n + (c.args.latency?.dropped ?? 0), 0);
  return {
    messages: list.length,
    keyframes: list.filter((m) => m.key).length,
    p50: quantile(ages, 0.5),
    p95: quantile(ages, 0.95),
    max: ages.length ? Math.max(...ages) : 0,
    notSent: framesSkipped(list),
    pageDropped,
    grownMb: (memoryMost - memoryBefore) / (1 << 20),
  };
}

function line(name, f, seconds) {
  return `  ${name.padEnd(28)} ${(f.messages / seconds).toFixed(1)} messages/s; age on arrival p50 ${f.p50.toFixed(0)} ms, p95 ${f.p95.toFixed(0)} ms, max ${f.max.toFixed(0)} ms; ${f.messages} messages in ${seconds} s (${f.keyframes} keyframes); frames not sent ${f.notSent}, dropped by the page ${f.pageDropped}; program memory +${f.grownMb.toFixed(1)} MB`;
}

async function main() {
  if (!process.env.TR_APP_BIN) throw new Error("set TR_APP_BIN to the program");
  const target = await startTarget({ env: { ASAN_OPTIONS: smallQuarantine() } });
  const browser = await startBrowser();
  try {
    const w = await watchedPage(browser.context);
    const calls = recordInvokes(w.page);
    await recordArrivals(w.page);
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: 60_000 });
    const reference = await measure(w.page, calls, REFERENCE_SECONDS, target.pid);
    const cdp = await throttle(w.page, RATE);
    const slowed = await measure(w.page, calls, SECONDS, target.pid);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    const fullSpeedAt = await w.page.evaluate(() => performance.now());
    const seen = (await arrivals(w.page)).all;
    let caughtUp = null;
    const t0 = Date.now();
    while (caughtUp === null && Date.now() - t0 < 300_000) {
      const young = (await arrivals(w.page, seen)).list.find((m) => m.at > fullSpeedAt && m.ageMs < 250);
      if (young) caughtUp = young.at - fullSpeedAt;
      else await new Promise((r) => setTimeout(r, 200));
    }
    console.log(`frontend/behind  the loopback session's program → page stage, 1080p pattern, page CPU slowed ×${RATE} for ${SECONDS} s`);
    console.log(line("full speed (reference)", reference, REFERENCE_SECONDS));
    console.log(line(`slowed ×${RATE}`, slowed, SECONDS));
    console.log(
      `  a young frame (< 250 ms) after the throttle's end: ${caughtUp === null ? "none within 300 s" : `${caughtUp.toFixed(0)} ms`}`,
    );
  } finally {
    await browser.close();
    await target.close();
  }
}

await main();
