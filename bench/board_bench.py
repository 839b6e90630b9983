#!/usr/bin/env python3
"""Kavri on a simulated board, measured from outside through /proc. Never fails on time.

    board_bench.py --sim KAVRI_SIM --kavri KAVRI threads [--seconds 60] [--no-gps] [--scale S]
        Per-thread CPU and wakeups of a recording: Kavri records at the default (middle) quality
        set while the GPS receiver sends a drive's sentences (without it, with --no-gps, the GPS
        thread ends after 10 s as on a unit without a receiver); over `seconds` of board time from the first recording opened, each thread's user
        plus system time (/proc/PID/task/TID/stat) and its voluntary and involuntary context
        switches (/proc/PID/task/TID/status) are taken at both ends. Printed per thread name:
        CPU seconds per second of recording, share of Kavri's CPU, voluntary switches (a thread
        going to sleep and being woken again: its wakeups) per second of board time.
    board_bench.py --sim KAVRI_SIM --kavri KAVRI memory [--runs 20] [--scale S]
        Resident memory per mode: idle (live monitor), recording, preview and playback, mobile
        export. Each mode's peak is the process's high-water mark (VmHWM) after resetting it
        (/proc/PID/clear_refs 5) at the mode's start; after each run Kavri is back in the
        monitor and its resident set is compared with the idle level. Then `runs` rounds of
        playback and export in a row, the resident set after each. The part of the simulated
        board's stand-ins (the software encoder and decoder in place of the video unit): the
        resident pages of the codec libraries they load, from /proc/PID/smaps, and (printed by
        standin_mem_bench) what their codec contexts take.
    board_bench.py --sim KAVRI_SIM --kavri KAVRI export [--recordings 3] [--rec-seconds 60]
        A whole export batch (video only, onto a new DoCoMo microSD) on the simulated board at
        board time = real time, per minute of recording: the wall time from the card put in to
        "Kavri : Transcode Finished" and Kavri's CPU time meanwhile, beside ffmpeg converting
        the same recordings in turn (one process each, one thread, the same size, rate, bit
        rate, bilinear scaler, no B pictures) into 3GP files. The recordings are made first at
        a faster board time (not timed).

--tiny runs each briefly (a smoke test).
"""
import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "recorder", "sim", "tests"))
from board_session import Board  # noqa: E402

GPS_LOG = os.path.join(os.path.dirname(HERE), "recorder", "sim", "samples", "drive.nmea")
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
STAND_IN_LIBS = re.compile(r"lib(x264|x265|avcodec|avutil|swscale|swresample|dav1d|vpx|aom|openh264|"
                           r"opencore-amr|spandsp)[.-]")


# ---- /proc ----

def kavri_pid(b, seconds=20):
    """The Kavri process under `kavri_sim run`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        todo = [b.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
                if comm.startswith("kavri") and pid != b.proc.pid:
                    return pid
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    todo += [int(x) for x in f.read().split()]
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError("no Kavri process under kavri_sim run")


def thread_stats(pid):
    """tid -> (name, CPU seconds, voluntary switches, involuntary switches)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK  # utime, stime (fields 14, 15)
        out[int(tid)] = (name, cpu, int(status["voluntary_ctxt_switches"]),
                         int(status["nonvoluntary_ctxt_switches"]))
    return out


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def stand_in_kb(pid):
    """Resident KB of the codec libraries' mappings (code and data) in the process."""
    total = 0
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                current = parts[5] if len(parts) > 5 else ""
            elif parts and parts[0] == "Rss:" and current and STAND_IN_LIBS.search(os.path.basename(current)):
                total += int(parts[1])
    return total


# ---- the board ----

def new_board(a, prefix, scale, create, **eeprom):
    b = Board(a.sim, prefix, scale=scale, env={"TZ": "UTC"})
    b.create(*create)
    b.eeprom(**eeprom)
    return b


