#!/usr/bin/env python3
"""mediainfo reports each carrier's file as MPEG-4 (3GP) or kddi (3G2), streamable, with MPEG-4 Visual video at
320x240 and AMR narrow band sound at 8000 Hz."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mobmedia as mm  # noqa: E402


def main():
    args = mm.parse_args()
    mm.need("ffmpeg", "mediainfo")
    c = mm.Checks("mediainfo")
    with mm.TempDir(args.keep) as d:
        m4v = mm.make_m4v(d)
        for name, extra, major, brands in mm.CARRIERS:
            path, _, written = mm.write_file(args, d, name, extra, m4v)
            r = mm.run(["mediainfo", "--Output=JSON", path])
            tracks = json.loads(r.stdout)["media"]["track"]
            kinds = {t["@type"]: t for t in tracks}
            g = kinds.get("General", {})
            # mediainfo names the 3G2 variant after its brand.
            c.equal(g.get("Format"), "kddi" if major == "kddi" else "MPEG-4", f"{name}: general format")
            c.expect(g.get("CodecID", "").startswith(major), f"{name}: codec ID {g.get('CodecID')} from brand {major}")
            c.equal(g.get("CodecID_Compatible"), "/".join(brands[i:i + 4] for i in range(0, 12, 4)),
                    f"{name}: compatible brands")
            c.equal(g.get("IsStreamable"), "Yes", f"{name}: header before the samples")
            c.equal(g.get("HeaderSize"), str(written["header_size"] - (24 if major == "kddi" else 8)),
                    f"{name}: header size before mdat")
            c.equal(g.get("FileSize"), str(os.path.getsize(path)), f"{name}: file size")
            v = kinds.get("Video", {})
            c.equal(v.get("Format"), "MPEG-4 Visual", f"{name}: video format")
            c.equal((v.get("Width"), v.get("Height")), ("320", "240"), f"{name}: picture size")
            frames = sum(1 for s in written["samples"] if s["track"] == 0)
            c.equal(v.get("FrameCount"), str(frames), f"{name}: frame count")
            a = kinds.get("Audio")
            if "--video-only" in extra:
                c.expect(a is None, f"{name}: no audio track")
            else:
                c.expect(a is not None and a.get("Format") == "AMR", f"{name}: AMR audio ({a and a.get('Format')})")
                c.equal(a and a.get("SamplingRate"), "8000", f"{name}: sample rate")
    c.finish()


if __name__ == "__main__":
    mm.run_main(main)
