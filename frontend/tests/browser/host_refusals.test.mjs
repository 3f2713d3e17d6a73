// The real program as host, and what its person is told of requests it could
// not take: a viewer it did not let in because its access log could not
// record the session (another program holds the log's lock), and, once, that
// connection requests are being refused as busy while a flood of them comes
// in. The viewers, headless engine nodes through the rendezvous stand-in,
// read why in words. In English, and then in 中文.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { openMain } from "./computers.mjs";
import { ARTIFACTS, BUSY_MS, identityOf, invoke, startBrowser, startTarget, until } from "./harness.mjs";
import { startNode, startRdv } from "./peers.mjs";

const NOT_RECORDED =
  "The other computer cannot record this session in its access log right now, so it did not start it. Try again in a moment.";
const BUSY = "The other computer is busy answering other connection requests. Try again in a moment.";
const STOPPED = "The other computer stopped answering. It may be stopped or have lost its network.";

// Another program holding the file's lock (flock), as one stopped in the
// middle of an append would, until released.
async function holdLock(file) {
  const child = spawn("flock", ["-x", file, "-c", "echo held; cat"], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => {
    err += d.toString();
  });
  await new Promise((res, rej) => {
    child.stdout.on("data", (d) => {
      if (d.toString().includes("held")) res(undefined);
    });
    child.once("exit", (code) => rej(new Error(`flock ${file} exited with ${code}: ${err}`)));
  });
  return {
    async release() {
      const gone = new Promise((r) => child.once("exit", r));
      child.stdin.end();
      await gone;
    },
  };
}

describe(
  "the host's page says what it could not take",
  { timeout: 420_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let rdv;
    /** @type {any} */ let target;
    /** @type {any} */ let browser;
    /** @type {any} */ let w;

    before(async () => {
      rdv = await startRdv();
      target = await startTarget({ env: { TR_RDV: rdv.url } });
      browser = await startBrowser();
      w = await openMain(browser, target);
      assert.equal((await invoke(target, "host_set_enabled", { enabled: true })).value?.hosting, true);
      await w.page.locator("[data-testid=engine-status][data-tone=ready]").waitFor({ timeout: BUSY_MS });
    });
    after(async () => {
      await browser?.close();
      await target?.close();
      await rdv?.close();
    });

    // The bell's list: the notification with this title, once it is there.
    const notification = async (title) => {
      const { page } = w;
      await page.locator("[data-action=notifications]").click();
      const item = page.locator(".notifications li", { hasText: title });
      await item.first().waitFor({ timeout: BUSY_MS });
      return item;
    };
    const closeSheet = () => w.page.locator(".scrim").click({ position: { x: 5, y: 5 } });

    it("a viewer whose session the access log cannot record is refused in words, and the page says why", async () => {
      const { page } = w;
      const id = await identityOf(target);
      const lock = await holdLock(join(target.home, ".config/tovak-remote/access.log"));
      const viewer = await startNode(rdv.url, ["view", id.deviceId, id.oneTimeCode, "10", "60"]);
      try {
        assert.equal(await viewer.line("error ", BUSY_MS), NOT_RECORDED);
        const item = await notification("was not let in: the session could not be recorded");
        assert.equal(await item.count(), 1);
        assert.match(await item.locator(".n-title").innerText(), /^.+ was not let in: the session could not be recorded$/);
        assert.equal(
          await item.locator(".n-body").innerText(),
          "This computer starts no session before it is in its access log, and this one could not be written there: another program holds the access log.",
        );
        await page.screenshot({ path: join(ARTIFACTS, "host-not-recorded.png") });
        await closeSheet();
      } finally {
        await viewer.close();
        await lock.release();
      }
      assert.match(
        target.stderr(),
        /refused device \d+: not_recorded \(its admission was not on disk within 3000 ms: another program holds the access log\)/,
      );
    });

    it("during a flood of requests a viewer reads that the host is busy, and the page says once that requests are being refused", async () => {
      const { page } = w;
      const id = await identityOf(target);
      const flood = await startNode(rdv.url, ["flood", id.deviceId, id.oneTimeCode, "120"]);
      try {
        await flood.line("flooding", BUSY_MS);
        // The host answers 48 requests at once; past that it refuses as busy.
        const item = await notification("Connection requests are being refused as busy");
        assert.equal(
          await item.locator(".n-body").innerText(),
          "This computer is answering 48 requests at once; the others are told it is busy and to try again in a moment.",
        );
        await page.screenshot({ path: join(ARTIFACTS, "host-refusing-busy.png") });
        await closeSheet();
        // A viewer that comes now hears the host is busy (or finds a place
        // just freed and gets in); it never hears that the host stopped
        // answering.
        /** @type {string[]} */ const heard = [];
        await until(
          async () => {
            const viewer = await startNode(rdv.url, ["view", id.deviceId, id.oneTimeCode, "1", "5"]);
            try {
              heard.push(
                await until(() => {
                  const l = viewer.lines.find((x) => x.startsWith("error ") || x.startsWith("live "));
                  return l === undefined ? null : l.startsWith("live ") ? "live" : l.slice("error ".length);
                }, "the viewer's connect"),
              );
            } finally {
              await viewer.close();
            }
            return heard.includes(BUSY);
          },
          () => `a viewer told the host is busy (heard: ${JSON.stringify(heard)})`,
        );
        assert.ok(!heard.includes(STOPPED), JSON.stringify(heard));
        assert.ok(
          heard.every((h) => h === BUSY || h === "live"),
          JSON.stringify(heard),
        );
        // More of the flood, and still said once.
        const offers = Number(await flood.line("offers ", BUSY_MS));
        await flood.line(`offers ${offers + 500}`, BUSY_MS);
        await page.locator("[data-action=notifications]").click();
        assert.equal(await page.locator(".notifications li", { hasText: "Connection requests are being refused as busy" }).count(), 1);
        await closeSheet();
      } finally {
        await flood.close();
      }

      // Switched to 中文, the page says both in Chinese.
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "Switch language to 中文" }).click();
      await page.locator("[data-action=notifications]").click();
      await page.locator(".notifications li", { hasText: "正在以忙碌为由拒绝连接请求" }).waitFor({ timeout: BUSY_MS });
      const notRecorded = page.locator(".notifications li", { hasText: "无法记录此会话" });
      await notRecorded.waitFor({ timeout: BUSY_MS });
      assert.equal(
        await notRecorded.locator(".n-body").innerText(),
        "本电脑只在会话记入访问日志后才开始会话，而此会话未能写入日志：另一个程序正占用访问日志。",
      );
      await page.screenshot({ path: join(ARTIFACTS, "host-refusals-zh.png") });
      assert.deepEqual(w.problems, []);
    });
  },
);