class GpsFeed:
    """The board's GPS receiver sending the sample drive's sentences, once a second, over and
    over until stopped (as a receiver does all the time)."""

    def __init__(self, b):
        self.b = b
        self.lock = threading.Lock()
        self.stopped = False
        self.proc = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            with self.lock:
                if self.stopped:
                    return
                self.proc = subprocess.Popen([self.b.sim_path, "gps", self.b.root, GPS_LOG], env=self.b.env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.proc.wait()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        with self.lock:
            self.stopped = True
            if self.proc is not None:
                self.proc.kill()
        self.thread.join()
        return False


def threads(a):
    seconds = 4 if a.tiny else a.seconds
    with new_board(a, "kavri-bench-threads-", a.scale, ["--card-mb", "2048", "--no-microsd"],
                   duration=3600, auto_rec=0) as b:
        b.start(kavri=a.kavri)
        pid = kavri_pid(b)
        with GpsFeed(b) if a.gps else contextlib.nullcontext():
            b.wait_for("AM : Next File is", seconds=60)
            time.sleep(1.0 / a.scale)
            s0, t0 = thread_stats(pid), time.monotonic()
            time.sleep(seconds / a.scale)
            s1, t1 = thread_stats(pid), time.monotonic()
        board_seconds = (t1 - t0) * a.scale
        m = b.mark()
        b.key("stop")
        b.wait_for("Kavri : Start Monitor", since=m, seconds=60)
        b.ignition_off()
    rows = {}
    for tid, (name, cpu, vol, invol) in s1.items():
        _, cpu0, vol0, invol0 = s0.get(tid, (name, 0.0, 0, 0))
        # Threads of the same name apart; the main thread (its id is the process's) named so.
        label = f"{name} (main)" if tid == pid else f"{name} {tid}" if sum(
            1 for t in s1.values() if t[0] == name) > 1 else name
        rows[label] = [1, cpu - cpu0, vol - vol0, invol - invol0]
    gone = [s0[t][0] for t in s0 if t not in s1]
    total_cpu = sum(r[1] for r in rows.values())
    total_wake = sum(r[2] for r in rows.values())
    print(f"per-thread CPU and wakeups of {board_seconds:.1f} s of recording (board time, scale {a.scale}), "
          f"middle quality set, {'GPS receiver sending' if a.gps else 'no GPS receiver'}, {len(s1)} threads")
    print(f"  {'thread':20}{'CPU s/rec s':>13}{'share':>8}{'wakeups/s':>11}{'preempt/s':>11}")
    for name, (_, cpu, vol, invol) in sorted(rows.items(), key=lambda kv: -kv[1][1]):
        print(f"  {name:20}{cpu / board_seconds:13.4f}{100 * cpu / max(total_cpu, 1e-9):7.1f}%"
              f"{vol / board_seconds:11.1f}{invol / board_seconds:11.1f}")
    print(f"  {'all ' + str(len(s1)):20}{total_cpu / board_seconds:13.4f}{100.0:7.1f}%{total_wake / board_seconds:11.1f}")
    enc = sum(r[1] for label, r in rows.items() if label.split()[0] in ("VCE", "VPU"))
    print(f"  outside the encoding threads (VCE, and VPU, the stand-in video unit): "
          f"{(total_cpu - enc) / board_seconds:.4f} CPU-s per s "
          f"({100 * (total_cpu - enc) / max(total_cpu, 1e-9):.0f} % of Kavri's CPU)")
    if gone:
        print(f"  (threads that ended in between, not counted: {', '.join(gone)})")
    print(f"  (CPU ticks of {1000 // TICK} ms; at scale {a.scale} a board second lasts {1000 / a.scale:.0f} ms)")


def memory(a):
    runs = 2 if a.tiny else a.runs
    rec_seconds = 6 if a.tiny else 20
    rows = []
    with new_board(a, "kavri-bench-memory-", a.scale, ["--card-mb", "2048", "--no-microsd"],
                   duration=10, auto_rec=1) as b:
        b.start(kavri=a.kavri)
        pid = kavri_pid(b)
        b.wait_for("Kavri : Start Monitor", seconds=60)
        time.sleep(2.0 / a.scale)
        idle = status_kb(pid, "VmRSS")

        def settle(mark_text, since, count=1):
            b.wait_for(mark_text, count=count, since=since, seconds=300)
            time.sleep(2.0 / a.scale)
            return status_kb(pid, "VmRSS")

        def measure(mode, action):
            reset_peak(pid)
            libs = [0]
            after = action(libs)
            peak = status_kb(pid, "VmHWM")
            rows.append((mode, peak, after, libs[0]))
            return after

        def record(libs):
            m = b.mark()
            b.key("stop")
            b.wait_for("AM : Next File is", since=m, seconds=60)
            time.sleep(rec_seconds / a.scale)
            libs[0] = stand_in_kb(pid)
            m2 = b.mark()
            b.key("stop")
            return settle("Kavri : Start Monitor", m2)

        def play(libs):
            m = b.mark()
            b.key("sel")
            b.wait_for("Kavri : Start PreView", since=m, seconds=60)
            b.key("sel")
            b.wait_for("Kavri : Playback Start", since=m, seconds=60)
            time.sleep(2.0 / a.scale)
            libs[0] = stand_in_kb(pid)
            # The end of the recording returns to the list's preview; STOP leaves the list.
            b.wait_for("Kavri : Start PreView", count=2, since=m, seconds=120)
            m2 = b.mark()
            b.key("stop")
            return settle("Kavri : Start Monitor", m2)

        inserted = [False]

        def export(libs):
            m = b.mark()
            if inserted[0]:
                b.sim("microsd", "remove")
                b.wait_for("microSD CARD IS REMOVED", since=m, seconds=60)
            m = b.mark()
            b.sim("host-cmd", "53", "3")
            b.sim("microsd", "insert", "docomo", "--new")
            inserted[0] = True
            b.wait_for("AD : Transcode", since=m, seconds=60)
            libs[0] = stand_in_kb(pid)
            b.wait_for("Kavri : Transcode Finished", since=m, seconds=600)
            return settle("Kavri : Start Monitor", m)

        # Two recordings, so that playback and export have something to work on.
        measure("recording", record)
        measure("recording", record)
        measure("preview+playback", play)
        measure("export", export)
        series = []
        unused = [0]
        for _ in range(runs):
            series.append(("playback", play(unused)))
            series.append(("export", export(unused)))
        b.ignition_off()
    print(f"Kavri's resident memory per mode on the simulated board (scale {a.scale}): idle {idle / 1024:.1f} MB")
    print(f"  {'mode':18}{'peak MB':>9}{'after MB':>10}{'after/idle':>12}{'codec libs MB':>15}")
    for mode, peak, after, libs in rows:
        print(f"  {mode:18}{peak / 1024:9.1f}{after / 1024:10.1f}{after / idle:12.2f}{libs / 1024:15.1f}")
    afters = [kb for _, kb in series]
    print(f"  {runs} rounds of playback then export, resident MB after each (playback/export):")
    for i in range(0, len(series), 10):
        print("   " + " ".join(f"{series[j][1] / 1024:5.1f}{'/' if series[j][0] == 'playback' else ' '}"
                             for j in range(i, min(i + 10, len(series)))))
    if afters:
        print(f"  first {afters[0] / 1024:.1f} MB, last {afters[-1] / 1024:.1f} MB, growth "
              f"{(afters[-1] - afters[0]) / 1024:+.1f} MB; largest after/idle {max(afters) / idle:.2f}")
    print("  (codec libs: resident pages of the stand-ins' libraries, the software encoder and decoder in place "
          "of the video unit; their working memory: standin_mem_bench)")


def ffmpeg_convert(src, dst):
    t0 = time.perf_counter()
    p = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", src, "-map", "0:v", "-threads", "1",
                          "-filter_threads", "1", "-sws_flags", "bilinear", "-vf", "scale=320:240", "-r", "10",
                          "-c:v", "mpeg4", "-b:v", "256k", "-bf", "0", "-f", "3gp", dst],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError(f"ffmpeg could not convert {src}: {p.stderr.read().decode(errors='replace')}")
    return time.perf_counter() - t0, ru.ru_utime + ru.ru_stime


