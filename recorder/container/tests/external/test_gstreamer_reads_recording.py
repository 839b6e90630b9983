#!/usr/bin/env python3
"""GStreamer's ASF demuxer reads a recording of our writer and both streams decode to exactly
what decoding the original elementary streams gives.

A recording's Play Duration is its greatest presentation time, without the duration of the
object that carries it. GStreamer ends its playback segment there and drops the objects that
start at that very time (the last audio block here; in a recording from the recorder, usually the
last picture). The check expects exactly that: every object before Play Duration decoded, the
ones at Play Duration gone, nothing else missing."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extmedia as em  # noqa: E402


def main():
    args = em.parse_args()
    em.need("ffmpeg", "gst-launch-1.0", "gst-inspect-1.0")
    for element in ("asfdemux", "avdec_h264", "avdec_g726", "capssetter"):
        if em.run(["gst-inspect-1.0", element], check=False).returncode != 0:
            print(f"SKIPPED: GStreamer element {element} not installed")
            sys.exit(em.SKIP)
    c = em.Checks("gstreamer_reads_recording")
    with em.TempDir(args.keep) as d:
        rec, m, media = em.make_recording(args, d)
        end = max(o["pts"] for o in m["objects"])  # Play Duration in ms
        frames = sum(1 for o in m["objects"] if o["stream"] == 1 and o["pts"] < end)
        audio_bytes = sum(o["size"] for o in m["objects"] if o["stream"] == 2 and o["pts"] < end)
        at_end = [(o["stream"], o["size"]) for o in m["objects"] if o["pts"] == end and o["stream"] != 3]
        print(f"NOTE: objects at Play Duration ({end} ms), expected to be dropped by GStreamer: {at_end}")
        yuv = os.path.join(d, "gst.yuv")
        pcm = os.path.join(d, "gst.pcm")
        # The recording carries no codec data: the parameter sets are in band and every video
        # object is one whole access unit in Annex B, which capssetter tells the decoder.
        r = em.run(["gst-launch-1.0", "filesrc", f"location={rec}", "!", "asfdemux", "name=d",
                    "d.video_0", "!", "queue", "!",
                    "capssetter", "caps=video/x-h264,stream-format=byte-stream,alignment=au", "!",
                    "avdec_h264", "!", "video/x-raw,format=I420", "!", "filesink", f"location={yuv}",
                    "d.audio_0", "!", "queue", "!", "avdec_g726", "!", "audio/x-raw,format=S16LE", "!",
                    "filesink", f"location={pcm}"], timeout=300, check=False)
        log = (r.stdout + r.stderr).decode(errors="replace")
        c.equal(r.returncode, 0, "gst-launch exit status")
        c.expect("ERROR" not in log and "WARNING" not in log, f"gst-launch reports no error or warning: {log[-1500:]}")

        got_video = open(yuv, "rb").read() if os.path.exists(yuv) else b""
        got_audio = open(pcm, "rb").read() if os.path.exists(pcm) else b""
        c.equal(len(got_video), frames * 320 * 240 * 3 // 2, "decoded picture bytes (every frame before the end)")
        c.equal(len(got_audio), audio_bytes * 2 * 2, "decoded audio bytes (two samples per byte, up to the end)")
        ref_video = em.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", media["video"], "-f", "rawvideo",
                            "-pix_fmt", "yuv420p", "-"]).stdout
        ref_audio = em.run(["ffmpeg", "-v", "error", "-f", "g726", "-code_size", "4", "-sample_rate", "8000",
                            "-i", media["audio"], "-f", "s16le", "-"]).stdout
        c.expect(got_video == ref_video[:len(got_video)],
                 "pictures decoded through asfdemux equal those of the elementary stream")
        c.expect(got_audio == ref_audio[:len(got_audio)],
                 "audio decoded through asfdemux equals that of the raw G.726 stream")
    c.finish()


if __name__ == "__main__":
    em.run_main(main)
