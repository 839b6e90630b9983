#!/usr/bin/env python3
"""Container benchmark: our ASF writer and reader side by side with ffmpeg on the same streams.

Generates H.264 (libx264 baseline, 640x480, 30 fps, about 2 Mbit/s, access unit delimiters) and
G.726 32 kbit/s media, then times
  - muxing: asf_bench mux (our writer, telemetry added) against
            ffmpeg -f h264 -i v.h264 -f g726 -i a.g726 -c copy -f asf
  - demuxing: asf_bench demux (our reader, every payload copied out and every byte of it
              summed) against ffmpeg -i rec.asf -c copy -f null - (every payload copied into
              a packet), with the read floor beside: asf_bench read (the file read in the same
              chunks, nothing else) and cat
on the same input, and prints ratios (ours/ffmpeg, below 1: ours costs less), wall and CPU
seconds (user plus system, of the whole process): for whole processes on the long input, and per further
ten seconds of media (the difference between the long input and a single copy of it, which
leaves out process start-up, where ffmpeg spends most of its time on inputs this small), and
the time spent in the library calls alone. Our run and ffmpeg's run come in pairs, the order
alternating from pair to pair, so that a machine that slows down or speeds up affects both
alike; times are medians of the runs and ratios medians of the pairs' ratios. Nothing passes
or fails on time. It also reports the writer's memory for a short input and one ten times longer:
the bytes it obtained through its allocation callback and the process's peak resident set.

--tiny makes a one-second input and one run: a smoke test that checks the pieces work (the
recording reads back to its end, the writer's memory does not grow with the input).
"""

import argparse
import json
import os
import shutil
import statistics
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


def median(values):
    return statistics.median(values)


CPU = {}  # command line -> CPU seconds of each run, in order


def wall(cmd):
    """Wall seconds of one whole process; its CPU seconds (user plus system) are kept in CPU."""
    with tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        t = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit(f"command failed: {' '.join(cmd)}\n{err.read().decode(errors='replace')[-2000:]}")
    CPU.setdefault(tuple(cmd), []).append(ru.ru_utime + ru.ru_stime)
    return t


def paired(ours_cmd, ffmpeg_cmd, runs):
    """Wall times of `runs` pairs of whole processes, ours and ffmpeg's, interleaved: the first
    pair runs ours first, the next ffmpeg's first, and so on. Two lists, in pair order."""
    ours, theirs = [], []
    for i in range(runs):
        if i % 2 == 0:
            ours.append(wall(ours_cmd))
            theirs.append(wall(ffmpeg_cmd))
        else:
            theirs.append(wall(ffmpeg_cmd))
            ours.append(wall(ours_cmd))
    return ours, theirs


def cpu_of(cmd, runs):
    return CPU[tuple(cmd)][-runs:]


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
        t = {}  # (what, copies) -> whole-process seconds of each run, in pair order

        for n, (v, au) in inputs.items():
            ours = os.path.join(d, f"ours{n}.asf")
            mux = [a.bench, "mux", "--video", v, "--audio", au, "--out", ours, "--runs", "1"] + dims
            t["ours mux", n], t["ffmpeg mux", n] = paired(
                mux,
                ["ffmpeg", "-v", "error", "-y", "-framerate", str(fps), "-f", "h264", "-i", v,
                 "-f", "g726", "-code_size", "4", "-sample_rate", "8000", "-i", au,
                 "-map", "0:v", "-map", "1:a", "-c", "copy", "-fflags", "+bitexact", "-f", "asf",
                 os.path.join(d, f"ffmpeg{n}.asf")], runs)
            demux_cmd = [a.bench, "demux", "--in", ours, "--runs", "1"]
            ff_demux_cmd = ["ffmpeg", "-v", "error", "-threads", "1", "-i", ours, "-map", "0:v", "-map", "0:a",
                            "-c", "copy", "-f", "null", "-"]
            t["ours demux", n], t["ffmpeg demux", n] = paired(demux_cmd, ff_demux_cmd, runs)
            t["read floor", n], t["cat", n] = paired([a.bench, "read", "--in", ours, "--runs", "1"],
                                                     ["cat", ours], runs)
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
              f"telemetry; {r['objects']} media objects, recording {mb:.1f} MB; {runs} interleaved pair(s), "
              f"medians")
        print(f"{'':34}{'ours':>12}{'ffmpeg':>12}{'ours/ffmpeg':>14}")

        def row(name, ours_t, ff_t, ratio=None):
            if ratio is None and ff_t:
                ratio = ours_t / ff_t
            ratio_s = f"{ratio:14.3f}" if ratio is not None else f"{'-':>14}"
            ff = f"{ff_t:11.4f}s" if ff_t else f"{'-':>12}"
            print(f"{name:34}{ours_t:11.4f}s{ff}{ratio_s}")

        for what in ("mux", "demux"):
            o, f = t["ours " + what, copies], t["ffmpeg " + what, copies]
            row(f"{what}, whole process", median(o), median(f), median([x / y for x, y in zip(o, f)]))
        demux_cmd = [a.bench, "demux", "--in", ours, "--runs", "1"]
        ff_demux_cmd = ["ffmpeg", "-v", "error", "-threads", "1", "-i", ours, "-map", "0:v", "-map", "0:a",
                        "-c", "copy", "-f", "null", "-"]
        oc, fc = cpu_of(demux_cmd, runs), cpu_of(ff_demux_cmd, runs)
        row("demux, whole process, CPU", median(oc), median(fc), median([x / max(y, 1e-9) for x, y in zip(oc, fc)]))
        floor = t["read floor", copies]
        row("read floor (same chunks), wall", median(floor), median(t["cat", copies]),
            median([x / y for x, y in zip(floor, t["cat", copies])]))
        print(f"  demux / read floor (whole processes, wall): ours "
              f"{median([x / y for x, y in zip(t['ours demux', copies], floor)]):.2f}, ffmpeg "
              f"{median([x / y for x, y in zip(t['ffmpeg demux', copies], floor)]):.2f}  (last column above: "
              f"read floor / cat)")
        if copies > 1:
            # The cost of each further input copy, free of process start-up and fixed costs: per
            # pair, the long run less the short run of the same pair number.
            for what in ("mux", "demux"):
                per = {k: [(x - y) / (copies - 1) for x, y in zip(t[k + " " + what, copies], t[k + " " + what, 1])]
                       for k in ("ours", "ffmpeg")}
                ratios = [x / y for x, y in zip(per["ours"], per["ffmpeg"]) if y > 0]
                ff = median(per["ffmpeg"])
                row(f"{what}, per {base_seconds} s of media", median(per["ours"]), ff if ff > 0 else None,
                    median(ratios) if ratios else None)
        row("mux, writer only (Create..Close)", r["median_s"], None)
        row("demux, reader only", dr["median_s"], None)
        print(f"writer throughput {mb / r['median_s']:.0f} MB/s, reader throughput "
              f"{dr['file_bytes'] / 1e6 / dr['median_s']:.0f} MB/s (medians)")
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
