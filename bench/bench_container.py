#!/usr/bin/env python3
"""Container benchmark: our ASF writer and reader side by side with ffmpeg on the same streams.

Generates H.264 (libx264 baseline, 640x480, 30 fps, about 2 Mbit/s, access unit delimiters) and
G.726 32 kbit/s media, then times
  - muxing: asf_bench mux (our writer, telemetry added) against
            ffmpeg -f h264 -i v.h264 -f g726 -i a.g726 -c copy -f asf
  - demuxing: asf_bench demux (our reader) against ffmpeg -i rec.asf -c copy -f null -
on the same input, and prints ratios: for whole processes on the long input, and per further
ten seconds of media (the difference between the long input and a single copy of it, which
leaves out process start-up, where ffmpeg spends most of its time on inputs this small), and
the time spent in the library calls alone. Times are the best of several runs; nothing passes
or fails on time. It also reports the writer's memory for a short input and one ten times longer:
the bytes it obtained through its allocation callback and the process's peak resident set.

--tiny makes a one-second input and one run: a smoke test that checks the pieces work (the
recording reads back to its end, the writer's memory does not grow with the input).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, **kw)
    if r.returncode != 0:
        sys.exit(f"command failed ({r.returncode}): {' '.join(cmd)}\n{r.stderr.decode(errors='replace')[-2000:]}")
    return r


def timed(cmd, runs):
    """Best wall time of `runs` runs of a whole process, and its last stdout."""
    best = None
    out = b""
    for _ in range(runs):
        t0 = time.perf_counter()
        out = run(cmd).stdout
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, out


def max_rss_kb(cmd):
    """Runs a process and returns (its peak resident set in KB, its stdout)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if p.returncode != 0:
            sys.exit(f"command failed ({p.returncode}): {' '.join(cmd)}\n{err.read().decode(errors='replace')}")
        return ru.ru_maxrss, out.read()


def make_media(d, width, height, fps, seconds):
    video = os.path.join(d, "base.h264")
    audio = os.path.join(d, "base.g726")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={fps}",
         "-t", str(seconds), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
         "-preset", "ultrafast", "-b:v", "2M", "-g", str(fps), "-bf", "0",
         "-x264-params", f"aud=1:keyint={fps}:min-keyint={fps}:scenecut=0", "-f", "h264", video])
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
         "-t", str(seconds), "-c:a", "g726", "-b:a", "32k", "-ar", "8000", "-ac", "1", "-f", "g726", audio])
    return video, audio


