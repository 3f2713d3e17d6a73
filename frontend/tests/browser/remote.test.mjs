// The real program and another computer (a headless engine node) through the
// stand-in rendezvous service, all on 127.0.0.1. As viewer the page shows the
// node's picture, and its mouse, keyboard and keyframe requests reach the
// node's session; as host the program puts an incoming viewer to the page
// (the consent prompt), and a viewer whose device key is registered as an AI
// agent gets the agent prompt, whose answer decides what it may do.
//
// The program runs with TR_TEST_ASK_CONSENT=1 (one-time-code offers, which
// are otherwise admitted at once, are asked about) and TR_TEST_INPUT_LOG=1
// (its input sink writes one stderr line per event).
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BUSY_MS, ARTIFACTS, identityOf, invoke, skipTour, startBrowser, startTarget, startXvfb, until, watchedPage } from "./harness.mjs";
import { matchPattern } from "./pattern.mjs";
import { newDeviceKey, showSquare, startNode, startRdv } from "./peers.mjs";
import { holdPage, samplePicture } from "./picture.mjs";

// The quiet time after which the page's next wait for a keyframe asks at
// once (CALM_MS of src/session/videoframe.ts).
const CALM_MS = 5000;

// Connects the page to a headless host node by its ID and code; the node's
// session id once it is live.
async function connectTo(page, host) {
  const id = await host.line("id ");
  const code = await host.line("code ");
  await page.locator("input[name=deviceId]").fill(id);
  await page.locator("input[name=secret]").fill(code);
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  return host.line("live ", 60_000);
}

// The picture's box inside the stage, letterboxed with the picture's own
// aspect (the canvas holds the decoded size), as the page maps it.
async function pictureBox(page) {
  const stage = await page.getByTestId("stage").boundingBox();
  const aspect = await page.getByTestId("picture").evaluate((c) => c.width / c.height);
  return stage.width / stage.height > aspect
    ? { x: stage.x + (stage.width - stage.height * aspect) / 2, y: stage.y, w: stage.height * aspect, h: stage.height }
    : { x: stage.x, y: stage.y + (stage.height - stage.width / aspect) / 2, w: stage.width, h: stage.width / aspect };
}

