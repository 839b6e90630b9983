#!/usr/bin/env python3
"""Container benchmark: our ASF writer and reader side by side with ffmpeg on the same media.

Generates ten seconds of H.264 (libx264 baseline, 640x480, 30 fps, about 2 Mbit/s, access unit
delimiters) and G.726 32 kbit/s, writes them once through our writer (video and sound only) and
copies that recording's media objects into Matroska with ffmpeg (-c copy): the same pictures and
sound blocks, already packetised, so that neither side parses a raw stream (reading them costs
ffmpeg about as much from NUT, which loses G.726's sample size, and twice as much from ASF). Then it compares

  - writing: asf_bench mux (our writer: the ten seconds played N times in a row, --repeat, from
    memory; the input is split into access units once, in the start-up) against
    ffmpeg -stream_loop N-1 -i base.mkv -c copy -f asf (ffmpeg's ASF muxer on the same objects),
    in files of 1, 10 and 60 minutes of recording; a run writes files of its length until it has
    written an hour of recording (--work-minutes), as a recording run does (ours --files F,
    ffmpeg's segment muxer cutting ASF files of that length): the same number of files and the
    same bytes on both sides, which is checked. Our writer has its input in memory; ffmpeg reads
    and passes on every object of its input, which costs it about as much CPU as its muxing
    (10 to 14 ms a minute of recording here). So ffmpeg also runs the same command into its null muxer (-f null: the read pass,
    every object read and handed through its pipeline, nothing written), in the same rounds, and
    its muxing is the segmented run less the read pass. Beside them the floor of the file's own
    writes: asf_bench write, the same number of bytes through the same standard-library calls,
    which reach the kernel 4 KiB at a time as the recorder's writes reach the card;
  - reading: asf_bench demux (our reader, every payload copied out and every byte of it summed)
    against ffmpeg -i rec.asf -c copy -f null - (every payload copied into a packet), with the
    read floor beside: asf_bench read (the file read in the same chunks, nothing else) and cat.

Every comparison is on the work alone. A whole process costs its start-up plus the work, and
ffmpeg's start-up (loading about 215 libraries: 0.2 to 1 s of CPU on this kind of machine) is
most of its time on inputs of a few seconds. So each side runs on the ten-second input and on
the long one; the long run less the short run of the same round, per minute of recording, is the
work, and what the short run has beyond its share of the work is the side's start-up, printed
beside. The runs of a round (each side, short and long) come in an order that rotates from round
to round, after one run of each that is not counted (a warm-up: the first writes of a gigabyte
after a quiet spell cost the kernel several times more); times are medians of the rounds with
their quartiles, and ratios medians of the rounds' ratios (ours/ffmpeg, below 1: ours costs
less) with their quartiles. CPU is user plus system seconds of the whole process (wait4).

Both sides write into the same folder, on tmpfs (/dev/shm) where there is one (--out-dir): on
the disk's file system (ext4 here) the system time of ffmpeg's hour of writes swung from 1.5 to
4.7 s between runs of one batch while the machine's other work ran (0.7 to 1.4 s on tmpfs; ours
0.8 to 1.0 s on either): ext4 takes ffmpeg's 256 KiB writes into 256 KiB page-cache blocks,
whose allocation depends on how fragmented the machine's memory is at the time, and ours, 4 KiB
a call, into single pages, as tmpfs takes both. No ratio of the writers' own work should carry
that. A run's files are counted, measured and removed right after it, outside
the timed region. Nothing passes or fails on time.

It also reports the writer's memory for a short input and one ten times longer (the bytes it
obtained through its allocation callback and the process's peak resident set) and the library
calls' own time in process. --keep keeps the inputs and prints each side's command lines, to
time by hand.

--tiny makes a one-second input, two files of two copies of it and one round: a smoke test that
checks the pieces work (the recording reads back to its end, the Matroska copy holds the writer's
objects, both sides write the same number of files, the writer's memory does not grow with the
input).
"""

