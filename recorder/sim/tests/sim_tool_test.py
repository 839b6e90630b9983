#!/usr/bin/env python3
"""The simulator tool as a newcomer meets it.

- `kavri_sim` alone and `kavri_sim --help` describe every command and name the keys; a key
  that does not exist is refused with the names that do;
- one board driven twice in a row: power-up, recording ("unit: recording"), ignition off
  ("unit: shut down"), ignition on and power-up again: the cards are mounted again and Kavri
  records again, then shuts down in order again;
- a board whose EEPROM cannot be read shows "unit: error blink"; after the run is killed,
  `kavri_sim cleanup` says which queues it removed, and then that nothing is left;
- the card slots: a card taken out is unmounted, its files out of reach (its mount folders
  empty) and back with it; the fdisk stand-in lists nothing while the SD card is out; the format
  script refuses without a card and on a write-protected one, and formatting removes links
  inside the card but nothing they point to; a board powered up with its card out finds none;
  wrong uses are refused.

usage: sim_tool_test.py KAVRI_SIM
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SIM = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, KAVRI_TIME_SCALE="4")
ENV.pop("KAVRI_BOARD_ROOT", None)
COMMANDS = ["create", "run", "ignition", "supply", "key", "release", "selector", "host-cmd",
            "state", "cleanup", "setup-ini", "eeprom", "gps", "gsensor", "screen", "card",
            "microsd"]
KEYS = ["stop", "event", "sel", "up", "down"]


def sim(*args, check=True):
    r = subprocess.run([SIM, *args], env=ENV, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise AssertionError(f"kavri_sim {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def wait_for(predicate, what, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen")


def unit(root):
    line = sim("state", root).stdout.splitlines()[0]
    assert line.startswith("unit: "), f"state begins with {line!r}"
    return line[len("unit: "):]


class Run:
    def __init__(self, root, n):
        self.path = os.path.join(root, "sim", f"console-{n}.txt")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen([SIM, "run", root], env=ENV, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def console(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.path, errors="replace") as f:
            return f.read()

    def wait(self):
        self.proc.wait(timeout=30)
        self.out.close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if not self.out.closed:
            self.out.close()


def check_help():
    for args, status, stream in (([], 2, "stderr"), (["--help"], 0, "stdout")):
        r = subprocess.run([SIM, *args], env=ENV, capture_output=True, text=True, timeout=10)
        text = getattr(r, stream)
        assert r.returncode == status, f"kavri_sim {args}: status {r.returncode}"
        for command in COMMANDS:
            assert f"  {command} ROOT" in text, f"kavri_sim {args} does not describe {command}"
        for key in KEYS:
            assert key in text, f"kavri_sim {args} does not name the key {key}"
        assert "KAVRI_TIME_SCALE" in text


def check_bad_key(root):
    r = sim("key", root, "event+record", check=False)
    assert r.returncode == 2, f"a wrong key name gave status {r.returncode}"
    assert '"record"' in r.stderr and " ".join(KEYS) in r.stderr, f"wrong key: {r.stderr!r}"


def drive_twice(root):
    sim("create", root, "--card-mb", "64")
    sim("eeprom", root, "set", "duration", "5", "auto_rec", "0", "pwr_rst_timer", "0")
    check_bad_key(root)
    assert unit(root).startswith("off"), unit(root)
    for n in range(2):
        run = Run(root, n)
        try:
            wait_for(lambda: "AM : Next File is" in run.console() or run.proc.poll() is not None,
                     f"recording in run {n}", 30)
            text = run.console()
            assert "Can not find SD card" not in text and "[No SD]" not in text, \
                f"run {n} found no card:\n{text[-2000:]}"
            assert run.proc.poll() is None, f"run {n} ended:\n{text[-2000:]}"
            assert unit(root).startswith("recording"), f"run {n}: {unit(root)}"
            sim("ignition", root, "off")
            assert run.wait() == 0, f"run {n} ended with {run.proc.returncode}"
        finally:
            run.kill()
        state = sim("state", root).stdout
        assert state.startswith("unit: shut down"), f"after run {n}:\n{state}"
        assert "power commands: 1 0 2\n" in state, f"after run {n}:\n{state}"
        assert "kavri: not running" in state
        # An orderly end leaves neither Kavri's queues nor the run's host queues behind (the
        # card daemon's queue is the board's own and may stay).
        out = sim("cleanup", root).stdout
        assert "Kavri's message queue" not in out and "host" not in out and "pid" not in out, \
            f"after run {n} cleanup said:\n{out}"
        sim("ignition", root, "on")


def error_blink_and_cleanup(root):
    sim("create", root, "--card-mb", "64")
    sim("eeprom", root, "fault", "fail_reads 1000")
    run = Run(root, 0)
    try:
        wait_for(lambda: unit(root).startswith("error blink"), "the error blink", 30)
    finally:
        run.kill()
    out = sim("cleanup", root).stdout
    assert "kavri_sim: removed Kavri's message queue 1" in out, f"cleanup said:\n{out}"
    assert "removed the host downward queue" in out, f"cleanup said:\n{out}"
    assert sim("cleanup", root).stdout == "kavri_sim: nothing to remove\n"


def fdisk(root):
    r = subprocess.run([os.path.join(root, "bin/fdisk"), "-l", "/dev/mmcblk0"],
                       capture_output=True, text=True, timeout=10)
    return [l.split()[0] for l in r.stdout.splitlines() if l.startswith("/dev/mmcblk0p")]


def card_slots(root):
    sim("create", root, "--card-mb", "64")
    sim("eeprom", root, "set", "auto_rec", "1", "pwr_rst_timer", "0")
    p1 = os.path.join(root, "mnt/mmc0_p1")
    fmt = os.path.join(root, "usr/local/sbin/formatsd.sh")
    for bad in (["insert"], ["insert", "cf"], ["insert", "sd", "--mb", "16"], ["insert", "sd", "--mb"],
                ["insert", "microsd", "nokia"], ["insert", "sd", "docomo"], ["panic", "sd", "x"]):
        assert sim("card", root, *bad, check=False).returncode == 2, f"card {bad} was not refused"
    assert sim("card", root, "insert", "sd", check=False).returncode == 1, "a second SD card went in"

    os.makedirs(os.path.join(p1, "DATA/00"))
    with open(os.path.join(p1, "DATA/00/FILE00001.ASF"), "wb") as f:
        f.write(b"a recording")
    sim("card", root, "remove", "sd")
    assert sim("card", root, "remove", "sd", check=False).returncode == 1, "removed twice"
    assert os.listdir(p1) == [] and os.listdir(os.path.join(root, "mnt/mmc0_p2")) == []
    assert "mmc0" not in sim("state", root).stdout.split("mounts:")[1].splitlines()[0]
    assert fdisk(root) == [], "fdisk lists a card that is out"
    assert subprocess.run([fmt], capture_output=True).returncode == 1, "formatted without a card"

    # Powered up with the card out, Kavri finds none.
    run = Run(root, 0)
    try:
        wait_for(lambda: "Can not find SD card" in run.console() or run.proc.poll() is not None,
                 "the start without a card", 30)
        assert "Found SD Card in mount list" not in run.console()
        sim("ignition", root, "off")
        assert run.wait() == 0, f"the run ended with {run.proc.returncode}"
    finally:
        run.kill()
    sim("ignition", root, "on")

    sim("card", root, "insert", "sd", "--ro")
    assert os.listdir(os.path.join(p1, "DATA/00")) == ["FILE00001.ASF"], "the card came back empty"
    assert fdisk(root) == ["/dev/mmcblk0p1", "/dev/mmcblk0p2"]
    assert subprocess.run([fmt], capture_output=True).returncode == 1, "formatted a write-protected card"
    assert os.path.exists(os.path.join(p1, "DATA/00/FILE00001.ASF"))
    sim("card", root, "remove", "sd")
    sim("card", root, "insert", "sd")
    outside = os.path.join(root, "outside")
    os.makedirs(outside)
    open(os.path.join(outside, "keep"), "w").close()
    os.symlink(outside, os.path.join(p1, "link"))
    assert subprocess.run([fmt], capture_output=True).returncode == 0
    assert os.listdir(p1) == [] and os.path.exists(os.path.join(outside, "keep"))

    sim("card", root, "remove", "microsd")
    sim("card", root, "insert", "microsd", "au", "--mb", "32")
    assert os.path.isdir(os.path.join(root, "mnt/mmc1_p1/PRIVATE/AU"))
    sim("microsd", root, "remove")
    sim("microsd", root, "insert", "docomo", "--new")
    assert os.listdir(os.path.join(root, "mnt/mmc1_p1/PRIVATE")) == ["DOCOMO"], "not a new card"


def main():
    roots = []
    try:
        check_help()
        print("ok   help and key names")
        for case in (drive_twice, error_blink_and_cleanup, card_slots):
            root = tempfile.mkdtemp(prefix="kavri-tool-")
            roots.append(root)
            case(root)
            print(f"ok   {case.__name__}")
        return 0
    except Exception as e:
        print(f"FAIL simulator tool: {e}\n{traceback.format_exc()}")
        return 1
    finally:
        for root in roots:
            sim("cleanup", root, check=False)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
