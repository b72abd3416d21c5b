// The page in Debian's chromium against the real application: open, look,
// select, suggest, process, compare, export, put back into a video, and
// recover from a file that is not audio.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  isolationModelInstalled, probe, measureLufs, samplePeakDb, videoPacketHashes, ruNumber, openSession, closeSession,
  pageActions,
} from "./harness.mjs";

// The engine's stages as the page words them.
const ENGINE_STAGES = [
  "Чтение записи…", "Поиск речи в записи…", "Измерение фонового шума…",
  "Предварительное выравнивание уровня…", "Шумоподавление, компрессия и тембр…",
  "Измерение громкости после обработки…", "Измерение пиков после обработки…", "Ограничение пиков…",
];

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { shot, openFile: openViaButton, setTime, download, runsEnded, processAndWait } = pageActions(() => page, () => work);

const timeOf = (t) => t.split(":").reduce((acc, p) => acc * 60 + Number(p), 0);

async function waveDrawn(id) {
  await page.waitForFunction((sel) => Number(document.querySelector(sel).dataset.columns) > 0,
    `#${id} .wave-canvas`, { timeout: 30000 });
}
// Records every stage text and heartbeat line the page shows while a job runs.
async function recordProgress() {
  await page.evaluate(() => {
    window.__seen = { stages: new Set(), heartbeat: new Set(), elapsed: new Set() };
    const note = () => {
      for (const s of document.querySelectorAll("#steps .stage")) if (s.textContent) window.__seen.stages.add(s.textContent);
      for (const s of document.querySelectorAll("#steps .elapsed")) if (s.textContent) window.__seen.elapsed.add(s.textContent);
      const hb = document.querySelector("#heartbeat").textContent;
      if (hb) window.__seen.heartbeat.add(hb);
    };
    new MutationObserver(note).observe(document.querySelector("#runPanel"), { subtree: true, childList: true, characterData: true });
  });
}
const seen = () => page.evaluate(() => ({
  stages: [...window.__seen.stages], heartbeat: [...window.__seen.heartbeat], elapsed: [...window.__seen.elapsed],
}));

