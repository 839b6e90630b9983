#!/usr/bin/env python3
"""What a card's contents cannot make Kavri do, end to end on simulated boards (board time 4
times faster than real time, a 64 MB card):

- impossible_length: after a few recordings of 5 seconds, the recording length becomes 300
  seconds, more than the card can ever hold beside the margin: the card is reported full and
  not one recording is deleted;
- index_link: the index file on the card's second partition is replaced by a link to a file
  outside the card: Kavri records and ends in order, the link is reported and the outside file
  is untouched;
- planted_files: where Kavri keeps its own files, a PC left a FIFO (the index file) and a second
  name of a file outside the card (the version file, a hard link): Kavri neither waits on the
  FIFO nor writes through the link, records and ends in order;
- planted_settings: in place of the card's settings file a PC left a FIFO, and Kavri is told to
  apply the file (the fifth word 1): it does not wait on the FIFO, starts, ends in order; then a
  second name of a file outside the card that sets a 120-second length: its settings are not
  applied and Kavri records 5-second files as its record says;
- undeletable_newest, undeletable_oldest, undeletable_middle, undeletable_one: a full card of
  5-second recordings some of which the card refuses to delete (sim/undeletable), and a
  recording length of 120 seconds, which needs nearly every recording gone: with the six newest
  or the six oldest refused, or on a 62 MB card the fourth oldest, the file cannot be made and
  not one recording is deleted; with one old one refused on a 64 MB card the others make room,
  oldest first, the refused one stays and the new file is made;
- undeletable_set_aside: the card takes the rename that sets the oldest recording aside but
  will neither delete it nor give its name back: it stays indexed through the following
  deletions and the ignition off; with the index then lacking it (as an earlier version wrote
  it) and the card letting go again, the next power-up gives its name back and the index lists
  every recording on the card.

usage: card_safety_test.py KAVRI_SIM [CASE...]   (KAVRI_KEEP_BOARD=1 keeps the boards)
"""
import os
import stat
import sys
import time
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


def planted_files(b):
    first_run(b)
    outside = b.path("outside.txt")
    with open(outside, "w") as f:
        f.write("a file of the board\n")
    before = len(b.recordings())
    index = b.path("mnt/mmc0_p2/DATA/.INDEXFILE2")
    version = b.path("mnt/mmc0_p1/KavriVer.ini")
    os.unlink(index)
    os.mkfifo(index)
    os.unlink(version)
    os.link(outside, version)
    b.start()
    b.wait_for(NEXT_FILE, count=3)
    assert b.ignition_off() == 0, "second run did not end in order"
    with open(outside) as f:
        assert f.read() == "a file of the board\n", "the outside file was changed"
    assert os.lstat(version).st_nlink == 2, "the link was replaced"
    assert stat.S_ISFIFO(os.lstat(index).st_mode), "the FIFO was replaced"
    text = b.console()
    for name in ("KavriVer.ini", ".INDEXFILE2"):
        assert f"{name} is not a plain file, not used" in text, f"{name} not reported"
    assert len(b.recordings()) >= before + 2, "nothing recorded"


def planted_settings(b):
    first_run(b)
    settings = b.path("mnt/mmc0_p1/setup.ini")
    os.mkfifo(settings)
    b.start(args=["DOWN", "UP", "0", "0", "1"])
    b.wait_for("#### DEBUG drc->auto_rec=")  # start-up went past the settings
    assert b.ignition_off() == 0, "the run with the FIFO did not end in order"
    assert "Error : Can't open INI file [/mnt/mmc0_p1/setup.ini]" in b.console(), "no settings error"
    assert stat.S_ISFIFO(os.lstat(settings).st_mode), "the FIFO was replaced"

    b.sim("ignition", "on")
    outside = b.path("outside.ini")
    text = "[Monitor]\nREC_DURATION=120\n"
    with open(outside, "w") as f:
        f.write(text)
    os.unlink(settings)
    os.link(outside, settings)
    b.start()
    b.wait_for(NEXT_FILE, count=3)
    assert b.ignition_off() == 0, "the run with the hard link did not end in order"
    assert "Error : Can't open INI file [/mnt/mmc0_p1/setup.ini]" in b.console(), "no settings error"
    assert b.eeprom_dump()["duration"] == "5", "the outside file's settings were applied"
    with open(outside) as f:
        assert f.read() == text, "the outside file was changed"
    assert os.lstat(settings).st_nlink == 2, "the link was replaced"


BLOCK = 32768  # the simulated card counts whole blocks of 32 KiB


