// Two computers, where the viewer's program is stopped while it waits for
// the other computer's person: every question still waiting is answered at
// once ("Tovak Remote is closing."), the program is gone within two
// seconds, and the host sees the session end. Two real program instances
// through the rendezvous stand-in.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startComputers } from "./computers.mjs";
import { BUSY_MS, invoke } from "./harness.mjs";

const CLOSING = "Tovak Remote is closing.";
// As many as a session keeps open at once.
const ASKS = 4;

describe(
  "two computers: the viewer's program stops while questions wait",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;

    before(async () => {
      pc = await startComputers();
    });
    after(async () => {
      await pc?.close();
    });

    it("the viewer ends within 2 s of SIGTERM and every question waiting is answered", async () => {
      await pc.connect();
      const host = pc.host.w.page;
      const sessionId = await pc.viewer.w.page.locator("section.session[data-session]").first().getAttribute("data-session");
      assert.ok(sessionId);
      const asks = Array.from({ length: ASKS }, () =>
        invoke(pc.viewer.target, "files_share_ask", { sessionId }).catch((e) => ({ unanswered: String(e) })),
      );
      // The host's person is asked each time and answers none of them.
      const asked = async () => (await pc.host.w.seen()).split("\n").filter((l) => l.startsWith('{"event":"files://share-ask"')).length;
      const until = Date.now() + BUSY_MS;
      while ((await asked()) < ASKS && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      assert.equal(await asked(), ASKS, "the host's person was not asked every time");
      await host.getByTestId("share-ask").first().waitFor({ timeout: BUSY_MS });
      await host.screenshot({ path: pc.shot("stop-host-asked.png") });

      const ended = await pc.viewer.target.terminate();
      assert.ok(ended, "the viewer's program still ran 10 s after SIGTERM");
      console.log(`the viewer's program ended ${ended.ms} ms after SIGTERM, ${ASKS} questions waiting`);
      assert.ok(ended.ms < 2000, `it took ${ended.ms} ms`);
      assert.equal(ended.code, 0);
      for (const answer of await Promise.all(asks)) assert.deepEqual(answer, { ok: false, error: CLOSING });

      // The host sees the session end.
      await host.getByTestId("hosted-session").waitFor({ state: "detached", timeout: BUSY_MS });
      assert.deepEqual((await invoke(pc.host.target, "host_sessions")).value, []);
      await host.screenshot({ path: pc.shot("stop-host-after-viewer-stopped.png") });
    });
  },
);
