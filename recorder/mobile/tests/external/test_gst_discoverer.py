#!/usr/bin/env python3
"""gst-discoverer-1.0 reports each carrier's file as MPEG-4 video at 320x240 with AMR sound at
8000 Hz, and the duration of the samples written."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mobmedia as mm  # noqa: E402


def main():
    args = mm.parse_args()
    mm.need("ffmpeg", "gst-discoverer-1.0", "gst-inspect-1.0")
    for element in ("qtdemux", "avdec_mpeg4"):
        if mm.run(["gst-inspect-1.0", element], check=False).returncode != 0:
            print(f"SKIPPED: GStreamer element {element} not installed")
            sys.exit(mm.SKIP)
    c = mm.Checks("gst_discoverer")
    with mm.TempDir(args.keep) as d:
        m4v = mm.make_m4v(d)
        for name, extra, _, _ in mm.CARRIERS:
            path, _, written = mm.write_file(args, d, name, extra, m4v)
            r = mm.run(["gst-discoverer-1.0", "-v", path], check=False, timeout=300)
            out = (r.stdout + r.stderr).decode(errors="replace")
            c.equal(r.returncode, 0, f"{name}: exit status")
            c.expect("video/mpeg" in out and "mpegversion=(int)4" in out, f"{name}: an MPEG-4 video stream")
            c.expect(re.search(r"Width: 320\b", out) and re.search(r"Height: 240\b", out), f"{name}: 320x240")
            if "--video-only" not in extra:
                c.expect("audio/AMR" in out, f"{name}: an AMR stream")
                c.expect(re.search(r"Sample rate: 8000\b", out), f"{name}: audio at 8000 Hz")
            dur = re.search(r"Duration: (\d+):(\d+):(\d+\.\d+)", out)
            secs = int(dur.group(1)) * 3600 + int(dur.group(2)) * 60 + float(dur.group(3)) if dur else -1
            last_video = max(s["ms"] for s in written["samples"] if s["track"] == 0) / 1000
            c.expect(abs(secs - last_video) < 0.1, f"{name}: duration {secs} s near {last_video} s")
            if r.returncode != 0 or c.failed:
                print(out[:3000])
    c.finish()


if __name__ == "__main__":
    mm.run_main(main)
