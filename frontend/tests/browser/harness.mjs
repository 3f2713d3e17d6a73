// Starts what the browser tests talk to (the bridge stand-in, or the real
// program when TR_APP_BIN names it) and a headless Debian chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before } from "node:test";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStandin } from "../support/bridge-standin.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = resolve(here, "../..");
export const DIST = join(FRONTEND, "dist");
export const ARTIFACTS = resolve(FRONTEND, "../build/artifacts/frontend");

// How long a test waits for a state the program (or a browser, Xvfb, a
// stand-in) reaches at the machine's pace: a page answering, a session
// going live, a paused transfer's chunks in flight coming in. CI runs on a
// busy two-core machine where that takes many times what it takes here;
// a state that comes early ends the wait at once, so the bound only decides
// how long a real fault takes to be reported. Playwright's own waits (a
// click, a waitFor without a timeout) use it too. Where a test checks that
// something is prompt, it names its own bound.
export const BUSY_MS = 60_000;

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function chromiumPath() {
  for (const p of [process.env.TR_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (p && existsSync(p)) return p;
  }
  throw new Error("chromium not found: install Debian's chromium (scripts/setup) or set TR_CHROMIUM");
}

// A person runs the program unprivileged, and its request for a higher
// priority for its capture and coding threads is refused. Run as root (as CI
// does), those threads would win every core from the browser that shows the
// other computer's screen on this same machine: on two cores the page then
// starves. So as root, the program (and every engine node beside it) runs
// without the right to raise it.
/**
 * `ownFilesOnly`: without root's power over file permissions too, so that a
 * folder the program's user may not read is one it cannot read.
 * @param {string} bin
 * @param {string[]} args
 * @param {{ ownFilesOnly?: boolean }} [how]
 * @returns {[string, string[]]}
 */
export function asPersonRuns(bin, args, how = {}) {
  if (process.getuid?.() !== 0 || !existsSync("/usr/bin/setpriv")) return [bin, args];
  const caps = how.ownFilesOnly ? "-sys_nice,-dac_override,-dac_read_search" : "-sys_nice";
  return ["/usr/bin/setpriv", ["--inh-caps", caps, "--bounding-set", caps, "--", bin, ...args]];
}

/**
 * The real program in headless mode prints its loopback URL with the fragment.
 * @returns {Promise<{ base: string, key: string, label: string, home: string, pid: number | undefined, stderr: () => string, url: (q?: string) => string, signal: (sig: NodeJS.Signals) => void, kill9: () => Promise<void>, terminate: (limitMs?: number) => Promise<{ ms: number, code: number | null, signal: string | null } | null>, close: () => Promise<void>, real: true }>}
 */
async function startProgram(bin, extraEnv = {}, more = {}) {
  const home = more.home ?? (await mkdtemp(join(tmpdir(), "tr-fe-home-")));
  /** @type {Record<string, string | undefined>} */
  const env = {
    ...process.env,
    TR_RDV: "off",
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local/state"),
    ...extraEnv,
  };
  // Headless, on the display the caller names (the host's screen) or none.
  if (extraEnv.DISPLAY === undefined) delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const args = extraEnv.DISPLAY === undefined ? [] : ["--headless"];
  const child = spawn(...asPersonRuns(bin, args, { ownFilesOnly: more.ownFilesOnly }), { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d.toString();
  });
  const printed = await new Promise((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(
      () => reject(new Error(`${bin} printed no loopback URL within ${BUSY_MS / 1000} s; stderr:\n${stderr}`)),
      BUSY_MS,
    );
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = /http:\/\/127\.0\.0\.1:\d+\/\S*#\S+/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${bin} exited with ${code}; stderr:\n${stderr}`));
    });
  });
  const u = new URL(printed);
  const hash = u.hash.slice(1);
  const at = hash.lastIndexOf("&w=");
  // The same reading as the page's: the key is 20 characters of Z85, written
  // raw or percent-encoded.
  const raw = hash.slice(2, at);
  const candidates = [raw, raw.replace(/%3C/gi, "<").replace(/%3E/gi, ">")];
  try {
    candidates.push(decodeURIComponent(raw));
  } catch {
    /* raw */
  }
  const key = candidates.find((c) => c.length === 20) ?? raw;
  const label = decodeURIComponent(hash.slice(at + 3));
  const base = `${u.protocol}//${u.host}`;
  return {
    real: true,
    base,
    key,
    label,
    home,
    // The program's process (setpriv runs it in its own place).
    pid: child.pid,
    // Everything the program wrote to stderr so far.
    stderr: () => stderr,
    url: (q = "?window=main") => `${base}/index.html${q}${u.hash}`,
    // Sends the program a signal: SIGSTOP freezes it, as a computer that
    // hangs; SIGCONT lets it run again.
    signal: (sig) => {
      if (child.exitCode === null && child.signalCode === null) child.kill(sig);
    },
    // Gone at once, as a computer that loses power: its data folder stays.
    kill9: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGKILL");
      await gone;
    },
    // Asks the program to stop (SIGTERM) and says how it ended: { ms, code,
    // signal }, or null when it still ran after limitMs (it is killed then).
    terminate: async (limitMs = 10_000) => {
      if (child.exitCode !== null || child.signalCode !== null) return { ms: 0, code: child.exitCode, signal: child.signalCode };
      const asked = Date.now();
      const gone = new Promise((r) => child.once("exit", (code, signal) => r({ ms: Date.now() - asked, code, signal })));
      child.kill("SIGTERM");
      const ended = await Promise.race([gone, new Promise((r) => setTimeout(() => r(null), limitMs))]);
      if (ended === null) {
        child.kill("SIGKILL");
        await gone;
      }
      return ended;
    },
    close: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        // A program that does not stop in time is killed, so it cannot hold the run open.
        const late = await Promise.race([gone.then(() => false), new Promise((r) => setTimeout(() => r(true), 5000))]);
        if (late) {
          process.stderr.write("harness: the program did not stop within 5 s of SIGTERM; killing it\n");
          child.kill("SIGKILL");
          await gone;
        }
      }
      if (!more.home) await rm(home, { recursive: true, force: true });
    },
  };
}

