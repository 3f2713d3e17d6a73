// The views' markup as written: it holds no words of its own outside the
// text pairs, and every form control in it has a name a screen reader says.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { nodes, sources } from "./source";

// Markup that reads the same in both languages: names, units, examples.
const SAME_IN_BOTH = new Set(["Tovak Remote", "SHA-256", "Hz", "https://", "aa:bb:cc:dd:ee:ff", "ABC-123", "/home/me/Shared"]);

const tag = (n: ts.Node) => (ts.isJsxSelfClosingElement(n) || ts.isJsxOpeningElement(n) ? n.tagName.getText() : null);
const attribute = (n: ts.JsxSelfClosingElement | ts.JsxOpeningElement, name: string) =>
  n.attributes.properties.find((a): a is ts.JsxAttribute => ts.isJsxAttribute(a) && a.name.getText() === name);

// Reading every view takes seconds where the cores are shared.
describe("markup", { timeout: 60_000 }, () => {
  it("holds no words of its own outside the text pairs", () => {
    const words: string[] = [];
    for (const { src, where } of sources(true)) {
      for (const n of nodes(src)) {
        if (ts.isJsxText(n) && /[A-Za-z]{2,}/.test(n.text) && !SAME_IN_BOTH.has(n.text.trim())) words.push(`${where(n)}: ${n.text.trim()}`);
        if (
          ts.isJsxAttribute(n) &&
          /^(placeholder|title|aria-label|alt|label)$/.test(n.name.getText()) &&
          n.initializer &&
          ts.isStringLiteral(n.initializer) &&
          /[A-Za-z]{2,}/.test(n.initializer.text) &&
          !SAME_IN_BOTH.has(n.initializer.text)
        )
          words.push(`${where(n)}: ${n.initializer.text}`);
      }
    }
    expect(words).toEqual([]);
  });

  // A label around the control, or aria-label / aria-labelledby on it (a
  // placeholder is no name: it goes once something is typed).
  it("names every form control", () => {
    const unnamed: string[] = [];
    for (const { src, where } of sources(true)) {
      for (const n of nodes(src)) {
        const name = tag(n);
        if (name !== "input" && name !== "select" && name !== "textarea") continue;
        const el = n as ts.JsxSelfClosingElement | ts.JsxOpeningElement;
        if (/"(hidden|file)"/.test(attribute(el, "type")?.initializer?.getText() ?? "")) continue;
        if (attribute(el, "aria-label") || attribute(el, "aria-labelledby")) continue;
        let inLabel = false;
        for (let p: ts.Node | undefined = el.parent; p && !inLabel; p = p.parent)
          inLabel = ts.isJsxElement(p) && p.openingElement.tagName.getText() === "label";
        if (!inLabel) unnamed.push(`${where(el)}: <${name}>`);
      }
    }
    expect(unnamed).toEqual([]);
  });
});
