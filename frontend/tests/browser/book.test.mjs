// The address book against the bridge stand-in (its account service
// answers accounts_http), in Debian's chromium: a new account, its sealed
// book and the device IDs in it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, besideField, openPage, startBrowser, startTarget, tiedToField, unnamedControls } from "./harness.mjs";

describe("address book against the stand-in", { timeout: 300_000 }, () => {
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
    return openPage(browser, target, query);
  }

  async function signUp(page, email) {
    const card = page.getByTestId("sign-in");
    await card.getByRole("tab", { name: "Create account" }).click();
    await card.getByLabel("Email").fill(email);
    await card.getByLabel("Password (at least 8 characters)").fill("a long password");
    await card.getByRole("button", { name: "Create account" }).click();
    await page.getByText(`Signed in as ${email}`).waitFor();
  }

  it("an entry's device ID that is not one is refused beside it, in Home's words; a grouped one is kept as its digits", async () => {
    const w = await open("?window=main&screen=addressBook");
    const { page } = w;
    await signUp(page, "ana@example.test");
    // A new account is told how to make its book, not only that it is locked.
    const locked = page.getByTestId("book-locked");
    await locked
      .getByText(
        "You have no address book yet. Choose a password for it and press Create the book. Its entries are sealed with this password on this computer; without it they cannot be opened.",
      )
      .waitFor();
    await locked.screenshot({ path: join(ARTIFACTS, "book-new.png") });
    await locked.getByLabel("Book password").fill("book password 1");
    await locked.getByRole("button", { name: "Create the book" }).click();
    const book = page.getByTestId("book");
    await book.getByRole("button", { name: "Add" }).click();
    const form = page.getByTestId("book-entry-form");
    await form.getByLabel("Name").fill("Lab");
    const id = form.getByLabel("Device ID");
    await id.fill("12ab");
    await form.getByRole("button", { name: "Save" }).click();
    const said = form.getByRole("alert").filter({ hasText: "Device IDs have 9 digits. Check the number on the other screen." });
    await said.waitFor();
    await besideField(id, said);
    await tiedToField(id, said);
    await page.screenshot({ path: join(ARTIFACTS, "book-bad-id.png") });
    // Sealed so far: only what keeps the new book made.
    const entriesSealed = () => target.standin.calls.filter((c) => c.cmd === "accounts_seal" && c.args.aad !== "book-made");
    assert.equal(entriesSealed().length, 0, "nothing was sealed");

    // Every field of the signed-in page, the open book and its entry form has a name.
    assert.deepEqual(await unnamedControls(page), [], "form controls without a name");
    await id.fill("123 456 789");
    await form.getByRole("button", { name: "Save" }).click();
    // Shown grouped, as Home shows an ID.
    await page.getByTestId("book-entries").getByText("123 456 789").waitFor();
    const sealed = entriesSealed();
    assert.equal(sealed.length, 1);
    assert.deepEqual(JSON.parse(sealed[0].args.plain), { name: "Lab", deviceId: "123456789", note: "" });
    // Once it holds an entry, the locked book is opened with its password.
    await book.getByRole("button", { name: "Lock" }).click();
    await locked.getByText("The address book is locked. Enter its password to open it.").waitFor();
    await locked.getByLabel("Book password").fill("book password 1");
    await locked.getByRole("button", { name: "Unlock" }).click();
    await page.getByTestId("book-entries").getByText("Lab").waitFor();
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("lists this computer among the account's devices by the ID Home shows", async () => {
    const w = await open("?window=main&screen=home");
    const { page } = w;
    const shown = await page
      .getByTestId("device-id")
      .filter({ hasText: /\d{3} \d{3} \d{3}/ })
      .innerText();
    const home = shown.replace(/^Device ID /, "");
    await page.locator('[data-route="addressBook"]').first().click();
    await page.getByText("Signed in as ana@example.test").waitFor();
    const here = page.getByTestId("account-devices").locator(".list-row").filter({ hasText: "this computer" });
    await here.waitFor();
    assert.match(await here.innerText(), new RegExp(`^test-desk · this computer\\s+${home} · `));
    await page.getByTestId("account-devices").screenshot({ path: join(ARTIFACTS, "book-this-computer.png") });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("Create account says why it cannot be pressed, beside the field at fault, in English and 中文", async () => {
    const cases = [
      {
        lang: "en",
        tab: "Create account",
        email: "Email",
        password: "Password (at least 8 characters)",
        notAnEmail: "Enter an email address, like name@example.com.",
        tooShort: "The password needs at least 8 characters.",
      },
      {
        lang: "zh",
        tab: "创建账户",
        email: "邮箱",
        password: "密码（至少 8 个字符）",
        notAnEmail: "请输入邮箱地址，例如 name@example.com。",
        tooShort: "密码至少需要 8 个字符。",
      },
    ];
    for (const c of cases) {
      target.standin.state.signedIn = null;
      const w = await open(`?window=main&screen=addressBook&lang=${c.lang}`);
      const { page } = w;
      const card = page.getByTestId("sign-in");
      await card.getByRole("tab", { name: c.tab }).click();
      const email = card.getByLabel(c.email, { exact: true });
      const password = card.getByLabel(c.password);
      const button = card.getByRole("button", { name: c.tab });
      const notAnEmail = card.getByText(c.notAnEmail);
      const tooShort = card.getByText(c.tooShort);
      // An address without its domain, with a good password: the email is why.
      await email.fill("ana@");
      await password.fill("a long password");
      await notAnEmail.waitFor();
      assert.equal(await button.isDisabled(), true);
      await tiedToField(email, notAnEmail);
      await besideField(email, notAnEmail);
      assert.equal(await tooShort.count(), 0);
      await page.screenshot({ path: join(ARTIFACTS, `book-signup-why-${c.lang}.png`) });
      // A good address with a short password: now the password is why.
      await email.fill("ana@example.test");
      await password.fill("short");
      await tooShort.waitFor();
      assert.equal(await notAnEmail.count(), 0);
      assert.equal(await button.isDisabled(), true);
      await tiedToField(password, tooShort);
      // Both right: nothing said, and the button can be pressed.
      await password.fill("a long password");
      assert.equal(await tooShort.count(), 0);
      assert.equal(await button.isDisabled(), false);
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
  });

  it("Create the book refuses an empty password at its field; a book made elsewhere with none still opens", async () => {
    target.standin.state.signedIn = null;
    const unlocks = () => target.standin.calls.filter((c) => c.cmd === "accounts_unlock_book").length;
    const unlocked = unlocks();
    const w = await open("?window=main&screen=addressBook");
    const { page } = w;
    await signUp(page, "bo@example.test");
    const locked = page.getByTestId("book-locked");
    const field = locked.getByLabel("Book password");
    const said = locked
      .getByRole("alert")
      .filter({ hasText: "Choose a password for the book: without one its entries would not be sealed." });
    // Nothing, or only white space, is no password.
    for (const typed of ["", "   ", "\t \u00a0"]) {
      await field.fill(typed);
      await locked.getByRole("button", { name: "Create the book" }).click();
      await said.waitFor();
      await besideField(field, said);
      await tiedToField(field, said);
      assert.equal(await field.getAttribute("aria-invalid"), "true", JSON.stringify(typed));
      if (typed === "   ") await locked.screenshot({ path: join(ARTIFACTS, "book-new-blank-password.png") });
    }
    assert.equal(unlocks(), unlocked, "nothing was unlocked");
    assert.equal(target.standin.state.accounts.get("bo@example.test").book.kdfSalt, null, "no book was made");
    await field.fill("x");
    assert.equal(await said.count(), 0, "the refusal goes once a password is typed");

    // A book another program sealed under an empty password opens with none.
    const kdfSalt = "c2FsdHNhbHRzYWx0c2FsdA==";
    const key = createHash("sha256").update(`${kdfSalt}\0`).digest("hex");
    const plain = JSON.stringify({ name: "Made elsewhere", deviceId: "", note: "" });
    const sealed = Buffer.from(JSON.stringify({ key, aad: "e1", plain })).toString("base64");
    target.standin.state.accounts.get("bo@example.test").book = { kdfSalt, entries: [{ id: "e1", sealed }] };
    await page.reload();
    await page.getByText("Signed in as bo@example.test").waitFor();
    await locked.getByText("The address book is locked. Enter its password to open it.").waitFor();
    await locked.getByRole("button", { name: "Unlock" }).click();
    await page.getByTestId("book-entries").getByText("Made elsewhere").waitFor();
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("a book made and locked before its first entry stays made: it asks for its password, in English and Chinese, and no other opens it", async () => {
    target.standin.state.signedIn = null;
    const w = await open("?window=main&screen=addressBook");
    const { page } = w;
    await signUp(page, "cy@example.test");
    const locked = page.getByTestId("book-locked");
    await locked.getByLabel("Book password").fill("cy book password");
    await locked.getByRole("button", { name: "Create the book" }).click();
    await page.getByTestId("book").getByRole("button", { name: "Lock" }).click();
    await locked.waitFor();
    assert.notEqual(target.standin.state.accounts.get("cy@example.test").book.kdfSalt, null, "the book made was not kept");
    await page.close();
    for (const [lang, words] of /** @type {const} */ ([
      [
        "en",
        {
          locked: "The address book is locked. Enter its password to open it.",
          field: "Book password",
          unlock: "Unlock",
          wrong: /^This password does not open the book/,
        },
      ],
      ["zh", { locked: "通讯录已锁定。输入通讯录密码即可打开。", field: "通讯录密码", unlock: "解锁", wrong: /^此密码无法打开通讯录/ }],
    ])) {
      const again = await open(`?window=main&screen=addressBook&lang=${lang}`);
      const card = again.page.getByTestId("book-locked");
      await card.getByTestId("book-locked-text").filter({ hasText: words.locked }).waitFor();
      assert.equal(await card.getByRole("button", { name: words.unlock, exact: true }).count(), 1);
      await card.getByLabel(words.field).fill("not the password");
      await card.getByRole("button", { name: words.unlock, exact: true }).click();
      await card.getByRole("alert").filter({ hasText: words.wrong }).waitFor();
      await card.screenshot({ path: join(ARTIFACTS, `book-made-stays-made-${lang}.png`) });
      await card.getByLabel(words.field).fill("cy book password");
      await card.getByRole("button", { name: words.unlock, exact: true }).click();
      await again.page.getByTestId("book").waitFor();
      // Nothing of its own is listed in it.
      assert.equal(await again.page.getByTestId("book-entries").locator("li").count(), 0);
      assert.deepEqual(again.problems, [], "console errors");
      await again.page.close();
    }
  });

  it("a password that opens none of the book's entries is refused at its field, in English and Chinese; the book stays locked", async () => {
    // Ana's book holds the entry sealed in the first test with "book password 1".
    target.standin.state.signedIn = "ana@example.test";
    const count = (cmd) => target.standin.calls.filter((c) => c.cmd === cmd).length;
    const sealed = count("accounts_seal");
    const words = {
      en: {
        field: "Book password",
        unlock: "Unlock",
        wrong: "This password does not open the book: none of its entries opens with it. Check the password and try again.",
      },
      zh: { field: "通讯录密码", unlock: "解锁", wrong: "此密码无法打开通讯录：没有任何条目能用它打开。请核对密码后重试。" },
    };
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      const w = await open(`?window=main&screen=addressBook&lang=${lang}`);
      const { page } = w;
      const locked = page.getByTestId("book-locked");
      const field = locked.getByLabel(words[lang].field);
      const said = locked.getByRole("alert").filter({ hasText: words[lang].wrong });
      for (const typed of ["nope", ""]) {
        const locks = count("accounts_lock_book");
        await field.fill(typed);
        await locked.getByRole("button", { name: words[lang].unlock }).click();
        await said.waitFor();
        await besideField(field, said);
        assert.equal(await field.getAttribute("aria-invalid"), "true");
        // Locked here and in the program: no entry is shown as broken, and
        // nothing could be sealed with this password.
        assert.equal(await page.getByTestId("book").count(), 0, "the book stays closed");
        assert.ok(count("accounts_lock_book") > locks, "the key was dropped");
        assert.equal(target.standin.state.bookKey, null, "no key is held");
        if (typed === "nope") await locked.screenshot({ path: join(ARTIFACTS, `book-wrong-password-${lang}.png`) });
      }
      await field.fill("book password 1");
      assert.equal(await said.count(), 0, "the refusal goes once the password is typed again");
      await locked.getByRole("button", { name: words[lang].unlock }).click();
      await page.getByTestId("book-entries").getByText("Lab").waitFor();
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
    assert.equal(count("accounts_seal"), sealed, "nothing was sealed");
  });
});
