#!/usr/bin/env python3
"""GStreamer's decodebin plays a recording of our writer to the end: both streams are found,
decoded in full, and no error is reported. Needs the H.264 parser element (h264parse)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extmedia as em  # noqa: E402


def main():
    args = em.parse_args()
    em.need("ffmpeg", "gst-launch-1.0", "gst-inspect-1.0")
    for element in ("decodebin", "asfdemux", "h264parse", "avdec_h264", "avdec_g726", "videoconvert", "audioconvert"):
        if em.run(["gst-inspect-1.0", element], check=False).returncode != 0:
            print(f"SKIPPED: GStreamer element {element} not installed")
            sys.exit(em.SKIP)
    c = em.Checks("gst_decodebin")
    with em.TempDir(args.keep) as d:
        rec, m, _ = em.make_recording(args, d)
        # Objects that start at Play Duration (the greatest time) end GStreamer's segment and are
        # dropped; see test_gstreamer_reads_recording.py.
        end = max(o["pts"] for o in m["objects"])
        frames = sum(1 for o in m["objects"] if o["stream"] == 1 and o["pts"] < end)
        audio_bytes = sum(o["size"] for o in m["objects"] if o["stream"] == 2 and o["pts"] < end)
        yuv = os.path.join(d, "gst.yuv")
        pcm = os.path.join(d, "gst.pcm")
        # The caps after "d." choose which of decodebin's pads each branch takes.
        r = em.run(["gst-launch-1.0", "filesrc", f"location={rec}", "!", "decodebin", "name=d",
                    "d.", "!", "video/x-raw", "!", "queue", "!", "videoconvert", "!", "video/x-raw,format=I420",
                    "!", "filesink", f"location={yuv}",
                    "d.", "!", "audio/x-raw", "!", "queue", "!", "audioconvert", "!", "audio/x-raw,format=S16LE",
                    "!", "filesink", f"location={pcm}"], timeout=300, check=False)
        log = (r.stdout + r.stderr).decode(errors="replace")
        c.equal(r.returncode, 0, "gst-launch exit status")
        c.expect("ERROR" not in log, f"gst-launch reports no error: {log[-1500:]}")
        c.equal(os.path.getsize(yuv) if os.path.exists(yuv) else 0, frames * 320 * 240 * 3 // 2,
                "decoded picture bytes (every frame)")
        c.equal(os.path.getsize(pcm) if os.path.exists(pcm) else 0, audio_bytes * 4,
                "decoded audio bytes (two 16-bit samples per byte)")
    c.finish()


if __name__ == "__main__":
    em.run_main(main)
