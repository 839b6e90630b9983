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
        Resident memory per mode: idle (live monitor), recording, preview, playback, mobile
        export. Each mode's peak is the process's high-water mark (VmHWM) after resetting it
        (/proc/PID/clear_refs 5) at the mode's start; after each run Kavri is back in the
        monitor and its resident set is compared with the idle level, whole and without the
        stand-ins' part (within 10 %?). Then `runs` rounds of preview, playback and export in a
        row, the resident set after each and its growth. The part of the simulated board's
        stand-ins (from /proc/PID/smaps): the simulated devices' memory ("/memfd:sim-board ..."
        mappings: capture and output buffers, framebuffer, the video unit's memory, the
        output's picture journal) and the resident pages of the codec libraries of the software
        encoder and decoder in place of the video unit; what their codec contexts take on the
        heap is printed by standin_mem_bench.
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
    """Resident KB of the simulated board's stand-ins in the process: the simulated devices'
    memory (capture and output buffers, framebuffer, the video unit's memory, the output's
    picture journal: the "/memfd:sim-board ..." mappings) and the pages of the codec libraries
    the software encoder and decoder load. (devices KB, codec libraries KB)"""
    devices = libs = 0
    current = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                current = " ".join(parts[5:]) if len(parts) > 5 else ""
            elif parts and parts[0] == "Rss:":
                if current.startswith("/memfd:sim-board "):
                    devices += int(parts[1])
                elif current and STAND_IN_LIBS.search(os.path.basename(current)):
                    libs += int(parts[1])
    return devices, libs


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
        # Long enough for the simulated output's picture journal (64 pictures) to fill.
        time.sleep(6.0 / a.scale)

        def sample():
            """(resident KB, stand-ins' resident KB)"""
            return status_kb(pid, "VmRSS"), sum(stand_in_kb(pid))

        idle = sample()

        def settle(mark_text, since, count=1):
            b.wait_for(mark_text, count=count, since=since, seconds=300)
            time.sleep(2.0 / a.scale)
            return sample()

        def measure(mode, begin, end):
            """Peak between begin() and end() (VmHWM reset at the start), the resident set and the
            stand-ins' part sampled in between (begin's result), and the resident set after."""
            reset_peak(pid)
            during = begin()
            peak = status_kb(pid, "VmHWM")
            after = end()
            rows.append((mode, peak, during, after))
            return after

        def record_start():
            m = b.mark()
            b.key("stop")
            b.wait_for("AM : Next File is", since=m, seconds=60)
            time.sleep(rec_seconds / a.scale)
            return sample()

        def record_stop():
            m = b.mark()
            b.key("stop")
            return settle("Kavri : Start Monitor", m)

        play_mark = [0]

        def preview_start():
            play_mark[0] = b.mark()
            b.key("sel")
            b.wait_for("Kavri : Start PreView", since=play_mark[0], seconds=60)
            time.sleep(2.0 / a.scale)
            return sample()

        def playback_start():
            b.key("sel")
            b.wait_for("Kavri : Playback Start", since=play_mark[0], seconds=60)
            time.sleep(2.0 / a.scale)
            return sample()

        def playback_end():
            # The end of the recording returns to the list's preview; STOP leaves the list.
            b.wait_for("Kavri : Start PreView", count=2, since=play_mark[0], seconds=120)
            m = b.mark()
            b.key("stop")
            return settle("Kavri : Start Monitor", m)

        inserted = [False]
        export_mark = [0]

        def export_start():
            m = b.mark()
            if inserted[0]:
                b.sim("microsd", "remove")
                b.wait_for("microSD CARD IS REMOVED", since=m, seconds=60)
            export_mark[0] = b.mark()
            b.sim("host-cmd", "53", "3")
            b.sim("microsd", "insert", "docomo", "--new")
            inserted[0] = True
            b.wait_for("AD : Transcode", since=export_mark[0], seconds=60)
            return sample()

        def export_end():
            b.wait_for("Kavri : Transcode Finished", since=export_mark[0], seconds=600)
            return settle("Kavri : Start Monitor", export_mark[0])

        # Two recordings, so that playback and export have something to work on.
        measure("recording", record_start, record_stop)
        measure("recording", record_start, record_stop)
        # Preview and playback are one run each; the preview's after is the playback's start.
        measure("preview", preview_start, lambda: (0, 0))
        measure("playback", playback_start, playback_end)
        measure("export", export_start, export_end)
        series = []
        for _ in range(runs):
            preview_start()
            playback_start()
            series.append(("playback", playback_end()))
            export_start()
            series.append(("export", export_end()))
        b.ignition_off()

    def mb(kb):
        return kb / 1024

    idle_total, idle_stand = idle
    idle_own = idle_total - idle_stand
    print(f"Kavri's resident memory per mode on the simulated board (scale {a.scale}): idle {mb(idle_total):.1f} MB, "
          f"of which the stand-ins' {mb(idle_stand):.1f} MB, Kavri's own {mb(idle_own):.1f} MB")
    print(f"  {'mode':11}{'peak':>7}{'during':>8}{'stand-ins':>10}{'after':>7}{'after/idle':>11}"
          f"{'own after/idle':>16}  within 10 %")
    for mode, peak, (during, during_stand), (after, after_stand) in rows:
        if after == 0:
            print(f"  {mode:11}{mb(peak):7.1f}{mb(during):8.1f}{mb(during_stand):10.1f}"
                  f"{'(the playback that follows)':>36}")
            continue
        own = (after - after_stand) / idle_own
        print(f"  {mode:11}{mb(peak):7.1f}{mb(during):8.1f}{mb(during_stand):10.1f}{mb(after):7.1f}"
              f"{after / idle_total:11.2f}{own:16.2f}  {'yes' if own <= 1.10 else 'NO'}")
    print("  (MB; peak: VmHWM over the run; during: the resident set sampled in the run, and of it the "
          "stand-ins'; after: back in the monitor; own: without the stand-ins' part)")
    if series:
        print(f"  {runs} rounds of preview, playback and export; resident MB after each playback/export, "
              "Kavri's own in brackets:")
        for i in range(0, len(series), 10):
            print("   " + " ".join(f"{mb(t):5.1f}({mb(t - s):4.1f}){'/' if kind == 'playback' else ' '}"
                                 for kind, (t, s) in series[i:i + 10]))
        for kind in ("playback", "export"):
            own = [t - s for k, (t, s) in series if k == kind]
            total = [t for k, (t, s) in series if k == kind]
            n = max(1, min(3, len(own) // 2))
            growth = (sum(own[-n:]) - sum(own[:n])) / n
            growth_total = (sum(total[-n:]) - sum(total[:n])) / n
            print(f"  after {kind}: own first {mb(own[0]):.1f}, last {mb(own[-1]):.1f}, largest {mb(max(own)):.1f} MB "
                  f"(largest own/idle {max(own) / idle_own:.2f}); growth, mean of the last {n} rounds against "
                  f"the first {n}: own {mb(growth):+.1f} MB, whole {mb(growth_total):+.1f} MB")
    print("  (stand-ins: the simulated devices' memory, \"/memfd:sim-board ...\" mappings, and the resident pages "
          "of the codec libraries of the software encoder and decoder in place of the video unit; their codecs' "
          "working memory on the heap is not told apart here: standin_mem_bench prints it)")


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
