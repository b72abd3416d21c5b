// The editor's workbench in Debian's chromium against the real application:
// zoom and lanes, the result's waveform following the source's view,
// presets and their rule, the channel choice and the two-pass chain.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import {
  measureLufs, probe, openSession, closeSession, pageActions, writeSweepWav,
} from "./harness.mjs";
import { close, workbenchActions } from "./workbench_harness.mjs";

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { shot, openFile, processAndWait, setTime, download } = pageActions(() => page, () => work);
const {
  openAndWait, view, seen, sentForms, moreFixturesAndWatch,
} = workbenchActions(() => page, { openFile, pageErrors });

before(async () => {
  session = await openSession("quorlen-bench-", { prepare: moreFixturesAndWatch });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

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
test("zooming deep into a 3.5-hour recording shows the stretch's own peaks at the needed density", { timeout: 600000 }, async () => {
  const long = path.join(work, "long_take.wav"), seconds = 3.5 * 3600;
  writeSweepWav(long, { seconds, rate: 8000, from: 50, to: 1500, amplitude: 0.5 });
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
  // (the 15 key presses come in one go, as a held key repeats: pressed one
  // by one, a loaded machine may let the view rest between any two)
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.evaluate(() => {
    for (let i = 0; i < 15; i++) document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "+", bubbles: true, cancelable: true }));
  });
  const ob = await page.locator("#overview").boundingBox();
  await page.mouse.click(ob.x + ob.width * (7200 / seconds), ob.y + ob.height / 2);
  await page.waitForFunction(() => document.querySelector("#waveBefore .wave-canvas").dataset.detail === "range", null, { timeout: 120000 });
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
  }, null, { timeout: 120000 });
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