before(async () => {
  session = await openSession("quorlen-ui-", { pageErrors });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

test("a file that is not audio is reported and the page keeps working", { timeout: 90000 }, async () => {
  await page.waitForSelector("#emptyState:not([hidden])");
  assert.equal(await page.evaluate(() => !!window.quorlenBridge), false);
  // outside the window the page asks the service for the save folder
  await page.waitForFunction(() => document.querySelector("#folderName").textContent.includes("Загрузки"));
  await shot("01-empty.png");

  await openViaButton(fx.broken);
  const err = page.locator(".notice.error").first();
  await err.waitFor({ timeout: 30000 });
  assert.match(await err.locator(".title").innerText(), /Не удалось открыть «broken\.wav»/);
  // one Russian sentence in front, the service's own words behind "Подробности"
  const detail = await err.locator(".detail").textContent();
  assert.match(detail, /^Ответ сервиса: \S/, "the service's own message is kept");
  assert.equal(await err.locator(".detail").isVisible(), false);
  await err.locator("summary", { hasText: "Подробности" }).click();
  assert.equal(await err.locator(".detail").isVisible(), true);
  await shot("02-error.png");
  assert.equal(await page.locator("#editor").isHidden(), true);
  assert.equal(await page.locator("#openBtn").isEnabled(), true);

  // the same page opens a real recording afterwards
  await openViaButton(fx.speech);
  await waveDrawn("waveBefore");
  assert.equal(await page.locator(".notice.error").count(), 0, "the old file's message is gone");
  assert.deepEqual(pageErrors, []);
});

test("a speech recording from the waveform to exported WAV and MP3", { timeout: 240000 }, async () => {
  // waveform: drawn, sharp on a 2x screen, duration as the file's
  await waveDrawn("waveBefore");
  const canvas = await page.evaluate(() => {
    const c = document.querySelector("#waveBefore .wave-canvas");
    const g = c.getContext("2d");
    const img = g.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 3; i < img.length; i += 4) if (img[i] > 0) lit++;
    const r = document.querySelector("#waveBefore .ruler");
    return { w: c.width, cw: c.clientWidth, h: c.height, ch: c.clientHeight, lit, rw: r.width, rcw: r.clientWidth, columns: Number(c.dataset.columns) };
  });
  assert.equal(canvas.w, Math.round(canvas.cw * 2));
  assert.equal(canvas.h, Math.round(canvas.ch * 2));
  assert.equal(canvas.rw, Math.round(canvas.rcw * 2));
  assert.ok(canvas.columns > canvas.w * 0.5, "most device-pixel columns carry signal");
  assert.ok(canvas.lit > canvas.w * 10, "the waveform is painted");
  const shown = timeOf(await page.locator("#fileDuration").innerText());
  assert.ok(Math.abs(shown - fx.speechSeconds) < 0.05, `duration ${shown} vs ${fx.speechSeconds}`);
  assert.equal((await page.locator("#fileKind").textContent()), "аудио");
  assert.equal(await page.locator("#muxBtn").isHidden(), true);
  await shot("03-waveform.png");

  // suggestions fill the three controls as percentages of the analysis
  const form = new FormData();
  form.append("file", new Blob([fs.readFileSync(fx.speech)]), "speech.wav");
  const expected = await (await fetch(app.url + "/api/analyze-voice",
    { method: "POST", headers: { "X-App-Token": app.token }, body: form })).json();
  await page.locator("#nrPct").fill("5"); await page.locator("#nrPct").press("Enter");
  await page.locator("#suggestBtn").click();
  await page.waitForFunction(() => document.querySelector("#suggestNote").textContent !== "", null, { timeout: 60000 });
  for (const [id, key] of [["nrPct", "nr_amount"], ["compPct", "comp_amount"], ["eqPct", "eq_amount"]]) {
    assert.equal(await page.locator("#" + id).inputValue(), String(Math.round(expected[key] * 100)), key);
  }
  // and stay editable
  await page.locator("#eqRange").focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#eqPct").inputValue(), String(Math.round(expected.eq_amount * 100) + 1));

  // selection by dragging, then by its handle, then by typing
  const d = fx.speechSeconds;
  const area = await page.locator("#waveBefore .wave-area").boundingBox();   // before any result scrolls the page
  const xAt = (t) => area.x + (t / d) * area.width;
  await page.mouse.move(xAt(d * 0.2), area.y + 40);
  await page.mouse.down();
  await page.mouse.move(xAt(d * 0.75), area.y + 60, { steps: 8 });
  await page.mouse.up();
  let start = timeOf(await page.locator("#selStart").inputValue());
  let end = timeOf(await page.locator("#selEnd").inputValue());
  assert.ok(Math.abs(start - d * 0.2) < d * 0.01, `drag start ${start}`);
  assert.ok(Math.abs(end - d * 0.75) < d * 0.01, `drag end ${end}`);
  const handle = await page.locator("#waveBefore .handle.start").boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + 8);
  await page.mouse.down();
  await page.mouse.move(xAt(d * 0.1), handle.y + 8, { steps: 6 });
  await page.mouse.up();
  start = timeOf(await page.locator("#selStart").inputValue());
  assert.ok(Math.abs(start - d * 0.1) < d * 0.01, `handle moved start to ${start}`);
  assert.ok(Math.abs(timeOf(await page.locator("#selEnd").inputValue()) - end) < 0.002, "the other edge stays");

  // typed times; a wrong one is refused and the last good one comes back
  await setTime("selStart", "0:01.000");
  await setTime("selEnd", "2.2");
  assert.equal(await page.locator("#selEnd").inputValue(), "0:02.200");
  const selBox = await page.locator("#waveBefore .sel").boundingBox();
  assert.ok(Math.abs(selBox.x - xAt(1.0)) < 2 && Math.abs(selBox.x + selBox.width - xAt(2.2)) < 2, "the shaded range follows the typed times");
  await setTime("selEnd", "0:00.500");
  await page.locator(".notice.error", { hasText: "Начало должно быть раньше конца" }).waitFor();
  await page.waitForFunction(() => document.querySelector("#selEnd").value === "0:02.200");
  await page.locator(".notice.error .close").first().click();
  await shot("04-selection.png");

  // play the selection: starts at its start, stops at its end
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Shift+Space");
  await page.waitForFunction(() => document.querySelector("#playBtn").dataset.state === "playing");
  await page.waitForFunction(() => window.quorlenPage.audio.before.currentTime > 1.3, null, { timeout: 10000 });
  await page.waitForFunction(() => document.querySelector("#playBtn").dataset.state === "paused", null, { timeout: 10000 });
  const stoppedAt = await page.evaluate(() => window.quorlenPage.position);
  assert.ok(Math.abs(stoppedAt - 2.2) < 0.06, `fragment playback stopped at ${stoppedAt}`);
  assert.equal(await page.evaluate(() => window.quorlenPage.audio.before.paused), true);

  // the range that goes to processing, and the ATSC target
  await setTime("selStart", "0:01.000");
  await setTime("selEnd", "0:07.500");
  await page.locator("#targetPreset").selectOption("atsc");
  assert.equal(await page.locator("#targetValue").inputValue(), "\u221224");
  assert.equal(await page.locator("#targetUnit").innerText(), "LKFS");
  // an impossible target blocks processing until it is mended
  await page.locator("#targetValue").fill("-90");
  assert.match(await page.locator("#targetError").innerText(), /Допустимо от −70 до −1 LUFS/);
  assert.equal(await page.locator("#processBtn").isDisabled(), true);
  await page.locator("#targetValue").fill("-24");
  assert.equal(await page.locator("#targetPreset").inputValue(), "atsc");
  assert.equal(await page.locator("#processBtn").isEnabled(), true);

  await recordProgress();
  const runs = await runsEnded();
  await page.locator("#processBtn").click();
  await page.waitForSelector("#steps li.active", { timeout: 10000 });
  await shot("05-processing.png");
  await page.waitForFunction((n) => Number(document.querySelector("#runPanel").dataset.runs || 0) > n,
    runs, { timeout: 120000 });
  assert.equal(await page.locator("#steps li.failed").count(), 0, await page.locator("#notices").innerText());
  const progress = await seen();
  assert.ok(progress.stages.some((s) => ENGINE_STAGES.includes(s)), "an engine stage was shown: " + progress.stages.join(" | "));
  assert.ok(progress.heartbeat.some((s) => s.startsWith("Сервис отвечает")), "the heartbeat was shown");
  assert.ok(progress.elapsed.length > 0, "an elapsed time was shown");

  // the figures, plainly
  const lufsText = await page.locator("#measuredLufs").innerText();
  const gainText = await page.locator("#gainDb").innerText();
  assert.match(lufsText, /^−?\d+,\d\s*LUFS$/);
  assert.match(gainText, /^[+−]?\d+,\d\s*дБ$/);
  const measured = ruNumber(lufsText.replace("LUFS", ""));
  const gain = ruNumber(gainText.replace("дБ", ""));
  assert.ok(Math.abs(measured - Number(await page.locator("#measuredLufs").getAttribute("data-value"))) < 0.051);
  assert.ok(Math.abs(gain - Number(await page.locator("#gainDb").getAttribute("data-value"))) < 0.051);
  assert.match(await page.locator("#resultTarget").innerText(), /−24\s*LKFS · ATSC A\/85/);
  await waveDrawn("waveAfter");
  assert.match(await page.locator("#afterHint").innerText(), /0:01\.000–0:07\.500/);
  await shot("06-result.png");

  // before/after at the same moment
  const area2 = await page.locator("#waveBefore .wave-area").boundingBox();
  await page.mouse.click(area2.x + (3.2 / d) * area2.width, area2.y + 30);
  await page.waitForFunction(() => Math.abs(window.quorlenPage.position - 3.2) < 0.05);
  await page.keyboard.press("b");
  assert.equal(await page.evaluate(() => window.quorlenPage.listen), "after");
  assert.ok(Math.abs(await page.evaluate(() => window.quorlenPage.position) - 3.2) < 0.05, "the switch keeps the position");
  // the result's view lies under its part of the source: both cursors at one place
  const heads = await page.evaluate(() => ["#waveBefore", "#waveAfter"].map((v) => document.querySelector(v + " .playhead").getBoundingClientRect().left));
  assert.ok(Math.abs(heads[1] - heads[0]) < 1.5, `playheads at ${heads.join(" and ")} px`);
  await page.keyboard.press("Space");
  await page.waitForFunction(() => !window.quorlenPage.audio.after.paused && window.quorlenPage.audio.after.currentTime > 2.3, null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => window.quorlenPage.audio.before.paused), true);
  await page.keyboard.press("b");
  await page.waitForFunction(() => !window.quorlenPage.audio.before.paused, null, { timeout: 10000 });
  const ab = await page.evaluate(() => ({ before: window.quorlenPage.audio.before.currentTime, after: window.quorlenPage.audio.after.currentTime, afterPaused: window.quorlenPage.audio.after.paused }));
  assert.equal(ab.afterPaused, true);
  assert.ok(Math.abs(ab.before - (ab.after + 1.0)) < 0.3, `switched to the source at the same moment: ${JSON.stringify(ab)}`);
  await page.keyboard.press("Space");
  await page.keyboard.press("b");
  assert.equal(await page.evaluate(() => window.quorlenPage.listen), "after");
  await shot("07-after-selected.png");
  await page.keyboard.press("b");
  assert.equal(await page.evaluate(() => window.quorlenPage.listen), "before");

  // marking a range from the keyboard: cursor moves, I and O, Esc for the whole file
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("i");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("o");
  assert.equal(await page.locator("#selStart").inputValue(), "0:02.000");
  assert.equal(await page.locator("#selEnd").inputValue(), "0:03.000");
  assert.equal(await page.locator("#resultStale").isVisible(), true, "the result no longer matches the range");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#selLen").innerText(), "весь файл");

  // exports
  // named after the source and the rule
  const wav = await download("saveWavBtn");
  assert.equal(wav.name, "speech_A85.wav");
  const w = probe(wav.file).streams[0];
  assert.equal(w.codec_name, "pcm_s24le");
  assert.equal(Number(w.sample_rate), 48000);
  assert.equal(Number(w.bits_per_sample), 24);
  assert.ok(Math.abs(Number(w.duration) - 6.5) < 0.05, `WAV lasts ${w.duration}`);
  const lufs = measureLufs(wav.file);
  assert.ok(Math.abs(lufs - -24) < 2.5, `delivered loudness ${lufs} LUFS for a −24 LKFS target`);

  const mp3 = await download("saveMp3Btn");
  assert.equal(mp3.name, "speech_A85.mp3");
  const m = probe(mp3.file);
  assert.equal(m.streams[0].codec_name, "mp3");
  assert.equal(Number(m.streams[0].sample_rate), 48000);
  assert.ok(Math.abs(Number(m.streams[0].bit_rate) - 320000) < 1000, `MP3 at ${m.streams[0].bit_rate} bit/s`);
  assert.ok(Math.abs(Number(m.format.duration) - 6.5) < 0.1, `MP3 lasts ${m.format.duration}`);
  assert.deepEqual(pageErrors, []);
});

