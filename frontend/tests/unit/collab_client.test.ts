import { describe, expect, it } from "vitest";
import {
  chatLineText,
  CollabParticipant,
  parseWire,
  RECORDING_STARTED,
  RECORDING_STOPPED,
  wireEvent,
  type Op,
} from "../../src/features/collab/participant";
import { CollabClient } from "../../src/features/collab/client";
import { connectCollab } from "../../src/features/collab/connect";
import { FakeBridge } from "./helpers";

function client(join = true) {
  const sent: { reliable: boolean; msg: unknown }[] = [];
  const c = new CollabParticipant(
    7,
    "Ann",
    "#ff0000",
    {
      reliable: (m) => sent.push({ reliable: true, msg: JSON.parse(m) }),
      unreliable: (m) => sent.push({ reliable: false, msg: JSON.parse(m) }),
    },
    join,
  );
  return { c, sent };
}

const op = (actor: number, seq: number, lamport: number, kind: Op["kind"]): Op => ({ id: { actor, seq }, lamport, ts_ms: 1, kind });
const ops = (...list: Op[]) => JSON.stringify({ w: "ops", ops: list });

describe("collaboration client", () => {
  it("answers the first Hello with its own and its Join, once", () => {
    const { c, sent } = client();
    c.receive(JSON.stringify({ w: "hello", vv: [[1, 1]] }));
    expect(sent.map((s) => (s.msg as { w: string }).w)).toEqual(["hello", "ops"]);
    expect(sent[0]!.msg).toEqual({ w: "hello", vv: [] });
    const join = (sent[1]!.msg as { ops: Op[] }).ops[0]!;
    expect(join.id).toEqual({ actor: 7, seq: 1 });
    expect(join.kind).toEqual({ t: "join", name: "Ann", color: "#ff0000" });
    sent.length = 0;
    // A later Hello that lacks the Join gets it again, and nothing else.
    c.receive(JSON.stringify({ w: "hello", vv: [[1, 1]] }));
    expect(sent).toEqual([{ reliable: true, msg: { w: "ops", ops: [join] } }]);
    sent.length = 0;
    c.receive(
      JSON.stringify({
        w: "hello",
        vv: [
          [1, 1],
          [7, 1],
        ],
      }),
    );
    expect(sent).toEqual([]);
  });

  it("a watching client sends no Join", () => {
    const { c, sent } = client(false);
    c.receive(JSON.stringify({ w: "hello", vv: [] }));
    expect(sent.map((s) => (s.msg as { w: string }).w)).toEqual(["hello"]);
  });

  it("derives people, chat and shapes in op order", () => {
    const { c } = client(false);
    c.receive(
      ops(
        op(3, 2, 5, { t: "chat", text: "hi all", attachments: [] }),
        op(3, 1, 2, { t: "join", name: "Bo", color: "#00f" }),
        op(3, 3, 6, { t: "shapeBegin", layer: "screen", tool: "pen", color: "#0f0", width: 3, fade: false, points: [[0, 0]], text: null }),
        op(3, 4, 7, {
          t: "shapeAppend",
          shape_seq: 3,
          points: [
            [0.5, 0.5],
            [1, 1],
          ],
        }),
        op(3, 5, 8, { t: "shapeEnd", shape_seq: 3 }),
        op(3, 6, 9, { t: "shapeAppend", shape_seq: 3, points: [[0.2, 0.2]] }), // after the end: ignored
        op(3, 7, 10, { t: "chat", text: "   ", attachments: [] }),
      ),
    );
    c.receive(ops(op(3, 2, 5, { t: "chat", text: "a different op of a known id", attachments: [] })));
    const v = c.view();
    expect(v.people).toEqual([{ actor: 3, name: "Bo", color: "#00f", present: true }]);
    expect(v.chat.map((l) => `${l.name}: ${l.text}`)).toEqual(["Bo: hi all"]);
    expect(v.shapes).toHaveLength(1);
    expect(v.shapes[0]!.points).toEqual([
      [0, 0],
      [0.5, 0.5],
      [1, 1],
    ]);
    expect(v.shapes[0]!.ended).toBe(true);
    c.receive(ops(op(3, 8, 11, { t: "undo", shape_seq: 3 })));
    expect(c.view().shapes).toEqual([]);
  });

  it("reads who records from each participant's own recording operations, never from the chat's text", () => {
    const chat = (actor: number, seq: number, text: string) => op(actor, seq, seq + 10, { t: "chat", text, attachments: [] });
    const rec = (actor: number, seq: number, on: boolean) => op(actor, seq, seq + 10, { t: "recording", on });
    const cases: { name: string; list: Op[]; recording: number[] }[] = [
      { name: "started", list: [rec(3, 2, true)], recording: [3] },
      { name: "started, then stopped", list: [rec(3, 2, true), rec(3, 3, false)], recording: [] },
      { name: "each participant for itself", list: [rec(3, 2, true), rec(4, 2, true), rec(4, 3, false)], recording: [3] },
      { name: "one who left records no more", list: [rec(3, 2, true), op(3, 3, 20, { t: "leave" })], recording: [] },
      {
        name: "the start sentence typed in the chat",
        list: [chat(3, 2, RECORDING_STARTED.en), chat(4, 2, RECORDING_STARTED.zh)],
        recording: [],
      },
      { name: "the stop sentence typed by one who records", list: [rec(3, 2, true), chat(3, 3, RECORDING_STOPPED.en)], recording: [3] },
    ];
    for (const c of cases) {
      const { c: cl } = client(false);
      cl.receive(
        ops(op(3, 1, 1, { t: "join", name: "Bo", color: "#00f" }), op(4, 1, 1, { t: "join", name: "Cy", color: "#0f0" }), ...c.list),
      );
      expect(cl.view().recording, c.name).toEqual(c.recording);
      // A start or stop is shown as a line of the chat: both people see it.
      const lines = c.list.filter((o) => o.kind.t === "chat" || o.kind.t === "recording");
      expect(cl.view().chat.length, c.name).toBe(lines.length);
    }
    // What this participant sends for itself.
    const { c: me, sent } = client();
    me.greet();
    me.recording(true);
    expect(sent.at(-1)?.msg).toMatchObject({ w: "ops", ops: [{ id: { actor: 7 }, kind: { t: "recording", on: true } }] });
    expect(me.view().recording).toEqual([7]);
    expect(me.view().chat.at(-1)?.text).toBe(RECORDING_STARTED.en);
  });

  // Only an operation of the program makes a notice, drawn unlike a typed
  // line and in the page's language; a sentence a person types is shown as
  // typed, under its author, whatever it says. A recording that stopped by
  // itself gives its reason in words, the account the session's badge gives.
  it("draws the program's notices apart from what people type, in English and 中文", () => {
    const typed = (seq: number, text: string) => op(3, seq, seq + 10, { t: "chat", text, attachments: [] });
    const rec = (seq: number, on: boolean, stopped?: string) =>
      op(3, seq, seq + 10, stopped === undefined ? { t: "recording", on } : { t: "recording", on, stopped });
    const cases: { name: string; op: Op; en: string; zh: string }[] = [
      {
        name: "the start notice typed",
        op: typed(2, RECORDING_STARTED.en),
        en: "Bo: Started recording this session.",
        zh: "Bo：Started recording this session.",
      },
      {
        name: "the stop notice typed in Chinese",
        op: typed(2, RECORDING_STOPPED.zh),
        en: "Bo: 已停止录制此会话。",
        zh: "Bo：已停止录制此会话。",
      },
      { name: "a start", op: rec(2, true), en: "● Bo · Started recording this session.", zh: "● Bo · 开始录制此会话。" },
      { name: "a stop", op: rec(2, false), en: "■ Bo · Stopped recording this session.", zh: "■ Bo · 已停止录制此会话。" },
      {
        name: "a stop by a full disk",
        op: rec(2, false, "i/o: No space left on device"),
        en: "■ Bo · Recording stopped: the disk is full",
        zh: "■ Bo · 录制已停止：磁盘已满",
      },
      {
        name: "a stop by another failed write",
        op: rec(2, false, "i/o: Input/output error"),
        en: "■ Bo · Recording stopped: it could not be written (Input/output error)",
        zh: "■ Bo · 录制已停止：无法写入（Input/output error）",
      },
      {
        name: "a stop by a picture it could not record",
        op: rec(2, false, "mp4: HEVC SPS too short"),
        en: "■ Bo · Recording stopped: the video could not be recorded (HEVC SPS too short)",
        zh: "■ Bo · 录制已停止：无法录制视频（HEVC SPS too short）",
      },
    ];
    for (const c of cases) {
      const { c: cl } = client(false);
      cl.receive(ops(op(3, 1, 1, { t: "join", name: "Bo", color: "#00f" }), c.op));
      const line = cl.view().chat.at(-1)!;
      expect(chatLineText(line, "en"), c.name).toBe(c.en);
      expect(chatLineText(line, "zh"), c.name).toBe(c.zh);
      expect(line.notice !== undefined, c.name).toBe(c.op.kind.t === "recording");
    }
    // What this participant sends of a recording that stopped by itself.
    const { c: me, sent } = client();
    me.greet();
    me.recording(false, "i/o: No space left on device");
    expect(sent.at(-1)?.msg).toMatchObject({
      w: "ops",
      ops: [{ kind: { t: "recording", on: false, stopped: "i/o: No space left on device" } }],
    });
  });

  it("local ops count on from what it has seen", () => {
    const { c, sent } = client(false);
    c.receive(ops(op(3, 1, 40, { t: "join", name: "Bo", color: "#00f" })));
    c.chat("hello");
    c.chat("  ");
    const mine = (sent.at(-1)!.msg as { ops: Op[] }).ops[0]!;
    expect(sent).toHaveLength(1);
    expect(mine.lamport).toBe(41);
    expect(mine.id).toEqual({ actor: 7, seq: 1 });
    const seq = c.beginShape([[0.1, 0.1]], "#123456", 2);
    c.appendShape(seq, [[0.2, 0.2]]);
    c.endShape(seq);
    expect(c.view().shapes[0]!.points).toEqual([
      [0.1, 0.1],
      [0.2, 0.2],
    ]);
  });

  it("keeps the newest pointer of others and ignores its own", () => {
    const { c, sent } = client(false);
    const presence = (actor: number, x: number, tsMs: number) =>
      JSON.stringify({ w: "presence", p: { actor, pos: [x, 0.5], layer: "screen", laser: false, tsMs } });
    c.receiveUnreliable(presence(3, 0.1, 10));
    c.receiveUnreliable(presence(3, 0.9, 5)); // older: dropped
    c.receiveUnreliable(presence(7, 0.3, 99)); // its own echo
    expect([...c.view().cursors.keys()]).toEqual([3]);
    expect(c.view().cursors.get(3)!.pos).toEqual([0.1, 0.5]);
    c.pointer([0.25, 0.75], 123);
    expect(sent).toEqual([
      { reliable: false, msg: { w: "presence", p: { actor: 7, pos: [0.25, 0.75], layer: "screen", laser: false, tsMs: 123 } } },
    ]);
  });

  it("ignores what is not a message", () => {
    for (const text of ["", "nope", "[]", "null", '{"w":"ops"}', '{"w":"hello","vv":3}', '{"w":"presence","p":null}']) {
      expect(parseWire(text)).toBeNull();
    }
    expect(wireEvent({ link: 2, msg: "x" })).toEqual({ link: 2, msg: "x" });
    expect(wireEvent({ link: "2", msg: "x" })).toBeNull();
  });
});

