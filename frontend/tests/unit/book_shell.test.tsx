// @vitest-environment happy-dom
// The address book's sealed entries and the fleet shell's terminal view.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { accountErrorText, BookClient } from "../../src/features/book/client";
import { BookPanel, bookErrorText, readEntry, readStoredBook } from "../../src/features/book/sealed";
import { FleetClient } from "../../src/features/fleet/client";
import { FleetShellPanel, keyBytes, MAX_SCREEN_CHARS, TerminalText } from "../../src/features/fleet/shell";
import { setShownLocale, translate } from "../../src/i18n/i18n";
import { FakeBridge } from "./helpers";

let root: HTMLElement | null = null;
afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
    root = null;
  }
});
const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  });
async function mount(node: preact.ComponentChild) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => {
    render(node, root!);
  });
  await settle();
  return root;
}
const bytes = (s: string) => [...new TextEncoder().encode(s)];
function typeInto(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("address book texts and replies", () => {
  it.each([
    ["423 address book locked", "The address book is locked. Unlock it with its password first."],
    ["400 cannot decrypt", "The password is wrong, or this entry is damaged."],
    ["400 bad salt", "The address book's salt on the server is damaged; it can't be unlocked."],
    ["400 kdf failed", "The address book's key could not be derived from this password and salt."],
    ["404 request failed", "404 request failed"],
    ["4230 something", "4230 something"],
  ])("%s reads as %s", (message, want) => {
    expect(bookErrorText(message)).toBe(want);
  });

  it("reads in the locale the interface is shown in", () => {
    setShownLocale("zh");
    try {
      expect(bookErrorText("423 address book locked")).toBe("通讯录已锁定。请先用它的密码解锁。");
      expect(accountErrorText(401, "wrong password")).toBe("邮箱或密码不正确。");
      expect(accountErrorText(400, "wrong code")).toBe("验证码不正确。请核对后重试。");
      expect(bookErrorText("404 request failed")).toBe("404 request failed");
    } finally {
      setShownLocale("en");
    }
  });

  it.each([
    [
      { kdfSalt: "c2FsdHNhbHRzYWx0c2FsdA==", entries: [{ id: "a", sealed: "AQ==" }] },
      { kdfSalt: "c2FsdHNhbHRzYWx0c2FsdA==", entries: [{ id: "a", sealed: "AQ==" }] },
    ],
    // What is not a sealed entry is dropped; an empty salt means none yet.
    [
      { kdfSalt: "", entries: [{ id: "", sealed: "x" }, { id: "b" }, null, 5, { id: "c", sealed: "y" }] },
      { kdfSalt: null, entries: [{ id: "c", sealed: "y" }] },
    ],
    [
      { method: "GET", target: "/v1/acct/book" },
      { kdfSalt: null, entries: [] },
    ],
    [null, { kdfSalt: null, entries: [] }],
  ])("reads the stored book %j", (reply, want) => {
    expect(readStoredBook(reply)).toEqual(want);
  });

  it.each([
    ['{"name":"Office","deviceId":"123456789","note":"n"}', { name: "Office", deviceId: "123456789", note: "n" }],
    ['{"name":"Only"}', { name: "Only", deviceId: "", note: "" }],
    ['{"deviceId":"1"}', null],
    ["not json", null],
    ["null", null],
  ])("reads the entry %s", (plain, want) => {
    expect(readEntry(plain)).toEqual(want);
  });
});

// A book "server" and a sealing that is the identity wrapped in a marker, keyed
// by the password: the page logic is what is under test, not the cipher.
function bookBridge(password = "right") {
  const server: { kdfSalt: string | null; entries: { id: string; sealed: string }[] } = { kdfSalt: null, entries: [] };
  let key: string | null = null;
  const bridge = new FakeBridge({
    accounts_http: (a) => {
      if (a.method === "GET" && a.path === "/v1/acct/book") return structuredClone(server);
      const body = a.body as { id: string; sealed: string; kdfSalt: string | null };
      if (a.path === "/v1/acct/book") {
        server.kdfSalt = body.kdfSalt;
        server.entries = server.entries.filter((e) => e.id !== body.id).concat({ id: body.id, sealed: body.sealed });
        return null;
      }
      if (a.path === "/v1/acct/book/delete") {
        server.entries = server.entries.filter((e) => e.id !== body.id);
        return null;
      }
      throw new Error("404 request failed");
    },
    accounts_unlock_book: (a) => {
      key = String(a.password);
      return null;
    },
    accounts_lock_book: () => {
      key = null;
      return null;
    },
    accounts_seal: (a) => {
      if (!key) throw new Error("423 address book locked");
      return `${key}|${String(a.aad)}|${String(a.plain)}`;
    },
    accounts_open: (a) => {
      if (!key) throw new Error("423 address book locked");
      const [k, aad, ...rest] = String(a.sealed).split("|");
      if (k !== key || aad !== a.aad) throw new Error("400 cannot decrypt");
      return rest.join("|");
    },
  });
  return {
    bridge,
    server,
    setKey: (k: string | null) => {
      key = k;
    },
    password,
  };
}

describe("address book page", () => {
  async function unlock(el: HTMLElement, pw: string) {
    typeInto(el.querySelector("input[type=password]") as HTMLInputElement, pw);
    await settle();
    await act(async () => {
      (el.querySelector("form") as HTMLFormElement).requestSubmit();
    });
    await settle();
  }

  it("unlocks with a new salt, adds, edits and removes sealed entries, and locks again", async () => {
    const { bridge, server } = bookBridge();
    const el = await mount(<BookPanel client={new BookClient(bridge)} t={translate("en")} />);
    // A new account is told how its book is made.
    expect(el.querySelector("[data-testid=book-locked-text]")?.textContent).toBe(
      "You have no address book yet. Choose a password for it and press Create the book. Its entries are sealed with this password on this computer; without it they cannot be opened.",
    );
    expect(el.querySelector("[data-testid=book-locked] button[type=submit]")?.textContent).toBe("Create the book");
    await unlock(el, "right");
    const unlockCall = bridge.calls.find((c) => c.cmd === "accounts_unlock_book")!;
    expect(atob(String(unlockCall.args.kdfSalt))).toHaveLength(16);
    expect(el.textContent).toContain("Your address book is empty.");
    // Made at once, with its salt: it stays made while it holds nothing.
    expect(server.kdfSalt).toBe(unlockCall.args.kdfSalt);
    expect(server.entries.map((e) => e.id)).toEqual(["book-made"]);
    const own = () => server.entries.filter((e) => e.id !== "book-made");

    const click = async (text: string) => {
      const b = [...el.querySelectorAll("button")].find((x) => x.textContent === text)!;
      await act(async () => {
        b.click();
      });
      await settle();
    };
    await click("Add");
    const inputs = el.querySelectorAll<HTMLInputElement>("[data-testid=book-entry-form] input");
    typeInto(inputs[0]!, " Office ");
    typeInto(inputs[1]!, "123456789");
    await settle();
    await act(async () => {
      (el.querySelector("[data-testid=book-entry-form]") as HTMLFormElement).requestSubmit();
    });
    await settle();
    // Only sealed text reaches the server, with the salt the key came from.
    expect(server.kdfSalt).toBe(unlockCall.args.kdfSalt);
    expect(own()).toHaveLength(1);
    expect(own()[0]!.sealed).toBe(`right|${own()[0]!.id}|{"name":"Office","deviceId":"123456789","note":""}`);
    expect(el.querySelector("[data-testid=book-entries]")?.textContent).toContain("Office");

    await click("Edit");
    typeInto(el.querySelectorAll<HTMLInputElement>("[data-testid=book-entry-form] input")[0]!, "Home");
    await settle();
    await act(async () => {
      (el.querySelector("[data-testid=book-entry-form]") as HTMLFormElement).requestSubmit();
    });
    await settle();
    expect(own()).toHaveLength(1);
    expect(el.querySelector("[data-testid=book-entries]")?.textContent).toContain("Home");

    await click("Remove");
    expect(own()).toEqual([]);
    await click("Lock");
    expect(bridge.calls.at(-1)?.cmd).toBe("accounts_lock_book");
    // The book now exists (its salt is on the server): it is opened with its password.
    expect(el.querySelector("[data-testid=book-locked-text]")?.textContent).toBe(
      "The address book is locked. Enter its password to open it.",
    );
    expect(el.querySelector("[data-testid=book-locked] button[type=submit]")?.textContent).toBe("Unlock");
  });

  it("keeps the server's salt, marks entries another password sealed, and shows a lost key plainly", async () => {
    const { bridge, server, setKey } = bookBridge();
    server.kdfSalt = "c2FsdHNhbHRzYWx0c2FsdA==";
    server.entries = [
      { id: "a", sealed: 'right|a|{"name":"Mine"}' },
      { id: "b", sealed: 'other|b|{"name":"Theirs"}' },
      { id: "c", sealed: 'right|a|{"name":"Moved"}' },
    ];
    const el = await mount(<BookPanel client={new BookClient(bridge)} t={translate("en")} />);
    await unlock(el, "right");
    expect(bridge.calls.find((c) => c.cmd === "accounts_unlock_book")?.args.kdfSalt).toBe(server.kdfSalt);
    const rows = [...el.querySelectorAll("[data-testid=book-entries] li")].map((li) => li.textContent);
    expect(rows[0]).toContain("Mine");
    expect(rows[1]).toContain("This entry can't be opened with this password.");
    expect(rows[2]).toContain("This entry can't be opened with this password.");

    // The program forgot the key (locked elsewhere): adding says so.
    setKey(null);
    const add = [...el.querySelectorAll("button")].find((x) => x.textContent === "Add")!;
    await act(async () => {
      add.click();
    });
    await settle();
    typeInto(el.querySelectorAll<HTMLInputElement>("[data-testid=book-entry-form] input")[0]!, "X");
    await settle();
    await act(async () => {
      (el.querySelector("[data-testid=book-entry-form]") as HTMLFormElement).requestSubmit();
    });
    await settle();
    expect(el.querySelector("[role=alert]")?.textContent).toBe("The address book is locked. Unlock it with its password first.");
    expect(server.entries).toHaveLength(3);
  });

  it("shows a damaged salt's error and stays locked", async () => {
    const failing = new FakeBridge({
      accounts_http: () => ({ kdfSalt: "!!", entries: [] }),
      accounts_unlock_book: () => {
        throw new Error("400 bad salt");
      },
      accounts_lock_book: () => null,
    });
    const el = await mount(<BookPanel client={new BookClient(failing)} t={translate("en")} />);
    await unlock(el, "pw");
    expect(el.querySelector("[role=alert]")?.textContent).toBe("The address book's salt on the server is damaged; it can't be unlocked.");
    expect(el.querySelector("[data-testid=book-locked]")).not.toBeNull();
  });
});

describe("terminal text", () => {
  it.each([
    ["colours and titles go", ["\x1b[1;32muser\x1b[0m$ \x1b]0;title\x07ls\r\n"], "user$ ls\n"],
    ["an escape cut between events waits for its end", ["a\x1b[3", "1mb\x1b", "[0mc"], "abc"],
    ["UTF-8 cut between events", [[0xc3], [0xa9, 0x21]], "é!"],
    ["backspace echo removes a letter", ["abc\b \b\bd"], "ad"],
    ["backspace stops at a line's start", ["a\n\b\bb"], "a\nb"],
    ["charset selection and OSC ended by ESC \\", ["\x1b(Bx\x1b]2;t\x1b\\y"], "xy"],
  ])("%s", (_n, pieces, want) => {
    const t = new TerminalText();
    for (const p of pieces) t.push(typeof p === "string" ? Uint8Array.from(bytes(p)) : p);
    expect(t.text).toBe(want);
  });

  it("keeps only the newest output when it grows past its bound", () => {
    const t = new TerminalText();
    t.push(bytes("x".repeat(MAX_SCREEN_CHARS)));
    t.push(bytes("END"));
    expect(t.text).toHaveLength(MAX_SCREEN_CHARS);
    expect(t.text.endsWith("END")).toBe(true);
  });

  it.each([
    [{ key: "a" }, [0x61]],
    [{ key: "é" }, [0xc3, 0xa9]],
    [{ key: "Enter" }, [0x0d]],
    [{ key: "Backspace" }, [0x7f]],
    [{ key: "c", ctrlKey: true }, [0x03]],
    [{ key: "D", ctrlKey: true }, [0x04]],
    [{ key: "ArrowUp" }, [0x1b, 0x5b, 0x41]],
    [{ key: "b", altKey: true }, [0x1b, 0x62]],
    [{ key: "Shift" }, null],
    [{ key: "F5" }, null],
    [{ key: "v", metaKey: true }, null],
  ])("key %j sends %j", (k, want) => {
    expect(keyBytes(k)).toEqual(want);
  });
});

describe("fleet shell panel", () => {
  it("opens a shell, shows its output, sends keys in order and ends on exit", async () => {
    const bridge = new FakeBridge({
      fleet_shell_open: () => "pipe_1",
      fleet_shell_write: () => null,
      fleet_shell_close: () => null,
    });
    const el = await mount(<FleetShellPanel client={new FleetClient(bridge)} t={translate("en")} />);
    typeInto(el.querySelector("input") as HTMLInputElement, "42");
    await settle();
    await act(async () => {
      (el.querySelector("form") as HTMLFormElement).requestSubmit();
    });
    await settle();
    expect(bridge.calls.find((c) => c.cmd === "fleet_shell_open")?.args).toEqual({ deviceId: 42, cols: 100, rows: 30 });
    await act(async () => {
      bridge.fire("fleet://shell/pipe_1", { data: bytes("\x1b[32m$ \x1b[0m") });
    });
    const pre = el.querySelector("[data-testid=fleet-terminal]") as HTMLElement;
    expect(pre.textContent).toBe("$ ");
    for (const key of ["l", "s", "Enter"]) pre.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === "fleet_shell_write").map((c) => c.args)).toEqual([
      { id: "pipe_1", data: [0x6c] },
      { id: "pipe_1", data: [0x73] },
      { id: "pipe_1", data: [0x0d] },
    ]);
    await act(async () => {
      bridge.fire("fleet://shell/pipe_1", { exit: 3 });
    });
    await settle();
    expect(el.querySelector("[data-testid=fleet-shell-ended]")?.textContent).toBe("The shell ended with code 3.");
    // Output already shown stays readable after the end.
    expect(el.querySelector("[data-testid=fleet-terminal]")?.textContent).toBe("$ ");
  });

  it("shows what the shell sent before the open answered, and only that shell's", async () => {
    const bridge = new FakeBridge({
      fleet_shell_open: () => {
        // The program's reader runs from the open: its first output and a
        // stray shell's output are out before the page has the id.
        bridge.fire("fleet://shell/pipe_7", { data: bytes("hello$ ") });
        bridge.fire("fleet://shell/pipe_8", { data: bytes("other") });
        return "pipe_7";
      },
    });
    const el = await mount(<FleetShellPanel client={new FleetClient(bridge)} t={translate("en")} />);
    typeInto(el.querySelector("input") as HTMLInputElement, "7");
    await settle();
    await act(async () => {
      (el.querySelector("form") as HTMLFormElement).requestSubmit();
    });
    await settle();
    expect(el.querySelector("[data-testid=fleet-terminal]")?.textContent).toBe("hello$ ");
    await act(async () => {
      bridge.fire("fleet://shell/pipe_7", { data: bytes("ls") });
    });
    expect(el.querySelector("[data-testid=fleet-terminal]")?.textContent).toBe("hello$ ls");
  });

  it.each([["abc"], ["-1"], ["9007199254740993"]])("refuses the device number %s before any call", async (id) => {
    const bridge = new FakeBridge({});
    const el = await mount(<FleetShellPanel client={new FleetClient(bridge)} t={translate("en")} />);
    typeInto(el.querySelector("input") as HTMLInputElement, id);
    await settle();
    await act(async () => {
      (el.querySelector("form") as HTMLFormElement).requestSubmit();
    });
    await settle();
    expect(bridge.calls).toEqual([]);
    expect(el.querySelector("[role=alert]")?.textContent).toBe("Enter the device's number (digits only).");
  });

  it("shows an error frame's text as the end of the shell", async () => {
    const bridge = new FakeBridge({ fleet_shell_open: () => "p" });
    const el = await mount(<FleetShellPanel client={new FleetClient(bridge)} t={translate("en")} />);
    typeInto(el.querySelector("input") as HTMLInputElement, "7");
    await settle();
    await act(async () => {
      (el.querySelector("form") as HTMLFormElement).requestSubmit();
    });
    await settle();
    await act(async () => {
      bridge.fire("fleet://shell/p", { error: "device offline" });
    });
    await settle();
    expect(el.querySelector("[data-testid=fleet-shell-ended]")?.textContent).toBe("The shell ended: device offline");
    expect(el.querySelector("button[type=submit]")).not.toBeNull();
  });
});
