// The settings page against the bridge stand-in, in Debian's chromium: what
// a person sees of the unattended-access section when something is refused.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, startBrowser, startTarget, watchedPage } from "./harness.mjs";

describe("settings against the stand-in", { timeout: 120_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;

  before(async () => {
    target = await startTarget({ standin: true });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  async function open(query) {
    const w = await watchedPage(browser.context);
    await w.page.goto(target.url(query));
    const skip = w.page.getByRole("button", { name: "Skip" });
    if (await skip.isVisible({ timeout: 1500 }).catch(() => false)) await skip.click();
    return w;
  }

  // Whether `said` is in the window and right under `field`.
  async function besideField(page, field, said) {
    const f = await field.boundingBox();
    const s = await said.boundingBox();
    const view = page.viewportSize();
    assert.ok(f && s && view, "both are shown");
    assert.ok(s.y >= 0 && s.y + s.height <= view.height, `the message is out of view: ${JSON.stringify({ s, view })}`);
    const gap = s.y - (f.y + f.height);
    assert.ok(gap >= 0 && gap < 60, `the message is ${gap} px from its field`);
  }

  it("a bad Wake-on-LAN address is said beside its field, in view, and nothing is sent", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const field = page.getByRole("textbox", { name: "MAC address of the computer to wake" });
    await field.scrollIntoViewIfNeeded();
    await field.fill("zz:11");
    await page.getByRole("button", { name: "Wake", exact: true }).click();
    const said = page.getByRole("alert").filter({ hasText: "Enter a MAC address like 00:11:22:aa:bb:cc (not a group address)." });
    await said.waitFor();
    await besideField(page, field, said);
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    await page.screenshot({ path: join(ARTIFACTS, "settings-wol-bad-mac.png") });
    assert.equal(target.standin.calls.filter((c) => c.cmd === "unattended_wol_wake").length, 0);
    // A good address goes to the program, and the message goes away.
    await field.fill("AA-BB-CC-DD-EE-0F");
    assert.equal(await said.count(), 0);
    await page.getByRole("button", { name: "Wake", exact: true }).click();
    await page.getByText("Sent to 2 targets (612 bytes)").waitFor();
    assert.deepEqual(target.standin.state.woken, ["aa:bb:cc:dd:ee:0f"]);
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });
});