test("the sound of a dropped video is processed and put back into it", { timeout: 240000 }, async () => {
  // drop the file on the window, as from a file manager
  const bytes = fs.readFileSync(fx.clip).toString("base64");
  const dt = await page.evaluateHandle((b64) => {
    const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const t = new DataTransfer();
    t.items.add(new File([bin], "clip.mp4", { type: "video/mp4" }));
    return t;
  }, bytes);
  await page.dispatchEvent("body", "dragenter", { dataTransfer: dt });
  assert.equal(await page.locator("#dropOverlay").isVisible(), true);
  await page.dispatchEvent("body", "drop", { dataTransfer: dt });
  await page.waitForFunction(() => document.querySelector("#fileName").textContent === "clip.mp4", null, { timeout: 30000 });
  await waveDrawn("waveBefore");
  assert.equal(await page.locator("#dropOverlay").isHidden(), true);
  assert.equal(await page.locator("#fileKind").textContent(), "видео");
  assert.equal(await page.locator("#result").isHidden(), true, "the previous result is gone");
  assert.equal(await page.locator("#listenAfter").isDisabled(), true);
  const src = probe(fx.clip);
  const srcVideo = src.streams.find((s) => s.codec_type === "video");
  const srcAudio = src.streams.find((s) => s.codec_type === "audio");
  const shown = timeOf(await page.locator("#fileDuration").innerText());
  assert.ok(Math.abs(shown - Number(srcAudio.duration)) < 0.1, `sound track of ${shown} s`);

  // voice isolation first: a finished isolation, or, without its model on
  // this machine, a failed job told in plain words with the page still usable
  await setTime("selStart", "0:02.000");
  await setTime("selEnd", "0:04.000");
  await page.locator("#isolateCheck").check();
  assert.match(await page.locator("#runScope").innerText(), /с выделением голоса/);
  const runs = await runsEnded();
  await page.locator("#processBtn").click();
  await page.waitForFunction((n) => Number(document.querySelector("#runPanel").dataset.runs || 0) > n,
    runs, { timeout: 180000 });
  const isoStep = page.locator("#steps li", { hasText: "Выделение голоса" });
  if (isolationModelInstalled()) {
    assert.equal(await isoStep.getAttribute("class"), "done");
    assert.match(await page.locator("#resultMeta").innerText(), /голос выделен/);
  } else {
    assert.equal(await isoStep.getAttribute("class"), "failed");
    const err = page.locator(".notice.error", { hasText: "Обработка не выполнена" });
    await err.waitFor();
    assert.match(await err.innerText(), /Модель выделения голоса не установлена/);
    assert.match(await err.locator(".detail").textContent(), /isolation model is not installed/);
    await shot("08-isolation-error.png");
    await err.locator(".close").click();
    assert.equal(await page.locator("#processBtn").isEnabled(), true);
    assert.equal(await page.locator("#result").isHidden(), true);
  }
  await page.locator("#isolateCheck").uncheck();

  // a fragment that does not start at 0 cannot go back into the video
  await processAndWait();
  assert.equal(await page.locator("#steps li.failed").count(), 0);
  assert.equal(await page.locator("#muxBtn").isVisible(), true);
  assert.equal(await page.locator("#muxBtn").isDisabled(), true);
  assert.equal(await page.locator("#muxNote").isVisible(), true);

  // the whole sound track, in peak mode
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#resultStale").isVisible(), true, "a changed range marks the result as stale");
  await page.locator("#targetPreset").selectOption("peak");
  assert.equal(await page.locator("#targetUnit").innerText(), "dBTP");
  await processAndWait();
  assert.equal(await page.locator("#muxBtn").isEnabled(), true);
  assert.match(await page.locator("#resultTarget").innerText(), /−1\s*dBTP/);
  await shot("09-video-result.png");

  const out = await download("muxBtn");
  assert.equal(out.name, "clip_peak-1dBTP.mp4");
  const p = probe(out.file);
  assert.match(p.format.format_name, /mp4/);
  const v = p.streams.find((s) => s.codec_type === "video");
  const a = p.streams.find((s) => s.codec_type === "audio");
  assert.equal(v.codec_name, srcVideo.codec_name);
  assert.equal(v.width, srcVideo.width);
  // the picture is copied packet for packet, every one of them; a sound
  // shorter than the picture is padded to its end
  const outPackets = videoPacketHashes(out.file), srcPackets = videoPacketHashes(fx.clip);
  assert.deepEqual(outPackets, srcPackets);
  assert.equal(a.codec_name, "aac");
  assert.equal(Number(a.sample_rate), 48000);
  const whole = Math.max(Number(srcVideo.duration), Number(srcAudio.duration));
  assert.ok(Math.abs(Number(a.duration) - whole) < 0.1, `sound of ${a.duration} s for ${whole} s`);

  // peak mode really reached the sound: its sample peak sits at about -1 dBFS
  const wav = await download("saveWavBtn");
  const peak = samplePeakDb(wav.file);
  assert.ok(peak <= -0.9 && peak > -2.5, `peak ${peak} dBFS for a −1 dBFS target`);
  assert.deepEqual(pageErrors, []);
});

