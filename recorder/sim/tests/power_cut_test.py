#!/usr/bin/env python3
"""Power cuts just after file rotations, end to end on one simulated board.

The board records 5-second files with board time running 4 times faster than real time.
Several times over, Kavri is started, and killed without warning (SIGKILL, as when the board
loses its power) a moment after a file rotation, while the file just opened shares its second
with the one just closed. After every cut the card is photographed (each recording's bytes).
Then, run after run:

- nothing on the card is lost or changed: every recording of a cut is still there, byte for
  byte, when the next run has recorded (no deletion is needed on this card);
- no number in use is reused: every file a run opens is new to the card, and the first one
  follows the highest number on the card;
- a last run ends in order (ignition off), and its index lists exactly the recordings on the
  card.

usage: power_cut_test.py KAVRI_SIM
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SIM = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, KAVRI_TIME_SCALE="4")
ENV.pop("KAVRI_BOARD_ROOT", None)
RECORDING = re.compile(r"^(FILE|SAVE)(\d{5})\.ASF$")
NEXT_FILE = re.compile(r"AM : Next File is \S*/((?:FILE|SAVE)\d{5}\.ASF)")
CUTS = 4


def sim(root, *args, check=True):
    r = subprocess.run([SIM, args[0], root, *args[1:]], env=ENV, capture_output=True, text=True,
                       timeout=30)
    if check and r.returncode != 0:
        raise AssertionError(f"kavri_sim {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def wait_for(predicate, what, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError(f"{what} did not happen")


def card(root):
    """name -> sha1 of the bytes, for every recording in its own folder."""
    found = {}
    data = os.path.join(root, "mnt/mmc0_p1/DATA")
    for folder in sorted(os.listdir(data)):
        path = os.path.join(data, folder)
        if not os.path.isdir(path):
            continue
        for name in os.listdir(path):
            if RECORDING.match(name) and name[4:6] == folder:
                with open(os.path.join(path, name), "rb") as f:
                    found[name] = hashlib.sha1(f.read()).hexdigest()
    return found


def number(name):
    return int(RECORDING.match(name).group(2))


class Run:
    """One power-up of the board: Kavri on it, its console in a file of its own."""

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

    def opened(self):
        return NEXT_FILE.findall(self.console())

    def cut(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.out.close()

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if not self.out.closed:
            self.out.close()


def main():
    root = tempfile.mkdtemp(prefix="kavri-cut-")
    runs = []
    try:
        sim(root, "create", "--card-mb", "256")
        sim(root, "eeprom", "set", "duration", "5", "auto_rec", "0", "pwr_rst_timer", "0")
        before = {}
        for n in range(CUTS + 1):
            run = Run(root, n)
            runs.append(run)
            last = n == CUTS
            # Cut a moment after the second file opened: the first one was just closed.
            wait_for(lambda: len(run.opened()) >= 2 or run.proc.poll() is not None,
                     f"a rotation in run {n}", 30)
            assert run.proc.poll() is None, f"Kavri ended in run {n}:\n{run.console()[-3000:]}"
            if last:
                sim(root, "ignition", "off")
                run.proc.wait(timeout=30)
                run.out.close()
                assert run.proc.returncode == 0, f"last run ended with {run.proc.returncode}"
            else:
                time.sleep(0.05 + 0.1 * n)
                run.cut()
            text = run.console()
            opened = run.opened()

            # Every file this run opened is new to the card, the first after the highest
            # number on it; no index entry was dropped for a number in use.
            assert "INDEX:index is deleted(" not in text, f"run {n} reused a number:\n{text[-3000:]}"
            for name in opened:
                assert name not in before and f"FILE{name[4:]}" not in before, \
                    f"run {n} opened {name} over a recording of an earlier run"
            if before:
                highest = max(number(x) for x in before)
                assert number(opened[0]) == highest + 1, \
                    f"run {n} began with {opened[0]} after {highest:05d}"

            # Nothing an earlier run left on the card was lost or changed.
            now = card(root)
            for name, digest in before.items():
                assert name in now, f"{name} lost in run {n}"
                assert now[name] == digest, f"{name} changed in run {n}"
            before = now

        # The orderly last run closed the index, listing exactly the card's recordings.
        with open(os.path.join(root, "mnt/mmc0_p2/DATA/.INDEXFILE2"), "rb") as f:
            index = f.read().decode("latin-1")
        assert index.endswith("END"), f"index not closed: {index[-10:]!r}"
        listed = sorted(index[i:i + 13].rstrip() for i in range(0, len(index) - 3, 46))
        assert listed == sorted(before), f"index {listed} vs card {sorted(before)}"
        print(f"ok   {CUTS} cuts after rotations, {len(before)} recordings kept: "
              f"{' '.join(sorted(before))}")
        return 0
    except Exception as e:
        print(f"FAIL power cuts: {e}")
        return 1
    finally:
        for run in runs:
            run.stop()
        sim(root, "cleanup", check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
