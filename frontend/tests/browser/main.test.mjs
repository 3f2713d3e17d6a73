// The main window in Debian's chromium against the bridge stand-in, or against
// the real program when TR_APP_BIN is set.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { writeFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import { join } from "node:path";
import {
  BUSY_MS,
  ARTIFACTS,
  clickToolbarItem,
  englishIn,
  invoke,
  openPage,
  startBrowser,
  startTarget,
  unnamedControls,
  until,
  watchedPage,
  identityOf,
} from "./harness.mjs";
import { LEFT_COLUMN_POINTS, matchPattern } from "./pattern.mjs";

const group = (id) => id.replace(/\D/g, "").replace(/^(\d{3})(\d{3})(\d{3})$/, "$1 $2 $3");

describe("main window", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget({ deepLinks: [] });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  async function open(query) {
    const w = await watchedPage(browser.context);
    await w.page.goto(target.url(query));
    return w;
  }

  async function assertClean(w) {
    assert.deepEqual(await w.cspViolations(), [], "CSP violations");
    assert.deepEqual(w.problems, [], "console errors");
  }

  it("loads with no console errors and no CSP violations, and shows this device's ID and code from the engine", async () => {
    const identity = await identityOf(target);
    const w = await open("?window=main&screen=home");
    const { page } = w;
    await page
      .getByTestId("device-id")
      .filter({ hasText: group(identity.deviceId) })
      .waitFor({ timeout: BUSY_MS });
    assert.equal(await page.getByTestId("one-time-code").textContent(), identity.oneTimeCode);
    // The real program here runs with remote connections off, and says so.
    const line = target.real ? "Remote connections are off in this build (TR_RDV=off)" : "Ready for connections";
    await page.getByTestId("engine-status").filter({ hasText: line }).waitFor({ timeout: BUSY_MS });
    // The key leaves the address bar and reaches no web storage (only this
    // tab's history entry keeps it, for a reload).
    assert.ok(!page.url().includes("#k="), `fragment still in ${page.url()}`);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!stored.includes(target.key), "the invoke key reached web storage");
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("tr-shell")));
    await page.waitForTimeout(300);
    await assertClean(w);
    await page.close();
  });

  it("takes back its own copy: Copy ID and code, pasted into Connect by ID or link, fills Home's form", async () => {
    const identity = await identityOf(target);
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(target.url("")).origin });
    const w = await open("?window=main&screen=home");
    const { page } = w;
    await page
      .getByTestId("device-id")
      .filter({ hasText: group(identity.deviceId) })
      .waitFor({ timeout: BUSY_MS });
    await page.getByRole("button", { name: "Copy ID and code" }).click();
    await page.getByText("ID and code copied").first().waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, `Tovak Remote\nID: ${group(identity.deviceId)}\nCode: ${identity.oneTimeCode}`);

    await page.locator(".nav-item[data-route=pairing]").click();
    await page.getByLabel("Paste a link, or an ID and code").fill(copied);
    await page.screenshot({ path: join(ARTIFACTS, "main-pairing-own-copy.png") });
    await page.getByRole("button", { name: "Read", exact: true }).click();
    await page.locator("input[name=deviceId]").waitFor();
    assert.equal(await page.locator("input[name=deviceId]").inputValue(), group(identity.deviceId));
    assert.equal(await page.locator("input[name=secret]").inputValue(), identity.oneTimeCode);
    assert.equal(await page.getByText("Enter a 9-digit ID and code like ABC-123.").count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, "main-pairing-read.png") });
    await assertClean(w);
    await page.close();
  });

  it("opens the palette with its chord and says when nothing matches", async () => {
    const w = await open("?window=main&screen=home");
    const { page } = w;
    await page
      .getByTestId("device-id")
      .filter({ hasText: /\d{3} \d{3} \d{3}/ })
      .waitFor();
    await page.keyboard.press("Control+k");
    const palette = page.getByTestId("palette");
    await palette.waitFor();
    assert.ok(await palette.getByText("Go to").first().isVisible());
    // Its list too is named for what it holds.
    assert.deepEqual(await unnamedControls(page), [], "controls without a name with the palette open");
    assert.equal(await page.getByRole("listbox", { name: "Commands" }).count(), 1);
    await page.keyboard.type("settings");
    assert.equal((await palette.locator(".palette-item").first().textContent())?.startsWith("Settings"), true);
    await page.keyboard.press("Enter");
    await page.locator("[data-route=settings][aria-current=page]").waitFor();
    await page.keyboard.press("Control+k");
    await palette.waitFor();
    await page.keyboard.type("zzqqxx");
    await page.getByText("No matching commands").waitFor();
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
    await assertClean(w);
    await page.close();
  });

  it("switches the theme and keeps screenshots of Home in light and dark", async () => {
    const w = await open("?window=main&screen=home&theme=light");
    const { page } = w;
    await page
      .getByTestId("device-id")
      .filter({ hasText: /\d{3} \d{3} \d{3}/ })
      .waitFor();
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    assert.equal(await theme(), "light");
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const lightBg = await bg();
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(ARTIFACTS, "home-light.png") });
    await page.locator("[data-action=theme]").click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.notEqual(await bg(), lightBg, "the page did not repaint dark");
    await page.waitForTimeout(200);
    await page.screenshot({ path: join(ARTIFACTS, "home-dark.png") });
    // The choice went to the engine's settings.
    await until(async () => (await invoke(target, "get_settings")).value.theme === "dark", "the dark theme in the engine's settings");
    await assertClean(w);
    await page.close();
  });

  it("applies the engine's theme at start and follows a theme in the query", async () => {
    const w = await open("?window=main&screen=home");
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await w.page.close();
    const w2 = await open("?window=main&screen=home&theme=light");
    await w2.page.getByTestId("device-id").filter({ hasText: /\d/ }).waitFor();
    await w2.page.waitForTimeout(300);
    assert.equal(await w2.page.evaluate(() => document.documentElement.dataset.theme), "light");
    await w2.page.close();
  });

  it("shows the first-run walkthrough once", async () => {
    const w = await open("?window=main");
    const { page } = w;
    await page.getByText("Welcome to Tovak Remote").waitFor();
    await page.getByText("Step 1 of 3").waitFor();
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Step 2 of 3").waitFor();
    await page.getByRole("button", { name: "Skip" }).click();
    await page.getByTestId("onboarding").waitFor({ state: "detached" });
    await assertClean(w);
    await page.close();
    const again = await open("?window=main");
    await again.page.locator(".nav-item[aria-current=page]").waitFor();
    await again.page.waitForTimeout(300);
    assert.equal(await again.page.getByTestId("onboarding").count(), 0);
    await again.page.close();
  });

  it("a reload in a plain browser keeps working; a new tab without the key says so instead of showing a demo", async () => {
    const w = await open("?window=main&screen=home");
    await w.page.getByTestId("device-id").filter({ hasText: /\d/ }).waitFor();
    await w.page.reload();
    await w.page
      .getByTestId("device-id")
      .filter({ hasText: /\d{3} \d{3} \d{3}/ })
      .waitFor();
    assert.ok(!w.page.url().includes("#k="));
    await w.page.close();
    const bare = await watchedPage(browser.context);
    await bare.page.goto(`${target.base}/index.html?window=main&screen=home`);
    await bare.page.getByText("This page was opened without its key.", { exact: false }).waitFor();
    await bare.page.close();
  });

  it("a page the program no longer takes the key of says it was restarted: an address names where the new one comes from, a window reloads itself", async () => {
    // A page of an earlier run: its key, from the address, is not this run's.
    const earlier = "0123456789abcdefABCD";
    assert.notEqual(earlier, target.key);
    const w = await watchedPage(browser.context);
    await w.page.goto(`${target.base}/index.html?window=main&screen=home#k=${earlier}&w=main`);
    const note = w.page.getByTestId("restart-note");
    await note
      .filter({
        hasText:
          "Tovak Remote was restarted, so this page can no longer reach it. Open the new address the program printed when it started",
      })
      .waitFor({ timeout: BUSY_MS });
    assert.match(await note.innerText(), /after “Open this address in a browser on this computer:”/);
    await w.page.screenshot({ path: join(ARTIFACTS, "main-restarted-address.png") });
    await w.page.close();

    // The program's window, whose key the program put in the page: it reloads
    // itself once; when that does not help either, it says to open it again.
    const win = await browser.context.newPage();
    await win.addInitScript((key) => {
      /** @type {any} */ (window).__TR_BRIDGE__ = { key, label: "main" };
    }, earlier);
    let loads = 0;
    win.on("load", () => loads++);
    await win.goto(`${target.base}/index.html?window=main&screen=home`);
    await win
      .getByTestId("restart-note")
      .filter({ hasText: "Tovak Remote was restarted and this window could not reconnect." })
      .waitFor({ timeout: BUSY_MS });
    assert.equal(loads, 2, "the window reloaded itself once");
    await win.screenshot({ path: join(ARTIFACTS, "main-restarted-window.png") });
    await win.close();
  });

  it("a viewer link with a / in the session shows the bad-link note", async () => {
    const w = await open("?screen=viewer&session=a/b&display=1");
    await w.page.getByText("This window was opened without a session.").waitFor();
    await assertClean(w);
    await w.page.close();
  });

  it("the collaboration page says what its query lacks; the touch layout loads", async () => {
    const w = await watchedPage(browser.context);
    await w.page.goto(`${target.base}/src/features/collab/host/index.html?collab=overlay`);
    await w.page.getByText("collab: missing ?collab=overlay|bubble&s=<session>").waitFor();
    await w.page.goto(target.url("?window=main&screen=home&mobile=1"));
    await w.page
      .getByTestId("device-id")
      .filter({ hasText: /\d{3} \d{3} \d{3}/ })
      .waitFor();
    assert.ok(await w.page.evaluate(() => document.documentElement.classList.contains("touch")));
    await assertClean(w);
    await w.page.close();
  });

  it("?demo=1 uses the demo engine and says so", async () => {
    const w = await open("?window=main&screen=home&demo=1");
    await w.page.getByTestId("engine-status").filter({ hasText: "Demo engine · not connected" }).waitFor();
    await assertClean(w);
    await w.page.close();
  });

  it("speaks Chinese when asked", async () => {
    const w = await open("?window=main&screen=home&lang=zh");
    await w.page.getByText("一次性验证码", { exact: true }).waitFor();
    await assertClean(w);
    await w.page.close();
  });
});

