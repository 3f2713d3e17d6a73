// @vitest-environment happy-dom
// Recording a live session: what the policy's decision and the host's
// requirement make of it, and how the session's reports drive the recording
// from going live to ending.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decisionStep, requiredStep, type RecordStep, type RecState } from "../../src/features/recordings/model";
import { copyScreenshot, RecordAsk, recordingSetup, REC_TEXTS, screenshot, toggleRecording } from "../../src/features/recordings/session";
import type { SessionPhase } from "../../src/engine/facade";
import { translate } from "../../src/i18n/i18n";
import type { AppApi } from "../../src/shell/appapi";
import type { OpenSession } from "../../src/shell/sessions";
import { FakeBridge, flush } from "./helpers";

const START: RecordStep = { kind: "start", mandatory: false };
const MANDATORY: RecordStep = { kind: "start", mandatory: true };
const ASK: RecordStep = { kind: "ask" };
const NONE: RecordStep = { kind: "none" };

describe("the decision when a session goes live", () => {
  const cases: [decision: string | null, required: boolean, want: RecordStep][] = [
    ["no", false, NONE],
    ["ask", false, ASK],
    ["yes", false, START],
    ["mandatory", false, MANDATORY],
    ["no", true, MANDATORY],
    ["ask", true, MANDATORY],
    ["yes", true, MANDATORY],
    ["mandatory", true, MANDATORY],
    // record_decide failed: only the host's requirement records.
    [null, false, NONE],
    [null, true, MANDATORY],
    ["something new", false, NONE],
  ];
  it.each(cases)("%s with recordingRequired %s", (decision, required, want) => {
    expect(decisionStep(decision, required)).toEqual(want);
  });
});

describe("a later report that the host requires recording", () => {
  const st = (p: Partial<RecState>): RecState => ({ decided: true, recording: false, mandatory: false, ask: false, ...p });
  const cases: [name: string, state: RecState | undefined, required: boolean, want: RecordStep][] = [
    ["not required", st({}), false, NONE],
    ["not recorded", st({}), true, MANDATORY],
    ["asking", st({ ask: true }), true, MANDATORY],
    ["recorded by choice: becomes mandatory", st({ recording: true }), true, MANDATORY],
    ["already mandatory", st({ recording: true, mandatory: true }), true, NONE],
    ["decision still on its way", st({ decided: false }), true, NONE],
    ["unknown session", undefined, true, NONE],
  ];
  it.each(cases)("%s", (_name, state, required, want) => {
    expect(requiredStep(state, required)).toEqual(want);
  });
});

const DEVICE = { id: "482913657", name: "Desk", os: "linux" as const, online: true, lastSeenAt: null, latencyMs: null, unattended: false };
const INFO = {
  sessionId: "s-1",
  device: DEVICE,
  displays: [{ id: "d0", name: "Screen 0", width: 2560, height: 1440, refreshHz: 60, primary: true }],
  activeDisplayId: "d0",
  quality: "balanced" as const,
  codec: "h264" as const,
  startedAt: 0,
};

// The shell around the feature: one session whose phase the test moves, a
// bridge whose record_decide answers `decision`, and the toasts it showed.
function rig(decision: string, more: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const bridge = new FakeBridge({
    record_decide: () => decision,
    record_start: () => ({ recording: true, recordingId: "r", mandatory: false, stats: null }),
    record_stop: () => ({ recording: false }),
    record_status: () => ({ recording: true }),
    ...more,
  });
  let sessions: OpenSession[] = [];
  const subs = new Set<() => void>();
  const toasts: string[] = [];
  const api = {
    get sessions() {
      return sessions;
    },
    get activeSession() {
      return sessions[0] ?? null;
    },
    inShell: true,
    bridge,
    t: translate("en"),
    toast: (text: string) => toasts.push(text),
    subscribe(cb: () => void) {
      subs.add(cb);
      return () => subs.delete(cb);
    },
    // No picture has been decoded.
    videoReader: () => null,
  } as unknown as AppApi;
  // The program's report, then the shell's change of the session (null: its view closed).
  const report = async (phase: SessionPhase | null, recordingRequired = false) => {
    if (phase) bridge.fire("session://state", { sessionId: "s-1", phase, ...(recordingRequired ? { recordingRequired } : {}) });
    sessions = phase ? [{ info: INFO, phase, stats: null, rtt: [], video: null, decoder: null }] : [];
    for (const cb of [...subs]) cb();
    await flush(20);
  };
  const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { api, bridge, report, calls, toasts };
}

let root: HTMLElement;
let stopSetup: (() => void) | null = null;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  stopSetup?.();
  stopSetup = null;
  vi.restoreAllMocks();
});

async function setUp(r: ReturnType<typeof rig>) {
  const stop = recordingSetup(r.api);
  stopSetup = typeof stop === "function" ? stop : null;
  await act(async () => {
    render(h(RecordAsk, { api: r.api, sessionId: "s-1" }), root);
  });
}
const askBar = () => root.querySelector("[data-testid=record-ask]");

