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
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

SIM = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, KAVRI_TIME_SCALE="4")
ENV.pop("KAVRI_BOARD_ROOT", None)
RECORDING = re.compile(r"^(FILE|SAVE)\d{5}\.ASF$")
VIEWER_FILE = b"viewer of the session test\n"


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
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen")


def read(root, rel, mode="r"):
    with open(os.path.join(root, rel), mode) as f:
        return f.read()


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


def recordings_on_card(root):
    """name -> size in bytes, for every recording in its own folder of the data folder."""
    found = {}
    data = os.path.join(root, "mnt/mmc0_p1/DATA")
    for folder in sorted(os.listdir(data)):
        path = os.path.join(data, folder)
        if not os.path.isdir(path):
            continue
        for name in os.listdir(path):
            if RECORDING.match(name) and name[4:6] == folder:
                found[name] = os.path.getsize(os.path.join(path, name))
    return found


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


def index_entries(root):
    data = read(root, "mnt/mmc0_p2/DATA/.INDEXFILE2", "rb").decode("latin-1")
    assert data.endswith("END"), f"index file not closed: {data[-10:]!r}"
    body = data[:-3]
    assert len(body) % 46 == 0, "index lines are not 46 bytes each"
    entries = []
    for i in range(0, len(body), 46):
        line = body[i:i + 46]
        assert line[45] == "\n", f"index line {i // 46} has no line feed"
        entries.append({"name": line[0:13].rstrip(), "size": int(line[14:21]),
                        "time": int(line[22:32]), "lock": int(line[44])})
    return entries


def main():
    root = tempfile.mkdtemp(prefix="kavri-session-")
    proc = out = None
    try:
        package = os.path.join(root, "ViewerApp.tar")
        viewer_package(package)
        sim(root, "create", "--card-mb", "64", "--viewer-package", package)
        sim(root, "eeprom", "set", "duration", "5", "auto_rec", "0", "pwr_rst_timer", "0")
        console_path = os.path.join(root, "sim", "console.txt")
        out = open(console_path, "w")
        proc = subprocess.Popen([SIM, "run", root], env=ENV, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)

        def console():
            out.flush()
            return read(root, "sim/console.txt")

        def files_started(n):
            return lambda: console().count("AM : Next File is") >= n or proc.poll() is not None

        wait_for(files_started(4), "three file rotations", 30)
        assert proc.poll() is None, f"Kavri ended while recording:\n{console()}"
        sim(root, "key", "event")
        wait_for(lambda: "SET EVENT MODE" in console(), "the event", 10)
        started = console().count("AM : Next File is")
        wait_for(files_started(started + 3), "the recordings after the event", 30)
        sim(root, "ignition", "off")
        proc.wait(timeout=30)
        text = console()

        # Kavri ended in order.
        assert proc.returncode == 0, f"exit status {proc.returncode}\n{text}"
        assert read(root, "proc/driver/power.commands").split() == ["1", "0", "2"], \
            "power commands " + read(root, "proc/driver/power.commands")
        assert read(root, "proc/mounts.unmounts").split() == \
            ["/mnt/mmc0_p1", "/mnt/mmc0_p2", "/mnt/mmc1_p1"]
        assert text.index("Kavri : Unmount SD done") < text.index("System shutdown now !")

        # The card was prepared.
        assert read(root, "mnt/mmc0_p1/Viewer/Icon/view", "rb") == VIEWER_FILE
        assert read(root, "mnt/mmc0_p1/KavriVer.ini", "rb") == b"KAVRI_VERSION=02.02.01.03\n"

        # The recordings.
        on_card = recordings_on_card(root)
        assert len(on_card) >= 5, f"recordings on the card: {sorted(on_card)}"
        events = sorted(n for n in on_card if n.startswith("SAVE"))
        assert events, f"no event recording: {sorted(on_card)}"
        assert len(events) < len(on_card), "every recording is an event recording"
        for name in sorted(on_card):
            path = os.path.join(root, "mnt/mmc0_p1/DATA", name[4:6], name)
            streams, frames = probe(path)
            codecs = [s.get("codec_name") for s in streams]
            assert len(streams) == 3, f"{name}: streams {codecs}"
            assert codecs[0] == "h264" and codecs[1] == "adpcm_g726", f"{name}: streams {codecs}"
            assert frames and frames[0]["key_frame"] == 1, f"{name}: first picture not a key frame"
            gst_decode(path)

        # The index lists exactly the recordings on the card, newest first, and is closed.
        entries = index_entries(root)
        names = [e["name"] for e in entries]
        assert sorted(names) == sorted(on_card), \
            f"index {sorted(names)} vs card {sorted(on_card)}"
        for e in entries:
            assert e["size"] == on_card[e["name"]] // 1024, f"{e['name']}: size {e['size']} KB"
            assert e["lock"] == (1 if e["name"].startswith("SAVE") else 0), f"{e['name']}: lock"
        times = [e["time"] for e in entries]
        assert times == sorted(times, reverse=True), f"index not newest first: {names}"
        print(f"ok   {len(on_card)} recordings, {len(events)} event recordings: "
              f"{' '.join(sorted(on_card))}")
        return 0
    except Exception as e:
        print(f"FAIL recording session: {e}")
        if out is not None:
            out.flush()
            print("---- console (end) ----")
            print("\n".join(read(root, "sim/console.txt").splitlines()[-80:]))
        return 1
    finally:
        if proc is not None and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if out is not None:
            out.close()
        sim(root, "cleanup", check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
