#!/usr/bin/env python3
"""Power cuts just after file rotations, end to end on one simulated board.

The board records 5-second files with board time running 4 times faster than real time.
Several times over, Kavri is started, and killed without warning (SIGKILL, as when the board
loses its power) a moment after a file rotation, once the file just opened has bytes on the card
and while its modification time shares its second with the one just closed; the card after the
cut confirms that case (a rotation across a second's turn makes another run, up to MAX_RUNS).
After every cut the card is photographed (each recording's bytes). Then, run after run:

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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM = os.path.abspath(sys.argv[1])
RECORDING = re.compile(r"^(FILE|SAVE)(\d{5})\.ASF$")
NEXT_FILE = re.compile(r"AM : Next File is \S*/((?:FILE|SAVE)\d{5}\.ASF)")
CUTS = 4
MAX_RUNS = 40  # runs with a cut, for CUTS cuts in the case wanted: a cut that a busy machine
# makes late misses the second the two files share, so the limit only catches a board where
# the case never comes


def card(b):
    """name -> sha1 of the bytes, for every recording on the card."""
    found = {}
    for name in b.recordings():
        with open(b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}"), "rb") as f:
            found[name] = hashlib.sha1(f.read()).hexdigest()
    return found


def stat(b, name):
    try:
        return os.stat(b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}"))
    except FileNotFoundError:
        return None


def shares_second(b, closed, opened):
    """Both recordings on the card, the one just opened with bytes, both modified in one second."""
    a, o = stat(b, closed), stat(b, opened)
    return a is not None and o is not None and o.st_size > 0 and int(a.st_mtime) == int(o.st_mtime)


def number(name):
    return int(RECORDING.match(name).group(2))


def main():
    try:
        with Board(SIM, "kavri-cut-", scale=4) as b:
            session(b)
        return 0
    except Exception as e:  # noqa: BLE001 - reported
        print(f"FAIL power cuts: {e}")
        return 1


def session(b):
    b.create("--card-mb", "1024")
    b.eeprom(duration=5, auto_rec=0)
    before = {}
    cuts = 0
    for n in range(MAX_RUNS + 1):
        b.start()
        last = cuts == CUTS
        # The second file opened: the first one was just closed.
        b.wait_for("AM : Next File is", count=2)
        assert b.running(), f"Kavri ended in run {n}:\n{b.console()[-3000:]}"
        if last:
            rc = b.ignition_off()
            assert rc == 0, f"last run ended with {rc}"
        else:
            assert n < MAX_RUNS, f"only {cuts} of {MAX_RUNS} cuts came while the two files shared their second"
            closed, just_opened = NEXT_FILE.findall(b.console())[:2]
            # Cut once the new file has bytes on the card; then the card tells whether the two
            # shared their second.
            b.wait_until(lambda: stat(b, just_opened) is not None and stat(b, just_opened).st_size > 0,
                         f"bytes of {just_opened} on the card")
            b.cut()
            if shares_second(b, closed, just_opened):
                cuts += 1
        text = b.console()
        opened = NEXT_FILE.findall(text)

        # Every file this run opened is new to the card, the first after the highest number on
        # it; no index entry was dropped for a number in use.
        assert "INDEX:index is deleted(" not in text, f"run {n} reused a number:\n{text[-3000:]}"
        for name in opened:
            assert name not in before and f"FILE{name[4:]}" not in before, \
                f"run {n} opened {name} over a recording of an earlier run"
        if before:
            highest = max(number(x) for x in before)
            assert number(opened[0]) == highest + 1, \
                f"run {n} began with {opened[0]} after {highest:05d}"

        # Nothing an earlier run left on the card was lost or changed.
        now = card(b)
        for name, digest in before.items():
            assert name in now, f"{name} lost in run {n}"
            assert now[name] == digest, f"{name} changed in run {n}"
        before = now
        if last:
            break

    # The orderly last run closed the index, listing exactly the card's recordings.
    entries, trailer = b.index()
    assert trailer == "END", f"index not closed: {trailer!r}"
    listed = sorted(e["name"] for e in entries)
    assert listed == sorted(before), f"index {listed} vs card {sorted(before)}"
    print(f"ok   {CUTS} cuts after rotations in {n} runs, {len(before)} recordings kept: "
          f"{' '.join(sorted(before))}")


if __name__ == "__main__":
    sys.exit(main())
