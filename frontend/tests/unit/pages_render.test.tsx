// @vitest-environment happy-dom
// The pages against the program's commands: what each calls and what it shows.
import type { ComponentType } from "preact";
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "../../src/bridge/bridge";
import { createQueuedAppApi, type AppApi } from "../../src/shell/appapi";
import type { Question } from "../../src/shell/questions";
import { translate, type Locale } from "../../src/i18n/i18n";
import { programText } from "../../src/i18n/program";
import { FilesPage } from "../../src/features/files/page";
import { FilesSettingsSection } from "../../src/features/files/settings";
import { AddressBookPage } from "../../src/features/book/page";
import { FleetPage } from "../../src/features/fleet/page";
import { SupportPage } from "../../src/features/support/page";
import { SupportJoinPage } from "../../src/features/support/join";
import { RemoteHostSettings } from "../../src/features/host/settings";
import { UpdatesSettings } from "../../src/features/release/settings";
import { recordingBlob, RecordingsPage } from "../../src/features/recordings/page";
import { RecordingPolicySettings } from "../../src/features/recordings/policy";
import { FakeBridge } from "./helpers";

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
    root = null;
  }
  vi.restoreAllMocks();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });

// Renders the last mounted page again, as a parent's update would.
let renderAgain: () => Promise<void> = async () => {};

async function mount(Page: ComponentType<{ api: AppApi }>, bridge: Bridge | null, locale: Locale = "en", more: Partial<AppApi> = {}) {
  const { api } = createQueuedAppApi();
  root = document.createElement("div");
  document.body.append(root);
  const withBridge = {
    ...api,
    bridge,
    locale,
    t: translate(locale),
    said: (text: string) => programText(text, locale),
    ...more,
  } as unknown as AppApi;
  Object.defineProperty(withBridge, "bridge", { value: bridge });
  Object.defineProperty(withBridge, "locale", { value: locale });
  await act(async () => {
    render(<Page api={withBridge} />, root!);
  });
  renderAgain = () =>
    act(async () => {
      render(<Page api={withBridge} />, root!);
    });
  await settle();
  return root;
}

const notYet = (what: string) => () => {
  throw new Error(`${what} is not available yet: this build has no ${what.toLowerCase()} service.`);
};

describe("pages whose subsystem is not built yet", () => {
  it.each([
    ["files", FilesPage, { peer_connect: notYet("Files") }],
    ["files settings", FilesSettingsSection, { files_state: notYet("Files") }],
    ["recordings", RecordingsPage, { record_list: notYet("Recording"), record_storage: notYet("Recording") }],
    ["recording policy", RecordingPolicySettings, { record_policy_get: notYet("Recording") }],
    ["address book", AddressBookPage, { accounts_http: notYet("Accounts") }],
    ["fleet", FleetPage, { fleet_connection: notYet("Accounts") }],
    ["support desk", SupportPage, { support_http: notYet("Accounts") }],
    ["support customer", SupportJoinPage, { support_http: notYet("Accounts") }],
    ["host switch", RemoteHostSettings, { host_status: notYet("Hosting") }],
  ] as const)("%s shows the plain unavailable state, not a failure", async (_n, Page, answers) => {
    const el = await mount(Page as ComponentType<{ api: AppApi }>, new FakeBridge(answers));
    expect(el.querySelector("[data-testid=unavailable]")?.textContent).toMatch(/is not available yet/);
    expect(el.querySelector("[role=alert]")).toBeNull();
  });

  it.each([
    ["files", FilesPage, "The file browser needs the desktop app."],
    ["host switch", RemoteHostSettings, "Hosting needs the desktop app."],
  ] as const)("%s outside the program says it needs the desktop app", async (_n, Page, text) => {
    const el = await mount(Page as ComponentType<{ api: AppApi }>, null);
    expect(el.textContent).toContain(text);
  });
});

