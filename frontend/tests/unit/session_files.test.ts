// Files between the two computers of a session: how an offer reads from its
// event, and the other computer's shared folders as a file peer that opens
// only on its person's yes and goes with the session.
import { describe, expect, it } from "vitest";
import { FILES_SYSTEM_TEXTS } from "../../src/features/files/client";
import { parseOffer } from "../../src/features/files/handoff";
import { saidWithDetails, splitDetails } from "../../src/i18n/program";
import { SessionPeers } from "../../src/features/files/session_peer";
import { FakeBridge } from "./helpers";

describe("clipboard offers", () => {
  it.each([
    [
      "the event as sent",
      { sessionId: "s1", offer: { offerId: "0123456789abcdef", files: [{ name: "a.txt", size: 3 }], totalBytes: 3 } },
      { sessionId: "s1", offerId: "0123456789abcdef", files: [{ name: "a.txt", size: 3 }], totalBytes: 3 },
    ],
    [
      "files without names are left out",
      { sessionId: "s1", offer: { offerId: "o", files: [{ size: 1 }, { name: "b", size: "x" }] } },
      { sessionId: "s1", offerId: "o", files: [{ name: "b", size: 0 }], totalBytes: 0 },
    ],
    ["no offer inside", { sessionId: "s1", offerId: "o" }, null],
    ["no session", { offer: { offerId: "o", files: [] } }, null],
    ["nothing", null, null],
  ])("%s", (_name, payload, want) => {
    expect(parseOffer(payload)).toEqual(want);
  });
});

const PEER = { peer: "peer-3", isSelf: false, perms: { read: true, write: true, delete: false }, roots: [], localRoots: [], listening: "" };

function peersWith(share: () => unknown) {
  const bridge = new FakeBridge({
    files_share_ask: share,
    peer_connect: (a) => (a.token === "t".repeat(64) ? PEER : Promise.reject(new Error("bad session token or version"))),
    fs_queue_state: () => [],
    peer_disconnect: () => null,
  });
  return { bridge, peers: new SessionPeers(bridge) };
}

describe("the other computer's shared folders", () => {
  it("a yes brings the code, which opens the peer over the session; its queue and its end follow the session", async () => {
    const { bridge, peers } = peersWith(() => ({ token: "t".repeat(64) }));
    await peers.ask("s1");
    expect(bridge.calls.find((c) => c.cmd === "peer_connect")?.args).toEqual({ address: "session:s1", token: "t".repeat(64) });
    expect(peers.view("s1").peer?.peer).toBe("peer-3");

    const job = { id: "j1", status: "running" };
    bridge.fire("files://queue", { peer: "peer-9", jobs: [job] });
    expect(peers.view("s1").jobs).toEqual([]);
    bridge.fire("files://queue", { peer: "peer-3", jobs: [job] });
    expect(peers.view("s1").jobs).toEqual([job]);

    bridge.fire("session://state", { sessionId: "s1", phase: "ended" });
    await Promise.resolve();
    expect(peers.view("s1").peer).toBeNull();
    expect(bridge.calls.some((c) => c.cmd === "peer_disconnect" && c.args.peer === "peer-3")).toBe(true);
  });

  it.each([
    [
      "a no",
      () => Promise.reject(new Error("The person at the other computer did not allow it.")),
      "The person at the other computer did not allow it.",
    ],
    ["a wrong code", () => ({ token: "0".repeat(64) }), "bad session token or version"],
  ])("%s leaves it closed, with the reason", async (_name, share, error) => {
    const { bridge, peers } = peersWith(share);
    await peers.ask("s1");
    expect(peers.view("s1")).toMatchObject({ peer: null, asking: false, connecting: false, error });
    expect(bridge.calls.filter((c) => c.cmd === "fs_queue_state")).toEqual([]);
  });
});

// A failure in reaching the other computer's folders, as the session's Files
// panel shows it: the program's words in the page's language, and what the
// link itself said only under Details.
describe("what the panel says of a failure", () => {
  it.each([
    [
      "the file link broke under the ask",
      "The file link to the other computer broke off. Try again. Details: connection: peer stopped answering",
      ["The file link to the other computer broke off. Try again.", "与另一台电脑的文件连接中断了。请重试。"],
      "connection: peer stopped answering",
    ],
    [
      "the person said no",
      "The person at the other computer did not allow it.",
      ["The person at the other computer did not allow it.", "另一台电脑前的人没有允许。"],
      null,
    ],
    [
      "the host's service refused the code",
      "bad session token or version",
      ["bad session token or version", "bad session token or version"],
      null,
    ],
  ])("%s", (_name, text, [en, zh], details) => {
    expect(splitDetails(saidWithDetails(text, "en", FILES_SYSTEM_TEXTS))).toEqual({ words: en, details });
    expect(splitDetails(saidWithDetails(text, "zh", FILES_SYSTEM_TEXTS))).toEqual({ words: zh, details });
  });
});
