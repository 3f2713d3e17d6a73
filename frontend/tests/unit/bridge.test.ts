import { describe, expect, it } from "vitest";
import { parseBridgeFragment, readBridgeInfo } from "../../src/bridge/bridge";

// A 20-character Z85 key holding the characters that need care in a URL.
const KEY = "a&b=c%d<e>f#g?h+iJ.:";

describe("bridge fragment", () => {
  const cases: { name: string; hash: string; want: { key: string; label: string } | null }[] = [
    { name: "plain key", hash: "#k=0123456789abcdefABCD&w=main", want: { key: "0123456789abcdefABCD", label: "main" } },
    { name: "key with & and = as written", hash: `#k=${KEY}&w=main`, want: { key: KEY, label: "main" } },
    {
      name: "key with < and > as the browser encodes them",
      hash: `#k=${KEY.replace("<", "%3C").replace(">", "%3E")}&w=main`,
      want: { key: KEY, label: "main" },
    },
    { name: "key percent-encoded whole", hash: `#k=${encodeURIComponent(KEY)}&w=viewer-s1-d1`, want: { key: KEY, label: "viewer-s1-d1" } },
    { name: "no fragment", hash: "", want: null },
    { name: "no label", hash: "#k=0123456789abcdefABCD", want: null },
    { name: "some other fragment", hash: "#settings", want: null },
  ];
  for (const c of cases) it(c.name, () => expect(parseBridgeFragment(c.hash)).toEqual(c.want));
});

describe("reading the bridge's key", () => {
  const fakeWindow = (hash: string, injected?: unknown) => {
    const replaced: string[] = [];
    const w = {
      __TR_BRIDGE__: injected,
      location: { hash, pathname: "/index.html", search: "?window=main" },
      history: { state: null, replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) },
    };
    return { w: w as unknown as Window, replaced, raw: w };
  };

  it("takes the injected key and label and removes the global", () => {
    const { w, replaced, raw } = fakeWindow("", { key: "k".repeat(20), label: "viewer-s-d" });
    expect(readBridgeInfo(w)).toEqual({ key: "k".repeat(20), label: "viewer-s-d", window: true });
    expect("__TR_BRIDGE__" in raw).toBe(false);
    expect(replaced).toEqual([]);
  });

  it("takes the key from the fragment and removes the fragment from the address", () => {
    const { w, replaced } = fakeWindow(`#k=${"0123456789abcdefABCD"}&w=main`);
    expect(readBridgeInfo(w)).toEqual({ key: "0123456789abcdefABCD", label: "main" });
    expect(replaced).toEqual(["/index.html?window=main"]);
  });

  it("ignores an injected record without a key", () => {
    const { w } = fakeWindow("", { label: "main" });
    expect(readBridgeInfo(w)).toBeNull();
  });
});
