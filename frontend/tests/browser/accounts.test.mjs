// The address book's accounts in Debian's chromium against two real program
// instances (two computers) whose account calls go to the loopback stand-in:
// sign-up, a TOTP second factor computed here from the key the page shows,
// sign-in by emailed code and recovery code, a QR sign-in one computer
// approves for the other, the sealed book, and sharing an entry with another
// account. No account token may reach a page.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import os from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  BUSY_MS,
  acctServiceBuilt,
  ARTIFACTS,
  assertNothingLeaked,
  englishIn,
  invoke,
  startAcctService,
  startBrowser,
  startTarget,
  watchedPage,
  identityOf,
  skipTour,
} from "./harness.mjs";
import { startProgramsAtBrokenServices } from "./broken_services.mjs";
import { startRdv } from "./peers.mjs";

const A = { email: "ana@example.test", password: "a long password" };
const B = { email: "ben@example.test", password: "another password" };
const TOKEN = /\bact_(pending_)?[0-9a-f]{8}/;

// RFC 6238 with the authenticator defaults: HMAC-SHA1, 30 s, 6 digits.
function totp(base32, at = Date.now()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of base32.replace(/[\s=]/g, "").toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from((bits.match(/.{8}/g) ?? []).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const at4 = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(at4) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

describe(
  "accounts against two real programs",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN || !acctServiceBuilt() ? "needs TR_APP_BIN and the account stand-in" : false },
  () => {
    /** @type {any} */ let service;
    /** @type {any} */ let one;
    /** @type {any} */ let two;
    /** @type {any} */ let browser;
    const watched = [];

    before(async () => {
      service = await startAcctService();
      [one, two] = await Promise.all([
        startTarget({ env: { TR_RDV_URL: service.base } }),
        startTarget({ env: { TR_RDV_URL: service.base } }),
      ]);
      browser = await startBrowser();
    });
    after(async () => {
      await browser?.close();
      await one?.close();
      await two?.close();
      await service?.close();
    });

    async function bookPage(target) {
      const w = await watchedPage(browser.context);
      watched.push(w);
      await w.page.goto(target.url("?window=main&screen=addressBook"));
      return w;
    }
    const shot = (page, name) => page.screenshot({ path: join(ARTIFACTS, `accounts-${name}.png`), fullPage: true });
    async function signInWithPassword(page, who) {
      const card = page.getByTestId("sign-in");
      await card.getByRole("tab", { name: "Password" }).click();
      await card.getByLabel("Email").fill(who.email);
      await card.getByLabel("Password", { exact: true }).fill(who.password);
      await card.getByRole("button", { name: "Sign in" }).click();
    }
    const signedInAs = (page, who) => page.getByText(`Signed in as ${who.email}`).waitFor({ timeout: BUSY_MS });

    it("signs up, turns on TOTP, signs in again with a generated code, an emailed code and a recovery code, and turns TOTP off", async () => {
      const { page } = await bookPage(one);
      const card = page.getByTestId("sign-in");
      await card.waitFor({ timeout: BUSY_MS });
      await shot(page, "signed-out");
      await card.getByRole("tab", { name: "Create account" }).click();
      await card.getByLabel("Email").fill(A.email);
      await card.getByLabel(/^Password/).fill(A.password);
      await card.getByRole("button", { name: "Create account" }).click();
      await signedInAs(page, A);
      // Signing in bound this computer to the account.
      await page.getByTestId("account-devices").locator(".list-row").first().waitFor({ timeout: BUSY_MS });

      const security = page.getByTestId("account-security");
      await security.getByRole("button", { name: "Turn on" }).click();
      const secret = await security.getByTestId("totp-secret").innerText();
      await shot(page, "totp-setup");
      await security.getByLabel("Code").fill("000000");
      await security.getByRole("button", { name: "Confirm" }).click();
      await security.getByRole("alert").filter({ hasText: "That code is wrong. Check it and try again." }).waitFor({ timeout: BUSY_MS });
      await security.getByLabel("Code").fill(totp(secret));
      await security.getByRole("button", { name: "Confirm" }).click();
      const codes = security.getByTestId("recovery-codes").locator("li");
      await codes.first().waitFor({ timeout: BUSY_MS });
      assert.equal(await codes.count(), 8);
      const recovery = await codes.first().innerText();
      await shot(page, "recovery-codes");
      await security.getByRole("button", { name: "Done" }).click();
      await security.getByText("Two-step sign-in is on. 8 recovery codes left.").waitFor({ timeout: BUSY_MS });

      await page.getByRole("button", { name: "Sign out" }).first().click();
      // A wrong password is the 401 text.
      await signInWithPassword(page, { ...A, password: "not the password" });
      await page.getByText("Email or password is wrong.").waitFor({ timeout: BUSY_MS });
      await signInWithPassword(page, A);
      const second = page.getByTestId("second-factor");
      await second.waitFor({ timeout: BUSY_MS });
      // A wrong second-factor code is said as such, not as a wrong password.
      await second.getByLabel("Code").fill("000000");
      await second.getByRole("button", { name: "Verify" }).click();
      await second.getByRole("alert").filter({ hasText: "That code is wrong. Check it and try again." }).waitFor({ timeout: BUSY_MS });
      await shot(page, "second-factor-wrong");
      const used = totp(secret);
      await second.getByLabel("Code").fill(used);
      await second.getByRole("button", { name: "Verify" }).click();
      await signedInAs(page, A);

      // The same code again is refused as used, in words of its own.
      await page.getByRole("button", { name: "Sign out" }).first().click();
      await signInWithPassword(page, A);
      await second.waitFor({ timeout: BUSY_MS });
      await second.getByLabel("Code").fill(used);
      await second.getByRole("button", { name: "Verify" }).click();
      await second
        .getByRole("alert")
        .filter({ hasText: "That code was already used. Wait for the next code and try again." })
        .waitFor({ timeout: BUSY_MS });
      assert.equal(await page.getByText("Email or password is wrong.").count(), 0);
      await shot(page, "second-factor");
      await second.getByRole("button", { name: "Cancel" }).click();

      // An emailed code, then the second factor by a recovery code.
      await card.getByRole("tab", { name: "Email code" }).click();
      await card.getByLabel("Email").fill(A.email);
      await card.getByRole("button", { name: "Email me a code" }).click();
      await card.getByText(`We sent a code to ${A.email}.`).waitFor({ timeout: BUSY_MS });
      const { code } = await (await fetch(`${service.base}/test/mailbox?email=${encodeURIComponent(A.email)}`)).json();
      await card.getByLabel("Code").fill(code);
      await card.getByRole("button", { name: "Sign in" }).click();
      await second.getByLabel("Code").fill(recovery);
      await second.getByRole("button", { name: "Verify" }).click();
      await signedInAs(page, A);
      await page.getByTestId("account-security").getByText("7 recovery codes left.", { exact: false }).waitFor({ timeout: BUSY_MS });
      const activity = page.getByTestId("account-activity");
      await activity.getByText("signed in (emailed code and TOTP)").waitFor({ timeout: BUSY_MS });
      await activity.getByRole("tab", { name: "Audit" }).click();
      await activity.getByText("turned on two-step sign-in").waitFor({ timeout: BUSY_MS });
      await shot(page, "signed-in");

      // New recovery codes, then two-step sign-in off, each on a current code.
      const on = page.getByTestId("account-security");
      await on.getByLabel("Code").fill(totp(secret));
      await on.getByRole("button", { name: "New recovery codes" }).click();
      await on.getByTestId("recovery-codes").locator("li").first().waitFor({ timeout: BUSY_MS });
      await on.getByRole("button", { name: "Done" }).click();
      await on.getByText("8 recovery codes left.", { exact: false }).waitFor({ timeout: BUSY_MS });
      await on.getByLabel("Code").fill(totp(secret));
      await on.getByRole("button", { name: "Turn off" }).click();
      await on.getByText("Two-step sign-in is off.").waitFor({ timeout: BUSY_MS });

      // In Chinese the account's sign-ins and activity are Chinese too.
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "Switch language to 中文" }).click();
      await activity.getByRole("tab", { name: "历史" }).click();
      await activity.getByText("登录（邮件验证码和两步验证码）").waitFor({ timeout: BUSY_MS });
      await activity.getByRole("tab", { name: "审计" }).click();
      await activity.getByText("关闭了两步登录").waitFor({ timeout: BUSY_MS });
      await shot(page, "signed-in-zh");
      assert.deepEqual(await englishIn(page.locator("section.page"), [os.hostname()]), [], "English on the account page in Chinese");
      await page.keyboard.press("Control+K");
      await page.getByRole("option", { name: "将语言切换为 English" }).click();
      await page.getByText(`Signed in as ${A.email}`).waitFor();
    });

    it("signs the second computer in with a QR code the first one approves", async () => {
      const { page } = await bookPage(two);
      const card = page.getByTestId("sign-in");
      await card.getByRole("tab", { name: "QR code" }).click();
      await card.getByRole("button", { name: "Show sign-in code" }).click();
      const code = await card.getByTestId("qr-code").innerText();
      assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
      await shot(page, "qr-waiting");

      const first = watched[0].page;
      const approve = first.getByTestId("qr-approve");
      await approve.getByLabel("Sign-in code").fill("ZZZZ-ZZZZ");
      await approve.getByRole("button", { name: "Approve" }).click();
      await approve
        .getByText("That sign-in code is unknown or has expired. Check the code on the other screen.")
        .waitFor({ timeout: BUSY_MS });
      await approve.getByLabel("Sign-in code").fill(code.toLowerCase());
      await approve.getByRole("button", { name: "Approve" }).click();
      await approve.getByText("The other computer is signed in.").waitFor({ timeout: BUSY_MS });
      await signedInAs(page, A);
      await page.getByTestId("account-sessions").getByText("QR code").waitFor({ timeout: BUSY_MS });
      await page.getByTestId("account-devices").locator(".list-row").nth(1).waitFor({ timeout: BUSY_MS });
      await shot(page, "qr-signed-in");

      // The first computer signs the second one out; the second finds out at its next call.
      await first.reload();
      const groups = first.getByTestId("account-groups");
      await groups.getByLabel("New group").fill("Office");
      await groups.getByRole("button", { name: "Add group" }).click();
      await groups.locator(".list-row").filter({ hasText: "Office" }).waitFor({ timeout: BUSY_MS });
      const sessions = first.getByTestId("account-sessions");
      await sessions.getByText("QR code").waitFor({ timeout: BUSY_MS });
      await sessions.locator(".list-row").filter({ hasText: "QR code" }).getByRole("button", { name: "Sign out" }).click();
      await sessions.getByText("QR code").waitFor({ state: "detached", timeout: BUSY_MS });
      await page.getByTestId("account-groups").getByLabel("New group").fill("Lab");
      await page.getByTestId("account-groups").getByRole("button", { name: "Add group" }).click();
      await page.getByTestId("sign-in").waitFor({ timeout: BUSY_MS });
    });

    it("keeps the book sealed, and shares an entry that the other account then sees", async () => {
      // The second computer becomes Ben's; it stays bound to Ana's account.
      const ben = watched[1].page;
      const card = ben.getByTestId("sign-in");
      await card.getByRole("tab", { name: "Create account" }).click();
      await card.getByLabel("Email").fill(A.email);
      await card.getByLabel(/^Password/).fill(B.password);
      await card.getByRole("button", { name: "Create account" }).click();
      await ben.getByText("That account already exists, or the device belongs to another account.").waitFor({ timeout: BUSY_MS });
      await card.getByLabel("Email").fill(B.email);
      await card.getByLabel(/^Password/).fill(B.password);
      await card.getByRole("button", { name: "Create account" }).click();
      await signedInAs(ben, B);
      await ben.getByText("That account already exists, or the device belongs to another account.").waitFor({ timeout: BUSY_MS });

      const ana = watched[0].page;
      const locked = ana.getByTestId("book-locked");
      // A new account's book is made with the password chosen here, and the page says so.
      await locked
        .getByText("You have no address book yet. Choose a password for it and press Create the book.", { exact: false })
        .waitFor();
      await locked.getByLabel("Book password").fill("correct horse");
      await locked.getByRole("button", { name: "Create the book" }).click();
      const book = ana.getByTestId("book");
      await book.getByRole("button", { name: "Add" }).click({ timeout: BUSY_MS });
      const form = ana.getByTestId("book-entry-form");
      await form.getByLabel("Name").fill("Office desktop");
      await form.getByLabel("Device ID").fill("123 456 789");
      await form.getByRole("button", { name: "Save" }).click();
      const entries = book.getByTestId("book-entries");
      await entries.filter({ hasText: "Office desktop" }).waitFor({ timeout: BUSY_MS });
      // What the server holds is sealed: the name is not in it. Beside the
      // entry it holds the sealed mark that the book was made.
      const stored = await invoke(one, "accounts_http", { method: "GET", path: "/v1/acct/book" });
      assert.equal(stored.ok, true, stored.error);
      assert.deepEqual(stored.value.entries.map((e) => e.id === "book-made").sort(), [false, true]);
      assert.ok(!JSON.stringify(stored.value).includes("Office"));

      // Another password derives another key, under which no entry opens:
      // the page says the password does not open the book, and the book
      // stays locked, so nothing can be sealed with it.
      await book.getByRole("button", { name: "Lock" }).click();
      const field = locked.getByLabel("Book password");
      const wrong = locked
        .getByRole("alert")
        .filter({ hasText: "This password does not open the book: none of its entries opens with it." });
      for (const typed of ["wrong password", ""]) {
        await field.fill(typed);
        await locked.getByRole("button", { name: "Unlock" }).click();
        await wrong.waitFor({ timeout: BUSY_MS });
        assert.equal(await field.getAttribute("aria-invalid"), "true");
        assert.equal(await book.count(), 0, "the book stays closed");
        const seal = await invoke(one, "accounts_seal", { aad: "probe", plain: "x" });
        assert.match(String(seal.error), /^423 /, "the program holds no key");
      }
      await shot(ana, "book-wrong-password");
      await field.fill("correct horse");
      await locked.getByRole("button", { name: "Unlock" }).click();
      await entries.filter({ hasText: "Office desktop" }).waitFor({ timeout: BUSY_MS });

      await entries.getByRole("button", { name: "Share" }).click();
      const share = ana.getByTestId("book-share-form");
      // Before anything is sent the form says, in the page's language, that a
      // shared entry is readable by the service; its Share button names it.
      const told = {
        en: "A shared entry is not sealed: its name, device ID and note can be read by the account service as well as by the person you share it with.",
        zh: "共享的条目不加密：除了接收者，账户服务也能读取它的名称、设备 ID 和备注。",
      };
      const language = async (option) => {
        await ana.keyboard.press("Control+K");
        await ana.getByRole("option", { name: option }).click();
      };
      for (const lang of /** @type {const} */ (["en", "zh"])) {
        if (lang === "zh") await language("Switch language to 中文");
        const hint = share.getByText(told[lang], { exact: true });
        await hint.waitFor({ timeout: BUSY_MS });
        const send = share.getByRole("button", { name: lang === "en" ? "Share" : "共享", exact: true });
        assert.equal(await send.getAttribute("aria-describedby"), await hint.getAttribute("id"));
        await shot(ana, `book-share-${lang}`);
      }
      assert.deepEqual(await englishIn(share), [], "English in the share form in Chinese");
      await language("将语言切换为 English");
      await share.getByText(told.en, { exact: true }).waitFor({ timeout: BUSY_MS });
      const before = await invoke(one, "accounts_http", { method: "GET", path: "/v1/acct/shares" });
      assert.deepEqual(before.value?.outgoing, [], "nothing is shared before Share is pressed");
      await share.getByLabel("Share with (email)").fill("nobody@example.test");
      await share.getByRole("button", { name: "Share" }).click();
      await book.getByText("No such account or device.").waitFor({ timeout: BUSY_MS });
      await share.getByLabel("Share with (email)").fill(B.email);
      await share.getByRole("button", { name: "Share" }).click();
      await book.getByText(`Shared Office desktop with ${B.email}.`).waitFor({ timeout: BUSY_MS });
      await ana.getByTestId("shares-outgoing").getByText(`with ${B.email}`).waitFor({ timeout: BUSY_MS });
      await shot(ana, "book-shared");

      await ben.reload();
      const incoming = ben.getByTestId("shares-incoming");
      await incoming.getByText("Office desktop").waitFor({ timeout: BUSY_MS });
      await incoming.getByText("123 456 789").waitFor();
      await incoming.getByText(`from ${A.email}`).waitFor();
      await shot(ben, "shared-with-me");
    });

    it("never hands an account token to a page, its storage, an event or a command answer", async () => {
      const answers = [];
      for (const target of [one, two]) {
        for (const path of ["me", "sessions", "devices", "shares", "history", "audit", "capabilities"])
          answers.push(await invoke(target, "accounts_http", { method: "GET", path: `/v1/acct/${path}` }));
      }
      // The answers were read: a token cannot hide behind a failed call.
      assert.ok(
        answers.every((a) => a.ok),
        JSON.stringify(answers.filter((a) => !a.ok)),
      );
      await assertNothingLeaked(watched, [TOKEN], JSON.stringify(answers));
      for (const w of watched) {
        assert.deepEqual(await w.cspViolations(), [], "CSP violations");
        assert.deepEqual(w.problems, [], "console errors");
      }
    });
  },
);

