// The session window in Debian's chromium: live video from the loopback
// session on the canvas, a keyframe request after a forced drop, and mouse and
// keyboard from the page reaching the host. Against the bridge stand-in (which
// streams the synthetic pattern as real H.264), or the real program with
// TR_APP_BIN.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { createServer } from "node:net";
import { join } from "node:path";
import {
  BUSY_MS,
  ARTIFACTS,
  clickToolbarItem,
  invoke,
  startBrowser,
  startTarget,
  targetAndBrowser,
  until as eventually,
  watchedPage,
} from "./harness.mjs";
import { matchPattern } from "./pattern.mjs";
import {
  changedPicture,
  holdOnNextFrame,
  holdPage,
  recordInvokes,
  recordStreamTimeline,
  samplePicture,
  streamTimeline,
} from "./picture.mjs";

// The page's calm spell: a wait for a keyframe that starts this long after
// the previous one ended asks at once (CALM_MS of src/session/videoframe.ts).
const CALM_MS = 5000;

// Waits for a condition of the stand-in's records (a busy machine answers late).
async function until(cond, timeoutMs = BUSY_MS) {
  const t0 = Date.now();
  while (!cond()) {
    if (Date.now() - t0 > timeoutMs) assert.fail(`not reached within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Fails with what the page showed instead (a screenshot, the samples) and
// the frames and requests that reached it, when `shot` is not the pattern.
async function assertPattern(page, shot, name) {
  if (matchPattern(shot.samples)) return;
  await page.screenshot({ path: join(ARTIFACTS, `${name}-mismatch.png`) });
  const timeline = (await streamTimeline(page)).slice(-60).join(" ");
  assert.fail(
    `${name}: the left columns do not show the pattern: ${JSON.stringify(shot.samples)}; last messages and requests: ${timeline}`,
  );
}

describe("session window with live video", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let w;
  /** @type {Array<{ cmd: string, args: any }>} */ let calls;

  before(async () => {
    target = await startTarget();
    browser = await startBrowser();
    w = await watchedPage(browser.context);
    calls = recordInvokes(w.page);
    await recordStreamTimeline(w.page);
    // The program's own ID and code: a loopback session with this computer.
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  it("shows decoded frames of the synthetic pattern on the canvas", async () => {
    const { page } = w;
    await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
    const a = await samplePicture(page);
    const b = await changedPicture(page, a);
    assert.equal(a.width, 1920);
    assert.equal(a.height, 1080);
    for (const shot of [a, b]) await assertPattern(page, shot, target.real ? "session-live" : "session-live-standin");
    // The caption box's margin is dark in every frame: black luma under the
    // pattern's chroma, which alone gives up to about 65 of blue or red.
    const box = a.samples.find((s) => s.x === 34 && s.y === 52);
    const luma = 0.299 * box.rgb[0] + 0.587 * box.rgb[1] + 0.114 * box.rgb[2];
    assert.ok(luma < 40, `caption box not dark: ${box.rgb}`);
    await page.screenshot({ path: join(ARTIFACTS, target.real ? "session-live.png" : "session-live-standin.png") });
    assert.equal(await page.getByTestId("video-status").count(), 0);
  });

  it(
    "a page held up past three queued frames drops to the next keyframe and asks the program for it once per wait",
    { skip: !process.env.TR_APP_BIN },
    async () => {
      const { page } = w;
      const [sessionId] = calls.filter((c) => c.cmd === "attach_video").map((c) => c.args.sessionId);
      // A busy machine decodes more slowly than the program sends, so waits
      // also start on their own: each wait asks once and ends at a keyframe.
      // A wait that follows another within CALM_MS asks only after a back-off
      // of up to a second, and the program's own periodic keyframe may end it
      // first, without a request. So a hold that brought none is tried again
      // after a calm spell, when a wait asks at once.
      /** @type {string[]} */ let timeline = [];
      const tries = [];
      for (let attempt = 0; attempt < 3 && !timeline.includes("request"); attempt++) {
        if (attempt > 0) {
          tries.push(timeline.join(" "));
          await page.waitForTimeout(CALM_MS + 500);
        }
        const from = (await streamTimeline(page)).length;
        // About sixty frames reach the page while its thread is held.
        await holdPage(page, 1000);
        const t0 = Date.now();
        while (!(await streamTimeline(page)).slice(from).includes("request") && Date.now() - t0 < 4000) await page.waitForTimeout(100);
        await page.waitForTimeout(500);
        timeline = (await streamTimeline(page)).slice(from);
      }
      assert.ok(timeline.includes("request"), `no keyframe request after three holds: ${[...tries, timeline.join(" ")].join(" | ")}`);
      let asked = false;
      for (const [i, e] of timeline.entries()) {
        if (e === "request") {
          assert.ok(!asked, `a second request in one wait at ${i}: ${timeline.join(" ")}`);
          asked = true;
        } else if (e === "key") {
          asked = false;
        }
      }
      assert.ok(calls.filter((c) => c.cmd === "request_keyframe").every((c) => c.args.sessionId === sessionId));
      // The program's keyframe starts the picture again.
      const a = await samplePicture(page);
      const b = await changedPicture(page, a);
      await assertPattern(page, b, "session-after-keyframe");
      assert.equal(await page.getByTestId("video-status").count(), 0);
    },
  );

  it("a burst the decoder cannot take drops to the next keyframe and asks for it once", { skip: !!process.env.TR_APP_BIN }, async () => {
    const { page } = w;
    const s = target.standin;
    const [sessionId] = [...s.streams.keys()];
    const asked = () => s.calls.filter((c) => c.cmd === "request_keyframe").length;
    // Once the page has taken what `done` looks for in the messages that
    // came after `mark` (their events run before this evaluate's), and drawn
    // a frame after them.
    const taken = async (mark, done, what) => {
      await eventually(async () => done((await streamTimeline(page)).slice(mark).filter((e) => e !== "request")), what);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    s.pause(sessionId);
    let a;
    try {
      // A keyframe ends any wait that the machine's speed may have started; the decoder takes it.
      let mark = (await streamTimeline(page)).length;
      s.burst(sessionId, 1, true);
      await taken(mark, (m) => m.includes("key"), "the keyframe at the page");
      const before = asked();
      mark = (await streamTimeline(page)).length;
      // The whole burst meets the page at once.
      await holdOnNextFrame(page, 1000);
      s.burst(sessionId, 24);
      await eventually(() => asked() > before, "a keyframe request for the burst");
      await taken(mark, (m) => m.length >= 24, "the burst at the page");
      assert.equal(asked(), before + 1, "exactly one keyframe request for the burst");
      assert.deepEqual(s.calls.filter((c) => c.cmd === "request_keyframe").at(-1).args, { sessionId });
      a = await samplePicture(page);
    } finally {
      // The suite's next checks need the stream, whatever happened here.
      s.resume(sessionId);
    }
    const b = await changedPicture(page, a);
    await assertPattern(page, b, "session-burst");
  });

  it("a page that falls behind goes on showing the stream", async () => {
    const { page } = w;
    // Hold the page's thread so that frames pile up in front of the decoder.
    await holdPage(page, 600);
    const a = await samplePicture(page);
    const b = await changedPicture(page, a);
    await assertPattern(page, b, target.real ? "session-behind" : "session-behind-standin");
  });

  it(
    "a picture shown larger than it is streamed stays on the 2D canvas where the GL is emulated on the CPU",
    { skip: !!process.env.TR_APP_BIN },
    async () => {
      // Chromium's WebGL2 here is SwiftShader: upscaling would cost the page
      // more than it gives, so the overlay stays off and the 2D picture shows.
      // (tests/browser/upscale.test.mjs looks at what the shaders draw.)
      const { page } = w;
      const small = page.viewportSize();
      await page.setViewportSize({ width: 2500, height: 1500 });
      try {
        const a = await samplePicture(page);
        // Nor is the pass offered as on: no overlay, no toggle, the panel says why.
        assert.equal(await page.getByTestId("upscaled").count(), 0);
        assert.equal(await page.locator('[data-toolbar="quality.upscale"]').count(), 0);
        await assertPattern(page, await changedPicture(page, a), "session-large");
      } finally {
        if (small) await page.setViewportSize(small);
      }
      assert.deepEqual(w.problems, []);
    },
  );

  it(
    "mouse and keyboard on the picture reach the host; bars send nothing; Escape lets go",
    { skip: !!process.env.TR_APP_BIN },
    async () => {
      const { page } = w;
      const s = target.standin;
      // The stage is wider than 16:9 or taller: find the picture's box the way the page does.
      const aspect = 16 / 9;
      const pictureNow = async () => {
        const stage = await page.getByTestId("stage").boundingBox();
        assert.ok(stage);
        const pic =
          stage.width / stage.height > aspect
            ? { x: stage.x + (stage.width - stage.height * aspect) / 2, y: stage.y, w: stage.height * aspect, h: stage.height }
            : { x: stage.x, y: stage.y + (stage.height - stage.width / aspect) / 2, w: stage.width, h: stage.width / aspect };
        return { stage, pic };
      };
      const { stage, pic } = await pictureNow();
      s.inputs.length = 0;
      const inputCalls = () => s.calls.filter((c) => c.cmd === "session_input");
      const callsBefore = inputCalls().length;

      // In a bar: nothing.
      if (pic.y - stage.y > 4) await page.mouse.move(pic.x + pic.w / 2, stage.y + 2);
      else await page.mouse.move(stage.x + 2, pic.y + pic.h / 2);
      await page.waitForTimeout(150);
      assert.deepEqual(s.inputs, []);

      // Many moves in one frame arrive as few events; the press goes to the press point first.
      // Eleven moves inside one frame of the page.
      await page.evaluate((p) => {
        const el = document.querySelector("[data-testid=stage]");
        for (let i = 0; i <= 10; i++) {
          el.dispatchEvent(
            new PointerEvent("pointermove", { clientX: p.x + p.w * (0.1 + i * 0.04), clientY: p.y + p.h * 0.25, bubbles: true }),
          );
        }
      }, pic);
      await until(() => s.inputs.length > 0);
      await page.waitForTimeout(200);
      // Eleven moves in one frame arrive as the last one.
      assert.equal(s.inputs.length, 1, JSON.stringify(s.inputs));
      assert.equal(s.inputs[0].kind, "move");
      assert.ok(Math.abs(s.inputs[0].x - 0.5 * 65535) < 100 && Math.abs(s.inputs[0].y - 0.25 * 65535) < 100, JSON.stringify(s.inputs));
      // The input's delay is measured once input was sent.
      await page.getByTestId("input-photon").waitFor({ timeout: BUSY_MS });
      const now = (await pictureNow()).pic;
      await page.mouse.move(now.x + now.w / 2, now.y + now.h / 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.getByTestId("capture-hint").filter({ hasText: "Controlling. Esc releases the keyboard." }).waitFor();
      await page.mouse.click(now.x + now.w / 2, now.y + now.h / 2, { button: "right" });
      await page.mouse.wheel(0, 120);
      await page.keyboard.down("Shift");
      await page.keyboard.press("KeyA");
      await page.keyboard.down("Control");
      await page.keyboard.press("Escape");
      await page.getByTestId("capture-hint").waitFor({ state: "detached" });
      await page.keyboard.up("Control");
      await page.keyboard.up("Shift");
      await page.keyboard.press("KeyB");
      await until(() => s.inputs.some((e) => e.kind === "key" && e.hid === 224 && !e.down));
      await page.waitForTimeout(200);

      // Latency hiding stamps every event with a rising `seq` (the host's frames acknowledge them).
      const seqs = s.inputs.map((e) => e.seq);
      assert.ok(
        seqs.every((q, i) => Number.isInteger(q) && q > 0 && (i === 0 || q > seqs[i - 1])),
        `seq stamps: ${seqs}`,
      );
      const ev = s.inputs.map(({ seq, ...e }) => e);
      const moves = ev.filter((e) => e.kind === "move");
      assert.ok(moves.every((m) => m.x >= 0 && m.x <= 65535 && m.y >= 0 && m.y <= 65535));
      const centre = moves.find((m) => Math.abs(m.x - 32768) < 200 && Math.abs(m.y - 32768) < 200);
      assert.ok(centre, `no move to the centre: ${JSON.stringify(moves)}`);
      const nonMoves = ev.filter((e) => e.kind !== "move").map((e) => JSON.stringify(e));
      assert.deepEqual(
        nonMoves,
        [
          { kind: "button", button: 0, down: true },
          { kind: "button", button: 0, down: false },
          { kind: "button", button: 1, down: true },
          { kind: "button", button: 1, down: false },
          { kind: "scroll", dx: 0, dy: -300 },
          { kind: "key", hid: 225, down: true, modifiers: 1 },
          { kind: "key", hid: 4, down: true, modifiers: 1, text: "A" },
          { kind: "key", hid: 4, down: false, modifiers: 1 },
          { kind: "key", hid: 224, down: true, modifiers: 3 },
          // Escape is not sent; it lets go of what is still held.
          { kind: "key", hid: 225, down: false, modifiers: 0 },
          { kind: "key", hid: 224, down: false, modifiers: 0 },
        ].map((e) => JSON.stringify(e)),
      );
      // The button press is preceded by a move to the press point.
      const down = ev.findIndex((e) => e.kind === "button" && e.down);
      assert.equal(ev[down - 1].kind, "move");
      assert.ok(inputCalls().length - callsBefore < ev.length, "every event went in its own call");
      assert.deepEqual(w.problems, []);
      assert.deepEqual(await w.cspViolations(), []);
    },
  );

  it("the session features open their panels; reads the back end cannot answer say so", { skip: !!process.env.TR_APP_BIN }, async () => {
    const { page } = w;
    // The session bar is one row; what does not fit is under "More".
    const head = await page.locator(".session:not([hidden]) .session-head").boundingBox();
    assert.ok(head && head.height < 70, `session bar ${head?.height} px high`);
    const tool = (id) => clickToolbarItem(page, id);
    for (const id of ["quality.panel", "displays.panel", "audio.panel", "gaming.panel", "mesh.panel", "devices.panel"]) {
      await tool(id);
      await page.locator(`[data-panel="${id}"]`).waitFor();
    }
    await tool("devices.panel");
    await page.locator("[data-panel]").waitFor({ state: "detached" });
    await tool("displays.panel");
    await page.getByText("Not available: unknown command display_list").waitFor();
    // The stand-in has one 1920 × 1080 display: picking it asks for a stream fitted to the window.
    await page.locator(".arr-display").first().click();
    await page
      .getByTestId("stream-fit")
      .filter({ hasText: /^Streaming \d+ × \d+ at 60 Hz/ })
      .waitFor();
    await tool("quality.panel");
    // Chromium here draws its WebGL2 with SwiftShader, on the CPU.
    const why = page.getByTestId("no-upscale");
    await why.waitFor();
    assert.equal(
      await why.innerText(),
      "This webview's WebGL2 runs only in software (SwiftShader), so GPU upscaling is off: it would stall the picture.",
    );
    assert.equal(await page.getByRole("checkbox", { name: "GPU upscaling" }).count(), 0);
    await page.getByRole("button", { name: "Text" }).click();
    await page.waitForTimeout(200);
    assert.deepEqual(target.standin.calls.filter((c) => c.cmd === "set_quality").at(-1)?.args.quality, "fidelity");
    await page.screenshot({ path: join(ARTIFACTS, "session-quality-panel.png") });
    // The engine's path report grades the connection.
    await page.getByTestId("mesh-chip").filter({ hasText: "Good connection" }).click();
    await page.locator('[data-panel="mesh.panel"] .path.active').filter({ hasText: "127.0.0.1:0" }).waitFor();
    assert.deepEqual(w.problems, []);
  });

  it(
    "a viewer window shows the session's display on its own canvas and says when the session ends",
    { skip: !!process.env.TR_APP_BIN },
    async () => {
      const [sessionId] = [...target.standin.streams.keys()];
      const label = `viewer-${sessionId}-x11-0`;
      const v = await watchedPage(browser.context);
      await v.page.goto(target.standin.url(`?screen=viewer&session=${sessionId}&display=x11-0`, label));
      await v.page.waitForFunction(() => document.title === "Remote display x11-0");
      await v.page.getByTestId("viewer-text").waitFor({ state: "detached", timeout: BUSY_MS });
      const shot = await samplePicture(v.page);
      assert.ok(matchPattern(shot.samples), "the viewer shows the pattern");
      // The stream moved to the viewer's channel (one window per session).
      assert.equal(target.standin.calls.filter((c) => c.cmd === "attach_video").at(-1).window, label);
      assert.deepEqual(target.standin.calls.filter((c) => c.cmd === "select_display").at(-1).args, { sessionId, displayId: "x11-0" });
      await w.page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      await v.page.getByText("This session has ended. You can close this window.").waitFor();
      assert.deepEqual(v.problems, []);
      await v.page.close();
    },
  );

  it("the statistics line's latency stages never run backwards, even when the clock probes' answers come back late", async () => {
    // Against the stand-in every clock answer is held back 40 ms: the
    // probes alone would put the program's clock 20 ms early.
    if (!target.real) target.standin.state.clockAnswerLateMs = 40;
    // A new session in the same window: its reader aligns its clock anew.
    const s = w;
    try {
      await s.page.goto(target.url("?window=main&screen=session"));
      await s.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
      if (!(await s.page.getByTestId("session-stats").isVisible())) await s.page.keyboard.press("Control+Shift+H");
      const stages = s.page.getByTestId("latency-stages");
      // A report comes every 120 drawn frames.
      await stages.waitFor({ timeout: BUSY_MS });
      const text = (await stages.innerText()).trim();
      await s.page
        .getByTestId("session-stats")
        .screenshot({ path: join(ARTIFACTS, target.real ? "session-stages.png" : "session-stages-standin.png") });
      // Each on one clock: none left out, none below zero.
      assert.match(text, /^engine \d+(\.\d)? · IPC \d+(\.\d)? · decode \d+(\.\d)? ms$/, `stages: ${text}`);
      assert.deepEqual(s.problems, []);
    } finally {
      if (!target.real) target.standin.state.clockAnswerLateMs = 0;
    }
  });
});

// A figure no longer measured: with the host frozen the program goes on
// reporting its last round trip; with no report at all nothing is of now.
// Against the stand-in, which freezes a host as the program reports it.
describe(
  "what the session window says of old figures and of its end, in English and Chinese",
  { timeout: 300_000, skip: !!process.env.TR_APP_BIN },
  () => {
    /** @type {any} */ let target;
    /** @type {any} */ let browser;

    before(async () => {
      target = await startTarget();
      browser = await startBrowser();
    });
    after(async () => {
      await browser?.close();
      await target?.close();
    });

    const FIGURES = ["stat-rtt", "stat-fps", "stat-bitrate", "stat-loss"];
    const OLD = { en: "no recent measure", zh: "暂无最新测量" };
    const cases = [
      {
        name: "a frozen host",
        hold: (id) => target.standin.freeze(id, true),
        release: (id) => target.standin.freeze(id, false),
        // Frame rate, bit rate and loss are still measured: nothing arrives.
        stale: ["stat-rtt"],
      },
      {
        name: "no statistics report",
        hold: () => (target.standin.state.holdStats = true),
        release: () => (target.standin.state.holdStats = false),
        stale: FIGURES,
      },
    ];

    for (const lang of /** @type {const} */ (["en", "zh"])) {
      for (const c of cases) {
        it(`${c.name}: the figures not measured show a dash and say so, never their last colour (${lang})`, async () => {
          const w = await watchedPage(browser.context);
          const { page } = w;
          const known = new Set(target.standin.state.sessions.keys());
          await page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
          await page
            .getByTestId("session-phase")
            .filter({ hasText: lang === "en" ? "Live" : "已连接" })
            .waitFor({ timeout: BUSY_MS });
          const id = [...target.standin.state.sessions.keys()].find((k) => !known.has(k));
          const bar = page.getByTestId("session-stats");
          if (!(await bar.isVisible())) await page.keyboard.press("Control+Shift+H");
          const rtt = bar.getByTestId("stat-rtt");
          await rtt.filter({ hasText: /0\.4/ }).waitFor({ timeout: BUSY_MS });
          assert.match((await rtt.getAttribute("class")) ?? "", /\bgood\b/);
          const staleNow = async () => {
            const out = [];
            for (const f of FIGURES) if ((await bar.getByTestId(f).getAttribute("data-stale")) !== null) out.push(f);
            return out;
          };
          assert.deepEqual(await staleNow(), []);
          c.hold(id);
          try {
            await eventually(async () => JSON.stringify(await staleNow()) === JSON.stringify(c.stale), `stale: ${c.stale}`);
            for (const f of c.stale) {
              const stat = bar.getByTestId(f);
              assert.match(await stat.innerText(), new RegExp(`—\\s*${OLD[lang]}`));
              assert.doesNotMatch((await stat.getAttribute("class")) ?? "", /\b(good|fair|poor)\b/);
            }
            // What the picture's delays last said is not of now either. A
            // page that was already behind when the host froze goes on
            // saying how far behind, the age growing: that one is of now.
            for (const f of ["capture-display", "input-photon"]) {
              const stat = bar.getByTestId(f);
              if ((await stat.count()) === 0) continue;
              const growing = f === "capture-display" && (await stat.getByTestId("picture-behind").count()) > 0;
              if (!growing) assert.notEqual(await stat.getAttribute("data-stale"), null, f);
            }
            await bar.screenshot({ path: join(ARTIFACTS, `session-stats-stale-${c.stale.length}-${lang}.png`) });
          } finally {
            c.release(id);
          }
          await eventually(async () => (await staleNow()).length === 0, "measured again");
          await rtt.filter({ hasText: /0\.4/ }).waitFor();
          assert.deepEqual(w.problems, []);
          await page.close();
        });
      }
    }

    // Input comes in bursts: the input's delay stands while input comes, and
    // once none has come for a while it says it is old, never its last
    // value in its last colour.
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      it(`the input's delay with no input for a while says it is no recent measure (${lang})`, async () => {
        const w = await watchedPage(browser.context);
        const { page } = w;
        await page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
        await page
          .getByTestId("session-phase")
          .filter({ hasText: lang === "en" ? "Live" : "已连接" })
          .waitFor({ timeout: 20_000 });
        const bar = page.getByTestId("session-stats");
        if (!(await bar.isVisible())) await page.keyboard.press("Control+Shift+H");
        const moveOnPicture = () =>
          page.evaluate(() => {
            const el = /** @type {HTMLElement} */ (document.querySelector(".session:not([hidden]) [data-testid=stage]"));
            const r = el.getBoundingClientRect();
            const x = r.x + r.width * (0.3 + Math.random() * 0.4);
            el.dispatchEvent(new PointerEvent("pointermove", { clientX: x, clientY: r.y + r.height / 2, bubbles: true }));
          });
        const photon = bar.getByTestId("input-photon");
        const measured = async () => (await photon.count()) > 0 && (await photon.getAttribute("data-stale")) === null;
        await eventually(async () => (await moveOnPicture(), await measured()), "the input's delay measured");
        // Old for its own age while the round trip is still measured: a
        // report late on a busy machine makes every figure old for a moment,
        // and that moment is not what this waits for. Once old by its age the
        // figure stays old until input comes again.
        await eventually(
          async () =>
            (await photon.getAttribute("data-stale")) !== null && (await bar.getByTestId("stat-rtt").getAttribute("data-stale")) === null,
          "the input's delay old while the round trip is measured",
        );
        assert.match(await photon.innerText(), new RegExp(`—\\s*${OLD[lang]}`));
        assert.doesNotMatch((await photon.getAttribute("class")) ?? "", /\b(good|fair|poor)\b/);
        await bar.screenshot({ path: join(ARTIFACTS, `session-stats-input-stale-${lang}.png`) });
        await eventually(async () => (await moveOnPicture(), await measured()), "measured again once input comes");
        assert.deepEqual(w.problems, []);
        await page.close();
      });
    }

    it("a session the other side ended is told as one sentence of the language shown", async () => {
      for (const [lang, live, said] of [
        ["en", "Live", "Session with test-desk ended: Tovak Remote was closed on the other computer."],
        ["zh", "已连接", "与 test-desk 的会话已结束：另一台电脑上的 Tovak Remote 已关闭。"],
      ]) {
        const w = await watchedPage(browser.context);
        const { page } = w;
        const known = new Set(target.standin.state.sessions.keys());
        await page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
        await page.getByTestId("session-phase").filter({ hasText: live }).waitFor({ timeout: BUSY_MS });
        const id = [...target.standin.state.sessions.keys()].find((k) => !known.has(k));
        target.standin.emit("session://state", { sessionId: id, phase: "ended", reason: "Tovak Remote was closed on the other computer." });
        await page.locator(".toast").filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
        await page.screenshot({ path: join(ARTIFACTS, `session-ended-toast-${lang}.png`) });
        assert.deepEqual(w.problems, []);
        await page.close();
      }
    });
  },
);

