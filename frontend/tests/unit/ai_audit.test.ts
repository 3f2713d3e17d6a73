// Audit reports as the AI page builds and checks them.
import { describe, expect, it } from "vitest";
import type { AppApi } from "../../src/shell/appapi";
import {
  auditChip,
  CHIP_TEXTS,
  buildReport,
  classify,
  computeChain,
  entryJson,
  verifyReport,
  type AuditReport,
} from "../../src/features/ai/audit";

describe("audit rules", () => {
  it.each([
    [{ kind: "note", source: "chat", text: "ran sudo apt upgrade" }, ["elevation"]],
    [{ kind: "note", source: "chat", text: "rm -rf ~/Projects" }, ["massDelete"]],
    [{ kind: "note", source: "chat", text: "opened the keyring to copy a password" }, ["credential"]],
    [{ kind: "note", source: "chat", text: "turned the firewall off" }, ["security"]],
    [{ kind: "fileTransfer", source: "file", text: "report.pdf" }, ["exfil"]],
    [{ kind: "clipboard", source: "clipboard", text: "clipboard synchronised" }, ["exfil"]],
    [{ kind: "aiAction", source: "agent", text: "clicked Save" }, ["agent"]],
    [{ kind: "mandatory", source: "recording", text: "Recording required by the host" }, ["policy"]],
    [{ kind: "connect", source: "session", text: "Office" }, []],
  ])("%j raises %j", (entry, categories) => {
    expect(classify(entry).map((f) => f.category)).toEqual(categories);
  });
});

describe("audit chain", () => {
  const report = (): AuditReport =>
    buildReport(
      {
        id: "ab".repeat(16),
        sessionId: "s-1",
        deviceId: "123456789",
        deviceName: 'Office "Mac"',
        startedAt: 1_700_000_000_000,
        durationMs: 65_000,
      },
      [
        { atMs: 0, kind: "connect", label: "Office" },
        { atMs: 5000, kind: "fileTransfer", label: "notes\n.txt" },
      ],
      { locale: "en", now: 1_700_000_100_000, tzOffsetMin: 60 },
    );

  it("writes entries in the program's key order, the actor only when there is one", () => {
    expect(
      entryJson({
        at: 5,
        source: "file",
        kind: "fileTransfer",
        text: 'a\u0001"b',
        flags: [{ category: "exfil", severity: "medium", rule: "r", by: "rules" }],
      }),
    ).toBe(
      '{"at":5,"source":"file","kind":"fileTransfer","text":"a\\u0001\\"b","flags":[{"category":"exfil","severity":"medium","rule":"r","by":"rules"}]}',
    );
    expect(entryJson({ at: 5, source: "chat", kind: "note", text: "t", actor: "ann", flags: [] })).toBe(
      '{"at":5,"source":"chat","kind":"note","text":"t","actor":"ann","flags":[]}',
    );
  });

  it("a sealed report is intact until an entry, the identity or the narrative changes", async () => {
    const r = report();
    Object.assign(r, await computeChain(crypto.subtle, r));
    expect(r.chain).toHaveLength(2);
    expect(await verifyReport(crypto.subtle, r)).toEqual({ intact: true });
    expect(await verifyReport(crypto.subtle, { ...r, operator: "someone else", locale: "zh" })).toEqual({ intact: true });
    const edited = structuredClone(r);
    edited.entries[1]!.text = "notes.txt";
    expect(await verifyReport(crypto.subtle, edited)).toEqual({ intact: false, firstBad: 1 });
    expect(await verifyReport(crypto.subtle, { ...r, deviceName: "Other" })).toEqual({ intact: false, firstBad: 0 });
    expect(await verifyReport(crypto.subtle, { ...r, narrative: { text: "x", model: "m", ms: 1, requestId: null } })).toEqual({
      intact: false,
      firstBad: null,
    });
    expect(await verifyReport(crypto.subtle, { ...r, entries: r.entries.slice(1) })).toEqual({ intact: false, firstBad: 0 });
  });
});

