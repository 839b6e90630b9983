#!/usr/bin/env python3
"""ffmpeg puts the same MPEG-4 and AMR samples into a 3GP of its own (-c copy); our file and
ffmpeg's decode to the same pictures and the same sound."""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mobmedia as mm  # noqa: E402


def picture_hashes(path):
    r = mm.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode", "passthrough",
                "-f", "framemd5", "-"])
    return [line.split(",")[-1].strip() for line in r.stdout.decode().splitlines() if line and not line.startswith("#")]


def sound(path):
    r = mm.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"])
    return r.stdout


def main():
    args = mm.parse_args()
    mm.need("ffmpeg")
    c = mm.Checks("ffmpeg_same_decode")
    with mm.TempDir(args.keep) as d:
        m4v = mm.make_m4v(d)
        for name, extra, _, _ in mm.CARRIERS[:3]:
            ours, amr, written = mm.write_file(args, d, name, extra, m4v)
            ref = os.path.join(d, name + "-ffmpeg.3gp")
            mm.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-r", "15", "-i", m4v, "-i", amr,
                    "-map", "0:v", "-map", "1:a", "-c", "copy", "-f", "3gp", ref])
            a, b = picture_hashes(ours), picture_hashes(ref)
            frames = sum(1 for s in written["samples"] if s["track"] == 0)
            c.equal(len(a), frames, f"{name}: pictures decoded from our file")
            c.expect(a == b, f"{name}: the same pictures as ffmpeg's file ({len(a)} and {len(b)})")
            sa, sb = sound(ours), sound(ref)
            c.expect(len(sa) > 0, f"{name}: sound decoded")
            # Our file's last AMR frame has delta 0 and starts where the edit ends, so ffmpeg
            # leaves that one frame (160 samples) out; all sound before it is the same.
            frame = 160 * 2
            c.equal(len(sb) - len(sa), frame, f"{name}: one AMR frame less than ffmpeg's file")
            c.expect(sa == sb[:len(sa)], f"{name}: the same sound as ffmpeg's file "
                                         f"({hashlib.md5(sa).hexdigest()} / {hashlib.md5(sb[:len(sa)]).hexdigest()})")
    c.finish()


if __name__ == "__main__":
    mm.run_main(main)