// The statistics under the picture change with every report, and grow as
// figures come (the input's delay once input was sent, the picture's delays
// once frames were shown); the stage above them, and so the picture and the
// host's point under a still pointer, stays where it is. Against the
// stand-in, whose figures the test chooses: the link's from the test, the
// picture's from a host slow to capture and to show input.
describe(
  "the picture keeps its place while the statistics change, in English and Chinese, at 1280×860 and 1024×700",
  { timeout: 600_000, skip: !!process.env.TR_APP_BIN },
  () => {
    const run = targetAndBrowser();
    /** @type {Map<string, number>} */ const barHeights = new Map();

    const TEXTS = {
      en: { live: "Live", waiting: "Waiting for the first sample…", behind: "Picture behind" },
      zh: { live: "已连接", waiting: "正在等待第一个样本…", behind: "画面滞后" },
    };
    // The link's figures as long as they come: a round trip of seconds, a
    // fast display's rate, a gigabit stream, all of it lost.
    const LONG_LINK = { rttMs: 1773.4, fps: 144, bitrateKbps: 1_234_567, lossPct: 100 };

    for (const size of [
      { width: 1280, height: 860 },
      { width: 1024, height: 700 },
    ]) {
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        it(`${size.width}×${size.height}, ${lang}`, async () => {
          const s = run.target.standin;
          const w = await watchedPage(run.browser.context);
          const { page } = w;
          await page.setViewportSize(size);
          // Neither figures nor a picture until the test lets them come.
          s.state.holdStats = true;
          s.state.holdVideo = true;
          const known = new Set(s.state.sessions.keys());
          try {
            await page.goto(run.target.url(`?window=main&screen=session&lang=${lang}`));
            await page.getByTestId("session-phase").filter({ hasText: TEXTS[lang].live }).waitFor({ timeout: BUSY_MS });
            const id = [...s.state.sessions.keys()].find((k) => !known.has(k));
            const bar = page.getByTestId("session-stats");
            const stage = page.locator(".session:not([hidden]) [data-testid=stage]");
            const boxes = async () =>
              JSON.stringify({
                stage: await stage.boundingBox(),
                picture: await stage.getByTestId("picture").boundingBox(),
                bar: await bar.boundingBox(),
              });
            await bar.filter({ hasText: TEXTS[lang].waiting }).waitFor({ timeout: BUSY_MS });
            const first = await boxes();
            // Every figure shown whole: what a row has no room for is the words after them.
            const cutFigures = () =>
              bar.evaluate((el) =>
                [...el.querySelectorAll(".stat:not(.name) .stat-value")]
                  .filter((v) => {
                    const row = /** @type {HTMLElement} */ (v.closest(".stats-row")).getBoundingClientRect();
                    return v.getBoundingClientRect().right > row.right + 0.5 || v.scrollWidth > v.clientWidth;
                  })
                  .map((v) => `${v.closest(".stat")?.textContent}: ${v.scrollWidth} of ${v.clientWidth} px`),
              );
            const holds = async (/** @type {string} */ what) => {
              assert.equal(await boxes(), first, `${what}: the picture moved`);
              assert.deepEqual(await cutFigures(), [], `${what}: figures cut`);
            };
            const moveOnPicture = () =>
              stage.evaluate((el) => {
                const r = el.getBoundingClientRect();
                const x = r.x + r.width * (0.3 + Math.random() * 0.4);
                el.dispatchEvent(new PointerEvent("pointermove", { clientX: x, clientY: r.y + r.height / 2, bubbles: true }));
              });
            const photon = bar.getByTestId("input-photon");
            const photonIs = async (/** @type {RegExp} */ re) =>
              (await photon.count()) > 0 && (await photon.getAttribute("data-stale")) === null && re.test(await photon.innerText());

            s.state.holdStats = false;
            await bar.getByTestId("stat-rtt").filter({ hasText: "0.4" }).waitFor({ timeout: BUSY_MS });
            await holds("the first figures of the link");
            await eventually(() => s.streams.has(id), "the page attached to the session's video");
            s.resume(id);
            await stage.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
            await holds("the first picture");
            await bar.getByTestId("latency-stages").waitFor({ timeout: BUSY_MS });
            await holds("the picture's delays");
            await eventually(async () => (await moveOnPicture(), await photonIs(/\d/)), "the input's delay measured");
            await holds("the input's delay");
            // A host slow to capture: every delay of the picture in hundreds of ms.
            s.state.captureAgeMs = 900;
            await bar
              .getByTestId("latency-stages")
              .filter({ hasText: /\d{3}(\.\d)? [·]/ })
              .waitFor({ timeout: BUSY_MS });
            await holds("the picture's delays in hundreds of ms");
            // A host slow to show input: its delay in thousands of ms.
            s.state.ackLateMs = 2900;
            await eventually(async () => (await moveOnPicture(), await photonIs(/\d{4} \/ \d{4}/)), "the input's delay in seconds");
            await holds("the input's delay in seconds");
            // Slower still: the picture is behind.
            s.state.captureAgeMs = 1773;
            await bar.getByTestId("picture-behind").filter({ hasText: TEXTS[lang].behind }).waitFor({ timeout: BUSY_MS });
            await holds("a picture behind");
            s.emit("session://stats", { sessionId: id, at: Date.now(), ...LONG_LINK, movingShare: 0.02, refreshHz: 60, chroma: "c420" });
            await bar.getByTestId("stat-rtt").filter({ hasText: "1773" }).waitFor({ timeout: BUSY_MS });
            await holds("the link's figures at their longest");
            await bar.screenshot({ path: join(ARTIFACTS, `session-stats-long-${size.width}-${lang}.png`) });
            await page.screenshot({ path: join(ARTIFACTS, `session-stats-long-page-${size.width}-${lang}.png`) });
            // No report since: each figure says it is old.
            await bar.locator("[data-testid=stat-loss][data-stale]").waitFor({ timeout: BUSY_MS });
            await holds("figures no longer measured");
            await bar.screenshot({ path: join(ARTIFACTS, `session-stats-stale-${size.width}-${lang}.png`) });
            // The bar is as high in either language, at either size.
            const height = (await bar.boundingBox())?.height ?? 0;
            for (const [other, h] of barHeights) assert.equal(height, h, `the bar here and at ${other}`);
            barHeights.set(`${size.width}, ${lang}`, height);
            assert.deepEqual(w.problems, []);
          } finally {
            s.state.holdStats = false;
            s.state.holdVideo = false;
            s.state.captureAgeMs = 0;
            s.state.ackLateMs = 0;
            await page.close();
          }
        });
      }
    }
  },
);