describe(
  "this computer in the address book, with the account service and the rendezvous service at separate addresses",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN || !acctServiceBuilt() ? "needs TR_APP_BIN and the account stand-in" : false },
  () => {
    /** @type {any} */ let service;
    /** @type {any} */ let rdv;
    /** @type {any} */ let target;
    /** @type {any} */ let browser;

    before(async () => {
      [service, rdv] = await Promise.all([startAcctService(), startRdv()]);
      target = await startTarget({ env: { TR_RDV: rdv.url, TR_RDV_URL: service.base } });
      browser = await startBrowser();
    });
    after(async () => {
      await browser?.close();
      await target?.close();
      await service?.close();
      await rdv?.close();
    });

    it("lists this computer by the ID its rendezvous service gave it, the one Home shows", async () => {
      const me = await identityOf(target);
      const w = await watchedPage(browser.context);
      const { page } = w;
      await page.goto(target.url("?window=main&screen=addressBook"));
      const card = page.getByTestId("sign-in");
      await card.getByRole("tab", { name: "Create account" }).click();
      await card.getByLabel("Email").fill("cai@example.test");
      await card.getByLabel(/^Password/).fill("a third password");
      await card.getByRole("button", { name: "Create account" }).click();
      await page.getByText("Signed in as cai@example.test").waitFor({ timeout: BUSY_MS });
      const devices = page.getByTestId("account-devices");
      await devices.locator(".list-row").first().waitFor({ timeout: BUSY_MS });
      await devices.screenshot({ path: join(ARTIFACTS, "accounts-this-computer.png") });
      const rows = await devices.locator(".list-row").allInnerTexts();
      const grouped = me.deviceId.replace(/(\d{3})(\d{3})(\d{3})/, "$1 $2 $3");
      assert.ok(
        rows.some((r) => r.includes("this computer") && r.includes(grouped)),
        `this computer is not listed as ${grouped}: ${JSON.stringify(rows)}`,
      );
      assert.deepEqual(w.problems, [], "console errors");

      // A page with nothing kept (another browser, the address opened anew)
      // still knows this computer: the program says what it is at the service.
      for (const [lang, self] of [
        ["en", "this computer"],
        ["zh", "本机"],
      ]) {
        await page.evaluate(() => localStorage.clear());
        await page.goto(target.url(`?window=main&screen=addressBook&lang=${lang}`));
        await skipTour(page, lang === "en" ? "Skip" : "跳过");
        await devices.locator(".list-row").filter({ hasText: self }).waitFor({ timeout: BUSY_MS });
        const fresh = await devices.locator(".list-row").allInnerTexts();
        assert.ok(
          fresh.some((r) => r.includes(self) && r.includes(grouped)),
          `with nothing kept, this computer is not listed as ${grouped}: ${JSON.stringify(fresh)}`,
        );
        await devices.screenshot({ path: join(ARTIFACTS, `accounts-this-computer-fresh-${lang}.png`) });
      }
      await page.close();
    });
  },
);

