import { describe, expect, it } from "vitest";
import { MAX_NOTE_CHARS, NOTES_KEY, readNote, saveNote } from "../../src/features/example/model";
import { copyDeviceId } from "../../src/features/example/notes";
import { translate } from "../../src/i18n/i18n";
import type { AppApi } from "../../src/shell/appapi";
import { MemoryStorage } from "./helpers";

describe("session notes", () => {
  it("keeps one note per device, however its ID is written, and empty notes go", () => {
    const store = new MemoryStorage();
    saveNote(store, "482 913 657", "router in the cupboard");
    saveNote(store, "111222333", "printer jams");
    expect(readNote(store, "482913657")).toBe("router in the cupboard");
    expect(readNote(store, "111 222 333")).toBe("printer jams");
    expect(readNote(store, "999999999")).toBe("");
    saveNote(store, "482913657", "  \n");
    expect(readNote(store, "482913657")).toBe("");
    expect(Object.keys(JSON.parse(store.getItem(NOTES_KEY)!))).toEqual(["111222333"]);
  });

  it("cuts a note that is too long and keeps nothing for a device without an ID", () => {
    const store = new MemoryStorage();
    expect(saveNote(store, "482913657", "x".repeat(MAX_NOTE_CHARS + 10))).toHaveLength(MAX_NOTE_CHARS);
    expect(saveNote(store, "", "lost")).toBe("");
    expect(Object.keys(JSON.parse(store.getItem(NOTES_KEY)!))).toEqual(["482913657"]);
  });

  it.each([
    ["not JSON", "{oops"],
    ["a list", '["a"]'],
    ["a note that is not text", '{"482913657": 5}'],
  ])("reads damaged storage (%s) as no note, and writing over it works", (_, raw) => {
    const store = new MemoryStorage();
    store.setItem(NOTES_KEY, raw);
    expect(readNote(store, "482913657")).toBe("");
    saveNote(store, "482913657", "fresh");
    expect(readNote(store, "482913657")).toBe("fresh");
  });
});

describe("Copy device ID", () => {
  const apiWith = (toasts: string[]) => ({ t: translate("en"), toast: (text: string) => toasts.push(text) }) as unknown as AppApi;

  it("copies the ID grouped as it is shown and says so", async () => {
    const toasts: string[] = [];
    const copied: string[] = [];
    await copyDeviceId(apiWith(toasts), "482913657", async (s) => void copied.push(s));
    expect(copied).toEqual(["482 913 657"]);
    expect(toasts).toEqual(["Device ID 482 913 657 copied"]);
  });

  it("a clipboard that refuses fails the action without claiming a copy", async () => {
    const toasts: string[] = [];
    await expect(copyDeviceId(apiWith(toasts), "482913657", () => Promise.reject(new Error("denied")))).rejects.toThrow("denied");
    expect(toasts).toEqual([]);
  });
});
