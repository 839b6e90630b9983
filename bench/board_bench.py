#!/usr/bin/env python3
"""Kavri on a simulated board, measured from outside through /proc. Never fails on time.

    board_bench.py --sim KAVRI_SIM --kavri KAVRI threads [--seconds 60] [--no-gps] [--scale S]
        Per-thread CPU and wakeups of a recording: Kavri records at the quality set its selector
        switch gives (on the simulated board the high set, 2048 kbit/s at 15 pictures a second)
        while the GPS receiver sends a drive's sentences (without it, with --no-gps, the GPS
        thread ends after 10 s as on a unit without a receiver). Printed: the set Kavri selected
        (its console) and the bit rate of the recording it made (its bytes over its duration).
        Over `seconds` of board time from the first recording opened, each thread's user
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
    board_bench.py --sim KAVRI_SIM --kavri KAVRI export [--recordings 3] [--rec-seconds 60] [--rounds 3]
        Whole export batches (video only, each onto a new DoCoMo microSD) on the simulated board
        at board time = real time, per minute of recording: the wall time from the card put in to
        "Kavri : Transcode Finished" and Kavri's CPU time meanwhile, beside ffmpeg converting the
        same recordings in turn (one process each, one thread, the same size, rate, bit rate,
        bilinear scaler, no B pictures) into 3GP files, with ffmpeg's start-up (a process
        converting one second) beside. The two sides take turns, `rounds` batches each, the order
        alternating from round to round; medians are printed. Our batch's wall time is then told
        apart from the console's lines, stamped as they appear: the waits the board's design
        fixes (the main loop's 2 s card-event tick and its pass, the codec manager's 1 s
        REQ_CLOSE poll, MonitorControl's 500 ms checks and 1 s sleep, the thread closes, the
        cache drop, TranscodeControl's 1 ms sleep) and what is ours (the conversion and the
        search for the next recording), the latter against ffmpeg's batch less its start-ups.
        The recordings are made first at a faster board time (not timed).

--tiny runs each briefly (a smoke test).
"""
import argparse
import contextlib
import os
import re
import shutil
import statistics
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
        quality = recorded_quality(b)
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
          f"{'GPS receiver sending' if a.gps else 'no GPS receiver'}, {len(s1)} threads")
    print(f"  recorded at {quality}")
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


QUALITY_SETS = {"Heigh": "the high quality set", "Mid": "the middle quality set", "Low": "the low quality set"}


def recorded_quality(b):
    """What the recording was made at: the quality set Kavri selected for it (its console) and
    the recording's own bit rate (bytes over duration, container included)."""
    console = b.console()
    chosen = re.search(r"Kavri : Param (\w+) is selected", console)
    params = re.search(r"Kavri : SelectParam \[(\d+) kbps\] \[([\d.]+) fps\] \[gop = (\d+)\]", console)
    if chosen is None:
        raise AssertionError("Kavri did not say which quality set it recorded at")
    what = QUALITY_SETS.get(chosen.group(1), f"the quality set {chosen.group(1)!r}")
    if params is None:
        # No complete set in the settings: Kavri falls back to 1024 kbit/s, 15/s, a key picture
        # every picture.
        what += " (incomplete in the settings: 1024 kbit/s, 15 pictures/s, GOP 1 used)"
    else:
        what += (f" ({params.group(1)} kbit/s, {float(params.group(2)):g} pictures/s, a key picture every "
                 f"{params.group(3)})")
    recs = b.recordings()
    if not recs:
        raise AssertionError("the recording is not on the card")
    name = max(recs, key=recs.get)
    path = b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}")
    seconds = duration_s(path)
    if seconds > 0:
        what += f"; the recording {name}: {recs[name] / 1e6:.2f} MB over {seconds:.1f} s, " \
                f"{recs[name] * 8 / seconds / 1000:.0f} kbit/s with sound, telemetry and container"
    return what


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


def ffmpeg_convert(src, dst, seconds=None):
    """(wall, CPU seconds) of ffmpeg converting one recording as the export does (video only);
    `seconds`: only the first seconds of it."""
    length = ["-t", str(seconds)] if seconds else []
    t0 = time.perf_counter()
    p = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-threads", "1", *length, "-i", src, "-map", "0:v",
                          "-threads", "1", "-filter_threads", "1", "-sws_flags", "bilinear", "-vf", "scale=320:240",
                          "-r", "10", "-c:v", "mpeg4", "-b:v", "256k", "-bf", "0", "-f", "3gp", dst],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError(f"ffmpeg could not convert {src}: {p.stderr.read().decode(errors='replace')}")
    return time.perf_counter() - t0, ru.ru_utime + ru.ru_stime