// Listeners by event name, as the bridge keeps them.
function fakeListener() {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  return {
    listen: (event: string, cb: (p: unknown) => void) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set.add(cb));
      return () => void set.delete(cb);
    },
    fire: (event: string, p: unknown) => {
      for (const cb of listeners.get(event) ?? []) cb(p);
    },
    listeners: () => [...listeners.values()].reduce((n, s) => n + s.size, 0),
  };
}

describe("session timeline", async () => {
  const { readTimeline, updateSession, timelinePrompt, TIMELINE_KEY, MAX_SESSIONS } = await import("../../src/features/ai/timeline");
  const memory = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
  };

  it("keeps each session's events and only the newest sessions", () => {
    const store = memory();
    for (let i = 0; i < MAX_SESSIONS + 5; i++)
      updateSession(store, `s${i}`, "Desk", i, (s) => s.events.push({ at: i, kind: "connect", text: "Desk" }));
    updateSession(store, `s${MAX_SESSIONS + 4}`, "", 1000, (s) =>
      s.events.push({ at: 3000 + MAX_SESSIONS + 4, kind: "disconnect", text: "" }),
    );
    const list = readTimeline(store);
    expect(list).toHaveLength(MAX_SESSIONS);
    expect(list[0]!.sessionId).toBe("s5");
    const last = list.at(-1)!;
    expect(last.device).toBe("Desk");
    expect(timelinePrompt(last)).toBe("Remote session with Desk.\n+0s connect: Desk\n+3s disconnect: ");
  });

  it("follows phase changes only, and summarises an ended session once", async () => {
    const { followSessions } = await import("../../src/features/ai/follow");
    const store = memory();
    const bridge = fakeListener();
    const emit = (p: unknown) => bridge.fire("session://state", p);
    const notes: string[] = [];
    const prompts: string[] = [];
    const api = {
      bridge,
      sessions: [{ info: { sessionId: "s1", device: { name: "Desk" } } }],
      notify: (n: { body: string }) => void notes.push(n.body),
    } as unknown as AppApi;
    followSessions(api, store, async (prompt) => {
      prompts.push(prompt);
      return { text: "It went well.", model: "m", requestId: null, ms: 1 };
    });
    // The program's stream of state: every phase repeats every 250 ms.
    for (const phase of ["authenticating", "live", "live", "live", "reconnecting", "reconnecting", "live", "live", "ended", "ended"]) {
      emit({ sessionId: "s1", phase, ...(phase === "ended" ? { reason: "The viewer ended the session." } : {}) });
    }
    emit({ sessionId: "s1", phase: "live" });
    await new Promise((r) => setTimeout(r, 0));
    const [s] = readTimeline(store);
    expect(s!.events.map((e) => `${e.kind}: ${e.text}`)).toEqual([
      "connect: Desk",
      "reconnect: Desk",
      "connect: Desk",
      "disconnect: The viewer ended the session.",
    ]);
    expect(prompts).toHaveLength(1);
    expect(notes).toEqual(["It went well."]);
    expect(readTimeline(store)[0]!.summary?.text).toBe("It went well.");
  });

  // What a page records of a session depends on what it saw of it: one that
  // ended before it opened, or that another page (or the page before a
  // reload) keeps already, is not recorded again, nor summarised again.
  it.each([
    ["ended before the page opened", null, ["ended", "ended", "ended"], null, 0],
    ["kept by the page before a reload, ended since", { events: 2, ended: true }, ["ended", "ended"], 2, 0],
    ["kept while it went on, ending here", { events: 1, ended: false }, ["live", "ended"], 2, 1],
    ["kept while it went on, seen going on here, then ending", { events: 1, ended: false }, ["live", "reconnecting", "ended"], 3, 1],
    ["first seen going on here, begun before the page", null, ["live", "ended"], 2, 1],
  ])("a session %s", async (_name, kept, phases, events, summaries) => {
    const { followSessions } = await import("../../src/features/ai/follow");
    const store = memory();
    if (kept)
      store.setItem(
        "tr.ai.timeline.v1",
        JSON.stringify([
          {
            sessionId: "s1",
            device: "Desk",
            startedAt: 1000,
            ...(kept.ended ? { endedAt: 2000 } : {}),
            events: Array.from({ length: kept.events }, (_, i) => ({ at: 1000 + i, kind: "connect", text: "Desk" })),
          },
        ]),
      );
    const bridge = fakeListener();
    const api = {
      bridge,
      sessions: [{ info: { sessionId: "s1", device: { name: "Desk" }, startedAt: 5000 } }],
      notify: () => undefined,
    } as unknown as AppApi;
    let asked = 0;
    followSessions(api, store, async () => {
      asked++;
      return { text: "ok", model: "m", requestId: null, ms: 1 };
    });
    for (const phase of phases) bridge.fire("session://state", { sessionId: "s1", phase });
    await new Promise((r) => setTimeout(r, 0));
    const s = readTimeline(store).find((x) => x.sessionId === "s1");
    expect(s ? s.events.length : null).toBe(events);
    expect(asked).toBe(summaries);
    // Begun when the program says it began, not when this page first heard of it.
    if (s && !kept) expect(s.startedAt).toBe(5000);
  });

  it.each([
    ["kept with each recording of the session", false, [["r1"], ["r3"]]],
    ["still shown when the recordings cannot be read", true, []],
  ])("an ended session's summary is %s", async (_name, listFails, want) => {
    const { followSessions } = await import("../../src/features/ai/follow");
    const events = fakeListener();
    const put: [string, unknown][] = [];
    const notes: string[] = [];
    const bridge = {
      ...events,
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        if (cmd === "record_list") {
          if (listFails) throw new Error("Recording storage is not available.");
          return [
            { id: "r1", sessionId: "s1" },
            { id: "r2", sessionId: "s2" },
            { id: "r3", sessionId: "s1" },
          ];
        }
        if (cmd === "record_ai_put_summary") return void put.push([String(args.id), args.summary]);
        throw new Error(`no answer for ${cmd}`);
      },
    };
    const api = {
      bridge,
      sessions: [{ info: { sessionId: "s1", device: { name: "Desk" } } }],
      notify: (n: { body: string }) => void notes.push(n.body),
    } as unknown as AppApi;
    followSessions(api, memory(), async () => ({ text: "It went well.", model: "vm", requestId: null, ms: 1 }));
    events.fire("session://state", { sessionId: "s1", phase: "live" });
    events.fire("session://state", { sessionId: "s1", phase: "ended" });
    await new Promise((r) => setTimeout(r, 0));
    expect(notes).toEqual(["It went well."]);
    expect(put.map(([id]) => [id])).toEqual(want);
    for (const [, summary] of put)
      expect(summary).toEqual({ text: "It went well.", model: "vm", generatedAt: expect.any(Number), flagged: [], sessionIds: ["s1"] });
  });

  it("records the files sent and received and the clipboard of the sessions it follows, each once, until they end", async () => {
    const { followSessions } = await import("../../src/features/ai/follow");
    const { reportActivity } = await import("../../src/session/activity");
    const store = memory();
    const bridge = fakeListener();
    const prompts: string[] = [];
    const api = {
      bridge,
      sessions: [{ info: { sessionId: "s1", device: { name: "Desk" } } }],
      notify: () => undefined,
    } as unknown as AppApi;
    const stop = followSessions(api, store, async (prompt) => {
      prompts.push(prompt);
      return { text: "ok", model: "m", requestId: null, ms: 1 };
    });
    const job = (id: string, direction: string, status: string, name = `${id}.pdf`) => ({ id, direction, name, totalBytes: 2048, status });
    const queue = (sessionId: unknown, jobs: unknown[]) => bridge.fire("files://queue", { peer: "p1", sessionId, jobs });
    // Before the session is followed, and for a peer outside any session: nothing.
    queue("s1", [job("early", "upload", "done")]);
    bridge.fire("session://state", { sessionId: "s1", phase: "live" });
    queue(null, [job("lone", "upload", "done")]);
    queue("s9", [job("other", "upload", "done")]);
    // A transfer is told once it is done, however often the queue repeats it.
    queue("s1", [job("a", "upload", "running"), job("b", "download", "failed")]);
    queue("s1", [job("a", "upload", "done"), job("b", "download", "failed"), job("c", "download", "done", "")]);
    queue("s1", [job("a", "upload", "done"), job("c", "download", "done", "")]);
    queue("s1", "not a list" as unknown as unknown[]);
    const files = Array.from({ length: 7 }, (_, i) => ({ name: `f${i}.txt`, size: 1 }));
    bridge.fire("clipboard://files", { sessionId: "s1", offer: { offerId: "o1", files, totalBytes: 7 } });
    bridge.fire("clipboard://files", { sessionId: "s1", offer: null });
    reportActivity({ sessionId: "s1", kind: "clipboard", text: "this computer's clipboard sent to the other computer" });
    reportActivity({ sessionId: "s2", kind: "clipboard", text: "not followed" });
    bridge.fire("session://state", { sessionId: "s1", phase: "ended", reason: "Ended here." });
    queue("s1", [job("late", "upload", "done")]);
    reportActivity({ sessionId: "s1", kind: "clipboard", text: "after the end" });
    await new Promise((r) => setTimeout(r, 0));
    const [s] = readTimeline(store);
    expect(s!.events.map((e) => `${e.kind}: ${e.text}`)).toEqual([
      "connect: Desk",
      "file sent: a.pdf (2.0 KB)",
      "file received: a file (2.0 KB)",
      "clipboard: the other computer offered 7 file(s) from its clipboard, 7 B: f0.txt, f1.txt, f2.txt, f3.txt, f4.txt, and 2 more",
      "clipboard: this computer's clipboard sent to the other computer",
      "disconnect: Ended here.",
    ]);
    // The summary is asked with all of it.
    expect(prompts[0]).toContain("file sent: a.pdf (2.0 KB)");
    expect(prompts[0]).toContain("clipboard: this computer's clipboard sent");
    expect(readTimeline(store)).toHaveLength(1);
    stop();
    expect(bridge.listeners()).toBe(0);
  });

  it.each([["not json"], ["{}"], ['[1, null, {"sessionId": 3}]']])("a damaged timeline %j reads as empty", (raw) => {
    const store = memory();
    store.setItem(TIMELINE_KEY, raw);
    expect(readTimeline(store)).toEqual([]);
  });
});

// A listed recording's report reads as sealed only while the program's check
// of it holds.
describe("the audit chip of a listed recording", () => {
  it.each([
    [[], null, null],
    [["summary"], undefined, null],
    [["audit"], { state: "verified", problem: null }, { kind: "sealed" }],
    [["audit"], { state: "unsigned", problem: null }, { kind: "unsigned" }],
    [["audit"], { state: "failed", problem: "wrong key or tampered header" }, { kind: "failed", problem: "wrong key or tampered header" }],
    [["audit"], { state: "failed", problem: null }, { kind: "failed", problem: CHIP_TEXTS.doesNotHold }],
    // A report the program did not check is no sealed report.
    [["audit"], undefined, { kind: "failed", problem: CHIP_TEXTS.unsaid }],
    [["audit"], { state: "fine" }, { kind: "failed", problem: CHIP_TEXTS.unsaid }],
  ])("%j with %j", (ai, audit, want) => {
    expect(auditChip(ai, audit)).toEqual(want);
  });
});
