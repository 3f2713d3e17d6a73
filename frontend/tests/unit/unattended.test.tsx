// @vitest-environment happy-dom
// The unattended-access settings: the commands they call and what they show.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { shellLine, UnattendedClient, wakeSummary, withEnabled, type UnattendedStatus } from "../../src/features/unattended/client";
import { checkedDeviceIds, fieldProblems, KEY_STORE_TEXTS, keyStoreText } from "../../src/features/unattended/model";
import { UnattendedSettings } from "../../src/features/unattended/settings";
import { EngineBinding } from "../../src/engine/client";
import { translate } from "../../src/i18n/i18n";
import { SecuritySettings } from "../../src/ui/security";
import { createQueuedAppApi } from "../../src/shell/appapi";
import { FakeBridge } from "./helpers";

const status = (enabled: boolean, passwordSet: boolean): UnattendedStatus => ({
  config: {
    enabled,
    startAtBoot: true,
    approval: "passwordOnly",
    trusted: [{ deviceId: "111222333", name: "", addedMs: 0, autoAccept: false }],
  },
  passwordSet,
  service: { platform: "linux", installed: false },
});

describe("unattended client", () => {
  it("calls the unattended commands with their argument names", async () => {
    const bridge = new FakeBridge({
      unattended_get_state: () => status(false, false),
      unattended_save_config: () => status(true, true),
      unattended_set_password: () => status(false, true),
      unattended_clear_password: () => status(false, false),
      unattended_service_plan: () => ({ files: [], activate: [] }),
      unattended_wol_check: () => ({ platform: "linux", findings: [] }),
      unattended_wol_wake: () => ({ sent: [], failed: [], bytes: 0 }),
    });
    const c = new UnattendedClient(bridge);
    const s = await c.state();
    await c.save(withEnabled(s.config, true));
    await c.setPassword("correct horse 42");
    await c.clearPassword();
    await c.servicePlan();
    await c.wolCheck();
    await c.wolWake("aa:bb:cc:dd:ee:0f");
    await c.wolWake("aa:bb:cc:dd:ee:0f", ["192.168.1.255:9"]);
    expect(bridge.calls.map((x) => [x.cmd, x.args])).toEqual([
      ["unattended_get_state", {}],
      ["unattended_save_config", { config: { ...status(false, false).config, enabled: true } }],
      ["unattended_set_password", { password: "correct horse 42" }],
      ["unattended_clear_password", {}],
      ["unattended_service_plan", {}],
      ["unattended_wol_check", {}],
      ["unattended_wol_wake", { mac: "aa:bb:cc:dd:ee:0f" }],
      ["unattended_wol_wake", { mac: "aa:bb:cc:dd:ee:0f", targets: ["192.168.1.255:9"] }],
    ]);
  });

  it("shows commands as copyable lines without merging arguments", () => {
    expect(shellLine(["/usr/bin/systemctl", "enable", "--now", "com.fernloft.tovak-remote.service"])).toBe(
      "/usr/bin/systemctl enable --now com.fernloft.tovak-remote.service",
    );
    expect(shellLine(["/usr/bin/install", "--", "/home/u/My Apps/tr-host-service", "it's"])).toBe(
      "/usr/bin/install -- '/home/u/My Apps/tr-host-service' 'it'\\''s'",
    );
  });

  it.each([
    ["en", { sent: ["255.255.255.255:9", "255.255.255.255:7"], failed: [], bytes: 612 }, "Sent to 2 targets (612 bytes)"],
    ["en", { sent: ["10.0.0.255:9"], failed: [], bytes: 306 }, "Sent to 1 target (306 bytes)"],
    [
      "en",
      { sent: [], failed: [["8.8.8.8:9", "target not allowed"]], bytes: 0 },
      "Sent to 0 targets (0 bytes)\n8.8.8.8:9: target not allowed",
    ],
    ["zh", { sent: ["255.255.255.255:9", "255.255.255.255:7"], failed: [], bytes: 612 }, "已发送到 2 个目标（612 字节）"],
  ] as const)("summarises a wake in %s: %j", (locale, r, want) => {
    expect(wakeSummary({ ...r, sent: [...r.sent], failed: r.failed.map(([a, b]) => [a, b]) }, translate(locale))).toBe(want);
  });
});

