"""Helpers for the checks of the 3GP writer's files against outside readers.

An MPEG-4 Visual stream (Simple Profile, 320x240) is made with ffmpeg; mobile_3gp_tool splits
it into samples, adds generated AMR-NB 12.2 frames and writes the file with our writer, plus
the AMR frames as an .amr file and a JSON list of every sample it wrote.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "scripts", "testlib"))
from outside_check import SKIP, Checks, Failure, need, run, run_main  # noqa: E402,F401
import outside_check  # noqa: E402

FRAME_MS = 66
CARRIERS = [
    # name, tool arguments, major brand, compatible brands
    ("docomo", ["--carrier", "docomo"], "mmp4", "mmp43gp53gp4"),
    ("softbank", ["--carrier", "softbank"], "mmp4", "mmp43gp53gp4"),
    ("au", ["--carrier", "au"], "kddi", "kddi3g2a3gp5"),
    ("video-only", ["--carrier", "docomo", "--video-only"], "mmp4", "mmp43gp53gp4"),
]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--keep", action="store_true")
    return p.parse_args()


def TempDir(keep):
    return outside_check.TempDir(keep, prefix="mobile3gp-")


def make_m4v(d, seconds=2):
    """A Simple Profile MPEG-4 Visual stream, 320x240, an I frame every 15 pictures."""
    path = os.path.join(d, "video.m4v")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=15",
         "-t", str(seconds), "-c:v", "mpeg4", "-b:v", "256k", "-g", "15", "-bf", "0", "-f", "m4v", path])
    return path


def write_file(args, d, name, extra, m4v):
    """Runs the tool; returns (file path, amr path, sample list JSON)."""
    ext = ".3g2" if "au" in extra else ".3gp"
    out = os.path.join(d, name + ext)
    amr = os.path.join(d, name + ".amr")
    js = os.path.join(d, name + ".json")
    run([args.tool, *extra, "--m4v", m4v, "--frame-ms", str(FRAME_MS), "--out", out,
         "--amr-out", amr, "--samples", js])
    with open(js) as f:
        return out, amr, json.load(f)


def ffprobe_json(path, *what):
    r = run(["ffprobe", "-v", "error", "-of", "json", *what, path])
    return json.loads(r.stdout)
