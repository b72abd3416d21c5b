#!/usr/bin/env python3
"""Broadcast-QC audit of Quorlen's deliveries.

Runs every delivery path (quorlen-cli and the application's HTTP service,
started windowless) on each file of the material folder, measures each
delivered file with an independent libebur128 meter (qc_meter.c) and the
RIFF/bext dumper, and prints a table: material x path x target, meter
figures against the report's, and pass/fail of each QC check.

usage: run_audit.py BUILD_DIR MATERIAL_DIR OUT_DIR [--paths p1,p2] [--only SUBSTR]
"""
import argparse
import array
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import riff_dump  # noqa: E402

RULES = {  # name: (target LUFS, tolerance LU, ceiling dBTP, max short-term)
    "ebu_r128": (-23.0, 0.5, -1.0, None),
    "ebu_r128_s1": (-23.0, 0.5, -1.0, -18.0),
    "atsc_a85": (-24.0, 2.0, -2.0, None),
    "streaming": (-16.0, 1.0, -1.0, None),
}

# path name: (kind, arguments). CLI paths take quorlen-cli options; HTTP
# paths take form fields.
PATHS = {
    "cli_r128": ("cli", ["--rule", "ebu_r128"]),
    "cli_a85": ("cli", ["--rule", "atsc_a85"]),
    "cli_stream": ("cli", ["--rule", "streaming"]),
    "cli_peak1": ("cli", ["--rule", "ebu_r128", "--peak", "-1"]),
    "cli_loudnorm": ("cli", ["--rule", "ebu_r128", "--chain", "loudnorm"]),
    "cli_s1": ("cli", ["--rule", "ebu_r128_s1"]),
    "cli_speech_r128": ("cli", ["--rule", "ebu_r128", "--measure", "speech"]),
    "cli_stream_ceiling2": ("cli", ["--rule", "streaming", "--ceiling", "-2"]),
    "cli_target18": ("cli", ["--rule", "ebu_r128", "--target", "-18"]),
    "http_r128": ("http", {"rule": "ebu_r128", "target_lufs": "-23", "target_measure": "programme",
                           "true_peak_dbtp": "-1"}),
    "http_a85": ("http", {"rule": "atsc_a85", "target_lufs": "-24", "target_measure": "programme",
                          "true_peak_dbtp": "-2"}),
    "http_stream": ("http", {"rule": "streaming", "target_lufs": "-16", "true_peak_dbtp": "-1"}),
    "http_speech23": ("http", {"target_lufs": "-23"}),
    "http_peak1": ("http", {"target_mode": "peak_db", "target_lufs": "-1"}),
    "http_loudnorm": ("http", {"chain": "loudnorm", "rule": "ebu_r128"}),
    "http_trim_r128": ("trim", {"rule": "ebu_r128", "target_lufs": "-23", "target_measure": "programme",
                                "true_peak_dbtp": "-1"}),
}
EXTRA_PATHS = ["cli_s1", "cli_speech_r128", "cli_stream_ceiling2", "cli_target18"]
DEFAULT_PATHS = [p for p in PATHS if p not in EXTRA_PATHS]
LONG_PATHS = ["cli_r128", "http_r128"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


def probe(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
               "stream=sample_rate,channels", "-of", "csv=p=0", path]).stdout.decode().strip()
    rate, ch = out.split(",")[:2]
    return int(rate), int(ch)


def decoded_frames(path):
    rate, ch = probe(path)
    p = subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-map", "a:0", "-f", "f32le", "-"],
                         stdout=subprocess.PIPE)
    n = 0
    while True:
        b = p.stdout.read(1 << 20)
        if not b:
            break
        n += len(b)
    p.wait()
    return n // (4 * ch), rate, ch


def meter(meter_bin, path):
    rate, ch = probe(path)
    ff = subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-map", "a:0", "-f", "f32le", "-"],
                          stdout=subprocess.PIPE)
    m = subprocess.run([meter_bin, str(rate), str(ch)], stdin=ff.stdout, capture_output=True)
    ff.wait()
    return json.loads(m.stdout)


