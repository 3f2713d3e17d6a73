// @vitest-environment happy-dom
// A download link tells the person where the desktop window saved its file.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { format, pick, type Text } from "../../src/i18n/i18n";
import { DOWNLOAD_EVENT, FleetClient } from "../../src/features/fleet/client";
import { DownloadLink } from "../../src/features/fleet/download";
import { FakeBridge } from "./helpers";

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
    root = null;
  }
});

const t = (x: Text, args?: Record<string, string | number>) => format(pick(x, "en"), args);

async function mount(bridge: FakeBridge, url = "#first") {
  root ??= document.body.appendChild(document.createElement("div"));
  await act(async () => {
    render(<DownloadLink client={new FleetClient(bridge)} url={url} name="fleet-audit.json" label="Save fleet-audit.json" t={t} />, root!);
  });
  return root;
}

const outcome = (o: Partial<{ window: string; file: string; path: string | null; error: string | null }>) => ({
  window: "main",
  file: "fleet-audit.json",
  path: null,
  error: null,
  ...o,
});

describe("a download link in the desktop window", () => {
  it.each([
    ["saved", outcome({ path: "/home/p/Downloads/fleet-audit (1).json" }), "Saved to /home/p/Downloads/fleet-audit (1).json"],
    ["failed", outcome({ error: "No space left on device" }), "Could not save fleet-audit.json: No space left on device"],
  ])("shows what became of the file once clicked: %s", async (_n, payload, want) => {
    const bridge = new FakeBridge();
    const el = await mount(bridge);
    const link = el.querySelector<HTMLAnchorElement>("[data-testid=download-link]")!;
    expect(link.getAttribute("download")).toBe("fleet-audit.json");
    // Nothing is said of a file this page did not ask for.
    await act(async () => {
      bridge.fire(DOWNLOAD_EVENT, payload);
    });
    expect(el.textContent).toBe("Save fleet-audit.json");
    await act(async () => {
      link.click();
    });
    for (const other of [{ ...payload, window: "viewer-1" }, { ...payload, file: "fleet-audit.csv" }, { broken: true }])
      await act(async () => {
        bridge.fire(DOWNLOAD_EVENT, other);
      });
    expect(el.textContent).toBe("Save fleet-audit.json");
    await act(async () => {
      bridge.fire(DOWNLOAD_EVENT, payload);
    });
    expect(el.textContent).toBe(`Save fleet-audit.json ${want}`);
    // A new export forgets it.
    await mount(bridge, "#second");
    expect(el.textContent).toBe("Save fleet-audit.json");
  });
});
