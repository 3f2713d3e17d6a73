// Two computers, the host in its own desktop window on a 1600 × 1000 screen
// (the picture's aspect is not the displays' usual 16:9): the viewer's ink as
// both people see it, with a compositing manager that runs, stops and starts
// again mid-session, the pointer the viewer draws ahead of the picture, and
// the host's chat bubble as its person uses it.
// What the host's person sees is read from the host's X screen.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { canvasAt, watchScreenRow, xScreenshot } from "./computers.mjs";
import { ARTIFACTS, BUSY_MS, clickToolbarItem, until } from "./harness.mjs";
import { keyboardWindow, startHostWindow, windowNamed } from "./host_window.mjs";

const HOST_NAME = "Studio host";
const HOST_SCREEN = { width: 1600, height: 1000 };
// Still points of the host's screen page (blocks, ramp, background), below
// its moving band and away from the chat bubble's corner.
const STILL = [
  [200, 330],
  [520, 330],
  [840, 330],
  [120, 500],
  [400, 500],
  [640, 500],
  [900, 500],
  [30, 300],
  [1250, 300],
  [640, 690],
  [1500, 400],
  [300, 900],
];
// The chat bubble's window: 320 × 260 at the screen's lower right.
const BUBBLE = { x: HOST_SCREEN.width - 340, y: HOST_SCREEN.height - 320, w: 320, h: 260 };
const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
// "rgb(r, g, b)" as its three numbers.
const rgbOf = (css) => (css.match(/\d+/g) ?? []).slice(0, 3).map(Number);
// Whether the ink shows at a point of the host's screen, or a few rows
// above or below it (a person's stroke is never exactly where it was aimed).
/** @type {(shot: any, p: number[], rgb: number[]) => boolean} */
const inkAt = (shot, [x, y], rgb) => [0, -2, 2, -4, 4, -6, 6].some((d) => near(shot.at(x, y + d), rgb, 60));
const hostShot = (pc, name) => xScreenshot(pc.xvfb.display, name && join(ARTIFACTS, name), HOST_SCREEN);

// Waits for `cond`; when it does not come, says what `said()` reads then.
async function waitUntil(cond, said) {
  await until(cond, "the state").catch((e) => assert.fail(`${said()} (${e.message})`));
}

// The picture's content in the page: the canvas keeps the host's aspect inside its box.
async function pictureRect(page) {
  return page.getByTestId("picture").evaluate((el) => {
    const c = /** @type {HTMLCanvasElement} */ (el);
    const r = c.getBoundingClientRect();
    const aspect = c.width / c.height;
    if (r.width / r.height > aspect) {
      const w = r.height * aspect;
      return { x: r.left + (r.width - w) / 2, y: r.top, w, h: r.height };
    }
    const h = r.width / aspect;
    return { x: r.left, y: r.top + (r.height - h) / 2, w: r.width, h };
  });
}
// A point of the host's screen, where the viewer's page shows it.
/** @type {(rect: { x: number, y: number, w: number, h: number }, p: number[]) => [number, number]} */
const onPage = (rect, [x, y]) => [rect.x + (x / HOST_SCREEN.width) * rect.w, rect.y + (y / HOST_SCREEN.height) * rect.h];

// Draws through `points` (page coordinates) with the mouse, in ink mode.
async function drawStroke(page, points) {
  await page.mouse.move(points[0][0], points[0][1]);
  await page.mouse.down();
  for (const [x, y] of points.slice(1)) await page.mouse.move(x, y, { steps: 6 });
  await page.mouse.up();
}

// Where the host's copy of a stroke crosses page column `xPage` of the
// picture, in the screen's plain background below the ramp (host y from
// 560): the middle of its rows in `rgb`, in page coordinates; null where it
// does not.
async function copyRowAt(page, xPage, rgb) {
  const rect = await pictureRect(page);
  const rows = await page.getByTestId("picture").evaluate(
    (el, { fx, from, rgb }) => {
      const c = /** @type {HTMLCanvasElement} */ (el);
      const ctx = /** @type {CanvasRenderingContext2D} */ (c.getContext("2d"));
      const col = ctx.getImageData(Math.round(fx * c.width), 0, 1, c.height).data;
      const hit = [];
      for (let y = Math.round(from * c.height); y < c.height; y++) {
        const d = Math.abs(col[y * 4] - rgb[0]) + Math.abs(col[y * 4 + 1] - rgb[1]) + Math.abs(col[y * 4 + 2] - rgb[2]);
        if (d < 60) hit.push(y / c.height);
      }
      return hit;
    },
    { fx: (xPage - rect.x) / rect.w, from: 560 / HOST_SCREEN.height, rgb },
  );
  return rows.length === 0 ? null : rect.y + ((rows[0] + rows[rows.length - 1]) / 2) * rect.h;
}