// Inside the window the native side answers the page's bridge calls. Here
// its JavaScript surface is replaced by a recorder that answers like the
// native side (a path, a cancelled dialog, a failed write); the page and
// the service are the real ones.
test("inside the window results are saved through the bridge, and a cancelled run changes nothing", { timeout: 120000 }, async () => {
  const outer = page;
  page = await ctx.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  try {
    await page.addInitScript(() => {
      const answers = [{ path: "/srv/air/speech_R128.wav" }, { cancelled: true }, { error: "Permission denied" }];
      window.__bridgeCalls = [];
      const record = async (op, args) => {
        const entry = { op, args: args.map((a) => (a instanceof Blob ? "<blob>" : a)) };
        const blob = args.find((a) => a instanceof Blob);
        if (blob) {
          const head = new Uint8Array(await blob.slice(0, 4).arrayBuffer());
          entry.size = blob.size; entry.head = Array.from(head);
        }
        window.__bridgeCalls.push(entry);
      };
      window.quorlenBridge = {
        call: async (name, ...args) => { await record(name, args); return null; },
        chooseFolder: async () => { await record("choose_folder", []); return "/srv/air"; },
        saveWav: async (...args) => { await record("save_wav", args.slice(0, 3)); return answers.shift(); },
        openUrl: async (url) => { await record("open_url", [url]); return null; },
      };
    });
    let downloads = 0;
    page.on("download", () => downloads++);
    await page.goto(app.url + "/");
    assert.equal(await page.locator("#chooseFolderBtn").isVisible(), false, "no result yet");
    await openViaButton(fx.speech);
    await page.locator("#targetPreset").selectOption("ebu");
    await waveDrawn("waveBefore");
    await setTime("selStart", "0:01.000");
    await setTime("selEnd", "0:03.000");
    await processAndWait();
    assert.equal(await page.locator("#chooseFolderBtn").isVisible(), true);
    await page.locator("#chooseFolderBtn").click();
    await page.waitForFunction(() => document.querySelector("#folderName").textContent === "air");

    await page.locator("#saveWavBtn").click();
    await page.locator(".notice.ok", { hasText: "Файл сохранён" }).waitFor({ timeout: 30000 });
    assert.match(await page.locator(".notice.ok", { hasText: "Файл сохранён" }).innerText(), /\/srv\/air\/speech_R128\.wav/);
    await page.locator("#saveMp3Btn").click();
    await page.locator(".notice.ok", { hasText: "Сохранение отменено" }).waitFor({ timeout: 30000 });
    await page.locator("#saveWavBtn").click();
    const err = page.locator(".notice.error", { hasText: "Не удалось сохранить «speech_R128.wav»" });
    await err.waitFor({ timeout: 30000 });
    assert.match(await err.locator(".detail").textContent(), /Permission denied/);
    await shot("10-bridge-save-error.png");

    const calls = await page.evaluate(() => window.__bridgeCalls);
    assert.deepEqual(calls.map((c) => c.op), ["choose_folder", "save_wav", "save_wav", "save_wav"]);
    const [wav, mp3] = [calls[1], calls[2]];
    assert.deepEqual(wav.args, ["speech_R128.wav", "<blob>", "/srv/air"]);
    assert.equal(String.fromCharCode(...wav.head), "RIFF");
    const expectedWavBytes = 44 + 2 * 48000 * 3 * 2;    // 2 s, 48 kHz, 24-bit, the fixture's two channels
    assert.ok(Math.abs(wav.size - expectedWavBytes) < 48000 * 3 * 2 * 0.02, `WAV of ${wav.size} bytes`);
    assert.equal(mp3.args[0], "speech_R128.mp3");
    assert.ok(String.fromCharCode(...mp3.head.slice(0, 3)) === "ID3" || (mp3.head[0] === 0xff && (mp3.head[1] & 0xe0) === 0xe0), "MP3 bytes");
    assert.equal(downloads, 0);
    // still usable after the failed save
    await page.locator("#saveMp3Btn").click();
    await page.waitForFunction(() => window.__bridgeCalls.length === 5);

    // a run given up halfway leaves the previous result in place
    await page.keyboard.press("Escape");
    await page.locator("#processBtn").click();
    await page.locator("#cancelBtn").click();
    await page.locator(".notice.ok", { hasText: "Обработка отменена" }).waitFor();
    assert.equal(await page.locator("#processBtn").isEnabled(), true);
    assert.equal(await page.locator("#processBtn").innerText(), "Обработать");
    await page.waitForTimeout(4000);   // longer than the abandoned job takes
    assert.match(await page.locator("#afterHint").innerText(), /0:01\.000–0:03\.000/);
    assert.equal(await page.locator("#steps li.active").count(), 0);
  } finally {
    await page.close();
    page = outer;
  }
  assert.deepEqual(pageErrors, []);
});

