#!/usr/bin/env python3
"""Kavri's exit paths end to end on simulated boards, as a table.

Each case creates a board root with kavri_sim, runs Kavri on it, drives it and checks the exit
status, the commands written to the power driver, the unmounts, whether Kavri's six message
queues still exist (seen through `ipcs -q` with keys computed here from the key folders) and
console lines. The cases leave the main loop while it idles: the card is usable, so automatic
recording is switched off in the settings record (the exit from a recording run is the
recording session's test). Board time runs 20 times faster than real time.

usage: exit_paths_test.py KAVRI_SIM
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SIM = sys.argv[1]
SCALE = "20"
ENV = dict(os.environ, KAVRI_TIME_SCALE=SCALE)
ENV.pop("KAVRI_BOARD_ROOT", None)


def sim(*args, check=True):
    r = subprocess.run([SIM, *args], env=ENV, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise AssertionError(f"kavri_sim {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def queue_key(path, proj):
    """The key a simulated board gives the queue of a key file (proj, then 24 bits of FNV-1a)."""
    h = 2166136261
    for b in os.path.realpath(path).encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return ((proj & 0xFF) << 24) | (h & 0xFFFFFF)


def live_kavri_queues(root):
    """Numbers (1..6) of Kavri's queues that exist, from `ipcs -q`."""
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True, check=True).stdout
    keys = set()
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0].startswith("0x"):
            keys.add(int(fields[0], 16))
    live = []
    for i in range(1, 7):
        path = os.path.join(root, f"var/tmp/msgque{i}")
        if os.path.isdir(path) and queue_key(path, ord("m")) in keys:
            live.append(i)
    return live


def read(root, rel):
    with open(os.path.join(root, rel)) as f:
        return f.read()


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Board:
    def __init__(self, create_args, kavri_args):
        self.root = tempfile.mkdtemp(prefix="kavri-e2e-")
        sim("create", self.root, *create_args)
        sim("eeprom", self.root, "set", "auto_rec", "1")
        self.out_path = os.path.join(self.root, "sim", "console.txt")
        self.out = open(self.out_path, "w")
        run = [SIM, "run", self.root] + (["--", *kavri_args] if kavri_args is not None else [])
        self.proc = subprocess.Popen(run, env=ENV, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def console(self):
        self.out.flush()
        return read(self.root, "sim/console.txt")

    def power_commands(self):
        return read(self.root, "proc/driver/power.commands").split()

    def unmounts(self):
        return read(self.root, "proc/mounts.unmounts").split()

    def in_main_loop(self):
        # Host command 40 is answered only by the main loop (the host queues appear when the
        # simulator starts Kavri).
        return wait_for(lambda: sim("host-cmd", self.root, "40", check=False).returncode == 0, 15)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()
        sim("cleanup", self.root, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


ALL_CARDS = ["/mnt/mmc0_p1", "/mnt/mmc0_p2", "/mnt/mmc1_p1"]
END_BANNER = "### Brekka Drive Recorder Application End        ###"
SHUTDOWN = ["Kavri : Umount SD and PWR_CNT->0", "System shutdown now !",
            "Kavri : Reset System (set 2 -> power)"]


def drive_ignition_off(b):
    assert b.in_main_loop(), "main loop not reached"
    sim("ignition", b.root, "off")


def drive_supply_lost(b):
    assert b.in_main_loop(), "main loop not reached"
    sim("supply", b.root, "lost")


def drive_host_command_0(b):
    assert b.in_main_loop(), "main loop not reached"
    assert sim("host-cmd", b.root, "0").stdout.strip() == "ack 0"


def nothing(b):
    pass


# name, create options, Kavri's arguments (None: the simulator's default DOWN UP), what the
# harness does, then what must be seen: exit status (None: still running, killed by the
# harness), power commands, unmounts, live queues, console lines present, console lines absent.
CASES = [
    ("ignition off at start", ["--ignition", "off"], None, nothing,
     0, ["1", "0", "2"], ALL_CARDS, [],
     SHUTDOWN + [END_BANNER], ["Kavri : Debug : CurrentPWR_DETState"]),
    ("supply lost at start", ["--supply", "lost"], None, nothing,
     None, ["1", "0", "2"], ALL_CARDS, [],
     ["Exit by detect PWR_DET off after 0[sec] later.", "System shutdown now !",
      "Kavri : Reset System (set 2 -> power)"], [END_BANNER]),
    ("ignition off in the main loop", [], None, drive_ignition_off,
     0, ["1", "0", "2"], ALL_CARDS, [],
     ["Detect ACC=OFF : The system will shutdown immediately"] + SHUTDOWN + [END_BANNER], []),
    ("supply lost in the main loop", ["--pwr-rst-timer", "2"], None, drive_supply_lost,
     None, ["1", "0", "2"], ALL_CARDS, [1, 2, 3, 4, 5, 6],
     ["Exit by detect PWR_DET off after 2[sec] later.", "System shutdown now !"], [END_BANNER]),
    ("host command 0 in the main loop", [], None, drive_host_command_0,
     0, ["1"], [], [],
     [END_BANNER], ["System shutdown now !", "Kavri : Umount SD"]),
    # A bad queue id ends Kavri alone: the cards stay mounted and the power latch holds.
    ("argument 1 all ones", [], ["ffffffff", "UP"], nothing,
     1, ["1"], [], [],
     ["Kavri : Error: Application can not get MasgQue ID", END_BANNER],
     ["System shutdown now !", "Kavri : Reset System", "Kavri : Umount SD"]),
    ("argument 4 all ones", [], ["DOWN", "UP", "0", "ffffffff"], nothing,
     1, ["1"], [], [],
     ["Kavri : Error: Application can not get MasgQue ID", END_BANNER], ["Kavri : Umount SD"]),
    ("argument 3 all ones runs", [], ["DOWN", "UP", "ffffffff"], drive_ignition_off,
     0, ["1", "0", "2"], ALL_CARDS, [],
     SHUTDOWN + [END_BANNER], ["can not get MasgQue ID"]),
]


def run_case(case):
    (name, create_args, kavri_args, drive, status, power, unmounts, queues, present,
     absent) = case
    b = Board(create_args, kavri_args)
    try:
        drive(b)
        if status is None:
            # The supply path never returns: it waits for the supply to drop.
            assert wait_for(lambda: b.power_commands()[-2:] == ["0", "2"], 15), \
                f"no power-off and reset: {b.power_commands()}"
            time.sleep(0.3)
            assert b.proc.poll() is None, "the supply path returned"
        else:
            b.proc.wait(timeout=20)
            assert b.proc.returncode == status, f"exit status {b.proc.returncode}"
        assert b.power_commands() == power, f"power commands {b.power_commands()}"
        assert b.unmounts() == unmounts, f"unmounts {b.unmounts()}"
        assert live_kavri_queues(b.root) == queues, f"queues {live_kavri_queues(b.root)}"
        text = b.console()
        for line in present:
            assert line in text, f"missing console line {line!r}"
        for line in absent:
            assert line not in text, f"unexpected console line {line!r}"
        # Every unmount happens before the power goes.
        if "System shutdown now !" in text and unmounts:
            assert text.index("Kavri : Unmount SD done") < text.index("System shutdown now !")
    except Exception as e:
        print(f"FAIL {name}: {e}\n---- console ----\n{b.console()}")
        return False
    finally:
        b.close()
    print(f"ok   {name}")
    return True


def main():
    results = [run_case(c) for c in CASES]
    print(f"{sum(results)}/{len(results)} exit-path cases passed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