// Recording a session from the session window: what this computer's policy
// decides when the session goes live, and a host that requires recording.
// Each case opens a session of its own.
describe("recording a session", { timeout: 300_000, skip: !!process.env.TR_APP_BIN }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  // A new live session with the stand-in deciding `decision`; its id and page.
  async function liveSession(decision, recordingRequired = false, lang = "en") {
    target.standin.state.recordDecision = decision;
    target.standin.state.recordingRequired = recordingRequired;
    const w = await watchedPage(browser.context);
    const known = new Set(target.standin.state.sessions.keys());
    const decided = callsOf("record_decide").length;
    await w.page.goto(target.url(`?window=main&screen=session&lang=${lang}`));
    const live = { en: "Live", zh: "已连接" }[lang];
    await w.page.getByTestId("session-phase").filter({ hasText: live }).waitFor({ timeout: BUSY_MS });
    const sessionId = [...target.standin.state.sessions.keys()].find((id) => !known.has(id));
    await until(() => callsOf("record_decide").length > decided);
    const bar = w.page.locator(".session:not([hidden]) .session-head");
    return { w, page: w.page, sessionId, bar };
  }
  const callsOf = (cmd, sessionId = undefined) =>
    target.standin.calls
      .filter((c) => c.cmd === cmd)
      .map((c) => c.args)
      .filter((a) => sessionId === undefined || a.sessionId === sessionId || a.req?.sessionId === sessionId);
  const starts = (sessionId) => callsOf("record_start", sessionId).map((a) => a.req.mandatory);

  async function endAndCheckStopped(s) {
    await s.page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
    await until(() => callsOf("record_stop", s.sessionId).length > 0);
    assert.deepEqual(callsOf("record_stop", s.sessionId), [{ sessionId: s.sessionId, sessionEnded: true }]);
  }

  it('"no": nothing is recorded or asked', async () => {
    const s = await liveSession("no");
    assert.equal(target.standin.calls.filter((c) => c.cmd === "record_decide").at(-1).args.peerRequires, false);
    await s.page.waitForTimeout(500);
    assert.deepEqual(starts(s.sessionId), []);
    assert.equal(await s.page.getByText("Record this session?").count(), 0);
    assert.equal(await s.page.getByTestId("recording-overlay").count(), 0);
    assert.deepEqual(s.w.problems, []);
    await s.page.close();
  });

  it('"ask": the session bar asks "Record this session?"; Yes records, and the recording can be stopped', async () => {
    const s = await liveSession("ask");
    const ask = s.bar.getByRole("group", { name: "Record this session?" });
    await ask.waitFor();
    assert.ok(await ask.getByText("Record this session?").isVisible());
    // One row still: the question does not push the bar onto a second line.
    const head = await s.bar.boundingBox();
    assert.ok(head && head.height < 70, `session bar ${head?.height} px high`);
    await s.page.screenshot({ path: join(ARTIFACTS, "recording-ask.png") });
    assert.deepEqual(starts(s.sessionId), []);
    await ask.getByRole("button", { name: "Yes" }).click();
    await s.page.getByTestId("recording-overlay").waitFor();
    await ask.waitFor({ state: "detached" });
    assert.deepEqual(starts(s.sessionId), [false]);
    // Stopping asks first; a recording by choice stops.
    s.page.once("dialog", (d) => {
      assert.equal(d.message(), "Stop the recording?");
      void d.accept();
    });
    await clickToolbarItem(s.page, "recording.toggle");
    await s.page.getByTestId("recording-overlay").waitFor({ state: "detached" });
    assert.deepEqual(callsOf("record_stop", s.sessionId), [{ sessionId: s.sessionId, sessionEnded: false }]);
    assert.deepEqual(s.w.problems, []);
    await s.page.close();
  });

  it('"ask" answered No records nothing and asks no more', async () => {
    const s = await liveSession("ask");
    const ask = s.bar.getByRole("group", { name: "Record this session?" });
    await ask.getByRole("button", { name: "No" }).click();
    await ask.waitFor({ state: "detached" });
    await s.page.waitForTimeout(300);
    assert.deepEqual(starts(s.sessionId), []);
    await s.page.close();
  });

  it('"yes": recording starts when the session goes live, and stops with sessionEnded when it ends', async () => {
    const s = await liveSession("yes");
    await s.page.getByTestId("recording-overlay").waitFor();
    assert.deepEqual(starts(s.sessionId), [false]);
    await endAndCheckStopped(s);
    await s.page.close();
  });

  // A full disk (or any failed write) stops a recording: the session says
  // so, with the reason in words, in the language shown, and the Recordings
  // list gives the same account; one the host requires is then handled as
  // one that could not start, never shown as still running.
  for (const { lang, required, said } of [
    { lang: "en", required: false, said: "■ Recording stopped: the disk is full" },
    { lang: "zh", required: true, said: "■ 录制已停止：磁盘已满" },
  ]) {
    it(`a recording stopped by a full disk is shown stopped with its reason (${lang}${required ? ", required" : ""})`, async () => {
      const s = await liveSession("yes", required, lang);
      await s.page.getByTestId("recording-overlay").waitFor();
      assert.deepEqual(starts(s.sessionId), [required]);
      const state = target.standin.state;
      state.recording.delete(s.sessionId);
      state.recordingStopped.set(s.sessionId, "i/o: No space left on device");
      const stopped = s.page.getByTestId("recording-stopped");
      await stopped.waitFor({ timeout: BUSY_MS });
      assert.equal(await stopped.innerText(), said);
      assert.equal(await s.page.getByTestId("recording-overlay").count(), 0);
      await s.page
        .locator(".toast")
        .filter({ hasText: said.slice(2) })
        .waitFor({ timeout: BUSY_MS });
      await s.page.screenshot({ path: join(ARTIFACTS, `recording-stopped-${lang}.png`) });
      if (required) {
        // The host's next report still requires it: not started again on every report.
        target.standin.emit("session://state", { sessionId: s.sessionId, phase: "live", recordingRequired: true });
        await s.page.waitForTimeout(300);
        assert.deepEqual(starts(s.sessionId), [true]);
        assert.equal(await stopped.innerText(), said);
      }
      const recording = target.standin.state.recorded.find((r) => r.sessionId === s.sessionId);
      await s.page.locator('[data-route="recordings"]').first().click();
      const chip = s.page.locator(`li[data-recording="${recording.id}"]`).getByTestId("recording-interrupted");
      await chip.filter({ hasText: said.slice(2) }).waitFor({ timeout: BUSY_MS });
      assert.equal(await chip.innerText(), said.slice(2));
      await s.page.screenshot({ path: join(ARTIFACTS, `recording-stopped-listed-${lang}.png`) });
      assert.deepEqual(s.w.problems, []);
      await s.page.close();
    });
  }

  it("the summary asked for when a recorded session ends is on its recording's row", async () => {
    const s = await liveSession("yes");
    await s.page.getByTestId("recording-overlay").waitFor();
    await endAndCheckStopped(s);
    const recording = target.standin.state.recorded.find((r) => r.sessionId === s.sessionId);
    assert.ok(recording, "the session was recorded");
    // Shown when the session ends, and kept with its recording.
    await s.page.getByText("Stand-in summary of 2 messages.").first().waitFor({ timeout: BUSY_MS });
    await until(() => target.standin.state.summaries.has(recording.id));
    await s.page.locator('[data-route="recordings"]').first().click();
    const row = s.page.locator(`li[data-recording="${recording.id}"]`);
    await row.getByTestId("recording-summary").click();
    await row
      .getByTestId("summary-text")
      .filter({ hasText: /^Stand-in summary of 2 messages\.$/ })
      .waitFor();
    assert.equal(await row.getByText("No AI summary yet.").count(), 0);
    assert.equal(target.standin.state.summaries.get(recording.id).model, "vm");
    await s.page.screenshot({ path: join(ARTIFACTS, "recordings-session-summary.png") });
    assert.deepEqual(s.w.problems, []);
    await s.page.close();
  });

  it("an AI service that cannot be reached is said in plain words, on the ended session's recording and at Summarise", async () => {
    // A loopback port nothing listens on, as the account service's own
    // address is to the AI client: no AI answers there.
    const server = createServer();
    await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
    const port = /** @type {import("node:net").AddressInfo} */ (server.address()).port;
    await new Promise((r) => server.close(() => r(undefined)));
    const base = `http://127.0.0.1:${port}`;
    target.standin.state.aiBase = base;
    try {
      const s = await liveSession("yes");
      await s.page.getByTestId("recording-overlay").waitFor();
      await endAndCheckStopped(s);
      const recording = target.standin.state.recorded.find((r) => r.sessionId === s.sessionId);
      assert.ok(recording, "the session was recorded");
      const unreachable = `The AI service at ${base} could not be reached.`;
      await s.page.locator('[data-route="recordings"]').first().click();
      const row = s.page.locator(`li[data-recording="${recording.id}"]`);
      await row
        .getByTestId("recording-summary-failed")
        .filter({ hasText: `No summary was made when the session ended: ${unreachable}` })
        .waitFor({ timeout: BUSY_MS });
      await row.getByTestId("recording-summary").click();
      await row.getByTestId("summary-make").click();
      await row.getByRole("alert").filter({ hasText: unreachable }).waitFor({ timeout: BUSY_MS });
      assert.equal(await s.page.getByText("Failed to fetch").count(), 0);
      await s.page.screenshot({ path: join(ARTIFACTS, "recordings-ai-unreachable.png") });
      // The browser's own lines of the refused connections are all it logged.
      assert.deepEqual(
        s.w.problems.filter((p) => !p.includes("net::ERR_CONNECTION_REFUSED")),
        [],
      );
      await s.page.close();
    } finally {
      target.standin.state.aiBase = null;
    }
  });

  for (const { name, decision, required } of [
    { name: '"mandatory"', decision: "mandatory", required: false },
    { name: "a host that requires recording", decision: "no", required: true },
  ]) {
    it(`${name}: a mandatory recording that cannot be stopped`, async () => {
      const s = await liveSession(decision, required);
      assert.equal(target.standin.calls.filter((c) => c.cmd === "record_decide").at(-1).args.peerRequires, required);
      await s.page.getByTestId("recording-overlay").waitFor();
      assert.deepEqual(starts(s.sessionId), [true]);
      let asked = false;
      s.page.on("dialog", (d) => {
        asked = true;
        void d.dismiss();
      });
      await clickToolbarItem(s.page, "recording.toggle");
      await s.page.getByText("This host requires every session to be recorded. Recording stops when the session ends.").waitFor();
      await s.page.screenshot({ path: join(ARTIFACTS, "recording-mandatory.png") });
      assert.equal(asked, false);
      assert.deepEqual(callsOf("record_stop", s.sessionId), []);
      assert.ok(await s.page.getByTestId("recording-overlay").isVisible());
      await endAndCheckStopped(s);
      assert.deepEqual(s.w.problems, []);
      await s.page.close();
    });
  }

  it("a host's requirement reported after the question records at once", async () => {
    const s = await liveSession("ask");
    await s.bar.getByRole("group", { name: "Record this session?" }).waitFor();
    target.standin.emit("session://state", { sessionId: s.sessionId, phase: "live", recordingRequired: true });
    await s.page.getByTestId("recording-overlay").waitFor();
    assert.equal(await s.page.getByText("Record this session?").count(), 0);
    assert.deepEqual(starts(s.sessionId), [true]);
    await s.page.close();
  });

  it("Ctrl+Shift+R records the session and, asked, stops it; the page is not reloaded", async () => {
    const s = await liveSession("no");
    await s.page.evaluate(() => {
      /** @type {any} */ (window).__kept = true;
    });
    await s.page.keyboard.press("Control+Shift+R");
    await s.page.getByTestId("recording-overlay").waitFor();
    assert.deepEqual(starts(s.sessionId), [false]);
    s.page.once("dialog", (d) => void d.accept());
    await s.page.keyboard.press("Control+Shift+R");
    await s.page.getByTestId("recording-overlay").waitFor({ state: "detached" });
    assert.deepEqual(callsOf("record_stop", s.sessionId), [{ sessionId: s.sessionId, sessionEnded: false }]);
    assert.equal(await s.page.evaluate(() => /** @type {any} */ (window).__kept), true);
    await s.page.close();
  });

  it("a screenshot copied to the clipboard is a PNG of the picture, marked on the running recording", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: target.base });
    const s = await liveSession("yes");
    await s.page.getByTestId("recording-overlay").waitFor();
    await s.page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
    await s.page.keyboard.press("Control+k");
    await s.page.getByRole("textbox", { name: /./ }).first().fill("Copy screenshot");
    await s.page.keyboard.press("Enter");
    await s.page.getByText("Screenshot copied to the clipboard").waitFor();
    const copied = await s.page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      const png = new Uint8Array(await (await item.getType("image/png")).arrayBuffer());
      const bitmap = await createImageBitmap(new Blob([png], { type: "image/png" }));
      return { types: item.types, magic: [...png.slice(1, 4)].map((c) => String.fromCharCode(c)).join(""), width: bitmap.width };
    });
    assert.deepEqual(copied.types, ["image/png"]);
    assert.equal(copied.magic, "PNG");
    assert.equal(copied.width, 1920);
    assert.deepEqual(target.standin.state.recording.get(s.sessionId)?.markers, [{ atMs: 0, kind: "screenshot", label: "clipboard" }]);
    assert.deepEqual(s.w.problems, []);
    await s.page.close();
  });
});

