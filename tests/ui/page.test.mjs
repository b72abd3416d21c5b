// The page in Debian's chromium against the real application: open, look,
// select, suggest, process, compare, export, put back into a video, save
// through the window's bridge, and recover from a file that is not audio.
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
const { shot, openFile: openViaButton, setTime, download, runsEnded, processAndWait, waveDrawn } = pageActions(() => page, () => work);

const timeOf = (t) => t.split(":").reduce((acc, p) => acc * 60 + Number(p), 0);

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
  // what is wrong with the file, as the service words it
  assert.equal(await err.locator(".text").innerText(),
               "Файл не удалось прочитать как аудио или видео: это не аудио- или видеофайл, либо он повреждён.");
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
    const runs = await runsEnded();
    await page.locator("#processBtn").click();
    await page.locator("#cancelBtn").click();
    await page.locator(".notice.ok", { hasText: "Обработка отменена" }).waitFor();
    assert.equal(await page.locator("#processBtn").isEnabled(), true);
    assert.equal(await page.locator("#processBtn").innerText(), "Обработать");
    // the abandoned run, which goes on in the page until its step in flight
    // has come back, has ended
    await page.waitForFunction((n) => Number(document.querySelector("#runPanel").dataset.runs || 0) > n, runs, { timeout: 120000 });
    assert.match(await page.locator("#afterHint").innerText(), /0:01\.000–0:03\.000/);
    assert.equal(await page.locator("#steps li.active").count(), 0);
  } finally {
    await page.close();
    page = outer;
  }
  assert.deepEqual(pageErrors, []);
});
