#!/usr/bin/env python3
"""ffprobe reads each carrier's file sample for sample: every packet's position, size,
presentation time and key flag equal what the writer was given; the brands, codecs and picture
size are as written; and ffmpeg decodes the whole file without a message."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mobmedia as mm  # noqa: E402


def main():
    args = mm.parse_args()
    mm.need("ffmpeg", "ffprobe")
    c = mm.Checks("ffprobe_packets")
    with mm.TempDir(args.keep) as d:
        m4v = mm.make_m4v(d)
        for name, extra, major, brands in mm.CARRIERS:
            path, _, written = mm.write_file(args, d, name, extra, m4v)
            info = mm.ffprobe_json(path, "-show_format", "-show_streams", "-show_packets")
            tags = info["format"].get("tags", {})
            c.equal(tags.get("major_brand"), major, f"{name}: major brand")
            c.equal(tags.get("compatible_brands"), brands, f"{name}: compatible brands")
            streams = info["streams"]
            video_only = "--video-only" in extra
            c.equal(len(streams), 1 if video_only else 2, f"{name}: stream count")
            c.equal(streams[0].get("codec_name"), "mpeg4", f"{name}: video codec")
            c.equal((streams[0].get("width"), streams[0].get("height")), (320, 240), f"{name}: picture size")
            if not video_only:
                c.equal(streams[1].get("codec_name"), "amr_nb", f"{name}: audio codec")
                c.equal(streams[1].get("sample_rate"), "8000", f"{name}: sample rate")
                c.equal(streams[1].get("channels"), 1, f"{name}: channels")
            scale = {0: 90, 1: 8}  # time base units per ms: 1/90000 and 1/8000
            first, last = {}, {}
            for s in written["samples"]:
                first.setdefault(s["track"], s["ms"])
                last[s["track"]] = s["ms"]
            movie_ms = max(last[t] - first[t] for t in last)
            want = []
            for i, s in enumerate(written["samples"]):
                # Each track's last sample has delta 0, and the edit ends at the movie duration:
                # a last sound frame that starts exactly there lies outside the edit, and ffmpeg
                # leaves it out. Every other sample must be there.
                if s["track"] == 1 and s["ms"] == last[1] and last[1] - first[1] == movie_ms:
                    continue
                want.append((s["track"], s["pos"], s["size"], (s["ms"] - first[s["track"]]) * scale[s["track"]],
                             s["key"]))
            got = [(p["stream_index"], int(p["pos"]), int(p["size"]), p["pts"], "K" in p.get("flags", ""))
                   for p in info["packets"]]
            c.equal(len(got), len(want), f"{name}: packet count")
            c.equal(sorted(got, key=lambda x: x[1]), want, f"{name}: packets (stream, pos, size, pts, key)")
            r = mm.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-"], check=False)
            c.equal((r.returncode, r.stderr.decode(errors="replace").strip()), (0, ""), f"{name}: ffmpeg decodes silently")
    c.finish()


if __name__ == "__main__":
    mm.run_main(main)