describe("shell events through the bridge stand-in", { timeout: 300_000, skip: !!process.env.TR_APP_BIN }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  const links = [
    "tovak://pair?id=111111111&code=AAA-111",
    "tovak://pair?id=222222222&code=BBB-222",
    "tovak://pair?id=333333333&code=CCC-333",
  ];

  before(async () => {
    target = await startTarget({ deepLinks: links });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  it("opens only the newest of three queued deep links, then follows events", async () => {
    const s = target.standin;
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.goto(target.url("?window=main&screen=home"));
    await page.waitForFunction((want) => document.querySelector("textarea")?.value === want, links[2]);
    assert.equal(s.calls.filter((c) => c.cmd === "deep_link_take").length, 1);
    const tray = await until(() => s.calls.find((c) => c.cmd === "shell_tray_update"), "the tray's update");
    assert.deepEqual(tray?.args, { deviceId: "482 913 657", code: "K7P-3QZ" });
    assert.equal(tray?.window, "main");

    s.emit("shell://incoming", false);
    await page.getByText("Incoming connections paused").first().waitFor();

    s.emit("host://consent", { id: "c-1", deviceId: "987654321", deviceName: "Kitchen laptop", trusted: false, timeoutS: 30 });
    await page.getByText("Kitchen laptop wants to connect").waitFor();
    await page.getByRole("button", { name: "Deny" }).click();
    await page.waitForFunction(() => !document.querySelector("[role=alertdialog]"));
    assert.deepEqual(s.calls.find((c) => c.cmd === "host_consent_answer")?.args, { id: "c-1", answer: "deny" });

    s.emit("shell://palette", null);
    await page.getByTestId("palette").waitFor();
    await page.keyboard.press("Escape");

    s.emit("shell://quick-connect", null);
    await page.locator("input[name=deviceId]:focus").waitFor();
    await page.keyboard.type("482913657");
    await page.locator("input[name=secret]").fill("K7P-3QZ");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByTestId("session-phase").filter({ hasText: "Live" }).waitFor();
    await page.getByTestId("session-stats").filter({ hasText: "60 fps" }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, "session-standin.png") });
    await page.keyboard.press("Control+Shift+W");
    await page.getByText("Session with test-desk ended").first().waitFor();
    assert.deepEqual(w.problems, []);
    assert.deepEqual(await w.cspViolations(), []);
    await page.close();
  });
});

