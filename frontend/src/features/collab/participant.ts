// The page's side of one collaboration link: a participant like a remote
// computer. It answers the back end's Hello with its own, sends its Join and
// later ops as "ops" messages, keeps every op it learns (its own and others')
// and derives what the page shows: who is here, the chat, the shapes, and the
// latest pointer of each participant. Messages are the back end's JSON texts.

export type Point = [number, number];
export type Layer = "screen" | "board";
export type Tool = "pen" | "highlighter" | "arrow" | "rect" | "text";

export interface OpId {
  actor: number;
  seq: number;
}
export type OpKind =
  | { t: "join"; name: string; color: string }
  | { t: "leave" }
  | { t: "chat"; text: string; attachments: unknown[] }
  | { t: "shapeBegin"; layer: Layer; tool: Tool; color: string; width: number; fade: boolean; points: Point[]; text: string | null }
  | { t: "shapeAppend"; shape_seq: number; points: Point[] }
  | { t: "shapeEnd"; shape_seq: number }
  | { t: "undo"; shape_seq: number }
  | { t: "recording"; on: boolean; stopped?: string }
  | { t: string; [key: string]: unknown };
export interface Op {
  id: OpId;
  lamport: number;
  ts_ms: number;
  kind: OpKind;
}
export interface Presence {
  actor: number;
  pos: Point | null;
  layer: Layer;
  laser: boolean;
  tsMs: number;
}
export type Wire =
  | { w: "hello"; vv: [number, number][] }
  | { w: "ops"; ops: Op[] }
  | { w: "presence"; p: Presence }
  | { w: "blobWant" | "blobChunk"; [key: string]: unknown };

import { format, type Locale, type Text } from "../../i18n/i18n";
import { recordingStopText } from "../../i18n/program";

export interface Person {
  actor: number;
  name: string;
  color: string;
  present: boolean;
}
export interface ChatLine {
  from: number;
  name: string;
  text: string;
  ts: number;
  // A line the program made of its author's recording operation, never of
  // typed text: whether it started, and why a recording stopped by itself.
  notice?: { recording: boolean; stopped?: string };
}
export interface Shape {
  id: OpId;
  color: string;
  width: number;
  tool: Tool;
  layer: Layer;
  points: Point[];
  ended: boolean;
}
// `recording`: the participants whose latest recording operation says they record.
export interface CollabView {
  people: Person[];
  chat: ChatLine[];
  shapes: Shape[];
  cursors: Map<number, Presence>;
  recording: number[];
}

// A participant that starts or stops recording the session says so with an
// operation of its own ("recording"), which only its author can make and no
// chat text stands for; every computer shows it as a notice in the chat, in
// its own language and unlike a typed line. What a person types is shown as
// typed, under its author, whatever it says.
export const RECORDING_STARTED: Text = { en: "Started recording this session.", zh: "开始录制此会话。" };
export const RECORDING_STOPPED: Text = { en: "Stopped recording this session.", zh: "已停止录制此会话。" };
// A recording that stopped by itself, with the recorder's reason in words.
export const RECORDING_STOPPED_BY: Text = { en: "Recording stopped: {reason}", zh: "录制已停止：{reason}" };
const NAME_SAYS: Text = { en: "{name}: {text}", zh: "{name}：{text}" };
const NOTICE_SAYS: Text = { en: "{mark} {name} · {text}", zh: "{mark} {name} · {text}" };

// A chat line as this page shows it: who typed what, or the program's notice
// of what its author did, in the page's language.
export function chatLineText(line: Pick<ChatLine, "name" | "text" | "notice">, locale: Locale): string {
  const n = line.notice;
  if (!n) return format(NAME_SAYS[locale], { name: line.name, text: line.text });
  const text = n.recording
    ? RECORDING_STARTED[locale]
    : n.stopped !== undefined
      ? format(RECORDING_STOPPED_BY[locale], { reason: recordingStopText(n.stopped, locale) })
      : RECORDING_STOPPED[locale];
  return format(NOTICE_SAYS[locale], { mark: n.recording ? "●" : "■", name: line.name, text });
}

// Actor 1 is each computer's own back end, not a person: the people lists
// leave it out.
export const BACKEND_ACTOR = 1;

