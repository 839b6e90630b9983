#!/usr/bin/env python3
"""Power cuts during a mobile export, end to end on one simulated board.

Kavri records a few recordings of 5 seconds (board time 4 times faster than real time) and the
recording is stopped. Then, run after run, a DoCoMo microSD is put in (the same card each time)
and Kavri is killed without warning (SIGKILL, as when the board loses its power) at a different
moment of the export: while a conversion begins, when a file's samples are complete, as a file
is stored, as it enters the table, at the second file's store, and once as soon as a temporary
file shows on the card (when it is seen at all). After every cut:

- every export on the card under an export's name is whole: ffmpeg decodes it without a
  message and ffprobe sees its pictures (a cut file never carries an export's name);

and after a last run that exports to the end:

- no temporary file is left anywhere on the card, and the last batch holds an export of every
  recording that is long enough, each whole.

usage: export_cut_test.py KAVRI_SIM
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM = os.path.abspath(sys.argv[1])
TEMPORARY = "KVEXPORT.TMP"
# Console line, and how many of it, after which the power goes.
CUTS = [
    ("3GP : Get Video Header Data", 1),
    ("3GP : 3GP_Mux_Finish", 1),
    ("3GP : Open", 1),
    ("Table :: EntryTableFile", 1),
    ("3GP : Open", 2),
    (None, 0),  # as soon as a temporary file is seen
]


def exports(card):
    """(path, name) of every file under an export's name, and the temporary files, on the card."""
    found, temporaries = [], []
    for folder, _, files in os.walk(card):
        for name in files:
            if name == TEMPORARY:
                temporaries.append(os.path.join(folder, name))
            elif name.upper().endswith((".3GP", ".3G2")):
                found.append(os.path.join(folder, name))
    return sorted(found), temporaries


def check_whole(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr.strip() == "", f"{path} is not whole: {r.stderr}"
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=nb_frames", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and int(r.stdout.strip() or 0) >= 10, f"{path}: {r.stdout}{r.stderr}"


def insert(b, first):
    """Puts the DoCoMo card in (a new one the first time); the export starts."""
    m = b.mark()
    if not first:
        b.sim("microsd", "remove")
        b.wait_for("microSD CARD IS REMOVED", since=m)
        m = b.mark()
    b.sim("microsd", "insert", "docomo", *(["--new"] if first else []))
    b.wait_for("Mobile Carrier Type is NTT_DOCOMO", since=m)
    return m


def cut_when_temporary_seen(b, card, since, seconds=120):
    """Cuts the power as soon as a temporary file exists; False when the export ended first."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for folder, _, files in os.walk(os.path.join(card, "SD_VIDEO")):
            if TEMPORARY in files:
                b.cut()
                return True
        if "Transcode Finished" in b.console()[since:]:
            b.cut()
            return False
    raise AssertionError("the export neither showed a temporary file nor ended")


def main():
    try:
        with Board(SIM, "kavri-export-cut-", scale=4, env={"TZ": "UTC"}) as b:
            session(b)
        return 0
    except Exception as e:  # noqa: BLE001 - reported
        import traceback
        print(f"FAIL export cuts: {e}\n{traceback.format_exc()}")
        return 1


def session(b):
    b.record_files(3)
    b.eeprom(auto_rec=1)  # the later runs do not record: the same recordings are exported
    card = b.path("mnt/mmc1_p1")

    outcomes = []
    for n, (line, count) in enumerate(CUTS):
        if n > 0:
            b.start()
            b.wait_for("Kavri : AppState init -> idle")
        since = insert(b, first=n == 0)
        if line is None:
            seen = cut_when_temporary_seen(b, card, since)
            what = "a temporary file seen" if seen else "the export's end (no temporary file seen)"
        else:
            b.wait_for(line, count=count, since=since, seconds=120)
            b.cut()
            what = f"{line!r} x{count}"
        found, temporaries = exports(card)
        for path in found:
            check_whole(path)
        outcomes.append(f"cut at {what}: {len(found)} whole, {len(temporaries)} temporary")

    # A last run exports to the end: the temporary files the cuts left are gone.
    b.start()
    b.wait_for("Kavri : AppState init -> idle")
    since = insert(b, first=False)
    b.wait_for("Transcode Finished", since=since, seconds=120)
    found, temporaries = exports(card)
    assert not temporaries, f"temporary files left: {temporaries}"
    for path in found:
        check_whole(path)
    batches = sorted(os.listdir(os.path.join(card, "SD_VIDEO")))
    last = [p for p in found if os.path.basename(os.path.dirname(p)) == batches[-1]]
    assert len(last) >= 2, f"the last batch {batches[-1]} holds {last}"
    rc = b.ignition_off()
    assert rc == 0, f"exit status {rc}"
    for line in outcomes:
        print("ok   " + line)
    print(f"ok   the last export: {len(last)} files in {batches[-1]}, no temporary file on the card")


if __name__ == "__main__":
    sys.exit(main())
