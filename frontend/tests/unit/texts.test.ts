// Every text pair written in the interface's source ({en, zh} or T(en, zh)),
// exported or not: each has its Chinese text; and no words are written into
// the markup itself, outside the pairs.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = join(import.meta.dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

const literal = (n: ts.Node | undefined): string | null =>
  n && (ts.isStringLiteral(n) || ts.isNoSubstitutionTemplateLiteral(n)) ? n.text : null;

// [where, en, zh] of every pair; zh is null where it is not a plain text.
function pairs(): [string, string, string | null][] {
  const out: [string, string, string | null][] = [];
  for (const file of files(SRC)) {
    const src = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
    const where = (n: ts.Node) => `${relative(SRC, file)}:${src.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
    const visit = (n: ts.Node) => {
      if (ts.isObjectLiteralExpression(n)) {
        const props = new Map(n.properties.filter(ts.isPropertyAssignment).map((p) => [p.name.getText(), p.initializer] as const));
        const en = literal(props.get("en"));
        if (en !== null && props.has("zh") && n.properties.length === 2) out.push([where(n), en, literal(props.get("zh"))]);
      }
      if (ts.isCallExpression(n) && n.expression.getText() === "T" && n.arguments.length === 2) {
        const en = literal(n.arguments[0]);
        if (en !== null) out.push([where(n), en, literal(n.arguments[1])]);
      }
      ts.forEachChild(n, visit);
    };
    visit(src);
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

// Markup that reads the same in both languages: names, units, examples.
const SAME_IN_BOTH = new Set(["Tovak Remote", "SHA-256", "Hz", "https://", "aa:bb:cc:dd:ee:ff", "ABC-123", "/home/me/Shared"]);

// [where, text] of words written straight into the markup: text between tags,
// and the names and hints of attributes a person reads or hears.
function markupWords(): [string, string][] {
  const out: [string, string][] = [];
  for (const file of files(SRC).filter((f) => f.endsWith(".tsx"))) {
    const src = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
    const where = (n: ts.Node) => `${relative(SRC, file)}:${src.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
    const visit = (n: ts.Node) => {
      if (ts.isJsxText(n) && /[A-Za-z]{2,}/.test(n.text)) out.push([where(n), n.text.trim()]);
      if (
        ts.isJsxAttribute(n) &&
        /^(placeholder|title|aria-label|alt|label)$/.test(n.name.getText()) &&
        n.initializer &&
        ts.isStringLiteral(n.initializer) &&
        /[A-Za-z]{2,}/.test(n.initializer.text)
      )
        out.push([where(n), n.initializer.text]);
      ts.forEachChild(n, visit);
    };
    visit(src);
  }
  return out.filter(([, text]) => !SAME_IN_BOTH.has(text));
}

describe("markup", () => {
  it("holds no words of its own outside the text pairs", () => {
    expect(markupWords().map(([where, text]) => `${where}: ${text}`)).toEqual([]);
  });
});
