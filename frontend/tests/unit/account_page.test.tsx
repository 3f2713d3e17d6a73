// @vitest-environment happy-dom
// The address book's sign-in: which methods it offers, and a QR code that
// nobody approves in time.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createQueuedAppApi, type AppApi } from "../../src/shell/appapi";
import { AddressBookPage } from "../../src/features/book/page";
import { setShownLocale } from "../../src/i18n/i18n";
import { FakeBridge } from "./helpers";

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
    root = null;
  }
  vi.useRealTimers();
});
const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });

async function mount(bridge: FakeBridge) {
  const { api } = createQueuedAppApi();
  const withBridge = { ...api } as unknown as AppApi;
  Object.defineProperty(withBridge, "bridge", { value: bridge });
  Object.defineProperty(withBridge, "locale", { value: "en" });
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => {
    render(<AddressBookPage api={withBridge} />, root!);
  });
  await settle();
  return root;
}

// The account service signed out: "me" is refused, the rest as given.
function service(answers: Record<string, (body: unknown) => unknown>) {
  return new FakeBridge({
    accounts_http: (a) => {
      const path = String(a.path).replace("/v1/acct/", "");
      if (path === "me") throw new Error("401 not signed in");
      const answer = answers[path];
      if (!answer) throw new Error("404 no such account path");
      return answer(a.body);
    },
  });
}
const tabs = (el: HTMLElement) => [...el.querySelectorAll("[role=tab]")].map((b) => b.textContent);

describe("address book sign-in", () => {
  it.each([
    [
      "all of them when the service says so",
      { otp: true, qr: true, signup: true },
      ["Password", "Email code", "QR code", "Create account"],
    ],
    ["only what the service offers", { otp: false, qr: false, signup: true }, ["Password", "Create account"]],
  ])("offers %s", async (_n, caps, want) => {
    const el = await mount(service({ capabilities: () => caps }));
    expect(tabs(el)).toEqual(want);
  });

  it("offers every method when the service does not say", async () => {
    const el = await mount(service({}));
    expect(tabs(el)).toEqual(["Password", "Email code", "QR code", "Create account"]);
  });

  it("shows the QR code until it expires, then offers a new one", async () => {
    vi.useFakeTimers();
    let polls = 0;
    const bridge = service({
      "qr/start": () => ({ id: "q1", code: "ABCD-EFGH", expiresIn: 120 }),
      "qr/poll": () => ({ status: ++polls < 2 ? "pending" : "expired" }),
    });
    const el = await mount(bridge);
    await act(async () => {
      (el.querySelectorAll("[role=tab]")[2] as HTMLElement).click();
    });
    await act(async () => {
      (el.querySelector("[data-testid=qr-sign-in] button") as HTMLElement).click();
    });
    await settle();
    expect(el.querySelector("[data-testid=qr-code]")?.textContent).toBe("ABCD-EFGH");
    for (let i = 0; i < 2; i++) {
      await act(async () => {
        vi.advanceTimersByTime(2000);
      });
      await settle();
    }
    expect(el.textContent).toContain("The code expired. Show a new one.");
    expect(el.querySelector("[data-testid=qr-code]")).toBeNull();
    expect(bridge.calls.filter((c) => c.args.path === "/v1/acct/qr/poll").map((c) => c.args.body)).toEqual([{ id: "q1" }, { id: "q1" }]);
  });
});

// A service the program cannot reach: the page's own read when it opened and
// the sign-in tried after it fail alike, and the page says it once, in the
// cause's words, the library's text only under Details.
describe("an account service that cannot be reached", () => {
  afterEach(() => setShownLocale("en"));
  it.each([
    ["en", "The rendezvous service refused the connection."],
    ["zh", "会合服务拒绝了连接。"],
  ] as const)("is said once, in the cause's words (%s)", async (locale, words) => {
    setShownLocale(locale);
    const bridge = new FakeBridge({
      accounts_http: () => {
        throw new Error("0 The rendezvous service refused the connection. Details: Failed to connect to 127.0.0.1 port 9");
      },
    });
    const el = await mount(bridge);
    const alerts = () => [...el.querySelectorAll("[role=alert]")].map((a) => a.textContent);
    expect(alerts()).toEqual([words]);
    const set = (input: HTMLInputElement, value: string) => {
      input.value = value;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    await act(async () => {
      set(el.querySelector("input[type=email]")!, "ana@example.test");
      set(el.querySelector("input[type=password]")!, "a long password");
    });
    await act(async () => {
      el.querySelector<HTMLFormElement>("[data-testid=sign-in] form")!.requestSubmit();
    });
    await settle();
    expect(bridge.calls.filter((c) => c.args.path === "/v1/acct/login")).toHaveLength(1);
    expect(alerts()).toEqual([words]);
    const details = el.querySelectorAll("[data-testid=error-details]");
    expect(details).toHaveLength(1);
    expect(details[0]!.querySelector("p")?.textContent).toBe("Failed to connect to 127.0.0.1 port 9");
  });
});
