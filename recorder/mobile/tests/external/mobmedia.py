"""Helpers for the checks of the 3GP writer's files against outside readers.

An MPEG-4 Visual stream (Simple Profile, 320x240) is made with ffmpeg; mobile_3gp_tool splits
it into samples, adds generated AMR-NB 12.2 frames and writes the file with our writer, plus
the AMR frames as an .amr file and a JSON list of every sample it wrote.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77  # ctest SKIP_RETURN_CODE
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


def need(*programs):
    for prog in programs:
        if shutil.which(prog) is None:
            print(f"SKIPPED: {prog} not installed")
            sys.exit(SKIP)


def run(cmd, check=True, timeout=60):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.decode(errors='replace')[:2000]}")
    return r


class Failure(Exception):
    pass


class Checks:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self, name):
        self.name = name
        self.failed = []
        self.passed = 0

    def expect(self, cond, what):
        if cond:
            self.passed += 1
        else:
            self.failed.append(what)
            print(f"FAILED: {what}")

    def equal(self, got, want, what):
        self.expect(got == want, f"{what}: got {got!r}, want {want!r}")

    def finish(self):
        print(f"{self.name}: {self.passed} checks passed, {len(self.failed)} failed")
        sys.exit(1 if self.failed else 0)


class TempDir:
    def __init__(self, keep):
        self.keep = keep

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="mobile3gp-")
        return self.path

    def __exit__(self, *exc):
        if self.keep:
            print(f"kept {self.path}")
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def make_m4v(d, seconds=2):
    """A Simple Profile MPEG-4 Visual stream, 320x240, an I frame every 15 pictures."""
    path = os.path.join(d, "video.m4v")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=15",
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


def run_main(main):
    try:
        main()
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
