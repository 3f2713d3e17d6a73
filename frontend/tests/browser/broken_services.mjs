// Services that are not there, each in its own way, on loopback only: an
// address nothing listens at, a name that does not resolve, a captive
// portal's page answered to every request, and a service that takes every
// connection and never answers (frozen). For the failures a person meets on
// the way to a service, each to be said in words of its own.
import { createServer as createHttpServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { startTarget } from "./harness.mjs";

const PORTAL_PAGE = "<!DOCTYPE html><html><head><title>Guest Wi-Fi</title></head><body><h1>Sign in to the guest network</h1></body></html>";

/** @param {import("node:net").Server | import("node:http").Server} server */
async function listen(server) {
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  return /** @type {import("node:net").AddressInfo} */ (server.address()).port;
}

// `what` names the failure; `address` is where the program is pointed.
export async function startBrokenServices() {
  const closed = createTcpServer();
  const closedPort = await listen(closed);
  await new Promise((r) => closed.close(() => r(undefined)));

  const portal = createHttpServer((req, res) => {
    req.resume();
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PORTAL_PAGE);
  });
  const portalPort = await listen(portal);

  /** @type {Set<import("node:net").Socket>} */
  const held = new Set();
  const frozen = createTcpServer((socket) => {
    held.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => held.delete(socket));
  });
  const frozenPort = await listen(frozen);

  return {
    services: [
      { what: "refused", address: `http://127.0.0.1:${closedPort}` },
      { what: "no such name", address: "https://tovak-service.invalid" },
      { what: "a portal's page", address: `http://127.0.0.1:${portalPort}` },
      { what: "frozen", address: `http://127.0.0.1:${frozenPort}` },
    ],
    // No new connection first, then those held, so that none comes between.
    close: async () => {
      const closed = Promise.all([
        new Promise((r) => portal.close(() => r(undefined))),
        new Promise((r) => frozen.close(() => r(undefined))),
      ]);
      portal.closeAllConnections();
      for (const s of held) s.destroy();
      await closed;
    },
  };
}

// How the program words each: in English and in 中文.
export const SAID = {
  refused: { en: "The rendezvous service refused the connection.", zh: "会合服务拒绝了连接。" },
  "no such name": { en: "The rendezvous service's address could not be found.", zh: "找不到会合服务的地址。" },
  "a portal's page": { en: "The answer did not come from the rendezvous service.", zh: "收到的应答并非来自会合服务。" },
  frozen: { en: "The rendezvous service did not answer.", zh: "会合服务没有响应。" },
};

// One program pointed at each of the services through `variable` (TR_RDV,
// or TR_RDV_URL), all started at once.
export async function startProgramsAtBrokenServices(/** @type {string} */ variable) {
  const broken = await startBrokenServices();
  const programs = await Promise.all(
    broken.services.map(async (s) => ({ what: s.what, target: await startTarget({ env: { [variable]: s.address } }) })),
  );
  return {
    programs,
    // `check` for each program in English and in 中文, all at once (a frozen
    // service takes its time), with the words it must say there.
    inBothLanguages: (
      /** @type {(p: { what: string, target: any }, lang: "en" | "zh", said: string, name: string) => Promise<void>} */ check,
    ) =>
      Promise.all(
        programs.flatMap((p) =>
          /** @type {const} */ (["en", "zh"]).map((lang) =>
            check(p, lang, SAID[/** @type {keyof typeof SAID} */ (p.what)][lang], `${p.what.replace(/\W+/g, "-")}-${lang}`),
          ),
        ),
      ),
    close: async () => {
      await Promise.all(programs.map((p) => p.target.close()));
      await broken.close();
    },
  };
}