// opts.env: more environment for the real program (TR_RDV among it; a
// DISPLAY runs it headless on that display); opts.home: a data folder the
// caller keeps (a restarted computer); opts.standin: the stand-in even when
// TR_APP_BIN is set.
export async function startTarget(opts = {}) {
  const bin = process.env.TR_APP_BIN;
  if (bin && !opts.standin) return startProgram(bin, opts.env, { home: opts.home, ownFilesOnly: opts.ownFilesOnly });
  if (!existsSync(join(DIST, "index.html"))) throw new Error("frontend/dist is missing: run `npm run build` first");
  const { standin: _standin, ...standinOpts } = opts;
  const s = await startStandin({ dist: DIST, ...standinOpts });
  return { real: false, base: s.origin, key: s.key, label: "main", url: (q = "?window=main") => s.url(q), close: s.close, standin: s };
}

// The target and a browser of the tests of one describe: started before
// them and closed after them (`opts` as startTarget's).
export function targetAndBrowser(opts = {}) {
  const run = /** @type {{ target: any, browser: any }} */ ({ target: null, browser: null });
  before(async () => {
    run.target = await startTarget(opts);
    run.browser = await startBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.target?.close();
  });
  return run;
}

// A page of the target in the browser, past the onboarding tour (shown once,
// over the first page of a fresh profile). `acceptDialogs`: confirm() and
// the like are answered yes.
export async function openPage(browser, target, query, { acceptDialogs = false } = {}) {
  const w = await watchedPage(browser.context);
  if (acceptDialogs) w.page.on("dialog", (d) => void d.accept());
  await w.page.goto(target.url(query));
  await skipTour(w.page);
  return w;
}

