#!/usr/bin/env python3
"""gst-discoverer-1.0 reports a recording of our writer as H.264 320x240 video and G.726 audio
at 8000 Hz, with the recording's duration."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extmedia as em  # noqa: E402


def main():
    args = em.parse_args()
    em.need("ffmpeg", "gst-discoverer-1.0", "gst-inspect-1.0")
    # Without an H.264 parser, decodebin (and so the discoverer) finds no way to decode the video.
    for element in ("asfdemux", "h264parse", "avdec_h264", "avdec_g726"):
        if em.run(["gst-inspect-1.0", element], check=False).returncode != 0:
            print(f"SKIPPED: GStreamer element {element} not installed")
            sys.exit(em.SKIP)
    c = em.Checks("gst_discoverer")
    with em.TempDir(args.keep) as d:
        rec, m, _ = em.make_recording(args, d)
        max_pts = max(o["pts"] for o in m["objects"])
        r = em.run(["gst-discoverer-1.0", "-v", rec], timeout=300, check=False)
        out = (r.stdout + r.stderr).decode(errors="replace")
        print(out[:4000])
        c.equal(r.returncode, 0, "gst-discoverer exit status")
        c.expect("video/x-h264" in out, "a video/x-h264 stream")
        c.expect(re.search(r"Width: 320\b", out) and re.search(r"Height: 240\b", out), "320x240 video")
        c.expect("audio/x-adpcm" in out and "g726" in out, "an audio/x-adpcm G.726 stream")
        c.expect(re.search(r"Sample rate: 8000\b", out), "audio at 8000 Hz")
        dur = re.search(r"Duration: (\d+):(\d+):(\d+\.\d+)", out)
        secs = int(dur.group(1)) * 3600 + int(dur.group(2)) * 60 + float(dur.group(3)) if dur else -1
        c.expect(abs(secs - max_pts / 1000) < 0.15, f"duration {secs} s near the recording's {max_pts / 1000} s")
    c.finish()


if __name__ == "__main__":
    em.run_main(main)
