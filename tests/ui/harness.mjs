// Shared pieces of the browser tests: fixtures made with espeak-ng, sox and
// ffmpeg, the real application started windowless on loopback, Debian's
// chromium driven by playwright-core, the session a test file runs in, and
// the page's common actions.
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = path.join(HERE, "artifacts");

export async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch (e) {
    throw new Error("playwright-core is not installed: run `npm ci --prefix tests/ui` (" + e.message + ")");
  }
}

function run(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { stdio: ["ignore", "pipe", "pipe"], maxBuffer: 64 << 20, ...opts }).toString();
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* keep looking */ }
  }
  return null;
}

// Speech with pauses (stereo 44.1 kHz, low pink noise under it), a small
// video carrying it, and a file that is not audio at all.
export function makeFixtures(dir) {
  const raw = path.join(dir, "speech_raw.wav");
  run("espeak-ng", ["-m", "-v", "ru", "-s", "150", "-w", raw,
    "<speak>Добрый вечер. <break time=\"700ms\"/> В эфире вечерние новости. <break time=\"900ms\"/>" +
    " Сегодня в студии наш корреспондент. <break time=\"600ms\"/> Он расскажет о погоде на выходные.</speak>"]);
  const clean = path.join(dir, "speech_clean.wav");
  run("sox", [raw, "-r", "44100", "-c", "2", "-b", "16", clean, "pad", "0.6", "0.8"]);
  const dur = Number(run("soxi", ["-D", clean]).trim());
  const noise = path.join(dir, "noise.wav");
  run("sox", ["-n", "-r", "44100", "-c", "2", "-b", "16", noise, "synth", String(dur), "pinknoise", "vol", "0.004"]);
  const speech = path.join(dir, "speech.wav");
  run("sox", ["-m", clean, noise, speech]);

  const clip = path.join(dir, "clip.mp4");
  run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-i", speech,
    "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "128k", "-shortest", clip]);

  const broken = path.join(dir, "broken.wav");
  fs.writeFileSync(broken, "This is a text note, not a recording.\n".repeat(200));
  return { speech, clip, broken, speechSeconds: Number(run("soxi", ["-D", speech]).trim()) };
}

// A linear sine sweep from `from` to `to` Hz over `seconds`, at `amplitude`
// of full scale, as 16-bit mono WAV at `rate`: the sound of
// `sox -n -r RATE -c 1 -b 16 FILE synth SECONDS sine FROM:TO vol AMPLITUDE`,
// written here directly, because sox needs the better part of a minute of
// CPU for hours of it.
export function writeSweepWav(file, { seconds, rate, from, to, amplitude }) {
  const frames = Math.round(seconds * rate);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii"); header.writeUInt32LE(36 + frames * 2, 4); header.write("WAVE", 8, "ascii");
  header.write("fmt ", 12, "ascii"); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 2, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write("data", 36, "ascii"); header.writeUInt32LE(frames * 2, 40);
  const fd = fs.openSync(file, "w");
  try {
    fs.writeSync(fd, header);
    const chunk = new Int16Array(1 << 20);
    const rise = (to - from) / (2 * seconds);
    for (let start = 0; start < frames; start += chunk.length) {
      const n = Math.min(chunk.length, frames - start);
      for (let i = 0; i < n; i++) {
        const t = (start + i) / rate;
        const cycles = from * t + rise * t * t;  // its whole cycles dropped: sin is quick near zero
        chunk[i] = Math.round(amplitude * 32767 * Math.sin(2 * Math.PI * (cycles - Math.floor(cycles))));
      }
      fs.writeSync(fd, new Uint8Array(chunk.buffer, 0, n * 2));
    }
  } finally {
    fs.closeSync(fd);
  }
}

