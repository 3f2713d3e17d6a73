// Every browser suite, and where each runs: against the bridge stand-in
// (`npm run test:browser`, part of `make frontend`) and against the real
// program (`npm run test:browser:program`, which `make frontend-app` runs
// with TR_APP_BIN set). The one list of them.
export const SUITES = [
  { file: "harness.test.mjs", standin: true, program: true },
  { file: "main.test.mjs", standin: true, program: true },
  { file: "session.test.mjs", standin: true, program: true },
  { file: "upscale.test.mjs", standin: true, program: false },
  { file: "touch.test.mjs", standin: true, program: false },
  { file: "recordings.test.mjs", standin: true, program: false },
  { file: "settings.test.mjs", standin: true, program: false },
  { file: "book.test.mjs", standin: true, program: false },
  { file: "files.test.mjs", standin: true, program: false },
  { file: "session_features.test.mjs", standin: true, program: true },
  { file: "behind.test.mjs", standin: false, program: true },
  { file: "remote.test.mjs", standin: false, program: true },
  { file: "collab.test.mjs", standin: false, program: true },
  { file: "fleet.test.mjs", standin: false, program: true },
  { file: "support.test.mjs", standin: false, program: true },
  { file: "pages.test.mjs", standin: false, program: true },
  { file: "computers.test.mjs", standin: false, program: true },
  { file: "computers_collab.test.mjs", standin: false, program: true },
  { file: "computers_files.test.mjs", standin: false, program: true },
  { file: "computers_displays.test.mjs", standin: false, program: true },
  { file: "computers_host_end.test.mjs", standin: false, program: true },
  { file: "computers_stop.test.mjs", standin: false, program: true },
  { file: "computers_window.test.mjs", standin: false, program: true },
  { file: "session_panels.test.mjs", standin: false, program: true },
  { file: "firstrun.test.mjs", standin: false, program: true },
  { file: "accounts.test.mjs", standin: false, program: true },
];
