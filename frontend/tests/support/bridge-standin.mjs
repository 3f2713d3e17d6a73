// A stand-in of the program's loopback bridge for the browser tests: serves a
// built front end and answers the bridge's HTTP and WebSocket contract with
// canned engine answers. It is stricter than the program where that helps the
// tests (no inline styles, no inline scripts without a hash).
import { createHash, randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { WebSocketServer } from "ws";
import { z85Encode } from "./z85.mjs";

/** @type {Record<string, string>} */
const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2", ".json": "application/json", ".mp4": "video/mp4",
};

const NOT_AVAILABLE = "is not available yet: this build streams a local loopback session only.";

/**
 * @param {{ dist: string, key?: string, deepLinks?: string[] }} opts
 */
export async function startStandin(opts) {
  const key = opts.key ?? z85Encode(randomBytes(16));
  const now = Date.now();
  const state = {
    identity: {
      deviceId: "482913657", deviceName: "test-desk", os: "linux", oneTimeCode: "K7P-3QZ",
      codeIssuedAt: now, codeExpiresAt: now + 600000,
    },
    settings: { quality: "balanced", codec: "auto", unattendedAccess: { enabled: false, passwordSet: false }, twoFactorEnabled: false, theme: "system" },
    deepLinks: [...(opts.deepLinks ?? [])],
    sessions: new Map(),
    nextSession: 1,
  };
  /** @type {{cmd: string, args: any, window: string}[]} */
  const calls = [];
  /** @type {Set<import("ws").WebSocket>} */
  const sockets = new Set();
  let port = 0;
  let refusedSockets = 0;
  const origin = () => `http://127.0.0.1:${port}`;

  function emit(event, payload) {
    const text = JSON.stringify({ event, payload });
    for (const ws of sockets) ws.send(text);
  }

  // One channel message: 4-byte little-endian channel id, then the bytes unchanged.
  function sendChannel(channel, bytes) {
    const frame = Buffer.alloc(4 + bytes.length);
    frame.writeUInt32LE(channel, 0);
    Buffer.from(bytes).copy(frame, 4);
    for (const ws of sockets) ws.send(frame, { binary: true });
  }

  /** @returns {Promise<{ok: boolean, value?: any, error?: string}>} */
  async function dispatch(cmd, args) {
    const ok = (value) => ({ ok: true, value: value === undefined ? null : value });
    const fail = (error) => ({ ok: false, error });
    switch (cmd) {
      case "get_identity": return ok(state.identity);
      case "rotate_one_time_code": {
        const t = Date.now();
        state.identity = { ...state.identity, oneTimeCode: "R2D-2C3", codeIssuedAt: t, codeExpiresAt: t + 600000 };
        return ok(state.identity);
      }
      case "list_devices": return ok([]);
      case "list_recent": return ok([]);
      case "get_settings": return ok(state.settings);
      case "update_settings": {
        if (typeof args.patch !== "object" || args.patch === null) return fail("command update_settings missing required key patch");
        for (const k of ["quality", "codec", "twoFactorEnabled", "theme"]) if (args.patch[k] != null) state.settings[k] = args.patch[k];
        return ok(state.settings);
      }
      case "set_unattended_password": return fail(`Unattended access ${NOT_AVAILABLE}`);
      case "shell_tray_update": return ok(null);
      case "deep_link_take": return ok(state.deepLinks.splice(0));
      case "host_consent_answer": return ok(null);
      case "agents_prompt_answer": return ok(null);
      case "connect": {
        const req = args.req ?? {};
        if (String(req.deviceId).replace(/\D/g, "") !== state.identity.deviceId) return fail("A device ID is 9 digits.");
        if (req.secret !== state.identity.oneTimeCode) {
          return fail("That ID and code do not match. Check the code on the other computer; codes change every 10 minutes.");
        }
        const sessionId = `s-${state.nextSession++}`;
        state.sessions.set(sessionId, true);
        const device = { id: state.identity.deviceId, name: state.identity.deviceName, os: "linux", online: true, lastSeenAt: Date.now(), latencyMs: 0, unattended: false };
        setTimeout(() => emit("session://state", { sessionId, phase: "authenticating" }), 50);
        setTimeout(() => emit("session://state", { sessionId, phase: "live" }), 100);
        setTimeout(() => emit("session://stats", { sessionId, at: Date.now(), rttMs: 0.4, fps: 60, bitrateKbps: 12000, lossPct: 0 }), 150);
        return ok({
          sessionId, device,
          displays: [{ id: "x11-0", name: "Screen 0", width: 1920, height: 1080, refreshHz: 60, primary: true }],
          activeDisplayId: "x11-0", quality: state.settings.quality, codec: "h264", startedAt: Date.now(),
        });
      }
      case "end_session": {
        if (state.sessions.delete(args.sessionId)) setTimeout(() => emit("session://state", { sessionId: args.sessionId, phase: "ended" }), 10);
        return ok(null);
      }
      default: return fail(`unknown command ${cmd}`);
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
    try { body = await readFile(file); } catch { return plain(res, 404, "not found"); }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    /** @type {Record<string, string>} */
    const headers = { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" };
    if (type.startsWith("text/html")) {
      const hashes = await inlineScriptHashes(body.toString("utf8"));
      headers["Content-Security-Policy"] = [
        "default-src 'self'", `script-src 'self' ${hashes.join(" ")}`.trim(), "style-src 'self'", "font-src 'self' data:",
        "img-src 'self' data:", `connect-src 'self' ws://127.0.0.1:${port}`, "object-src 'none'", "base-uri 'none'",
      ].join("; ");
    }
    res.writeHead(200, headers);
    res.end(body);
  }

  function plain(res, status, text) {
    res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
    res.end(text);
  }

  const server = createServer(async (req, res) => {
    if (!hostOk(req)) return plain(res, 403, "forbidden");
    const url = new URL(req.url ?? "/", origin());
    if (url.pathname === "/invoke") {
      if (req.method !== "POST") return plain(res, 400, "POST only");
      if (req.headers["x-tr-key"] !== key) return plain(res, 401, "bad key");
      const window = req.headers["x-tr-window"];
      if (typeof window !== "string" || window === "") return plain(res, 400, "missing X-TR-Window");
      const chunks = [];
      for await (const c of req) chunks.push(c);
      let body;
      try { body = JSON.parse(Buffer.concat(chunks).toString("utf8")); } catch { return plain(res, 400, "body is not JSON"); }
      if (typeof body?.cmd !== "string" || typeof body.args !== "object" || body.args === null || Array.isArray(body.args)) {
        return plain(res, 400, "body must be {cmd, args}");
      }
      calls.push({ cmd: body.cmd, args: body.args, window });
      const answer = await dispatch(body.cmd, body.args);
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(answer));
    }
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
        if (hello) return;
        let msg;
        try { msg = isBinary ? null : JSON.parse(data.toString()); } catch { msg = null; }
        if (!msg || msg.key !== key || typeof msg.window !== "string") {
          refusedSockets++;
          return ws.close(4401, "bad key");
        }
        hello = true;
        sockets.add(ws);
        ws.send(JSON.stringify({ ready: true }));
      });
      ws.on("close", () => sockets.delete(ws));
    });
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  const addr = server.address();
  port = typeof addr === "object" && addr ? addr.port : 0;

  return {
    key,
    calls,
    state,
    emit,
    sendChannel,
    url: (query = "?window=main", label = "main") => `${origin()}/index.html${query}#k=${key}&w=${label}`,
    origin: origin(),
    listeners: () => sockets.size,
    refusedSockets: () => refusedSockets,
    close: () => new Promise((resolve) => {
      for (const ws of sockets) ws.terminate();
      wss.close();
      server.close(() => resolve(undefined));
      server.closeAllConnections();
    }),
  };
}