// The same against the program, in a session with itself: its recording
// policy decides. (A session with itself does not report the host's
// requirement: the stand-in's cases above cover that.)
describe("recording a session in the program", { timeout: 300_000, skip: !process.env.TR_APP_BIN }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  async function liveSession(policy) {
    const set = await invoke(target, "record_policy_set", { policy });
    assert.equal(set.ok, true, JSON.stringify(set));
    const w = await watchedPage(browser.context);
    const calls = recordInvokes(w.page);
    await w.page.goto(target.url("?window=main&screen=session"));
    await w.page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    return { w, page: w.page, calls };
  }
  const recordingOf = async (sessionId) =>
    ((await invoke(target, "record_list")).value ?? []).find((r) => r.sessionId === sessionId && r.finished);

  it('"ask": the question in the session bar, Yes records, the end of the session finishes the recording', async () => {
    const s = await liveSession({ auto: "ask", hostMandatory: false });
    const ask = s.page.getByRole("group", { name: "Record this session?" });
    await ask.waitFor({ timeout: BUSY_MS });
    await s.page.screenshot({ path: join(ARTIFACTS, "recording-ask-program.png") });
    await ask.getByRole("button", { name: "Yes" }).click();
    await s.page.getByTestId("recording-overlay").waitFor({ timeout: BUSY_MS });
    const start = s.calls.find((c) => c.cmd === "record_start");
    assert.equal(start?.args.req.mandatory, false);
    const sessionId = start.args.req.sessionId;
    assert.equal((await invoke(target, "record_status", { sessionId })).value.recording, true);
    // Meanwhile the recordings page lists it as being recorded, not as interrupted.
    const listed = await eventually(
      async () => ((await invoke(target, "record_list")).value ?? []).find((r) => r.sessionId === sessionId),
      "the running recording in the list",
    );
    const rows = {};
    for (const [lang, words] of /** @type {const} */ ([
      ["en", { now: "Recording…", interrupted: "Interrupted" }],
      ["zh", { now: "正在录制…", interrupted: "已中断" }],
    ])) {
      const r = await watchedPage(browser.context);
      await r.page.goto(target.url(`?window=main&screen=recordings&lang=${lang}`));
      const row = r.page.locator(`li[data-recording="${listed.id}"]`);
      await row.getByTestId("recording-now").filter({ hasText: words.now }).waitFor({ timeout: BUSY_MS });
      assert.equal(await row.getByText(words.interrupted).count(), 0);
      // Nor is it under "Interrupted".
      await r.page.getByRole("radio", { name: words.interrupted }).click();
      await row.waitFor({ state: "detached" });
      await r.page.getByRole("radio", { name: lang === "en" ? "All" : "全部" }).click();
      await row.waitFor();
      await r.page.screenshot({ path: join(ARTIFACTS, `recordings-running-${lang}.png`) });
      assert.deepEqual(r.problems, []);
      rows[lang] = { page: r.page, row };
    }
    await s.page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
    await eventually(
      () => s.calls.some((c) => c.cmd === "record_stop" && c.args.sessionId === sessionId && c.args.sessionEnded === true),
      "record_stop with sessionEnded",
    );
    const rec = await eventually(() => recordingOf(sessionId), "the finished recording");
    assert.equal(rec.mandatory, false);
    // Once finished, the open recordings pages say nothing of its state.
    for (const { page, row } of Object.values(rows)) {
      await row.getByTestId("recording-now").waitFor({ state: "detached", timeout: BUSY_MS });
      assert.equal(await row.locator(".chip").count(), 0);
      await page.close();
    }
    assert.deepEqual(s.w.problems, []);
    await s.page.close();
  });
});

