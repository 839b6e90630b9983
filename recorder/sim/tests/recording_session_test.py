#!/usr/bin/env python3
"""A short recording session end to end on a simulated board.

The board has an SD card of two FAT partitions (64 MB), the viewer package, automatic recording
on and recordings of 5 seconds; board time runs 4 times faster than real time. Kavri starts,
checks and prepares the card and records; after several files the event key is pressed once,
after a few more files the ignition goes off. Then:

- Kavri ended in order: exit status 0, power commands 1 0 2, every card unmounted before the
  power went;
- the card was prepared: the viewer unpacked, the version file written;
- the data folder holds several recordings, each decoded by GStreamer and read by ffprobe with
  an H.264, a G.726 and a third stream, its video starting with a key frame; the event
  recordings carry event names;
- the index file lists exactly the recordings on the card (names, sizes), newest first, locked
  exactly for the event recordings, and is closed ("END").

usage: recording_session_test.py KAVRI_SIM
"""
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM = os.path.abspath(sys.argv[1])
VIEWER_FILE = b"viewer of the session test\n"


def viewer_package(path):
    with tarfile.open(path, "w") as tar:
        for name in ("Viewer", "Viewer/Icon"):
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        info = tarfile.TarInfo("Viewer/Icon/view")
        info.size = len(VIEWER_FILE)
        tar.addfile(info, io.BytesIO(VIEWER_FILE))


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"ffprobe cannot read {path}: {r.stderr}"
    streams = json.loads(r.stdout)["streams"]
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
                        "-read_intervals", "%+#1", "-show_entries", "frame=key_frame", "-of",
                        "json", path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"ffprobe cannot decode {path}: {r.stderr}"
    frames = json.loads(r.stdout)["frames"]
    return streams, frames


def gst_decode(path):
    """GStreamer demuxes the recording and decodes its picture and sound to the end."""
    r = subprocess.run(["gst-launch-1.0", "filesrc", f"location={path}", "!", "decodebin",
                        "name=d", "d.", "!", "video/x-raw", "!", "queue", "!", "fakesink",
                        "d.", "!", "audio/x-raw", "!", "queue", "!", "fakesink"],
                       capture_output=True, text=True, timeout=120)
    log = r.stdout + r.stderr
    assert r.returncode == 0 and "ERROR" not in log, f"GStreamer cannot decode {path}: {log[-1500:]}"


def main():
    try:
        with Board(SIM, "kavri-session-", scale=4) as b:
            session(b)
        return 0
    except Exception as e:  # noqa: BLE001 - reported
        print(f"FAIL recording session: {e}")
        return 1


def session(b):
    # The package comes from outside the board: a board is made in an empty folder.
    with tempfile.TemporaryDirectory() as folder:
        package = os.path.join(folder, "ViewerApp.tar")
        viewer_package(package)
        b.create("--card-mb", "64", "--viewer-package", package)
    b.eeprom(duration=5, auto_rec=0)
    b.start()
    b.wait_for("AM : Next File is", count=4)  # three file rotations
    b.sim("key", "event")
    b.wait_for("SET EVENT MODE")
    b.wait_for("AM : Next File is", count=b.console().count("AM : Next File is") + 3)
    rc = b.ignition_off()
    text = b.console()

    # Kavri ended in order.
    assert rc == 0, f"exit status {rc}\n{text}"
    assert b.read("proc/driver/power.commands").split() == ["1", "0", "2"], \
        "power commands " + b.read("proc/driver/power.commands")
    assert b.read("proc/mounts.unmounts").split() == ["/mnt/mmc0_p1", "/mnt/mmc0_p2", "/mnt/mmc1_p1"]
    assert text.index("Kavri : Unmount SD done") < text.index("System shutdown now !")

    # The card was prepared.
    assert b.read("mnt/mmc0_p1/Viewer/Icon/view", "rb") == VIEWER_FILE
    assert b.read("mnt/mmc0_p1/KavriVer.ini", "rb") == b"KAVRI_VERSION=02.02.01.03\n"

    # The recordings.
    on_card = b.recordings()
    assert len(on_card) >= 5, f"recordings on the card: {sorted(on_card)}"
    events = sorted(n for n in on_card if n.startswith("SAVE"))
    assert events, f"no event recording: {sorted(on_card)}"
    assert len(events) < len(on_card), "every recording is an event recording"
    for name in sorted(on_card):
        path = b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}")
        streams, frames = probe(path)
        codecs = [s.get("codec_name") for s in streams]
        assert len(streams) == 3, f"{name}: streams {codecs}"
        assert codecs[0] == "h264" and codecs[1] == "adpcm_g726", f"{name}: streams {codecs}"
        assert frames and frames[0]["key_frame"] == 1, f"{name}: first picture not a key frame"
        gst_decode(path)

    # The index lists exactly the recordings on the card, newest first, and is closed.
    entries, trailer = b.index()
    assert trailer == "END", f"index file not closed: {trailer!r}"
    names = [e["name"] for e in entries]
    assert sorted(names) == sorted(on_card), f"index {sorted(names)} vs card {sorted(on_card)}"
    for e in entries:
        assert e["size"] == on_card[e["name"]] // 1024, f"{e['name']}: size {e['size']} KB"
        assert e["lock"] == (1 if e["name"].startswith("SAVE") else 0), f"{e['name']}: lock"
    times = [e["time"] for e in entries]
    assert times == sorted(times, reverse=True), f"index not newest first: {names}"
    print(f"ok   {len(on_card)} recordings, {len(events)} event recordings: "
          f"{' '.join(sorted(on_card))}")


if __name__ == "__main__":
    sys.exit(main())
