// Runs the browser suites of one kind: `standin` or `program` (the latter
// needs TR_APP_BIN). The stand-in's suites run two at a time: each starts a
// stand-in and a browser of its own, and they spend most of their time
// waiting for a page, so two keep two cores no busier than one suite's
// moments of work. The program's suites run one at a time: two at once
// are not independent yet (a page of one lost its program's bridge).
const CONCURRENCY = { standin: 2, program: 1 };
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { SUITES } from "./suites.mjs";

const kind = process.argv[2];
if (kind !== "standin" && kind !== "program") {
  console.error("usage: node tests/browser/run.mjs standin|program");
  process.exit(2);
}
if (kind === "program" && !process.env.TR_APP_BIN) {
  console.error("the program's suites need TR_APP_BIN (the tovak-remote to test)");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const files = SUITES.filter((s) => s[kind]).map((s) => join(here, s.file));
const run = spawnSync(process.execPath, ["--test", `--test-concurrency=${CONCURRENCY[kind]}`, ...files], { stdio: "inherit" });
process.exit(run.status ?? 1);
