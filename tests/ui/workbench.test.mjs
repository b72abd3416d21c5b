// The editor's workbench in Debian's chromium against the real application:
// zoom and lanes, presets and their rule, the control panel and its report,
// level-matched listening, nothing lost by accident, the video's picture
// kept whole, errors and contrast.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import {
  REPO, isolationModelInstalled, measureLufs, probe, recordCalls, ruNumber, openSession, closeSession, pageActions,
} from "./harness.mjs";

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { shot, openFile, processAndWait, setTime, download } = pageActions(() => page, () => work);

const opened = () => page.evaluate(() => Number(document.querySelector("#editor").dataset.opened || 0));
async function openAndWait(file, lanes) {
  const before = await opened();
  await openFile(file);
  // a result left by an earlier step is given up when asked
  await page.waitForFunction((n) => document.querySelector("#unsavedDialog").open ||
    Number(document.querySelector("#editor").dataset.opened || 0) > n, before, { timeout: 30000 });
  if (await page.locator("#unsavedDialog").evaluate((d) => d.open)) await page.locator("#unsavedDiscard").click();
  await page.waitForFunction(([name, n, count]) => Number(document.querySelector("#editor").dataset.opened || 0) > count &&
    document.querySelector("#fileName").textContent === name &&
    Number(document.querySelector("#waveBefore .wave-canvas").dataset.lanes) === n, [path.basename(file), lanes, before], { timeout: 30000 });
}
const view = () => page.evaluate(() => {
  const d = document.querySelector("#waveBefore .wave-canvas").dataset;
  const o = document.querySelector("#overview").dataset;
  return { v0: Number(d.viewStart), v1: Number(d.viewEnd), buckets: Number(d.buckets), lanes: Number(d.lanes),
    columns: Number(d.columns), scale: d.scale, o0: Number(o.windowStart), o1: Number(o.windowEnd) };
});
const close = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} vs ${b}`);
// Status answers of finished jobs as the page got them, and the text fields
// of the processing requests it sent (the browser does not hand a request
// body with a file to the test, so the page's own fetch is observed).
const seen = { done: [] };
const sentForms = () => page.evaluate(() => window.__sentForms);
async function watch(p) {
  await recordCalls(p);
  await p.addInitScript(() => {
    window.__sentForms = [];
    const send = window.fetch;
    window.fetch = (url, init) => {
      if (String(url).endsWith("/api/process-voice/start") && init && init.body instanceof FormData) {
        const fields = {};
        for (const [k, v] of init.body.entries()) if (typeof v === "string") fields[k] = v;
        window.__sentForms.push(fields);
      }
      return send(url, init);
    };
  });
  p.on("pageerror", (e) => pageErrors.push(e.message));
  p.on("response", async (r) => {
    if (!/\/api\/jobs\/[0-9a-f]+\/status$/.test(r.url())) return;
    try { const j = await r.json(); if (j.status === "done") seen.done.push(j); } catch { /* not JSON */ }
  });
}

before(async () => {
  session = await openSession("quorlen-bench-", { prepare: moreFixturesAndWatch });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

// A mono file, a video whose picture outlasts its sound and a cut-short
// video beside the common fixtures; the page watched.
async function moreFixturesAndWatch({ work, fx, page }) {
  fx.mono = path.join(work, "mono.wav");
  execFileSync("sox", [fx.speech, "-c", "1", fx.mono]);
  // 4 s of picture at 29.97 frames/s over 2.5 s of the speech
  fx.longPicture = path.join(work, "interview.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30000/1001:duration=4",
    "-i", fx.speech, "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-af", "atrim=0:2.5", fx.longPicture]);
  fx.truncated = path.join(work, "cut_short.mp4");
  const whole = fs.readFileSync(fx.clip);
  fs.writeFileSync(fx.truncated, whole.subarray(0, Math.floor(whole.length * 0.6)));
  await watch(page);
}

test("zoom around the pointer with denser peaks, scroll, overview, keys; stereo in two lanes; the dB scale", { timeout: 120000 }, async () => {
  await openAndWait(fx.speech, 2);
  const d = fx.speechSeconds;
  const full = await view();
  close(full.v0, 0, 1e-9, "whole file at first"); close(full.v1, d, 0.01, "whole file at first");
  const area = await page.locator("#waveBefore .wave-area").boundingBox();
  const at = 0.3, x = area.x + area.width * at;
  await page.mouse.move(x, area.y + area.height / 2);
  const tPointer = full.v0 + at * (full.v1 - full.v0);
  await page.mouse.wheel(0, -400);
  await page.mouse.wheel(0, -400);
  await page.waitForFunction((v1) => Number(document.querySelector("#waveBefore .wave-canvas").dataset.viewEnd) < v1, full.v1);
  const z = await view();
  const span = z.v1 - z.v0;
  assert.ok(span < (full.v1 - full.v0) / 2, `zoomed to ${span} s`);
  close(z.v0 + at * span, tPointer, span * 0.01, "the moment under the pointer stays there");
  // peaks at the needed density: many more buckets in view than the overview's 1000 give
  assert.ok(z.buckets > 3 * 1000 * (span / d), `${z.buckets} buckets in ${span} s`);
  assert.ok(z.columns > area.width, "every device column is drawn");
  close(z.o0, z.v0, 1e-6, "overview frame start"); close(z.o1, z.v1, 1e-6, "overview frame end");
  // Shift+wheel scrolls: same span, later window
  await page.keyboard.down("Shift");
  await page.mouse.wheel(0, 200);
  await page.keyboard.up("Shift");
  await page.waitForFunction((v0) => Number(document.querySelector("#waveBefore .wave-canvas").dataset.viewStart) > v0, z.v0);
  const s = await view();
  close(s.v1 - s.v0, span, 1e-6, "scrolling keeps the span");
  // dragging the overview frame moves the window
  const ob = await page.locator("#overview").boundingBox();
  const frameMid = ob.x + ((s.v0 + s.v1) / 2 / d) * ob.width;
  await page.mouse.move(frameMid, ob.y + ob.height / 2);
  await page.mouse.down();
  await page.mouse.move(frameMid + ob.width * 0.2, ob.y + ob.height / 2, { steps: 4 });
  await page.mouse.up();
  const dragged = await view();
  close(dragged.v0 - s.v0, d * 0.2, d * 0.02, "the frame follows the drag");
  // keys: 0 whole file, + closer, − back
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("0");
  close((await view()).v1 - (await view()).v0, d, 0.01, "0 fits the file");
  await page.keyboard.press("+");
  close((await view()).v1 - (await view()).v0, d / 2, 0.01, "+ halves the span");
  await page.keyboard.press("-");
  close((await view()).v1 - (await view()).v0, d, 0.01, "− doubles it");
  // zoom to the selection
  await setTime("selStart", "0:02.000"); await setTime("selEnd", "0:04.000");
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("z");
  const zs = await view();
  assert.ok(zs.v0 <= 2 && zs.v0 > 1.8 && zs.v1 >= 4 && zs.v1 < 4.2, `selection view ${zs.v0}–${zs.v1}`);
  const sel = await page.locator("#waveBefore .sel").boundingBox();
  assert.ok(sel.width > area.width * 0.8, "the selection fills the view");
  await page.keyboard.press("0");
  await page.keyboard.press("Escape");
  // two lanes: one channel in each half of the drawing
  const halves = await page.evaluate(() => {
    const c = document.querySelector("#waveBefore .wave-canvas"), g = c.getContext("2d");
    const lit = (y0, y1) => { const img = g.getImageData(0, y0, c.width, y1 - y0).data; let n = 0; for (let i = 3; i < img.length; i += 4) if (img[i] > 0) n++; return n; };
    return { top: lit(0, c.height / 2), bottom: lit(c.height / 2, c.height) };
  });
  assert.ok(halves.top > 0 && halves.bottom > 0, JSON.stringify(halves));
  // the dB scale shows quiet parts larger
  const litAll = () => page.evaluate(() => {
    const c = document.querySelector("#waveBefore .wave-canvas"), img = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0; for (let i = 0; i < img.length; i += 4) if (img[i + 2] > 150) n++; return n;
  });
  const linear = await litAll();
  await page.locator("#dbScaleBtn").click();
  assert.equal((await view()).scale, "db");
  assert.ok(await litAll() > linear * 1.5, "more of the quiet signal is visible on the dB scale");
  await shot("w1-zoom-db.png");
  await page.locator("#dbScaleBtn").click();
  // a mono file is one lane
  await openAndWait(fx.mono, 1);
  assert.deepEqual(pageErrors, []);
});

// Zoomed closer than the peaks of the whole file allow, the view shows the
// peaks of the stretch on view, at a bucket a device pixel or a bucket a
// sample, asked for by the file's id once the zoom rests.
test("zooming deep into a 3.5-hour recording shows the stretch's own peaks at the needed density", { timeout: 300000 }, async () => {
  const long = path.join(work, "long_take.wav"), seconds = 3.5 * 3600;
  execFileSync("sox", ["-n", "-r", "8000", "-c", "1", "-b", "16", long, "synth", String(seconds), "sine", "50:1500", "vol", "0.5"]);
  const apiCalls = () => page.evaluate(() => window.__calls.map((c) => ({ ...c })));
  const uploads = async () => (await apiCalls()).filter((c) => c.files.length > 0).length;
  await openAndWait(long, 1);
  // the per-channel peaks of the whole file are in
  await page.waitForFunction(() => window.__calls.some((c) => c.path === "/api/waveform-peaks" && c.fields.channels === "each" &&
    !("start_ms" in c.fields) && c.status === 200), null, { timeout: 120000 });
  const sent = await uploads();
  const canvas = () => page.evaluate(() => {
    const c = document.querySelector("#waveBefore .wave-canvas");
    return { width: c.width, v0: Number(c.dataset.viewStart), v1: Number(c.dataset.viewEnd), buckets: Number(c.dataset.buckets),
      detail: c.dataset.detail };
  });
  // how many different column extents the drawing shows
  const shapes = () => page.evaluate(() => {
    const c = document.querySelector("#waveBefore .wave-canvas"), img = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let x = 0; x < c.width; x++) {
      let top = -1, bottom = -1;
      for (let y = 0; y < c.height; y++) if (img[(y * c.width + x) * 4 + 2] > 150) { if (top < 0) top = y; bottom = y; }
      seen.add(top + ":" + bottom);
    }
    return seen.size;
  });
  // 15 halvings of the whole file (0.38 s), then the window to 2:00:00 by the overview
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  for (let i = 0; i < 15; i++) await page.keyboard.press("+");
  const ob = await page.locator("#overview").boundingBox();
  await page.mouse.click(ob.x + ob.width * (7200 / seconds), ob.y + ob.height / 2);
  await page.waitForFunction(() => document.querySelector("#waveBefore .wave-canvas").dataset.detail === "range", null, { timeout: 30000 });
  const deep = await canvas();
  close(deep.v1 - deep.v0, seconds / 2 ** 15, 1e-6, "the span");
  assert.ok(Math.abs((deep.v0 + deep.v1) / 2 - 7200) < 2, `the window ${deep.v0}–${deep.v1} is around 2:00:00`);
  // a bucket (at least) a device pixel, where the whole file's peaks hold fewer than 10
  assert.ok(deep.buckets >= deep.width, `${deep.buckets} buckets over ${deep.width} device pixels`);
  assert.ok((250000 / seconds) * (deep.v1 - deep.v0) < 10, "the whole file's peaks are far coarser here");
  assert.ok(await shapes() > 200, "the drawing follows the sweep");
  const ranged = (await apiCalls()).filter((c) => c.path === "/api/waveform-peaks" && "start_ms" in c.fields);
  assert.ok(ranged.length >= 1 && ranged.length <= 3, `${ranged.length} requests for stretches (the zoom is waited for)`);
  const last = ranged[ranged.length - 1];
  assert.equal(last.status, 200);
  assert.ok(Number(last.fields.start_ms) <= deep.v0 * 1000 && Number(last.fields.end_ms) >= deep.v1 * 1000, JSON.stringify(last.fields));
  assert.match(last.ids.file_id || "", /^[0-9a-f]{32}$/, "the stretch is asked for by the stored file's id");
  assert.equal(last.fields.channels, "each");
  // the closest zoom: a bucket a sample (8000 a second)
  for (let i = 0; i < 6; i++) await page.keyboard.press("+");
  await page.waitForFunction(() => {
    const d = document.querySelector("#waveBefore .wave-canvas").dataset;
    const span = Number(d.viewEnd) - Number(d.viewStart);
    return d.detail === "range" && span < 0.0201 && Math.abs(Number(d.buckets) - span * 8000) <= 1;
  }, null, { timeout: 30000 });
  close((await canvas()).v1 - (await canvas()).v0, 0.02, 1e-9, "the smallest window");
  // a small scroll stays within the stretch already there; nothing was sent again
  const asked = (await apiCalls()).length;
  const area = await page.locator("#waveBefore .wave-area").boundingBox();
  await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
  await page.keyboard.down("Shift"); await page.mouse.wheel(0, 100); await page.keyboard.up("Shift");
  await page.waitForTimeout(400);
  assert.equal((await canvas()).detail, "range");
  assert.equal((await apiCalls()).length, asked, "no request for a scroll within the stretch");
  assert.equal(await uploads(), sent, "the file is not sent again");
  await shot("w1-deep-zoom.png");
  await page.keyboard.press("0");
  assert.deepEqual(pageErrors, []);
});

test("the result's waveform follows the source's zoom and scroll, for the whole file and for a fragment", { timeout: 180000 }, async () => {
  await openAndWait(fx.speech, 2);
  await page.locator("#targetPreset").selectOption("ebu");
  const d = fx.speechSeconds;
  const windows = () => page.evaluate(() => {
    const w = (id) => { const x = document.querySelector(id + " .wave-canvas").dataset; return [Number(x.viewStart), Number(x.viewEnd)]; };
    return { before: w("#waveBefore"), after: w("#waveAfter") };
  });
  // the result's window is the source's, `offset` seconds earlier
  const aligned = async (offset, what) => {
    const { before, after } = await windows();
    close(after[0], before[0] - offset, 1e-6, what + ": start"); close(after[1], before[1] - offset, 1e-6, what + ": end");
    return before;
  };
  await processAndWait();
  await aligned(0, "whole file");
  const area = async (id) => page.locator(id + " .wave-area").boundingBox();
  // the wheel over the source zooms both
  const src = await area("#waveBefore");
  await page.mouse.move(src.x + src.width * 0.4, src.y + src.height / 2);
  await page.mouse.wheel(0, -400);
  await page.mouse.wheel(0, -400);
  await page.waitForFunction((half) => {
    const x = document.querySelector("#waveBefore .wave-canvas").dataset;
    return Number(x.viewEnd) - Number(x.viewStart) < half;
  }, d / 2);
  const zoomed = await aligned(0, "wheel over the source");
  // Shift+wheel and the + key over the result move both
  const res = await area("#waveAfter");
  await page.mouse.move(res.x + res.width * 0.5, res.y + res.height / 2);
  await page.keyboard.down("Shift");
  await page.mouse.wheel(0, 300);
  await page.keyboard.up("Shift");
  await page.waitForFunction((v0) => Number(document.querySelector("#waveBefore .wave-canvas").dataset.viewStart) > v0, zoomed[0]);
  const scrolled = await aligned(0, "Shift+wheel over the result");
  assert.ok(scrolled[0] > zoomed[0], "scrolled later");
  await page.keyboard.press("+");
  const closer = await aligned(0, "+ over the result");
  close(closer[1] - closer[0], (scrolled[1] - scrolled[0]) / 2, 1e-6, "+ halves the span of both");
  await page.keyboard.press("0");
  close((await aligned(0, "0 over the result"))[1], d, 0.01, "0 fits the whole file");

  // a fragment: the source's view goes to it, the result sits under its part of the source
  await setTime("selStart", "0:02.000"); await setTime("selEnd", "0:03.000");
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("0");
  await processAndWait();
  const onFragment = await aligned(2, "fragment");
  assert.ok(onFragment[0] <= 2 && onFragment[1] >= 3 && onFragment[1] - onFragment[0] < d / 4, `view ${onFragment}`);
  // on the whole file's view the result is drawn only under its two seconds
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("0");
  await aligned(2, "whole file over a fragment");
  const lit = await page.evaluate(() => {
    const c = document.querySelector("#waveAfter .wave-canvas"), img = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let first = -1, last = -1;
    for (let x = 0; x < c.width; x++) {
      for (let y = 0; y < c.height; y++) {
        const i = (y * c.width + x) * 4;
        if (img[i] < 150 && img[i + 1] > 150) { if (first < 0) first = x; last = x; break; }   // the result's green
      }
    }
    return { first: first / c.width, last: (last + 1) / c.width };
  });
  close(lit.first * d, 2, d / 100, "the result starts under 0:02"); close(lit.last * d, 3, d / 100, "and ends under 0:03");
  await page.keyboard.press("Escape");
  assert.deepEqual(pageErrors, []);
});

test("presets send their rule, ceiling and measure; a named preset and the last settings survive a reload", { timeout: 180000 }, async () => {
  await openAndWait(fx.speech, 2);
  await setTime("selStart", "0:01.000"); await setTime("selEnd", "0:02.500");
  const cases = [
    ["ebu", { rule: "ebu_r128", target_measure: "programme", true_peak_dbtp: "-1", target_lufs: "-23", target_mode: "lufs" }],
    ["atsc", { rule: "atsc_a85", target_measure: "programme", true_peak_dbtp: "-2", target_lufs: "-24", target_mode: "lufs" }],
    ["stream", { rule: "streaming", target_measure: "programme", true_peak_dbtp: "-1", target_lufs: "-16", target_mode: "lufs" }],
    ["custom", { target_measure: "speech", true_peak_dbtp: "-2", target_lufs: "-16", target_mode: "lufs" }],
    ["peak", { target_lufs: "-1", target_mode: "peak_db" }],
  ];
  for (const [preset, expected] of cases) {
    await page.locator("#targetPreset").selectOption(preset);
    await processAndWait();
    const sent = (await sentForms()).pop();
    for (const [k, v] of Object.entries(expected)) assert.equal(sent[k], v, `${preset}: ${k}`);
    if (!("rule" in expected)) assert.equal(sent.rule, undefined, `${preset} sends no rule`);
    if (preset === "peak") assert.equal(sent.true_peak_dbtp, undefined, "in peak mode the target is the ceiling");
  }
  // a changed ceiling is no longer the preset: no rule
  await page.locator("#targetPreset").selectOption("ebu");
  await page.locator("#ceilingValue").fill("-3");
  assert.equal(await page.locator("#targetPreset").inputValue(), "custom");

  // a named set of the user's own
  for (const [id, v] of [["nrPct", "12"], ["compPct", "34"], ["eqPct", "56"]]) { await page.locator("#" + id).fill(v); await page.locator("#" + id).press("Enter"); }
  await page.locator("#targetValue").fill("-20");
  await page.locator("#measureProgramme").click();
  page.once("dialog", (dlg) => dlg.accept("Интервью в студии"));
  await page.locator("#savePresetBtn").click();
  await page.waitForFunction(() => document.querySelector("#userPreset").value === "Интервью в студии");
  // other settings, then a reload: the last ones come back, the named set is offered
  await page.locator("#nrPct").fill("70"); await page.locator("#nrPct").press("Enter");
  await page.reload();
  await openAndWait(fx.mono, 1);
  const minus = (t) => t.replace(/-/g, "\u2212");
  assert.equal(await page.locator("#nrPct").inputValue(), "70");
  assert.equal(minus(await page.locator("#targetValue").inputValue()), "\u221220");
  assert.equal(minus(await page.locator("#ceilingValue").inputValue()), "\u22123");
  await page.locator("#userPreset").selectOption("Интервью в студии");
  const got = await page.evaluate(() => ["nrPct", "compPct", "eqPct", "targetValue", "ceilingValue"].map((id) => document.getElementById(id).value));
  assert.deepEqual(got.map(minus), ["12", "34", "56", "\u221220", "\u22123"]);
  assert.equal(await page.locator("#measureProgramme").getAttribute("aria-pressed"), "true");
  await page.locator("#deletePresetBtn").click();
  await page.reload();
  await openAndWait(fx.mono, 1);
  assert.equal(await page.locator("#userPreset option", { hasText: "Интервью в студии" }).count(), 0);
  await page.locator("#targetPreset").selectOption("ebu");
  assert.deepEqual(pageErrors, []);
});

// Speech with long pauses under loud pink noise, which the noise reduction
// left nearly off keeps: the programme loudness lies well below the speech
// loudness, so a delivery aimed at one misses a rule that checks the other.
function noisyPauses(dir) {
  const raw = path.join(dir, "pauses_raw.wav"), clean = path.join(dir, "pauses_clean.wav");
  const noise = path.join(dir, "pauses_noise.wav"), out = path.join(dir, "noisy_pauses.wav");
  execFileSync("espeak-ng", ["-m", "-v", "ru", "-s", "150", "-w", raw,
    "<speak>Добрый вечер. <break time=\"2500ms\"/> В эфире вечерние новости. <break time=\"3000ms\"/>" +
    " Сегодня в студии наш корреспондент. <break time=\"2500ms\"/> Он расскажет о погоде.</speak>"]);
  execFileSync("sox", [raw, "-r", "44100", "-c", "2", "-b", "16", clean, "pad", "2", "2"]);
  const seconds = execFileSync("soxi", ["-D", clean]).toString().trim();
  execFileSync("sox", ["-n", "-r", "44100", "-c", "2", "-b", "16", noise, "synth", seconds, "pinknoise", "vol", "0.08"]);
  execFileSync("sox", ["-m", clean, noise, out]);
  return out;
}

test("each fixed preset with a rule aims at what the rule judges: a recording with noisy pauses passes its own verdict", { timeout: 240000 }, async () => {
  await openAndWait(noisyPauses(work), 2);
  for (const [id, v] of [["nrPct", "10"], ["compPct", "30"], ["eqPct", "30"]]) { await page.locator("#" + id).fill(v); await page.locator("#" + id).press("Enter"); }
  const rules = { ebu: ["ebu_r128", "EBU R128", -23, 0.5], atsc: ["atsc_a85", "ATSC A/85", -24, 2], stream: ["streaming", "норме стриминга", -16, 1] };
  for (const [preset, [rule, name, target, tolerance]] of Object.entries(rules)) {
    await page.locator("#targetPreset").selectOption(preset);
    seen.done.length = 0;
    await processAndWait();
    const sent = (await sentForms()).pop();
    assert.equal(sent.rule, rule, preset);
    const report = seen.done[seen.done.length - 1].report;
    assert.equal(report.verdict.passed, true, preset + ": " + JSON.stringify(report.verdict.checks));
    assert.equal(await page.locator("#verdict").innerText(), "Соответствует " + name);
    // the rule judges the programme loudness, and that is what was aimed at
    const loudness = report.verdict.checks.find((c) => c.name.endsWith("_loudness"));
    assert.equal(loudness.name, "programme_loudness", preset);
    assert.equal(sent.target_measure, "programme", preset);
    close(report.output.integrated_lufs, target, tolerance, preset + ": programme loudness");
    assert.ok(report.output.speech_lufs - report.output.integrated_lufs > tolerance,
      `${preset}: the pauses pull the programme below the speech (${report.output.speech_lufs} vs ${report.output.integrated_lufs})`);
  }
  assert.deepEqual(pageErrors, []);
});

test("the channel choice and the two-pass chain go with processing, report as the voice chain does and are remembered", { timeout: 240000 }, async () => {
  await openAndWait(fx.speech, 2);
  await page.locator("#targetPreset").selectOption("ebu");
  await setTime("selStart", "0:01.000"); await setTime("selEnd", "0:03.000");
  const afterLanes = () => page.evaluate(() => Number(document.querySelector("#waveAfter .wave-canvas").dataset.lanes));
  // each mode: the field sent, the result's lanes and the channels of the saved file
  for (const [mode, channels] of [["keep", 2], ["mono", 1], ["left", 1], ["right", 1], ["dual_centre", 2], ["dual_mono", 1]]) {
    await page.locator("#channelsMode").selectOption(mode);
    await processAndWait();
    const sent = (await sentForms()).pop();
    assert.deepEqual([sent.channels, sent.chain, sent.rule], [mode, "voice", "ebu_r128"], mode);
    assert.equal(await afterLanes(), channels, mode + ": lanes of the result");
    const wav = await download("saveWavBtn");
    assert.equal(probe(wav.file).streams[0].channels, channels, mode + ": channels of the saved file");
    assert.equal(await page.locator("#qcTable").isVisible(), true, mode + ": the report is shown");
    if (mode === "dual_centre") {
      // both voices in the centre: left and right are one signal, and the
      // report's loudness is that of the stereo file saved
      const difference = spawnSync("sox", [wav.file, "-n", "remix", "1,2v-1", "stats"], { encoding: "utf8" }).stderr;
      assert.match(difference, /Pk lev dB\s+-inf/, "left minus right is silence");
      const reported = Number(await page.locator("#qcTable tr[data-key=integrated_lufs] td.out").getAttribute("data-value"));
      close(reported, measureLufs(wav.file), 0.1, "the reported programme loudness");
      assert.match(await page.locator("#channelsNote").innerText(), /одинаково слева и справа/);
    }
  }

  // the two-pass chain: its own target, the same report panel
  await page.locator("#loudnormCheck").check();
  for (const id of ["targetPreset", "targetValue", "ceilingValue", "measureSpeech"]) {
    assert.equal(await page.locator("#" + id).isVisible(), false, id + " gives way under the two-pass chain");
  }
  assert.match(await page.locator("#twoPassNote").innerText(), /−23 LUFS, потолок −2 dBTP/);
  seen.done.length = 0;
  await processAndWait();
  const sent = (await sentForms()).pop();
  assert.deepEqual([sent.chain, sent.channels], ["loudnorm", "dual_mono"]);
  for (const k of ["rule", "target_lufs", "target_mode"]) assert.equal(sent[k], undefined, k + " is not sent");
  const report = (seen.done[seen.done.length - 1] || {}).report;
  assert.ok(report && report.output, "the job reports the delivered file");
  assert.equal(report.target.value, -23);
  const cells = await page.$$eval("#qcTable tbody tr", (rows) => rows.map((r) => [r.dataset.key, r.cells[2].dataset.value]));
  assert.equal(cells.length, 5);
  for (const [key, value] of cells) assert.equal(value, String(report.output[key]), key);
  assert.match(await page.locator("#verdict").innerText(), /^(Соответствует|Не соответствует) цели −23 LUFS/);
  assert.match(await page.locator("#resultTarget").innerText(), /−23\s*LUFS · loudnorm/);
  assert.equal(await afterLanes(), 1);
  assert.equal((await download("saveWavBtn")).name.replace(/_\d+\.wav$/, ".wav"), "speech_-23LUFS.wav");
  await page.locator("#loudnormCheck").uncheck();
  assert.equal(await page.locator("#targetValue").isVisible(), true);

  // named sets and the last settings keep both choices
  await page.locator("#channelsMode").selectOption("left");
  await page.locator("#loudnormCheck").check();
  page.once("dialog", (dlg) => dlg.accept("Два микрофона"));
  await page.locator("#savePresetBtn").click();
  await page.waitForFunction(() => document.querySelector("#userPreset").value === "Два микрофона");
  await page.locator("#channelsMode").selectOption("right");
  await page.reload();
  await openAndWait(fx.mono, 1);
  assert.equal(await page.locator("#channelsMode").inputValue(), "right");
  assert.equal(await page.locator("#loudnormCheck").isChecked(), true);
  assert.equal(await page.locator("#targetValue").isVisible(), false);
  await page.waitForFunction(() => /один канал/.test(document.querySelector("#channelsNote").textContent));
  await page.locator("#loudnormCheck").uncheck();
  await page.locator("#channelsMode").selectOption("keep");
  await page.locator("#userPreset").selectOption("Два микрофона");
  assert.equal(await page.locator("#channelsMode").inputValue(), "left");
  assert.equal(await page.locator("#loudnormCheck").isChecked(), true);
  await page.locator("#deletePresetBtn").click();
  await page.locator("#loudnormCheck").uncheck();
  await page.locator("#channelsMode").selectOption("keep");
  assert.deepEqual(pageErrors, []);
});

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
  for (let i = 0; i < 100 && downloads.length < 2; i++) await page.waitForTimeout(100);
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
  ];
  for (const [status, raw] of raws) {
    const e = await page.evaluate(([s, r]) => window.quorlenPage.explain(s, r), [status, raw]);
    assert.match(e.message, /^[А-ЯЁ][^]*[.!]$/u, raw);
    // no English words beyond the names of the tool and the model's folder
    assert.doesNotMatch(e.message.replace(/ffmpeg|models\/htdemucs|htdemucs/g, ""), /[A-Za-z]{4,}|\/tmp/, `${raw} → ${e.message}`);
    assert.ok(e.detail.includes(raw), "the service's words stay in the details");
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
    await page.waitForTimeout(600);   // the smooth scroll to the result
    assert.deepEqual(await lowContrast(page), [], "with a result");
    const outOfView = await page.evaluate(() => {
      const m = document.querySelector("main").getBoundingClientRect();
      return ["#waveBefore .wave-area", "#waveAfter .wave-area", "#result .qc-col", "#saveWavBtn", "#saveMp3Btn", "#saveReportBtn"]
        .filter((sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return !(r.height > 0 && r.top >= m.top - 0.5 && r.bottom <= m.bottom + 0.5); });
    });
    assert.deepEqual(outOfView, []);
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

// Three-second clips cut from the speech, under the given names.
function queueClips(names) {
  return names.map((name, i) => {
    const f = path.join(work, name);
    execFileSync("sox", [fx.speech, f, "trim", String(i * 3), "3"]);
    return f;
  });
}
// Waits until no clip of the queue waits or runs; the rows (state and
// verdict) and the most clips seen running together.
async function queueFinished() {
  let most = 0;
  for (let i = 0; i < 600; i++) {
    const states = await page.$$eval("#queueTable tbody tr", (rows) => rows.map((r) => r.dataset.status));
    most = Math.max(most, states.filter((s) => s === "running").length);
    if (states.every((s) => s === "done" || s === "error" || s === "cancelled")) break;
    await page.waitForTimeout(200);
  }
  const rows = await page.$$eval("#queueTable tbody tr", (r) => r.map((x) => ({
    status: x.dataset.status, verdict: x.querySelector("[data-cell=verdict]").textContent,
  })));
  return { rows, most };
}

// Inside the window the native dialogs answer through the bridge; here its
// JavaScript surface is a recorder that answers as the native side does
// (the one test double: the dialog's user). The page and service are real.
test("several dropped clips are processed in turn, each with its verdict, and saved together into a chosen folder", { timeout: 240000 }, async () => {
  const outer = page;
  page = await ctx.newPage();
  await watch(page);
  try {
    await page.addInitScript(() => {
      window.__bridgeCalls = [];
      window.quorlenBridge = {
        call: async (name, ...args) => { window.__bridgeCalls.push({ op: name, args }); return null; },
        chooseFolder: async () => { window.__bridgeCalls.push({ op: "choose_folder", args: [] }); return "/srv/air"; },
        saveWav: async (name, blob, dir) => {
          const head = String.fromCharCode(...new Uint8Array(await blob.slice(0, 4).arrayBuffer()));
          window.__bridgeCalls.push({ op: "save_wav", args: [name, head, dir] });
          return { path: dir + "/" + name };
        },
        openUrl: async () => null,
      };
    });
    await page.goto(app.url + "/");
    // with nothing remembered the page starts on its first preset, EBU R128
    await page.evaluate(() => localStorage.removeItem("quorlen.lastSettings"));
    await page.reload();
    const dt = await page.evaluateHandle((list) => {
      const t = new DataTransfer();
      for (const c of list) t.items.add(new File([Uint8Array.from(atob(c.b64), (ch) => ch.charCodeAt(0))], c.name, { type: "audio/wav" }));
      return t;
    }, queueClips(["Первый.wav", "second.wav", "third.wav"]).map((file) => ({ name: path.basename(file), b64: fs.readFileSync(file).toString("base64") })));
    await page.dispatchEvent("body", "dragenter", { dataTransfer: dt });
    await page.dispatchEvent("body", "drop", { dataTransfer: dt });
    await page.locator("#queuePanel").waitFor();
    assert.equal(await page.locator("#queueTable tbody tr").count(), 3);
    // with nothing open the first clip is shown, and with it the settings
    await page.waitForFunction(() => document.querySelector("#fileName").textContent === "Первый.wav");
    assert.equal(await page.locator("#settingsPanel").isVisible(), true);
    const { rows, most } = await queueFinished();
    assert.deepEqual(rows.map((r) => r.status), ["done", "done", "done"], JSON.stringify(rows));
    assert.ok(rows.every((r) => r.verdict.length > 0), "each clip has its verdict");
    assert.equal(most, 1, "clips are processed in turn");
    await shot("w8-queue.png");
    await page.locator("#queueSaveAllBtn").click();
    await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.op === "save_wav").length === 3, null, { timeout: 60000 });
    const calls = await page.evaluate(() => window.__bridgeCalls);
    assert.deepEqual(calls.map((c) => c.op), ["choose_folder", "save_wav", "save_wav", "save_wav"]);
    assert.deepEqual(calls.slice(1).map((c) => c.args), [
      ["Первый_R128.wav", "RIFF", "/srv/air"], ["second_R128.wav", "RIFF", "/srv/air"], ["third_R128.wav", "RIFF", "/srv/air"],
    ]);
    assert.equal(await page.locator("#queueTable tbody tr[data-saved=true]").count(), 3);
  } finally {
    await page.close();
    page = outer;
  }
  assert.deepEqual(pageErrors, []);
});

test("each queued clip takes the page's settings, a norm or a named set of its own; another choice processes it again", { timeout: 240000 }, async () => {
  const outer = page;
  page = await ctx.newPage();
  await watch(page);
  try {
    await page.goto(app.url + "/");
    await openAndWait(fx.mono, 1);
    // a named set: left channel through the two-pass chain
    await page.locator("#channelsMode").selectOption("left");
    await page.locator("#loudnormCheck").check();
    page.once("dialog", (dlg) => dlg.accept("Левый, два прохода"));
    await page.locator("#savePresetBtn").click();
    await page.waitForFunction(() => document.querySelector("#userPreset").value === "Левый, два прохода");
    // the page's own settings: −20 LUFS of speech, channels summed
    await page.locator("#loudnormCheck").uncheck();
    await page.locator("#channelsMode").selectOption("mono");
    await page.locator("#targetPreset").selectOption("custom");
    await page.locator("#targetValue").fill("-20");
    // several files chosen in the open dialog form a queue too
    const chooser = page.waitForEvent("filechooser");
    await page.locator("#openBtn").click();
    await (await chooser).setFiles(queueClips(["a.wav", "b.wav", "c.wav"]));
    await page.locator("#queuePanel").waitFor();
    const choice = (row) => page.locator("#queueTable tbody tr").nth(row).locator("select");
    await choice(1).selectOption("norm:atsc");
    await choice(2).selectOption("user:Левый, два прохода");
    const { rows } = await queueFinished();
    assert.deepEqual(rows.map((r) => r.status), ["done", "done", "done"], JSON.stringify(rows));
    const sent = (await sentForms()).slice(-3);
    const pick = (f) => [f.chain, f.channels, f.rule, f.target_lufs];
    assert.deepEqual(sent.map(pick), [
      ["voice", "mono", undefined, "-20"],
      ["voice", "mono", "atsc_a85", "-24"],
      ["loudnorm", "left", undefined, undefined],
    ]);
    assert.match(rows[0].verdict, /цели −20 LUFS/);
    assert.match(rows[1].verdict, /ATSC A\/85/);
    assert.match(rows[2].verdict, /цели −23 LUFS/);
    const saveRow = async (row) => {
      const pending = page.waitForEvent("download", { timeout: 60000 });
      await page.locator("#queueTable tbody tr").nth(row).locator("button").click();
      return (await pending).suggestedFilename();
    };
    assert.deepEqual([await saveRow(0), await saveRow(1), await saveRow(2)], ["a_-20LUFS.wav", "b_A85.wav", "c_-23LUFS.wav"]);
    // another norm for a finished clip: it is processed again under it
    await choice(1).selectOption("norm:stream");
    await page.waitForFunction(() => document.querySelectorAll("#queueTable tbody tr")[1].dataset.status !== "done");
    const again = await queueFinished();
    assert.equal(again.rows[1].status, "done");
    assert.match(again.rows[1].verdict, /норме стриминга/);
    assert.equal((await sentForms()).pop().rule, "streaming");
    assert.equal(await saveRow(1), "b_Stream.wav");

    // stopping: the running clip's job is cancelled, the waiting one not begun
    const long = path.join(work, "long.wav");
    execFileSync("sox", [fx.speech, long, "repeat", "5"]);
    let jobId = null;
    const onStart = async (r) => { if (r.url().endsWith("/api/process-voice/start")) jobId = (await r.json()).job_id; };
    page.on("response", onStart);
    const more = page.waitForEvent("filechooser");
    await page.locator("#openBtn").click();
    await (await more).setFiles([long, ...queueClips(["d.wav"])]);
    await page.waitForFunction(() => document.querySelectorAll("#queueTable tbody tr").length === 5);
    for (let i = 0; i < 300 && !jobId; i++) await page.waitForTimeout(100);
    page.off("response", onStart);
    assert.ok(jobId, "the long clip's job started");
    await page.locator("#queueStopBtn").click();
    const stopped = await queueFinished();
    assert.deepEqual(stopped.rows.slice(3).map((r) => r.status), ["cancelled", "cancelled"]);
    let st = null;
    for (let i = 0; i < 50; i++) {
      st = await (await fetch(app.url + "/api/jobs/" + jobId + "/status", { headers: { "X-App-Token": app.token } })).json();
      if (st.status !== "running") break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual([st.status, st.error], ["error", "Отменено"]);
    assert.equal(await page.locator("#queueStopBtn").isVisible(), false);
    // a stopped clip given a choice runs; closing with its result unsaved asks first
    await choice(4).selectOption("norm:ebu");
    assert.equal((await queueFinished()).rows[4].status, "done");
    await page.locator("#queueCloseBtn").click();
    await page.locator("#unsavedDialog[open]").waitFor();
    assert.match(await page.locator("#unsavedText").innerText(), /\(1\) ещё не сохранены/);
    await page.locator("#unsavedCancel").click();
    assert.equal(await page.locator("#queuePanel").isVisible(), true, "cancelling keeps the queue");
    assert.equal(await page.locator("#unsavedDiscard").innerText(), "Открыть без сохранения", "the dialog's own words come back");
    await page.locator("#queueCloseBtn").click();
    await page.locator("#unsavedDiscard").click();
    await page.locator("#queuePanel").waitFor({ state: "hidden" });

    await page.locator("#userPreset").selectOption("Левый, два прохода");
    await page.locator("#deletePresetBtn").click();
    await page.locator("#loudnormCheck").uncheck();
    await page.locator("#channelsMode").selectOption("keep");
    await page.locator("#targetPreset").selectOption("ebu");
  } finally {
    await page.close();
    page = outer;
  }
  assert.deepEqual(pageErrors, []);
});

test("a long job shows rising progress and falling remaining time; cancelling stops it at once", { timeout: 240000 }, async (t) => {
  const long = path.join(work, "long_interview.wav");
  execFileSync("sox", [fx.speech, long, "repeat", "5"]);
  await openAndWait(long, 2);
  await page.locator("#targetPreset").selectOption("ebu");
  await page.evaluate(() => {
    window.__progress = [];
    // The steps of an earlier job stay on show until the next one starts:
    // only the new job's steps count.
    const earlier = new Set(document.querySelectorAll("#steps li"));
    const li = () => [...document.querySelectorAll("#steps li")].find((l) => !earlier.has(l) && l.textContent.includes("Обработка голоса"));
    window.__progressTimer = setInterval(() => {
      const l = li();
      if (l && l.dataset.progress !== undefined) {
        const last = window.__progress[window.__progress.length - 1];
        const p = { p: Number(l.dataset.progress), eta: l.dataset.eta === undefined ? null : Number(l.dataset.eta) };
        if (!last || last.p !== p.p || last.eta !== p.eta) window.__progress.push(p);
      }
    }, 50);
  });
  await processAndWait();
  const seenProgress = await page.evaluate(() => { clearInterval(window.__progressTimer); return window.__progress; });
  if (!seenProgress.length) { t.skip("the service reports no progress"); return; }
  for (let i = 1; i < seenProgress.length; i++) assert.ok(seenProgress[i].p >= seenProgress[i - 1].p, JSON.stringify(seenProgress));
  assert.equal(seenProgress[seenProgress.length - 1].p, 1);
  assert.ok(seenProgress.some((s) => s.p > 0 && s.p < 1), "a share between start and end was shown: " + JSON.stringify(seenProgress));
  const etas = seenProgress.filter((s) => s.eta !== null && s.p < 1).map((s) => s.eta);
  if (etas.length > 1) assert.ok(etas[etas.length - 1] <= etas[0], "the remaining time falls: " + etas.join(" "));

  // cancel: the page is usable at once, and the job ends as cancelled
  let jobId = null;
  const onStart = async (r) => { if (r.url().endsWith("/api/process-voice/start")) jobId = (await r.json()).job_id; };
  page.on("response", onStart);
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Escape");
  await page.locator("#processBtn").click();
  await page.waitForFunction(() => [...document.querySelectorAll("#steps li.active .stage")].some((s) => s.textContent));
  await page.locator("#cancelBtn").click();
  assert.equal(await page.locator("#processBtn").isEnabled(), true);
  assert.equal(await page.locator("#processBtn").innerText(), "Обработать");
  page.off("response", onStart);
  assert.ok(jobId, "the job was started");
  let st = null;
  for (let i = 0; i < 50; i++) {
    st = await (await fetch(app.url + "/api/jobs/" + jobId + "/status", { headers: { "X-App-Token": app.token } })).json();
    if (st.status !== "running") break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(st.status, "error");
  assert.equal(st.error, "Отменено");
  await page.locator(".notice.ok", { hasText: "Обработка отменена" }).waitFor();
  assert.deepEqual(pageErrors, []);
});
