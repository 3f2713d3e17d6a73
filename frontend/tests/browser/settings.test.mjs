// The settings page against the bridge stand-in, in Debian's chromium: what
// a person sees when something typed is refused, said beside it.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, besideField, englishIn, openPage, startBrowser, startTarget, tiedToField, unnamedControls, until } from "./harness.mjs";

describe("settings against the stand-in", { timeout: 300_000 }, () => {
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

  it("a bad Wake-on-LAN address is said beside its field, in view, and nothing is sent", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const field = page.getByRole("textbox", { name: "MAC address of the computer to wake" });
    await field.scrollIntoViewIfNeeded();
    await field.fill("zz:11");
    await page.getByRole("button", { name: "Wake", exact: true }).click();
    const said = page.getByRole("alert").filter({ hasText: "Enter a MAC address like 00:11:22:aa:bb:cc (not a group address)." });
    await said.waitFor();
    await besideField(field, said);
    await tiedToField(field, said);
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

  it("a device ID that is not one is refused where it is typed, in Home's words; a grouped one is kept as its digits", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    const badId = "Device IDs have 9 digits. Check the number on the other screen.";
    const editor = page.getByTestId("unattended-editor");
    // Each list, the name of its add row, and an ID that is not one.
    for (const [list, row, id] of [
      ["trusted", "trusted", "12ab"],
      ["blocked", "blocked", "99988877"],
      ["approvers", "approver", "1234567890"],
    ]) {
      const field = editor.locator(`input[name=${row}-deviceId]`);
      await field.scrollIntoViewIfNeeded();
      await field.fill(id);
      await editor.getByTestId(`add-${row}`).click();
      const said = editor.getByTestId(list).getByRole("alert").filter({ hasText: badId });
      await said.waitFor();
      await besideField(field, said);
      await tiedToField(field, said);
      assert.equal(await editor.locator(`li[data-device="${id}"]`).count(), 0, `${id} was added to ${list}`);
      assert.equal(await field.inputValue(), id, "what was typed stays to be mended");
    }
    await page.screenshot({ path: join(ARTIFACTS, "settings-unattended-bad-id.png") });
    await editor.locator("input[name=trusted-deviceId]").fill("123 456 789");
    await editor.locator("input[name=trusted-name]").fill("Office");
    await editor.getByTestId("add-trusted").click();
    await editor.locator('li[data-device="123456789"]').waitFor();
    assert.equal(await editor.getByTestId("trusted").getByRole("alert").count(), 0);
    await editor.getByTestId("save-config").click();
    await editor.getByText("Configuration saved.").waitFor();
    assert.deepEqual(
      target.standin.state.unattended.config.trusted.map((d) => d.deviceId),
      ["123456789"],
    );

    // The per-device recording rule takes a device ID the same way, and
    // asks for one when its field is left empty.
    const rule = page.locator("input[name=rule-device]");
    await rule.scrollIntoViewIfNeeded();
    for (const [typed, why] of [
      ["", "Enter the device ID."],
      ["12ab", badId],
    ]) {
      await rule.fill(typed);
      await page.getByRole("button", { name: "Set rule" }).click();
      const ruleSaid = page.locator(".recording-policy").getByRole("alert").filter({ hasText: why });
      await ruleSaid.waitFor();
      await besideField(rule, ruleSaid);
      await tiedToField(rule, ruleSaid);
    }
    await page.locator(".recording-policy").screenshot({ path: join(ARTIFACTS, "settings-rule-bad-id.png") });
    assert.equal(target.standin.calls.filter((c) => c.cmd === "record_set_device_mode").length, 0);
    await rule.fill("987 654 321");
    await page.getByRole("button", { name: "Set rule" }).click();
    await page.locator('[data-testid=device-rules] li[data-device="987654321"]').waitFor();
    assert.deepEqual(target.standin.state.policy.devices, [{ deviceId: "987654321", mode: "always" }]);
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("the unattended settings say what viewers can use where they are offered, and a device both trusted and blocked is said refused, in English and 中文", async () => {
    const cases = [
      {
        lang: "en",
        limits: "Viewers cannot connect with the device password yet: they connect with the one-time code shown on this computer.",
        phone: "No phone can approve yet",
        rule: "Viewers cannot connect with it yet: they use the one-time code shown on this computer.",
        blockedWins: "Also blocked: a blocked device is always refused, trusted or not.",
        alsoTrusted: "Also trusted: blocking wins, so this device is refused.",
        save: "Save configuration",
      },
      {
        lang: "zh",
        limits: "查看方暂时还不能用设备密码连接：他们使用本机显示的一次性验证码连接。",
        phone: "暂时还没有手机可以批准",
        rule: "查看方暂时还不能用它连接：他们使用本机显示的一次性验证码。",
        blockedWins: "也在阻止列表中：已阻止的设备总是被拒绝，无论是否受信任。",
        alsoTrusted: "也是受信任设备：阻止优先，此设备会被拒绝。",
        save: "保存配置",
      },
    ];
    const id = "321654987";
    for (const c of cases) {
      target.standin.state.unattended.config.trusted = [];
      target.standin.state.unattended.config.blocked = [];
      const w = await open(`?window=main&screen=settings&lang=${c.lang}`);
      const { page } = w;
      const editor = page.getByTestId("unattended-editor");
      await editor.getByTestId("unattended-limits").filter({ hasText: c.limits }).waitFor();
      await editor.getByTestId("no-phone-channel").filter({ hasText: c.phone }).waitFor();
      await page.getByTestId("security-settings").getByText(c.rule).waitFor();
      await editor.locator("input[name=trusted-deviceId]").fill(id);
      await editor.getByTestId("add-trusted").click();
      await editor.locator("input[name=blocked-deviceId]").fill(id);
      await editor.getByTestId("add-blocked").click();
      const trustedRow = editor.getByTestId("trusted").locator(`li[data-device="${id}"]`);
      const blockedRow = editor.getByTestId("blocked").locator(`li[data-device="${id}"]`);
      await trustedRow.getByTestId("blocked-wins").filter({ hasText: c.blockedWins }).waitFor();
      await blockedRow.getByTestId("blocked-wins").filter({ hasText: c.alsoTrusted }).waitFor();
      await editor.getByRole("button", { name: c.save }).click();
      await until(async () => target.standin.state.unattended.config.blocked.includes(id), "saved");
      // Kept as the person set it, and said again when the page comes back.
      await page.reload();
      await trustedRow.getByTestId("blocked-wins").filter({ hasText: c.blockedWins }).waitFor();
      await editor.getByTestId("trusted").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(ARTIFACTS, `settings-unattended-limits-${c.lang}.png`), fullPage: true });
      // Once no longer blocked, nothing is said.
      await blockedRow.getByRole("button").click();
      assert.equal(await trustedRow.getByTestId("blocked-wins").count(), 0);
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
  });

  it("the device password field drops what was said of the last entry on a new one, and is tied to what it says, in English and 中文", async () => {
    for (const [lang, field, set, simple] of [
      ["en", "New device password", "Set password", "Mix at least two of: letters, digits, symbols."],
      ["zh", "新设备密码", "设置密码", null],
    ]) {
      const w = await open(`?window=main&screen=settings&lang=${lang}`);
      const { page } = w;
      const section = page.getByTestId("security-settings");
      const input = section.getByLabel(field);
      await input.fill("aaaaaaaaaaaa");
      await section.getByRole("button", { name: set }).click();
      const said = section.getByRole("alert");
      await said.waitFor();
      if (simple) assert.equal(await said.innerText(), simple);
      else assert.doesNotMatch(await said.innerText(), /[A-Za-z]{3}/, "said in Chinese");
      await tiedToField(input, said);
      await besideField(input, said);
      await page.screenshot({ path: join(ARTIFACTS, `settings-password-refused-${lang}.png`) });
      await input.pressSequentially("1");
      assert.equal(await said.count(), 0, "the old refusal stays under a new entry");
      assert.equal(await input.getAttribute("aria-invalid"), "false");
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
  });

  it("with 中文 chosen, speaks Chinese throughout: day names, key names, and no English of its own", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    await page.getByRole("radiogroup", { name: "Language" }).getByRole("radio", { name: "中文" }).click();
    await page.locator("h1").filter({ hasText: "设置" }).waitFor();
    const days = page.getByTestId("schedules").locator("label.day");
    assert.deepEqual(await days.allInnerTexts(), ["周一", "周二", "周三", "周四", "周五", "周六", "周日"]);
    for (const d of ["Mon", "Tue", "Wed", "Thu", "Fri"]) await page.locator(`input[name=day-${d}]`).check();
    await page.getByTestId("add-schedule").click();
    await page.getByTestId("schedules").getByText("周一–周五 09:00–17:00").waitFor();
    assert.equal((await page.getByTestId("audio-ptt-key").innerText()).trim(), "反引号 (`)");
    await page.getByTestId("schedules").screenshot({ path: join(ARTIFACTS, "settings-zh-schedule.png") });
    // Words in Latin letters left on the page are names, units, what was
    // typed in (the trusted "Office" above) and what the stand-in itself
    // answered (its device names).
    const left = await englishIn(page.locator("section.page.settings"), [
      "Office",
      "Built-in speakers",
      "USB headset",
      "Built-in microphone",
      "Office printer",
      "Built-in camera",
    ]);
    assert.deepEqual(left, [], "English words on the settings page in Chinese");
    await page.getByRole("radiogroup", { name: "语言" }).getByRole("radio", { name: "English" }).click();
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("says plainly where keys are kept, and nothing raw from an older program", async () => {
    const u = target.standin.state.unattended;
    const cases = [
      ["keyring", undefined, "Keys are kept in this computer's keyring (Secret Service)."],
      [
        "file",
        "/home/me/.local/share/tovak-remote/keys",
        "No keyring is running, so keys are kept in the owner-only file /home/me/.local/share/tovak-remote/keys.",
      ],
      ["no usable Secret Service (Object does not exist at path “/org/freedesktop/secrets/collection/login”)", undefined, null],
    ];
    try {
      for (const [keyStore, keyFile, want] of cases) {
        Object.assign(u, { keyStore, keyFile });
        const w = await open("?window=main&screen=settings");
        const { page } = w;
        await page.getByTestId("unattended-editor").waitFor();
        const line = page.getByTestId("key-store");
        if (want === null) assert.equal(await line.count(), 0);
        else assert.equal(await line.innerText(), want);
        assert.equal(await page.getByText("Object does not exist", { exact: false }).count(), 0, "the bus error is not shown");
        if (keyStore === "file") {
          await line.scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(ARTIFACTS, "settings-key-store-file.png") });
        }
        assert.deepEqual(w.problems, [], "console errors");
        await page.close();
      }
    } finally {
      Object.assign(u, { keyStore: "keyring", keyFile: undefined });
    }
  });

  it("names every form control, among them the displays' Start on and Resolution and the per-device recording rules", async () => {
    const w = await open("?window=main&screen=settings");
    const { page } = w;
    await page.getByTestId("unattended-editor").waitFor();
    await page.locator('[data-testid=device-rules] li[data-device="987654321"]').waitFor();
    for (const [role, name] of [
      ["combobox", "Start on"],
      ["combobox", "Resolution"],
      ["combobox", "Recording for this device"],
      ["combobox", "Recording for 987654321"],
    ])
      assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
    assert.deepEqual(await unnamedControls(page), [], "form controls without a name");
    await page.close();
  });
});
