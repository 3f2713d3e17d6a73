import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addNotification, addToast, MAX_NOTIFICATIONS, noticeText, type Notification, type Toast } from "../../src/shell/notifications";
import { FILES_SYSTEM_TEXTS } from "../../src/features/files/client";
import { DemoEngine } from "../../src/engine/demo";
import { makeShell } from "./helpers";

const n = (id: string, at = 0): Notification => ({ id, at, read: false, title: id, kind: "info" });
const t = (id: string): Toast => ({ id, text: id, kind: "info", duration: 3200 });

describe("notifications and toasts", () => {
  it("keeps at most 200, newest first", () => {
    let list: Notification[] = [];
    for (let i = 0; i < 205; i++) list = addNotification(list, n(`n${i}`, i));
    expect(list).toHaveLength(MAX_NOTIFICATIONS);
    expect(list[0]!.id).toBe("n204");
    expect(list[199]!.id).toBe("n5");
  });

  it("a notification with a known id replaces the older one", () => {
    const list = addNotification(addNotification(addNotification([], n("a")), n("b")), { ...n("a"), title: "again" });
    expect(list.map((x) => `${x.id}:${x.title}`)).toEqual(["a:again", "b:b"]);
  });

  it("says a program's text in its words in the language shown, read against the table of its kind", () => {
    const failedWhy = { en: "{name}: {error}", zh: "{name}：{error}" };
    const error = "conflict: the copy here changed while this file was on its way; it was kept and the download dropped";
    const body = { text: failedWhy, args: { name: "a.txt", error }, table: FILES_SYSTEM_TEXTS };
    expect(noticeText(body, "en")).toBe(`a.txt: ${error}`);
    expect(noticeText(body, "zh")).toBe("a.txt：冲突：文件传输期间本机上的副本已更改；已保留该副本并放弃此次下载");
    // Without its table the transfer's text is not known, and stays as made.
    expect(noticeText({ text: failedWhy, args: { name: "a.txt", error } }, "zh")).toBe(`a.txt：${error}`);
  });

  it("a fifth toast pushes out the oldest", () => {
    let list: Toast[] = [];
    for (const id of ["1", "2", "3", "4"]) list = addToast(list, t(id));
    expect(list.map((x) => x.id)).toEqual(["1", "2", "3", "4"]);
    list = addToast(list, t("5"));
    expect(list.map((x) => x.id)).toEqual(["2", "3", "4", "5"]);
  });
});

describe("the shell's toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a toast lasts 3200 ms unless told otherwise; notify also toasts unless toast is false", () => {
    const { shell } = makeShell(new DemoEngine(), null);
    shell.toast("plain");
    shell.toast("long", { duration: 10_000 });
    shell.notify({ title: "quiet", toast: false });
    expect(shell.state.toasts.map((x) => x.text)).toEqual(["plain", "long"]);
    expect(shell.state.notifications.map((x) => x.title)).toEqual(["quiet"]);
    vi.advanceTimersByTime(3199);
    expect(shell.state.toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(shell.state.toasts.map((x) => x.text)).toEqual(["long"]);
    vi.advanceTimersByTime(10_000);
    expect(shell.state.toasts).toHaveLength(0);
  });

  it("five notifications show the last four as toasts", () => {
    const { shell } = makeShell(new DemoEngine(), null);
    for (let i = 1; i <= 5; i++) shell.notify({ title: `n${i}`, kind: "success" });
    expect(shell.state.toasts.map((x) => x.text)).toEqual(["n2", "n3", "n4", "n5"]);
    expect(shell.state.notifications.map((x) => x.title)).toEqual(["n5", "n4", "n3", "n2", "n1"]);
  });
});