import argparse
import glob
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
    # A tiny input's work can vanish in the start-ups' jitter, leaving no usable ratio: nan then.
    return statistics.median(values) if values else float("nan")


def spread(values):
    """(median, lower quartile, upper quartile); one value stands for all three."""
    if not values:
        return (float("nan"),) * 3
    if len(values) == 1:
        return (values[0],) * 3
    q = statistics.quantiles(values, n=4, method="inclusive")
    return median(values), q[0], q[2]


class Run:
    """One whole process: wall, user and system seconds, and the files it wrote (count, bytes)."""

    def __init__(self, wall, user, system, files=0, size=0):
        self.wall, self.user, self.system, self.files, self.size = wall, user, system, files, size

    @property
    def cpu(self):
        return self.user + self.system


def outputs(pattern):
    return sorted(glob.glob(pattern)) if pattern else []


def cost(cmd, out=None):
    """One whole process run. `out` (its output: a file, or a pattern of files) is deleted before
    the run and, once counted and measured, after it, both outside the timed region: each run
    starts on an empty folder and leaves none of its bytes in memory for the next."""
    for path in outputs(out):
        os.remove(path)
    with tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        t = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit(f"command failed: {' '.join(cmd)}\n{err.read().decode(errors='replace')[-2000:]}")
    made = outputs(out)
    run_ = Run(t, ru.ru_utime, ru.ru_stime, len(made), sum(os.path.getsize(f) for f in made))
    for path in made:
        os.remove(path)
    return run_


def work_rounds(sides, rounds, warm_up=True):
    """sides: name -> (short command, long command, output of a run or None, or a pair of them:
    the short run's and the long run's).
    Runs every long command once uncounted (warm_up), then `rounds` rounds of every side on both
    inputs, in an order that rotates (and turns round) from round to round.
    Returns name -> {"short": [Run...], "long": [Run...]}."""
    jobs = [(name, length) for name in sides for length in ("long", "short")]
    out = {name: {"short": [], "long": []} for name in sides}

    def one(name, length):
        short_cmd, long_cmd, o = sides[name]
        if isinstance(o, tuple):
            o = o[length == "long"]
        return cost(long_cmd if length == "long" else short_cmd, o)

    if warm_up:
        for name in sides:
            one(name, "long")
    for r in range(rounds):
        k = r % len(jobs)
        order = jobs[k:] + jobs[:k]
        if r % 2:
            order.reverse()
        for name, length in order:
            out[name][length].append(one(name, length))
    return out


class Work:
    """The work of one side per unit of length, round by round: its long run less its short run,
    less the same of `less` (another side's rounds: the part of the work that is not compared)."""

    def __init__(self, runs, short_units, long_units, less=None):
        span = long_units - short_units

        def per_unit(what, rs):
            return [(getattr(lr, what) - getattr(sr, what)) / span for lr, sr in zip(rs["long"], rs["short"])]

        for what in ("wall", "cpu", "user", "system"):
            own = per_unit(what, runs)
            setattr(self, "own_" + what, own)
            if less is not None:
                own = [a - b for a, b in zip(own, per_unit(what, less))]
            setattr(self, what, own)
        # The start-up: what the short run costs beyond its share of the side's whole work.
        self.start_wall = [r.wall - w * short_units for r, w in zip(runs["short"], self.own_wall)]
        self.start_cpu = [r.cpu - c * short_units for r, c in zip(runs["short"], self.own_cpu)]

    def ratio(self, other, what):
        mine, theirs = getattr(self, what), getattr(other, what)
        return spread([a / b for a, b in zip(mine, theirs) if b > 0])


def fmt_ratio(r):
    return f"{r[0]:.2f} ({r[1]:.2f}..{r[2]:.2f})"


def fmt_ms(values):
    """Median (quartiles) of seconds, in milliseconds."""
    m, lo, hi = spread(values)
    return f"{m * 1e3:.1f} ({lo * 1e3:.1f}-{hi * 1e3:.1f})"


