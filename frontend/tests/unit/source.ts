// The interface's own source, parsed, for the checks that read it.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

const SRC = join(import.meta.dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

type Source = { src: ts.SourceFile; where: (n: ts.Node) => string };

// Parsed once a run: each check walks the same trees, and parsing is most of
// what these checks cost on a busy machine.
const parsed = new Map<boolean, Source[]>();

// Each source file (only the .tsx ones with `markup`), with "file:line" of a node in it.
export function sources(markup = false): Source[] {
  let found = parsed.get(markup);
  if (!found) {
    found = parse(markup);
    parsed.set(markup, found);
  }
  return found;
}

function parse(markup: boolean): Source[] {
  return files(SRC)
    .filter((f) => !markup || f.endsWith(".tsx"))
    .map((file) => {
      const src = ts.createSourceFile(
        file,
        readFileSync(file, "utf8"),
        ts.ScriptTarget.Latest,
        true,
        file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS,
      );
      return { src, where: (n: ts.Node) => `${relative(SRC, file)}:${src.getLineAndCharacterOfPosition(n.getStart()).line + 1}` };
    });
}

// Every node below `root`, depth first.
export function* nodes(root: ts.Node): Generator<ts.Node> {
  yield root;
  for (const child of root.getChildren()) yield* nodes(child);
}