export interface CollabSend {
  reliable(message: string): void;
  unreliable(message: string): void;
}

// Actor 1 is the host computer's own participant; pages pick any other id a
// JavaScript number holds exactly.
export const MAX_ACTOR = 2 ** 53 - 1;
export function randomActor(rand: () => number = Math.random): number {
  return 2 + Math.floor(rand() * 2 ** 40);
}

// A JSON text that is not a message the page understands gives null.
export function parseWire(text: string): Wire | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const w = (v as { w?: unknown }).w;
  if (w === "hello" && Array.isArray((v as { vv?: unknown }).vv)) return v as Wire;
  if (w === "ops" && Array.isArray((v as { ops?: unknown }).ops)) return v as Wire;
  if (w === "presence" && typeof (v as { p?: unknown }).p === "object" && (v as { p?: unknown }).p !== null) return v as Wire;
  return null;
}

const idKey = (id: OpId) => `${id.actor}:${id.seq}`;
const order = (a: Op, b: Op) => a.lamport - b.lamport || a.id.actor - b.id.actor || a.id.seq - b.id.seq;

export class CollabParticipant {
  private readonly log = new Map<string, Op>();
  private readonly vv = new Map<number, number>();
  private readonly cursors = new Map<number, Presence>();
  private clock = 0;
  private seq = 0;
  private greeted = false;
  private listeners = new Set<() => void>();

  constructor(
    readonly actor: number,
    private readonly name: string,
    private readonly color: string,
    private readonly send: CollabSend,
    private readonly join = true,
  ) {}

