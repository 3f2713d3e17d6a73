// The touch layout on a phone: chromium with touch emulation (a mobile
// context with touch points) against the bridge stand-in, which records the
// input the page sends. Fingers on the picture drive the other computer's
// pointer in either gesture mode, clicks vibrate, the chosen mode is kept,
// and the host app's safe-area insets move the layout off the notch.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { BUSY_MS, ARTIFACTS, CHROMIUM_FLAGS, chromiumPath, startTarget, until } from "./harness.mjs";

const NOTCH = { top: 47, right: 0, bottom: 34, left: 0 };

describe("touch layout on a phone", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  /** @type {any} */ let page;
  /** @type {any} */ let cdp;
  /** @type {{ x: number, y: number, w: number, h: number }} */ let pic;
  /** @type {string[]} */ const problems = [];

  before(async () => {
    target = await startTarget({ standin: true });
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS });
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
      locale: "en-US",
      colorScheme: "light",
    });
    context.setDefaultTimeout(BUSY_MS);
    // The phone's vibrator, and the host app's insets bridge.
    await context.addInitScript((insets) => {
      /** @type {any} */ (window).__vibrations = [];
      Object.defineProperty(navigator, "vibrate", {
        value: (/** @type {unknown} */ p) => {
          /** @type {any} */ (window).__vibrations.push(p);
          return true;
        },
      });
      /** @type {any} */ (window).TovakInsets = { get: () => JSON.stringify(insets) };
    }, NOTCH);
    page = await context.newPage();
    page.on("console", (/** @type {any} */ m) => m.type() === "error" && problems.push(m.text()));
    page.on("pageerror", (/** @type {any} */ e) => problems.push(String(e)));
    cdp = await context.newCDPSession(page);
    await page.goto(target.url("?window=main&screen=session&mobile=1"));
    await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    await page.locator("[data-testid=picture]:not(.pending)").waitFor({ timeout: BUSY_MS });
  });
  beforeEach(async () => {
    // The picture's box inside the stage, as the page finds it (16:9, centred).
    const stage = await page.getByTestId("stage").boundingBox();
    assert.ok(stage);
    const aspect = 16 / 9;
    pic =
      stage.width / stage.height > aspect
        ? { x: stage.x + (stage.width - stage.height * aspect) / 2, y: stage.y, w: stage.height * aspect, h: stage.height }
        : { x: stage.x, y: stage.y + (stage.height - stage.width / aspect) / 2, w: stage.width, h: stage.width / aspect };
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  /** @param {"touchStart" | "touchMove" | "touchEnd"} type @param {{ x: number, y: number }[]} points */
  const touch = (type, points) =>
    cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points.map((p, i) => ({ x: p.x, y: p.y, id: i + 1 })) });
  const vibrations = () => page.evaluate(() => /** @type {any} */ (window).__vibrations.splice(0));
  const inputs = () => target.standin.inputs.map((/** @type {any} */ { seq, ...e }) => e);
  const buttons = () => inputs().filter((/** @type {any} */ e) => e.kind === "button");
  const clear = async () => {
    await page.waitForTimeout(200);
    target.standin.inputs.length = 0;
    await vibrations();
  };

  it("lays out the page inside the host app's safe-area insets, and follows them when they change", async () => {
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("touch")));
    const padding = () =>
      page.locator(".app").evaluate((/** @type {HTMLElement} */ el) => {
        const s = getComputedStyle(el);
        return [s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft];
      });
    assert.deepEqual(await padding(), ["47px", "0px", "34px", "0px"]);
    // Nothing is wider than the phone.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "the page scrolls sideways");
    await page.screenshot({ path: join(ARTIFACTS, "touch-session-portrait.png") });
    // Turned on its side: the app says so with the event.
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent("tovak-insets", { detail: { top: 0, right: 47, bottom: 21, left: 47 } })),
    );
    assert.deepEqual(await padding(), ["0px", "47px", "21px", "47px"]);
    await page.evaluate((n) => window.dispatchEvent(new CustomEvent("tovak-insets", { detail: n })), NOTCH);
  });

  it("trackpad by default: a slide moves the pointer by the slide, a tap clicks there with a short vibration", async () => {
    assert.equal((await page.getByTestId("gesture-menu").textContent())?.trim(), "Trackpad");
    await clear();
    const from = { x: pic.x + pic.w * 0.3, y: pic.y + pic.h * 0.5 };
    await touch("touchStart", [from]);
    for (let i = 1; i <= 5; i++) await touch("touchMove", [{ x: from.x + i * 10, y: from.y }]);
    await touch("touchEnd", []);
    await until(() => inputs().length > 0, "moves");
    await page.waitForTimeout(200);
    const moves = inputs();
    assert.ok(
      moves.every((/** @type {any} */ e) => e.kind === "move"),
      JSON.stringify(moves),
    );
    // 50 px to the right, 1.5 times over, from the middle of the screen.
    const last = moves[moves.length - 1];
    const expected = 32768 + (50 * 1.5 * 65535) / pic.w;
    assert.ok(Math.abs(last.x - expected) < 200 && Math.abs(last.y - 32768) < 50, JSON.stringify(last));
    assert.deepEqual(await vibrations(), []);

    await page.touchscreen.tap(pic.x + pic.w * 0.9, pic.y + pic.h * 0.9);
    await until(() => buttons().length === 2, "a click");
    assert.deepEqual(buttons(), [
      { kind: "button", button: 0, down: true },
      { kind: "button", button: 0, down: false },
    ]);
    // The click is where the pointer was, not where the finger tapped.
    const at = inputs().filter((/** @type {any} */ e) => e.kind === "move");
    assert.ok(Math.abs(at[at.length - 1].x - last.x) < 2, JSON.stringify(at));
    assert.deepEqual(await vibrations(), [10]);
  });

  it("two fingers sliding up scroll down; a two-finger tap right-clicks", async () => {
    await clear();
    const a = { x: pic.x + pic.w * 0.4, y: pic.y + pic.h * 0.7 };
    const b = { x: pic.x + pic.w * 0.6, y: pic.y + pic.h * 0.7 };
    await touch("touchStart", [a, b]);
    for (let i = 1; i <= 4; i++)
      await touch("touchMove", [
        { x: a.x, y: a.y - i * 10 },
        { x: b.x, y: b.y - i * 10 },
      ]);
    await touch("touchEnd", []);
    await until(() => inputs().some((/** @type {any} */ e) => e.kind === "scroll"), "scrolls");
    await page.waitForTimeout(200);
    const scrolls = inputs().filter((/** @type {any} */ e) => e.kind === "scroll");
    assert.ok(
      scrolls.every((/** @type {any} */ e) => e.dx === 0 && e.dy < 0),
      JSON.stringify(scrolls),
    );
    assert.equal(
      scrolls.reduce((/** @type {number} */ n, /** @type {any} */ e) => n + e.dy, 0),
      -100,
    );
    assert.deepEqual(buttons(), []);

    await clear();
    await touch("touchStart", [a, b]);
    await touch("touchEnd", []);
    await until(() => buttons().length === 2, "a right click");
    assert.deepEqual(buttons(), [
      { kind: "button", button: 1, down: true },
      { kind: "button", button: 1, down: false },
    ]);
    assert.deepEqual(await vibrations(), [[10, 50, 10]]);
  });

  it("touch mode, chosen in the session bar and kept: a tap clicks where the finger is", async () => {
    await page.getByTestId("gesture-menu").tap();
    await page.getByRole("menuitemradio", { name: /^Touch/ }).tap();
    await page.getByRole("menuitemradio").first().waitFor({ state: "detached" });
    assert.equal((await page.getByTestId("gesture-menu").textContent())?.trim(), "Touch");
    assert.equal(await page.evaluate(() => localStorage.getItem("tr.mobile.gestureMode")), "touch");
    await clear();
    await page.touchscreen.tap(pic.x + pic.w * 0.25, pic.y + pic.h * 0.75);
    await until(() => buttons().length === 2, "a click");
    const ev = inputs();
    const press = ev.findIndex((/** @type {any} */ e) => e.kind === "button" && e.down);
    const before = ev[press - 1];
    assert.equal(before.kind, "move");
    assert.ok(Math.abs(before.x - 0.25 * 65535) < 300 && Math.abs(before.y - 0.75 * 65535) < 300, JSON.stringify(before));
    assert.deepEqual(await vibrations(), [10]);
    await page.screenshot({ path: join(ARTIFACTS, "touch-session-touch-mode.png") });

    // A reload keeps the mode.
    await page.reload();
    await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor({ timeout: BUSY_MS });
    assert.equal((await page.getByTestId("gesture-menu").textContent())?.trim(), "Touch");
    assert.deepEqual(problems, []);
  });
});
