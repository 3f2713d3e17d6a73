// @vitest-environment happy-dom
// What the shell draws, rendered into a DOM.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DemoEngine } from "../../src/engine/demo";
import { EngineBinding } from "../../src/engine/client";
import { App } from "../../src/ui/App";
import { coreFeature } from "../../src/ui/pages";
import type { Shell } from "../../src/shell/shell";
import { feature as displaysFeature } from "../../src/features/displays";
import { feature as meshFeature } from "../../src/features/mesh";
import { feature as hostFeature } from "../../src/features/host";
import { FakeBridge, makeShell } from "./helpers";
import { STRINGS } from "../../src/i18n/strings";

let root: HTMLElement;
let shell: Shell;
let demo: DemoEngine;

async function mount(query: string, features: Parameters<Shell["registry"]["register"]>[0][] = []) {
  demo = new DemoEngine(() => 0.5);
  const made = makeShell(demo, null, query);
  shell = made.shell;
  made.registry.register(coreFeature);
  for (const f of features) made.registry.register(f);
  await act(async () => {
    render(<App shell={shell} />, root);
    await shell.start();
  });
}

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  shell?.stop();
  demo?.dispose();
});

describe("app shell rendering", () => {
  it("an item with no page shows Coming soon", async () => {
    await mount("?screen=history");
    expect(root.querySelector(".coming-soon")?.textContent).toContain("Coming soon");
    expect(root.querySelector(".coming-soon")?.textContent).toContain("This area is being built. Features plug in here as they land.");
  });

  it("a feature page that throws becomes one error line and is logged; the rest goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const Broken = () => {
      throw new Error("boom");
    };
    await mount("?screen=home", [{ id: "breaker", routes: [{ id: "broken", label: { en: "Broken", zh: "坏" }, page: Broken }] }]);
    await act(async () => shell.navigate("broken"));
    expect(root.querySelector(".feature-error")?.textContent).toBe("This part of the window stopped working.");
    expect(warn).toHaveBeenCalledWith('[features] "broken" crashed', expect.any(Error));
    expect(root.querySelector("[data-route=home]")).not.toBeNull();
    warn.mockRestore();
  });

  it("the palette shows No matching commands for a query that matches nothing", async () => {
    await mount("?screen=home&palette=1");
    const input = root.querySelector<HTMLInputElement>(".palette-input input")!;
    await act(async () => {
      input.value = "zzqqxx";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(root.querySelector(".palette-empty")?.textContent).toBe("No matching commands");
  });

  it("shows the demo status in the sidebar and the demo identity on Home", async () => {
    await mount("?screen=home");
    await act(async () => {
      for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    });
    expect(root.querySelector("[data-testid=engine-status]")?.textContent).toContain("Demo engine · not connected");
    expect(root.querySelector("[data-testid=device-id]")?.textContent).toMatch(/^Device ID \d{3} \d{3} \d{3}$/);
    expect(root.querySelector("[data-testid=one-time-code]")?.textContent).toMatch(/^[A-Z2-9]{3}-[A-Z2-9]{3}$/);
  });

  it("Home checks the ID and the code before connecting", async () => {
    await mount("?screen=home");
    const form = root.querySelector<HTMLFormElement>(".connect-card")!;
    const id = form.querySelector<HTMLInputElement>("input[name=deviceId]")!;
    const submit = async () =>
      act(async () => {
        form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      });
    await act(async () => {
      id.value = "12345";
      id.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await submit();
    expect(form.querySelector(".form-error")?.textContent).toBe("Device IDs have 9 digits. Check the number on the other screen.");
    await act(async () => {
      id.value = "731502846";
      id.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(id.value).toBe("731 502 846");
    await submit();
    expect(form.querySelector(".form-error")?.textContent).toBe("Enter the code shown on the other device.");
  });
  // A question before ending a session has the keys from the moment it
  // shows: an Escape pressed at once is Cancel, and nothing typed then goes
  // past it. Looked at as soon as the question is in the page, before the
  // page's next frame.
  it("the end question takes the keys as it shows: Cancel has the focus and Escape at once is Cancel", async () => {
    await mount("?screen=home");
    let focused: string | null = null;
    const shown = new Promise<void>((resolve) => {
      const watch = new MutationObserver(() => {
        if (!root.querySelector("[data-testid=end-question]")) return;
        watch.disconnect();
        focused = document.activeElement?.textContent ?? null;
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
        resolve();
      });
      watch.observe(root, { childList: true, subtree: true });
    });
    const answer = shell.ask({
      title: STRINGS["ask.endTab"],
      detail: STRINGS["ask.endTabDetail"],
      act: STRINGS["tabs.end"],
      args: { name: "vm" },
    });
    await shown;
    expect(focused).toBe("Cancel");
    expect(await answer).toBe(false);
    await act(async () => {});
    expect(root.querySelector("[data-testid=end-question]")).toBeNull();
  });
});

describe("Home while the rendezvous service does not answer", () => {
  const identity = { deviceId: "123456789", deviceName: "desk", os: "linux", oneTimeCode: "ABC-234", codeIssuedAt: 1, codeExpiresAt: 9e15 };
  const settle = async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  };
  // Home in `locale`, the program answering `get_identity` and `host_status` as given.
  async function home(locale: "en" | "zh", answers: { get_identity: () => unknown; host_status: () => unknown }) {
    const bridge = new FakeBridge({
      ...answers,
      get_settings: () => ({
        quality: "balanced",
        codec: "auto",
        unattendedAccess: { enabled: false, passwordSet: false },
        twoFactorEnabled: false,
        theme: "dark",
      }),
      list_devices: () => [],
      list_recent: () => [],
      shell_tray_update: () => null,
      deep_link_take: () => [],
    });
    const made = makeShell(new EngineBinding(bridge), bridge, "?screen=home");
    shell = made.shell;
    made.registry.register(coreFeature);
    shell.setLocale(locale);
    await act(async () => {
      render(<App shell={shell} />, root);
      await shell.start();
      await settle();
    });
  }

  it.each([
    ["en", "The rendezvous service is not answering yet. This computer's ID and one-time code appear here as soon as it does."],
    ["zh", "会合服务尚未响应。一旦响应，本电脑的 ID 和一次性验证码就会显示在这里。"],
  ] as const)("says so in plain words (%s), then shows the ID and code once it answers", async (locale, sentence) => {
    let remote = "unreachable";
    await home(locale, {
      get_identity: () => {
        if (remote !== "on") throw new Error("could not reach the rendezvous server: Operation timed out after 40000 milliseconds");
        return identity;
      },
      host_status: () => ({ hosting: true, remote }),
    });
    expect(root.querySelector("[data-testid=rdv-not-answering]")?.textContent).toBe(sentence);
    expect(root.textContent).not.toContain("Operation timed out");
    expect(root.querySelector("[data-testid=device-id]")?.textContent).toBe("");

    remote = "on";
    await act(async () => {
      await shell.refreshHostStatus();
      await settle();
    });
    expect(root.querySelector("[data-testid=rdv-not-answering]")).toBeNull();
    expect(root.querySelector("[data-testid=device-id]")?.textContent).toContain("123 456 789");
    expect(root.querySelector("[data-testid=one-time-code]")?.textContent).toBe("ABC-234");
  });

  // Before this computer has ever reached it: what the program says of the
  // last attempt, its words, then the library's.
  const causes = [
    {
      said: "The rendezvous service refused the connection. Details: Failed to connect to 127.0.0.1 port 9",
      en: "The rendezvous service refused the connection.",
      zh: "会合服务拒绝了连接。",
    },
    {
      said: "The rendezvous service's address could not be found. Details: Could not resolve host: rdv.invalid",
      en: "The rendezvous service's address could not be found.",
      zh: "找不到会合服务的地址。",
    },
    {
      said: "The answer did not come from the rendezvous service. Details: unexpected rendezvous reply: /healthz: not JSON",
      en: "The answer did not come from the rendezvous service.",
      zh: "收到的应答并非来自会合服务。",
    },
    {
      said: "The rendezvous service did not answer. Details: Operation timed out after 3000 milliseconds with 0 bytes received",
      en: "The rendezvous service did not answer.",
      zh: "会合服务没有响应。",
    },
  ];
  for (const locale of ["en", "zh"] as const)
    it.each(causes)(
      `before it was ever reached, says what the last attempt met, the library's words under Details (${locale}): $en`,
      async (cause) => {
        await home(locale, {
          get_identity: () => {
            throw new Error(cause.said);
          },
          host_status: () => ({ hosting: true, remote: "unreachable", remoteError: cause.said }),
        });
        const card = root.querySelector(".identity-card")!;
        expect(card.querySelector("[data-testid=rdv-failure]")?.textContent).toBe(cause[locale]);
        expect(card.querySelector("[data-testid=rdv-not-answering]")).toBeNull();
        const details = card.querySelector("[data-testid=error-details]");
        expect(details?.querySelector("p")?.textContent).toBe(cause.said.slice(cause.said.indexOf(" Details: ") + 10));
        // The library's words only there.
        expect(card.textContent!.replace(details!.textContent!, "")).not.toMatch(/Failed|resolve|Operation|unexpected/);
        expect(card.querySelector("[data-testid=device-id]")?.textContent).toBe("");
      },
    );
});

describe("Allow remote access and the sidebar's status line", () => {
  it("the sidebar turns with the switch in Settings, without waiting for its next look", async () => {
    vi.useFakeTimers();
    try {
      let hosting = false;
      const bridge = new FakeBridge({
        get_identity: () => ({
          deviceId: "123456789",
          deviceName: "desk",
          os: "linux",
          oneTimeCode: "ABC-234",
          codeIssuedAt: 1,
          codeExpiresAt: 9e15,
        }),
        host_status: () => ({ hosting, remote: "on", inputInjection: true, screenCapturePermitted: true, screenSource: true }),
        host_set_enabled: (a) => {
          hosting = a.enabled === true;
          return { hosting };
        },
        get_settings: () => ({
          quality: "balanced",
          codec: "auto",
          unattendedAccess: { enabled: false, passwordSet: false },
          twoFactorEnabled: false,
          theme: "dark",
        }),
        list_devices: () => [],
        list_recent: () => [],
        shell_tray_update: () => null,
        deep_link_take: () => [],
      });
      const made = makeShell(new EngineBinding(bridge), bridge, "?screen=settings");
      shell = made.shell;
      made.registry.register(coreFeature);
      made.registry.register(hostFeature);
      // Turns only what is due now: the shell's own look every few seconds never comes.
      const settle = () =>
        act(async () => {
          for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
        });
      await act(async () => {
        render(<App shell={shell} />, root);
        await shell.start();
      });
      await settle();
      const status = () => root.querySelector("[data-testid=engine-status]")?.textContent ?? "";
      expect(status()).toContain("Not accepting connections");
      const box = root.querySelector<HTMLInputElement>("[data-testid=host-enabled]")!;
      await act(async () => {
        box.checked = true;
        box.dispatchEvent(new Event("change"));
      });
      await settle();
      expect(root.querySelector(".remote-host [role=status]")?.textContent).toBe("Accepting connections");
      expect(status()).not.toContain("Not accepting connections");
      expect(root.querySelector("[data-testid=engine-status]")?.getAttribute("data-tone")).toBe("ready");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("session view rendering", () => {
  it("shows the phase texts until the picture arrives, the session bar and the key combinations", async () => {
    vi.useFakeTimers();
    try {
      await mount("?screen=home");
      const connecting = act(async () => {
        await shell.connect("731 502 846", "DEM-000");
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(400);
      });
      await connecting;
      const text = () => root.querySelector("[data-testid=stage-placeholder]")?.textContent ?? "";
      expect(text()).toContain("Reaching Studio iMac…");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(450);
      });
      expect(text()).toContain("Verifying Studio iMac…");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(450);
      });
      expect(text()).toContain("Built-in display");
      expect(text()).toContain("2560 × 1600 · 60 Hz · H264");
      expect(root.querySelector("[data-testid=session-phase]")?.textContent).toBe("Live");
      // The demo has no picture and no input overlay.
      expect(root.querySelector("[data-testid=picture]")).toBeNull();
      (root.querySelector("[data-testid=keys-menu]") as HTMLButtonElement).click();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      const items = [...root.querySelectorAll(".menu-item")].map((li) => li.textContent);
      expect(items).toEqual(["Secure attentionCtrl + Alt + Delete", "Switch appsWin + Tab", "Lock screenWin + L", "ScreenshotPrintScreen"]);
      (root.querySelectorAll(".menu-item")[1] as HTMLElement).click();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(shell.state.toasts.map((t) => t.text)).toContain("Sent Win + Tab");
      (root.querySelector("[data-testid=display-menu]") as HTMLButtonElement).click();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect([...root.querySelectorAll(".menu-item")].map((li) => li.textContent)).toEqual([
        "1. Built-in display · Main2560 × 1600 · 60 Hz",
        "2. Side monitor1920 × 1080 · 60 Hz",
      ]);
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(root.querySelectorAll(".menu-item")).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a picture that falls behind", () => {
  it("turns the connection pill and the capture → display figure to the picture's real age, and back once it catches up", async () => {
    vi.useFakeTimers();
    try {
      await mount("?screen=home", [meshFeature]);
      const connecting = act(async () => {
        await shell.connect("731 502 846", "DEM-000");
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2000);
      });
      await connecting;
      const id = shell.state.sessions[0]!.info.sessionId;
      const pill = () => root.querySelector("[data-testid=mesh-chip]");
      const figure = () => root.querySelector("[data-testid=capture-display]")?.textContent ?? "";
      expect(pill()?.textContent).toBe("Good connection");
      await act(async () => {
        shell.setVideoReport(
          id,
          { engineMs: 4, ipcMs: 2, decodeMs: 6, displayMs: 69, displayP95Ms: 80, frames: 120, dropped: 0, decoderHw: false },
          null,
        );
        shell.setPictureLag(id, { ms: 41_500, behind: true });
      });
      expect(pill()?.textContent).toBe("Picture behind");
      expect(pill()?.className).toContain("poor");
      expect(figure()).toContain("41500 ms");
      expect(figure()).toContain("Picture behind");
      expect(figure()).not.toContain("69");
      await act(async () => {
        shell.setPictureLag(id, { ms: 40, behind: false });
      });
      expect(pill()?.textContent).toBe("Good connection");
      expect(figure()).toContain("69 ms");
      expect(figure()).not.toContain("Picture behind");
      // The reader goes quiet while the statistics still count frames: its
      // last word is not of now, and the picture is behind by at least the silence.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(7000);
      });
      expect(pill()?.textContent).toBe("Picture behind");
      expect(figure()).toContain("Picture behind");
      expect(figure()).not.toContain("69");
      const silentMs = Number(/(\d+) ms/.exec(figure())?.[1]);
      expect(silentMs).toBeGreaterThanOrEqual(7040);
      // A fresh word, with the 120-frame report long past: the word's own figure.
      await act(async () => {
        shell.setPictureLag(id, { ms: 52, behind: false });
      });
      expect(pill()?.textContent).toBe("Good connection");
      expect(figure()).toContain("52 ms");
      expect(figure()).not.toContain("Picture behind");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the capture → display figure", () => {
  it("is marked as no recent measure once no frame has been drawn for a while, and is of now again with the next", async () => {
    vi.useFakeTimers();
    try {
      await mount("?screen=home");
      const connecting = act(async () => {
        await shell.connect("731 502 846", "DEM-000");
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2000);
      });
      await connecting;
      const id = shell.state.sessions[0]!.info.sessionId;
      const figure = () => root.querySelector("[data-testid=capture-display]");
      const report = { engineMs: 4, ipcMs: 2, decodeMs: 6, displayMs: 69, displayP95Ms: 80, frames: 120, dropped: 0, decoderHw: false };
      await act(async () => shell.setVideoReport(id, report, null));
      expect(figure()?.textContent).toContain("69 ms");
      expect(figure()?.hasAttribute("data-stale")).toBe(false);
      // The statistics go on coming; no frame is drawn.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(4000);
      });
      expect(shell.state.sessions[0]!.phase).toBe("live");
      expect(figure()?.hasAttribute("data-stale")).toBe(true);
      expect(figure()?.textContent).toContain("no recent measure");
      expect(figure()?.textContent).not.toContain("69");
      await act(async () => shell.setVideoReport(id, { ...report, displayMs: 31 }, null));
      expect(figure()?.textContent).toContain("31 ms");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("pairing page", () => {
  async function readText(text: string) {
    await mount("?screen=pairing");
    const area = root.querySelector(".pairing textarea") as HTMLTextAreaElement;
    await act(async () => {
      area.value = text;
      area.dispatchEvent(new Event("input"));
    });
    await act(async () => {
      (root.querySelector(".pairing form") as HTMLFormElement).dispatchEvent(new Event("submit", { cancelable: true }));
    });
  }

  it.each([
    ["tovak:connect?id=123456789&code=ABC-123&server=https://evil.example", "warning", /evil\.example.*ignored/],
    ["tovak://join?id=123456789&invite=ab.cd&mode=view", "info", /watch and chat only/],
    ["tovak://join?id=123456789&invite=ab.cd&mode=collaborate", "info", /the host can hand you control/],
  ])("%s goes Home with the ID and says %s", async (text, kind, said) => {
    await readText(text);
    expect(shell.state.route).toBe("home");
    expect(shell.state.quick.deviceId).toBe("123456789");
    const toast = shell.state.toasts.at(-1)!;
    expect(toast.kind).toBe(kind);
    expect(toast.text).toMatch(said);
  });

  it.each([
    ["tovak://join?id=123456789&invite=ab.cd&mode=admin", "The invite link's mode must be view or collaborate."],
    ["pairing://open?id=123456789&code=ABC-123", "Enter a 9-digit ID and code like ABC-123."],
  ])("%s is refused in place", async (text, error) => {
    await readText(text);
    expect(shell.state.route).toBe("pairing");
    expect(root.querySelector(".pairing [role=alert]")?.textContent).toBe(error);
  });
});

describe("devices page", () => {
  it("filters by online state and searches by name or grouped ID", async () => {
    await mount("?screen=devices");
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const devices = shell.state.devices;
    expect(devices.some((d) => d.online) && devices.some((d) => !d.online)).toBe(true);
    const rows = () => [...root.querySelectorAll("li.device-row .row-title")].map((e) => e.textContent);
    const click = async (label: string) => {
      const b = [...root.querySelectorAll(".devices .seg")].find((e) => e.textContent === label) as HTMLButtonElement;
      await act(async () => {
        b.click();
      });
    };
    const search = async (text: string) => {
      const input = root.querySelector(".device-search") as HTMLInputElement;
      await act(async () => {
        input.value = text;
        input.dispatchEvent(new Event("input"));
      });
    };
    await click("Offline");
    expect(rows().sort()).toEqual(
      devices
        .filter((d) => !d.online)
        .map((d) => d.name)
        .sort(),
    );
    await click("Online");
    expect(rows().sort()).toEqual(
      devices
        .filter((d) => d.online)
        .map((d) => d.name)
        .sort(),
    );
    await click("All");
    const target = devices[devices.length - 1]!;
    const digits = target.id.replace(/\D/g, "");
    await search(`${digits.slice(0, 3)} ${digits.slice(3, 6)}`);
    expect(rows()).toContain(target.name);
    await search(target.name.toUpperCase());
    expect(rows()).toEqual(devices.filter((d) => d.name.toLowerCase().includes(target.name.toLowerCase())).map((d) => d.name));
    await search("no such device at all");
    expect(root.textContent).toContain("No devices match.");
  });
});

describe("display settings", () => {
  it.each([
    { lang: "en", want: ["Start on", "Main display", "All displays", "Resolution", "Match the window", "Native", "Points", "Custom"] },
    { lang: "zh", want: ["开始时显示", "主显示器", "所有显示器", "分辨率", "匹配窗口", "原生", "点", "自定义"] },
  ])("speak the page's language ($lang)", async ({ lang, want }) => {
    await mount(`?screen=settings&lang=${lang}`, [displaysFeature]);
    const section = root.querySelector("option[value=matchWindow]")?.closest(".feature");
    expect(section).not.toBeNull();
    const texts = [...section!.querySelectorAll("label, span, option")].map((e) => e.textContent?.trim() ?? "");
    for (const w of want) expect(texts).toContain(w);
  });
});