// An account service that cannot be reached, each way it can fail on the
// way (nothing listens, no such name, a portal's page answers, it takes the
// call and says nothing): Sign in says which, in the page's language, once,
// with the library's text only under Details.
describe(
  "signing in to an account service that cannot be reached",
  { timeout: 300_000, skip: !process.env.TR_APP_BIN && "needs TR_APP_BIN" },
  () => {
    /** @type {any} */ let broken;
    /** @type {any} */ let browser;

    before(async () => {
      broken = await startProgramsAtBrokenServices("TR_RDV_URL");
      browser = await startBrowser();
    });
    after(async () => {
      await browser?.close();
      await broken?.close();
    });

    it("says why for each, once, in English and 中文", async () => {
      await broken.inBothLanguages(
        async (
          /** @type {any} */ { what, target },
          /** @type {"en" | "zh"} */ lang,
          /** @type {string} */ said,
          /** @type {string} */ name,
        ) => {
          const w = await watchedPage(browser.context);
          const { page } = w;
          await page.goto(target.url(`?window=main&screen=addressBook&lang=${lang}`));
          await skipTour(page, lang === "en" ? "Skip" : "跳过");
          const alerts = page.getByRole("alert");
          // The page's own read of the account, made as it opened, met it first.
          await alerts.filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
          const card = page.getByTestId("sign-in");
          await card.locator("input[type=email]").fill("ana@example.test");
          await card.locator("input[type=password]").fill("a long password");
          const answered = page.waitForResponse(
            (r) => r.url().includes("/invoke") && (r.request().postData() ?? "").includes("/v1/acct/login"),
            { timeout: BUSY_MS },
          );
          await card.locator("form button[type=submit]").click();
          await answered;
          await alerts.filter({ hasText: said }).waitFor({ timeout: BUSY_MS });
          assert.deepEqual(await alerts.allInnerTexts(), [said], `${what}, ${lang}`);
          const details = page.getByTestId("error-details");
          assert.equal(await details.count(), 1, `${what}, ${lang}: one Details`);
          const technical = (await details.locator("p").textContent()) ?? "";
          assert.ok(technical.length > 0 && !technical.includes(said), `${what}, ${lang}: ${technical}`);
          assert.doesNotMatch(await page.locator("main").innerText(), /Can't reach the server|无法连接服务器/);
          await page.screenshot({
            path: join(ARTIFACTS, `accounts-unreachable-${name}.png`),
            fullPage: true,
          });
          assert.deepEqual(w.problems, [], `${what}, ${lang}: console errors`);
          await page.close();
        },
      );
    });
  },
);