// The application window is 660×940 (620×700 at the least). At that size,
// and at the smallest one, nothing sticks out sideways, the top bar keeps the
// file's name readable without overlaps, and the main buttons are neither
// covered by the bars or messages nor out of reach of the keyboard.
const WINDOW = { width: 660, height: 940 };
const SMALLEST = { width: 620, height: 700 };

// Waits until the work area has stopped scrolling (smooth scrolls included).
async function scrollSettled(p) {
  await p.evaluate(() => new Promise((resolve) => {
    const main = document.querySelector("main");
    let last = -1, still = 0;
    const tick = () => {
      if (main.scrollTop === last) still++; else { still = 0; last = main.scrollTop; }
      if (still >= 4) resolve(); else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
}

// Everything that is wrong with the layout as the window is now: a page or
// work area wider than the window, elements reaching past its sides, parts of
// the top bar overlapping, a file name squeezed out of sight, and any of the
// given buttons covered at its centre once scrolled into view (or, with
// scroll false, where it stands).
async function layoutFaults(p, buttonIds, { scroll = true } = {}) {
  await scrollSettled(p);
  return p.evaluate(({ ids, scroll }) => {
    const faults = [];
    const name = (el) => el ? el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className && typeof el.className === "string" ? "." + el.className.trim().replace(/\s+/g, ".") : "") : "nothing";
    const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    const se = document.scrollingElement, main = document.querySelector("main");
    if (se.scrollWidth > se.clientWidth) faults.push(`page is ${se.scrollWidth} px wide in ${se.clientWidth}`);
    if (main.scrollWidth > main.clientWidth) faults.push(`work area is ${main.scrollWidth} px wide in ${main.clientWidth}`);
    const vw = document.documentElement.clientWidth;
    for (const el of document.querySelectorAll("body *")) {
      if (!shown(el) || el.closest("dialog, select")) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > vw + 0.5 || r.left < -0.5)) faults.push(`${name(el)} spans ${Math.round(r.left)}–${Math.round(r.right)} px`);
    }

    // the top bar: its parts side by side, none over another, all inside it
    const bar = document.querySelector(".topbar").getBoundingClientRect();
    if (bar.height > 60) faults.push(`the top bar is ${Math.round(bar.height)} px high: its parts wrap`);
    const parts = [...document.querySelectorAll(".topbar > *, .topbar .file-info > *")]
      .filter((el) => shown(el) && !el.classList.contains("spacer"))
      .map((el) => ({ el, r: el.getBoundingClientRect() }));
    for (const { el, r } of parts) {
      if (r.left < bar.left - 0.5 || r.right > bar.right + 0.5 || r.top < bar.top - 0.5 || r.bottom > bar.bottom + 0.5) faults.push(`${name(el)} leaves the top bar`);
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== "ellipsis") faults.push(`${name(el)} spills out of its box`);
    }
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        if (parts[i].el.contains(parts[j].el)) continue;
        const a = parts[i].r, b = parts[j].r;
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) faults.push(`${name(parts[i].el)} overlaps ${name(parts[j].el)}`);
      }
    }
    const file = document.querySelector("#fileName");
    if (shown(file)) {
      const r = file.getBoundingClientRect();
      if (file.clientWidth < Math.min(file.scrollWidth, 120)) faults.push(`the file name has only ${file.clientWidth} px`);
      if (file.scrollWidth > file.clientWidth && getComputedStyle(file).textOverflow !== "ellipsis") faults.push("a cut file name shows no ellipsis");
      const hit = document.elementFromPoint(r.left + Math.min(r.width, 40) / 2, r.top + r.height / 2);
      if (hit !== file) faults.push(`the file name is covered by ${name(hit)}`);
    }

    for (const id of ids) {
      const el = document.getElementById(id);
      if (!shown(el)) { faults.push(`#${id} is not shown`); continue; }
      if (scroll) el.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "instant" });
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(hit === el || el.contains(hit))) faults.push(`#${id} is covered by ${name(hit)}`);
      if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) faults.push(`#${id} is outside the window`);
    }
    return faults;
  }, { ids: buttonIds, scroll });
}

