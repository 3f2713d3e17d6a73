// Virtual displays against the real program on an X server whose screen
// grows as they are added (Xorg, as a desktop's does; Xvfb's cannot): one
// made for an id that names no live session is refused and nothing is made;
// a program killed outright leaves its two on the screen, and the next start
// removes them and gives the screen back its size, while those of a second
// program that still runs stay.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { identityOf, invoke, startGrowableX, startTarget, until } from "./harness.mjs";

// The screen's size and this program's monitors on it, as xrandr reads them.
function screen(display) {
  const env = { ...process.env, DISPLAY: display };
  const size = /current (\d+) x (\d+)/.exec(execFileSync("xrandr", ["-q"], { env }).toString());
  const monitors = execFileSync("xrandr", ["--listmonitors"], { env })
    .toString()
    .split("\n")
    .map((l) => /^\s*\d+: [+*]*(TOVAK-VIRTUAL-\S+) (\d+)\/\d+x(\d+)\/\d+\+(\d+)\+\d+/.exec(l))
    .filter((m) => m !== null)
    .map((m) => ({ width: Number(m[2]), height: Number(m[3]), x: Number(m[4]), name: m[1] }));
  return { width: Number(size?.[1]), height: Number(size?.[2]), monitors };
}

async function loopbackSession(target) {
  const { deviceId } = await identityOf(target);
  const connected = await invoke(target, "connect", { req: { deviceId, secret: "", secretKind: "oneTimeCode" } });
  assert.equal(connected.ok, true, JSON.stringify(connected));
  return connected.value.sessionId;
}

async function addVirtual(target, sessionId, width, height) {
  return invoke(target, "display_virtual_add", { sessionId, width, height, refreshHz: 60 });
}

describe(
  "virtual displays of a program that dies",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let x;
    /** @type {any[]} */ const programs = [];
    const start = async () => {
      /** @type {any} */ const t = await startTarget({ env: { DISPLAY: x.display } });
      programs.push(t);
      return t;
    };

    before(async () => {
      x = await startGrowableX({ width: 1280, height: 1024 });
    });
    after(async () => {
      for (const p of programs) await p.close();
      await x?.close();
    });

    it("refuses one for no live session, and a new start removes what a killed program left, leaving a living one's", async () => {
      assert.deepEqual(screen(x.display), { width: 1280, height: 1024, monitors: [] });

      // The second program, which stays: its display sits right of the desktop.
      const living = await start();
      const livingSession = await loopbackSession(living);
      const kept = await addVirtual(living, livingSession, 640, 480);
      assert.equal(kept.ok, true, JSON.stringify(kept));

      const dying = await start();
      const invented = await addVirtual(dying, "not-a-session", 1920, 1080);
      assert.deepEqual(invented, { ok: false, error: "No session by that ID is open on this computer." });
      assert.equal(screen(x.display).monitors.length, 1, "nothing was made for it");
      const session = await loopbackSession(dying);
      for (const [w, h] of [
        [1920, 1080],
        [800, 600],
      ]) {
        const made = await addVirtual(dying, session, w, h);
        assert.equal(made.ok, true, JSON.stringify(made));
      }
      const full = screen(x.display);
      assert.equal(full.width, 1280 + 640 + 1920 + 800);
      assert.equal(full.height, 1080);
      assert.equal(full.monitors.length, 3);

      // Killed outright, as a crash or the OOM killer would.
      await dying.kill9();
      assert.equal(screen(x.display).monitors.length, 3, "the X server keeps them after their maker is gone");

      await start();
      // Its displays go first, then the screen shrinks back: the state waited for is both.
      /** @type {any} */ let seen = null;
      const back = await until(() => {
        seen = screen(x.display);
        return seen.monitors.length === 1 && seen.width === 1280 + 640 && seen.height === 1024 ? seen : null;
      }, "the dead program's virtual displays removed at the next start and the screen given back its size").catch((e) =>
        assert.fail(`${e.message}; the screen last read ${JSON.stringify(seen)}`),
      );
      assert.deepEqual(back, {
        width: 1280 + 640,
        height: 1024,
        monitors: [{ width: 640, height: 480, x: 1280, name: back.monitors[0].name }],
      });
      // The living one's is still its own: the program that made it still lists it as virtual.
      const listed = (await invoke(living, "display_list", { sessionId: livingSession })).value;
      assert.equal(listed.filter((d) => d.isVirtual).length, 1, JSON.stringify(listed));
    });
  },
);
