// The other processes of a two-computer browser test, all on 127.0.0.1: the
// stand-in rendezvous service and headless engine nodes (a host that counts
// the input it takes, or a viewer), from the build folder of TR_APP_BIN.
import { spawn } from "node:child_process";
import { createPrivateKey, createPublicKey, randomBytes } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { BUSY_MS, asPersonRuns } from "./harness.mjs";

export function buildDir() {
  const bin = process.env.TR_APP_BIN;
  if (!bin) throw new Error("TR_APP_BIN is not set");
  return resolve(dirname(bin), "..");
}

// A child whose stdout is read as lines.
function lineProcess(file, args, env) {
  const child = spawn(...asPersonRuns(file, args), { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  let partial = "";
  let stderr = "";
  /** @type {Array<() => void>} */
  const waiters = [];
  let exited = false;
  child.stdout.on("data", (d) => {
    partial += d.toString();
    for (let nl = partial.indexOf("\n"); nl >= 0; nl = partial.indexOf("\n")) {
      lines.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
    }
    for (const w of waiters.splice(0)) w();
  });
  child.stderr.on("data", (d) => {
    stderr += d.toString();
  });
  child.on("exit", () => {
    exited = true;
    for (const w of waiters.splice(0)) w();
  });
  let read = 0;
  return {
    child,
    lines,
    stderr: () => stderr,
    // The rest of the next line (after the last one taken) that starts with
    // `prefix`; earlier lines are passed over.
    async line(prefix, timeoutMs = 60_000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        for (; read < lines.length; read++) {
          if (lines[read].startsWith(prefix)) return lines[read++].slice(prefix.length);
        }
        const left = deadline - Date.now();
        if (left <= 0 || exited) {
          throw new Error(
            `${file}: no line "${prefix}…" within ${timeoutMs} ms; stdout:\n${lines.join("\n")}\nstderr:\n${stderr.slice(-3000)}`,
          );
        }
        await new Promise((r) => {
          waiters.push(() => r(undefined));
          setTimeout(r, Math.min(left, 250));
        });
      }
    },
    send(text) {
      child.stdin.write(`${text}\n`);
    },
    async close() {
      if (!exited) {
        child.stdin.end();
        const done = new Promise((r) => child.once("exit", r));
        const timer = setTimeout(() => child.kill("SIGTERM"), 15_000);
        await done;
        clearTimeout(timer);
      }
    },
  };
}

/** @param {{ port?: number }} [opts] the port to serve on (default: one the system picks) */
export async function startRdv({ port } = {}) {
  const p = lineProcess(join(buildDir(), "tests/support/rdv-service/tr-rdv-test-service"), port ? ["--port", String(port)] : [], {});
  const url = await new Promise((res, rej) => {
    const t0 = Date.now();
    const poll = () => {
      if (p.lines.length > 0) return res(p.lines[0].trim());
      if (Date.now() - t0 > BUSY_MS) return rej(new Error(`the rendezvous stand-in printed no address: ${p.stderr()}`));
      setTimeout(poll, 50);
    };
    poll();
  });
  return {
    url,
    // Stops the service where it stands, or lets it go on: a frozen service
    // takes connections (the system still completes them) and answers nothing.
    freeze(frozen = true) {
      p.child.kill(frozen ? "SIGSTOP" : "SIGCONT");
    },
    // The service's answers come one byte at a time ("drip") or at once ("normal").
    /** @param {"drip" | "normal"} mode */
    async answering(mode) {
      const r = await fetch(`${url}/test/answering`, { method: "POST", body: mode });
      if (!r.ok) throw new Error(`the rendezvous stand-in refused answering ${mode}: ${r.status}`);
    },
    async close() {
      p.child.kill("SIGCONT");
      p.child.kill("SIGTERM");
      await new Promise((r) => {
        p.child.once("exit", r);
        setTimeout(r, 5000);
      });
    },
  };
}

// A new device identity: the seed as the key file holds it and the Ed25519
// public key (lower-case hex) the other side sees.
export function newDeviceKey() {
  const seed = randomBytes(32);
  const der = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
  const jwk = createPublicKey(createPrivateKey({ key: der, format: "der", type: "pkcs8" })).export({ format: "jwk" });
  return { seedHex: seed.toString("hex"), publicHex: Buffer.from(/** @type {string} */ (jwk.x), "base64url").toString("hex") };
}

/**
 * A headless engine node with its own data folder: `host` or `view ID CODE FRAMES [WAIT_S]`;
 * opts.seedHex gives it that device key.
 * @returns {Promise<ReturnType<typeof lineProcess> & { dir: string }>}
 */
export async function startNode(rdvUrl, args, opts = {}) {
  const dir = await mkdtemp(join(tmpdir(), "tr-fe-node-"));
  if (opts.seedHex) await writeFile(join(dir, "device.key"), `${opts.seedHex}\n`, { mode: 0o600 });
  const p = lineProcess(join(buildDir(), "tests/support/tr-engine-node/tr-engine-node"), [dir, rdvUrl, ...args], opts.env ?? {});
  const close = p.close;
  return Object.assign(p, {
    dir,
    async close() {
      await close();
      await rm(dir, { recursive: true, force: true });
    },
  });
}

/**
 * A black window over the whole of `display` with a white square of `side`
 * pixels in its middle, shown until closed.
 */
export async function showSquare(display, side) {
  const p = lineProcess("/usr/bin/python3", [join(import.meta.dirname, "square_window.py"), String(side)], { DISPLAY: display });
  await p.line("shown", BUSY_MS);
  return {
    async close() {
      p.child.kill("SIGTERM");
      await new Promise((r) => {
        p.child.once("exit", r);
        setTimeout(r, 5000);
      });
    },
  };
}