// Past the onboarding tour, shown once over the first page of a fresh
// profile. The page draws itself only once the program has answered its
// first call, which on a busy machine comes well after the page has loaded,
// and the tour comes with that first drawing: it is looked for then.
// `skip`: the button's name in the page's language.
export async function skipTour(page, skip = "Skip") {
  await page
    .locator("#app > *")
    .first()
    .waitFor({ state: "attached", timeout: BUSY_MS })
    .catch(() => assert.fail(`the page ${page.url()} drew nothing within ${BUSY_MS} ms`));
  const button = page.getByRole("button", { name: skip });
  if (await button.isVisible()) await button.click();
}

// Invokes a command the way the page does, from the test.
export async function invoke(target, cmd, args = {}) {
  const res = await fetch(`${target.base}/invoke`, {
    method: "POST",
    headers: { "X-TR-Key": target.key, "X-TR-Window": target.label, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  if (res.status !== 200) throw new Error(`${cmd}: HTTP ${res.status} ${await res.text()}`);
  return res.json();
}

export async function startBrowser() {
  const profile = await mkdtemp(join(tmpdir(), "tr-fe-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1180, height: 780 },
    locale: "en-US",
    colorScheme: "light",
  });
  context.setDefaultTimeout(BUSY_MS);
  await mkdir(ARTIFACTS, { recursive: true });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page that records console errors, uncaught errors and CSP violations,
// and everything the program sent it: command answers and event frames.
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  /** @type {Promise<string>[]} */
  const received = [];
  page.on("response", (r) => {
    if (new URL(r.url()).pathname === "/invoke") received.push(r.text().catch(() => ""));
  });
  // Every frame but the video's: an encoded picture ("UART" after its first
  // four bytes) holds no text, and turning each into a string kept a copy of
  // the whole stream, at a noticeable cost of the run's time.
  page.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      if (typeof f.payload !== "string" && f.payload.length >= 8 && f.payload.toString("latin1", 4, 8) === "UART") return;
      received.push(Promise.resolve(String(f.payload)));
    }),
  );
  // A failed load's console line does not name what was loaded: its source does.
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location()?.url;
    problems.push(`console: ${m.text()}${where && m.text().startsWith("Failed to load resource") ? ` (${where})` : ""}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      // @ts-ignore test hook
      (window.__cspViolations ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const cspViolations = async () => page.evaluate(() => /** @type {any} */ (window).__cspViolations ?? []);
  // All a page could give away: its storage, its document, every command
  // answer and event it received.
  const seen = async () => {
    const inPage = await page.evaluate(() =>
      JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.documentElement.outerHTML]),
    );
    return [inPage, ...(await Promise.all(received))].join("\n");
  };
  return { page, problems, cspViolations, seen };
}

// Fails when any of `secrets` (texts or patterns) is in what a watched page
// saw or in `more` (answers the test fetched itself).
export async function assertNothingLeaked(watched, secrets, more = "") {
  for (const w of watched) {
    const text = `${await w.seen()}\n${more}`;
    for (const s of secrets) {
      const hit = typeof s === "string" ? text.includes(s) : s.test(text);
      assert.ok(!hit, `${s} reached ${w.page.url()}`);
    }
  }
}

export function acctServiceBin() {
  return process.env.TR_ACCT_SERVICE_BIN ?? resolve(FRONTEND, "../build/test/tests/support/acct-service/tr-acct-test-service");
}
export const acctServiceBuilt = () => existsSync(acctServiceBin());

// The account, fleet and support stand-in on loopback; `args` are its options.
export async function startAcctService(args = []) {
  const child = spawn(acctServiceBin(), args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d.toString();
  });
  const base = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the account stand-in printed no address; stderr:\n${stderr}`)), BUSY_MS);
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = /^(http:\/\/127\.0\.0\.1:\d+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the account stand-in exited with ${code}; stderr:\n${stderr}`));
    });
  });
  return {
    base,
    close: async () => {
      child.kill("SIGTERM");
      await new Promise((r) => {
        child.once("exit", r);
        setTimeout(r, 5000);
      });
    },
  };
}

// Clicks a feature's toolbar item: on the session bar when it fits there,
// else under the bar's "More" menu.
export async function clickToolbarItem(page, id) {
  const button = page.locator(`.session:not([hidden]) .session-tools > button[data-toolbar="${id}"]`);
  if ((await button.count()) > 0) return button.click();
  await page.locator(".session:not([hidden])").getByTestId("toolbar-more").click();
  await page.locator(`.menu-list [data-toolbar="${id}"]`).click();
}

// The form controls on the page that a screen reader would name by nothing
// (or only by a placeholder, which goes once something is typed), as the
// browser's own accessibility tree has them: "role <html>" each.
const FORM_ROLES = new Set(["textbox", "searchbox", "combobox", "listbox", "checkbox", "radio", "switch", "spinbutton", "slider"]);
export async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("Accessibility.enable");
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const out = [];
    for (const n of nodes) {
      if (n.ignored || !FORM_ROLES.has(n.role?.value)) continue;
      const used = (n.name?.sources ?? []).find((s) => s.value && !s.superseded);
      const byPlaceholder = used?.type === "placeholder" || used?.attribute === "placeholder";
      if (String(n.name?.value ?? "").trim() && !byPlaceholder) continue;
      let html = "";
      if (n.backendDOMNodeId) {
        const { object } = await cdp.send("DOM.resolveNode", { backendNodeId: n.backendDOMNodeId });
        const r = await cdp.send("Runtime.callFunctionOn", {
          objectId: object.objectId,
          functionDeclaration: "function () { return this.outerHTML.slice(0, 200); }",
          returnByValue: true,
        });
        html = String(r.result.value);
      }
      out.push(`${n.role.value} ${html}`);
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

// Polls `cond` every 100 ms until it gives a truthy value, which it returns.
// `what` names the state waited for; a function gives it at the time of
// failure, so that it can tell the last state seen. A look that itself
// hangs (a starved page's evaluate) ends the wait at the same bound.
export async function until(cond, what, timeoutMs = BUSY_MS) {
  const t0 = Date.now();
  const said = () => (typeof what === "function" ? what() : what);
  const late = Symbol("late");
  for (;;) {
    /** @type {any} */ let timer;
    const v = await Promise.race([
      cond(),
      new Promise((r) => {
        timer = setTimeout(() => r(late), Math.max(0, t0 + timeoutMs - Date.now()) + 1000);
      }),
    ]).finally(() => clearTimeout(timer));
    if (v === late) assert.fail(`${said()}: not within ${timeoutMs} ms (the last look did not answer)`);
    if (v) return v;
    if (Date.now() - t0 > timeoutMs) assert.fail(`${said()}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The computer's ID and code once the program has them, as a person waits
// for Home to show them: a host that has just turned hosting on answers
// with an error until the rendezvous service has registered it.
export async function identityOf(target, timeoutMs = BUSY_MS) {
  /** @type {any} */ let last = null;
  return until(
    async () => {
      last = await invoke(target, "get_identity").catch((e) => ({ ok: false, error: String(e) }));
      return last.ok && last.value?.deviceId ? last.value : null;
    },
    () => `the program's identity (its last answer: ${JSON.stringify(last)})`,
    timeoutMs,
  );
}

// One X server, `program` with `args` and -displayfd: its display once it
// reports one, else how the try ended and what it printed (and the error
// lines of its log, for a server that writes one to `log`).
async function tryXServer(program, args, eachMs, log) {
  const child = spawn(program, ["-displayfd", "3", ...args], { stdio: ["ignore", "pipe", "pipe", "pipe"] });
  // The last of what it printed: a server that keeps printing is still read,
  // so it never blocks on a full pipe.
  let printed = "";
  const keep = (d) => {
    printed = (printed + d.toString()).slice(-8000);
  };
  child.stdout?.on("data", keep);
  child.stderr?.on("data", keep);
  const ended = new Promise((r) => child.once("exit", (code, signal) => r(signal ? `signal ${signal}` : `exit status ${code}`)));
  const end = await new Promise((res) => {
    let out = "";
    const timer = setTimeout(() => res({ stalled: `it reported no display within ${eachMs} ms` }), eachMs);
    /** @type {import("node:stream").Readable} */ (child.stdio[3]).on("data", (d) => {
      out += d.toString();
      if (!out.includes("\n")) return;
      clearTimeout(timer);
      res(/^\d+\n/.test(out) ? { number: out.trim() } : { stalled: `it reported ${JSON.stringify(out.trim())} for its display` });
    });
    child.once("error", (e) => {
      clearTimeout(timer);
      res({ error: `${program} could not be started (${e.message})` });
    });
    void ended.then((how) => {
      clearTimeout(timer);
      res({ stalled: `it ended (${how}) before it reported a display` });
    });
  });
  if (end.number) {
    return {
      display: `:${end.number}`,
      async close() {
        if (child.exitCode !== null || child.signalCode !== null) return;
        child.kill("SIGTERM");
        await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
      },
    };
  }
  if (child.exitCode === null && child.signalCode === null && child.pid !== undefined) child.kill("SIGKILL");
  if (child.pid !== undefined) await ended;
  let told = printed.trim() || "(nothing)";
  if (log) {
    const errors = (await readFile(log, "utf8").catch(() => ""))
      .split("\n")
      .filter((l) => l.includes("(EE)"))
      .join("\n");
    told += `\nits log's errors:\n${errors.slice(-3000) || "(nothing)"}`;
  }
  return { end: end.stalled ?? end.error, fatal: Boolean(end.error), printed: told };
}

// An X server on a free display number (-displayfd). On a busy machine a
// start can fail on its own (two servers after one display number) or stall:
// that server is ended and another started, a few times, each try bounded (a
// server reports its display in about a second on an idle machine). Each
// failed try is printed with the server's own output, whether a later one
// starts or not.
/**
 * @param {string} program
 * @param {string[]} args
 * @param {{ tries: number, eachMs: number, log?: string }} opts
 * @returns {Promise<{ display: string, close(): Promise<void> }>}
 */
async function startXServer(program, args, { tries, eachMs, log }) {
  const told = [];
  for (let attempt = 1; attempt <= tries; attempt++) {
    const got = await tryXServer(program, args, eachMs, log);
    if (got.display && got.close) return { display: got.display, close: got.close };
    const text = `${program}, try ${attempt} of ${tries}: ${got.end}; it printed:\n${got.printed}`;
    process.stderr.write(`${text}\n`);
    told.push(text);
    if (got.fatal) break;
  }
  throw new Error(`no ${program} started:\n${told.join("\n")}`);
}

// An Xvfb of this size.
/** @returns {Promise<{ display: string, close(): Promise<void> }>} */
export async function startXvfb({ width, height }, { tries = 3, eachMs = 40_000 } = {}) {
  return startXServer("Xvfb", ["-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-br", "-noreset"], { tries, eachMs });
}

// How far a growable server's screen may grow (the dummy driver's framebuffer
// is reserved at the start, and used as the screen grows into it).
export const GROWABLE_ROOM = { width: 16384, height: 8192 };

// Xorg with the dummy video driver at this size: the asked size is the
// screen's only configured mode, so the screen starts at it; the framebuffer
// has room for the screen to grow through RandR. No input device is added
// (nothing of the machine's is opened) and no VT is switched to.
function growableConfig(width, height) {
  // The dummy driver's pixel clocks: a mode's clock must lie between them.
  const minClockHz = 12_000_000;
  const maxClockHz = 300_000_000;
  const vtotal = height + 30;
  // Wider blanking for a small screen, so that its clock reaches the minimum.
  const htotal = Math.max(width + 160, Math.ceil(minClockHz / (60 * vtotal)));
  // 60 Hz where the clock allows it, slower for a very large screen.
  const clockMhz = Math.min(maxClockHz, htotal * vtotal * 60) / 1e6;
  const room = { width: Math.max(width, GROWABLE_ROOM.width), height: Math.max(height, GROWABLE_ROOM.height) };
  const videoRamKb = Math.floor((room.width * room.height * 4) / 1024) + 4096;
  const name = `${width}x${height}`;
  return `Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "tr-dummy"
  Driver "dummy"
  VideoRam ${videoRamKb}
EndSection
Section "Monitor"
  Identifier "tr-monitor"
  HorizSync 1.0 - 1000.0
  VertRefresh 0.1 - 100.0
  Option "ReducedBlanking" "true"
  Modeline "${name}" ${clockMhz} ${width} ${width + 48} ${width + 80} ${htotal} ${height} ${height + 3} ${height + 8} ${vtotal} +hsync +vsync
EndSection
Section "Screen"
  Identifier "tr-screen"
  Device "tr-dummy"
  Monitor "tr-monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "${name}"
    Virtual ${room.width} ${room.height}
  EndSubSection
EndSection
`;
}

// An X server whose screen grows past its first size, as a desktop's does
// when displays are added (Xvfb's framebuffer never grows past the size it
// started with): Xorg with the dummy video driver, its configuration and log
// in a folder of its own (removed by close()), tried as startXvfb tries. The
// dummy driver asks for no console: the server opens no VT (it only queries
// which one is free) and needs neither -sharevts nor -novtswitch, as root in
// a container without VTs too.
/** @returns {Promise<{ display: string, close(): Promise<void> }>} */
export async function startGrowableX({ width, height }, { tries = 3, eachMs = 40_000 } = {}) {
  // Xorg would start such a screen at a size of its own choosing.
  if (!(Number.isInteger(width) && Number.isInteger(height) && width >= 1 && height >= 1)) {
    throw new Error(`Xorg: no screen is ${width}x${height}`);
  }
  const dir = await mkdtemp(join(tmpdir(), "tr-fe-xorg-"));
  const config = join(dir, "xorg.conf");
  const configDir = join(dir, "xorg.conf.d");
  const log = join(dir, "xorg.log");
  try {
    await writeFile(config, growableConfig(width, height));
    // Its own folder of snippets in place of the machine's (one file in it:
    // Xorg calls an empty folder an error).
    await mkdir(configDir);
    await writeFile(join(configDir, "none.conf"), "# No snippets: the configuration is all in xorg.conf.\n");
    const x = await startXServer("Xorg", ["-config", config, "-configdir", configDir, "-logfile", log, "-nolisten", "tcp", "-noreset"], {
      tries,
      eachMs,
      log,
    });
    return {
      display: x.display,
      async close() {
        await x.close();
        await rm(dir, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await rm(dir, { recursive: true, force: true });
    throw e;
  }
}

// Words in Latin letters that a page shown in Chinese writes as they are:
// names of the product, of systems and standards, units and key names.
const LATIN_KEPT =
  /^(Tovak Remote|Tovak AI|Tovak Camera|Tovak|English|GPU|CPU|AI|ID|IDs|MAC|IP|IPv4|IPv6|UDP|TCP|DNS|URL|HTTP|HTTPS|PDF|MP4|JSON|CSV|QR|OS|H264|H\.264|HEVC|AV1|VP9|FSR|RCAS|QP|WebGL2|WebCodecs|SwiftShader|llvmpipe|PulseAudio|Linux|X11|XTest|XRandR|RandR|xcb|Wayland|v4l2loopback|systemd|Secret Service|Wake-on-LAN|TR_RDV|TR_RDV_URL|TR_SOURCE|XDG_DATA_HOME|Mbps|kbps|kbit|GiB|MiB|KiB|GB|MB|KB|TB|Hz|dB|dBFS|MOS|fps|p50|p95|p99|Tab|Ctrl|Alt|Shift|Super|Esc|Enter|Space|Win|Meta|Cmd|PrintScreen|Delete|Backspace|F\d+|[A-Z]|avc1[.\w]*|hvc1[.\w]*|localhost)$/;

// What of a page in Chinese is still in English: the words in Latin letters
// of `root`'s shown text and of its elements' names, titles and hints, less
// what the page marks as a name (translate="no"), the names and units above
// and `also` (what the test typed, names the other side gave, a stand-in's
// own answers).
export async function englishIn(root, also = []) {
  const text = await root.evaluate((el) => {
    // What the page marks as names (translate="no": a file's name) is theirs.
    const named = (/** @type {Element} */ e) => e.closest('[translate="no"]') !== null;
    const shown = (/** @type {Element} */ e) =>
      e instanceof HTMLOptionElement ? shown(e.parentElement ?? e) : e.checkVisibility({ visibilityProperty: true });
    const parts = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (p && shown(p) && !named(p) && !["SCRIPT", "STYLE"].includes(p.tagName)) parts.push(n.textContent ?? "");
    }
    for (const e of el.querySelectorAll("*")) {
      if (!shown(e) || named(e)) continue;
      for (const a of ["aria-label", "title", "placeholder"]) {
        const v = e.getAttribute(a);
        if (v) parts.push(v);
      }
    }
    return parts.join("\n");
  });
  // Addresses, paths, codes, emails and chords are names, whatever letters they hold.
  const names = text
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, " ")
    .replace(/(^|\s)~?\/\S*/g, " ")
    .replace(/\b(?:[0-9a-f]{2}:){5}[0-9a-f]{2}\b/gi, " ")
    .replace(/\b[A-Z0-9]{3}-[A-Z0-9]{3}\b/g, " ")
    .replace(/[^\s@（(]+@[^\s@）)]+/g, " ")
    .replace(/\b(?:Ctrl|Alt|Shift|Super|Meta|Cmd)(?:\+\S+)+/g, " ")
    .replace(/\bTR_[A-Z_]+=[^\s）)]+/g, " ");
  const words = names.match(/unknown command [a-z_]+|[A-Za-z][A-Za-z0-9.+_-]*[A-Za-z0-9](?: [A-Za-z][A-Za-z0-9.+_-]*[A-Za-z0-9])*/g) ?? [];
  const kept = (w) => /^unknown command /.test(w) || LATIN_KEPT.test(w) || also.some((a) => (typeof a === "string" ? a === w : a.test(w)));
  return [...new Set(words.filter((w) => !kept(w)))];
}

// Fails unless `said` (a refusal) is in the window and right under `field`.
export async function besideField(field, said) {
  const f = await field.boundingBox();
  const s = await said.boundingBox();
  const view = field.page().viewportSize();
  assert.ok(f && s && view, "both are shown");
  assert.ok(s.y >= 0 && s.y + s.height <= view.height, `the message is out of view: ${JSON.stringify({ s, view })}`);
  const gap = s.y - (f.y + f.height);
  assert.ok(gap >= 0 && gap < 60, `the message is ${gap} px from its field`);
}

// Fails unless `field` is marked refused and tied to `said`, the message that
// says why, as a screen reader and an eye find them: aria-invalid, an
// aria-describedby that names the message, and the refused field's red
// border (the message's own colour).
export async function tiedToField(field, said) {
  assert.equal(await field.getAttribute("aria-invalid"), "true", "the field is not marked refused");
  const id = await said.getAttribute("id");
  assert.ok(id, "the message has no id to be named by");
  const by = ((await field.getAttribute("aria-describedby")) ?? "").split(/\s+/);
  assert.ok(by.includes(id), `the field is described by ${JSON.stringify(by)}, not by its message (${id})`);
  const border = await field.evaluate((el) => getComputedStyle(el).borderTopColor);
  const red = await said.evaluate((el) => getComputedStyle(el).color);
  assert.equal(border, red, "the refused field's border is not the red of its message");
}
