// The Files page's small rules: what a drop names, where a download goes.
import { afterEach, describe, expect, it } from "vitest";
import { grantDevice } from "../../src/features/files/grants";
import {
  FILES_SYSTEM_TEXTS,
  FilesClient,
  joinLocal,
  localParent,
  pathsFromUriList,
  planFolderDownload,
  type FileEntry,
} from "../../src/features/files/client";
import { saidOf, setShownLocale } from "../../src/i18n/i18n";
import { programText, sayIn } from "../../src/i18n/program";
import { FakeBridge } from "./helpers";

describe("dropped files", () => {
  it.each([
    ["file:///home/me/a.txt", ["/home/me/a.txt"]],
    ["file:///home/me/My%20Files/b%C3%A9.txt\r\nfile://localhost/tmp/x", ["/home/me/My Files/bé.txt", "/tmp/x"]],
    ["# a comment\nfile:///a\n\n", ["/a"]],
    ["https://example.com/a.txt\nfile://otherhost/share/a", []],
    ["file:///bad%ZZescape\nfile:///nul%00byte", []],
    ["not a url", []],
  ])("%j names %j", (text, want) => {
    expect(pathsFromUriList(text)).toEqual(want);
  });
});

describe("local paths", () => {
  it.each([
    ["/home/me", "a.txt", "/home/me/a.txt"],
    ["/", "a.txt", "/a.txt"],
    ["/home/me/", "a.txt", "/home/me/a.txt"],
  ])("%s + %s", (folder, name, want) => expect(joinLocal(folder, name)).toBe(want));
  it.each([
    ["/home/me/docs", "/home/me"],
    ["/home", "/"],
    ["/", "/"],
    ["/home/me/", "/home"],
  ])("above %s is %s", (p, want) => {
    expect(localParent(p)).toBe(want);
  });

  it("a remote folder downloads with its own name and its tree, links and empty folders left out", async () => {
    const tree: Record<string, FileEntry[]> = {
      photos: [
        { name: "a.jpg", path: "photos/a.jpg", kind: "file", size: 1, mtimeMs: 0 },
        { name: "sub", path: "photos/sub", kind: "dir", size: 0, mtimeMs: 0 },
        { name: "empty", path: "photos/empty", kind: "dir", size: 0, mtimeMs: 0 },
        { name: "link", path: "photos/link", kind: "symlink", size: 0, mtimeMs: 0 },
      ],
      "photos/sub": [{ name: "b.jpg", path: "photos/sub/b.jpg", kind: "file", size: 1, mtimeMs: 0 }],
      "photos/empty": [],
    };
    expect(await planFolderDownload(async (p) => tree[p] ?? [], "r1", "photos", "/home/me/back")).toEqual([
      { root: "r1", path: "photos/a.jpg", local: "/home/me/back/photos/a.jpg" },
      { root: "r1", path: "photos/sub/b.jpg", local: "/home/me/back/photos/sub/b.jpg" },
    ]);
  });
});

// The computer an ask or a grant is for, as the session knows it.
describe("the computer of a share", () => {
  it.each([
    [{ deviceId: "123456789", deviceName: "Ana's laptop" }, "Ana's laptop (123 456 789)"],
    [{ deviceId: "123456789", deviceName: "" }, "123 456 789"],
    [{ deviceId: "", deviceName: "Desk" }, "Desk"],
    [{ deviceId: "", deviceName: "" }, ""],
  ])("%j", (g, want) => {
    expect(grantDevice(g)).toBe(want);
  });
});

// A file given to Settings › Shared folders: the program's refusal
// ("root is not a directory") is said as what it means, in either language,
// and read again in the other; any other refusal comes as the program said it.
describe("sharing what is not a folder", () => {
  afterEach(() => setShownLocale("en"));
  const refusing = (text: string) =>
    new FilesClient(
      new FakeBridge({
        files_add_root: () => {
          throw new Error(text);
        },
      }),
    );
  it.each([
    ["en", "/home/me/notes.txt is a file. A file cannot be shared, only a folder."],
    ["zh", "/home/me/notes.txt 是一个文件。文件不能共享，只能共享文件夹。"],
  ] as const)("a file (%s)", async (locale, said) => {
    setShownLocale(locale);
    const e = await refusing("root is not a directory")
      .addRoot("/home/me/notes.txt", false)
      .catch((x: unknown) => x);
    expect((e as Error).message).toBe(said);
    const other = locale === "en" ? "zh" : "en";
    expect(sayIn(saidOf(e), other)).not.toBe(said);
    expect(sayIn(saidOf(e), locale)).toBe(said);
  });
  it("anything else as the program said it", async () => {
    const e = await refusing("/nowhere: No such file or directory")
      .addRoot("/nowhere", false)
      .catch((x: unknown) => x);
    expect((e as Error).message).toBe("/nowhere: No such file or directory");
  });
});

// What the file service says of a transfer or a preview, in the page's language.
describe("the file service's words", () => {
  it.each([
    [
      "a name that cannot travel",
      "tab\there.txt cannot be sent between computers: the name holds a tab",
      "tab\there.txt 无法在电脑之间传送：名称中含有制表符",
    ],
    ["a character it refuses", "the name holds the character :", "名称中含有字符 :"],
    [
      "a full disk, its space given back",
      "No space left on device; the unfinished copy was removed to give its space back",
      "磁盘空间已满；未完成的副本已删除，其占用的空间已释放",
    ],
    [
      "a save kept at the commit",
      "conflict: the copy here changed while this file was on its way; it was kept and the download dropped",
      "冲突：文件传输期间本机上的副本已更改；已保留该副本并放弃此次下载",
    ],
    [
      "a folder here that cannot be read",
      "cannot read /home/me/x on this computer: Permission denied",
      "无法读取本机上的 /home/me/x：没有权限",
    ],
    ["a preview's note", "a file here and a folder on the remote; left as they are", "本机是文件，远程是文件夹；两者保持原样"],
  ])("%s", (_what, en, zh) => {
    expect(programText(en, "zh", FILES_SYSTEM_TEXTS)).toBe(zh);
    expect(programText(en, "en", FILES_SYSTEM_TEXTS)).toBe(en);
  });
});