describe("unattended settings section", () => {
  let root: HTMLElement | null = null;
  afterEach(() => {
    root?.remove();
    root = null;
  });

  it("shows the program's refusal and keeps the switch off", async () => {
    const bridge = new FakeBridge({
      unattended_get_state: () => status(false, false),
      unattended_save_config: () => {
        throw new Error("Set a device password before turning on unattended access.");
      },
    });
    const { api, attach } = createQueuedAppApi();
    attach({ ...api, bridge, locale: "en", t: translate("en"), subscribe: () => () => {} } as typeof api);
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(<UnattendedSettings api={{ ...api, bridge, locale: "en" } as typeof api} />, root!);
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const box = root.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    expect(box.checked).toBe(false);
    expect(root.textContent).toContain("The device password is set under Settings › Security.");
    box.checked = true;
    await act(async () => {
      box.dispatchEvent(new Event("change"));
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(root.querySelector("[role=alert]")?.textContent).toBe("Set a device password before turning on unattended access.");
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["unattended_get_state", "unattended_save_config"]);
  });

  it.each([
    [
      "a group MAC address",
      "input[placeholder='aa:bb:cc:dd:ee:ff']",
      "01:00:5e:00:00:01",
      "Enter a MAC address like 00:11:22:aa:bb:cc (not a group address).",
    ],
  ])("refuses %s before calling the program", async (_name, selector, value, text) => {
    const bridge = new FakeBridge({ unattended_get_state: () => status(false, false) });
    const { api } = createQueuedAppApi();
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(<UnattendedSettings api={{ ...api, bridge, locale: "en" } as typeof api} />, root!);
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const input = root.querySelector<HTMLInputElement>(selector)!;
    await act(async () => {
      input.value = value;
      input.dispatchEvent(new Event("input"));
    });
    await act(async () => {
      input.form!.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    expect(root.querySelector("[role=alert]")?.textContent).toBe(text);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["unattended_get_state"]);
  });

  it("edits the whole configuration and saves it with the schedule, the trusted device and the defaults it left alone", async () => {
    let saved: Record<string, unknown> | null = null;
    const bridge = new FakeBridge({
      unattended_get_state: () => status(false, true),
      unattended_save_config: (a) => {
        saved = a.config as Record<string, unknown>;
        return { ...status(false, true), config: saved };
      },
    });
    const { api } = createQueuedAppApi();
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(<UnattendedSettings api={{ ...api, bridge, locale: "en" } as typeof api} />, root!);
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const el = root;
    const set = async (sel: string, value: string | boolean) =>
      act(async () => {
        const input = el.querySelector<HTMLInputElement>(sel)!;
        if (typeof value === "boolean") {
          input.checked = value;
          input.dispatchEvent(new Event("change"));
        } else {
          input.value = value;
          input.dispatchEvent(new Event("input"));
        }
      });
    const click = (sel: string) =>
      act(async () => {
        el.querySelector<HTMLButtonElement>(sel)!.click();
      });
    for (const d of ["Mon", "Tue", "Wed", "Thu", "Fri"]) await set(`input[name=day-${d}]`, true);
    await set("input[name=schedule-start]", "08:30");
    await set("input[name=schedule-end]", "18:00");
    await click("[data-testid=add-schedule]");
    expect(el.querySelector("[data-testid=schedules] li")?.textContent).toContain("Mon–Fri 08:30–18:00");
    await set("input[name=trusted-deviceId]", "123 456 789");
    await set("input[name=trusted-name]", "Office");
    await set("input[name=trusted-flag]", true);
    await click("[data-testid=add-trusted]");
    await set("input[name=blocked-deviceId]", "");
    await click("[data-testid=add-blocked]");
    // Each refusal stays beside the fields it came from.
    expect(el.querySelector("[data-testid=blocked] [role=alert]")?.textContent).toBe("Enter the device ID.");
    await set("input[name=approver-deviceId]", "555000111");
    await set("input[name=approver-publicKeyHex]", "zz");
    await click("[data-testid=add-approver]");
    expect(el.querySelector("[data-testid=approvers] [role=alert]")?.textContent).toBe("The public key must be hexadecimal digits.");
    await set("input[name=timeoutS]", "45");
    await act(async () => {
      el.querySelector<HTMLFormElement>("[data-testid=unattended-editor]")!.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const got = saved as unknown as Record<string, unknown>;
    expect(got.schedules).toEqual([{ days: 31, startMin: 510, endMin: 1080 }]);
    expect(got.trusted).toEqual([
      { deviceId: "111222333", name: "", addedMs: 0, autoAccept: false },
      { deviceId: "123456789", name: "Office", addedMs: expect.any(Number), autoAccept: true },
    ]);
    expect(got.prompt).toEqual({ autoAcceptTrusted: true, denyUnknown: false, timeoutS: 45, onTimeout: "deny" });
    expect(got.idle).toEqual({ lockAfterMin: 0, disconnectAfterMin: 30, lockOnDisconnect: true });
    expect(got.approvers).toEqual([]);
    expect(el.textContent).toContain("Configuration saved.");
  });

  // The program keeps any text it is given as a device ID (one written into
  // the file by hand comes back), so the page checks them at Save.
  const saveWith = async (config: UnattendedStatus["config"], save: () => UnattendedStatus) => {
    const saved: unknown[] = [];
    const bridge = new FakeBridge({
      unattended_get_state: () => ({ ...status(false, true), config }),
      unattended_save_config: (args) => {
        saved.push(args);
        return save();
      },
    });
    const { api } = createQueuedAppApi();
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(<UnattendedSettings api={{ ...api, bridge, locale: "en" } as typeof api} />, root!);
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const el = root;
    await act(async () => {
      const input = el.querySelector<HTMLInputElement>("input[name=timeoutS]")!;
      input.value = "40";
      input.dispatchEvent(new Event("input"));
    });
    await act(async () => {
      el.querySelector<HTMLFormElement>("[data-testid=unattended-editor]")!.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const alerts = [...el.querySelectorAll("[role=alert]")].map((a) => [
      a.closest("[data-device]")?.getAttribute("data-device") ?? null,
      a.textContent,
    ]);
    return { el, alerts, saved };
  };

  it("says beside each entry that is not a device ID, in Home's words, and saves nothing", async () => {
    const config = {
      ...status(false, true).config,
      trusted: [
        { deviceId: "123456789", name: "Office", addedMs: 0, autoAccept: false },
        { deviceId: "12ab", name: "Lab", addedMs: 0, autoAccept: false },
      ],
      blocked: ["99988877"],
    };
    const { el, alerts, saved } = await saveWith(config, () => status(false, true));
    const badId = "Device IDs have 9 digits. Check the number on the other screen.";
    expect(alerts).toEqual([
      ["12ab", badId],
      ["99988877", badId],
    ]);
    expect(saved).toEqual([]);
    expect(el.textContent).not.toContain("Configuration saved.");
  });

  it("saves a grouped ID as its digits, and shows what the program refuses beside Save", async () => {
    const config = {
      ...status(false, true).config,
      trusted: [{ deviceId: "123 456 789", name: "Office", addedMs: 0, autoAccept: false }],
    };
    const { el, alerts, saved } = await saveWith(config, () => {
      throw new Error("the configuration could not be written");
    });
    expect(saved).toHaveLength(1);
    const sent = saved[0] as { config: { trusted: { deviceId: string }[] } };
    expect(sent.config.trusted[0]?.deviceId).toBe("123456789");
    expect(alerts).toEqual([[null, "the configuration could not be written"]]);
    expect(el.textContent).not.toContain("Configuration saved.");
  });
});

describe("device IDs checked before a save", () => {
  const badId = "bad";
  it.each([
    ["nine digits", "123456789", "123456789", false],
    ["grouped", " 123 456 789 ", "123456789", false],
    ["letters", "12ab", "12ab", true],
    ["eight digits", "12345678", "12345678", true],
    ["grouped wrongly", "1234 56 789", "1234 56 789", true],
  ])("%s", (_name, id, kept, refused) => {
    const { config, problems } = checkedDeviceIds(
      {
        trusted: [{ deviceId: id, name: "", addedMs: 0, autoAccept: false }],
        blocked: [id],
        approvers: [{ deviceId: id, name: "", publicKeyHex: "" }],
      },
      badId,
    );
    expect(config.trusted[0]!.deviceId).toBe(kept);
    expect(config.blocked[0]).toBe(kept);
    expect(config.approvers[0]!.deviceId).toBe(kept);
    expect(problems).toEqual(refused ? { "trusted[0]": badId, "blocked[0]": badId, "approvers[0]": badId } : {});
  });
});

describe("a refused configuration's lines", () => {
  it.each([
    ["trusted[0].deviceId: bad", { fields: { "trusted[0]": "bad" }, rest: "" }],
    ["approvers[2].deviceId: bad\nblocked[10]: worse", { fields: { "approvers[2]": "bad", "blocked[10]": "worse" }, rest: "" }],
    [
      "Set a device password before turning on unattended access.",
      { fields: {}, rest: "Set a device password before turning on unattended access." },
    ],
    // A field the page has no row for stays in the general line.
    ["schedules[0].days: bad\ntrusted[1].deviceId: x", { fields: { "trusted[1]": "x" }, rest: "schedules[0].days: bad" }],
  ])("%j", (text, want) => {
    expect(fieldProblems(text)).toEqual(want);
  });
});

describe("Settings › Security: the one device-password form", () => {
  let root: HTMLElement | null = null;
  afterEach(() => {
    if (root) render(null, root);
    root?.remove();
    root = null;
  });

  // The engine facade over the program's commands; the program keeps
  // whether a password is set.
  async function mount(answers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    let passwordSet = false;
    const bridge = new FakeBridge({
      get_settings: () => ({
        quality: "balanced",
        codec: "auto",
        unattendedAccess: { enabled: false, passwordSet },
        twoFactorEnabled: false,
        theme: "system",
      }),
      unattended_set_password: () => {
        passwordSet = true;
        return status(false, true);
      },
      unattended_clear_password: () => {
        passwordSet = false;
        return status(false, false);
      },
      ...answers,
    });
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(<SecuritySettings engine={new EngineBinding(bridge)} locale="en" />, root!);
    });
    await settle();
    return { bridge, el: root };
  }
  const settle = () =>
    act(async () => {
      for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
    });
  const type = (el: HTMLElement, value: string) =>
    act(async () => {
      const input = el.querySelector<HTMLInputElement>("input[type=password]")!;
      input.value = value;
      input.dispatchEvent(new Event("input"));
    });
  const submit = async (el: HTMLElement) => {
    await act(async () => {
      el.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    await settle();
  };

  it.each([
    ["twelve equal letters", "aaaaaaaaaaaa", "Mix at least two of: letters, digits, symbols."],
    ["a short password", "ab1-", "Use at least 10 characters."],
  ])("refuses %s before calling the program", async (_name, value, text) => {
    const { bridge, el } = await mount();
    await type(el, value);
    await submit(el);
    expect(el.querySelector("[role=alert]")?.textContent).toBe(text);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_settings"]);
  });

  it("sets the password through the unattended service, shows it set, and removes it", async () => {
    const { bridge, el } = await mount();
    expect(el.textContent).toContain("No device password yet.");
    const button = el.querySelector<HTMLButtonElement>("button[type=submit]")!;
    await type(el, "123456789");
    expect(button.disabled).toBe(true);
    await type(el, "correct-horse-42");
    expect(button.disabled).toBe(false);
    await submit(el);
    expect(el.textContent).toContain("A device password is set.");
    expect(el.querySelector<HTMLInputElement>("input[type=password]")!.value).toBe("");
    await act(async () => {
      [...el.querySelectorAll("button")].find((b) => b.textContent === "Remove password")!.click();
    });
    await settle();
    expect(el.textContent).toContain("No device password yet.");
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_settings", {}],
      ["unattended_set_password", { password: "correct-horse-42" }],
      ["get_settings", {}],
      ["unattended_clear_password", {}],
      ["get_settings", {}],
    ]);
  });

  it("shows the program's refusal in place and keeps what it showed", async () => {
    const { el } = await mount({
      unattended_set_password: () => {
        throw new Error("The credential store refused the password.");
      },
    });
    await type(el, "correct-horse-42");
    await submit(el);
    expect(el.querySelector("[role=alert]")?.textContent).toBe("The credential store refused the password.");
    expect(el.textContent).toContain("No device password yet.");
  });
});

describe("where keys are kept", () => {
  const OLD_TEXT = "no usable Secret Service (Object does not exist at path “/org/freedesktop/secrets/collection/login”)";
  it.each([
    ["the keyring", { keyStore: "keyring" }, { text: KEY_STORE_TEXTS.keyring }],
    [
      "the owner-only file",
      { keyStore: "file", keyFile: "/home/ana/.local/share/tovak-remote/keys" },
      { text: KEY_STORE_TEXTS.file, path: "/home/ana/.local/share/tovak-remote/keys" },
    ],
    ["a file the program did not name", { keyStore: "file" }, { text: KEY_STORE_TEXTS.fileNoPath }],
    ["an older program's free text", { keyStore: OLD_TEXT }, null],
    ["nothing said", {}, null],
  ])("%s", (_name, status, want) => {
    expect(keyStoreText(status)).toEqual(want);
  });

  let root: HTMLElement | null = null;
  afterEach(() => {
    root?.remove();
    root = null;
  });
  it.each([
    [
      "en",
      { keyStore: "file", keyFile: "/home/ana/keys" },
      "No keyring is running, so keys are kept in the owner-only file /home/ana/keys.",
    ],
    ["zh", { keyStore: "keyring" }, "密钥保存在本电脑的密钥环（Secret Service）中。"],
    ["en", { keyStore: OLD_TEXT }, null],
  ] as const)("the settings say it in %s: %j", async (locale, keys, want) => {
    const bridge = new FakeBridge({ unattended_get_state: () => ({ ...status(false, true), ...keys }) });
    const { api } = createQueuedAppApi();
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(<UnattendedSettings api={{ ...api, bridge, locale, t: translate(locale) } as typeof api} />, root!);
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(root.querySelector("[data-testid=key-store]")?.textContent ?? null).toBe(want);
    expect(root.textContent).not.toContain("Secret Service (Object");
  });
});
