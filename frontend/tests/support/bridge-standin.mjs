// A stand-in of the program's loopback bridge for the browser tests: serves a
// built front end and answers the bridge's HTTP and WebSocket contract with
// canned engine answers. It is stricter than the program where that helps the
// tests (no inline styles, no inline scripts without a hash).
import { createHash, randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";
import { z85Encode } from "./z85.mjs";

/** @type {Record<string, string>} */
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".json": "application/json",
  ".mp4": "video/mp4",
};

const NOT_AVAILABLE = "is not available yet: this build streams a local loopback session only.";
const SESSION_ENDED = "That session has already ended.";
export const CLIP = join(dirname(fileURLToPath(import.meta.url)), "../fixtures/pattern-1080p.h264");
const VIDEO_MAGIC = 0x54524155;
// Half the clip's own rate: the tests run on shared, busy machines.
const CLIP_FPS = 30;

// The clip's access units: each starts at an access-unit delimiter (NAL type
// 9); a keyframe holds an IDR slice (NAL type 5).
export async function loadClip(path = CLIP) {
  const bytes = await readFile(path);
  const starts = [];
  const types = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      const t = bytes[i + 3] & 0x1f;
      const at = i > 0 && bytes[i - 1] === 0 ? i - 1 : i;
      types.push([at, t]);
      i += 2;
    }
  }
  for (const [at, t] of types) if (t === 9) starts.push(at);
  const aus = [];
  for (let k = 0; k < starts.length; k++) {
    const from = starts[k];
    const to = k + 1 < starts.length ? starts[k + 1] : bytes.length;
    const keyframe = types.some(([at, t]) => t === 5 && at >= from && at < to);
    aus.push({ data: bytes.subarray(from, to), keyframe });
  }
  return aus;
}

// The engine clock of the stand-in: microseconds since it started, plus a
// large base so that the page cannot mistake it for its own clock.
const CLOCK_BASE_US = 5_000_000_000n;

function videoMessage(au, frameNumber, ack, captureUs, sendUs) {
  const out = Buffer.alloc(32 + au.data.length);
  out.writeUInt32LE(VIDEO_MAGIC, 0);
  out.writeUInt32LE(au.keyframe ? 1 : 0, 4);
  out.writeUInt32LE(frameNumber >>> 0, 8);
  out.writeUInt32LE(ack >>> 0, 12);
  out.writeBigUInt64LE(captureUs, 16);
  out.writeBigUInt64LE(sendUs, 24);
  Buffer.from(au.data).copy(out, 32);
  return out;
}

/**
 * `devices`: what list_devices answers. `asking`: device IDs whose person is
 * asked first: their connect says "connect://waiting" and is held until the
 * page cancels it (`end_session` with its connectId), as the program holds it.
 * @param {{ dist: string, key?: string, deepLinks?: string[], recordings?: { meta: any, mp4: Uint8Array, complete?: boolean }[], devices?: any[], asking?: string[] }} opts
 */
