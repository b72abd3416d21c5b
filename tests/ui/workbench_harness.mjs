// What the workbench's test files share: their fixtures beside the common
// ones, and the workbench's own actions on whichever page a test drives now
// (`current()` answers it).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { recordCalls } from "./harness.mjs";

export const close = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} vs ${b}`);

// `openFile` is the page's open action (pageActions); `pageErrors` collects
// the script errors of every page watched.
export function workbenchActions(current, { openFile, pageErrors }) {
  const opened = () => current().evaluate(() => Number(document.querySelector("#editor").dataset.opened || 0));
  async function openAndWait(file, lanes) {
    const page = current();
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
  const view = () => current().evaluate(() => {
    const d = document.querySelector("#waveBefore .wave-canvas").dataset;
    const o = document.querySelector("#overview").dataset;
    return { v0: Number(d.viewStart), v1: Number(d.viewEnd), buckets: Number(d.buckets), lanes: Number(d.lanes),
      columns: Number(d.columns), scale: d.scale, o0: Number(o.windowStart), o1: Number(o.windowEnd) };
  });
  // Status answers of finished jobs as the page got them, and the text fields
  // of the processing requests it sent (the browser does not hand a request
  // body with a file to the test, so the page's own fetch is observed).
  const seen = { done: [] };
  const sentForms = () => current().evaluate(() => window.__sentForms);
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

  return { opened, openAndWait, view, seen, sentForms, watch, moreFixturesAndWatch };
}