describe("recording a session from its reports", () => {
  const cases: [decision: string, required: boolean, start: boolean | "mandatory", asks: boolean][] = [
    ["no", false, false, false],
    ["ask", false, false, true],
    ["yes", false, true, false],
    ["mandatory", false, "mandatory", false],
    ["no", true, "mandatory", false],
    ["ask", true, "mandatory", false],
    ["yes", true, "mandatory", false],
    ["mandatory", true, "mandatory", false],
  ];
  it.each(cases)("decision %s, recordingRequired %s", async (decision, required, start, asks) => {
    const r = rig(decision);
    await setUp(r);
    await r.report("connecting");
    expect(r.calls("record_decide")).toEqual([]);
    await act(() => r.report("live", required));
    expect(r.calls("record_decide")).toEqual([{ deviceId: "482913657", peerRequires: required }]);
    const started = r.calls("record_start") as { req: Record<string, unknown> }[];
    if (start === false) expect(started).toEqual([]);
    else
      expect(started.map((c) => c.req)).toEqual([
        {
          sessionId: "s-1",
          deviceId: "482913657",
          deviceName: "Desk",
          codec: "h264",
          width: 2560,
          height: 1440,
          mandatory: start === "mandatory",
        },
      ]);
    expect(askBar() !== null).toBe(asks);
    if (asks) expect(askBar()!.textContent).toContain("Record this session?");
    // The next live reports decide nothing again.
    await act(() => r.report("live", required));
    expect(r.calls("record_decide")).toHaveLength(1);
    expect(r.calls("record_start")).toHaveLength(start === false ? 0 : 1);
  });

  it("the ask bar's Yes records (a recording that can be stopped), its No records nothing", async () => {
    for (const [answer, records] of [
      ["Yes", true],
      ["No", false],
    ] as const) {
      const r = rig("ask");
      await setUp(r);
      await act(() => r.report("live"));
      const button = [...askBar()!.querySelectorAll("button")].find((b) => b.textContent === answer)!;
      await act(async () => {
        button.click();
        await flush(20);
      });
      expect(askBar()).toBeNull();
      expect(r.calls("record_start").map((c) => (c.req as { mandatory: boolean }).mandatory)).toEqual(records ? [false] : []);
      if (records) {
        vi.spyOn(window, "confirm").mockReturnValue(true);
        await toggleRecording(r.api);
        expect(r.calls("record_stop")).toEqual([{ sessionId: "s-1", sessionEnded: false }]);
      }
      stopSetup?.();
      stopSetup = null;
    }
  });

  it("a host that requires recording after the question records at once, and the recording cannot be stopped", async () => {
    const r = rig("ask");
    await setUp(r);
    await act(() => r.report("live"));
    expect(askBar()).not.toBeNull();
    await act(() => r.report("live", true));
    expect(askBar()).toBeNull();
    expect(r.calls("record_start").map((c) => (c.req as { mandatory: boolean }).mandatory)).toEqual([true]);
    const confirm = vi.spyOn(window, "confirm");
    await toggleRecording(r.api);
    expect(confirm).not.toHaveBeenCalled();
    expect(r.toasts).toEqual([REC_TEXTS.mandatory.en]);
    expect(r.calls("record_stop")).toEqual([]);
    // Ctrl+Shift+R asks to stop it too, with the same answer.
    window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyR", key: "R", ctrlKey: true, shiftKey: true }));
    await flush(20);
    expect(r.toasts).toEqual([REC_TEXTS.mandatory.en, REC_TEXTS.mandatory.en]);
    // More reports start nothing more.
    await r.report("live", true);
    expect(r.calls("record_start")).toHaveLength(1);
  });

  it.each([
    ["the session ended", "ended" as const],
    ["its view closed", null],
  ])("a recording stops with sessionEnded when %s", async (_name, phase) => {
    const r = rig("yes");
    await setUp(r);
    await r.report("live");
    expect(r.calls("record_start")).toHaveLength(1);
    await r.report(phase);
    expect(r.calls("record_stop")).toEqual([{ sessionId: "s-1", sessionEnded: true }]);
  });

  it("a required recording that fails to start says why once, not on every report", async () => {
    const r = rig("no", {
      record_start: () => {
        throw new Error("Recording storage is not available.");
      },
    });
    await setUp(r);
    await r.report("live", true);
    await r.report("live", true);
    await r.report("live", true);
    expect(r.calls("record_start")).toHaveLength(1);
    expect(r.toasts).toEqual(["Recording storage is not available."]);
  });

  it("Ctrl+Shift+R starts recording the focused session", async () => {
    const r = rig("no");
    await setUp(r);
    await r.report("live");
    window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyR", key: "R", ctrlKey: true, shiftKey: true }));
    await flush(20);
    expect(r.calls("record_start").map((c) => (c.req as { mandatory: boolean }).mandatory)).toEqual([false]);
  });

  it.each([
    ["saved", screenshot],
    ["copied", copyScreenshot],
  ])("a screenshot %s before any picture says so and asks nothing of the program", async (_name, take) => {
    const r = rig("yes");
    await setUp(r);
    await r.report("live");
    const asked = r.bridge.calls.length;
    await take(r.api);
    expect(r.toasts).toEqual(["No picture to capture yet."]);
    expect(r.bridge.calls.slice(asked).filter((c) => c.cmd !== "record_status")).toEqual([]);
  });
});
