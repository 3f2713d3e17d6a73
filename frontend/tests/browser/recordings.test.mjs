// The recordings page in Debian's chromium: a recording is listed and plays
// in the page's <video> from the bytes record_open answers. The MP4 is the
// stand-in's clip, fragmented by ffmpeg the way recordings are (an init
// segment, then moof + mdat pairs).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { CLIP } from "../support/bridge-standin.mjs";
import { BUSY_MS, ARTIFACTS, startBrowser, startTarget, watchedPage } from "./harness.mjs";

function fragmentedClip() {
  const out = join(mkdtempSync(join(tmpdir(), "tr-fe-rec-")), "clip.mp4");
  execFileSync("ffmpeg", [
    "-nostdin",
    "-v",
    "error",
    "-f",
    "h264",
    "-framerate",
    "60",
    "-i",
    CLIP,
    "-frames:v",
    "120",
    "-c",
    "copy",
    "-movflags",
    "frag_keyframe+empty_moov+default_base_moof",
    "-f",
    "mp4",
    out,
  ]);
  return readFileSync(out);
}

describe("recordings page", { timeout: 300_000 }, () => {
  /** @type {any} */ let target;
  /** @type {any} */ let browser;
  const id = "0123456789abcdef0123456789abcdef";
  const cutId = "fedcba9876543210fedcba9876543210";

  before(async () => {
    const mp4 = fragmentedClip();
    target = await startTarget({
      recordings: [
        {
          meta: {
            id,
            sessionId: "s-1",
            deviceId: "123456789",
            deviceName: "Desk",
            codec: "h264",
            width: 1920,
            height: 1080,
            startedAt: Date.now() - 60_000,
            durationMs: 2000,
            bytes: mp4.length,
            mandatory: false,
            finished: true,
            markers: [],
            ai: [],
          },
          mp4,
        },
        // Cut short at its end: the program streams what it has and says so.
        {
          meta: {
            id: cutId,
            sessionId: "s-2",
            deviceId: "987654321",
            deviceName: "Laptop",
            codec: "h264",
            width: 1920,
            height: 1080,
            startedAt: Date.now() - 30_000,
            durationMs: 2000,
            bytes: mp4.length + 17,
            mandatory: false,
            finished: true,
            markers: [],
            ai: [],
          },
          mp4,
          complete: false,
        },
      ],
    });
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await target?.close();
  });

  it("lists the recording and plays it in a video element", async (t) => {
    if (target.real) return t.skip("the program's recordings folder holds no recording to play");
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.goto(target.url("?window=main&screen=recordings"));
    const row = page.locator("li", { hasText: "Desk" });
    await row.waitFor({ timeout: BUSY_MS });
    await row.getByTestId("recording-play").click();
    const video = page.getByTestId("recording-video");
    await video.waitFor({ timeout: BUSY_MS });
    assert.match((await video.getAttribute("src")) ?? "", /^blob:/);
    // The browser reads the picture: its size, and time moving when it plays.
    await page.waitForFunction(
      () => {
        const v = /** @type {HTMLVideoElement} */ (document.querySelector("[data-testid=recording-video]"));
        return v && v.readyState >= 2 && v.videoWidth === 1920;
      },
      null,
      { timeout: BUSY_MS },
    );
    await page.evaluate(async () => {
      const v = /** @type {HTMLVideoElement} */ (document.querySelector("[data-testid=recording-video]"));
      v.muted = true;
      await v.play();
    });
    await page.waitForFunction(
      () => {
        const v = /** @type {HTMLVideoElement} */ (document.querySelector("[data-testid=recording-video]"));
        return v.currentTime > 0.2;
      },
      null,
      { timeout: BUSY_MS },
    );
    await page.screenshot({ path: join(ARTIFACTS, "recordings-playing.png") });
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("a recording cut short says so while what it has plays", async (t) => {
    if (target.real) return t.skip("the program's recordings folder holds no recording to play");
    const w = await watchedPage(browser.context);
    const { page } = w;
    await page.goto(target.url("?window=main&screen=recordings"));
    const row = page.locator("li", { hasText: "Laptop" });
    await row.waitFor({ timeout: BUSY_MS });
    await row.getByTestId("recording-play").click();
    const notice = page.getByTestId("recording-incomplete");
    await notice.waitFor({ timeout: BUSY_MS });
    assert.equal(
      await notice.textContent(),
      "This recording is incomplete: it was cut short or damaged at its end, and plays only up to where it ends.",
    );
    await page.waitForFunction(
      () => {
        const v = /** @type {HTMLVideoElement} */ (document.querySelector("[data-testid=recording-video]"));
        return v && v.readyState >= 2 && v.videoWidth === 1920;
      },
      null,
      { timeout: BUSY_MS },
    );
    await page.screenshot({ path: join(ARTIFACTS, "recordings-incomplete.png") });
    // A whole recording opened after it shows no such notice.
    await page.getByRole("button", { name: "Close" }).click();
    await page.locator("li", { hasText: "Desk" }).getByTestId("recording-play").click();
    await page.getByTestId("recording-video").waitFor({ timeout: BUSY_MS });
    assert.equal(await notice.count(), 0);
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("why a summary was not made is said in the language shown, whichever language it was kept in", async (t) => {
    if (target.real) return t.skip("the program's recordings folder holds no recording to list");
    const base = "http://127.0.0.1:9";
    const kept = {
      en: `The AI service at ${base} could not be reached.`,
      zh: `无法连接位于 ${base} 的 AI 服务。`,
    };
    const said = {
      en: `No summary was made when the session ended: ${kept.en}`,
      zh: `会话结束时未能生成摘要：${kept.zh}`,
    };
    // Kept in either language, and a reason in no words of the page's own (shown as it came).
    const cases = [
      ...["en", "zh"].flatMap((made) => ["en", "zh"].map((lang) => ({ made, lang, stored: kept[made], want: said[lang] }))),
      { made: "server", lang: "zh", stored: "HTTP 500", want: "会话结束时未能生成摘要：HTTP 500" },
    ];
    const w = await watchedPage(browser.context);
    const { page } = w;
    for (const c of cases) {
      await page.goto(target.url(`?window=main&screen=recordings&lang=${c.lang}`));
      await page.locator(`li[data-recording="${cutId}"]`).waitFor({ timeout: BUSY_MS });
      await page.evaluate((stored) => {
        const session = { sessionId: "s-2", device: "Laptop", startedAt: Date.now() - 60_000, events: [], summaryFailed: stored };
        localStorage.setItem("tr.ai.timeline.v1", JSON.stringify([session]));
      }, c.stored);
      await page.reload();
      const failed = page.locator(`li[data-recording="${cutId}"]`).getByTestId("recording-summary-failed");
      await failed.waitFor({ timeout: BUSY_MS });
      assert.equal(await failed.innerText(), c.want, `kept in ${c.made}, shown in ${c.lang}`);
      if (c.made !== c.lang && c.made !== "server")
        await page.screenshot({ path: join(ARTIFACTS, `recordings-summary-failed-${c.lang}.png`), fullPage: true });
    }
    await page.evaluate(() => localStorage.removeItem("tr.ai.timeline.v1"));
    assert.deepEqual(w.problems, [], "console errors");
    await page.close();
  });

  it("a filter none matches says so; Delete on a recording still running says so at its row before asking, in English and 中文", async (t) => {
    if (target.real) return t.skip("needs the stand-in's recordings");
    // One still being written, as a live session's recording is.
    const runningId = "11112222333344445555666677778888";
    target.standin.state.recording.set("s-run", { id: runningId, mandatory: false, markers: [] });
    target.standin.state.recorded.push({
      id: runningId,
      sessionId: "s-run",
      deviceId: "555666777",
      deviceName: "Studio",
      codec: "h264",
      width: 1920,
      height: 1080,
      startedAt: Date.now(),
      durationMs: 0,
      bytes: 0,
      mandatory: false,
      finished: false,
      markers: [],
      ai: [],
    });
    try {
      for (const [lang, texts] of /** @type {const} */ ([
        [
          "en",
          {
            interrupted: "Interrupted",
            none: "No recording matches this filter.",
            running: "This recording is still running. Stop it first.",
            del: "Delete",
          },
        ],
        ["zh", { interrupted: "已中断", none: "没有符合此筛选条件的录制。", running: "此录制仍在进行中，请先停止录制。", del: "删除" }],
      ])) {
        const w = await watchedPage(browser.context);
        const { page } = w;
        const asked = [];
        page.on("dialog", (d) => {
          asked.push(d.message());
          void d.dismiss();
        });
        await page.goto(target.url(`?window=main&screen=recordings&lang=${lang}`));
        const row = page.locator(`li[data-recording="${runningId}"]`);
        await row.getByTestId("recording-now").waitFor({ timeout: BUSY_MS });
        await row.getByRole("button", { name: texts.del, exact: true }).click();
        const said = row.getByTestId("recording-refused");
        await said.waitFor();
        assert.equal(await said.innerText(), texts.running);
        assert.deepEqual(asked, [], "asked before saying it cannot be deleted");
        assert.equal(await page.locator(`li[data-recording="${runningId}"]`).count(), 1);
        await row.screenshot({ path: join(ARTIFACTS, `recordings-delete-running-${lang}.png`) });

        await page.getByRole("radio", { name: texts.interrupted }).click();
        await page.getByTestId("recordings-none").filter({ hasText: texts.none }).waitFor();
        assert.equal(await page.locator("li.recording").count(), 0);
        await page.screenshot({ path: join(ARTIFACTS, `recordings-none-match-${lang}.png`) });
        assert.deepEqual(w.problems, [], "console errors");
        await page.close();
      }
    } finally {
      target.standin.state.recording.delete("s-run");
      target.standin.state.recorded.splice(
        target.standin.state.recorded.findIndex((r) => r.id === runningId),
        1,
      );
    }
  });

  it("a recording that cannot be read is listed as such with Delete alone, in English and 中文, and Delete takes it away", async (t) => {
    if (target.real) return t.skip("needs the stand-in's recordings");
    // As the program lists one whose container and metadata cannot be read.
    const lostId = "99990000aaaabbbbccccddddeeeeffff";
    target.standin.state.recorded.push({
      id: lostId,
      sessionId: "",
      deviceId: "",
      deviceName: "",
      codec: "h264",
      width: 0,
      height: 0,
      startedAt: 0,
      durationMs: 0,
      bytes: 734003,
      mandatory: false,
      finished: false,
      markers: [],
      ai: [],
      unreadable: true,
    });
    const texts = {
      en: {
        title: "Unreadable recording",
        chip: "Cannot be read",
        why: "This recording cannot be read: its file is damaged or belongs to another recording. It can only be deleted.",
        del: "Delete",
        interrupted: "Interrupted",
      },
      zh: {
        title: "无法读取的录制",
        chip: "无法读取",
        why: "无法读取此录制：它的文件已损坏，或属于另一个录制。只能将其删除。",
        del: "删除",
        interrupted: "已中断",
      },
    };
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      const w = await watchedPage(browser.context);
      const { page } = w;
      const asked = [];
      page.on("dialog", (d) => {
        asked.push(d.message());
        void d.accept();
      });
      await page.goto(target.url(`?window=main&screen=recordings&lang=${lang}`));
      const row = page.locator(`li[data-recording="${lostId}"]`);
      await row.getByTestId("recording-unreadable").waitFor({ timeout: BUSY_MS });
      assert.equal(await row.locator(".row-title").innerText(), texts[lang].title);
      assert.equal(await row.getByTestId("recording-unreadable").innerText(), texts[lang].chip);
      await row.getByText(texts[lang].why).waitFor();
      assert.deepEqual(await row.getByRole("button").allInnerTexts(), [texts[lang].del], "Delete is its one action");
      await row.screenshot({ path: join(ARTIFACTS, `recordings-unreadable-${lang}.png`) });
      await page.screenshot({ path: join(ARTIFACTS, `recordings-unreadable-page-${lang}.png`), fullPage: true });
      await page.getByRole("radio", { name: texts[lang].interrupted }).click();
      assert.equal(await row.count(), 0, "it is not a recording that was cut short");
      await page.getByRole("radio").first().click();
      if (lang === "zh") {
        await row.getByRole("button", { name: texts[lang].del, exact: true }).click();
        await row.waitFor({ state: "detached", timeout: BUSY_MS });
        assert.equal(asked.length, 1, "asked once before deleting");
        assert.equal(
          target.standin.state.recorded.some((r) => r.id === lostId),
          false,
        );
      }
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
  });

  it("writes every moment in one form per language: the recordings, a summary and the AI page", async (t) => {
    if (target.real) return t.skip("the program's recordings folder holds no recording to list");
    target.standin.state.summaries.set(id, {
      text: "Printer fixed.",
      model: "stand-in",
      generatedAt: Date.now() - 5000,
      flagged: [],
      sessionIds: ["s-1"],
    });
    const forms = {
      en: /\b\d{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4}, \d{2}:\d{2}\b/g,
      zh: /\d{4}年\d{1,2}月\d{1,2}日 \d{2}:\d{2}/g,
    };
    // Day and month as bare numbers, in either order, and a 12-hour clock.
    const other = /\b\d{1,4}\/\d{1,2}\/\d{1,4}\b|\b\d{1,2}:\d{2}(:\d{2})?\s?[AP]M\b|[上下]午\s?\d/g;
    for (const lang of /** @type {const} */ (["en", "zh"])) {
      const w = await watchedPage(browser.context);
      const { page } = w;
      await page.goto(target.url(`?window=main&screen=recordings&lang=${lang}`));
      const row = page.locator(`li[data-recording="${id}"]`);
      await row.waitFor({ timeout: BUSY_MS });
      await row.getByTestId("recording-summary").click();
      await row.getByTestId("summary-text").waitFor();
      let seen = 0;
      for (const route of ["recordings", "ai"]) {
        if (route !== "recordings") await page.locator(`.nav-item[data-route="${route}"]`).click();
        await page.waitForTimeout(500);
        const text = await page.locator("section.page").first().innerText();
        assert.deepEqual(text.match(other) ?? [], [], `${lang} ${route}: ${text}`);
        seen += (text.match(forms[lang]) ?? []).length;
        await page.screenshot({ path: join(ARTIFACTS, `dates-${route}-${lang}.png`), fullPage: true });
      }
      // The recordings page's two rows and the summary, and the AI page's list.
      assert.ok(seen >= 4, `${lang}: ${seen} moments in the one form`);
      assert.deepEqual(w.problems, [], "console errors");
      await page.close();
    }
  });
});