def card_free_kb(b):
    """The first partition's free space in KB as the simulated card reckons it: its capacity less
    the blocks of every file and folder on it."""
    with open(b.path("sim/capacity/mmc0_p1")) as f:
        capacity = int(f.read())
    mount = b.path("mnt/mmc0_p1")
    used = 1  # the mount folder itself
    for top, dirs, files in os.walk(mount):
        for name in dirs + files:
            used += -(-os.lstat(os.path.join(top, name)).st_size // BLOCK)
    return (capacity // BLOCK - used) * BLOCK // 1024


def fill_card(b):
    """A prepared card filled with 5-second recordings (1.1 MB each, written sparse, 6 s apart,
    the newest an hour ago) until it is full for the next one; no index file, so Kavri indexes
    the folders. The recording names, oldest first."""
    data = b.path("mnt/mmc0_p1/DATA")
    for d in range(100):
        os.makedirs(os.path.join(data, f"{d:02d}"), mode=0o700, exist_ok=True)
    names = []
    # Full: less than 12 MB free, so that a 5-second file (11562 KB with the margin) needs room.
    while card_free_kb(b) >= 12 * 1024 - 64:
        name = f"FILE{len(names):05d}.ASF"
        path = os.path.join(data, "00", name)
        with open(path, "wb") as f:
            f.truncate(1100000)
        names.append(name)
    now = time.time()
    for i, name in enumerate(names):
        t = now - 3600 - 6 * (len(names) - 1 - i)
        os.utime(os.path.join(data, "00", name), (t, t))
    return names


def undeletable(refused, records, card_mb=64):
    """The case with the recordings at positions `refused` (oldest first; negative from the
    newest) refused by the card of `card_mb` MB; `records`: whether the 120 s file can still be
    made."""
    def case(b):
        b.create("--card-mb", str(card_mb), "--no-microsd")
        names = fill_card(b)
        size_kb = -(-1100000 // BLOCK) * BLOCK // 1024
        # The premise: a 120 s file at 2048 kbit/s needs more than 41 MB free, which the
        # deletable recordings can make or not (free space as whole MB, as the recorder reads it).
        needed = 120 * (1050 * 2048 + 16800) // 8192 + 10240
        free = card_free_kb(b)
        reachable = (free + (len(names) - len(refused)) * size_kb) // 1024 * 1024
        assert (reachable > needed) == records, f"{len(names)} recordings, {free} KB free, {reachable} KB reachable"
        assert (free + len(names) * size_kb) // 1024 * 1024 > needed
        kept = [names[i] for i in refused]
        with open(b.path("sim/undeletable"), "w") as f:
            f.writelines(f"/mnt/mmc0_p1/DATA/00/{n}\n" for n in kept)
        before = b.recordings()

        b.eeprom(duration=120, auto_rec=0)
        b.start()
        b.wait_for(NEXT_FILE if records else FULL, seconds=60)
        assert b.ignition_off() == 0, "the run did not end in order"
        text = b.console()
        after = b.recordings()
        assert "cannot be deleted (Operation not permitted)" in text, "no refusal met"
        for n in kept:
            assert n in after, f"{n} is gone"
        if not records:
            assert "Delete OK" not in text, "a recording was deleted"
            assert after == before, f"recordings changed: {sorted(set(before) - set(after))} gone"
            return
        # Room made from the oldest deletable ones, and the new file came.
        deletable = [n for n in names if n not in kept]
        gone = [n for n in names if n not in after]
        assert gone and gone == deletable[:len(gone)], f"deleted: {gone}"
        assert len(set(after) - set(before)) == 1, f"new: {sorted(set(after) - set(before))}"
    return case


def undeletable_set_aside(b):
    b.create("--card-mb", "64", "--no-microsd")
    oldest = fill_card(b)[0]
    with open(b.path("sim/undeletable"), "w") as f:
        f.write(f"/mnt/mmc0_p1/DATA/00/{oldest}.DEL EIO\n")
    b.eeprom(duration=5, auto_rec=0)
    b.start()
    b.wait_for("Delete OK", count=2, seconds=60)  # the second deletion meets it set aside
    assert b.ignition_off() == 0, "the run did not end in order"
    assert "cannot be deleted (Input/output error)" in b.console(), "no refusal met"
    entries, trailer = b.index()
    assert trailer == "END" and oldest in [e["name"] for e in entries], f"{oldest} not indexed ({trailer})"
    assert oldest not in b.recordings() and os.path.isfile(b.path(f"mnt/mmc0_p1/DATA/00/{oldest}.DEL"))

    index = b.path("mnt/mmc0_p2/DATA/.INDEXFILE2")
    data = b.read("mnt/mmc0_p2/DATA/.INDEXFILE2", "rb")
    lines = [data[i:i + 46] for i in range(0, len(data) - len(trailer), 46)]
    with open(index, "wb") as f:
        f.write(b"".join(line for line in lines if not line.startswith(oldest.encode())) + b"END")
    os.unlink(b.path("sim/undeletable"))
    b.sim("ignition", "on")
    b.eeprom(auto_rec=1)  # no recording: the index as the power-up left it
    b.start()
    b.sim("wait", "idle", "--timeout", "50")
    assert b.ignition_off() == 0, "the second run did not end in order"
    entries, trailer = b.index()
    on_card = b.recordings()
    assert oldest in on_card, f"{oldest} not given its name back"
    assert trailer == "END" and sorted(e["name"] for e in entries) == sorted(on_card), \
        f"index {len(entries)} ({trailer}), card {len(on_card)}: {sorted(set(on_card) - {e['name'] for e in entries})}"


CASES = {"impossible_length": impossible_length, "index_link": index_link, "planted_files": planted_files,
         "planted_settings": planted_settings,
         "undeletable_newest": undeletable(range(-6, 0), False), "undeletable_oldest": undeletable(range(6), False),
         "undeletable_middle": undeletable([3], False, card_mb=62), "undeletable_one": undeletable([10], True),
         "undeletable_set_aside": undeletable_set_aside}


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