def concat(src, dst, copies):
    """The same Annex B (starting with a key frame) or raw G.726 stream `copies` times in a row."""
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        for _ in range(copies):
            f.write(data)
    return dst


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", required=True, help="the asf_bench program")
    p.add_argument("--seconds", type=int, default=120, help="length of the timed input (a multiple of 10)")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--tiny", action="store_true", help="smoke test: one second, one run")
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    if shutil.which("ffmpeg") is None:
        print("SKIPPED: ffmpeg not installed")
        sys.exit(SKIP)

    if a.tiny:
        width, height, fps, base_seconds, copies, runs = 160, 120, 15, 1, 2, 1
    else:
        width, height, fps, base_seconds, runs = 640, 480, 30, 10, a.runs
        copies = max(1, a.seconds // base_seconds)
    d = tempfile.mkdtemp(prefix="kavri_bench_")
    try:
        base_v, base_a = make_media(d, width, height, fps, base_seconds)
        video = concat(base_v, os.path.join(d, "v.h264"), copies)
        audio = concat(base_a, os.path.join(d, "a.g726"), copies)
        dims = ["--fps", str(fps), "--width", str(width), "--height", str(height)]
        inputs = {1: (base_v, base_a), copies: (video, audio)}
        t = {}  # (what, copies) -> best whole-process seconds

        for n, (v, au) in inputs.items():
            ours = os.path.join(d, f"ours{n}.asf")
            mux = [a.bench, "mux", "--video", v, "--audio", au, "--out", ours] + dims
            t["ours mux", n], _ = timed(mux + ["--runs", "1"], runs)
            t["ffmpeg mux", n], _ = timed(
                ["ffmpeg", "-v", "error", "-y", "-framerate", str(fps), "-f", "h264", "-i", v,
                 "-f", "g726", "-code_size", "4", "-sample_rate", "8000", "-i", au,
                 "-map", "0:v", "-map", "1:a", "-c", "copy", "-fflags", "+bitexact", "-f", "asf",
                 os.path.join(d, f"ffmpeg{n}.asf")], runs)
            t["ours demux", n], _ = timed([a.bench, "demux", "--in", ours, "--runs", "1"], runs)
            t["ffmpeg demux", n], _ = timed(["ffmpeg", "-v", "error", "-i", ours, "-map", "0:v", "-map", "0:a",
                                             "-c", "copy", "-f", "null", "-"], runs)
        ours = os.path.join(d, f"ours{copies}.asf")
        theirs = os.path.join(d, f"ffmpeg{copies}.asf")
        # In-process times of the library calls alone, on the long input.
        r = json.loads(run([a.bench, "mux", "--video", video, "--audio", audio, "--out", ours, "--runs", str(runs)]
                           + dims).stdout)
        dr = json.loads(run([a.bench, "demux", "--in", ours, "--runs", str(runs)]).stdout)

        # ---- writer memory: the base input once and ten times over ----
        mem = {}
        for rep in (1, 10):
            rss, out = max_rss_kb([a.bench, "mux", "--video", base_v, "--audio", base_a,
                                   "--out", os.path.join(d, f"mem{rep}.asf"), "--runs", "1",
                                   "--repeat", str(rep)] + dims)
            mem[rep] = (rss, json.loads(out))

        mb = r["file_bytes"] / 1e6
        print(f"container benchmark: {copies * base_seconds} s of {width}x{height} {fps} fps H.264 + G.726 + "
              f"telemetry; {r['objects']} media objects, recording {mb:.1f} MB; best of {runs} run(s)")
        print(f"{'':34}{'ours':>12}{'ffmpeg':>12}{'ours/ffmpeg':>14}")

        def row(name, ours_t, ff_t):
            ratio = f"{ours_t / ff_t:14.3f}" if ff_t else f"{'-':>14}"
            ff = f"{ff_t:11.4f}s" if ff_t else f"{'-':>12}"
            print(f"{name:34}{ours_t:11.4f}s{ff}{ratio}")

        for what in ("mux", "demux"):
            row(f"{what}, whole process", t["ours " + what, copies], t["ffmpeg " + what, copies])
        if copies > 1:
            # The cost of each further input copy, free of process start-up and fixed costs.
            for what in ("mux", "demux"):
                per = [(t[k + " " + what, copies] - t[k + " " + what, 1]) / (copies - 1) for k in ("ours", "ffmpeg")]
                row(f"{what}, per {base_seconds} s of media", per[0], per[1] if per[1] > 0 else None)
        row("mux, writer only (Create..Close)", r["best_s"], None)
        row("demux, reader only", dr["best_s"], None)
        print(f"writer throughput {mb / r['best_s']:.0f} MB/s, reader throughput "
              f"{dr['file_bytes'] / 1e6 / dr['best_s']:.0f} MB/s")
        print("writer memory:")
        for rep, (rss, out) in mem.items():
            print(f"  input x{rep:<3} {out['objects']:8d} objects, {out['file_bytes'] / 1e6:8.1f} MB written: "
                  f"writer obtained {out['alloc_peak_bytes']} bytes at most, process peak RSS {rss} KB")
        same = mem[1][1]["alloc_peak_bytes"] == mem[10][1]["alloc_peak_bytes"]
        print(f"  writer's peak allocation {'is the same' if same else 'GROWS'} for the longer input")

        # Not timing: the pieces must have worked.
        problems = []
        if r["failures"] or mem[1][1]["failures"] or mem[10][1]["failures"]:
            problems.append("the writer reported failures")
        if dr["stop"] != "end" or dr["payload_bytes"] != r["media_bytes"]:
            problems.append(f"the reader did not read the recording to its end: {dr}")
        if not same:
            problems.append("the writer's memory grows with the input")
        if os.path.getsize(theirs) == 0:
            problems.append("ffmpeg wrote nothing")
        if problems:
            print("PROBLEMS: " + "; ".join(problems))
            sys.exit(1)
    finally:
        if a.keep:
            print(f"kept {d}")
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