describe("with another computer through the rendezvous stand-in", { timeout: 420_000, skip: !process.env.TR_APP_BIN }, () => {
  /** @type {any} */ let rdv;
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let w;
  /** @type {string} */ let agentsDir;

  // The events this program's input sink took so far ("m", "b0+", "k-", …).
  const hostInputs = () => [...target.stderr().matchAll(/^tovak-remote: input (\S+)$/gm)].map((m) => m[1]);

  before(async () => {
    rdv = await startRdv();
    agentsDir = await mkdtemp(join(tmpdir(), "tr-fe-agents-"));
    target = await startTarget({
      env: { TR_RDV: rdv.url, TR_TEST_ASK_CONSENT: "1", TR_TEST_INPUT_LOG: "1", TOVAK_AGENTS_DIR: agentsDir },
    });
    browser = await startBrowser();
    w = await watchedPage(browser.context);
    await w.page.goto(target.url("?window=main&screen=home"));
    await skipTour(w.page);
    await w.page
      .getByTestId("device-id")
      .filter({ hasText: /\d{3} \d{3} \d{3}/ })
      .waitFor({ timeout: BUSY_MS });
  });
  after(async () => {
    await browser?.close();
    await target?.close();
    await rdv?.close();
    if (agentsDir) await rm(agentsDir, { recursive: true, force: true });
  });

  it("one device ID: Devices lists this computer under the ID Home shows, and its Connect reaches this computer", async () => {
    const { page } = w;
    const identity = await identityOf(target);
    const shown = identity.deviceId.replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3");
    await page.getByTestId("device-id").filter({ hasText: shown }).waitFor({ timeout: BUSY_MS });
    await page.locator(".nav-item[data-route=devices]").click();
    const rows = page.locator("section.page.devices li.device-row");
    await rows.first().waitFor({ timeout: BUSY_MS });
    assert.deepEqual(await rows.locator(".mono").allInnerTexts(), [shown], "the device list names this computer by Home's ID");
    await page.screenshot({ path: join(ARTIFACTS, "remote-devices-one-id.png") });
    await rows.first().getByRole("button", { name: "Connect", exact: true }).click();
    await page.locator("input[name=deviceId]").waitFor();
    assert.equal(await page.locator("input[name=deviceId]").inputValue(), shown);
    await page.locator("input[name=secret]").fill(identity.oneTimeCode);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    // The ID reaches this computer itself: a session with it goes live.
    const session = page.locator("section.session:not([hidden])");
    await session.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    await page.screenshot({ path: join(ARTIFACTS, "remote-devices-connected-self.png") });
    await session.locator(".session-head").getByRole("button", { name: "End", exact: true }).click();
    await session.waitFor({ state: "detached", timeout: BUSY_MS }).catch(() => {});
    await page.locator(".nav-item[data-route=home]").click();
    assert.deepEqual(w.problems, []);
  });

  it("views a remote host: its picture on the canvas; mouse, wheel and keys reach its input sink; a held-up page gets a keyframe asked of the host", async () => {
    const { page } = w;
    const t0 = Date.now();
    const lap = (what) => console.log(`# ${what} at ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    const host = await startNode(rdv.url, ["host"]);
    try {
      const session = await connectTo(page, host);
      lap("live");
      await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
      await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
      const shot = await samplePicture(page);
      assert.ok(matchPattern(shot.samples), `the host's pattern is not on the canvas: ${JSON.stringify(shot.samples)}`);
      await page.screenshot({ path: join(ARTIFACTS, "session-remote.png") });
      lap("picture");

      // What the host's sink took, in order, once `done` holds for it.
      const report = async (done) =>
        until(
          async () => {
            host.send("report");
            const events = (await host.line(`events ${session}`, BUSY_MS)).trim().split(" ").filter(Boolean);
            return done(events) ? events : null;
          },
          "the host's input sink",
          BUSY_MS,
        );

      const pic = await pictureBox(page);
      await page.mouse.move(pic.x + pic.w / 2, pic.y + pic.h / 2);
      await page.mouse.down();
      await page.mouse.up();
      await page.getByTestId("capture-hint").waitFor();
      // The note keeps off the picture's top edge and its top-right corner,
      // where a remote window's title bar and controls are.
      const hint = await page.getByTestId("capture-hint").boundingBox();
      assert.ok(hint.y >= pic.y + pic.h / 2, `the note covers the picture's top half: ${JSON.stringify({ hint, pic })}`);
      assert.ok(hint.x + hint.width <= pic.x + pic.w / 2, `the note reaches the picture's right half: ${JSON.stringify({ hint, pic })}`);
      await page.screenshot({ path: join(ARTIFACTS, "session-controlling.png") });
      await page.mouse.click(pic.x + pic.w / 2, pic.y + pic.h / 2, { button: "right" });
      await page.mouse.wheel(0, 120);
      await page.keyboard.press("KeyA");
      await page.keyboard.press("Escape");
      const events = await report((e) => e.includes("k4-"));
      lap("input");
      assert.ok(events[0] === "m", `no move before the press: ${events}`);
      const rest = events.filter((e) => e !== "m");
      assert.equal(rest.length, 7, `events: ${events}`);
      assert.deepEqual(
        rest.filter((e) => !e.startsWith("s")),
        ["b0+", "b0-", "b1+", "b1-", "k4+", "k4-"],
      );
      assert.match(rest[4], /^s0,-?[1-9]\d*$/, `the wheel: ${rest}`);

      // A held-up page: the program drops the frames the page cannot take
      // and asks the host for a keyframe once there is room again (the page
      // asks as well for a frame that reaches it late); either way the
      // request reaches the host, where those that come within one turn of
      // the viewer's receive loop go as one (one keyframe answers them all).
      const kfr = async () => {
        host.send("report");
        return Number(await host.line(`kfr ${session} `, BUSY_MS));
      };
      // A wait that starts soon after another one holds its request back,
      // and a keyframe the host sends anyway ends it unasked: on a busy
      // machine the page is held again after a calm spell.
      const atHost = await kfr();
      for (let hold = 0; hold < 3 && (await kfr()) <= atHost; hold++) {
        if (hold > 0) await page.waitForTimeout(CALM_MS + 500);
        await holdPage(page, 1000);
        await until(async () => (await kfr()) > atHost, "", 5000).catch(() => {});
      }
      assert.ok((await kfr()) > atHost, "a keyframe request for the held-up page at the host");

      lap("keyframes");
      await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
      assert.equal(await host.line("ended "), session);
      assert.deepEqual(w.problems, []);
    } finally {
      await host.close();
    }
  });

  it("shows hosts whose screens are not 16:9 without stretching: a square on the host's screen is square in the page", async () => {
    const { page } = w;
    // The white square through the middle of the stage, as the page shows it
    // (a screenshot, decoded in the page): from the centre outwards along the
    // row and the column, across gaps of up to 12 px (the host's pointer).
    const squareInPage = async (png) =>
      page.evaluate(async (b64) => {
        const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
        const bmp = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const c = new OffscreenCanvas(bmp.width, bmp.height);
        const ctx = /** @type {OffscreenCanvasRenderingContext2D} */ (c.getContext("2d"));
        ctx.drawImage(bmp, 0, 0);
        const d = ctx.getImageData(0, 0, bmp.width, bmp.height).data;
        const white = (x, y) => {
          const i = (y * bmp.width + x) * 4;
          return d[i] > 160 && d[i + 1] > 160 && d[i + 2] > 160;
        };
        const cx = Math.floor(bmp.width / 2),
          cy = Math.floor(bmp.height / 2);
        const reach = (dx, dy) => {
          let last = 0;
          for (let k = 1, gap = 0; gap <= 12; k++) {
            const x = cx + dx * k,
              y = cy + dy * k;
            if (x < 0 || y < 0 || x >= bmp.width || y >= bmp.height) break;
            if (white(x, y)) {
              last = k;
              gap = 0;
            } else gap++;
          }
          return last;
        };
        return { width: reach(-1, 0) + reach(1, 0) + 1, height: reach(0, -1) + reach(0, 1) + 1 };
      }, png.toString("base64"));

    for (const screen of [
      { width: 2560, height: 720 },
      { width: 1920, height: 1200 },
    ]) {
      const what = `${screen.width}x${screen.height}`;
      const xvfb = await startXvfb(screen);
      /** @type {any} */ let square;
      /** @type {any} */ let host;
      try {
        square = await showSquare(xvfb.display, 240);
        host = await startNode(rdv.url, ["host", "--screen"], { env: { DISPLAY: xvfb.display } });
        await page.goto(target.url("?window=main&screen=home"));
        const session = await connectTo(page, host);
        await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
        const picture = await page.getByTestId("picture").evaluate((c) => ({ width: c.width, height: c.height }));
        // The picture has the screen's shape, and so has its box in the page.
        assert.ok(
          Math.abs(picture.width / picture.height - screen.width / screen.height) < 0.01,
          `${what}: the picture is ${picture.width}x${picture.height}`,
        );
        const stage = await page.getByTestId("stage").boundingBox();
        const box = await pictureBox(page);
        assert.ok(Math.abs(box.w / box.h - screen.width / screen.height) < 0.01, `${what}: the picture's box`);
        assert.ok(box.w <= stage.width + 0.5 && box.h <= stage.height + 0.5, `${what}: the picture fits the stage`);
        const png = await page.screenshot({ clip: stage, path: join(ARTIFACTS, `session-remote-${what}.png`) });
        const seen = await squareInPage(png);
        const expected = (240 * box.w) / screen.width;
        assert.ok(
          seen.width > 0.8 * expected && seen.width < 1.2 * expected,
          `${what}: the square is ${seen.width} px wide in the page, ${expected.toFixed(1)} expected`,
        );
        assert.ok(
          Math.abs(seen.width - seen.height) <= Math.max(3, 0.05 * seen.width),
          `${what}: the square shows as ${seen.width}x${seen.height} px`,
        );
        await page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "End", exact: true }).click();
        assert.equal(await host.line("ended "), session);
      } finally {
        await host?.close();
        await square?.close();
        await xvfb.close();
      }
    }
    assert.deepEqual(w.problems, []);
  });

  it("as host, puts a viewer to the person here: Deny refuses it; Accept admits it and its input reaches this computer's input sink", async () => {
    const { page } = w;
    const on = (await invoke(target, "host_set_enabled", { enabled: true })).value;
    assert.equal(on.hosting, true);
    const cases = [
      { answer: "Deny", admitted: false },
      { answer: "Accept", admitted: true },
    ];
    for (const c of cases) {
      const identity = await identityOf(target);
      const viewer = await startNode(rdv.url, ["view", identity.deviceId, identity.oneTimeCode, "60", "90"]);
      try {
        const prompt = page.getByRole("alertdialog").filter({ hasText: "wants to connect" });
        await prompt.waitFor({ timeout: 60_000 });
        assert.match(await prompt.innerText(), /Device \d{3} \d{3} \d{3} asks to see and control this computer\./);
        if (c.admitted) await page.screenshot({ path: join(ARTIFACTS, "consent-prompt.png") });
        const inputs = hostInputs().length;
        await prompt.getByRole("button", { name: c.answer, exact: true }).click();
        await prompt.waitFor({ state: "detached" });
        if (c.admitted) {
          await viewer.line("live ", 60_000);
          assert.equal(await viewer.line("frames ", 90_000), "60");
          await until(() => hostInputs().length > inputs, "the viewer's pointer moves at this computer's sink");
          assert.ok(
            hostInputs()
              .slice(inputs)
              .every((e) => e === "m"),
          );
        } else {
          assert.match(await viewer.line("error ", 60_000), /declined/i);
        }
      } finally {
        await viewer.close();
      }
    }
    assert.deepEqual(w.problems, []);
  });

  it("gates a viewer whose device key is registered as an AI agent, though its name lacks the prefix: the prompt's answer decides the scope", async () => {
    const { page } = w;
    await invoke(target, "agents_rules_set", {
      rules: { allowAgents: true, scope: { view: true, control: true, files: false, run: false }, alwaysPrompt: true },
    });
    assert.equal((await invoke(target, "host_set_enabled", { enabled: true })).value.hosting, true);
    const cases = [
      { name: "view only", control: false, allow: true },
      { name: "view and control", control: true, allow: true },
      { name: "refused", allow: false },
    ];
    for (const c of cases) {
      const key = newDeviceKey();
      await mkdir(join(agentsDir, "agent-keys"), { recursive: true, mode: 0o700 });
      await writeFile(join(agentsDir, "agent-keys", key.publicHex), "", { mode: 0o600 });
      const identity = await identityOf(target);
      const viewer = await startNode(rdv.url, ["view", identity.deviceId, identity.oneTimeCode, "60", "90"], { seedHex: key.seedHex });
      try {
        assert.equal(await viewer.line("key "), key.publicHex, c.name);
        const prompt = page.getByRole("alertdialog").filter({ hasText: "wants to control this computer" });
        await prompt.waitFor({ timeout: 60_000 });
        const title = await prompt.locator(".sheet-title").innerText();
        assert.ok(!title.startsWith("AI agent"), `the name has the prefix: ${title}`);
        // The scope the rules ask for is what the prompt offers.
        const control = prompt.getByLabel("Control mouse and keyboard");
        assert.equal(await control.isChecked(), true, `${c.name}: the wanted control is not offered`);
        assert.equal(await prompt.getByLabel("See screen").isChecked(), true);
        if (c.control) await page.screenshot({ path: join(ARTIFACTS, "agent-prompt.png") });
        if (!c.control) await control.uncheck();
        const inputs = hostInputs().length;
        await prompt.getByRole("button", { name: c.allow ? "Allow" : "Refuse", exact: true }).click();
        await prompt.waitFor({ state: "detached" });
        if (!c.allow) {
          assert.match(await viewer.line("error ", 60_000), /declined/i, c.name);
          continue;
        }
        await viewer.line("live ", 60_000);
        assert.equal(await viewer.line("frames ", 90_000), "60", c.name);
        await viewer.line("ended", BUSY_MS);
        if (c.control) {
          await until(() => hostInputs().length > inputs, `${c.name}: the agent's pointer moves at this computer's sink`);
        } else {
          assert.deepEqual(hostInputs().slice(inputs), [], `${c.name}: input from an agent without control reached the sink`);
        }
      } finally {
        await viewer.close();
      }
    }
    // Each decision was reported once, with the scope granted.
    const verdicts = [...target.stderr().matchAll(/^tovak-remote: agent .* \(\d+\): (.*)$/gm)].map((m) => m[1]);
    assert.deepEqual(verdicts, [
      'Granted { scope: Scope { view: true, control: false, files: false, run: false }, how: "prompt" }',
      'Granted { scope: Scope { view: true, control: true, files: false, run: false }, how: "prompt" }',
      verdicts[2]?.startsWith("Refused") ? verdicts[2] : "Refused …",
    ]);
    assert.deepEqual(w.problems, []);
  });
});
