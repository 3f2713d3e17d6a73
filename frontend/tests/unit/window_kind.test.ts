import { describe, expect, it } from "vitest";
import { readKeyRefusal } from "../../src/bridge/bridge";
import { BAD_VIEWER_TEXT, COLLAB_MISSING_TEXT, decideCollab, decideWindow } from "../../src/window/kind";
import { RELOAD_GUARD_MS, RESTART_TEXTS, restartStep } from "../../src/window/restarted";

const DESKTOP_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36";
const PHONE_UA = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148";
const ANDROID_UA = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36";

describe("window kind from the query", () => {
  const cases: { name: string; query: string; ua?: string; want: ReturnType<typeof decideWindow> }[] = [
    { name: "no query gives the desktop shell", query: "", want: { kind: "desktop" } },
    { name: "the bridge's main window", query: "?window=main", want: { kind: "desktop" } },
    {
      name: "viewer with session and display",
      query: "?screen=viewer&session=s-18c2f-01&display=cg-1",
      want: { kind: "viewer", session: "s-18c2f-01", display: "cg-1" },
    },
    {
      name: "viewer by window label with session and display",
      query: "?window=viewer-s1-d1&session=s1&display=d1",
      want: { kind: "viewer", session: "s1", display: "d1" },
    },
    { name: "viewer label without session", query: "?window=viewer-s1-d1", want: { kind: "badViewer" } },
    { name: "a / in the session id", query: "?screen=viewer&session=a/b&display=1", want: { kind: "badViewer" } },
    { name: "missing display", query: "?screen=viewer&session=abc", want: { kind: "badViewer" } },
    { name: "empty session", query: "?screen=viewer&session=&display=1", want: { kind: "badViewer" } },
    { name: "session of 129 characters", query: `?screen=viewer&session=${"a".repeat(129)}&display=1`, want: { kind: "badViewer" } },
    {
      name: "session of 128 characters",
      query: `?screen=viewer&session=${"a".repeat(128)}&display=1`,
      want: { kind: "viewer", session: "a".repeat(128), display: "1" },
    },
    { name: "a blank in the display id", query: "?screen=viewer&session=s&display=a%20b", want: { kind: "badViewer" } },
    {
      name: "viewer wins over mobile",
      query: "?screen=viewer&session=s&display=d&mobile=1",
      want: { kind: "viewer", session: "s", display: "d" },
    },
    { name: "mobile=1 on a desktop", query: "?mobile=1", want: { kind: "mobile" } },
    { name: "an iPhone", query: "", ua: PHONE_UA, want: { kind: "mobile" } },
    { name: "an Android phone", query: "", ua: ANDROID_UA, want: { kind: "mobile" } },
    { name: "mobile=0 on a phone gives the desktop shell", query: "?mobile=0", ua: PHONE_UA, want: { kind: "desktop" } },
  ];
  for (const c of cases) {
    it(c.name, () => expect(decideWindow(c.query, c.ua ?? DESKTOP_UA)).toEqual(c.want));
  }

  it("says what is wrong with a viewer link", () => {
    expect(BAD_VIEWER_TEXT.en).toBe("This window was opened without a session.");
  });
});

describe("collaboration page query", () => {
  const cases = [
    { query: "?collab=overlay&s=s-1&n=Studio%20host", want: { kind: "collab", mode: "overlay", session: "s-1", name: "Studio host" } },
    {
      query: "?collab=bubble&s=abc&n=Ana%27s%20PC%20%26%20%E7%BD%91",
      want: { kind: "collab", mode: "bubble", session: "abc", name: "Ana's PC & 网" },
    },
    { query: "?collab=bubble&s=abc", want: { kind: "collab", mode: "bubble", session: "abc", name: "This computer" } },
    { query: "?collab=bubble&s=abc&n=", want: { kind: "collab", mode: "bubble", session: "abc", name: "This computer" } },
    { query: "?collab=overlay", want: { kind: "collabMissing" } },
    { query: "?collab=window&s=abc", want: { kind: "collabMissing" } },
    { query: "", want: { kind: "collabMissing" } },
  ];
  for (const c of cases) it(`"${c.query}"`, () => expect(decideCollab(c.query)).toEqual(c.want));
  it("missing-query text", () => expect(COLLAB_MISSING_TEXT).toBe("collab: missing ?collab=overlay|bubble&s=<session>"));
});

// A page whose key the program refuses: the program's window reloads itself
// once; an address in a browser, or a window whose reload did not help, says
// what happened and what to do.
describe("a refused key", () => {
  const now = 1_000_000;
  it.each([
    ["restarted", true, null, { reload: true }],
    ["restarted", true, now - RELOAD_GUARD_MS - 1, { reload: true }],
    ["restarted", true, now - 2000, { reload: false, text: RESTART_TEXTS.window }],
    ["missing-key", true, now - 2000, { reload: false, text: RESTART_TEXTS.window }],
    ["restarted", false, null, { reload: false, text: RESTART_TEXTS.restarted }],
    ["missing-key", false, null, { reload: false, text: RESTART_TEXTS.missingKey }],
    // A reload noted in the future (a clock set back) does not stop the next one.
    ["restarted", true, now + 5000, { reload: true }],
  ] as const)("%s, in the window %s, reloaded at %s", (why, inWindow, reloadedAt, want) => {
    expect(restartStep(why, inWindow, reloadedAt, now)).toEqual(want);
  });

  it.each([
    ['{"error":"restarted","message":"Tovak Remote was restarted."}', { kind: "restarted", message: "Tovak Remote was restarted." }],
    ['{"error":"missing-key"}', { kind: "missing-key", message: "" }],
    ['{"error":"other","message":"x"}', null],
    ["wrong invoke key", null],
    ["", null],
  ])("the refusal %j", (body, want) => {
    expect(readKeyRefusal(body)).toEqual(want);
  });
});
