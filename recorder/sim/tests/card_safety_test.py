#!/usr/bin/env python3
"""What a card's contents cannot make Kavri do, end to end on simulated boards (board time 4
times faster than real time, a 64 MB card):

- impossible_length: after a few recordings of 5 seconds, the recording length becomes 300
  seconds, more than the card can ever hold beside the margin: the card is reported full and
  not one recording is deleted;
- index_link: the index file on the card's second partition is replaced by a link to a file
  outside the card: Kavri records and ends in order, the link is reported and the outside file
  is untouched.

usage: card_safety_test.py KAVRI_SIM [CASE...]   (KAVRI_KEEP_BOARD=1 keeps the boards)
"""
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board, run_case_table  # noqa: E402

SIM = os.path.abspath(sys.argv[1])
NEXT_FILE = "AM : Next File is"
FULL = "AM : SD Card is Full"


def first_run(b):
    """A run that prepares the card and makes a few recordings, ended in order; the ignition
    is then on again."""
    b.create("--card-mb", "64", "--no-microsd")
    b.eeprom(duration=5, auto_rec=0)
    b.start()
    b.wait_for(NEXT_FILE, count=4)
    assert b.ignition_off() == 0, "first run did not end in order"
    b.sim("ignition", "on")


def impossible_length(b):
    first_run(b)
    before = b.recordings()
    assert len(before) >= 3, f"recordings: {sorted(before)}"

    b.eeprom(duration=300, auto_rec=0)
    b.start()
    b.wait_for(FULL, seconds=60)
    assert b.ignition_off() == 0, "second run did not end in order"
    text = b.console()
    assert "Delete OK" not in text and "Should remove Oldest File" not in text, "a recording was deleted"
    after = b.recordings()
    assert after == before, f"recordings changed: {sorted(before)} -> {sorted(after)}"


def index_link(b):
    first_run(b)  # the board is made in an empty folder: the outside file comes after
    outside = b.path("outside.txt")
    with open(outside, "w") as f:
        f.write("a file of the board\n")
    before = len(b.recordings())
    index = b.path("mnt/mmc0_p2/DATA/.INDEXFILE2")
    os.unlink(index)
    os.symlink(outside, index)
    b.start()
    b.wait_for(NEXT_FILE, count=3)
    assert b.ignition_off() == 0, "second run did not end in order"
    with open(outside) as f:
        assert f.read() == "a file of the board\n", "the outside file was changed"
    assert "is a link, not followed" in b.console(), "the link was not reported"
    assert os.path.islink(index), "the link was replaced"
    assert len(b.recordings()) >= before + 2, "nothing recorded"


CASES = {"impossible_length": impossible_length, "index_link": index_link}


def run_case(name):
    with Board(SIM, prefix=f"kavri-safety-{name}-", scale=4) as b:
        try:
            CASES[name](b)
            return name, None
        except Exception as e:  # noqa: BLE001 - reported
            tail = "\n".join(b.console().splitlines()[-40:])
            return name, f"{e}\n{traceback.format_exc(limit=3)}---- console (end) ----\n{tail}"


def main():
    names = sys.argv[2:] or list(CASES)
    return run_case_table(run_case, names, "card safety", workers=2)


if __name__ == "__main__":
    sys.exit(main())