describe("collaboration link over the bridge", () => {
  it("keeps the Hello that comes before collab_open answers and sends once it knows its handle", async () => {
    let answer: (h: number) => void = () => {};
    const bridge = new FakeBridge({
      collab_open: () =>
        new Promise<number>((r) => {
          answer = r;
        }),
      collab_send: () => null,
      collab_send_unreliable: () => null,
      collab_close: () => null,
      collab_attach_presence: () => false,
    });
    const conn = connectCollab(new CollabClient(bridge), { sessionId: "s1", name: "Ann", color: "#f00", actor: 9, attachPeer: true });
    await new Promise((r) => setTimeout(r, 0)); // the event socket is up; collab_open is on its way
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["collab_open"]);
    bridge.fire("collab://wire", { link: 4, msg: JSON.stringify({ w: "hello", vv: [[1, 1]] }) });
    bridge.fire("collab://wire", { link: 3, msg: JSON.stringify({ w: "hello", vv: [] }) }); // another page's link
    answer(4);
    await conn.link;
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["collab_open", "collab_send", "collab_send", "collab_attach_presence"]);
    expect(bridge.calls[0]!.args).toEqual({ sessionId: "s1", actor: 9, name: "Ann", color: "#f00" });
    expect(bridge.calls[1]!.args).toEqual({ link: 4, msg: JSON.stringify({ w: "hello", vv: [] }) });
    bridge.fire("collab://wire", { link: 4, msg: ops(op(5, 1, 1, { t: "join", name: "Cy", color: "#0f0" })) });
    bridge.fire("collab://wire", { link: 3, msg: ops(op(6, 1, 1, { t: "join", name: "Not mine", color: "#0f0" })) });
    expect(conn.participant.view().people.map((p) => p.name)).toEqual(["Cy", "Ann"]);
    conn.close();
    conn.close();
    expect(bridge.calls.filter((c) => c.cmd === "collab_close")).toEqual([{ cmd: "collab_close", args: { link: 4 } }]);
  });
});
