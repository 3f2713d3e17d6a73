// The harness's own waits against states that come late, as on a busy
// machine: an Xvfb that fails or stalls before one starts, and a host whose
// rendezvous service answers only after hosting was turned on; and its
// growable X server, which starts at the asked size, grows, and says why it
// did not start.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { GROWABLE_ROOM, identityOf, invoke, startGrowableX, startTarget, startXvfb } from "./harness.mjs";
import { startRdv } from "./peers.mjs";

// An "Xvfb" first on PATH while `run` runs: its first `bad` runs do
// `misbehave` (a shell command), later ones are the real server. The pids of
// its runs.
async function withMisbehavingXvfb(bad, misbehave, run) {
  const real = execFileSync("sh", ["-c", "command -v Xvfb"], { encoding: "utf8" }).trim();
  const dir = await mkdtemp(join(tmpdir(), "tr-fe-misbehaving-"));
  const runs = join(dir, "runs");
  await writeFile(
    join(dir, "Xvfb"),
    `#!/bin/sh\necho $$ >> '${runs}'\nif [ "$(wc -l < '${runs}')" -le ${bad} ]; then ${misbehave}; fi\nexec '${real}' "$@"\n`,
  );
  await chmod(join(dir, "Xvfb"), 0o700);
  const path = process.env.PATH;
  process.env.PATH = `${dir}:${path}`;
  try {
    await run();
    return (await readFile(runs, "utf8").catch(() => "")).split("\n").filter(Boolean).map(Number);
  } finally {
    process.env.PATH = path;
    await rm(dir, { recursive: true, force: true });
  }
}

const gone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
};

describe("the harness on a busy machine", { timeout: 300_000 }, () => {
  it("starts an Xvfb after tries that failed or stalled, and says why when none started", async () => {
    // The real server starts within a try's bound on a busy machine too.
    const cases = [
      { what: "taken once", bad: 1, misbehave: "echo '(EE) Server is already active for display 0' >&2; exit 1", tries: 3, eachMs: 15_000 },
      { what: "stalls once", bad: 1, misbehave: "exec sleep 600", tries: 3, eachMs: 15_000 },
      {
        what: "never starts",
        bad: 3,
        misbehave: "echo '(EE) no screens found' >&2; exit 1",
        tries: 3,
        eachMs: 15_000,
        told: "Xvfb, try 3 of 3: it ended (exit status 1) before it reported a display; it printed:\n(EE) no screens found",
      },
      {
        what: "always stalls",
        bad: 2,
        misbehave: "echo 'still starting' >&2; exec sleep 600",
        tries: 2,
        eachMs: 2_000,
        told: "Xvfb, try 2 of 2: it reported no display within 2000 ms; it printed:\nstill starting",
      },
    ];
    for (const c of cases) {
      /** @type {any} */ let xvfb = null;
      let failure = "";
      const runs = await withMisbehavingXvfb(c.bad, c.misbehave, async () => {
        try {
          xvfb = await startXvfb({ width: 64, height: 64 }, { tries: c.tries, eachMs: c.eachMs });
          execFileSync("xdpyinfo", ["-display", xvfb.display], { stdio: "ignore" });
        } catch (e) {
          failure = String(e);
        } finally {
          await xvfb?.close();
        }
      });
      if (c.told) assert.ok(failure.includes(c.told), `${c.what}: ${failure}`);
      else assert.equal(failure, "", c.what);
      assert.equal(runs.length, c.told ? c.bad : c.bad + 1, `${c.what}: runs`);
      // Every server of a failed try is gone.
      assert.deepEqual(
        runs.slice(0, c.bad).filter((pid) => !gone(pid)),
        [],
        `${c.what}: a failed try's server still runs`,
      );
    }
  });

  it(
    "reads a host's ID and code once its rendezvous service has registered it, not before",
    { skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
    async () => {
      // The service comes up on its port only after hosting was turned on.
      const server = createServer();
      await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
      const port = /** @type {import("node:net").AddressInfo} */ (server.address()).port;
      await new Promise((r) => server.close(() => r(undefined)));
      const target = await startTarget({ env: { TR_RDV: `http://127.0.0.1:${port}` } });
      /** @type {any} */ let rdv = null;
      try {
        assert.equal((await invoke(target, "host_set_enabled", { enabled: true })).value?.hosting, true);
        const identity = identityOf(target);
        await new Promise((r) => setTimeout(r, 2000));
        rdv = await startRdv({ port });
        const { deviceId, oneTimeCode } = await identity;
        const held = await fetch(`${rdv.url}/test/code?device=${deviceId}`).then((r) => r.json());
        assert.equal(oneTimeCode, held.code, "the code is the one the service holds");
      } finally {
        await target.close();
        await rdv?.close();
      }
    },
  );

  it("starts a growable X server at the asked size that grows through RandR, and says why one did not start", async () => {
    /** @param {string} display */
    const size = (display) => {
      const m = /current (\d+) x (\d+)/.exec(execFileSync("xrandr", ["-q"], { env: { ...process.env, DISPLAY: display } }).toString());
      return { width: Number(m?.[1]), height: Number(m?.[2]) };
    };
    // A size with no built-in mode, grown as virtual displays grow it, then to all its room.
    const x = await startGrowableX({ width: 1366, height: 768 });
    try {
      assert.deepEqual(size(x.display), { width: 1366, height: 768 });
      for (const grown of [{ width: 1366 + 3840, height: 2160 }, GROWABLE_ROOM]) {
        execFileSync("xrandr", ["--fb", `${grown.width}x${grown.height}`], { env: { ...process.env, DISPLAY: x.display } });
        assert.deepEqual(size(x.display), grown);
      }
    } finally {
      await x.close();
    }
    const cases = [
      // Xorg ends, and only its log says why.
      {
        asked: { width: 40000, height: 1000 },
        told: [
          "Xorg, try 1 of 1: it ended (exit status 1) before it reported a display",
          "its log's errors:\n",
          "(EE) DUMMY(0): Virtual width (40000) is too large for the hardware (max 32767)",
        ],
      },
      // Xorg would start at a size of its own choosing.
      { asked: { width: 0, height: 720 }, told: ["Xorg: no screen is 0x720"] },
    ];
    for (const c of cases) {
      const failure = await startGrowableX(c.asked, { tries: 1 }).then(
        async (started) => {
          await started.close();
          return "it started";
        },
        (e) => String(e),
      );
      for (const told of c.told) assert.ok(failure.includes(told), `${JSON.stringify(c.asked)}: ${failure}`);
    }
  });
});