def duration_s(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return float(r.stdout.strip() or 0)


def export_batch(a):
    count = 2 if a.tiny else a.recordings
    rec_seconds = 6 if a.tiny else a.rec_seconds
    with new_board(a, "kavri-bench-export-", 4, ["--card-mb", "2048", "--no-microsd"],
                   duration=rec_seconds, auto_rec=0) as b:
        b.start(kavri=a.kavri)
        b.wait_for("AM : Next File is", count=count + 1, seconds=60 + rec_seconds * count)
        m = b.mark()
        b.key("stop")
        b.wait_for("Kavri : Start Monitor", since=m, seconds=60)
        b.ignition_off()
        recs = []
        for name in b.recordings():
            path = b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}")
            if os.path.getsize(path) >= 131072:
                recs.append(path)
        minutes = sum(duration_s(p) for p in recs) / 60
        # The export at board time = real time.
        b.env["KAVRI_TIME_SCALE"] = "1"
        b.eeprom(duration=rec_seconds, auto_rec=1)  # no recording at power-up
        b.sim("ignition", "on")
        b.start(kavri=a.kavri)
        pid = kavri_pid(b)
        b.wait_for("Kavri : Start Monitor", seconds=60)
        m = b.mark()
        b.sim("host-cmd", "53", "3")
        c0, t0 = process_cpu(pid), time.monotonic()
        b.sim("microsd", "insert", "docomo", "--new")
        b.wait_for("Kavri : Transcode Finished", since=m, seconds=1200)
        wall, cpu = time.monotonic() - t0, process_cpu(pid) - c0
        converted = len(re.findall(r"AD : Transcode (\S+) to (\S+)", b.console()[m:]))
        b.ignition_off()
        out = tempfile.mkdtemp(prefix="kavri-bench-ffexport-")
        try:
            fw = fc = 0.0
            for i, src in enumerate(recs):
                w, c = ffmpeg_convert(src, os.path.join(out, f"{i}.3gp"))
                fw += w
                fc += c
        finally:
            shutil.rmtree(out, ignore_errors=True)
    print(f"export batch on the simulated board (board time = real time): {len(recs)} recordings, "
          f"{minutes:.2f} min of recording, {converted} converted, video only, onto a new microSD")
    print(f"  ours   {wall / minutes:7.2f} s/min wall {cpu / minutes:7.2f} s/min CPU (card in -> Transcode Finished)")
    print(f"  ffmpeg {fw / minutes:7.2f} s/min wall {fc / minutes:7.2f} s/min CPU (one process a recording, in turn)")
    print(f"  ours/ffmpeg: wall {wall / fw:.2f}  cpu {cpu / fc:.2f}  (one batch each; CPU ticks of {1000 // TICK} ms)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--kavri", required=True)
    p.add_argument("--tiny", action="store_true")
    p.add_argument("--scale", type=int, default=int(os.environ.get("KAVRI_TIME_SCALE", "1") or 1))
    p.add_argument("what", choices=["threads", "memory", "export"])
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--no-gps", dest="gps", action="store_false")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--recordings", type=int, default=3)
    p.add_argument("--rec-seconds", type=int, default=60)
    a = p.parse_args()
    if shutil.which("ffmpeg") is None:
        print("SKIPPED: ffmpeg not installed")
        return 77
    a.scale = max(1, a.scale)
    {"threads": threads, "memory": memory, "export": export_batch}[a.what](a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
