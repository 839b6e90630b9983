#!/usr/bin/env python3
"""The simulator tool as a newcomer meets it.

- `kavri_sim` alone and `kavri_sim --help` describe every command and name the keys; a key
  that does not exist is refused with the names that do;
- one board driven twice in a row: power-up, recording ("unit: recording"), ignition off
  ("unit: shut down"), ignition on and power-up again: the cards are mounted again and Kavri
  records again, then shuts down in order again;
- a board whose EEPROM cannot be read shows "unit: error blink"; after the run is killed,
  `kavri_sim cleanup` says which queues it removed, and then that nothing is left.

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
            "state", "cleanup", "setup-ini", "eeprom", "gps", "gsensor"]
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


def main():
    roots = []
    try:
        check_help()
        print("ok   help and key names")
        for case in (drive_twice, error_blink_and_cleanup):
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