export async function startStandin(opts) {
  const key = opts.key ?? z85Encode(randomBytes(16));
  const now = Date.now();
  const state = {
    agentRules: { allowAgents: false, scope: { view: true, control: false, files: false, run: false }, alwaysPrompt: true },
    identity: {
      deviceId: "482913657",
      deviceName: "test-desk",
      os: "linux",
      oneTimeCode: "K7P-3QZ",
      codeIssuedAt: now,
      codeExpiresAt: now + 600000,
    },
    settings: {
      quality: "balanced",
      codec: "auto",
      unattendedAccess: { enabled: false, passwordSet: false },
      twoFactorEnabled: false,
      theme: "system",
    },
    deepLinks: [...(opts.deepLinks ?? [])],
    sessions: new Map(),
    nextSession: 1,
    // connectId → how to answer a held connect.
    held: new Map(),
    // Sessions whose host is frozen (see freeze below); statistics reports
    // held back (none reaches the page while set).
    frozen: new Set(),
    holdStats: false,
    // Sessions whose statistics a test reports itself.
    statsByTest: new Set(),
    // What record_decide answers (this computer's policy), and whether the
    // host of the next sessions requires them recorded (their live report
    // says recordingRequired). Tests change both.
    recordDecision: "no",
    recordingRequired: false,
    // sessionId → { mandatory, markers } while the session is recorded.
    recording: new Map(),
    // sessionId → why its recording stopped by itself (a test takes the
    // recording out of `recording` and sets this, as a full disk would).
    recordingStopped: new Map(),
    // The recordings made here, listed after the ones the test handed over,
    // and the AI summaries stored beside recordings (by recording id).
    recorded: /** @type {any[]} */ ([]),
    summaries: new Map(),
    // Where the page finds the AI service (fleet_connection's base, which
    // the page may reach): the stand-in itself unless a test names another.
    aiBase: /** @type {string | null} */ (null),
    // How long each engine_clock_us answer waits after its time was read.
    clockAnswerLateMs: 0,
    // The connect's answer held back this long after the session started
    // (as on a busy machine, where the page hears of it late).
    connectAnswerLateMs: 0,
    // Sessions send no picture (a host that fell silent before its first)
    // until the test resumes their stream.
    holdVideo: false,
    // How long before it is sent each picture was captured (a slow host's
    // encoder), and how long the host takes to show input in its pictures.
    captureAgeMs: 0,
    ackLateMs: 0,
    // The unattended-access configuration as saved, where keys are kept
    // ("keyring", or "file" with keyFile), and the addresses woken.
    unattended: {
      config: { enabled: false, startAtBoot: false },
      passwordSet: false,
      keyStore: "keyring",
      keyFile: /** @type {string | undefined} */ (undefined),
    },
    woken: /** @type {string[]} */ ([]),
    // This computer's file service: one shared folder and what it holds.
    shared: [{ name: "notes.txt", path: "notes.txt", kind: "file", size: 2048, mtimeMs: now }],
    // Listings wait for this while a test holds it (a folder slow to read).
    listingHeld: /** @type {Promise<void> | null} */ (null),
    // The recording policy, with its per-device rules.
    policy: {
      auto: "off",
      devices: /** @type {{ deviceId: string, mode: string }[]} */ ([]),
      hostMandatory: false,
      quotaBytes: 21474836480,
      mandatoryRetentionDays: 30,
      includeAudio: true,
    },
    // The account service behind accounts_http: its accounts by email (each
    // with its bound devices and sealed book), who is signed in here, and
    // the book key the program holds while the book is unlocked.
    accounts:
      /** @type {Map<string, { password: string, devices: any[], book: { kdfSalt: string | null, entries: { id: string, sealed: string }[] } }>} */ (
        new Map()
      ),
    signedIn: /** @type {string | null} */ (null),
    bookKey: /** @type {string | null} */ (null),
  };
  /** @type {{cmd: string, args: any, window: string}[]} */
  const calls = [];
  const started = process.hrtime.bigint();
  const engineClockUs = () => CLOCK_BASE_US + (process.hrtime.bigint() - started) / 1000n;
  /** @type {{ data: Buffer, keyframe: boolean }[] | null} */
  let clip = null;
  // sessionId → the stream attached to it (one window at a time, like the program).
  const streams = new Map();
  /** @type {any[]} */
  const inputs = [];
  /** @type {Set<import("ws").WebSocket>} */
  const sockets = new Set();
  /** @type {Map<import("ws").WebSocket, string>} */
  const windows = new Map();
  let port = 0;
  let refusedSockets = 0;
  // What the pages said they took of the channels: [channel, bytes] each.
  /** @type {Array<[number, number]>} */
  const took = [];
  const origin = () => `http://127.0.0.1:${port}`;

  // Each going session's last state, said again with every report as the
  // program does: a page that starts listening late (a busy machine) still
  // learns the phase.
  /** @type {Map<string, any>} */
  const phases = new Map();

  function emit(event, payload) {
    if (event === "session://state" && typeof payload?.sessionId === "string") {
      if (payload.phase === "ended") phases.delete(payload.sessionId);
      else phases.set(payload.sessionId, payload);
    }
    const text = JSON.stringify({ event, payload });
    for (const ws of sockets) ws.send(text);
  }

  // A test that reports a session's statistics speaks for that session from
  // then on: the stand-in's own half-second reports would overwrite its
  // figures.
  function emitFromTest(event, payload) {
    if (event === "session://stats" && typeof payload?.sessionId === "string") state.statsByTest.add(payload.sessionId);
    emit(event, payload);
  }

  // One channel message: 4-byte little-endian channel id, then the bytes
  // unchanged; to one window when `window` is given.
  function sendChannel(channel, bytes, window) {
    const frame = Buffer.alloc(4 + bytes.length);
    frame.writeUInt32LE(channel, 0);
    Buffer.from(bytes).copy(frame, 4);
    for (const ws of sockets) if (window === undefined || windows.get(ws) === window) ws.send(frame, { binary: true });
  }

  // Streams the clip in a loop at its frame rate, as the loopback session
  // would: a keyframe first, the next keyframe when one is asked for.
  function startStream(sessionId, channel, window) {
    stopStream(sessionId);
    const st = { channel, window, next: 0, frame: 0, ack: 0, timer: null, sent: 0 };
    const step = () => {
      if (!clip) return;
      const au = clip[st.next];
      st.next = (st.next + 1) % clip.length;
      const now = engineClockUs();
      const captured = now - 2000n - BigInt(Math.round(state.captureAgeMs * 1000));
      sendChannel(st.channel, videoMessage(au, st.frame++, st.ack, captured, now), st.window);
      st.sent++;
    };
    st.step = step;
    st.timer = setInterval(step, 1000 / CLIP_FPS);
    streams.set(sessionId, st);
  }
  function pauseStream(sessionId) {
    const st = streams.get(sessionId);
    if (st) {
      clearInterval(st.timer);
      st.timer = null;
    }
  }
  function stopStream(sessionId) {
    const st = streams.get(sessionId);
    if (st) clearInterval(st.timer);
    streams.delete(sessionId);
  }
  /** @type {Map<string, ReturnType<typeof setTimeout>>} */
  const statsTimers = new Map();
  // The next frame sent is a keyframe (the clip's next keyframe from here).
  function forceKeyframe(sessionId) {
    const st = streams.get(sessionId);
    if (!st || !clip) return;
    let i = st.next;
    while (!clip[i].keyframe) i = (i + 1) % clip.length;
    st.next = i;
  }

  function unattendedStatus() {
    const u = state.unattended;
    const keys = u.keyStore === "file" && u.keyFile !== undefined ? { keyStore: u.keyStore, keyFile: u.keyFile } : { keyStore: u.keyStore };
    return { config: u.config, passwordSet: u.passwordSet, service: { platform: "linux", installed: false }, ...keys };
  }

  // The account paths the address book calls, answered as the program
  // answers accounts_http: the reply's JSON, or "{status} {error}".
  function accountCall(method, path, body) {
    const account = state.signedIn ? state.accounts.get(state.signedIn) : undefined;
    const call = `${method} ${path}`;
    if (call === "GET /v1/acct/capabilities") return { value: { password: true, signup: true, otp: false, qr: false } };
    if (call === "POST /v1/acct/signup") {
      if (state.accounts.has(body?.email)) return { error: "409 account exists" };
      state.accounts.set(body.email, { password: body.password, devices: [], book: { kdfSalt: null, entries: [] } });
      state.signedIn = body.email;
      return { value: { email: body.email } };
    }
    if (call === "POST /v1/acct/login") {
      if (state.accounts.get(body?.email)?.password !== body?.password) return { error: "401 wrong email or password" };
      state.signedIn = body.email;
      return { value: { email: body.email } };
    }
    if (!account) return { error: "401 not signed in" };
    switch (call) {
      case "GET /v1/acct/me":
        return { value: { email: state.signedIn, totp: false, recoveryLeft: 0 } };
      case "POST /v1/acct/logout":
        state.signedIn = null;
        return { value: null };
      case "GET /v1/acct/devices":
        return { value: { devices: account.devices } };
      case "GET /v1/acct/groups":
        return { value: { groups: [] } };
      case "GET /v1/acct/shares":
        return { value: { outgoing: [], incoming: [] } };
      case "GET /v1/acct/sessions":
        return { value: { sessions: [{ id: "1", how: "password", createdAt: Date.now(), current: true }] } };
      case "GET /v1/acct/history":
      case "GET /v1/acct/audit":
        return { value: { events: [] } };
      case "GET /v1/acct/book":
        return { value: account.book };
      case "POST /v1/acct/book": {
        account.book.kdfSalt ??= body.kdfSalt;
        account.book.entries = [...account.book.entries.filter((e) => e.id !== body.id), { id: body.id, sealed: body.sealed }];
        return { value: null };
      }
      case "POST /v1/acct/book/delete":
        account.book.entries = account.book.entries.filter((e) => e.id !== body.id);
        return { value: null };
      default:
        return { error: "404 not found" };
    }
  }

  // A session's recording, named as the program names one: 32 hex digits.
  const recordingIdOf = (sessionId) => createHash("sha256").update(String(sessionId)).digest("hex").slice(0, 32);

  /** @returns {Promise<{ok: boolean, value?: any, error?: string}>} */
  async function dispatch(cmd, args, windowOf) {
    const ok = (value) => ({ ok: true, value: value === undefined ? null : value });
    const fail = (error) => ({ ok: false, error });
    switch (cmd) {
      case "get_identity":
        return ok(state.identity);
      case "rotate_one_time_code": {
        const t = Date.now();
        state.identity = { ...state.identity, oneTimeCode: "R2D-2C3", codeIssuedAt: t, codeExpiresAt: t + 600000 };
        return ok(state.identity);
      }
      case "list_devices":
        return ok(opts.devices ?? []);
      case "list_recent":
        return ok([]);
      case "get_settings":
        return ok(state.settings);
      case "update_settings": {
        if (typeof args.patch !== "object" || args.patch === null) return fail("command update_settings missing required key patch");
        for (const k of ["quality", "codec", "twoFactorEnabled", "theme"]) if (args.patch[k] != null) state.settings[k] = args.patch[k];
        return ok(state.settings);
      }
      case "set_unattended_password":
        return fail(`Unattended access ${NOT_AVAILABLE}`);
      // The AI-agent rules as the program keeps them, its defaults at first.
      case "agents_rules_get":
        return ok({ rules: state.agentRules, linkScope: { view: true, control: true, files: false, run: false } });
      case "agents_rules_set":
        if (typeof args.rules !== "object" || args.rules === null) return fail("command agents_rules_set: invalid args `rules`");
        state.agentRules = args.rules;
        return ok({ rules: state.agentRules, linkScope: { view: true, control: true, files: false, run: false } });
      case "unattended_get_state":
        return ok(unattendedStatus());
      case "unattended_save_config": {
        if (typeof args.config !== "object" || args.config === null) return fail("command unattended_save_config: invalid args `config`");
        if (args.config.enabled === true && !state.unattended.passwordSet)
          return fail("Set a device password before turning on unattended access.");
        state.unattended.config = args.config;
        return ok(unattendedStatus());
      }
      case "accounts_http": {
        const r = accountCall(args.method, args.path, args.body);
        return r.error === undefined ? ok(r.value) : fail(r.error);
      }
      // This computer joins the signed-in account under the ID its rendezvous
      // service gave it, the one get_identity answers; the program names it
      // only while an account is signed in, and only when that account lists it.
      case "accounts_this_device": {
        const account = state.signedIn ? state.accounts.get(state.signedIn) : undefined;
        if (!account) return fail("401 not signed in");
        const id = Number(state.identity.deviceId);
        return ok({ device_id: account.devices.some((d) => d.id === id) ? id : null });
      }
      case "accounts_bind_this_device": {
        const account = state.signedIn ? state.accounts.get(state.signedIn) : undefined;
        if (!account) return fail("401 not signed in");
        const id = Number(state.identity.deviceId);
        account.devices = [
          ...account.devices.filter((d) => d.id !== id),
          { id, name: state.identity.deviceName, version: args.version, boundAt: Date.now() },
        ];
        return ok({ ok: true, device_id: id });
      }
      // The sealed book: the key stands for the one the program derives from
      // the book password and salt; a sealed entry opens only under it and its id.
      case "accounts_unlock_book":
        state.bookKey = createHash("sha256").update(`${args.kdfSalt}\0${args.password}`).digest("hex");
        return ok(null);
      case "accounts_lock_book":
        state.bookKey = null;
        return ok(null);
      case "accounts_seal":
        if (!state.bookKey) return fail("423 address book locked");
        return ok(Buffer.from(JSON.stringify({ key: state.bookKey, aad: args.aad, plain: args.plain })).toString("base64"));
      case "accounts_open": {
        if (!state.bookKey) return fail("423 address book locked");
        const sealed = JSON.parse(Buffer.from(String(args.sealed), "base64").toString("utf8"));
        if (sealed.key !== state.bookKey || sealed.aad !== args.aad) return fail("400 cannot decrypt");
        return ok(sealed.plain);
      }
      case "unattended_service_plan":
        return ok({ files: [], activate: [] });
      case "unattended_wol_check":
        return ok({ platform: "linux", findings: [] });
      case "unattended_wol_wake": {
        if (typeof args.mac !== "string") return fail("command unattended_wol_wake: invalid args `mac`");
        if (args.mac.replace(/[:.-]/g, "").length !== 12) return fail("MAC address must have 6 bytes (12 hex digits)");
        state.woken.push(args.mac);
        return ok({ sent: ["255.255.255.255:9", "255.255.255.255:7"], failed: [], bytes: 612 });
      }
      case "shell_tray_update":
        return ok(null);
      // A host that is on and whose rendezvous service answers.
      case "host_status":
        return ok({ hosting: true, inputInjection: true, screenCapturePermitted: true, remote: "on", screenSource: true });
      case "deep_link_take":
        return ok(state.deepLinks.splice(0));
      case "host_consent_answer":
        return ok(null);
      case "agents_prompt_answer":
        return ok(null);
      case "connect": {
        const req = args.req ?? {};
        if ((opts.asking ?? []).includes(String(req.deviceId).replace(/\D/g, ""))) {
          if (typeof req.connectId !== "string") return fail("command connect: this connect has no connectId to cancel it by");
          setTimeout(() => emit("connect://waiting", { deviceId: req.deviceId, seconds: 30 }), 100);
          return new Promise((answer) => {
            const timer = setTimeout(() => {
              state.held.delete(req.connectId);
              answer(fail("The person at the other computer did not answer."));
            }, 60_000);
            state.held.set(req.connectId, () => {
              clearTimeout(timer);
              answer(fail("The connection was cancelled."));
            });
          });
        }
        if (String(req.deviceId).replace(/\D/g, "") !== state.identity.deviceId) return fail("A device ID is 9 digits.");
        if (req.secret !== state.identity.oneTimeCode) {
          return fail("That ID and code do not match. Check the code on the other computer; codes change every 10 minutes.");
        }
        const sessionId = `s-${state.nextSession++}`;
        state.sessions.set(sessionId, true);
        const device = {
          id: state.identity.deviceId,
          name: state.identity.deviceName,
          os: "linux",
          online: true,
          lastSeenAt: Date.now(),
          latencyMs: 0,
          unattended: false,
        };
        setTimeout(() => emit("session://state", { sessionId, phase: "authenticating" }), 250);
        const required = state.recordingRequired ? { recordingRequired: true } : {};
        setTimeout(() => emit("session://state", { sessionId, phase: "live", ...required }), 400);
        // A still desktop: little of the picture moves. Reported every half
        // second while the session lasts; a frozen host's link is silent, so
        // its figures are those the program reports then: the last round
        // trip, no frames, the pings lost.
        const reportStats = () => {
          if (!state.sessions.has(sessionId)) return void statsTimers.delete(sessionId);
          const frozen = state.frozen.has(sessionId);
          statsTimers.set(sessionId, setTimeout(reportStats, 500));
          const phase = phases.get(sessionId);
          if (phase) emit("session://state", phase);
          if (state.holdStats || state.statsByTest.has(sessionId)) return;
          emit("session://stats", {
            sessionId,
            at: Date.now(),
            rttMs: 0.4,
            fps: frozen ? 0 : 60,
            bitrateKbps: frozen ? 0 : 12000,
            lossPct: frozen ? 96.5 : 0,
            movingShare: 0.02,
            refreshHz: 60,
            chroma: "c420",
          });
        };
        statsTimers.set(sessionId, setTimeout(reportStats, 500));
        setTimeout(
          () =>
            emit("session://paths", {
              sessionId,
              paths: [
                {
                  index: 0,
                  kind: "direct",
                  remote: "127.0.0.1:0",
                  active: true,
                  standby: false,
                  alive: true,
                  srttMs: 0.4,
                  minRttMs: 0.3,
                  fwdLossPct: 0,
                  rtLossPct: 0,
                  scoreMs: 0.4,
                },
              ],
            }),
          600,
        );
        if (state.connectAnswerLateMs > 0) await new Promise((r) => setTimeout(r, state.connectAnswerLateMs));
        return ok({
          sessionId,
          device,
          displays: [{ id: "x11-0", name: "Screen 0", width: 1920, height: 1080, refreshHz: 60, primary: true }],
          activeDisplayId: "x11-0",
          quality: state.settings.quality,
          codec: "h264",
          startedAt: Date.now(),
        });
      }
      case "end_session": {
        // Also the cancel of a connect still under way, by its connectId.
        state.held.get(args.sessionId)?.();
        state.held.delete(args.sessionId);
        stopStream(args.sessionId);
        if (state.sessions.delete(args.sessionId))
          setTimeout(() => emit("session://state", { sessionId: args.sessionId, phase: "ended" }), 10);
        return ok(null);
      }
      case "engine_clock_us": {
        // Read at once; the answer may be held back (a way back slower than
        // the way there, as on a busy machine).
        const now = Number(engineClockUs());
        if (state.clockAnswerLateMs > 0) await new Promise((r) => setTimeout(r, state.clockAnswerLateMs));
        return ok(now);
      }
      case "set_quality": {
        if (!["fidelity", "balanced", "speed"].includes(args.quality)) return fail("command set_quality: invalid args `quality`");
        return state.sessions.has(args.sessionId) ? ok(null) : fail(SESSION_ENDED);
      }
      case "select_display": {
        if (!state.sessions.has(args.sessionId)) return fail(SESSION_ENDED);
        return args.displayId === "x11-0" ? ok(null) : fail(`Display ${args.displayId} is not part of this session.`);
      }
      case "display_set_stream": {
        // The stand-in streams one display as it is; the page keeps its own fit.
        if (!state.sessions.has(args.sessionId)) return fail(SESSION_ENDED);
        return args.displayId === "x11-0" ? ok(null) : fail(`Display ${args.displayId} is not part of this session.`);
      }
      case "attach_video": {
        const channel = args.onAu ?? args.channel;
        if (typeof args.sessionId !== "string" || !Number.isInteger(channel) || channel < 1 || channel > 0xffffffff) {
          return fail("command attach_video: invalid args `sessionId` and `onAu`");
        }
        if (!state.sessions.has(args.sessionId)) return fail(SESSION_ENDED);
        clip ??= await loadClip();
        startStream(args.sessionId, channel, windowOf);
        if (state.holdVideo) pauseStream(args.sessionId);
        return ok(null);
      }
      case "request_keyframe": {
        if (!state.sessions.has(args.sessionId)) return fail(SESSION_ENDED);
        forceKeyframe(args.sessionId);
        return ok(null);
      }
      case "log_video_latency":
        return ok(null);
      case "session_input": {
        if (!Array.isArray(args.events)) return fail("command session_input: invalid args `events`");
        for (const e of args.events) {
          if (!["move", "button", "scroll", "key"].includes(e?.kind)) return fail("command session_input: invalid args `events`");
        }
        if (!state.sessions.has(args.sessionId)) return ok(null);
        for (const e of args.events) {
          if (e.kind === "button" && e.button >= 5) return fail(`unknown input event type ${e.button}`);
          inputs.push(e);
          if (typeof e.seq === "number" && e.seq !== 0) {
            const st = streams.get(args.sessionId);
            const applied = () => {
              if (st) st.ack = e.seq;
            };
            if (state.ackLateMs > 0) setTimeout(applied, state.ackLateMs);
            else applied();
          }
        }
        return ok(null);
      }
      // The recordings the test handed over: their metadata and MP4 bytes,
      // answered as the program answers record_open (a list of byte values).
      case "record_list":
        return ok([
          ...(opts.recordings ?? []).map((r) => ({ recording: false, ...r.meta })),
          ...state.recorded.map((r) => {
            const recording = [...state.recording.values()].some((x) => x.id === r.id);
            // One a test stopped as a failed write would: its metadata keeps why.
            const why = recording ? undefined : state.recordingStopped.get(r.sessionId);
            if (why !== undefined) r.stopped = why;
            return { ...r, recording };
          }),
        ]);
      // As the program deletes: never one still being written.
      case "record_delete": {
        if (typeof args.id !== "string") return fail("invalid args `id` for command `record_delete`: invalid type: expected a string");
        if ([...state.recording.values()].some((x) => x.id === args.id)) return fail("This recording is still running. Stop it first.");
        const at = state.recorded.findIndex((r) => r.id === args.id);
        if (at < 0) return fail(`recording ${args.id} not found`);
        state.recorded.splice(at, 1);
        setTimeout(() => emit("recording://changed", null), 10);
        return ok(null);
      }
      case "record_ai_summary":
        return ok(state.summaries.get(args.id) ?? null);
      case "record_ai_digest": {
        const meta = state.recorded.find((r) => r.id === args.id) ?? (opts.recordings ?? []).find((r) => r.meta.id === args.id)?.meta;
        if (!meta) return fail(`recording ${args.id} not found`);
        return ok({
          recordingId: args.id,
          durationMs: meta.durationMs ?? 0,
          codec: meta.codec ?? "h264",
          markers: [],
          attached: meta.ai ?? [],
        });
      }
      case "record_ai_put_summary": {
        const meta = state.recorded.find((r) => r.id === args.id) ?? (opts.recordings ?? []).find((r) => r.meta.id === args.id)?.meta;
        if (!meta) return fail(`recording ${args.id} not found`);
        state.summaries.set(args.id, args.summary);
        meta.ai = [...new Set([...(meta.ai ?? []), "summary"])];
        setTimeout(() => emit("recording://changed", null), 10);
        return ok(null);
      }
      // The AI service is the stand-in itself (its /v1/ai paths below).
      case "fleet_connection":
        return ok({ base: state.aiBase ?? origin(), token: "" });
      case "record_storage":
        return ok({ used: (opts.recordings ?? []).reduce((n, r) => n + r.mp4.length, 0), quota: 21474836480 });
      case "record_open": {
        const r = (opts.recordings ?? []).find((x) => x.meta.id === args.id);
        if (!r) return fail(`recording not found: ${args.id}`);
        // A recording given with `complete` is streamed as the program streams
        // it: on the window's channel, its size first, then the bytes in pieces;
        // the answer says whether it was whole.
        if (r.complete === undefined || !Number.isInteger(args.channel)) return ok([...r.mp4]);
        const size = Buffer.alloc(8);
        size.writeBigUInt64LE(BigInt(r.mp4.length));
        sendChannel(args.channel, size, windowOf);
        for (let at = 0; at < r.mp4.length; at += 65536) sendChannel(args.channel, r.mp4.subarray(at, at + 65536), windowOf);
        return ok({ bytes: r.mp4.length, complete: r.complete, finished: r.complete, trailingBytes: r.complete ? 0 : 17 });
      }
      // The Files page's connection to this computer's own file service.
      case "peer_connect":
        if (args.address !== "loopback") return fail(`no file service at ${args.address}`);
        return ok({
          peer: "peer-1",
          isSelf: true,
          perms: { read: true, write: true, delete: true },
          roots: [{ id: "shared", label: "Shared", writable: true }],
          localRoots: [{ id: "shared", label: "Shared", writable: true }],
          listening: "127.0.0.1:0",
        });
      case "peer_disconnect":
        return ok(null);
      case "files_state":
        return ok({
          roots: [],
          perms: { read: true, write: true, delete: true },
          symlinks: "deny",
          maxActive: 2,
          defaultLanes: 1,
          defaultChunkMb: 1,
          confirmDelete: true,
        });
      case "files_local_places":
        return ok([{ id: "/home/me", label: "Home", writable: true }]);
      case "files_list_local":
        return ok([]);
      case "fs_list":
        if (state.listingHeld) await state.listingHeld;
        return ok({ entries: args.path === "" ? state.shared : [], truncated: false });
      case "fs_delete":
        state.shared = state.shared.filter((f) => f.path !== args.path);
        return ok({ deleted: true, entries: 1, bytes: 2048 });
      case "fs_queue_state":
        return ok([]);
      case "record_policy_get":
        return ok(state.policy);
      case "record_policy_set":
        if (typeof args.policy !== "object" || args.policy === null) return fail("command record_policy_set: invalid args `policy`");
        state.policy = { ...args.policy, devices: state.policy.devices };
        return ok(null);
      case "record_set_device_mode": {
        if (typeof args.deviceId !== "string") return fail("command record_set_device_mode: invalid args `deviceId`");
        const others = state.policy.devices.filter((d) => d.deviceId !== args.deviceId);
        state.policy.devices = args.mode ? [...others, { deviceId: args.deviceId, mode: args.mode }] : others;
        return ok(null);
      }
      // A live session's recording, kept as far as the page can tell.
      case "record_decide":
        if (typeof args.deviceId !== "string" || typeof args.peerRequires !== "boolean")
          return fail("command record_decide: invalid args `deviceId` and `peerRequires`");
        return ok(args.peerRequires ? "mandatory" : state.recordDecision);
      case "record_start": {
        const req = args.req ?? {};
        if (!state.sessions.has(req.sessionId)) return fail(SESSION_ENDED);
        if (!state.recording.has(req.sessionId)) {
          const id = recordingIdOf(req.sessionId);
          state.recording.set(req.sessionId, { id, mandatory: req.mandatory === true, markers: [] });
          state.recorded.push({
            id,
            sessionId: req.sessionId,
            deviceId: req.deviceId,
            deviceName: req.deviceName,
            codec: req.codec,
            width: req.width,
            height: req.height,
            startedAt: Date.now(),
            durationMs: 0,
            bytes: 0,
            mandatory: req.mandatory === true,
            finished: false,
            markers: [],
            ai: [],
          });
        }
        const r = state.recording.get(req.sessionId);
        state.recordingStopped.delete(req.sessionId);
        setTimeout(() => emit("recording://changed", null), 10);
        return ok({ recording: true, recordingId: r.id, mandatory: r.mandatory, stats: null, stopped: null });
      }
      case "record_stop": {
        if (typeof args.sessionEnded !== "boolean") return fail("command record_stop: invalid args `sessionEnded`");
        const r = state.recording.get(args.sessionId);
        const meta = r && state.recorded.find((m) => m.id === r.id);
        if (meta) meta.finished = true;
        state.recording.delete(args.sessionId);
        state.recordingStopped.delete(args.sessionId);
        if (meta) setTimeout(() => emit("recording://changed", null), 10);
        return ok({ recording: false, recordingId: null, mandatory: false, stats: null, stopped: null });
      }
      case "record_status": {
        const r = state.recording.get(args.sessionId);
        const stopped = r ? null : (state.recordingStopped.get(args.sessionId) ?? null);
        return ok({ recording: !!r, recordingId: r ? r.id : null, mandatory: r?.mandatory ?? false, stats: null, stopped });
      }
      case "record_mark": {
        const r = state.recording.get(args.sessionId);
        if (!r) return ok(null);
        const marker = { atMs: 0, kind: args.kind, label: args.label };
        r.markers.push(marker);
        return ok(marker);
      }
      default:
        return fail(`unknown command ${cmd}`);
    }
  }

  function hostOk(req) {
    if (req.headers.host !== `127.0.0.1:${port}`) return false;
    const o = req.headers.origin;
    return o === undefined || o === origin();
  }

  async function inlineScriptHashes(html) {
    const hashes = [];
    for (const m of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
      if (m[1].length > 0) hashes.push(`'sha256-${createHash("sha256").update(m[1]).digest("base64")}'`);
    }
    return hashes;
  }

  async function serveFile(req, res, path) {
    const rel = path === "/" ? "/index.html" : path;
    const file = normalize(join(opts.dist, decodeURIComponent(rel)));
    if (!file.startsWith(normalize(opts.dist) + sep)) return plain(res, 404, "not found");
    let body;
    try {
      body = await readFile(file);
    } catch {
      return plain(res, 404, "not found");
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    /** @type {Record<string, string>} */
    const headers = { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" };
    if (type.startsWith("text/html")) {
      const hashes = await inlineScriptHashes(body.toString("utf8"));
      headers["Content-Security-Policy"] = [
        "default-src 'self'",
        `script-src 'self' ${hashes.join(" ")}`.trim(),
        "style-src 'self'",
        "font-src 'self' data:",
        "img-src 'self' data:",
        "media-src 'self' blob:",
        `connect-src 'self' ws://127.0.0.1:${port}${state.aiBase ? ` ${state.aiBase}` : ""}`,
        "object-src 'none'",
        "base-uri 'none'",
      ].join("; ");
    }
    res.writeHead(200, headers);
    res.end(body);
  }

  // The AI service the page's AI client talks to (its base is this origin):
  // the clock (the Date header), a registration, and a summary that says how
  // many messages it was given. Signatures are not checked here.
  async function aiService(req, res, path) {
    const json = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (path === "/healthz" && req.method === "GET") return plain(res, 200, "ok");
    if (req.method !== "POST") return plain(res, 405, "POST only");
    const chunks = [];
    for await (const c of req) chunks.push(c);
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {
      return json(400, { error: "body is not JSON" });
    }
    if (path === "/v1/register") return json(200, { device_id: 700000001 });
    if (path === "/v1/ai/summary") {
      const n = Array.isArray(body?.messages) ? body.messages.length : 0;
      return json(200, { response: { choices: [{ message: { content: `Stand-in summary of ${n} messages.` } }] }, meta: { model: "vm" } });
    }
    return json(404, { error: "not found" });
  }

  const KEY_REFUSALS = {
    restarted: "Tovak Remote was restarted, so this page no longer has its key.",
    "missing-key": "This page has no key for Tovak Remote.",
  };

  function plain(res, status, text) {
    res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
    res.end(text);
  }

  const server = createServer(async (req, res) => {
    if (!hostOk(req)) return plain(res, 403, "forbidden");
    const url = new URL(req.url ?? "/", origin());
    if (url.pathname === "/invoke") {
      if (req.method !== "POST") return plain(res, 400, "POST only");
      // As the program refuses a key that is not its run's: JSON with a kind and words.
      const given = req.headers["x-tr-key"];
      if (given !== key) {
        const kind = typeof given === "string" && given !== "" ? "restarted" : "missing-key";
        res.writeHead(401, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ error: kind, message: KEY_REFUSALS[kind] }));
      }
      const window = req.headers["x-tr-window"];
      if (typeof window !== "string" || window === "") return plain(res, 400, "missing X-TR-Window");
      const chunks = [];
      for await (const c of req) chunks.push(c);
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      } catch {
        return plain(res, 400, "body is not JSON");
      }
      if (typeof body?.cmd !== "string" || typeof body.args !== "object" || body.args === null || Array.isArray(body.args)) {
        return plain(res, 400, "body must be {cmd, args}");
      }
      calls.push({ cmd: body.cmd, args: body.args, window });
      const answer = await dispatch(body.cmd, body.args, window);
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(answer));
    }
    if (url.pathname === "/healthz" || url.pathname.startsWith("/v1/")) return aiService(req, res, url.pathname);
    if (req.method !== "GET") return plain(res, 400, "GET only");
    return serveFile(req, res, url.pathname);
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url ?? "/", origin());
    if (url.pathname !== "/bridge" || !hostOk(req)) {
      socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      let hello = false;
      ws.on("message", (data, isBinary) => {
        if (hello) {
          const b = /** @type {Buffer} */ (data);
          if (isBinary && b.length === 8) took.push([b.readUInt32LE(0), b.readUInt32LE(4)]);
          return;
        }
        let msg;
        try {
          msg = isBinary ? null : JSON.parse(data.toString());
        } catch {
          msg = null;
        }
        if (!msg || msg.key !== key || typeof msg.window !== "string") {
          refusedSockets++;
          return ws.close(4401, "restarted");
        }
        hello = true;
        sockets.add(ws);
        windows.set(ws, msg.window);
        ws.send(JSON.stringify({ ready: true }));
      });
      ws.on("close", () => {
        sockets.delete(ws);
        windows.delete(ws);
      });
    });
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  const addr = server.address();
  port = typeof addr === "object" && addr ? addr.port : 0;

  return {
    key,
    calls,
    state,
    emit: emitFromTest,
    sendChannel,
    inputs,
    streams,
    // Test hooks on a session's stream: stop and restart the timer; send the
    // next `n` frames at once (a burst the page's decoder cannot keep up with),
    // from the next keyframe when `fromKeyframe`.
    pause: pauseStream,
    resume: (sessionId) => {
      const st = streams.get(sessionId);
      if (st && !st.timer) st.timer = setInterval(st.step, 1000 / CLIP_FPS);
    },
    // The host of a session stops (as under SIGSTOP) or runs again: its
    // picture stops, and the program says the link went quiet.
    freeze: (sessionId, frozen) => {
      if (frozen) {
        state.frozen.add(sessionId);
        pauseStream(sessionId);
        emit("session://state", { sessionId, phase: "reconnecting", reason: "The other computer stopped answering" });
      } else {
        state.frozen.delete(sessionId);
        const st = streams.get(sessionId);
        if (st && !st.timer) st.timer = setInterval(st.step, 1000 / CLIP_FPS);
        emit("session://state", { sessionId, phase: "live" });
      }
    },
    burst: (sessionId, n, fromKeyframe = false) => {
      const st = streams.get(sessionId);
      if (st && fromKeyframe) forceKeyframe(sessionId);
      for (let i = 0; st && i < n; i++) st.step();
    },
    url: (query = "?window=main", label = "main") => `${origin()}/index.html${query}#k=${key}&w=${label}`,
    origin: origin(),
    listeners: () => sockets.size,
    refusedSockets: () => refusedSockets,
    took: () => [...took],
    close: () =>
      new Promise((resolve) => {
        for (const cancel of state.held.values()) cancel();
        for (const id of [...streams.keys()]) stopStream(id);
        for (const timer of statsTimers.values()) clearTimeout(timer);
        for (const ws of sockets) ws.terminate();
        wss.close();
        server.close(() => resolve(undefined));
        server.closeAllConnections();
      }),
  };
}