// The smallest window people keep: 1024 × 700. Home's device ID reads on one
// line, and every item of the session bar's More menu is in reach while the
// bar and End stay where they are.
describe("a 1024 × 700 window", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  it("Home shows the device ID on one line", async () => {
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.goto(target.url("?window=main&screen=home"));
    const id = page.getByTestId("device-id");
    await id.filter({ hasText: /\d{3} \d{3} \d{3}/ }).waitFor({ timeout: BUSY_MS });
    const lines = await id.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    });
    await page.screenshot({ path: join(ARTIFACTS, target.real ? "home-1024.png" : "home-1024-standin.png") });
    assert.equal(lines, 1, "the device ID breaks across lines");
    const box = await id.boundingBox();
    assert.ok(box && box.x + box.width <= 1024, `the device ID runs out of the window: ${JSON.stringify(box)}`);
    assert.deepEqual(w.problems, []);
    await page.close();
  });

  it("the session's More menu scrolls within itself: its last item is reached, the bar and End stay", async () => {
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.goto(target.url("?window=main&screen=session"));
    await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    const session = page.locator(".session:not([hidden])");
    await session.getByTestId("toolbar-more").click();
    const list = page.locator(".menu-list");
    const items = list.locator("[data-toolbar]");
    assert.ok((await items.count()) >= 3, "the bar spills too little into More to tell");
    const end = session.getByRole("button", { name: "End", exact: true });
    const endBefore = await end.boundingBox();
    const menu = await list.boundingBox();
    assert.ok(menu && menu.y + menu.height <= 700, `the menu runs past the window's bottom: ${JSON.stringify(menu)}`);
    const last = items.last();
    const label = (await last.innerText()).trim();
    await last.scrollIntoViewIfNeeded();
    const lastBox = await last.boundingBox();
    assert.ok(lastBox && lastBox.y >= 0 && lastBox.y + lastBox.height <= 700, `${label} is out of reach: ${JSON.stringify(lastBox)}`);
    assert.deepEqual(await end.boundingBox(), endBefore, "reaching the menu's end moved the session bar");
    assert.equal(await page.evaluate(() => document.scrollingElement?.scrollTop ?? 0), 0, "the window scrolled");
    await page.screenshot({ path: join(ARTIFACTS, target.real ? "session-more-1024.png" : "session-more-1024-standin.png") });
    await last.click();
    await list.waitFor({ state: "detached" });
    assert.deepEqual(w.problems, []);
    await page.close();
  });
});