  onChange(cb: () => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  // A reliable message from the back end ("collab://wire").
  receive(text: string): void {
    const m = parseWire(text);
    if (!m) return;
    if (m.w === "hello") {
      const theirs = new Map<number, number>();
      for (const pair of m.vv) if (Array.isArray(pair) && pair.length === 2) theirs.set(Number(pair[0]), Number(pair[1]));
      const missing = [...this.log.values()].filter((op) => op.id.seq > (theirs.get(op.id.actor) ?? 0)).sort(order);
      this.greet();
      if (missing.length > 0) this.send.reliable(JSON.stringify({ w: "ops", ops: missing }));
    } else if (m.w === "ops") {
      for (const op of m.ops) this.admit(op);
      this.changed();
    } else if (m.w === "presence") {
      this.presence(m.p);
    }
  }

  // Introduces this participant once: its Hello (the back end answers with
  // what it lacks) and its Join. Called on the back end's Hello, and by the
  // connection once the link is open, in case that Hello came too early to
  // be heard.
  greet(): void {
    if (this.greeted) return;
    this.greeted = true;
    this.send.reliable(JSON.stringify({ w: "hello", vv: this.versionVector() }));
    if (this.join && this.seq === 0) this.local({ t: "join", name: this.name, color: this.color });
  }

  // An unreliable message ("collab://wire-unreliable").
  receiveUnreliable(text: string): void {
    const m = parseWire(text);
    if (m && m.w === "presence") this.presence(m.p);
  }

  chat(text: string): void {
    if (text.trim() === "") return;
    this.local({ t: "chat", text, attachments: [] });
  }

  // This participant starts or stops recording the session; `stopped`: the
  // recorder's reason of a recording that stopped by itself.
  recording(on: boolean, stopped?: string): void {
    this.local(stopped === undefined ? { t: "recording", on } : { t: "recording", on, stopped });
  }

  // Starts a stroke; the answer names it for append and end.
  beginShape(points: Point[], color = this.color, width = 4, tool: Tool = "pen", layer: Layer = "screen"): number {
    return this.local({ t: "shapeBegin", layer, tool, color, width, fade: false, points, text: null }).id.seq;
  }
  appendShape(shapeSeq: number, points: Point[]): void {
    this.local({ t: "shapeAppend", shape_seq: shapeSeq, points });
  }
  endShape(shapeSeq: number): void {
    this.local({ t: "shapeEnd", shape_seq: shapeSeq });
  }

  pointer(pos: Point | null, now = Date.now()): void {
    const p: Presence = { actor: this.actor, pos, layer: "screen", laser: false, tsMs: now };
    this.send.unreliable(JSON.stringify({ w: "presence", p }));
  }

  view(): CollabView {
    const ops = [...this.log.values()].sort(order);
    const people = new Map<number, Person>();
    const chat: ChatLine[] = [];
    const shapes = new Map<string, Shape>();
    const recording = new Set<number>();
    for (const op of ops) {
      const k = op.kind;
      const a = op.id.actor;
      if (k.t === "join") {
        const j = k as { name: string; color: string };
        people.set(a, { actor: a, name: String(j.name), color: String(j.color), present: true });
      } else if (k.t === "leave") {
        const p = people.get(a);
        if (p) p.present = false;
      } else if (k.t === "chat") {
        const text = String((k as { text: unknown }).text);
        if (text.trim() !== "") chat.push({ from: a, name: people.get(a)?.name ?? `#${a}`, text, ts: op.ts_ms });
      } else if (k.t === "recording") {
        const on = (k as { on: unknown }).on === true;
        const stopped = (k as { stopped?: unknown }).stopped;
        if (on) recording.add(a);
        else recording.delete(a);
        const notice = !on && typeof stopped === "string" ? { recording: on, stopped } : { recording: on };
        const text = (on ? RECORDING_STARTED : RECORDING_STOPPED).en;
        chat.push({ from: a, name: people.get(a)?.name ?? `#${a}`, text, ts: op.ts_ms, notice });
      } else if (k.t === "shapeBegin") {
        const s = k as { color: string; width: number; tool: Tool; layer: Layer; points: Point[] };
        shapes.set(idKey(op.id), {
          id: op.id,
          color: s.color,
          width: s.width,
          tool: s.tool,
          layer: s.layer,
          points: [...s.points],
          ended: false,
        });
      } else if (k.t === "shapeAppend" || k.t === "shapeEnd" || k.t === "undo") {
        const key = idKey({ actor: a, seq: Number((k as { shape_seq: unknown }).shape_seq) });
        const s = shapes.get(key);
        if (!s) continue;
        if (k.t === "undo") shapes.delete(key);
        else if (k.t === "shapeEnd") s.ended = true;
        else if (!s.ended) s.points.push(...((k as { points: Point[] }).points ?? []));
      }
    }
    const present = [...people.values()].filter((p) => p.present).map((p) => p.actor);
    return {
      people: [...people.values()],
      chat,
      shapes: [...shapes.values()],
      cursors: new Map(this.cursors),
      recording: [...recording].filter((a) => present.includes(a)),
    };
  }

  private versionVector(): [number, number][] {
    return [...this.vv.entries()].sort((a, b) => a[0] - b[0]);
  }

  private local(kind: OpKind): Op {
    this.seq += 1;
    this.clock += 1;
    const op: Op = { id: { actor: this.actor, seq: this.seq }, lamport: this.clock, ts_ms: Date.now(), kind };
    this.admit(op);
    this.send.reliable(JSON.stringify({ w: "ops", ops: [op] }));
    this.changed();
    return op;
  }

  private admit(op: Op): void {
    if (!op || typeof op !== "object" || !op.id || typeof op.id.actor !== "number" || typeof op.id.seq !== "number") return;
    const key = idKey(op.id);
    if (this.log.has(key)) return;
    this.log.set(key, op);
    this.clock = Math.max(this.clock, Number(op.lamport) || 0);
    this.vv.set(op.id.actor, Math.max(this.vv.get(op.id.actor) ?? 0, op.id.seq));
  }

  private presence(p: Presence): void {
    if (!p || typeof p.actor !== "number" || p.actor === this.actor) return;
    const known = this.cursors.get(p.actor);
    if (known && known.tsMs >= p.tsMs) return;
    this.cursors.set(p.actor, p);
    this.changed();
  }

  private changed(): void {
    for (const cb of this.listeners) cb();
  }
}

// The payload of "collab://wire" and "collab://wire-unreliable".
export function wireEvent(payload: unknown): { link: number; msg: string } | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { link, msg } = payload as { link?: unknown; msg?: unknown };
  return typeof link === "number" && typeof msg === "string" ? { link, msg } : null;
}
