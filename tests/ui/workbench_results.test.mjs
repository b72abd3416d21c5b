// The editor's workbench in Debian's chromium against the real application:
// the control panel and its report, level-matched listening, nothing lost
// by accident, the video's picture kept whole, errors and contrast.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import {
  REPO, isolationModelInstalled, probe, ruNumber, openSession, closeSession, pageActions, untilNone,
} from "./harness.mjs";
import { close, workbenchActions } from "./workbench_harness.mjs";

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { shot, openFile, processAndWait, setTime, download } = pageActions(() => page, () => work);
const {
  opened, openAndWait, seen, watch, moreFixturesAndWatch,
} = workbenchActions(() => page, { openFile, pageErrors });

before(async () => {
  session = await openSession("quorlen-bench-", { prepare: moreFixturesAndWatch });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

test("the control panel shows the delivered figures, the verdict and warnings; the report is saved; A/B is level-matched", { timeout: 180000 }, async (t) => {
  await openAndWait(fx.speech, 2);
  await page.locator("#targetPreset").selectOption("ebu");
  seen.done.length = 0;
  let gainHeader = NaN;
  const onResult = (r) => { if (/\/result$/.test(r.url())) gainHeader = Number(r.headers()["x-gain-db"]); };
  page.on("response", onResult);
  await processAndWait();
  page.off("response", onResult);
  const status = seen.done[seen.done.length - 1] || {};
  const report = status.report || null;

  // level matching: on by default, the source heard through the shown gain
  await page.locator("#levelMatchRow").waitFor();
  assert.equal(await page.locator("#levelMatch").isChecked(), true);
  let expectedDb = gainHeader;
  if (report) {
    const key = report.target.measure === "speech" ? "speech_lufs" : "integrated_lufs";
    expectedDb = report.output[key] - report.input[key];
  }
  const shown = ruNumber(await page.locator("#levelGain").innerText());
  close(shown, expectedDb, 0.051, "the gain shown");
  close(await page.evaluate(() => window.quorlenPage.sourceGain), Math.pow(10, expectedDb / 20), 1e-4, "the source's gain");
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Space");
  await page.waitForFunction(() => window.quorlenPage.audio.before.currentTime > 0.3, null, { timeout: 10000 });
  await page.keyboard.press("Space");
  await page.locator("#levelMatch").uncheck();
  assert.equal(await page.evaluate(() => window.quorlenPage.sourceGain), 1);
  await page.locator("#levelMatch").check();

  // the report: a page and the data
  const downloads = [];
  const onDownload = (d) => downloads.push(d);
  page.on("download", onDownload);
  await page.locator("#saveReportBtn").click();
  await page.waitForFunction(() => true);
  for (let i = 0; i < 600 && downloads.length < 2; i++) await page.waitForTimeout(100);
  page.off("download", onDownload);
  assert.deepEqual(downloads.map((d) => d.suggestedFilename()), ["speech_R128_отчёт.html", "speech_R128_отчёт.json"]);
  const htmlFile = path.join(work, "report.html"), jsonFile = path.join(work, "report.json");
  await downloads[0].saveAs(htmlFile); await downloads[1].saveAs(jsonFile);
  const doc = fs.readFileSync(htmlFile, "utf8");
  const data = JSON.parse(fs.readFileSync(jsonFile, "utf8"));
  assert.match(doc, /speech\.wav/);
  assert.match(doc, /−23 LUFS · EBU R128/);
  assert.equal(data.file, "speech.wav");
  assert.deepEqual(data.report, report);
  await shot("w3-qc.png");

  // the loudness curve over the result: its largest value is the largest
  // short-term loudness ffmpeg's own EBU R128 meter reads in the delivered file
  const wav = await download("saveWavBtn");
  const curveMax = await page.evaluate(() => Number(document.querySelector("#waveAfter .wave-canvas").dataset.curveMax));
  const log = spawnSync("ffmpeg", ["-hide_banner", "-nostats", "-i", wav.file, "-af", "ebur128", "-f", "null", "-"], { encoding: "utf8" }).stderr;
  const shortTerm = [...log.matchAll(/ S:\s*(-?[\d.]+)/g)].map((m) => Number(m[1])).filter((v) => v > -70);
  close(curveMax, Math.max(...shortTerm), 0.2, "largest short-term loudness");
  assert.ok(Number(await page.evaluate(() => document.querySelector("#waveAfter .wave-canvas").dataset.curvePoints)) > 50, "the curve is drawn");

  if (!report) { t.skip("the service sends no report yet"); return; }
  close(curveMax, report.output.max_short_term_lufs, 0.011, "the curve's maximum is the report's");
  // the panel's figures are the report's, with a decimal comma
  const cells = await page.$$eval("#qcTable tbody tr", (rows) => rows.map((r) => ({
    key: r.dataset.key, input: r.cells[1].textContent, output: r.cells[2].textContent,
  })));
  assert.deepEqual(cells.map((c) => c.key), ["integrated_lufs", "speech_lufs", "loudness_range_lu", "true_peak_dbtp", "max_short_term_lufs"]);
  const fmt = (v) => (v === null ? "−∞" : (v < 0 && Math.abs(v).toFixed(1) !== "0.0" ? "−" : "") + Math.abs(v).toFixed(1).replace(".", ","));
  for (const c of cells) {
    assert.equal(c.output.split("\u00a0")[0], fmt(report.output[c.key]), c.key + " of the result");
    assert.equal(c.input.split("\u00a0")[0], fmt(report.input[c.key]), c.key + " of the source");
    assert.ok(doc.includes(c.output), `the report page holds ${c.key}`);
  }
  const verdict = await page.locator("#verdict").innerText();
  if (report.verdict.passed) assert.equal(verdict, "Соответствует EBU R128");
  else assert.match(verdict, /^Не соответствует EBU R128: \S/);
  assert.deepEqual(await page.$$eval("#warnings li", (l) => l.map((x) => x.textContent)), status.warnings || report.warnings || []);
  assert.deepEqual(pageErrors, []);
});

test("nothing lost by accident: an unsaved result is asked about, exports are named after the rule and never reuse a name", { timeout: 180000 }, async () => {
  await openAndWait(fx.speech, 2);
  await page.locator("#targetPreset").selectOption("ebu");
  await setTime("selStart", "0:01.000"); await setTime("selEnd", "0:02.000");
  await processAndWait();
  await openFile(fx.mono);
  await page.locator("#unsavedDialog[open]").waitFor();
  await shot("w4-unsaved.png");
  await page.locator("#unsavedCancel").click();
  assert.equal(await page.locator("#fileName").textContent(), "speech.wav", "the result stays");
  assert.equal(await page.locator("#result").isVisible(), true);
  // saved once: no question; two downloads get two names
  const a = await download("saveWavBtn");
  const b = await download("saveWavBtn");
  // (an earlier test of this session may have taken the plain name already)
  assert.match(a.name, /^speech_R128(_\d+)?\.wav$/);
  assert.match(b.name, /^speech_R128_\d+\.wav$/);
  assert.notEqual(a.name, b.name);
  const n = await opened();
  await openFile(fx.mono);
  await page.waitForFunction((c) => Number(document.querySelector("#editor").dataset.opened) > c, n, { timeout: 30000 });
  assert.equal(await page.locator("#unsavedDialog").evaluate((d) => d.open), false, "a saved result is not asked about");
  // a custom target names the file after it
  await page.locator("#targetValue").fill("-20");
  await processAndWait();
  assert.equal((await download("saveWavBtn")).name, "mono_-20LUFS.wav");
  // closing with an unsaved result asks first
  await processAndWait();
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  const asked = new Promise((resolve) => page.once("dialog", (dlg) => { resolve(dlg.type()); dlg.dismiss(); }));
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, "beforeunload");
  assert.equal(page.isClosed(), false, "dismissing keeps the page");
  await page.locator("#targetPreset").selectOption("ebu");
  assert.deepEqual(pageErrors, []);
});

test("a video keeps every frame of its picture, as MP4 with AAC or MOV with PCM; times as timecode at its rate", { timeout: 180000 }, async () => {
  await openAndWait(fx.longPicture, 2);
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  // 2 s at 29.97 frames/s is frame 59: 00:00:01:29
  assert.equal(await page.locator("#timecode").innerText(), "00:00:01:29");
  await page.locator("#targetPreset").selectOption("ebu");
  await processAndWait();
  const frames = (file) => Number(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file]).toString().trim());
  const srcFrames = frames(fx.longPicture);
  assert.ok(srcFrames >= 119, `${srcFrames} frames in the source`);
  for (const [format, name, codec] of [["aac", "interview_R128.mp4", "aac"], ["pcm", "interview_R128.mov", "pcm_s24le"]]) {
    await page.locator("#muxFormat").selectOption(format);
    const out = await download("muxBtn");
    assert.equal(out.name, name);
    assert.equal(frames(out.file), srcFrames, `${format}: every frame kept`);
    const p = probe(out.file);
    const audio = p.streams.find((x) => x.codec_type === "audio");
    assert.equal(audio.codec_name, codec);
    assert.equal(Number(audio.sample_rate), 48000);
    if (codec === "pcm_s24le") assert.match(p.format.format_name, /mov/);
    close(Number(audio.duration), 4, 0.1, `${format}: the sound reaches the picture's end`);
    assert.match(await page.locator("#muxNote").innerText(), /Звук короче изображения на 1,\d{3} с: в конце добавлена тишина/);
  }
  assert.deepEqual(pageErrors, []);
});

