// Each file goes to the service once: the page in Debian's chromium against
// the real application. Every request the page makes is recorded in the
// page itself (the browser does not hand a request body with a file to the
// test), with the files it carried and the ids it named.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { openSession, closeSession, pageActions, recordCalls } from "./harness.mjs";

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { openFile: openViaButton, processAndWait, download } = pageActions(() => page, () => work);

const calls = () => page.evaluate(() => window.__calls.map((c) => ({ ...c })));
const sent = (list) => list.filter((c) => c.files.length > 0);
const named = (list, route) => list.filter((c) => c.path === route);

// Until every request the page made has been answered.
async function settled() {
  await page.waitForFunction(() => window.__calls.every((c) => c.status > 0), null, { timeout: 60000 });
}
async function suggest() {
  await page.evaluate(() => { document.querySelector("#suggestNote").textContent = ""; });
  await page.locator("#suggestBtn").click();
  await page.waitForFunction(() => document.querySelector("#suggestNote").textContent !== "", null, { timeout: 60000 });
}

before(async () => {
  session = await openSession("quorlen-ui-uploads-", { pageErrors, prepare: (s) => recordCalls(s.page) });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

test("a video, its sound and each result are sent once; every other request names them by id", { timeout: 240000 }, async () => {
  await openViaButton(fx.clip);
  await page.waitForFunction(() => Number(document.querySelector("#waveBefore .wave-canvas").dataset.columns) > 0, null, { timeout: 60000 });
  // the details after opening: the source's figures and the dense peaks
  await page.waitForSelector("#srcFigures[data-values]", { timeout: 60000 });
  await page.waitForFunction(() => window.__calls.filter((c) => c.path === "/api/waveform-peaks" && c.status).length >= 2);
  await settled();
  await suggest();
  await page.locator("#targetPreset").selectOption("peak");
  await processAndWait();
  const wav = await download("saveWavBtn");
  await download("saveMp3Btn");
  const mp4 = await download("muxBtn");
  assert.ok(fs.statSync(wav.file).size > 44 && fs.statSync(mp4.file).size > 1000);

  let list = await calls();
  // Three files reached the service, each once, and only through /api/files:
  // the video, its sound track and the processed result.
  const uploads = sent(list);
  assert.deepEqual(uploads.map((c) => c.path), ["/api/files", "/api/files", "/api/files"], JSON.stringify(uploads));
  assert.equal(uploads[0].files[0].size, fs.statSync(fx.clip).size, "the video first, whole");
  assert.ok(list.every((c) => c.status > 0 && c.status < 300), "every request succeeded: " + JSON.stringify(list.filter((c) => c.status >= 300)));
  const ids = list.filter((c) => c.path === "/api/files").length;
  assert.equal(ids, 3);
  // each action named a stored file
  for (const route of ["/api/prepare-audio", "/api/waveform-peaks", "/api/measure-audio", "/api/analyze-voice",
    "/api/process-voice/start", "/api/convert-audio", "/api/mux-video"]) {
    const made = named(list, route);
    assert.ok(made.length > 0, route + " was called");
    for (const c of made) assert.ok(Object.keys(c.ids).length > 0, route + " names its file by id");
  }
  const mux = named(list, "/api/mux-video")[0];
  assert.deepEqual(Object.keys(mux.ids).sort(), ["audio_id", "video_id"]);
  assert.equal(named(list, "/api/convert-audio").length, 2);
  // the sound track's id serves the analysis, the figures and the processing alike
  const soundId = named(list, "/api/analyze-voice")[0].ids.file_id;
  assert.equal(named(list, "/api/measure-audio")[0].ids.file_id, soundId);
  assert.equal(named(list, "/api/process-voice/start")[0].ids.file_id, soundId);
  assert.notEqual(named(list, "/api/prepare-audio")[0].ids.file_id, soundId);

  // Later work on the same file sends only what is new: a fragment (cut by
  // the service from the stored sound) and its result.
  const before = list.length;
  await page.locator("#selStart").fill("0:01.000"); await page.locator("#selStart").press("Enter");
  await page.locator("#selEnd").fill("0:03.000"); await page.locator("#selEnd").press("Enter");
  await suggest();
  await processAndWait();
  list = (await calls()).slice(before);
  assert.equal(named(list, "/api/trim-audio")[0].ids.file_id, soundId);
  assert.equal(sent(list).length, 2, JSON.stringify(sent(list)));
  assert.ok(sent(list).every((c) => c.path === "/api/files"));
  assert.equal(named(list, "/api/analyze-voice")[0].ids.file_id, named(list, "/api/process-voice/start")[0].ids.file_id,
    "the fragment is sent once for the analysis and the processing");
  await download("saveWavBtn");   // nothing unsaved is left to ask about
  assert.deepEqual(pageErrors, []);
});

test("a file the service no longer keeps is sent again without the user seeing it", { timeout: 120000 }, async () => {
  await openViaButton(fx.speech);
  await page.waitForFunction(() => document.querySelector("#fileName").textContent === "speech.wav", null, { timeout: 30000 });
  await page.waitForSelector("#srcFigures[data-values]", { timeout: 60000 });
  await settled();
  // The page holds an id the service does not know, as after the file expired.
  const forgotten = "0123456789abcdef0123456789abcdef";
  const old = await page.evaluate((id) => {
    const f = window.quorlenPage.state.src.audioFile;
    const was = f.id;
    f.id = id;
    return was;
  }, forgotten);
  assert.match(old, /^[0-9a-f]{32}$/);
  const before = (await calls()).length;
  await suggest();
  const list = (await calls()).slice(before);
  assert.deepEqual(list.map((c) => [c.path, c.status]), [
    ["/api/analyze-voice", 404], ["/api/files", 201], ["/api/analyze-voice", 200]]);
  assert.equal(list[0].ids.file_id, forgotten);
  assert.equal(list[1].files[0].size, fs.statSync(fx.speech).size);
  const fresh = list[2].ids.file_id;
  assert.match(fresh, /^[0-9a-f]{32}$/);
  assert.notEqual(fresh, old);
  assert.equal(await page.locator(".notice.error").count(), 0, "no message about it");
  // and from then on the new id serves
  const next = (await calls()).length;
  await suggest();
  const again = (await calls()).slice(next);
  assert.deepEqual(again.map((c) => [c.path, c.status, c.ids.file_id]), [["/api/analyze-voice", 200, fresh]]);
  assert.deepEqual(pageErrors, []);
});