// Where the viewer draws its own stroke across page column `xPage`.
async function ownRowAt(line, xPage) {
  return line.evaluate((el, x) => {
    const p = /** @type {SVGPolylineElement} */ (el);
    const svg = /** @type {SVGSVGElement} */ (p.ownerSVGElement);
    const left = svg.getBoundingClientRect().left;
    const top = svg.getBoundingClientRect().top;
    const pts = Array.from(p.points);
    for (let i = 1; i < pts.length; i++) {
      const [a, b] = [pts[i - 1], pts[i]];
      const [xa, xb] = [left + a.x, left + b.x];
      if ((x - xa) * (x - xb) <= 0 && xa !== xb) return top + a.y + ((x - xa) / (xb - xa)) * (b.y - a.y);
    }
    return null;
  }, xPage);
}

describe(
  "two computers, the host in its own window: ink, the chat bubble and a compositing manager that comes and goes",
  { timeout: 600_000, skip: !process.env.TR_APP_BIN && "needs the program (TR_APP_BIN)" },
  () => {
    /** @type {any} */ let pc;
    // The viewer's ink colour, and the host's screen points its first stroke crosses.
    /** @type {number[]} */ let inkRgb = [];
    /** @type {number[][]} */ let strokeOnHost = [];
    before(async () => {
      pc = await startHostWindow({ hostName: HOST_NAME, compositing: true, screen: HOST_SCREEN });
    });
    after(async () => {
      await pc?.close();
    });

    it("the viewer's own ink and the host's copy of it line up in the picture, with the chat panel open or closed; a stroke in the bars beside the picture draws nothing", async () => {
      const { page } = pc;
      await page.evaluate(() => /** @type {HTMLElement | null} */ (document.activeElement)?.blur());
      await page.keyboard.press("d");
      const layer = page.locator("[data-testid=collab-ink][data-mode=screen]");
      await layer.waitFor({ timeout: BUSY_MS });
      // Over the screen's plain background below the ramp: flat, down and back up.
      const path = [
        [300, 620],
        [700, 620],
        [1000, 950],
        [1150, 700],
      ];
      const rect = await pictureRect(page);
      await drawStroke(
        page,
        path.map((p) => onPage(rect, p)),
      );
      const line = layer.locator("polyline").first();
      await line.waitFor({ state: "attached", timeout: BUSY_MS });
      inkRgb = rgbOf(await line.evaluate((el) => getComputedStyle(el).stroke));
      strokeOnHost = [
        [400, 620],
        [600, 620],
        [850, 785],
        [1075, 825],
      ];
      // Where the stroke runs flat and where it runs down, in each layout of the page.
      const columns = [500, 850];
      for (const layout of ["as it opened", "with the chat panel open", "after the chat panel closed"]) {
        if (layout !== "as it opened") await clickToolbarItem(page, "collab.chat");
        for (const hx of columns) {
          const r = await pictureRect(page);
          const [x] = onPage(r, [hx, 0]);
          /** @type {number | null} */ let own = null;
          /** @type {number | null} */ let copy = null;
          await waitUntil(
            async () => {
              own = await ownRowAt(line, x);
              copy = await copyRowAt(page, x, inkRgb);
              return own !== null && copy !== null && Math.abs(own - copy) <= 3;
            },
            () => `${layout}, at the host's x=${hx}: the viewer's own ink at y=${own} and the host's copy at y=${copy} (within 3 px)`,
          );
        }
        await page.screenshot({ path: join(ARTIFACTS, `overlay-ink-viewer-${layout.replaceAll(" ", "-")}.png`) });
      }

      // The chat panel open again: bars above and below the picture. A stroke
      // in the lower bar is no stroke on the host's screen, its bottom edge
      // included; one drawn next, in the picture, is.
      await clickToolbarItem(page, "collab.chat");
      const r = await pictureRect(page);
      const stage = /** @type {{ x: number, y: number, width: number, height: number }} */ (await page.getByTestId("stage").boundingBox());
      assert.ok(
        stage.y + stage.height - (r.y + r.h) > 40,
        `a bar below the picture: stage ${JSON.stringify(stage)}, picture ${JSON.stringify(r)}`,
      );
      const barY = (r.y + r.h + stage.y + stage.height) / 2;
      await drawStroke(page, [
        [r.x + r.w * 0.2, barY],
        [r.x + r.w * 0.8, barY],
      ]);
      await drawStroke(page, [onPage(r, [300, 720]), onPage(r, [700, 720])]);
      await until(async () => (await copyRowAt(page, onPage(r, [500, 0])[0], inkRgb)) !== null, "the stroke in the picture on the host");
      assert.equal(await layer.getAttribute("data-shapes"), "2", "the stroke in the bar made a shape");
      const shot = await hostShot(pc, "overlay-ink-host.png");
      const onEdge = [];
      for (let x = 330; x < 1270; x += 10)
        for (let y = HOST_SCREEN.height - 8; y < HOST_SCREEN.height; y++) if (near(shot.at(x, y), inkRgb, 40)) onEdge.push([x, y]);
      assert.deepEqual(onEdge, [], "ink on the host's bottom edge");
      await clickToolbarItem(page, "collab.chat");
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=collab-ink][data-mode=off]").waitFor({ timeout: BUSY_MS });
    });

    it("the pointer drawn ahead of the picture (latency hiding) is where the viewer's mouse is, across the picture", async () => {
      const { page } = pc;
      const rect = await pictureRect(page);
      await page.mouse.click(...onPage(rect, [800, 600]));
      await page.getByTestId("capture-hint").waitFor({ timeout: BUSY_MS });
      // Corners and middle of the host's screen: a wrong aspect puts the
      // drawn pointer off by tens of pixels towards the edges.
      for (const p of [
        [150, 150],
        [1450, 150],
        [800, 500],
        [150, 850],
        [1450, 850],
      ]) {
        const [x, y] = onPage(rect, p);
        /** @type {number[][]} */ let seen = [];
        await waitUntil(
          async () => {
            // Each move is drawn until a frame shows it: moving a pixel back and
            // forth makes a fresh one to look at.
            await page.mouse.move(x + 1, y);
            await page.mouse.move(x, y);
            seen = await page.locator("[data-latency=pointer]").evaluateAll((els) =>
              els.map((el) => {
                const r = el.getBoundingClientRect();
                return [r.left, r.top];
              }),
            );
            return seen.length > 0 && seen.every(([l, t]) => Math.abs(l - x) <= 3 && Math.abs(t - y) <= 3);
          },
          () => `the host's point ${p} is at ${x.toFixed(1)},${y.toFixed(1)} in the page; the drawn pointer is at ${JSON.stringify(seen)}`,
        );
      }
      await page.screenshot({ path: join(ARTIFACTS, "overlay-latency-pointer.png") });
      await page.keyboard.press("Escape");
      await page.getByTestId("capture-hint").waitFor({ state: "detached", timeout: BUSY_MS });
    });

    it("a compositing manager that stops and starts mid-session leaves the host's screen seen, the ink in its colour and the viewer's picture matching", async () => {
      const { page } = pc;
      const want = STILL.map(([x, y]) => pc.before.at(x, y));
      const steps = [
        ["blended by xcompmgr", async () => {}],
        ["after xcompmgr was killed", () => pc.compositor.stop()],
        ["after xcompmgr started again", () => pc.compositor.start()],
        ["after it was killed once more", () => pc.compositor.stop()],
      ];
      for (const [name, act] of /** @type {Array<[string, () => Promise<unknown>]>} */ (steps)) {
        await act();
        /** @type {any} */ let shot = null;
        const hidden = () => STILL.filter(([x, y], i) => !near(shot.at(x, y), want[i], 28));
        const unlike = () => strokeOnHost.filter((p) => !inkAt(shot, p, inkRgb));
        await waitUntil(
          async () => {
            shot = await hostShot(pc);
            return hidden().length === 0 && unlike().length === 0;
          },
          () =>
            `${name}: the host's screen seen (hidden at ${JSON.stringify(hidden())}) and the ink in its colour (not at ${JSON.stringify(unlike())})`,
        );
        const tag = name.replaceAll(" ", "-");
        await hostShot(pc, `overlay-compositor-host-${tag}.png`);
        /** @type {any} */ let got = null;
        await waitUntil(
          async () => {
            got = await canvasAt(page, STILL, HOST_SCREEN);
            return got.rgb.every((c, i) => near(c, want[i], 28));
          },
          () => `${name}: the viewer's picture matches the host's screen (last ${JSON.stringify(got?.rgb)}, want ${JSON.stringify(want)})`,
        );
        await page.screenshot({ path: join(ARTIFACTS, `overlay-compositor-viewer-${tag}.png`) });
      }
    });

    it("a compositing manager that starts and stops mid-session never shows the host's screen black through the overlay, read all along", async () => {
      // A row of the screen across its plain background, the first stroke and
      // the chat card, read whole each time: the overlay showing black blackens
      // the row around the card it still draws; black over the card too is a
      // frame of the compositing manager's own as it starts or stops, which
      // comes with no program of ours running as well.
      const row = { y: BUBBLE.y + 130, x0: BUBBLE.x + 30, x1: BUBBLE.x + BUBBLE.w - 30 };
      const outsideWidth = HOST_SCREEN.width - (row.x1 - row.x0 + 1);
      const dark = (/** @type {number[]} */ c) => c.every((v) => v < 24);
      let darkBefore = 0;
      for (let x = 0; x < HOST_SCREEN.width; x++) if ((x < row.x0 || x > row.x1) && dark(pc.before.at(x, row.y))) darkBefore++;
      assert.equal(darkBefore, 0, "the host's screen has black in the watched row");
      const shots = join(ARTIFACTS, "overlay-compositor-black");
      for (let n = 1; n <= 3; n++) await rm(`${shots}-${n}.png`, { force: true });
      const watch = watchScreenRow(pc.xvfb.display, row, shots);
      const want = STILL.map(([x, y]) => pc.before.at(x, y));
      /** @type {{ readings: number, black: Array<{ ms: number, outside: number, inside: number }>, err: string }} */
      let seen = { readings: 0, black: [], err: "" };
      try {
        await watch.started;
        // Each change made with the host program running, and again while it
        // is too busy to answer (stopped until the compositing manager is there or gone).
        /** @type {(change: () => Promise<unknown>) => () => Promise<unknown>} */
        const whileBusy = (change) => async () => {
          pc.hostSignal("SIGSTOP");
          try {
            await change();
          } finally {
            pc.hostSignal("SIGCONT");
          }
        };
        for (const [name, act] of /** @type {Array<[string, () => Promise<unknown>]>} */ ([
          ["xcompmgr started", () => pc.compositor.start()],
          ["xcompmgr killed", () => pc.compositor.stop()],
          ["xcompmgr started again", () => pc.compositor.start()],
          ["xcompmgr killed again", () => pc.compositor.stop()],
          ["xcompmgr started while the host was busy", whileBusy(() => pc.compositor.start())],
          ["xcompmgr killed while the host was busy", whileBusy(() => pc.compositor.stop())],
        ])) {
          await act();
          /** @type {any} */ let shot = null;
          await waitUntil(
            async () => {
              shot = await hostShot(pc);
              return STILL.every(([x, y], i) => near(shot.at(x, y), want[i], 28));
            },
            () => `${name}: the host's screen is not seen again`,
          );
        }
      } finally {
        seen = await watch.stop();
      }
      await hostShot(pc, "overlay-compositor-after-changes.png");
      // A lone dark pixel at a stroke's edge is no black screen: a tenth of the row is.
      const throughOverlay = seen.black.filter((b) => b.inside === 0 && b.outside > outsideWidth / 10);
      const blank = seen.black.filter((b) => b.inside > 0);
      // The readings as spans of time ("from–to ms"), a gap of 100 ms between two.
      /** @type {string[]} */ const spans = [];
      for (let i = 0; i < throughOverlay.length; i++) {
        const from = throughOverlay[i].ms;
        while (i + 1 < throughOverlay.length && throughOverlay[i + 1].ms - throughOverlay[i].ms < 100) i++;
        spans.push(`${from}–${throughOverlay[i].ms} ms`);
      }
      console.log(
        `# ${seen.readings} readings of the host's screen: ${throughOverlay.length} black around the drawn chat card (at most ${Math.max(0, ...throughOverlay.map((b) => b.outside))} of ${outsideWidth} px), ${blank.length} black over the card too (the compositing manager's own frames)`,
      );
      assert.ok(seen.readings >= 100, `too few readings of the host's screen to judge: ${seen.readings} ${seen.err}`);
      assert.deepEqual(
        throughOverlay.slice(0, 5),
        [],
        `${throughOverlay.length} readings showed the screen black around the drawn chat card, at ${spans.join(", ")} (the first screens: overlay-compositor-black-N.png)`,
      );
    });

    it("on a host without a compositing manager, a stroke is shown in its colour all along", async () => {
      const { page } = pc;
      // A new session, its windows made where nothing blends them.
      await pc.compositor.stop();
      await pc.end();
      await pc.connect();
      await page.evaluate(() => /** @type {HTMLElement | null} */ (document.activeElement)?.blur());
      await page.keyboard.press("d");
      const layer = page.locator("[data-testid=collab-ink][data-mode=screen]");
      await layer.waitFor({ timeout: BUSY_MS });
      const shapes = Number(await layer.getAttribute("data-shapes"));
      // A zigzag over the background, the blocks and the ramp, drawn as a person draws: point by point.
      const zigzag = [
        [100, 120],
        [1500, 120],
        [150, 600],
        [1450, 600],
        [200, 860],
      ];
      const rect = await pictureRect(page);
      await drawStroke(
        page,
        zigzag.map((p) => onPage(rect, p)),
      );
      await until(async () => Number(await layer.getAttribute("data-shapes")) === shapes + 1, "the zigzag among the viewer's shapes");
      // This session's ink colour.
      const rgb = rgbOf(
        await layer
          .locator("polyline")
          .last()
          .evaluate((el) => getComputedStyle(el).stroke),
      );
      // Points on each leg of the zigzag, on the host's screen.
      const along = [];
      for (let i = 1; i < zigzag.length; i++)
        for (let t = 0.1; t < 0.95; t += 0.1) along.push(zigzag[i - 1].map((v, k) => Math.round(v + (zigzag[i][k] - v) * t)));
      /** @type {any} */ let shot = null;
      const wrong = () => along.filter((p) => !inkAt(shot, p, rgb)).map(([x, y]) => ({ at: [x, y], shows: shot.at(x, y) }));
      await waitUntil(
        async () => {
          shot = await hostShot(pc);
          return wrong().length === 0;
        },
        () => `the stroke shown in its colour ${JSON.stringify(rgb)} all along: not at ${JSON.stringify(wrong())}`,
      );
      await hostShot(pc, "overlay-stroke-no-compositor.png");
      await page.keyboard.press("Escape");
      await page.locator("[data-testid=collab-ink][data-mode=off]").waitFor({ timeout: BUSY_MS });
    });

    it("the host's chat card: title, sender, Send, close and move; the keys go to what is under it until its person clicks into it; the host's lines reach the viewer under the host's name", async () => {
      const { page } = pc;
      // The pointer goes to the host, not to the ink.
      if ((await page.locator("[data-testid=collab-ink][data-mode=off]").count()) === 0) await page.keyboard.press("Escape");
      const shot = await hostShot(pc, "overlay-bubble-host.png");
      // The card is drawn over the screen's corner: something else than the screen shows there.
      const inCard = [
        [BUBBLE.x + 30, BUBBLE.y + 30],
        [BUBBLE.x + 160, BUBBLE.y + 130],
        [BUBBLE.x + 290, BUBBLE.y + 230],
      ];
      assert.ok(
        inCard.some(([x, y]) => !near(shot.at(x, y), pc.before.at(x, y), 10)),
        "the chat card is not shown over the host's screen",
      );
      // The viewer works on the host's screen: a click there, then keys.
      // Where the page shows a point of the host's screen now (the chat panel moves the picture).
      const at = async (/** @type {number[]} */ p) => onPage(await pictureRect(page), p);
      await page.mouse.click(...(await at([640, 760])));
      await page.getByTestId("capture-hint").waitFor({ timeout: BUSY_MS });
      await page.keyboard.type("ab");
      await until(async () => (await pc.screen.typed()).endsWith("ab"), "the keys typed on the host's screen");
      // The pointer over the card's field, no click: the keys still go to the screen.
      const field = [BUBBLE.x + 120, BUBBLE.y + 228];
      await page.mouse.move(...(await at(field)), { steps: 5 });
      await page.keyboard.type("cd");
      await until(
        async () => (await pc.screen.typed()).endsWith("abcd"),
        "the keys typed with the pointer over the card on the host's screen",
      );
      // A click into the field: once the bubble has the keyboard, what is typed is a chat line, under the host's name.
      const bubble = windowNamed(pc.xvfb.display, "Tovak Remote chat");
      assert.notEqual(keyboardWindow(pc.xvfb.display), bubble, "the bubble has the keyboard before a click");
      await page.mouse.click(...(await at(field)));
      await until(async () => keyboardWindow(pc.xvfb.display) === bubble, "the bubble takes the keyboard once clicked into");
      await page.keyboard.type("hello from the host");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Escape");
      await clickToolbarItem(page, "collab.chat");
      const lines = page.getByTestId("collab-chat-lines");
      await lines.getByText(`${HOST_NAME}: hello from the host`).waitFor({ timeout: BUSY_MS });
      assert.ok((await pc.screen.typed()).endsWith("abcd"), `the line went to the screen too: ${await pc.screen.typed()}`);
      await hostShot(pc, "overlay-bubble-host-line.png");
      await page.screenshot({ path: join(ARTIFACTS, "overlay-bubble-viewer-line.png") });

      // × folds the card into a round button: the screen shows where it was.
      const cardPoints = [
        [BUBBLE.x + 40, BUBBLE.y + 60],
        [BUBBLE.x + 160, BUBBLE.y + 120],
        [BUBBLE.x + 100, BUBBLE.y + 228],
      ];
      const closeAt = [BUBBLE.x + 288, BUBBLE.y + 30];
      await page.mouse.click(...(await at(closeAt)));
      await page.keyboard.press("Escape");
      /** @type {any} */ let folded = null;
      await waitUntil(
        async () => {
          folded = await hostShot(pc);
          return cardPoints.every(([x, y]) => near(folded.at(x, y), pc.before.at(x, y), 28));
        },
        () =>
          `the folded card still hides the screen: ${JSON.stringify(cardPoints.map(([x, y]) => [folded.at(x, y), pc.before.at(x, y)]))}`,
      );
      await hostShot(pc, "overlay-bubble-host-folded.png");
      // A line from the viewer unfolds it.
      await page.getByTestId("collab-chat-input").fill("are you there?");
      await page.getByTestId("collab-chat-send").click();
      /** @type {any} */ let unfolded = null;
      await waitUntil(
        async () => {
          unfolded = await hostShot(pc);
          return cardPoints.every(([x, y]) => !near(unfolded.at(x, y), pc.before.at(x, y), 10));
        },
        () => "a line from the viewer does not unfold the card",
      );
      await hostShot(pc, "overlay-bubble-host-unfolded.png");
      await clickToolbarItem(page, "collab.chat");

      // Dragged by its head, the card goes where its person puts it.
      const [hx, hy] = [BUBBLE.x + 100, BUBBLE.y + 25];
      await page.mouse.move(...(await at([hx, hy])));
      await page.mouse.down();
      await page.mouse.move(...(await at([hx - 500, hy - 400])), { steps: 10 });
      await page.mouse.up();
      await page.keyboard.press("Escape");
      const moved = cardPoints.map(([x, y]) => [x - 500, y - 400]);
      /** @type {any} */ let there = null;
      await waitUntil(
        async () => {
          there = await hostShot(pc);
          return (
            cardPoints.every(([x, y]) => near(there.at(x, y), pc.before.at(x, y), 28)) &&
            moved.every(([x, y]) => !near(there.at(x, y), pc.before.at(x, y), 10))
          );
        },
        () => "the card is not where it was dragged",
      );
      await hostShot(pc, "overlay-bubble-host-moved.png");
      assert.deepEqual(pc.problems, []);
    });
  },
);
