#!/usr/bin/env python3
"""Our reader on a file written by ffmpeg's ASF muxer (bit-exact, no metadata, video first):
every media object it reassembles agrees with what ffprobe/ffmpeg read from the same file."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extmedia as em  # noqa: E402

PREROLL_MS = 3100  # ffmpeg's muxer writes this preroll and adds it to every time; we keep it


def main():
    args = em.parse_args()
    em.need("ffmpeg", "ffprobe")
    c = em.Checks("reader_on_ffmpeg_file")
    with em.TempDir(args.keep) as d:
        ff = os.path.join(d, "ff.asf")
        em.run(["ffmpeg", "-v", "error", "-y",
                "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=r=8000",
                "-t", "5", "-map", "0:v", "-map", "1:a",
                "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "30", "-bf", "0",
                "-c:a", "g726", "-b:a", "32k", "-ar", "8000", "-ac", "1",
                "-fflags", "+bitexact", "-map_metadata", "-1", "-map_chapters", "-1", ff])
        data = open(ff, "rb").read()
        dumps = [em.dump(args, ff, chunk) for chunk in (4093, len(data))]
        r = dumps[0]
        c.equal((r["stop"], r["unparsed_bytes"], r["errors"]), ("end", 0, []),
                "reader goes through the whole file without error")
        c.equal(dumps[1]["objects"], r["objects"], "the same objects whether read in 4093-byte chunks or whole")
        c.equal(r["results"][:3], [6, 7, 8], "results start with Header, File Properties, Header Extension")
        c.equal(r["data_object"]["total_packets"], r["file_properties"]["data_packets"], "packet counts agree")
        c.equal(r["file_properties"]["preroll"], PREROLL_MS, "preroll of the ffmpeg file")

        probe = json.loads(em.run(["ffprobe", "-v", "error", "-show_packets", "-show_streams", "-of", "json",
                                   ff]).stdout)
        kinds = {s["index"]: s["codec_type"] for s in probe["streams"]}
        c.equal(kinds, {0: "video", 1: "audio"}, "ffprobe streams of the ffmpeg file")
        frames = em.framemd5(ff, ["0:v", "0:a"])
        for idx, stream, name in ((0, 1, "video"), (1, 2, "audio")):
            pk = [p for p in probe["packets"] if p["stream_index"] == idx]
            fm = frames.get(idx, [])
            ours = [o for o in r["objects"] if o["stream"] == stream]
            c.equal(len(ours), len(pk), f"{name} object count against ffprobe -show_packets")
            c.equal(len(ours), len(fm), f"{name} object count against framemd5")
            want = [(int(p.get("pts", p.get("dts"))) + PREROLL_MS, int(p["size"]), "K" in p["flags"]) for p in pk]
            got = [(o["pts"], o["size"], o["key"] == 1) for o in ours]
            if stream == 2:
                # ffmpeg marks every audio packet as a key frame, whatever the payload's bit says
                want = [w[:2] for w in want]
                got = [g[:2] for g in got]
            bad = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
            c.expect(not bad, f"{name}: pts (+{PREROLL_MS} ms), size and key flag agree with ffprobe; first "
                     "difference " + (f"at {bad[0]}: ours {got[bad[0]]}, ffprobe {want[bad[0]]}" if bad else "none"))
            want_md5 = [(t + PREROLL_MS, s, h) for t, s, h in fm]
            got_md5 = [(o["pts"], o["size"], o["md5"]) for o in ours]
            bad = [i for i, (g, w) in enumerate(zip(got_md5, want_md5)) if g != w]
            c.expect(not bad, f"{name}: bytes agree with framemd5; first difference " +
                     (f"at {bad[0]}: ours {got_md5[bad[0]]}, ffmpeg {want_md5[bad[0]]}" if bad else "none"))
        c.expect(any(o["key"] for o in r["objects"] if o["stream"] == 1), "video key frames seen")
    c.finish()


if __name__ == "__main__":
    em.run_main(main)