def edge_samples(path, frames, rate, ch, ms=5):
    """The largest step between neighbouring samples and the first/last
    sample magnitude in the first and last `ms` milliseconds."""
    n = max(2, rate * ms // 1000)
    def read(args):
        b = run(["ffmpeg", "-v", "error"] + args + ["-i", path, "-f", "f32le", "-"]).stdout
        a = array.array("f")
        a.frombytes(b[: len(b) // (4 * ch) * 4 * ch])
        return a
    head = read([])[: n * ch] if frames < rate * 60 else read(["-t", str(ms / 1000)])
    tail_all = read(["-sseof", str(-(ms + 50) / 1000)]) if frames >= rate * 60 else read([])
    tail = tail_all[-n * ch:]
    def jump(a):
        return max((abs(a[i + ch] - a[i]) for i in range(len(a) - ch)), default=0.0)
    return {"first": max(abs(x) for x in head[:ch]), "last": max(abs(x) for x in tail[-ch:]),
            "head_jump": jump(head), "tail_jump": jump(tail)}


class App:
    """The application started windowless: the page's URL (with the token)
    goes to a recording 'browser'."""

    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="qc_app_")
        rec = os.path.join(self.root, "record.sh")
        self.opened = os.path.join(self.root, "opened.txt")
        with open(rec, "w") as f:
            f.write(f"#!/bin/sh\necho \"$1\" >> '{self.opened}'\n")
        os.chmod(rec, 0o755)
        os.makedirs(os.path.join(self.root, "data/applications"))
        os.makedirs(os.path.join(self.root, "config"))
        with open(os.path.join(self.root, "data/applications/qc-browser.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=QC\nExec={rec} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        with open(os.path.join(self.root, "config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=qc-browser.desktop\n"
                    "x-scheme-handler/https=qc-browser.desktop\n")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("BROWSER", None)
        env.update(XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DATA_DIRS=os.path.join(self.root, "data") + ":/usr/share")
        self.proc = subprocess.Popen([os.path.join(build, "quorlen")], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        for _ in range(300):
            if os.path.exists(self.opened) and open(self.opened).read().strip():
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the application did not open its page")
        url = open(self.opened).read().split()[0]
        m = re.match(r"(http://127\.0\.0\.1:\d+)", url)
        if not m:
            raise RuntimeError("unexpected page URL " + url)
        self.base = m.group(1)
        page = urllib.request.urlopen(self.base + "/").read().decode()
        t = re.search(r'APP_TOKEN\s*=\s*"([^"]+)"', page)
        if not t:
            raise RuntimeError("no token in the page")
        self.token = t.group(1)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def curl_form(self, endpoint, fields, file_path, out_file=None):
        cmd = ["curl", "-s", "-S", "-H", "X-App-Token: " + self.token, "-F", "file=@" + file_path]
        for k, v in fields.items():
            cmd += ["-F", f"{k}={v}"]
        if out_file:
            cmd += ["-o", out_file, "-w", "%{http_code}"]
        r = run(cmd + [self.base + endpoint])
        return r.stdout.decode(errors="replace")

    def get(self, endpoint, out_file=None):
        req = urllib.request.Request(self.base + endpoint, headers={"X-App-Token": self.token})
        with urllib.request.urlopen(req) as r:
            body = r.read()
        if out_file:
            open(out_file, "wb").write(body)
            return None
        return json.loads(body)

    def process(self, fields, file_path, out_file):
        answer = json.loads(self.curl_form("/api/process-voice/start", fields, file_path))
        if "job_id" not in answer:
            return {"error": answer.get("error", str(answer))}
        job = answer["job_id"]
        while True:
            st = self.get(f"/api/jobs/{job}/status")
            if st.get("status") in ("done", "error", "cancelled") or st.get("error"):
                break
            time.sleep(0.2)
        if st.get("status") != "done":
            return {"error": st.get("error") or json.dumps(st, ensure_ascii=False)}
        self.get(f"/api/jobs/{job}/result", out_file)
        return st


def click_faults(row):
    """A click at an edge: a first (last) sample or a step between samples
    in the first (last) 5 ms more than twice what the input has there, at
    the gain the delivery applied (the ratio of the sample peaks), and over
    -34 dBFS. A recording cut in the middle of sound keeps its edge."""
    e, ei = row.get("edges"), row.get("input_edges")
    sp_out, sp_in = row["meter"]["sample_peak_dbfs"], row.get("input_sample_peak_dbfs")
    if not e or not ei or sp_out is None or sp_in is None:
        return []
    gain = 10 ** ((sp_out - sp_in) / 20)
    out = []
    for side, keys in (("start", ("first", "head_jump")), ("end", ("last", "tail_jump"))):
        for k in keys:
            if e[k] > 0.02 and e[k] > 2 * ei[k] * gain:
                out.append(f"click at the {side}: {k} {e[k]:.3f} against the input's {ei[k]:.3f} x gain {gain:.2f}")
                break
    return out


def near(a, b, tol):
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= tol


def audit_one(args, app, material, path_name, out_dir):
    kind, params = PATHS[path_name]
    stem = os.path.splitext(os.path.basename(material))[0]
    row = {"material": stem, "path": path_name, "faults": []}
    faults = row["faults"]
    src_frames, src_rate, src_ch = decoded_frames(material)
    expect_frames = round(src_frames * 48000 / src_rate)
    source = material
    if kind == "trim":
        dur = src_frames / src_rate
        start_ms, end_ms = int(min(500, dur * 250)), int(dur * 1000 - min(700, dur * 200))
        source = os.path.join(out_dir, stem + "_trim_in.wav")
        code = app.curl_form("/api/trim-audio", {"start_ms": start_ms, "end_ms": end_ms}, material, source)
        if code != "200":
            row["error"] = "trim answered " + code
            return row
        t_frames, t_rate, _ = decoded_frames(source)
        expect_frames = round(t_frames * 48000 / t_rate)
        row["trim"] = [start_ms, end_ms]
    t0 = time.time()
    report = warnings = None
    if kind == "cli":
        d = os.path.join(out_dir, path_name)
        os.makedirs(d, exist_ok=True)
        r = run([os.path.join(args.build, "quorlen-cli"), "process", material, "-o", d, "--quiet"] + params)
        rule = params[params.index("--rule") + 1]
        out = os.path.join(d, f"{stem}_{rule}.wav")
        js = os.path.join(d, f"{stem}_{rule}.json")
        if not os.path.exists(js):
            row["error"] = "cli exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace")[-300:])
            return row
        rep = json.load(open(js))
        if rep.get("status") == "error" or not os.path.exists(out):
            row["error"] = "cli: " + str(rep.get("error", rep.get("failures")))[:300]
            return row
        report = {"output": rep["report"], "verdict": rep["verdict"], "warnings": rep.get("warnings", [])}
        row["exit"] = r.returncode
        peak = float(params[params.index("--peak") + 1]) if "--peak" in params else None
        if peak is not None:
            target = ("peak", peak, RULES[rule][2])
        elif "--chain" in params:
            target = ("programme", -23.0, RULES[rule][2])
        else:
            measure = params[params.index("--measure") + 1] if "--measure" in params else "programme"
            value = float(params[params.index("--target") + 1]) if "--target" in params else RULES[rule][0]
            ceiling = float(params[params.index("--ceiling") + 1]) if "--ceiling" in params else RULES[rule][2]
            target = (measure, value, ceiling)
        rule_name = rule
    else:
        out = os.path.join(out_dir, f"{stem}_{path_name}.wav")
        st = app.process(params, source, out)
        if st.get("status") != "done":
            row["error"] = "http: " + str(st["error"])[:300]
            return row
        report = st.get("report") or {}
        warnings = st.get("warnings")
        rule_name = params.get("rule")
        if params.get("chain") == "loudnorm":
            target = ("programme", -23.0, -2.0)
        elif params.get("target_mode") == "peak_db":
            target = ("peak", float(params["target_lufs"]), float(params["target_lufs"]))
        else:
            target = (params.get("target_measure", "speech"), float(params.get("target_lufs", -23)),
                      float(params.get("true_peak_dbtp", -2)))
    row["seconds"] = round(time.time() - t0, 1)
    row["target"] = target
    row["rule"] = rule_name

    # The delivered file as QC reads it.
    m = meter(args.meter, out)
    row["meter"] = m
    rp = report.get("output", {})
    row["report"] = {k: rp.get(k) for k in ("integrated_lufs", "speech_lufs", "loudness_range_lu", "true_peak_dbtp",
                                            "sample_peak_dbfs", "max_momentary_lufs", "max_short_term_lufs")}
    row["passed_reported"] = report.get("verdict", {}).get("passed")
    row["warnings"] = report.get("warnings", warnings)
    for k in ("integrated_lufs", "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs", "max_momentary_lufs",
              "max_short_term_lufs"):
        if k == "loudness_range_lu" and m["max_short_term_lufs"] is None and rp.get(k) is None:
            continue  # no short-term block: no range (libebur128 reads 0)
        if not near(m[k], rp.get(k), 0.1):
            faults.append(f"report {k} {rp.get(k)} != meter {m[k]}")
    ri = report.get("input") or {}
    if ri:
        mi = meter(args.meter, source)
        row["input_meter"] = {k: mi[k] for k in ("integrated_lufs", "true_peak_dbtp", "loudness_range_lu")}
        for k in ("integrated_lufs", "true_peak_dbtp", "sample_peak_dbfs", "max_short_term_lufs"):
            if not near(mi[k], ri.get(k), 0.1):
                faults.append(f"report input {k} {ri.get(k)} != meter {mi[k]}")
    dump = riff_dump.dump(out)
    fmt = dump.get("fmt", {})
    if fmt.get("rate") != 48000 or fmt.get("bits") != 24:
        faults.append(f"format {fmt.get('rate')} Hz {fmt.get('bits')} bit")
    if fmt.get("channels") != src_ch:
        faults.append(f"channels {fmt.get('channels')} != input {src_ch}")
    if fmt.get("channels", 0) > 2 and not fmt.get("channel_mask"):
        faults.append(f"{fmt.get('channels')} channels without a channel mask (layout unknown)")
    frames = dump.get("frames")
    row["frames"] = [frames, expect_frames]
    if frames is None or abs(frames - expect_frames) > 1:
        faults.append(f"length {frames} frames, expected {expect_frames}")
    for p in dump["problems"]:
        faults.append("bext: " + p)
    b = dump.get("bext")
    if b:
        if b["originator"] != "Quorlen":
            faults.append("bext originator " + repr(b["originator"]))
        if not b["umid_zero"]:
            faults.append("bext UMID not zero")
        for field, k in (("loudness_value", "integrated_lufs"), ("loudness_range", "loudness_range_lu"),
                         ("max_true_peak_level", "true_peak_dbtp"), ("max_momentary_loudness", "max_momentary_lufs"),
                         ("max_short_term_loudness", "max_short_term_lufs")):
            if k == "loudness_range_lu" and m["max_short_term_lufs"] is None and b[field] is None:
                continue
            if not near(b[field], m[k], 0.1):
                faults.append(f"bext {field} {b[field]} != meter {m[k]}")
        row["bext_description"] = b["description"]
    # Clicks at the edges: a step larger than -20 dBFS in the first or last 5 ms.
    if frames:
        e = edge_samples(out, frames, 48000, fmt.get("channels", 1))
        row["edges"] = {k: round(v, 4) for k, v in e.items()}
        ei = edge_samples(source, src_frames, src_rate, src_ch)
        row["input_edges"] = {k: round(v, 4) for k, v in ei.items()}
        row["input_sample_peak_dbfs"] = meter(args.meter, source)["sample_peak_dbfs"]
        faults.extend(click_faults(row))

    # QC verdict, independently.
    mode, value, ceiling = target
    qc = []
    tp = m["true_peak_dbtp"]
    if tp is not None and tp > ceiling + 1e-9:
        qc.append(f"true peak {tp:.2f} > {ceiling}")
    if mode == "programme":
        i = m["integrated_lufs"]
        tol = RULES[rule_name][1] if rule_name in RULES else 0.5
        if i is None or abs(i - value) > tol:
            qc.append(f"programme {i} not {value}±{tol}")
    elif mode == "speech":
        s = rp.get("speech_lufs")
        if s is None or abs(s - value) > 0.5:
            qc.append(f"speech {s} not {value}±0.5")
    if rule_name in RULES and RULES[rule_name][3] is not None and mode != "peak":
        st = m["max_short_term_lufs"]
        if st is not None and st > RULES[rule_name][3]:
            qc.append(f"max short-term {st:.2f} > {RULES[rule_name][3]}")
    if mode == "peak":
        if tp is None or tp < value - 0.5:
            qc.append(f"peak mode: true peak {tp} far under the target {value}")
    if rule_name in RULES:
        r_t, r_tol, r_tp, r_st = RULES[rule_name]
        rule_fail = []
        if mode != "peak" and (m["integrated_lufs"] is None or abs(m["integrated_lufs"] - r_t) > r_tol) \
                and mode == "programme":
            rule_fail.append("loudness")
        if tp is not None and tp > r_tp:
            rule_fail.append("true peak")
        if r_st is not None and m["max_short_term_lufs"] is not None and m["max_short_term_lufs"] > r_st:
            rule_fail.append("short term")
        row["rule_fail"] = rule_fail
    row["qc_fail"] = qc
    independent_pass = not qc
    if row["passed_reported"] is True and not independent_pass:
        faults.append("reported as passed but QC fails: " + "; ".join(qc))
    if not independent_pass and not row["warnings"] and row["passed_reported"] is not False:
        faults.append("QC fails without a word: " + "; ".join(qc))
    return row


def fmt_num(v):
    return "—" if v is None else f"{v:.2f}"


def table(rows):
    lines = ["| material | path | target | meter I | rep I | meter TP | rep TP | meter LRA | rep LRA | reported | QC | faults |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if "error" in r:
            lines.append(f"| {r['material']} | {r['path']} | | | | | | | | error | FAIL | {r['error']} |")
            continue
        m, rp = r["meter"], r["report"]
        mode, value, ceiling = r["target"]
        tgt = f"{mode} {value:g} / {ceiling:g} dBTP"
        rep = {True: "passed", False: "failed", None: "—"}[r["passed_reported"]]
        qc = "pass" if not r["qc_fail"] else "FAIL: " + "; ".join(r["qc_fail"])
        fl = "; ".join(r["faults"]) or "—"
        lines.append(f"| {r['material']} | {r['path']} | {tgt} | {fmt_num(m['integrated_lufs'])} | "
                     f"{fmt_num(rp['integrated_lufs'])} | {fmt_num(m['true_peak_dbtp'])} | {fmt_num(rp['true_peak_dbtp'])} | "
                     f"{fmt_num(m['loudness_range_lu'])} | {fmt_num(rp['loudness_range_lu'])} | {rep} | {qc} | {fl} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("material")
    ap.add_argument("out")
    ap.add_argument("--paths", default=",".join(DEFAULT_PATHS))
    ap.add_argument("--only", default="")
    ap.add_argument("--rejudge", action="store_true",
                    help="judge the edges of OUT/audit.json again with this version's rule, without running anything")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.meter = os.path.join(args.out, "qc_meter")
    os.makedirs(args.out, exist_ok=True)
    subprocess.run(["cc", "-O2", "-o", args.meter, os.path.join(HERE, "qc_meter.c")] +
                   run(["pkg-config", "--cflags", "--libs", "libebur128"]).stdout.decode().split() + ["-lm"],
                   check=True)
    if args.rejudge:
        rows = json.load(open(os.path.join(args.out, "audit.json")))
        peaks = {}
        for r in rows:
            if "meter" not in r:
                continue
            mat = next(f for f in os.listdir(args.material) if os.path.splitext(f)[0] == r["material"])
            source = os.path.join(args.material, mat)
            if r["path"].startswith("http_trim"):
                source = os.path.join(args.out, r["material"] + "_trim_in.wav")
            if source not in peaks:
                peaks[source] = meter(args.meter, source)["sample_peak_dbfs"]
            r["input_sample_peak_dbfs"] = peaks[source]
            r["faults"] = [f for f in r["faults"] if not f.startswith("click")] + click_faults(r)
        finish(args, rows)
        return
    paths = args.paths.split(",")
    app = App(args.build) if any(PATHS[p][0] != "cli" for p in paths) else None
    rows = []
    try:
        for mat in sorted(os.listdir(args.material)):
            full = os.path.join(args.material, mat)
            if not os.path.isfile(full) or args.only not in mat:
                continue
            for p in paths:
                if "31min" in mat and p not in LONG_PATHS:
                    continue
                try:
                    row = audit_one(args, app, full, p, args.out)
                except Exception as e:  # noqa: BLE001
                    row = {"material": mat, "path": p, "error": f"audit: {type(e).__name__}: {e}"}
                rows.append(row)
                print(json.dumps(row, ensure_ascii=False), file=sys.stderr, flush=True)
    finally:
        if app:
            app.stop()
    finish(args, rows)


def summary(rows):
    """One line a path: deliveries, errors, the spread of programme loudness
    against the target, the highest true peak against the ceiling, the
    largest report-meter difference, reported passes, QC failures, faults."""
    lines = ["| path | files | errors | I − target (LU) | TP − ceiling max (dB) | max \\|report − meter\\| | reported passed | QC fail | with faults |",
             "|---|---|---|---|---|---|---|---|---|"]
    order = []
    for r in rows:
        if r["path"] not in order:
            order.append(r["path"])
    for p in order:
        rs = [r for r in rows if r["path"] == p]
        ok = [r for r in rs if "meter" in r]
        devs = [r["meter"]["integrated_lufs"] - r["target"][1] for r in ok
                if r["target"][0] == "programme" and r["meter"]["integrated_lufs"] is not None]
        tps = [r["meter"]["true_peak_dbtp"] - r["target"][2] for r in ok if r["meter"]["true_peak_dbtp"] is not None]
        diff = 0.0
        for r in ok:
            for k in ("integrated_lufs", "true_peak_dbtp", "loudness_range_lu"):
                a, b = r["meter"][k], r["report"][k]
                if a is not None and b is not None:
                    diff = max(diff, abs(a - b))
        spread = f"{min(devs):+.2f} … {max(devs):+.2f}" if devs else "—"
        tp = f"{max(tps):+.2f}" if tps else "—"
        lines.append(f"| {p} | {len(rs)} | {len(rs) - len(ok)} | {spread} | {tp} | {diff:.3f} | "
                     f"{sum(1 for r in ok if r['passed_reported'])} | {sum(1 for r in ok if r['qc_fail'])} | "
                     f"{sum(1 for r in rs if r.get('faults'))} |")
    return "\n".join(lines)


def finish(args, rows):
    json.dump(rows, open(os.path.join(args.out, "audit.json"), "w"), ensure_ascii=False, indent=1)
    open(os.path.join(args.out, "summary.md"), "w").write(summary(rows) + "\n")
    t = table(rows)
    open(os.path.join(args.out, "audit.md"), "w").write(t + "\n")
    print(t)
    bad = sum(1 for r in rows if "error" in r or r["faults"] or r["qc_fail"])
    print(f"\n{len(rows)} deliveries, {bad} with a QC failure or a fault")


if __name__ == "__main__":
    main()