def out_folder(requested, fallback, need_bytes):
    """Where the writing runs write: `requested`, or a folder of its own on tmpfs where there is
    one with room, or `fallback`."""
    if requested:
        os.makedirs(requested, exist_ok=True)
        return tempfile.mkdtemp(prefix="kavri_bench_out_", dir=requested)
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        st = os.statvfs(shm)
        if st.f_bavail * st.f_frsize > need_bytes:
            return tempfile.mkdtemp(prefix="kavri_bench_out_", dir=shm)
    return fallback


def fs_type(path):
    """The file system type of the mount holding `path` (from /proc/self/mounts), or '?'."""
    best, kind = "", "?"
    try:
        with open("/proc/self/mounts") as f:
            for line in f:
                parts = line.split()
                mount = parts[1]
                real = os.path.realpath(path)
                if (real == mount or real.startswith(mount.rstrip("/") + "/")) and len(mount) > len(best):
                    best, kind = mount, parts[2]
    except OSError:
        pass
    return kind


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


def packet_counts(path):
    """(video packets, audio packets) that ffprobe reads from a file."""
    r = run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_type,nb_read_packets",
             "-of", "csv=p=0", path])
    counts = {}
    for line in r.stdout.decode().split():
        kind, n = line.split(",")[:2]
        counts[kind] = int(n)
    return counts.get("video", 0), counts.get("audio", 0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", required=True, help="the asf_bench program")
    p.add_argument("--minutes", default="1,10,60", help="file lengths of the writing comparison, in minutes")
    p.add_argument("--work-minutes", type=int, default=60,
                   help="minutes of recording a writing run writes at least, in files of its length")
    p.add_argument("--read-minutes", type=int, default=10, help="length of the reading comparison, in minutes")
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--out-dir", help="where the writing runs write (default: tmpfs /dev/shm where there is one "
                   "with room, else the temporary folder)")
    p.add_argument("--tiny", action="store_true", help="smoke test: one second, two files of two copies, one round")
    p.add_argument("--keep", action="store_true", help="keep the inputs and print each side's command lines")
    a = p.parse_args()
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("SKIPPED: ffmpeg not installed")
        sys.exit(SKIP)

    if a.tiny:
        width, height, fps, base_seconds, rounds = 160, 120, 15, 1, 1
        lengths = [(2, 2)]  # (copies of the base input a file, files a run)
        read_copies = 2
    else:
        width, height, fps, base_seconds, rounds = 640, 480, 30, 10, max(1, a.rounds)
        work = a.work_minutes * 60 // base_seconds  # copies a run writes at least
        lengths = []
        for m in a.minutes.split(","):
            copies = max(2, int(float(m) * 60) // base_seconds)
            lengths.append((copies, max(1, -(-work // copies))))
        read_copies = max(2, a.read_minutes * 60 // base_seconds)
    d = tempfile.mkdtemp(prefix="kavri_bench_")
    # One long run's files at a time (about 2 Mbit/s), each run's removed right after it; twice
    # that, to spare.
    o = out_folder(a.out_dir, d, max(c * f for c, f in lengths) * base_seconds * 250_000 * 2)
    try:
        base_v, base_a = make_media(d, width, height, fps, base_seconds)
        dims = ["--fps", str(fps), "--width", str(width), "--height", str(height)]

        def mux_cmd(copies, out, telemetry=0, runs=1, files=1):
            return [a.bench, "mux", "--video", base_v, "--audio", base_a, "--out", out, "--runs", str(runs),
                    "--repeat", str(copies), "--files", str(files), "--telemetry", str(telemetry)] + dims

        # The same media objects, already packetised, for ffmpeg: our writer's recording of the
        # base input copied into Matroska.
        base_asf = os.path.join(d, "base.asf")
        base = json.loads(run(mux_cmd(1, base_asf)).stdout)
        base_mkv = os.path.join(d, "base.mkv")
        run(["ffmpeg", "-v", "error", "-y", "-i", base_asf, "-map", "0:v", "-map", "0:a", "-c", "copy", "-f",
             "matroska", base_mkv])
        mkv_v, mkv_a = packet_counts(base_mkv)
        problems = []
        if mkv_v + mkv_a != base["objects"]:
            problems.append(f"the Matroska copy holds {mkv_v}+{mkv_a} objects, the writer wrote {base['objects']}")

        ours_out = os.path.join(o, "ours.asf")
        ff_out = os.path.join(o, "ffmpeg.asf")
        ours_short = os.path.join(o, "ours-short.asf")
        ff_short = os.path.join(o, "ffmpeg-short.asf")
        floor_out = os.path.join(o, "floor.asf")

        def ff_read(copies):
            return ["ffmpeg", "-v", "error", "-y", "-stream_loop", str(copies - 1), "-i", base_mkv, "-map", "0",
                    "-c", "copy", "-fflags", "+bitexact"]

        def ff_mux(copies, files=1, path=ff_out):
            out = ["-f", "asf", path] if files == 1 else \
                ["-f", "segment", "-segment_time", str(copies * base_seconds), "-segment_format", "asf",
                 "-reset_timestamps", "1", path + ".%03d"]
            return ff_read(copies * files) + out

        def ff_null(copies):
            return ff_read(copies) + ["-f", "null", "-"]

        def floor(copies):
            return [a.bench, "write", "--in", base_asf, "--out", floor_out, "--repeat", str(copies)]

        minute = 60 / base_seconds  # copies of the base input per minute
        print(f"container benchmark: {base_seconds} s of {width}x{height} {fps} fps H.264 + G.726 "
              f"({base['objects']} media objects, {base['file_bytes'] / 1e6:.1f} MB as a recording), played "
              f"1 to N times in a row; rounds of rotating order ({rounds} or more) after a warm-up run; "
              f"medians (quartiles)")
        print(f"writing: our writer against ffmpeg's ASF muxer (-c copy from Matroska holding the same objects) less its "
              f"read pass (the same into -f null), into {fs_type(o)} ({o}); per minute of recording, the run of "
              f"files of the length less the 1-copy run")
        print(f"  {'length':>8}{'files':>6}{'MB ours/ffmpeg':>16}{'ours cpu':>22}{'ffmpeg cpu':>22}{'read pass':>22}"
              f"{'ours/ffmpeg cpu':>20}{'wall':>19}{'floor cpu':>20}{'ours/floor':>19}{'rounds':>7}")
        growth = []
        start = {}
        split = {}
        for copies, files in lengths:
            # A run short of ten minutes' work: more rounds for it.
            length_rounds = rounds if a.tiny else max(rounds, round(rounds * 60 / (copies * files)))
            res = work_rounds({"ours": (mux_cmd(1, ours_short), mux_cmd(copies, ours_out, files=files),
                                        (ours_short, ours_out + "*")),
                               "ffmpeg": (ff_mux(1, path=ff_short), ff_mux(copies, files), (ff_short, ff_out + "*")),
                               "read pass": (ff_null(1), ff_null(copies * files), None),
                               "floor": (floor(1), floor(copies * files), floor_out)}, length_rounds,
                              warm_up=not a.tiny)
            for name, label in (("ours", "our writer"), ("ffmpeg", "ffmpeg")):
                made = {r.files for r in res[name]["long"]}
                if made != {files}:
                    problems.append(f"{label} wrote {'/'.join(map(str, sorted(made)))} files, not {files}")
            ours_mb = median([r.size for r in res["ours"]["long"]]) / 1e6
            ff_mb = median([r.size for r in res["ffmpeg"]["long"]]) / 1e6
            if not ff_mb or not 0.98 < ours_mb / ff_mb < 1.02:
                problems.append(f"our writer wrote {ours_mb:.1f} MB, ffmpeg {ff_mb:.1f} MB")
            span = (1 / minute, copies * files / minute)
            w = {k: Work(v, *span, less=res["read pass"] if k == "ffmpeg" else None) for k, v in res.items()}
            seconds = copies * base_seconds
            label = f"{seconds // 60} min" if seconds % 60 == 0 else f"{seconds} s"
            print(f"  {label:>8}{files:6d}{f'{ours_mb:.{0 if ours_mb >= 10 else 2}f}/{ff_mb:.{0 if ff_mb >= 10 else 2}f}':>16}{fmt_ms(w['ours'].cpu):>22} "
                  f"{fmt_ms(w['ffmpeg'].cpu):>21} {fmt_ms(w['read pass'].cpu):>21}"
                  f"{fmt_ratio(w['ours'].ratio(w['ffmpeg'], 'cpu')):>20}{fmt_ratio(w['ours'].ratio(w['ffmpeg'], 'wall')):>19}"
                  f" {fmt_ms(w['floor'].cpu):>19}{fmt_ratio(w['ours'].ratio(w['floor'], 'cpu')):>19}{length_rounds:>7}")
            oc = median(w["ours"].cpu)
            growth.append((label, oc, median([o_ / f for o_, f in zip(w["ours"].cpu, w["floor"].cpu) if f > 0])))
            start[label] = {k: (median(v.start_cpu), median(v.start_wall)) for k, v in w.items()}
            split[label] = {k: (median(v.user), median(v.system)) for k, v in w.items()}
            if a.keep:
                print(f"    ours:      {' '.join(mux_cmd(copies, ours_out, files=files))}\n"
                      f"               less {' '.join(mux_cmd(1, ours_short))}\n"
                      f"    ffmpeg:    {' '.join(ff_mux(copies, files))}\n"
                      f"               less {' '.join(ff_mux(1, path=ff_short))}\n"
                      f"    read pass: {' '.join(ff_null(copies * files))}\n"
                      f"               less {' '.join(ff_null(1))}")
        print("  (CPU milliseconds per minute of recording, median (quartiles) of the rounds; ffmpeg cpu: its "
              "segmented run less its read pass, which is printed beside; ratios: median (quartiles) of the rounds' "
              "ratios; floor: the same bytes written through the same file calls, 4 KiB a write, and nothing else: "
              "what ours has beyond it is the writer's own work)")
        for label, s in split.items():
            print(f"  user/system ms per minute at {label}: " +
                  ", ".join(f"{k} {u * 1e3:.1f}/{sy * 1e3:.1f}" for k, (u, sy) in s.items()))
        for label, s in start.items():
            print(f"  start-up at {label}: " + ", ".join(f"{k} cpu {c:.3f} s wall {wl:.3f} s" for k, (c, wl) in s.items()))
        if len(growth) > 1:
            first = growth[0]
            print("  growth with the length, per minute against the first length: ours " +
                  ", ".join(f"{label} {c / first[1]:.2f}" for label, c, _ in growth) + "; ours/floor " +
                  ", ".join(f"{label} {f / first[2]:.2f}" for label, _, f in growth) +
                  " (near 1.00: nothing in the writer grows with the file; the floor takes the kernel's share)")

        # ---- reading: our recording of the base input and of read_copies copies ----
        long_asf = os.path.join(d, "long.asf")
        run(mux_cmd(read_copies, long_asf))

        def demux(path):
            return [a.bench, "demux", "--in", path, "--runs", "1"]

        def ff_demux(path):
            return ["ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-map", "0:v", "-map", "0:a", "-c", "copy",
                    "-f", "null", "-"]

        res = work_rounds({"ours": (demux(base_asf), demux(long_asf), None),
                           "ffmpeg": (ff_demux(base_asf), ff_demux(long_asf), None),
                           "read floor": ([a.bench, "read", "--in", base_asf, "--runs", "1"],
                                          [a.bench, "read", "--in", long_asf, "--runs", "1"], None),
                           "cat": (["cat", base_asf], ["cat", long_asf], None)}, rounds, warm_up=not a.tiny)
        w = {k: Work(v, 1 / minute, read_copies / minute) for k, v in res.items()}
        print(f"reading: our reader against ffmpeg -c copy -f null, per minute of recording ({read_copies * base_seconds} "
              f"s less {base_seconds} s)")
        for k in w:
            print(f"  {k:11} cpu {fmt_ms(w[k].cpu):>20} ms wall {fmt_ms(w[k].wall):>20} ms; start-up cpu "
                  f"{median(w[k].start_cpu):.3f} s wall {median(w[k].start_wall):.3f} s")
        if a.keep:
            print(f"    ours:   {' '.join(demux(long_asf))}\n            less {' '.join(demux(base_asf))}\n"
                  f"    ffmpeg: {' '.join(ff_demux(long_asf))}\n            less {' '.join(ff_demux(base_asf))}")
        print(f"  ours/ffmpeg on the work: cpu {fmt_ratio(w['ours'].ratio(w['ffmpeg'], 'cpu'))} "
              f"wall {fmt_ratio(w['ours'].ratio(w['ffmpeg'], 'wall'))}; read floor/cat: cpu "
              f"{fmt_ratio(w['read floor'].ratio(w['cat'], 'cpu'))}; ours/read floor: cpu "
              f"{fmt_ratio(w['ours'].ratio(w['read floor'], 'cpu'))}")

        # In-process times of the library calls alone, on the reading comparison's long input.
        r = json.loads(run(mux_cmd(read_copies, long_asf, telemetry=1, runs=rounds)).stdout)
        dr = json.loads(run([a.bench, "demux", "--in", long_asf, "--runs", str(rounds)]).stdout)
        mb = r["file_bytes"] / 1e6
        print(f"library calls alone, in process, {read_copies * base_seconds} s with telemetry ({mb:.1f} MB): writer "
              f"(Create..Close) {r['median_s']:.4f} s, {mb / r['median_s']:.0f} MB/s; reader {dr['median_s']:.4f} s, "
              f"{dr['file_bytes'] / 1e6 / dr['median_s']:.0f} MB/s (medians)")

        # ---- writer memory: the base input once and ten times over ----
        mem = {}
        for rep in (1, 10):
            path = os.path.join(d, f"mem{rep}.asf")
            with tempfile.TemporaryFile() as out:
                p_ = subprocess.Popen(mux_cmd(rep, path, telemetry=1), stdout=out, stderr=subprocess.DEVNULL)
                _, status, ru = os.wait4(p_.pid, 0)
                if os.waitstatus_to_exitcode(status) != 0:
                    sys.exit("the writer failed on the memory input")
                out.seek(0)
                mem[rep] = (ru.ru_maxrss, json.loads(out.read()))
        print("writer memory:")
        for rep, (rss, out) in mem.items():
            print(f"  input x{rep:<3} {out['objects']:8d} objects, {out['file_bytes'] / 1e6:8.1f} MB written: "
                  f"writer obtained {out['alloc_peak_bytes']} bytes at most, process peak RSS {rss} KB")
        same = mem[1][1]["alloc_peak_bytes"] == mem[10][1]["alloc_peak_bytes"]
        print(f"  writer's peak allocation {'is the same' if same else 'GROWS'} for the longer input")

        # Not timing: the pieces must have worked.
        if r["failures"] or mem[1][1]["failures"] or mem[10][1]["failures"]:
            problems.append("the writer reported failures")
        if dr["stop"] != "end" or dr["payload_bytes"] != r["media_bytes"]:
            problems.append(f"the reader did not read the recording to its end: {dr}")
        if not same:
            problems.append("the writer's memory grows with the input")
        if problems:
            print("PROBLEMS: " + "; ".join(problems))
            sys.exit(1)
    finally:
        if a.keep:
            print(f"kept {d}")
        else:
            shutil.rmtree(d, ignore_errors=True)
        if o != d:
            shutil.rmtree(o, ignore_errors=True)


if __name__ == "__main__":
    main()
