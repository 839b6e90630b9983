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
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board, queue_key  # noqa: E402

SIM = sys.argv[1]
SCALE = 20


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


def reach_main_loop(b):
    # Host command 40 is answered only by the main loop (the host queues appear when the
    # simulator starts Kavri).
    b.wait_until(lambda: b.sim("host-cmd", "40", check=False).returncode == 0, "the main loop")


ALL_CARDS = ["/mnt/mmc0_p1", "/mnt/mmc0_p2", "/mnt/mmc1_p1"]
END_BANNER = "### Brekka Drive Recorder Application End        ###"
SHUTDOWN = ["Kavri : Umount SD and PWR_CNT->0", "System shutdown now !",
            "Kavri : Reset System (set 2 -> power)"]


def drive_ignition_off(b):
    reach_main_loop(b)
    b.sim("ignition", "off")


def drive_supply_lost(b):
    reach_main_loop(b)
    b.sim("supply", "lost")


def drive_host_command_0(b):
    reach_main_loop(b)
    assert b.sim("host-cmd", "0").stdout.strip() == "ack 0"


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
    b = Board(SIM, "kavri-e2e-", scale=SCALE)
    try:
        b.create(*create_args)
        # Automatic recording off; the power-reset timer as created.
        b.eeprom(auto_rec=1, pwr_rst_timer=None)
        b.start(args=kavri_args)
        drive(b)
        if status is None:
            # The supply path never returns: it waits for the supply to drop.
            b.wait_until(lambda: b.power_commands()[-2:] == ["0", "2"], "power-off and reset")
            assert b.runs_on_after_ignition_off(), "the supply path returned"
        else:
            rc = b.wait_end()
            assert rc == status, f"exit status {rc}"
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
