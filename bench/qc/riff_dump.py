#!/usr/bin/env python3
"""Lists a WAV file's RIFF chunks and decodes its fmt and bext chunks
(EBU Tech 3285 v2) as JSON, checking the layout a QC tool relies on:
chunk sizes inside the file, bext before data, even padding, text fields
ASCII and NUL-padded, the date and time forms, the loudness fields."""
import json
import re
import struct
import sys

UNMEASURED = 0x7FFF


def text(raw):
    body = raw.split(b"\0", 1)[0]
    rest = raw[len(body):]
    return body, rest


def dump(path):
    data = open(path, "rb").read()
    out = {"file": path, "chunks": [], "problems": []}
    p = out["problems"]
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        p.append("not a RIFF WAVE file")
        return out
    riff_size = struct.unpack_from("<I", data, 4)[0]
    if riff_size + 8 != len(data):
        p.append(f"RIFF size {riff_size} + 8 != file size {len(data)}")
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4].decode("latin-1")
        size = struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        out["chunks"].append({"id": cid, "offset": pos, "size": size})
        if pos + 8 + size > len(data):
            p.append(f"chunk {cid} runs past the end of the file")
        if cid == "fmt ":
            tag, ch, rate, bps, align, bits = struct.unpack_from("<HHIIHH", body)
            fmt = {"tag": tag, "channels": ch, "rate": rate, "bits": bits, "block_align": align}
            if tag == 0xFFFE and size >= 40:
                fmt["valid_bits"], fmt["channel_mask"] = struct.unpack_from("<HI", body, 18)
                fmt["subformat"] = struct.unpack_from("<H", body, 24)[0]
            out["fmt"] = fmt
        elif cid == "bext":
            if "data" in [c["id"] for c in out["chunks"]]:
                p.append("bext after data")
            if size < 602:
                p.append(f"bext shorter than its 602-byte fixed part: {size}")
                pos += 8 + size + (size & 1)
                continue
            if size & 1:
                p.append("bext size is odd")
            b = {}
            for name, off, n in (("description", 0, 256), ("originator", 256, 32),
                                 ("originator_reference", 288, 32), ("origination_date", 320, 10),
                                 ("origination_time", 330, 8)):
                s, rest = text(body[off:off + n])
                if any(rest):
                    p.append(f"{name}: bytes after its NUL")
                try:
                    b[name] = s.decode("ascii")
                except UnicodeDecodeError:
                    p.append(f"{name}: not ASCII")
                    b[name] = s.decode("latin-1")
            if not re.fullmatch(r"\d{4}-\d\d-\d\d", b["origination_date"]):
                p.append("origination_date not yyyy-mm-dd: " + b["origination_date"])
            if not re.fullmatch(r"\d\d:\d\d:\d\d", b["origination_time"]):
                p.append("origination_time not hh:mm:ss: " + b["origination_time"])
            lo, hi = struct.unpack_from("<II", body, 338)
            b["time_reference"] = lo | (hi << 32)
            b["version"] = struct.unpack_from("<H", body, 346)[0]
            umid = body[348:412]
            b["umid_zero"] = not any(umid)
            vals = struct.unpack_from("<hhhhh", body, 412)
            for name, v in zip(("loudness_value", "loudness_range", "max_true_peak_level",
                                "max_momentary_loudness", "max_short_term_loudness"), vals):
                b[name] = None if v == UNMEASURED else v / 100.0
            if any(body[422:602]):
                p.append("reserved bytes not zero")
            history = body[602:]
            b["coding_history"] = history.rstrip(b"\0").decode("latin-1")
            if b["coding_history"] and not b["coding_history"].endswith("\r\n"):
                p.append("coding history line not ended by CR LF")
            if b["version"] != 2:
                p.append(f"bext version {b['version']}")
            if not b["description"]:
                p.append("empty description")
            out["bext"] = b
        elif cid == "data":
            out["data_bytes"] = size
        pos += 8 + size + (size & 1)
    if "bext" not in out:
        p.append("no bext chunk")
    if "fmt" in out and "data_bytes" in out:
        out["frames"] = out["data_bytes"] // out["fmt"]["block_align"]
    return out


if __name__ == "__main__":
    print(json.dumps([dump(f) for f in sys.argv[1:]], ensure_ascii=False, indent=1))