// What `faults()` (an async function answering a list of faults) answers
// once that list is empty, or its last answer after `ms`: for checks of a
// page that may still be moving (a smooth scroll, a late layout pass), which
// a loaded machine draws late. A fault that stays is reported all the same.
export async function untilNone(faults, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const found = await faults();
    if (found.length === 0 || Date.now() > until) return found;
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function probe(file) {
  return JSON.parse(run("ffprobe", ["-v", "error", "-show_streams", "-show_format", "-of", "json", file]));
}

// Integrated loudness (LUFS) of a file, by ffmpeg's EBU R128 meter (its
// summary goes to standard error).
export function measureLufs(file) {
  const r = spawnSync("ffmpeg", ["-hide_banner", "-nostats", "-i", file, "-af", "ebur128", "-f", "null", "-"],
    { encoding: "utf8", maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error("ffmpeg ebur128 failed: " + (r.stderr || "").slice(-800));
  const summary = r.stderr.slice(r.stderr.lastIndexOf("Summary:"));
  const m = /I:\s+(-?[\d.]+)\s+LUFS/.exec(summary);
  if (!m) throw new Error("no loudness summary from ffmpeg:\n" + r.stderr.slice(-800));
  return Number(m[1]);
}

// Sample peak of a file in dBFS, by sox.
export function samplePeakDb(file) {
  const r = spawnSync("sox", [file, "-n", "stats"], { encoding: "utf8" });
  const m = /Pk lev dB\s+(-?[\d.]+)/.exec(r.stderr || "");
  if (!m) throw new Error("no peak level from sox: " + (r.stderr || "").slice(-400));
  return Number(m[1]);
}

// MD5 of every video packet, in order: equal lists mean a copied stream.
export function videoPacketHashes(file) {
  return run("ffmpeg", ["-v", "error", "-i", file, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", "-"])
    .split("\n").filter((l) => l && !l.startsWith("#")).map((l) => l.split(",").pop().trim());
}

// Starts the application without a display and returns its URL, its token
// and a stop function. Its attempt to open a browser is made a no-op.
// The service takes the first free port of 8888-8897; other test programs
// of a parallel run may hold all of them for a moment, so a start that finds
// none is tried again a few times.
export async function startApp() {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startAppOnce();
    } catch (e) {
      if (attempt >= 20 || !/Не удалось найти свободный порт/.test(e.message)) throw e;
      await new Promise((r) => setTimeout(r, 3000));
    }
  }
}

async function startAppOnce() {
  const exe = process.env.QUORLEN_EXE || path.resolve(HERE, "../../build/release/quorlen");
  if (!fs.existsSync(exe)) throw new Error("application not built: " + exe + " (set QUORLEN_EXE)");
  const env = { ...process.env, BROWSER: "true" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(exe, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  process.once("exit", () => { if (child.exitCode === null) child.kill("SIGKILL"); });
  let log = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no start line within 90 s; output:\n" + log)), 90000);
    const onData = (chunk) => {
      log += chunk.toString();
      const m = /Server started: (http:\/\/127\.0\.0\.1:\d+)/.exec(log);
      if (m) { clearTimeout(timer); resolve(m[1]); }
      else if (/^❌ /m.test(log)) { clearTimeout(timer); child.kill("SIGKILL"); reject(new Error("start-up failed:\n" + log)); }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error("application exited with " + code + "; output:\n" + log)); });
  });
  child.removeAllListeners("exit");
  const page = await (await fetch(url + "/")).text();
  const m = /"([A-Za-z0-9_-]{43})"/.exec(page);
  if (!m) throw new Error("the served page carries no token");
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const t = setTimeout(() => child.kill("SIGKILL"), 3000);
    await gone; clearTimeout(t);
  };
  return { url, token: m[1], stop, log: () => log };
}

export async function launchBrowser(chromium, userDataDir, opts = {}) {
  const executablePath = findOnPath("chromium") || "/usr/bin/chromium";
  return chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1440, height: 1000 },
    deviceScaleFactor: 2,
    locale: "ru-RU",
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
    ...opts,
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The source tree.
export const REPO = path.resolve(HERE, "../..");

// Whether the separation model's weights are installed in the source tree.
export function isolationModelInstalled() {
  const dir = path.join(REPO, "models", "htdemucs");
  return fs.existsSync(dir) && fs.readdirSync(dir).some((f) => f.endsWith(".th"));
}

// "−20,7 LUFS" → -20.7
export const ruNumber = (t) => Number(String(t).replace(/\u2212/g, "-").replace(",", ".").replace(/[^\d.+-]/g, ""));

