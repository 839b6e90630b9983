#!/usr/bin/env python3
"""The file list and the clock menu driven with the unit's keys on a simulated board.

Kavri (the product) starts on a card whose index lists seven recordings. SEL opens the list at
the newest, DOWN moves the selection (the screenshot's selection bar moves with it, read back
through ffmpeg), the preview of the selected recording starts 2 s after the last key, STOP
leaves the list. STOP+SEL held opens the clock menu; STOP on another field than [SET DATE]
leaves the clock alone, on [SET DATE] the board's date and hwclock stand-ins are run with the
edited date (journaled on the board, never the PC's clock).

usage: menus_session_test.py KAVRI_SIM KAVRI
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM, KAVRI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
W, H = 640, 480


class MenuBoard(Board):
    """A card whose index lists seven recordings, Kavri idle on it."""

    def __init__(self):
        super().__init__(SIM, "kavri-menus-", scale=4)
        self.create("--card-mb", "64")
        self.eeprom(auto_rec=1, sys_config=0)
        data = self.path("mnt/mmc0_p1/DATA/00")
        os.makedirs(data, exist_ok=True)
        os.makedirs(self.path("mnt/mmc0_p2/DATA"), exist_ok=True)
        with open(self.path("mnt/mmc0_p2/DATA/.INDEXFILE2"), "w") as index:
            for i in range(7, 0, -1):
                name = f"FILE{i:05d}.ASF"
                with open(os.path.join(data, name), "wb") as f:
                    f.write(b"\0" * 200000)
                index.write(f"{name} {195:07d} {1797244164 + i * 60:010d} 2048 0 060 0\n")
            index.write("END\n")
        self.start(KAVRI)

    def selection_bar(self, away_from=None):
        """Top row of the list's selection bar at the right of the list (once it is drawn, and
        away from `away_from` when given)."""
        end = time.monotonic() + 5
        while True:
            top = self.bar_top()
            if top is not None and top != away_from:
                return top
            assert time.monotonic() < end, f"selection bar at {top}"
            time.sleep(0.1)

    def bar_top(self):
        png = self.path("sim/screen.png")
        self.sim("screen", png)
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt",
                              "rgb24", "-"], capture_output=True, check=True).stdout
        assert len(raw) == W * H * 3
        x = 610
        bar = bytes((232, 236, 248))  # the selection bar's colour
        # A run of the bar's colour at least 15 rows high (not a glint of the camera picture).
        bright = [y for y in range(250, 420)
                  if all(raw[((y + k) * W + x) * 3:((y + k) * W + x) * 3 + 3] == bar
                         for k in range(15))]
        return bright[0] if bright else None

def main():
    b = MenuBoard()
    failed = True
    try:
        b.wait_for("Kavri : Start Monitor")
        b.sim("key", "sel")
        b.wait_for("Debug :NumOfFiles=7 EventFiles=0 valid_file_num=7")
        b.wait_for("Kavri : File List Mode Start")
        top = b.selection_bar()
        for n in (6, 5):
            b.sim("key", "down")
            b.wait_for(f"DEBUG : FileListSel = {n}")
        moved = b.selection_bar(away_from=top)
        assert 30 <= moved - top <= 80, f"selection bar moved from {top} to {moved}"
        b.wait_for("Kavri : Start PreView [FILE00005.ASF]")
        b.sim("key", "stop")
        b.wait_for("Kavri : File List Mode Stop")
        b.wait_for("Kavri : Start Monitor", 2)

        # STOP on the year field: the menu closes, the clock is not set.
        b.sim("key", "stop+sel", "--hold")
        b.wait_for("Kavri : AppState idle -> cfg")
        b.sim("release")
        b.sim("key", "stop")
        b.wait_for("Kavri : AppState cfg -> idle")
        assert "date " not in b.journal()

        b.wait_for("Kavri : Start Monitor", 3)
        b.sim("key", "stop+sel", "--hold")
        b.wait_for("Kavri : AppState idle -> cfg", 2)
        b.sim("release")
        opened = b.console().rsplit("Kavri : AppState idle -> cfg", 1)[0].splitlines()[-1]
        year = int(opened.split()[2].split("/")[0])  # "Kavri : 2026/12/14 (Mon) 11:40:30"
        b.sim("key", "up")  # one year on
        time.sleep(0.1)
        for _ in range(5):  # month, day, hour, minute, [SET DATE]
            b.sim("key", "sel")
            time.sleep(0.1)
        b.sim("key", "stop")
        b.wait_for("Kavri : Clock set to")
        lines = b.journal().splitlines()
        dates = [l for l in lines if l.startswith("date ")]
        assert len(dates) == 1 and dates[0].endswith(str(year + 1)), f"journal {lines}"
        assert lines[lines.index(dates[0]) + 1] == "hwclock -w", f"journal {lines}"

        b.sim("ignition", "off")
        b.proc.wait(timeout=30)
        assert b.proc.returncode == 0, f"exit status {b.proc.returncode}"
        print("ok   file list and clock menu with the unit's keys")
        failed = False
        return 0
    except Exception as e:  # noqa: BLE001
        print(f"FAIL {e!r}")
        return 1
    finally:
        b.close(failed)


if __name__ == "__main__":
    sys.exit(main())
