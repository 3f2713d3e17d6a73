// @vitest-environment happy-dom
// Settings the program keeps: the sections show the program's state, not only
// what this page stored, and write changes back to it.
import type { ComponentType } from "preact";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { AudioSettings } from "../../src/features/audio/settings";
import { DevicesSettings } from "../../src/features/devices/panel";
import { GamingPanel } from "../../src/features/gaming/panel";
import { translate } from "../../src/i18n/i18n";
import { createQueuedAppApi, type AppApi } from "../../src/shell/appapi";
import { FakeBridge, MemoryStorage } from "./helpers";

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  root = null;
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  });

async function mount(
  View: ComponentType<{ api: AppApi }>,
  bridge: FakeBridge,
  stored: Record<string, unknown>,
  locale: "en" | "zh" = "en",
) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, JSON.stringify(v));
  const toasts: string[] = [];
  const { api: queued } = createQueuedAppApi();
  const api = {
    ...queued,
    bridge,
    inShell: true,
    locale,
    storage,
    activeSession: null,
    t: translate(locale),
    toast: (t: string) => toasts.push(t),
    subscribe: () => () => {},
  } as unknown as AppApi;
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => {
    render(<View api={api} />, root!);
  });
  await settle();
  return { el: root, storage, toasts };
}

const toggle = (el: HTMLElement, label: string) => {
  const box = [...el.querySelectorAll("label")].find((l) => l.textContent?.includes(label))?.querySelector("input");
  if (!box) throw new Error(`no switch ${label}`);
  return box;
};
const flip = async (box: HTMLInputElement) => {
  await act(async () => {
    box.click();
  });
  await settle();
};

describe("Settings › Devices: remote printing as the program holds it", () => {
  it("shows the program's switch and printer over the stored ones, and sends a change and reads it back", async () => {
    let held = { enabled: false, printer: "Office" as string | null };
    const bridge = new FakeBridge({
      devices_status: () => ({
        demo: false,
        printers: [{ name: "Office", description: "", isDefault: false }],
        cameras: [],
        cameraPermission: "granted",
        hostCameraBlocked: "",
        hostPrinterInstalled: false,
        printEnabled: held.enabled,
        printer: held.printer,
      }),
      devices_print_jobs: () => [],
      devices_set_print: (a) => {
        held = { enabled: a.enabled as boolean, printer: a.printer as string | null };
        return null;
      },
    });
    const { el } = await mount(DevicesSettings, bridge, { "tr.devices.v1": { print: true, printer: null } });
    const box = toggle(el, "Let the other computer print here");
    expect(box.checked).toBe(false);
    expect(el.querySelector<HTMLSelectElement>("select[aria-label=Printer]")!.value).toBe("Office");
    await flip(box);
    expect(bridge.calls.filter((c) => c.cmd === "devices_set_print").map((c) => c.args)).toEqual([{ enabled: true, printer: "Office" }]);
    expect(bridge.calls.filter((c) => c.cmd === "devices_status")).toHaveLength(2);
    expect(toggle(el, "Let the other computer print here").checked).toBe(true);
  });
});

describe("Settings › Devices: a print system that does not answer", () => {
  it.each([
    ["en", "The print system did not answer within 60 s."],
    ["zh", "打印系统在 60 秒内没有应答。"],
  ])("says so in %s rather than showing no printers", async (locale, shown) => {
    const bridge = new FakeBridge({
      devices_status: () => ({
        demo: false,
        printers: [],
        cameras: [],
        cameraPermission: "granted",
        hostCameraBlocked: "",
        hostPrinterInstalled: false,
        printSystem: "The print system did not answer within 60 s.",
        printEnabled: false,
        printer: null,
      }),
      devices_print_jobs: () => [],
    });
    const { el } = await mount(DevicesSettings, bridge, {}, locale as "en" | "zh");
    expect(el.querySelector("[data-testid=print-system]")?.textContent).toBe(shown);
  });
});

describe("gaming panel: system keys as the program captures them", () => {
  it.each([
    ["game mode on, the program no longer captures (restarted)", true, false, false],
    ["game mode on, the program captures", true, true, true],
    ["game mode off: the stored choice", false, false, true],
  ])("%s", async (_name, gameMode, active, shown) => {
    const bridge = new FakeBridge({
      gaming_status: () => ({
        pads: [],
        host_virtual_pad: null,
        host_virtual_pad_error: null,
        syskeys_permission: true,
        syskeys_active: active,
      }),
    });
    const { el } = await mount(GamingPanel, bridge, { "tr.gaming.v1": { gameMode, syskeys: true } });
    expect(toggle(el, "Send system keys").checked).toBe(shown);
  });

  it("turning system keys on in game mode tells the program and shows what it then holds", async () => {
    let active = false;
    const bridge = new FakeBridge({
      gaming_status: () => ({
        pads: [],
        host_virtual_pad: null,
        host_virtual_pad_error: null,
        syskeys_permission: true,
        syskeys_active: active,
      }),
      gaming_set_syskeys: (a) => {
        active = a.enabled as boolean;
        return null;
      },
    });
    const { el, storage } = await mount(GamingPanel, bridge, { "tr.gaming.v1": { gameMode: true, syskeys: true } });
    await flip(toggle(el, "Send system keys"));
    expect(bridge.calls.filter((c) => c.cmd === "gaming_set_syskeys").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(toggle(el, "Send system keys").checked).toBe(true);
    expect(JSON.parse(storage.getItem("tr.gaming.v1")!).syskeys).toBe(true);
  });
});

describe("Settings › Audio: the program's defaults", () => {
  it("shows the defaults the program keeps and shows what it answers to a save", async () => {
    const program = { hostAudio: false, hostVolume: 0.5, micMode: "open", echoCancellation: false, fec: true, pttKey: "F9" };
    const bridge = new FakeBridge({
      audio_get_defaults: () => program,
      audio_set_defaults: (a) => ({ ...(a.defaults as object), hostVolume: 0.25 }),
      audio_devices: () => ({ outputs: [], inputs: [], systemCapture: "PulseAudio monitor" }),
    });
    const { el, storage, toasts } = await mount(AudioSettings, bridge, { "tr.audio.v1": { micMode: "off", pttKey: "Backquote" } });
    expect(el.querySelector<HTMLSelectElement>("select")!.value).toBe("open");
    expect(toggle(el, "Play the other computer's sound").checked).toBe(false);
    expect(el.querySelector("[data-testid=audio-ptt-key]")!.textContent).toBe("F9");
    await act(async () => {
      el.querySelector<HTMLButtonElement>("[data-testid=audio-save-defaults]")!.click();
    });
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "audio_set_defaults")!.args).toEqual({ defaults: program });
    expect(el.querySelector<HTMLInputElement>("input[type=range]")!.value).toBe("0.25");
    expect(JSON.parse(storage.getItem("tr.audio.v1")!)).toEqual({ ...program, hostVolume: 0.25 });
    expect(toasts).toEqual(["Audio defaults saved"]);
  });
});
