// Every text pair written in the interface's source ({en, zh} or T(en, zh)),
// exported or not: each has its Chinese text.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { dateText, dateTimeText } from "../../src/i18n/dates";
import { programText } from "../../src/i18n/program";
import { nodes, sources } from "./source";

const literal = (n: ts.Node | undefined): string | null =>
  n && (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n)) ? n.text : null;

// [where, en, zh] of every pair; zh is null where it is not a plain text.
function pairs(): [string, string, string | null][] {
  const out: [string, string, string | null][] = [];
  for (const { src, where } of sources()) {
    for (const n of nodes(src)) {
      if (ts.isObjectLiteralExpression(n) && n.properties.length === 2) {
        const props = new Map(n.properties.filter(ts.isPropertyAssignment).map((p) => [p.name.getText(), p.initializer] as const));
        const en = literal(props.get("en"));
        if (en !== null && props.has("zh")) out.push([where(n), en, literal(props.get("zh"))]);
      }
      if (ts.isCallExpression(n) && n.expression.getText() === "T" && n.arguments.length === 2) {
        const en = literal(n.arguments[0]);
        if (en !== null) out.push([where(n), en, literal(n.arguments[1])]);
      }
    }
  }
  return out;
}

describe("text pairs", () => {
  const all = pairs();
  it("are found", () => {
    expect(all.length).toBeGreaterThan(900);
  });
  it("each have a Chinese text", () => {
    expect(all.filter(([, , zh]) => zh === null || zh.trim() === "").map(([where, en]) => `${where}: ${en}`)).toEqual([]);
  });
  it("do not leave an English phrase as its own Chinese text", () => {
    expect(all.filter(([, en, zh]) => zh === en && /[A-Za-z]{3,} [A-Za-z]{3,}/.test(en)).map(([where, en]) => `${where}: ${en}`)).toEqual(
      [],
    );
  });
});

// The program's own words, shown in the locale the person chose.
describe("the program's texts", () => {
  const cases: [string, string, string][] = [
    ["a reason it gives", "Tovak Remote was closed on the other computer.", "另一台电脑上的 Tovak Remote 已关闭。"],
    ["a name it makes from a computer's name", "office-pc (loopback)", "office-pc（本机环回）"],
    ["a reason with the system's words in it", "Capture stopped: X server gone", "屏幕采集已停止：X server gone"],
    ["a computer's own name", "Home", "Home"],
    ["a text it does not know", "Something else entirely.", "Something else entirely."],
    [
      "hosting kept off by an access log changed after it was signed",
      "Could not verify the access log: access log does not match its signed head (its entries were changed after they were signed)",
      "无法验证访问日志：访问日志与其签名的日志头不符（其中的记录在签名后被修改过）",
    ],
    [
      "hosting kept off by an access log that lost entries",
      "Could not verify the access log: access log does not match its signed head (the log holds 2 entries, the signed head 3)",
      "无法验证访问日志：访问日志与其签名的日志头不符（日志有 2 条记录，签名的日志头记有 3 条）",
    ],
    [
      "a screen that cannot be captured, with what to do",
      "Capture failed to start: screen recording permission not granted: this terminal/app cannot open the X display to record the screen. Set DISPLAY to a running X server this user may connect to (see xhost and XAUTHORITY) and start Tovak Remote again, or start it with TR_SOURCE=pattern (make run TR_SOURCE=pattern) to show the synthetic test pattern instead",
      "屏幕采集未能启动：没有屏幕录制权限：此终端或应用无法打开 X 显示来录制屏幕。请把 DISPLAY 设为此用户可以连接的正在运行的 X 服务器（参见 xhost 和 XAUTHORITY）后重新启动 Tovak Remote，或以 TR_SOURCE=pattern 启动（make run TR_SOURCE=pattern）改为显示合成测试图案",
    ],
  ];
  it.each(cases)("%s", (_name, en, zh) => {
    expect(programText(en, "zh")).toBe(zh);
    expect(programText(en, "en")).toBe(en);
  });
  it("reads a feature's own table, and what fills its templates against it too", () => {
    expect(programText("Home", "zh", [{ en: "Home", zh: "主文件夹" }])).toBe("主文件夹");
    const table = [
      { en: "signed in ({how})", zh: "登录（{how}）" },
      { en: "{how} and TOTP", zh: "{how}和两步验证码" },
      { en: "emailed code", zh: "邮件验证码" },
    ];
    expect(programText("signed in (emailed code and TOTP)", "zh", table)).toBe("登录（邮件验证码和两步验证码）");
    expect(programText("signed in (a way it has not told of)", "zh", table)).toBe("登录（a way it has not told of）");
  });
});

// One form of a moment per language, whatever the browser's own habits.
describe("dates", () => {
  const cases: [string, Date, string, string, string][] = [
    ["a morning", new Date(2026, 11, 16, 4, 38, 44), "16 Dec 2026", "16 Dec 2026, 04:38", "2026年12月16日 04:38"],
    ["an afternoon, in 24 hours", new Date(2027, 0, 5, 15, 7), "5 Jan 2027", "5 Jan 2027, 15:07", "2027年1月5日 15:07"],
  ];
  it.each(cases)("%s", (_name, at, day, en, zh) => {
    expect(dateText(at.getTime(), "en")).toBe(day);
    expect(dateTimeText(at.getTime(), "en")).toBe(en);
    expect(dateTimeText(at.getTime(), "zh")).toBe(zh);
  });
  it("a time that is none says so", () => expect(dateTimeText(Number.NaN, "en")).toBe("–"));
});
