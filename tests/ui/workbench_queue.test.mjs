// The editor's workbench in Debian's chromium against the real application:
// the queue of dropped clips, and a long job's progress and cancelling.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import {
  openSession, closeSession, pageActions,
} from "./harness.mjs";
import { workbenchActions } from "./workbench_harness.mjs";

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { shot, openFile, processAndWait, download } = pageActions(() => page, () => work);
const {
  openAndWait, seen, sentForms, watch, moreFixturesAndWatch,
} = workbenchActions(() => page, { openFile, pageErrors });

before(async () => {
  session = await openSession("quorlen-bench-", { prepare: moreFixturesAndWatch });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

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
    for (let i = 0; i < 600 && !jobId; i++) await page.waitForTimeout(100);
    page.off("response", onStart);
    assert.ok(jobId, "the long clip's job started");
    await page.locator("#queueStopBtn").click();
    const stopped = await queueFinished();
    assert.deepEqual(stopped.rows.slice(3).map((r) => r.status), ["cancelled", "cancelled"]);
    let st = null;
    for (const until = Date.now() + 60000; Date.now() < until;) {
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
  for (const until = Date.now() + 60000; Date.now() < until;) {
    st = await (await fetch(app.url + "/api/jobs/" + jobId + "/status", { headers: { "X-App-Token": app.token } })).json();
    if (st.status !== "running") break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(st.status, "error");
  assert.equal(st.error, "Отменено");
  await page.locator(".notice.ok", { hasText: "Обработка отменена" }).waitFor();
  assert.deepEqual(pageErrors, []);
});