describe("files page", () => {
  const entries = [
    { name: "docs", path: "docs", kind: "dir", size: 0, mtimeMs: 0 },
    { name: "a.txt", path: "a.txt", kind: "file", size: 2048, mtimeMs: 0 },
  ];
  const job = (j: Record<string, unknown>) => ({
    direction: "download",
    name: String(j.id),
    local: "",
    root: "r1",
    path: "",
    totalBytes: 10,
    doneBytes: 5,
    bps: 0,
    etaSecs: null,
    error: null,
    ...j,
  });
  const service = (isSelf = true) =>
    new FakeBridge({
      peer_connect: () => ({ peer: "p1", isSelf, roots: [{ id: "r1", label: "Shared", writable: true }] }),
      peer_disconnect: () => null,
      files_state: () => ({ confirmDelete: true, defaultLanes: 4, defaultChunkMb: 8 }),
      files_local_places: () => [
        { id: "/home/me", label: "Home", writable: true },
        { id: "/", label: "/", writable: false },
      ],
      files_list_local: () => [{ name: "photos", path: "/home/me/photos", kind: "dir", size: 0, mtimeMs: 0 }],
      fs_send_paths: () => ["job-1"],
      fs_queue: () => "job-2",
      fs_list: (a) =>
        a.path === "docs"
          ? { entries: [{ name: "inner", path: "docs/inner", kind: "dir", size: 0, mtimeMs: 0 }], truncated: false }
          : a.path === "docs/inner"
            ? { entries: [{ name: "b.txt", path: "docs/inner/b.txt", kind: "file", size: 1, mtimeMs: 0 }], truncated: false }
            : { entries, truncated: false },
      fs_search: () => ({ entries: entries.slice(0, 1), truncated: true }),
      fs_delete: () => ({ deleted: true, entries: 1, bytes: 2048 }),
      fs_queue_state: () => [],
      fs_queue_control: () => null,
    });

  it.each([
    ["this computer's own folders", true, "Delete from this computer?"],
    ["another computer's folders", false, "Delete from the remote computer?"],
  ])("connects, lists the first shared folder and deletes only after the confirmation, asked of %s", async (_whose, isSelf, question) => {
    const bridge = service(isSelf);
    const el = await mount(FilesPage, bridge);
    expect(bridge.calls.find((c) => c.cmd === "peer_connect")?.args).toEqual({ address: "loopback", token: "" });
    expect(bridge.calls.find((c) => c.cmd === "fs_list")?.args).toEqual({ peer: "p1", root: "r1", path: "" });
    await settle();
    expect(el.querySelector("[data-testid=file-list]")?.textContent).toContain("a.txt2.0 KB");

    const ask = vi.spyOn(window, "confirm");
    ask.mockReturnValueOnce(false);
    const deleteA = () =>
      [...el.querySelectorAll("[data-testid=remote-pane] .file-row")][1]!.querySelectorAll("button")[1] as HTMLButtonElement;
    await act(async () => {
      deleteA().click();
    });
    await settle();
    expect(ask).toHaveBeenCalledWith(question);
    expect(bridge.calls.some((c) => c.cmd === "fs_delete")).toBe(false);
    ask.mockReturnValueOnce(true);
    await act(async () => {
      deleteA().click();
    });
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "fs_delete")?.args).toEqual({ peer: "p1", root: "r1", path: "a.txt" });
  });

  it("says when a listing was cut short", async () => {
    const bridge = service();
    const el = await mount(FilesPage, bridge);
    await settle();
    expect(el.querySelector("[data-testid=file-list-truncated]")).toBeNull();
    const box = el.querySelector("input[type=search]") as HTMLInputElement;
    await act(async () => {
      box.value = "doc";
      box.dispatchEvent(new Event("input"));
    });
    await act(async () => {
      box.form!.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    await settle();
    expect(el.querySelector("[data-testid=file-list-truncated]")?.textContent).toBe("Only the first 1 entries are shown.");
  });

  it("follows the queue event of its own peer only, and keeps its peer after leaving so transfers go on", async () => {
    const bridge = service();
    const el = await mount(FilesPage, bridge);
    await act(async () => {
      bridge.fire("files://queue", { peer: "other", jobs: [{ id: "j9", name: "not mine", status: "queued" }] });
    });
    expect(el.textContent).not.toContain("not mine");
    await act(async () => {
      bridge.fire("files://queue", { peer: "p1", jobs: [job({ id: "job-1", name: "big.iso", status: "running" })] });
    });
    expect(el.textContent).toContain("big.iso");
    render(null, el);
    await settle();
    expect(bridge.calls.some((c) => c.cmd === "peer_disconnect")).toBe(false);
  });

  it("uploads the local selection into the open shared folder and downloads the remote selection into the local folder", async () => {
    const bridge = service();
    const el = await mount(FilesPage, bridge);
    await settle();
    const tick = (pane: string, name: string) =>
      act(async () => {
        const box = el.querySelector(`[data-testid=${pane}] li[data-name="${name}"] input[type=checkbox]`) as HTMLInputElement;
        box.checked = true;
        box.dispatchEvent(new Event("change"));
      });
    await tick("local-pane", "photos");
    await act(async () => {
      (el.querySelector("[data-testid=upload-selected]") as HTMLButtonElement).click();
    });
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "fs_send_paths")?.args).toEqual({
      peer: "p1",
      root: "r1",
      dest: "",
      paths: ["/home/me/photos"],
      // A name the folder does not hold travels as "Keep both", with this computer's lanes and chunk size.
      opts: { conflict: "rename", lanes: 4, chunkSize: 8 * 1_048_576 },
    });
    await tick("remote-pane", "a.txt");
    await tick("remote-pane", "docs");
    await act(async () => {
      (el.querySelector("[data-testid=download-selected]") as HTMLButtonElement).click();
    });
    await settle();
    const opts = { conflict: "rename", lanes: 4, chunkSize: 8 * 1_048_576 };
    expect(bridge.calls.filter((c) => c.cmd === "fs_queue").map((c) => c.args)).toEqual([
      { peer: "p1", direction: "download", local: "/home/me/a.txt", root: "r1", path: "a.txt", opts },
      { peer: "p1", direction: "download", local: "/home/me/docs/inner/b.txt", root: "r1", path: "docs/inner/b.txt", opts },
    ]);
  });

  it("offers each job the controls its state allows and sends them for its peer", async () => {
    const bridge = service();
    const el = await mount(FilesPage, bridge);
    await act(async () => {
      bridge.fire("files://queue", {
        peer: "p1",
        jobs: [
          job({ id: "job-1", status: "running" }),
          job({ id: "job-2", status: "failed", error: "write refused" }),
          job({ id: "job-3", status: "done" }),
        ],
      });
    });
    const actions = (id: string) =>
      [...el.querySelectorAll(`li[data-job="${id}"] [data-action]`)].map((b) => b.getAttribute("data-action"));
    expect(actions("job-1")).toEqual(["pause", "cancel"]);
    expect(actions("job-2")).toEqual(["resume", "cancel"]);
    expect(actions("job-3")).toEqual([]);
    expect(el.querySelector('li[data-job="job-2"]')?.textContent).toContain("write refused");
    await act(async () => {
      (el.querySelector('li[data-job="job-2"] [data-action=resume]') as HTMLButtonElement).click();
    });
    await act(async () => {
      (el.querySelector("[data-testid=queue-clear]") as HTMLButtonElement).click();
    });
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === "fs_queue_control").map((c) => c.args)).toEqual([
      { peer: "p1", job: "job-2", action: "resume", delta: null },
      { peer: "p1", job: "", action: "clear", delta: null },
    ]);
  });
});