test("errors are one Russian sentence; a cut-short MP4 is called damaged; the isolation model's presence is told before processing", { timeout: 120000 }, async () => {
  const raws = [
    [500, "Command 'ffmpeg -y -i /tmp/quorlen-x.wav -af afftdn /tmp/o.wav' exited with status 1"],
    [500, "The voice isolation model is not installed: put the htdemucs weight file (955717e8-8726e21a.th) in the folder /opt/q/models/htdemucs"],
    [400, "Invalid trim range"], [404, "Unknown job"], [409, "Still running"], [403, "Forbidden"],
    [500, "Cannot decode /tmp/quorlen-1.wav: Invalid data found when processing input"],
    [500, "Отменено"], [413, "Payload Too Large"], [500, "std::bad_alloc"], [400, "target_measure is not a number: \"x\""],
    [400, "Файл не удалось прочитать как аудио или видео: он пуст."],
  ];
  for (const [status, raw] of raws) {
    const e = await page.evaluate(([s, r]) => window.quorlenPage.explain(s, r), [status, raw]);
    assert.match(e.message, /^[А-ЯЁ][^]*[.!]$/u, raw);
    // no English words beyond the names of the tool and the model's folder
    assert.doesNotMatch(e.message.replace(/ffmpeg|models\/htdemucs|htdemucs/g, ""), /[A-Za-z]{4,}|\/tmp/, `${raw} → ${e.message}`);
    assert.ok(e.detail.includes(raw), "the service's words stay in the details");
    // a sentence the service words in Russian itself is shown as it is
    if (/^[А-ЯЁ]/u.test(raw) && raw.endsWith(".")) assert.equal(e.message, raw);
  }
  // every stage text the engine sends is shown in plain Russian
  const stages = new Set();
  (function collect(dir) {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) collect(p);
      else if (e.name.endsWith(".cpp")) for (const m of fs.readFileSync(p, "utf8").matchAll(/\b(?:report_stage|report|stage)\((?:on_stage, )?"([^"]+…)"\)/g)) stages.add(m[1]);
    }
  })(path.join(REPO, "src", "engine"));
  for (const known of ["True-peak safe лимитер…", "Замер громкости (loudnorm pass 1)…"]) assert.ok(stages.has(known), "found: " + [...stages].join(" | "));
  for (const raw of stages) {
    const shown = await page.evaluate((r) => window.quorlenPage.stageText(r), raw);
    assert.doesNotMatch(shown, /[A-Za-z]{2,}/, `${raw} → ${shown}`);
  }
  await openFile(fx.truncated);
  const err = page.locator(".notice.error", { hasText: "cut_short.mp4" });
  await err.waitFor({ timeout: 30000 });
  assert.match(await err.locator(".text").innerText(), /^Файл повреждён/);
  await err.locator(".close").click();

  const installed = isolationModelInstalled();
  await page.locator("#isolateCheck").check();
  await page.waitForFunction(() => document.querySelector("#modelNote").textContent !== "");
  const note = await page.locator("#modelNote").innerText();
  if (installed) assert.equal(note, "Модель выделения голоса установлена.");
  else assert.match(note, /не установлена\. Чтобы установить её, положите файл весов htdemucs .* в папку .*models\/htdemucs\./);
  await page.locator("#isolateCheck").uncheck();
  assert.deepEqual(pageErrors, []);
});