// What a test file starts with: a working directory holding the fixtures,
// the application, the browser and its first page, loaded from the
// application. `pageErrors`, when given, collects that page's script errors;
// `prepare(session)` runs before the page loads (more fixtures, init
// scripts, listeners). Whatever was made is undone when a step fails.
export async function openSession(prefix, { pageErrors = null, prepare = null } = {}) {
  const s = { work: tempDir(prefix) };
  try {
    s.fx = makeFixtures(s.work);
    s.app = await startApp();
    const { chromium } = await loadPlaywright();
    s.ctx = await launchBrowser(chromium, path.join(s.work, "profile"));
    s.page = s.ctx.pages()[0] || await s.ctx.newPage();
    if (pageErrors) s.page.on("pageerror", (e) => pageErrors.push(e.message));
    if (prepare) await prepare(s);
    await s.page.goto(s.app.url + "/");
    return s;
  } catch (e) {
    await closeSession(s);
    throw e;
  }
}

// Closes the browser, stops the application and removes the working
// directory of a session.
export async function closeSession(s) {
  if (!s) return;
  if (s.ctx) await s.ctx.close().catch(() => {});
  if (s.app) await s.app.stop();
  if (s.work) fs.rmSync(s.work, { recursive: true, force: true });
}

// The page's common actions, on whichever page a test drives now
// (`current()` answers it); downloads are saved into `workDir()`. Each may
// be taken out of the object on its own.
export function pageActions(current, workDir) {
  let downloads = 0;
  // How many processing runs the page has seen end.
  const runsEnded = () => current().evaluate(() => Number(document.querySelector("#runPanel").dataset.runs || 0));
  return {
    runsEnded,
    // A screenshot of the page into the artifacts folder.
    async shot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await current().screenshot({ path: path.join(ARTIFACTS, name) });
    },
    // Opens `file` through the page's open button and its file chooser.
    async openFile(file) {
      const chooser = current().waitForEvent("filechooser");
      await current().locator("#openBtn").click();
      await (await chooser).setFiles(file);
    },
    // Starts processing and waits for the run to end; fails the test when a
    // step failed.
    async processAndWait() {
      const page = current();
      const runs = await runsEnded();
      await page.locator("#processBtn").click();
      await page.waitForFunction((n) => Number(document.querySelector("#runPanel").dataset.runs || 0) > n,
        runs, { timeout: 120000 });
      if (await page.locator("#steps li.failed").count())
        assert.fail("processing failed: " + (await page.locator("#notices").innerText()));
    },
    // Waits until the waveform `id` has drawn its columns.
    async waveDrawn(id) {
      await current().waitForFunction((sel) => Number(document.querySelector(sel).dataset.columns) > 0,
        `#${id} .wave-canvas`, { timeout: 30000 });
    },
    // Types `text` into the time field `id` and confirms it.
    async setTime(id, text) {
      const input = current().locator("#" + id);
      await input.fill(text);
      await input.press("Enter");
    },
    // Clicks `buttonId` and saves the download it starts under a name of its
    // own in the working directory: the file, and the name the page gave.
    async download(buttonId) {
      const pending = current().waitForEvent("download", { timeout: 60000 });
      await current().locator("#" + buttonId).click();
      const d = await pending;
      const file = path.join(workDir(), `download-${++downloads}-${d.suggestedFilename()}`);
      await d.saveAs(file);
      return { file, name: d.suggestedFilename() };
    },
  };
}

// Records every request the page makes, in window.__calls: its path, the
// text fields and stored-file ids of its form, the files it sends (field
// and size) and, once answered, its status.
export async function recordCalls(page) {
  await page.addInitScript(() => {
    window.__calls = [];
    const send = window.fetch;
    window.fetch = async (url, init) => {
      const call = { path: String(url), files: [], ids: {}, fields: {}, status: 0 };
      if (init && init.body instanceof FormData) {
        for (const [k, v] of init.body.entries()) {
          if (v instanceof Blob) call.files.push({ field: k, size: v.size });
          else if (k.endsWith("_id")) call.ids[k] = v;
          else call.fields[k] = v;
        }
      }
      window.__calls.push(call);
      const res = await send(url, init);
      call.status = res.status;
      return res;
    };
  });
}
