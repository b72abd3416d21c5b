// The page in Debian's chromium against the real application, at the
// application window's sizes: its layout, and the keyboard's way through
// its controls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openSession, closeSession, pageActions, untilNone } from "./harness.mjs";

let session, app, ctx, page, fx, work;
const pageErrors = [];
const { shot, openFile: openViaButton, setTime, runsEnded, waveDrawn } = pageActions(() => page, () => work);

before(async () => {
  session = await openSession("quorlen-ui-layout-", { pageErrors });
  ({ app, ctx, page, fx, work } = session);
});

after(() => closeSession(session));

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
// scroll false, where it stands). Faults matching `allowed` are left out.
async function layoutFaultsNow(p, buttonIds, { scroll = true, allowed = null } = {}) {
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
  }, { ids: buttonIds, scroll }).then((faults) => faults.filter((f) => !(allowed && allowed.test(f))));
}

// The layout's faults once the page has come to rest (see untilNone).
const layoutFaults = (p, buttonIds, options) => untilNone(() => layoutFaultsNow(p, buttonIds, options));

test("at the window's size the page fits, nothing covers its controls, and the keyboard reaches them", { timeout: 300000 }, async () => {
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
    await page.waitForSelector("#steps li.active", { timeout: 60000 });
    await scrollSettled(page);
    await shot("14-window-processing.png");
    await page.waitForFunction((n) => Number(document.querySelector("#runPanel").dataset.runs || 0) > n, runs, { timeout: 120000 });
    assert.equal(await page.locator("#steps li.failed").count(), 0, await page.locator("#notices").innerText());
    await waveDrawn("waveAfter");
    // both waveforms, the control figures and the save buttons in view
    // together, once the scroll to the result has come to rest
    const outOfView = await untilNone(async () => {
      await scrollSettled(page);
      return page.evaluate(() => {
        const m = document.querySelector("main").getBoundingClientRect();
        return ["#waveBefore .wave-area", "#waveAfter .wave-area", "#result .qc-col", "#saveWavBtn", "#saveMp3Btn", "#saveReportBtn"]
          .filter((sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return !(r.height > 0 && r.top >= m.top - 0.5 && r.bottom <= m.bottom + 0.5); });
      });
    });
    assert.deepEqual(outOfView, [], "in view when the result arrives");
    await shot("12-window-result.png");
    const resultButtons = ["openBtn", "suggestBtn", "processBtn", "saveWavBtn", "saveMp3Btn", "listenAfter"];
    // (the run button may lie below them, the result's own buttons may not)
    assert.deepEqual(await layoutFaults(page, resultButtons, { scroll: false, allowed: /#(openBtn|suggestBtn|processBtn|listenAfter) is (covered|outside)/ }), []);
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
    let clear;
    await untilNone(async () => {
      await scrollSettled(page);
      clear = await page.evaluate(() => {
        const n = document.querySelector("#notices").getBoundingClientRect();
        const content = document.querySelector("#editor").getBoundingClientRect();
        return { noticeTop: n.top, contentBottom: content.bottom };
      });
      return clear.contentBottom <= clear.noticeTop ? [] : [clear];
    });
    assert.ok(clear.contentBottom <= clear.noticeTop, `content ends at ${clear.contentBottom} px, the message starts at ${clear.noticeTop} px`);
    assert.deepEqual(await layoutFaults(page, ["saveWavBtn", "saveMp3Btn"], { scroll: false, allowed: /is (covered|outside)/ }), []);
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
