#!/usr/bin/env python3
"""The file list and the clock menu driven with the unit's keys on a simulated board.

Kavri (the product) starts on a card whose index lists seven recordings. SEL opens the list at
the newest, DOWN moves the selection (the screenshot's selection bar moves with it, read back
through ffmpeg), the preview of the selected recording starts 2 s after the last key, STOP
leaves the list. STOP+SEL held opens the clock menu; STOP on another field than [SET DATE]
leaves the clock alone, on [SET DATE] the board's date and hwclock stand-ins are run with the
edited date (journaled on the board, never the PC's clock). After the clock menu the list with
the card summary, the converting text (a phone's microSD put in) and the no-card text (the SD
card taken out) show on the screen (KAVRI_SCREENS=<folder> keeps those screenshots).

usage: menus_session_test.py KAVRI_SIM KAVRI
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM, KAVRI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
W, H = 640, 480
TEXT = bytes((232, 236, 248))  # the display's text colour as the screen shows it
MENU_LINE_5 = (10, 120, 640, 152)  # the menu window's no-card and converting texts


class MenuBoard(Board):
    """A card whose index lists seven recordings, Kavri idle on it."""

    def __init__(self):
        super().__init__(SIM, "kavri-menus-", scale=4)
        self.create("--card-mb", "64", "--no-microsd")
        self.eeprom(auto_rec=1, sys_config=0, duration=5)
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
        end = time.monotonic() + 60
        while True:
            top = self.bar_top()
            if top is not None and top != away_from:
                return top
            assert time.monotonic() < end, f"selection bar at {top}"
            time.sleep(0.1)

    def screen(self, keep_as=None):
        """The screen now as rgb24 bytes (the PNG copied to KAVRI_SCREENS/<keep_as> when both
        are given)."""
        png = self.path("sim/screen.png")
        self.sim("screen", png)
        if keep_as and os.environ.get("KAVRI_SCREENS"):
            shutil.copy(png, os.path.join(os.environ["KAVRI_SCREENS"], keep_as))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt",
                              "rgb24", "-"], capture_output=True, check=True).stdout
        assert len(raw) == W * H * 3
        return raw

    def text_shown(self, box, keep_as, seconds=60):
        """Waits until the screen shows text (pixels of the text colour) in `box` (x0, y0, x1,
        y1); the number of such pixels."""
        x0, y0, x1, y1 = box
        end = time.monotonic() + seconds
        while True:
            raw = self.screen(keep_as)
            n = sum(1 for y in range(y0, y1) for x in range(x0, x1)
                    if raw[(y * W + x) * 3:(y * W + x) * 3 + 3] == TEXT)
            if n > 100 or time.monotonic() > end:
                return n
            time.sleep(0.1)

    def bar_top(self):
        raw = self.screen()
        x = 610
        bar = TEXT  # the selection bar's colour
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
        # The clock the menu opened with, "Kavri : 2026/12/14 (Mon) 11:40:30" (other threads
        # may print between it and the state line).
        opened = b.console().rsplit("Kavri : AppState idle -> cfg", 1)[0]
        year = int(re.findall(r"^Kavri : (\d{4})/\d+/\d+ ", opened, re.M)[-1])
        b.press("up", "UP")  # one year on
        for _ in range(5):  # month, day, hour, minute, [SET DATE]
            b.press("sel", "SELECT")
        b.sim("key", "stop")
        b.wait_for("Kavri : Clock set to")
        lines = b.journal().splitlines()
        dates = [l for l in lines if l.startswith("date ")]
        assert len(dates) == 1 and dates[0].endswith(str(year + 1)), f"journal {lines}"
        assert lines[lines.index(dates[0]) + 1] == "hwclock -w", f"journal {lines}"

        # After the clock menu every screen shows again: the list with the card summary, the
        # converting text, the no-card text.
        b.wait_for("Kavri : Start Monitor", 4)
        b.sim("key", "sel")
        b.wait_for("Kavri : File List Mode Start", 2)
        b.selection_bar()
        summary = b.text_shown((330, 40, 640, 180), "list.png")
        assert summary > 100, f"the card summary after the clock menu: {summary} text pixels"
        b.sim("key", "stop")
        b.wait_for("Kavri : File List Mode Stop", 2)
        b.wait_for("Kavri : Start Monitor", 5)

        # A recording of a few seconds to convert (the listed ones are stand-ins).
        m = b.mark()
        b.sim("host-cmd", "9", "1")
        b.wait_for("AM : Next File is", 2, since=m)
        b.sim("host-cmd", "9", "0")
        b.wait_for("Kavri : AppState rec -> idle", since=m)
        b.wait_for("Kavri : Start Monitor", since=m)
        m = b.mark()
        b.sim("card", "insert", "microsd", "docomo")
        b.wait_for("Kavri : AppState idle -> transcode", since=m)
        converting = b.text_shown(MENU_LINE_5, "converting.png")
        assert converting > 100, f"the converting text after the clock menu: {converting} text pixels"
        b.sim("card", "remove", "microsd")
        b.wait_for("Kavri : microSD CARD IS REMOVED !", since=m)

        m = b.mark()
        b.sim("card", "remove", "sd")
        b.wait_for("Kavri : Disp NoSD", since=m)
        no_card = b.text_shown(MENU_LINE_5, "nocard.png")
        assert no_card > 100, f"the no-card text after the clock menu: {no_card} text pixels"

        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"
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