def duration_s(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return float(r.stdout.strip() or 0)


class ConsoleClock:
    """Stamps each console line with the time it appeared (seconds since `t0`, read every 5 ms
    in a thread of its own), from the console's current end on."""

    def __init__(self, b, t0):
        self.b, self.t0 = b, t0
        self.seen = b.mark()
        self.lines = []  # (seconds, line)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _poll(self):
        text = self.b.console()
        end = text.rfind("\n")
        if end >= self.seen:
            now = time.monotonic() - self.t0
            self.lines += [(now, line) for line in text[self.seen:end].splitlines()]
            self.seen = end + 1

    def _run(self):
        while not self.stopped.wait(0.005):
            self._poll()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        self._poll()
        return False

    def first(self, text, after=0.0):
        """The time of the first line holding `text` at or after `after`, or None."""
        return next((t for t, line in self.lines if t >= after and text in line), None)

    def all(self, text):
        return [t for t, line in self.lines if text in line]


# The stretches of an export batch, from the card put in to "Kavri : Transcode Finished", and
# what sets each one's length. All but the conversion itself are waits of the control flow the
# board's design fixes: polling periods and sleeps of fixed length that this code keeps as they
# are. Ours to make shorter: the conversion (reading, decoding, scaling, encoding, writing) and
# the search for the next recording; a fixed wait that runs much longer than its period is ours
# too.
STRETCHES = [
    ("card in -> seen", "fixed: the main loop takes the card daemon's events every 2 s"),
    ("seen -> monitor stop", "fixed: the main loop's next pass (about 100 ms)"),
    ("monitor stop", "fixed: the codec manager's 1 s REQ_CLOSE poll, MonitorControl's 500 ms checks and its 1 s sleep"),
    ("-> first conversion", "ours: TranscodeControl's card summary, batch folder and next-recording search"),
    ("conversion", "ours: the conversion itself (with the 3GP writer's 100 ms polls for the end)"),
    ("-> close seen", "fixed: the codec manager's 1 s REQ_CLOSE poll, once a recording"),
    ("close", "fixed: the codec manager's 100 ms polls closing the threads, sync x3 and drop_caches"),
    ("-> next", "fixed: the main loop's next pass, TranscodeControl's 1 ms sleep; ours: the next-recording search"),
]


# ffmpeg's start-up in the export batch: a run on this much of a recording (a picture or two at
# the recorder's rates), less its share of the work.
STARTUP_SECONDS = 0.1


def batch_stretches(clock):
    """Seconds of each stretch of STRETCHES in one batch (summed over its recordings), or None
    when the console lacks a line a stretch needs."""
    seen = clock.first("microSD CARD IS INSERTED")
    stop = clock.first("Kavri : Wait until Thread Finishing1", seen or 0)
    stopped = clock.first("Kavri : Monitor Stopped", stop or 0)
    finished = clock.first("Kavri : Transcode Finished")
    starts = clock.all("Kavri : Start Transcoding")
    if None in (seen, stop, stopped, finished) or not starts:
        return None
    out = dict.fromkeys((name for name, _ in STRETCHES), 0.0)
    out["card in -> seen"] = seen
    out["seen -> monitor stop"] = stop - seen
    out["monitor stop"] = stopped - stop
    out["-> first conversion"] = starts[0] - stopped
    for i, start in enumerate(starts):
        done = clock.first("3GP : Set REQ_CLOSE=1", start)
        close = clock.first("CM : Get Close Request", done or start)
        ended = clock.first("CM : Codec Manager Thread End", close or start)
        following = starts[i + 1] if i + 1 < len(starts) else finished
        if None in (done, close, ended):
            return None
        out["conversion"] += done - start
        out["-> close seen"] += close - done
        out["close"] += ended - close
        out["-> next"] += following - ended
    return out


def export_batch(a):
    count = 2 if a.tiny else a.recordings
    rec_seconds = 6 if a.tiny else a.rec_seconds
    rounds = 1 if a.tiny else a.rounds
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
        seconds = sum(duration_s(p) for p in recs)
        minutes = seconds / 60
        # The export at board time = real time.
        b.env["KAVRI_TIME_SCALE"] = "1"
        b.eeprom(duration=rec_seconds, auto_rec=1)  # no recording at power-up
        b.sim("ignition", "on")
        b.start(kavri=a.kavri)
        pid = kavri_pid(b)
        b.wait_for("Kavri : Start Monitor", seconds=60)
        out = tempfile.mkdtemp(prefix="kavri-bench-ffexport-")
        inserted = [False]

        def ours():
            """A whole batch onto a new DoCoMo microSD: (wall, Kavri's CPU, stretches, converted)."""
            m = b.mark()
            if inserted[0]:
                b.sim("microsd", "remove")
                b.wait_for("microSD CARD IS REMOVED", since=m, seconds=60)
            b.sim("host-cmd", "53", "3")  # video only
            m = b.mark()
            c0, t0 = process_cpu(pid), time.monotonic()
            with ConsoleClock(b, t0) as clock:
                b.sim("microsd", "insert", "docomo", "--new")
                inserted[0] = True
                b.wait_for("Kavri : Transcode Finished", since=m, seconds=1200)
            wall, cpu = time.monotonic() - t0, process_cpu(pid) - c0
            converted = len(re.findall(r"AD : Transcode (\S+) to (\S+)", b.console()[m:]))
            # Back in the live monitor (stopped for the batch) before the next turn, untimed.
            b.wait_for("Kavri : Start Monitor", since=m, seconds=60)
            return wall, cpu, batch_stretches(clock), converted

        def ffmpeg():
            """The same recordings converted by ffmpeg in turn, one process each: (wall, CPU),
            and (wall, CPU) of its start-up: one process converting the first STARTUP_SECONDS
            (a picture or two), less that input's share of the batch's work."""
            fw = fc = 0.0
            for i, src in enumerate(recs):
                w, c = ffmpeg_convert(src, os.path.join(out, f"{i}.3gp"))
                fw += w
                fc += c
            sw, sc = ffmpeg_convert(recs[0], os.path.join(out, "start.3gp"), seconds=STARTUP_SECONDS)
            span = max(seconds - len(recs) * STARTUP_SECONDS, 1e-9)
            share_w = max(fw - len(recs) * sw, 0) / span * STARTUP_SECONDS
            share_c = max(fc - len(recs) * sc, 0) / span * STARTUP_SECONDS
            return (fw, fc), (sw - share_w, sc - share_c)

        runs = {"ours": [], "ffmpeg": [], "ffmpeg start": []}
        try:
            for r in range(rounds):
                for side in (("ours", "ffmpeg") if r % 2 == 0 else ("ffmpeg", "ours")):
                    if side == "ours":
                        runs["ours"].append(ours())
                    else:
                        batch, start = ffmpeg()
                        runs["ffmpeg"].append(batch)
                        runs["ffmpeg start"].append(start)
            b.ignition_off()
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def med(values):
        return statistics.median(values)

    ow, oc = med([x[0] for x in runs["ours"]]), med([x[1] for x in runs["ours"]])
    fw, fc = med([x[0] for x in runs["ffmpeg"]]), med([x[1] for x in runs["ffmpeg"]])
    sw, sc = med([x[0] for x in runs["ffmpeg start"]]), med([x[1] for x in runs["ffmpeg start"]])
    ratios_w = [o[0] / f[0] for o, f in zip(runs["ours"], runs["ffmpeg"])]
    ratios_c = [o[1] / f[1] for o, f in zip(runs["ours"], runs["ffmpeg"])]
    converted = runs["ours"][-1][3]
    print(f"export batch on the simulated board (board time = real time): {len(recs)} recordings, "
          f"{minutes:.2f} min of recording, {converted} converted, video only, onto a new microSD; "
          f"{rounds} round(s), ours and ffmpeg's batch in turn, the order alternating; medians")
    print(f"  ours   {ow / minutes:7.2f} s/min wall {oc / minutes:7.2f} s/min CPU (card in -> Transcode Finished)")
    print(f"  ffmpeg {fw / minutes:7.2f} s/min wall {fc / minutes:7.2f} s/min CPU (one process a recording, in turn; "
          f"start-up {sw:.2f} s wall {sc:.2f} s CPU a process, from converting {STARTUP_SECONDS} s)")
    print(f"  ours/ffmpeg, whole batches: wall {med(ratios_w):.2f} ({min(ratios_w):.2f}..{max(ratios_w):.2f})  "
          f"cpu {med(ratios_c):.2f} ({min(ratios_c):.2f}..{max(ratios_c):.2f})  (CPU ticks of {1000 // TICK} ms)")
    stretches = [x[2] for x in runs["ours"] if x[2] is not None]
    if not stretches:
        print("  (the console lacked a line needed to tell the stretches of a batch apart)")
        return
    print("  where our batch's wall time goes (seconds per batch, median of the rounds):")
    for name, why in STRETCHES:
        print(f"    {name:22}{med([s[name] for s in stretches]):7.2f}  {why}")
    fixed = med([sum(v for k, v in s.items() if k not in ("-> first conversion", "conversion")) for s in stretches])
    conv = med([s["conversion"] + s["-> first conversion"] for s in stretches])
    fwork = fw - len(recs) * sw
    print(f"    fixed waits {fixed:.2f} s; ours {conv:.2f} s, against ffmpeg's batch less its start-ups "
          f"{fwork:.2f} s: {conv / fwork if fwork > 0 else float('nan'):.2f}")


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
    p.add_argument("--rounds", type=int, default=3, help="export batches of each side, in turn")
    a = p.parse_args()
    if shutil.which("ffmpeg") is None:
        print("SKIPPED: ffmpeg not installed")
        return 77
    a.scale = max(1, a.scale)
    {"threads": threads, "memory": memory, "export": export_batch}[a.what](a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