// WCAG 2 contrast of every piece of text the page shows, against the
// colour it is painted on (backgrounds composed up the tree).
async function lowContrast(p) {
  return p.evaluate(() => {
    const rgba = (s) => { const m = s.match(/[\d.]+/g) || []; return m.length >= 3 ? [Number(m[0]), Number(m[1]), Number(m[2]), m[3] === undefined ? 1 : Number(m[3])] : [0, 0, 0, 0]; };
    const over = (top, under) => { const a = top[3]; return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1); };
    const lum = (c) => { const v = c.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); }); return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; };
    const background = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.push(e);
      let c = [22, 24, 27, 1];
      for (const e of chain.reverse()) { const b = rgba(getComputedStyle(e).backgroundColor); if (b[3] > 0) c = over(b, c); }
      return c;
    };
    const opacity = (el) => { let o = 1; for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
    const faults = [];
    for (const el of document.querySelectorAll("body *")) {
      if (!el.getClientRects().length || getComputedStyle(el).visibility === "hidden") continue;
      if (el.closest("[disabled], :disabled, option, select")) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own) continue;
      const bg = background(el), fg0 = rgba(getComputedStyle(el).color);
      const fg = over([fg0[0], fg0[1], fg0[2], fg0[3] * opacity(el)], bg);
      const a = lum(fg), b = lum(bg), ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) faults.push(`${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${el.className} "${el.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
    }
    return faults;
  });
}

test("every text has a contrast of at least 4.5:1; at 660×940 the waveforms, control figures and save buttons share the screen", { timeout: 120000 }, async () => {
  const outer = page;
  page = await ctx.newPage();
  await watch(page);
  try {
    await page.setViewportSize({ width: 660, height: 940 });
    await page.goto(app.url + "/");
    await page.waitForSelector("#emptyState:not([hidden])");
    assert.deepEqual(await lowContrast(page), [], "empty page");
    await openAndWait(fx.speech, 2);
    await page.locator("#isolateCheck").check();
    await page.waitForFunction(() => document.querySelector("#modelNote").textContent !== "");
    assert.deepEqual(await lowContrast(page), [], "opened file");
    await page.locator("#isolateCheck").uncheck();
    await setTime("selStart", "0:01.000"); await setTime("selEnd", "0:03.000");
    await processAndWait();
    // once the smooth scroll to the result has brought it into view
    const outOfView = await untilNone(() => page.evaluate(() => {
      const m = document.querySelector("main").getBoundingClientRect();
      return ["#waveBefore .wave-area", "#waveAfter .wave-area", "#result .qc-col", "#saveWavBtn", "#saveMp3Btn", "#saveReportBtn"]
        .filter((sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return !(r.height > 0 && r.top >= m.top - 0.5 && r.bottom <= m.bottom + 0.5); });
    }));
    assert.deepEqual(outOfView, []);
    assert.deepEqual(await lowContrast(page), [], "with a result");
    await shot("w6-window-result.png");
    // a tall window gives the waveforms more room
    const small = await page.locator("#waveBefore .wave-area").boundingBox();
    await page.setViewportSize({ width: 1600, height: 1400 });
    const big = await page.locator("#waveBefore .wave-area").boundingBox();
    assert.ok(big.height > small.height * 1.5, `waveform ${small.height} → ${big.height} px`);
    await page.locator("#helpBtn").click();
    assert.deepEqual(await lowContrast(page), [], "help");
  } finally {
    await page.close();
    page = outer;
  }
  assert.deepEqual(pageErrors, []);
});