describe("settings sections", () => {
  it("says which program hosts this computer while this one does not", async () => {
    const bridge = new FakeBridge({
      host_status: () => ({
        hosting: false,
        remote: "on",
        hostedElsewhere: "This computer is already hosted by the host service (process 4242).",
      }),
    });
    const el = await mount(RemoteHostSettings, bridge);
    expect(el.querySelector("[data-testid=hosted-elsewhere]")?.textContent).toBe(
      "The host service hosts this computer (process 4242). Only one program hosts it at a time: switch hosting off there to host from here.",
    );
  });

  it("the host switch sends the new state and says so", async () => {
    let enabled = false;
    const bridge = new FakeBridge({
      host_status: () => ({ hosting: enabled, inputInjection: true, screenCapturePermitted: true }),
      host_set_enabled: (a) => {
        enabled = a.enabled as boolean;
        return null;
      },
    });
    const el = await mount(RemoteHostSettings, bridge);
    const box = el.querySelector("[data-testid=host-enabled]") as HTMLInputElement;
    expect(box.checked).toBe(false);
    await act(async () => {
      box.checked = true;
      box.dispatchEvent(new Event("change"));
    });
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "host_set_enabled")?.args).toEqual({ enabled: true });
    expect(el.textContent).toContain("Accepting connections");
    expect((el.querySelector("[data-testid=host-enabled]") as HTMLInputElement).checked).toBe(true);
  });

  it.each([
    ["en", "Remote connections are disabled in this build (TR_RDV=off)."],
    ["zh", "此版本已关闭远程连接（TR_RDV=off）。"],
  ] as const)("the host switch's refusal is said in the language shown (%s)", async (locale, said) => {
    const bridge = new FakeBridge({
      host_status: () => ({ hosting: false, remote: "off" }),
      host_set_enabled: () => {
        throw new Error("Remote connections are disabled in this build (TR_RDV=off).");
      },
    });
    const el = await mount(RemoteHostSettings, bridge, locale);
    await act(async () => {
      const box = el.querySelector("[data-testid=host-enabled]") as HTMLInputElement;
      box.checked = true;
      box.dispatchEvent(new Event("change"));
    });
    await settle();
    expect(el.querySelector(".form-error")?.textContent).toBe(said);
  });

  it("the host switch keeps the asked state while the program has not answered", async () => {
    let answer = () => {};
    const bridge = new FakeBridge({
      host_status: () => ({ hosting: false }),
      host_set_enabled: () => new Promise<null>((r) => (answer = () => r(null))),
    });
    const el = await mount(RemoteHostSettings, bridge);
    const box = el.querySelector("[data-testid=host-enabled]") as HTMLInputElement;
    await act(async () => {
      box.checked = true;
      box.dispatchEvent(new Event("change"));
    });
    // A status event re-renders the page before the answer comes.
    await renderAgain();
    expect([box.checked, box.disabled]).toEqual([true, true]);
    await act(async () => answer());
    await settle();
    // The program answered but still reads as not hosting: the box says so.
    expect([box.checked, box.disabled]).toEqual([false, false]);
  });

  // Switching hosting off ends the sessions other computers hold with this
  // one: asked first, naming them, and read again at the answer.
  async function switchHostingOff(bridge: FakeBridge, ask: AppApi["ask"]) {
    const el = await mount(RemoteHostSettings, bridge, "en", { ask });
    const box = el.querySelector("[data-testid=host-enabled]") as HTMLInputElement;
    await act(async () => {
      box.checked = false;
      box.dispatchEvent(new Event("change"));
    });
    await settle();
    return { el, box };
  }
  const DESK = { sessionId: "h-1", deviceId: "111222333", deviceName: "Front desk" };
  const LAPTOP = { sessionId: "h-2", deviceId: "444555666", deviceName: "" };
  it.each([
    { name: "none live: off at once", live: [[]], answers: [], asked: [], off: true },
    {
      name: "one live, Cancel: stays on",
      live: [[DESK]],
      answers: [false],
      asked: ["Front desk is viewing this computer. Turning off remote access ends that session."],
      off: false,
    },
    {
      name: "one live, Turn off: off",
      live: [[DESK], [DESK]],
      answers: [true],
      asked: ["Front desk is viewing this computer. Turning off remote access ends that session."],
      off: true,
    },
    {
      name: "one ended while asked: off",
      live: [[DESK], []],
      answers: [true],
      asked: ["Front desk is viewing this computer. Turning off remote access ends that session."],
      off: true,
    },
    {
      name: "another went live while asked: asked again about both",
      live: [[DESK], [DESK, LAPTOP], [DESK, LAPTOP]],
      answers: [true, true],
      asked: [
        "Front desk is viewing this computer. Turning off remote access ends that session.",
        "Front desk and 444 555 666 are viewing this computer. Turning off remote access ends these sessions.",
      ],
      off: true,
    },
  ])("the host switch turned off: $name", async ({ live, answers, asked, off }) => {
    let enabled = true;
    const reads = [...live];
    const bridge = new FakeBridge({
      host_status: () => ({ hosting: enabled }),
      host_sessions: () => reads.shift() ?? [],
      host_set_enabled: (a) => {
        enabled = a.enabled as boolean;
        return null;
      },
    });
    const said: string[] = [];
    const replies = [...answers];
    const ask = async (q: Question) => {
      said.push(translate("en")(q.detail, q.args));
      expect(translate("en")(q.title)).toBe("Turn off remote access?");
      expect(translate("en")(q.act)).toBe("Turn off");
      return replies.shift() ?? false;
    };
    const { box } = await switchHostingOff(bridge, ask);
    expect(said).toEqual(asked);
    expect(bridge.calls.filter((c) => c.cmd === "host_set_enabled").map((c) => c.args)).toEqual(off ? [{ enabled: false }] : []);
    expect(box.checked).toBe(!off);
  });

  it("the host switch is not turned off when the sessions it would end cannot be read", async () => {
    const bridge = new FakeBridge({
      host_status: () => ({ hosting: true }),
      host_sessions: () => {
        throw new Error("the engine failed to start");
      },
      host_set_enabled: () => null,
    });
    const ask = vi.fn(async () => true);
    const { el, box } = await switchHostingOff(bridge, ask);
    expect(ask).not.toHaveBeenCalled();
    expect(bridge.calls.some((c) => c.cmd === "host_set_enabled")).toBe(false);
    expect(el.querySelector(".form-error")?.textContent).toBe("the engine failed to start");
    expect(box.checked).toBe(true);
  });

  it.each([
    [{ available: true, version: "1.4.0", status: "available", error: null }, "Version 1.4.0 is available.", true],
    [{ available: false, version: null, status: "upToDate", error: null }, "You're up to date.", false],
    [
      { available: false, version: null, status: "off", error: "no update verification key is configured" },
      "Updates are off in this build: it has no key to check them with.",
      false,
    ],
    [
      { available: false, version: null, status: "unreachable", error: "the update feed could not be reached: refused" },
      "Couldn't reach the update server. the update feed could not be reached: refused",
      false,
    ],
    // Neither up to date nor anything else without the feed's word.
    [null, "The update check failed: the program did not say what the check found", false],
  ])("an update check answering %j shows %j", async (answer, text, install) => {
    const bridge = new FakeBridge({ update_check: () => answer, crash_get_state: () => ({ enabled: false }) });
    const el = await mount(UpdatesSettings, bridge);
    await act(async () => {
      (el.querySelector(".updates .button") as HTMLButtonElement).click();
    });
    await settle();
    expect(el.textContent).toContain(text);
    expect(el.textContent?.includes("Install and restart")).toBe(install);
  });

  it("a failed update check says the server was not reached", async () => {
    const bridge = new FakeBridge({
      update_check: () => {
        throw new Error("timed out");
      },
      crash_get_state: () => ({ enabled: true }),
    });
    const el = await mount(UpdatesSettings, bridge);
    expect((el.querySelector("[data-testid=crash-enabled]") as HTMLInputElement).checked).toBe(true);
    await act(async () => {
      (el.querySelector(".updates .button") as HTMLButtonElement).click();
    });
    await settle();
    expect(el.querySelector("[role=alert]")?.textContent).toBe("Couldn't reach the update server. timed out");
  });

  it("a recording plays from its record_open bytes, and the blob is let go when the player closes", async () => {
    const made: Blob[] = [];
    const revoked: string[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      made.push(b as Blob);
      return `blob:rec-${made.length}`;
    });
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((u) => {
      revoked.push(u);
    });
    const opened: unknown[] = [];
    const bridge = new FakeBridge({
      record_list: () => [{ id: "ab".repeat(16), deviceName: "Desk", startedAt: 1, bytes: 10, finished: true }],
      // As the program answers it.
      record_storage: () => ({ usedBytes: 93_000_000, quotaBytes: 21_474_836_480, count: 1, dir: "/tmp/r" }),
      record_open: (a) => {
        opened.push(a.id);
        return [0, 0, 0, 8, 102, 116, 121, 112];
      },
    });
    const el = await mount(RecordingsPage, bridge);
    expect(el.textContent).toContain("1 recording(s) · 89 MB of 20 GB");
    await act(async () => {
      (el.querySelector("[data-testid=recording-play]") as HTMLButtonElement).click();
    });
    await settle();
    expect(opened).toEqual(["ab".repeat(16)]);
    const video = el.querySelector("[data-testid=recording-video]") as HTMLVideoElement;
    expect(video.getAttribute("src")).toBe("blob:rec-1");
    expect(made[0]!.type).toBe("video/mp4");
    expect(new Uint8Array(await made[0]!.arrayBuffer())).toEqual(new Uint8Array([0, 0, 0, 8, 102, 116, 121, 112]));
    const close = [...el.querySelectorAll("[data-testid=recording-player] button")].at(-1) as HTMLButtonElement;
    await act(async () => {
      close.click();
    });
    await settle();
    expect(el.querySelector("[data-testid=recording-video]")).toBeNull();
    expect(revoked).toEqual(["blob:rec-1"]);
  });

  // The export reads the recording through: one that turns out cut short
  // (the program then lists it as not whole) is said to be exported in part.
  it.each([
    ["whole", true, "Exported to /v/Desk.mp4"],
    ["cut short", false, "Exported to /v/Desk.mp4. Only part of this recording was there"],
  ])("exporting a %s recording", async (_name, finishedAfter, said) => {
    const id = "ef".repeat(16);
    const bridge = new FakeBridge({
      record_list: () => [{ id, deviceName: "Desk", startedAt: 1, bytes: 10, durationMs: 8000, finished: true }],
      record_storage: () => ({ usedBytes: 10, quotaBytes: 100, count: 1 }),
      shell_save_dialog: () => "/v/Desk.mp4",
      record_export: () => "/v/Desk.mp4",
      record_meta: () => ({ id, deviceName: "Desk", durationMs: 4800, finished: finishedAfter }),
    });
    const el = await mount(RecordingsPage, bridge);
    const exportButton = [...el.querySelectorAll("button")].find((b) => b.textContent === "Export") as HTMLButtonElement;
    await act(async () => {
      exportButton.click();
    });
    await settle();
    const notice = el.querySelector("p[role=status]")?.textContent ?? "";
    expect(notice.startsWith(said)).toBe(true);
    if (finishedAfter) expect(notice).toBe(said);
  });

  it("a recording that cannot be opened says why instead of playing", async () => {
    const bridge = new FakeBridge({
      record_list: () => [{ id: "cd".repeat(16), deviceName: "Desk" }],
      record_storage: () => ({ used: 0, quota: 1 }),
      record_open: () => {
        throw new Error("recording not found: " + "cd".repeat(16));
      },
    });
    const el = await mount(RecordingsPage, bridge);
    await act(async () => {
      (el.querySelector("[data-testid=recording-play]") as HTMLButtonElement).click();
    });
    await settle();
    expect(el.querySelector("[data-testid=recording-video]")).toBeNull();
    expect(el.querySelector("[data-testid=recording-player] [role=alert]")?.textContent).toContain("recording not found");
  });

  it.each([
    ["a list of byte values", [1, 2, 255], 3],
    ["bytes", new Uint8Array([1, 2]), 2],
    ["an empty list", [], null],
    ["a value out of range", [1, 256], null],
    ["no list at all", { bytes: [1] }, null],
  ])("record_open's answer as %s", (_name, bytes, size) => {
    const blob = recordingBlob(bytes);
    expect(blob === null ? null : blob.size).toBe(size);
  });

  it("the recording policy saves the whole policy with the one change", async () => {
    let policy: Record<string, unknown> = {
      auto: "off",
      devices: [{ deviceId: "1", mode: "always" }],
      hostMandatory: false,
      quotaBytes: 5,
      mandatoryRetentionDays: 30,
      includeAudio: true,
    };
    const bridge = new FakeBridge({
      record_policy_get: () => policy,
      record_policy_set: (a) => {
        policy = a.policy as Record<string, unknown>;
        return null;
      },
    });
    const el = await mount(RecordingPolicySettings, bridge);
    const always = [...el.querySelectorAll(".seg")].find((b) => b.textContent === "Always") as HTMLButtonElement;
    await act(async () => {
      always.click();
    });
    await settle();
    expect(policy).toEqual({
      auto: "always",
      devices: [{ deviceId: "1", mode: "always" }],
      hostMandatory: false,
      quotaBytes: 5,
      mandatoryRetentionDays: 30,
      includeAudio: true,
    });
    const box = el.querySelector("input[type=checkbox]") as HTMLInputElement;
    await act(async () => {
      box.checked = true;
      box.dispatchEvent(new Event("change"));
    });
    await settle();
    expect(policy.hostMandatory).toBe(true);
    expect(el.querySelector(".seg.active")?.textContent).toBe("Always");
  });

  it("per-device recording rules are set, changed and cleared one device at a time", async () => {
    let policy = {
      auto: "off",
      devices: [{ deviceId: "111222333", mode: "always" }],
      hostMandatory: false,
      quotaBytes: 5,
      mandatoryRetentionDays: 30,
      includeAudio: true,
    };
    const bridge = new FakeBridge({
      record_policy_get: () => policy,
      record_set_device_mode: (a) => {
        const rest = policy.devices.filter((d) => d.deviceId !== a.deviceId);
        policy = { ...policy, devices: a.mode ? [...rest, { deviceId: a.deviceId as string, mode: a.mode as string }] : rest };
        return policy;
      },
    });
    const el = await mount(RecordingPolicySettings, bridge);
    const input = el.querySelector("input[name=rule-device]") as HTMLInputElement;
    await act(async () => {
      input.value = "444 555 666";
      input.dispatchEvent(new Event("input"));
    });
    await act(async () => {
      input.form!.dispatchEvent(new Event("submit", { cancelable: true }));
    });
    await settle();
    const rule = el.querySelector('[data-device="111222333"] select') as HTMLSelectElement;
    await act(async () => {
      rule.value = "ask";
      rule.dispatchEvent(new Event("change"));
    });
    await settle();
    await act(async () => {
      (el.querySelector('[data-device="444555666"] button') as HTMLButtonElement).click();
    });
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === "record_set_device_mode").map((c) => c.args)).toEqual([
      { deviceId: "444555666", mode: "always" },
      { deviceId: "111222333", mode: "ask" },
      { deviceId: "444555666" },
    ]);
    expect([...el.querySelectorAll("[data-testid=device-rules] li")].map((li) => li.getAttribute("data-device"))).toEqual(["111222333"]);
  });
});