test("at the window's size the page fits, nothing covers its controls, and the keyboard reaches them", { timeout: 120000 }, async () => {
  const outer = page;
  page = await ctx.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  try {
    await page.setViewportSize(WINDOW);
    await page.goto(app.url + "/");
    await page.waitForSelector("#emptyState:not([hidden])");
    await page.waitForFunction(() => document.querySelector("#folderName").textContent.includes("Загрузки"));
    assert.deepEqual(await layoutFaults(page, ["openBtn", "openBtn2", "helpBtn"], { scroll: false }), []);
    await shot("11-window-empty.png");

    // a long name is cut with an ellipsis, its kind and length stay readable
    const longName = path.join(work, "Интервью главного редактора о вечернем выпуске новостей — полная версия для эфира.wav");
    fs.copyFileSync(fx.speech, longName);
    await openViaButton(longName);
    await waveDrawn("waveBefore");
    assert.equal(await page.locator("#fileName").textContent(), path.basename(longName));
    assert.ok(await page.evaluate(() => { const n = document.querySelector("#fileName"); return n.scrollWidth > n.clientWidth; }), "so long a name is cut");
    // at 940 px the whole first pass — waveform, settings, the run button — is in view at once
    assert.deepEqual(await layoutFaults(page, ["openBtn", "suggestBtn", "processBtn", "playBtn", "selAllBtn"], { scroll: false }), []);
    await shot("13-window-loaded.png");

    // from the keyboard: Tab reaches every main control in order, each
    // comes into view uncovered, and a ticked box takes the space bar
    await page.locator("#openBtn").focus();
    const order = ["openBtn"];
    for (let i = 0; i < 40 && order[order.length - 1] !== "processBtn"; i++) {
      await page.keyboard.press("Tab");
      const id = await page.evaluate(() => document.activeElement && document.activeElement.id);
      order.push(id);
      if (["suggestBtn", "isolateCheck", "processBtn"].includes(id)) {
        assert.deepEqual(await layoutFaults(page, [id], { scroll: false }), [], `focused #${id}`);
      }
      if (id === "isolateCheck") {
        await page.keyboard.press("Space");
        assert.equal(await page.locator("#isolateCheck").isChecked(), true, "the space bar ticks the focused box");
        assert.equal(await page.evaluate(() => window.quorlenPage.audio.before.paused), true, "and does not start playback");
        await page.keyboard.press("Space");
        assert.equal(await page.locator("#isolateCheck").isChecked(), false);
      }
    }
    const at = (id) => order.indexOf(id);
    for (const id of ["playBtn", "selStart", "selEnd", "suggestBtn", "nrRange", "targetPreset", "targetValue", "isolateCheck", "processBtn"]) {
      assert.ok(at(id) > 0, `Tab reaches #${id}: ${order.join(" ")}`);
    }
    assert.ok(at("suggestBtn") < at("processBtn"), "settings come before the run");

    // processing a fragment: the progress comes into view by itself
    await setTime("selStart", "0:01.000");
    await setTime("selEnd", "0:03.000");
    const runs = await runsEnded();
    await page.keyboard.press("Control+Enter");
    await page.waitForSelector("#steps li.active", { timeout: 10000 });
    await scrollSettled(page);
    await shot("14-window-processing.png");
    await page.waitForFunction((n) => Number(document.querySelector("#runPanel").dataset.runs || 0) > n, runs, { timeout: 120000 });
    assert.equal(await page.locator("#steps li.failed").count(), 0, await page.locator("#notices").innerText());
    await waveDrawn("waveAfter");
    await scrollSettled(page);
    // both waveforms, the control figures and the save buttons in view together
    const outOfView = await page.evaluate(() => {
      const m = document.querySelector("main").getBoundingClientRect();
      return ["#waveBefore .wave-area", "#waveAfter .wave-area", "#result .qc-col", "#saveWavBtn", "#saveMp3Btn", "#saveReportBtn"]
        .filter((sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return !(r.height > 0 && r.top >= m.top - 0.5 && r.bottom <= m.bottom + 0.5); });
    });
    assert.deepEqual(outOfView, [], "in view when the result arrives");
    await shot("12-window-result.png");
    const resultButtons = ["openBtn", "suggestBtn", "processBtn", "saveWavBtn", "saveMp3Btn", "listenAfter"];
    // (the run button may lie below them, the result's own buttons may not)
    assert.deepEqual(await layoutFaults(page, resultButtons, { scroll: false }).then((f) => f.filter((x) => !/#(openBtn|suggestBtn|processBtn|listenAfter) is (covered|outside)/.test(x))), []);
    assert.deepEqual(await layoutFaults(page, resultButtons), []);

    // an error message floats over the work area, which keeps room for it
    // below its content: scrolled to the end, nothing is left under it
    // (the unsaved result is given up when asked)
    await openViaButton(fx.broken);
    await page.locator("#unsavedDiscard").click();
    const err = page.locator(".notice.error").first();
    await err.waitFor({ timeout: 30000 });
    assert.equal(await page.locator("#editor").isVisible(), true, "the loaded file stays");
    await page.evaluate(() => { const m = document.querySelector("main"); m.scrollTop = m.scrollHeight; });
    await scrollSettled(page);
    const clear = await page.evaluate(() => {
      const n = document.querySelector("#notices").getBoundingClientRect();
      const content = document.querySelector("#editor").getBoundingClientRect();
      return { noticeTop: n.top, contentBottom: content.bottom };
    });
    assert.ok(clear.contentBottom <= clear.noticeTop, `content ends at ${clear.contentBottom} px, the message starts at ${clear.noticeTop} px`);
    assert.deepEqual(await layoutFaults(page, ["saveWavBtn", "saveMp3Btn"], { scroll: false }).then((f) => f.filter((x) => !/is (covered|outside)/.test(x))), []);
    await shot("15-window-error.png");
    await err.locator(".close").click();

    // the smallest window, and a wide screen
    await page.setViewportSize(SMALLEST);
    assert.deepEqual(await layoutFaults(page, resultButtons), [], "at 620×700");
    await page.evaluate(() => { document.querySelector("main").scrollTop = 0; });
    await shot("16-window-smallest.png");
    await page.setViewportSize({ width: 1440, height: 1000 });
    assert.deepEqual(await layoutFaults(page, resultButtons), [], "at 1440×1000");
  } finally {
    await page.close();
    page = outer;
  }
  assert.deepEqual(pageErrors, []);
});