// The session bar holds one row: what does not fit goes into "More", and End
// stays in the window, however its text changed while another page was
// shown and the session's own page was hidden.
describe(
  "the session bar after its text changed while another page was shown",
  { timeout: 300_000, skip: !!process.env.TR_APP_BIN },
  () => {
    /** @type {any} */ let target;
    /** @type {any} */ let browser;

    before(async () => {
      target = await startTarget();
      browser = await startBrowser();
    });
    after(async () => {
      await browser?.close();
      await target?.close();
    });

    const WIDTH = 1280;
    const cases = [
      {
        name: "a switch to 中文 in Settings",
        decision: "no",
        end: "结束",
        meanwhile: async (/** @type {any} */ page) => {
          await page.locator(".nav-item[data-route=settings]").click();
          await page.locator("#settings-language").getByRole("radio", { name: "中文" }).click();
          await page.locator("#settings-language [role=radio][aria-checked=true]").filter({ hasText: "中文" }).waitFor();
        },
      },
      {
        name: "a recording that stopped by itself while Recordings was shown",
        decision: "yes",
        end: "End",
        meanwhile: async (/** @type {any} */ page, /** @type {string} */ id) => {
          await page.locator(".nav-item[data-route=recordings]").click();
          await page.getByRole("heading", { name: "Recordings" }).waitFor();
          target.standin.state.recording.delete(id);
          target.standin.state.recordingStopped.set(id, "i/o: No space left on device");
          await page.locator(".toast").filter({ hasText: "Recording stopped" }).waitFor({ timeout: BUSY_MS });
        },
      },
    ];
    for (const c of cases) {
      it(`${c.name}: End and More are in the window once the session is shown again`, async () => {
        target.standin.state.recordDecision = c.decision;
        const w = await watchedPage(browser.context);
        const { page } = w;
        await page.setViewportSize({ width: WIDTH, height: 860 });
        const known = new Set(target.standin.state.sessions.keys());
        // No language in the address: it would win over the one chosen in Settings.
        await page.goto(target.url("?window=main&screen=session"));
        await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
        const id = [...target.standin.state.sessions.keys()].find((k) => !known.has(k));
        if (c.decision === "yes") await page.getByTestId("recording-overlay").waitFor({ timeout: BUSY_MS });
        const head = page.locator(`.session[data-session="${id}"] .session-head`);
        const fits = () =>
          eventually(async () => {
            const m = await head.evaluate((el) => ({ client: el.clientWidth, scroll: el.scrollWidth }));
            return m.client > 0 && m.scroll <= m.client + 1 ? m : null;
          }, "the session bar fits its width");
        await fits();
        await c.meanwhile(page, id);
        await page.locator(`.tabbar [data-session="${id}"] .tab-main`).click();
        const m = await fits();
        const end = head.getByRole("button", { name: c.end, exact: true });
        const box = await end.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= WIDTH, `End at ${JSON.stringify(box)}; bar ${JSON.stringify(m)}`);
        assert.ok(await head.getByTestId("toolbar-more").isVisible(), "More is in the bar");
        await page.screenshot({ path: join(ARTIFACTS, `session-bar-after-${c.decision === "no" ? "language" : "recording-stop"}.png`) });
        assert.deepEqual(w.problems, []);
        await page.evaluate(() => localStorage.removeItem("tr.locale"));
        await page.close();
      });
    }
  },
);