// Runs `args` under xvfb-run, which finds a free display number and tries
// another when a start fails; what was printed, and what Xvfb said when the
// run failed.
async function underXvfbRun(args, env) {
  const dir = await mkdtemp(join(os.tmpdir(), "tr-fe-xvfb-run-"));
  const said = join(dir, "xvfb.log");
  try {
    let output = "";
    const code = await new Promise((resolve) => {
      const child = spawn("xvfb-run", ["-a", "-e", said, ...args], { stdio: ["ignore", "pipe", "pipe"], env });
      child.stdout.on("data", (d) => {
        output += d;
      });
      child.stderr.on("data", (d) => {
        output += d;
      });
      child.on("exit", resolve);
    });
    const xvfb = code === 0 ? "" : (await readFile(said, "utf8").catch(() => "")).trim();
    return { code, output: xvfb ? `${output}\nXvfb said:\n${xvfb}` : output };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

describe("the same page in a WebKitGTK web view under Xvfb", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  const python = "/usr/bin/python3";
  const script = join(import.meta.dirname, "webkit_smoke.py");

  before(async () => {
    target = await startTarget();
  });
  after(async () => {
    await target?.close();
  });

  // Loads `query` in a web view with the key injected as the shell injects it
  // and waits for `selector` to show `want`; the output holds "REPORT …" when
  // `reportJs` is given.
  async function webkit(query, selector, want, png, timeoutS, reportJs, window = "1180x780") {
    const args = [
      python,
      script,
      `${target.base}/index.html${query}`,
      target.key,
      target.label,
      selector,
      want,
      join(ARTIFACTS, png),
      String(timeoutS),
    ];
    if (reportJs) args.push(reportJs);
    const { code, output } = await underXvfbRun(args, { ...process.env, WEBKIT_WINDOW: window });
    const line = /^REPORT (.*)$/m.exec(output)?.[1];
    return { code, output, report: line === undefined ? undefined : JSON.parse(line) };
  }

  it("shows the same device ID with the key injected as the shell injects it", async () => {
    const identity = await identityOf(target);
    const want = group(identity.deviceId);
    const { code, output } = await webkit(
      "?window=main&screen=home",
      "[data-testid=device-id]",
      want,
      "home-webkitgtk.png",
      BUSY_MS / 1000,
    );
    assert.equal(code, 0, `WebKitGTK did not show ${want}:\n${output}`);
    assert.ok(!/CONSOLE [A-Z ]*ERROR|Refused to/.test(output), `console errors in WebKitGTK:\n${output}`);
  });

  it("in a 1024 × 700 window Home shows the device ID on one line, in English and Chinese", async () => {
    const identity = await identityOf(target);
    const want = group(identity.deviceId);
    // The lines the ID's text takes, and whether it stays inside its card.
    const reportJs = `
      const el = document.querySelector("[data-testid=device-id]");
      const range = document.createRange();
      range.selectNodeContents(el);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      const card = el.closest(".card") ?? el.parentElement;
      return { lines: tops.size, inside: el.getBoundingClientRect().right <= card.getBoundingClientRect().right };`;
    for (const lang of ["en", "zh"]) {
      const { code, output, report } = await webkit(
        `?window=main&screen=home&lang=${lang}`,
        "[data-testid=device-id]",
        want,
        `home-1024-webkitgtk-${lang}.png`,
        BUSY_MS / 1000,
        reportJs,
        "1024x700",
      );
      assert.equal(code, 0, `WebKitGTK did not show ${want}:\n${output}`);
      assert.deepEqual(report, { lines: 1, inside: true }, `the device ID in ${lang}`);
    }
  });

  it("decodes the loopback session's H.264 frames on the session window's canvas", async () => {
    // What WebKitGTK offers, and the canvas at the pattern's points.
    const reportJs = `
      const features = { videoDecoder: typeof VideoDecoder, avc: false, webgl2: !!document.createElement("canvas").getContext("webgl2") };
      if (typeof VideoDecoder !== "undefined") {
        try { features.avc = (await VideoDecoder.isConfigSupported({ codec: "avc1.42E01F" })).supported === true; } catch { /* no */ }
      }
      const status = document.querySelector("[data-testid=video-status]")?.textContent ?? null;
      const c = document.querySelector("[data-testid=picture]:not(.pending)");
      if (!c) return { features, status, samples: null };
      const ctx = c.getContext("2d");
      const points = ${JSON.stringify(LEFT_COLUMN_POINTS)};
      const samples = points.map(([x, y]) => ({ x, y,
        rgb: [...ctx.getImageData(Math.floor(x * c.width / 1920), Math.floor(y * c.height / 1080), 1, 1).data.slice(0, 3)] }));
      return { features, status, width: c.width, height: c.height, samples };`;
    const { code, output, report } = await webkit(
      "?window=main&screen=session",
      "[data-testid=picture]:not(.pending)",
      "(element)",
      "session-webkitgtk.png",
      90,
      reportJs,
    );
    assert.ok(report, `no report from WebKitGTK:\n${output}`);
    assert.equal(report.features.videoDecoder, "function", "this WebKitGTK has no WebCodecs VideoDecoder");
    assert.equal(report.features.avc, true, `this WebKitGTK's VideoDecoder takes no H.264 (gstreamer1.0-libav missing?): ${output}`);
    assert.equal(code, 0, `no decoded frame in WebKitGTK (status: ${report.status}):\n${output}`);
    assert.equal(report.width, 1920);
    assert.equal(report.height, 1080);
    assert.ok(matchPattern(report.samples), `the canvas does not show the pattern: ${JSON.stringify(report.samples)}`);
    assert.ok(!/Refused to/.test(output), `CSP refusals in WebKitGTK:\n${output}`);
  });
});

describe("every page of the main window", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget({ deepLinks: [] });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  // The onboarding tour covers the first page of a fresh profile; it is shown
  // once, so one skipped tour leaves every page plain.
  async function open(query) {
    return openPage(browser, target, query);
  }

  it("renders each sidebar route without console errors or CSP violations, with a screenshot of each", async () => {
    const w = await open("?window=main&screen=home");
    const { page } = w;
    await page.locator(".nav-item[aria-current=page]").waitFor();
    const routes = await page.locator("[data-route]").evaluateAll((els) => els.map((e) => e.getAttribute("data-route")));
    for (const want of [
      "home",
      "devices",
      "pairing",
      "addressBook",
      "history",
      "files",
      "fleet",
      "agents",
      "latency",
      "recordings",
      "support",
      "ai",
      "settings",
    ]) {
      assert.ok(routes.includes(want), `no sidebar item for ${want} in ${routes.join(",")}`);
    }
    for (const id of routes) {
      await page.locator(`[data-route="${id}"]`).first().click();
      await page.locator(`[data-route="${id}"][aria-current=page]`).waitFor();
      const main = page.locator("section.page").first();
      await main.waitFor();
      // Let the page's first commands answer before the picture is taken.
      await page.waitForTimeout(700);
      const text = (await main.innerText()).trim();
      assert.ok(text.length > 0, `route ${id} rendered nothing`);
      assert.ok(!/undefined|NaN|\[object Object\]/.test(text), `route ${id} shows a broken value: ${text.slice(0, 300)}`);
      assert.deepEqual(await unnamedControls(page), [], `form controls without a name on ${id}`);
      // The tab strip holds its tabs without a scrollbar of its own.
      const strip = await page
        .locator(".tabbar")
        .evaluate((el) => ({ h: el.scrollHeight - el.clientHeight, w: el.scrollWidth - el.clientWidth }));
      assert.deepEqual(strip, { h: 0, w: 0 }, `the tab strip on ${id} overflows`);
      await page.screenshot({ path: join(ARTIFACTS, `page-${id}.png`), fullPage: true });
    }
    // The settings page scrolls inside the window: one picture per section.
    await page.locator('[data-route="settings"]').first().click();
    const cards = page.locator(".settings > .card");
    await cards.first().waitFor();
    await page.waitForTimeout(500);
    const count = await cards.count();
    for (let i = 0; i < count; i++) {
      const card = cards.nth(i);
      const name = (await card.getAttribute("id")) ?? `section-${i}`;
      await card.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
    }
    assert.deepEqual(await w.cspViolations(), [], "CSP violations");
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("in 中文, no page, session panel, palette or sheet shows English of its own", async () => {
    // Names, not words of the page: this computer's own (the program here
    // takes the machine's name), and what the stand-in answers in its own
    // words (its devices, printers, folders and display, and its refusals
    // of commands it does not know).
    const theirs = [
      os.hostname(),
      ...(target.real
        ? []
        : [
            /^test-desk/,
            /^s-\d+$/,
            "notes.txt",
            "Shared",
            "Screen",
            "Office printer",
            "Built-in camera",
            "Built-in speakers",
            "USB headset",
            "Built-in microphone",
            "Demo",
          ]),
    ];
    const w = await open("?window=main&screen=home&lang=zh");
    const { page } = w;
    await page.locator(".nav-item[aria-current=page]").waitFor();
    const found = {};
    const look = async (where, root) => {
      const left = await englishIn(root, theirs);
      if (left.length) found[where] = left;
    };
    const routes = await page.locator("[data-route]").evaluateAll((els) => [...new Set(els.map((e) => e.getAttribute("data-route")))]);
    for (const id of routes) {
      await page.locator(`.nav-item[data-route="${id}"]`).first().click();
      await page.locator(`[data-route="${id}"][aria-current=page]`).waitFor();
      await page.locator("section.page").first().waitFor();
      await page.waitForTimeout(800);
      await look(`page ${id}`, page.locator("body"));
      await page.screenshot({ path: join(ARTIFACTS, `zh-page-${id}.png`), fullPage: true });
    }
    // A session: its bar, picture, statistics and every panel.
    await page.goto(target.url("?window=main&screen=session&lang=zh"));
    await page
      .locator("section.session:not([hidden]) [data-testid=session-phase]")
      .filter({ hasText: "已连接" })
      .waitFor({ timeout: BUSY_MS });
    await page.waitForTimeout(1500);
    await look("session", page.locator("body"));
    await page.screenshot({ path: join(ARTIFACTS, "zh-session.png") });
    for (const id of [
      "quality.panel",
      "displays.panel",
      "audio.panel",
      "gaming.panel",
      "latency.panel",
      "mesh.panel",
      "collab.chat",
      "collab.people",
      "devices.panel",
      "ai.agent",
      "ai.assist",
      "ai.doctor",
      "example.notes",
    ]) {
      await clickToolbarItem(page, id);
      const panel = page.locator(`aside[data-panel="${id}"]`);
      await panel.waitFor();
      await page.waitForTimeout(600);
      await look(`panel ${id}`, panel);
      await panel.screenshot({ path: join(ARTIFACTS, `zh-panel-${id}.png`) });
    }
    // The panels opened from other panels, and the session bar's own panel of files.
    for (const { from, button, id } of [
      { from: "gaming.panel", button: page.getByRole("button", { name: "手柄映射" }), id: "gaming.mapping" },
      { from: "collab.people", button: page.getByTestId("open-invites"), id: "collab.invite" },
      {
        from: null,
        button: page.locator(".session:not([hidden]) .session-head").getByRole("button", { name: "文件", exact: true }),
        id: "files.panel",
      },
    ]) {
      if (from) await clickToolbarItem(page, from);
      await button.click();
      const panel = page.locator(`aside[data-panel="${id}"]`);
      await panel.waitFor();
      await page.waitForTimeout(600);
      await look(`panel ${id}`, panel);
      await panel.screenshot({ path: join(ARTIFACTS, `zh-panel-${id}.png`) });
    }
    await page.keyboard.press("Control+K");
    await page.getByTestId("palette").waitFor();
    await look("palette", page.getByTestId("palette"));
    await page.screenshot({ path: join(ARTIFACTS, "zh-palette.png") });
    // The welcome tour, from the palette.
    await page.getByRole("option", { name: "显示欢迎导览" }).click();
    const tour = page.locator("[role=dialog]").last();
    await tour.waitFor();
    await look("tour", tour);
    await page.keyboard.press("Escape");
    for (const [chord, name] of [
      ["Control+/", "shortcuts"],
      ["Control+Shift+N", "notifications"],
    ]) {
      await page.keyboard.press(chord);
      const sheet = page.locator("[role=dialog]").last();
      await sheet.waitFor();
      await look(name, sheet);
      await page.keyboard.press("Escape");
    }
    writeFileSync(join(ARTIFACTS, target.real ? "zh-english-left.json" : "zh-english-left-standin.json"), JSON.stringify(found, null, 1));
    assert.deepEqual(found, {}, "English left on pages shown in Chinese");
    await page.close();
  });

  it("shows the settings sections in order and keeps a changed picture preset across a reload", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    await page.locator("[data-quality=speed]:not([disabled])").waitFor();
    const titles = await page.locator(".settings .card-title").allTextContents();
    assert.deepEqual(titles.slice(0, 4), ["Picture", "Security", "Appearance", "Language"]);
    const before = (await invoke(target, "get_settings")).value.quality;
    const next = before === "speed" ? "fidelity" : "speed";
    await page.locator(`[data-quality=${next}]`).click();
    await page.locator(`[data-quality=${next}][aria-checked=true]`).waitFor();
    assert.equal((await invoke(target, "get_settings")).value.quality, next);
    await page.close();

    const again = await open("?window=main&screen=settings");
    await again.page.locator(`[data-quality=${next}][aria-checked=true]`).waitFor();
    // One device-password form, in Security; a weak password is refused on
    // the page, before it is sent.
    assert.equal(await again.page.locator("input[type=password]").count(), 1);
    await again.page.locator(".security-settings input[type=password]").fill("aaaaaaaaaaaa");
    await again.page.getByRole("button", { name: "Set password" }).click();
    await again.page.getByText("Mix at least two of: letters, digits, symbols.").waitFor();
    assert.deepEqual(await again.cspViolations(), [], "CSP violations");
    assert.deepEqual(again.problems, [], "console errors");
    await again.page.close();
  });

  it("the files page shows the file service's folders or plainly says it is not available", async () => {
    const w = await open("?window=main&screen=files");
    const { page } = w;
    const shown = page.locator("[data-testid=unavailable], [data-testid=file-list], .page.files .form-error, .page.files .muted");
    await shown.first().waitFor();
    if (target.real) {
      const state = await page.locator("[data-testid=unavailable], [data-testid=file-list], .page.files p.muted").first().innerText();
      assert.ok(state.length > 0);
    }
    await page.close();
  });
});

describe("the program's own window under Xvfb", { timeout: 300_000, skip: !process.env.TR_APP_BIN }, () => {
  it("opens its 1180 × 780 main window with remote connections off and shows the loopback session's live picture (TR_OPEN=session)", async () => {
    const home = await mkdtemp(join(os.tmpdir(), "tr-fe-gui-"));
    try {
      const runtime = join(home, "run");
      await mkdir(runtime, { mode: 0o700 });
      /** @type {Record<string, string | undefined>} */
      const env = {
        ...process.env,
        TR_RDV: "off",
        TR_OPEN: "session",
        HOME: home,
        XDG_RUNTIME_DIR: runtime,
        // GTK, fontconfig and WebKit keep process-lifetime allocations.
        ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ""}detect_leaks=0`,
        XDG_CONFIG_HOME: join(home, ".config"),
        XDG_DATA_HOME: join(home, ".local/share"),
        XDG_CACHE_HOME: join(home, ".cache"),
        XDG_STATE_HOME: join(home, ".local/state"),
      };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      const png = join(ARTIFACTS, "app-window-session.png");
      const { code, output } = await underXvfbRun(
        [
          "-s",
          "-screen 0 1600x1000x24",
          "/usr/bin/python3",
          join(import.meta.dirname, "app_window.py"),
          png,
          "90",
          /** @type {string} */ (process.env.TR_APP_BIN),
        ],
        env,
      );
      const line = /^RESULT (.*)$/m.exec(output)?.[1];
      assert.ok(line, `no result:\n${output}`);
      const r = JSON.parse(line);
      assert.equal(code, 0, output);
      // The page's area is 1180 × 780. Without a compositor GTK reports no
      // frame extents and draws the same border on every side of its
      // client-side decorations; no title bar adds to the height (the window
      // buttons lie over the page).
      const border = (r.width - 1180) / 2;
      assert.ok(Number.isInteger(border) && border >= 0 && border <= 8, `window ${r.width} × ${r.height}:\n${output}`);
      assert.equal(r.height - 2 * border, 780, `window ${r.width} × ${r.height}: something above or below the page`);
      // The picture only moves once the page's calls (identity, connect,
      // attach_video) were answered and its frames decode.
      assert.equal(r.live, true, `the window's picture did not move (last change ${r.changed}):\n${output}`);
    } finally {
      await rm(home, { recursive: true, force: true });
    }
  });
});
