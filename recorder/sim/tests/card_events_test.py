#!/usr/bin/env python3
"""Card events end to end: the SD card and the microSD put in and taken out of a simulated board
while Kavri runs, as the board's card daemon reports them (`kavri_sim card ...`), and the
daemon's messages sent by an independent sender.

Cases (board time 4 times faster than real time, recordings of 5 seconds):
- sd_idle: the SD card out while idle: NOSD; a REC key or a host's start meanwhile starts nothing
  and leaves NOSD as it is; back in: IDLE,
  and a recording starts with the key; the index lists the card's recordings;
- sd_recording: the SD card out while recording: the run ends in order, Kavri goes on; back
  in: every recording made before is there unchanged and readable, the index is rebuilt from
  the card, recording resumes with new numbers, nothing was written where the card was;
- format: a card of one partition with nothing on it is formatted (the board's format script)
  and prepared (DATA/00..99, an empty index on the second partition); a card with a file of a
  PC in its root is refused and left as it is;
- timeset: the clock-setting file as the viewer writes it ("2025/01/31 23:59" CR LF, 18 bytes)
  on a card put in: date and hwclock run with that time, the file is gone, the card is taken;
  a malformed one stays and the card is taken;
- microsd: a phone's card put in while idle starts the export; taken out while exporting, the
  export ends and the SD card's recordings and index are untouched;
- daemon: the daemon's queue is the owner's only (as the simulator makes it and as Kavri does);
  a sender of its own (sysv_ipc) with the board's layout (kernel type 1, then 264 bytes: int32
  type, int32 result, devname, slotnum, mntdir, format of 64 bytes) removes and inserts the
  card; messages of 263 and 265 bytes are dropped; a file-system panic is logged as fatal.

usage: card_events_test.py KAVRI_SIM KAVRI [CASE...]   (KAVRI_KEEP_BOARD=1 keeps the boards)
"""
import json
import os
import struct
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board, queue_key  # noqa: E402

SIM, KAVRI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
EVENT = struct.Struct("=ii64s64s64s64s")  # the daemon's message text, 264 bytes
NEXT_FILE = "AM : Next File is"
REMOVED_P1 = "Kavri : SD CARD IS REMOVED ! [partition1]"
TO_NOSD = "Kavri : AppState idle -> nosd"
CLEAR_NOSD = "Kavri : Clear NoSD"
TO_IDLE = "Kavri : AppState nosd -> idle"


def board(prefix):
    return Board(SIM, prefix=f"kavri-card-{prefix}-", scale=4)


def start(b, *create, **eeprom):
    b.create("--card-mb", "64", "--no-microsd", *create)
    b.eeprom(duration=5, **eeprom)
    b.start(KAVRI)


def take_out_sd(b):
    m = b.mark()
    b.sim("card", "remove", "sd")
    b.wait_for(REMOVED_P1, since=m)
    b.wait_for("Kavri : SD CARD IS REMOVED ! [partition2]", since=m)
    return m


def put_in_sd(b, *options, accepted=True):
    m = b.mark()
    b.sim("card", "insert", "sd", *options)
    b.wait_for("Kavri : SD CARD IS INSERTED ! [partition1]", since=m)
    if accepted:
        b.wait_for(CLEAR_NOSD, since=m)
    return m


def nothing_written_where_cards_were(b):
    """A mount point without its card must stay empty: what Kavri wrote there meanwhile is moved
    to sim/cards/<folder>.rootfs when the card comes back."""
    cards = b.path("sim/cards")
    strays = [n for n in os.listdir(cards) if ".rootfs" in n] if os.path.isdir(cards) else []
    assert not strays, f"Kavri wrote where no card was mounted: {strays}"


def index_matches_card(b):
    entries, trailer = b.index()
    assert trailer == "END", f"index trailer {trailer!r}"
    on_card = b.recordings()
    listed = {e["name"]: e["size"] for e in entries}
    assert set(listed) == set(on_card), f"index {sorted(listed)} vs card {sorted(on_card)}"
    for name, size in on_card.items():
        assert listed[name] == size // 1024, f"{name}: index {listed[name]} KB, card {size} bytes"
    times = [e["time"] for e in entries]
    assert times == sorted(times, reverse=True), f"index not newest first: {times}"
    return on_card


def ffprobe_duration(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                        path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"ffprobe cannot read {path}: {r.stderr}"
    info = json.loads(r.stdout)
    codecs = [s.get("codec_name") for s in info["streams"] if s.get("codec_type") == "video"]
    assert codecs == ["h264"], f"{path}: video streams {codecs}"
    return float(info["format"]["duration"])


def video_packets(path):
    """The recording's pictures: (time stamp in ms from the first, key picture) each."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "packet=dts_time,flags", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"ffprobe cannot read {path}: {r.stderr}"
    packets = [line.split(",") for line in r.stdout.split()]
    first = float(packets[0][0])
    return [(round((float(t) - first) * 1000), "K" in flags) for t, flags in packets]


def whole(name, path, seconds=5, rate=15):
    """A recording that ended by itself ends at the first key-picture boundary (a whole GOP) where
    either its planned pictures (`seconds` at `rate` a second) are in or its pictures' own time
    stamps have reached `seconds`. A busy machine loses camera pictures and so stretches a
    recording's time stamps; it never moves where the recording ends by this rule."""
    packets = video_packets(path)
    keys = [i for i, (_, key) in enumerate(packets) if key]
    assert len(keys) >= 2 and keys[0] == 0, f"{name}: key pictures at {keys}"
    gop = keys[1]
    planned = -(-seconds * rate // gop) * gop
    ends = next(k for k in range(gop, planned + 1, gop)
                if k >= planned or k > len(packets) or packets[k - 1][0] >= seconds * 1000)
    assert len(packets) == ends, (f"{name}: {len(packets)} pictures, the last at "
                                  f"{packets[-1][0]} ms; a whole recording ends after {ends}")
    d = ffprobe_duration(path)
    assert d >= seconds - 0.5, f"{name}: {d} s"


def recording_path(b, name):
    return b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}")


# ---- cases ------------------------------------------------------------------------------------

def sd_idle():
    with board("idle") as b:
        start(b, auto_rec=1)  # no recording at power-up
        b.wait_for("Kavri : AppState init -> idle")
        m = take_out_sd(b)
        b.wait_for(TO_NOSD, since=m)
        b.wait_for("Kavri : Disp NoSD", since=m)
        assert "mounts: /mnt/mmc0" not in b.state(), "the SD card is still mounted"
        b.press("stop", "STOP")  # REC without a card (in NOSD the key is taken as STOP)
        b.sim("host-cmd", "9", "1")  # a host's start without a card is refused as well
        b.sim("host-cmd", "40")
        b.wait_for("Kavri : SD CARD IS NOT FOUND !", since=m)
        assert "-> rec" not in b.console()[m:], "a recording started without a card"
        m = put_in_sd(b)
        b.wait_for(TO_IDLE, since=m)
        b.key("stop")
        b.wait_for("Kavri : AppState idle -> rec", since=m)
        b.wait_for(NEXT_FILE, count=2, since=m)
        b.key("stop")
        b.wait_for("Kavri : AppState rec -> idle", since=m)
        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"
        on_card = index_matches_card(b)
        assert len(on_card) >= 2, f"recordings {on_card}"
        nothing_written_where_cards_were(b)
        return f"{len(on_card)} recordings after the card came back"


def sd_recording():
    with board("rec") as b:
        start(b, auto_rec=0)  # records from power-up
        b.wait_for(NEXT_FILE, count=4)
        m = take_out_sd(b)
        before = b.console()[:m]
        made = [line.rsplit("/", 1)[1] for line in before.splitlines() if line.startswith(NEXT_FILE)]
        b.wait_for("Kavri : Recording Stop", since=m)
        b.wait_for("Kavri : AppState rec -> idle", since=m)
        b.wait_for(TO_NOSD, since=m)
        assert b.running(), "Kavri ended when the card was taken out"
        # The entry names the unit by its file name, not by a build path.
        assert "SD memory card is inadequately removed.,card_events," in b.log_records(), \
            b.log_records()

        m = put_in_sd(b)
        b.wait_for(TO_IDLE, since=m)
        kept = b.recordings()
        assert set(made) <= set(kept), f"made {made}, on the card {sorted(kept)}"
        # Recording resumes by itself (automatic recording), in new files.
        b.wait_for("Kavri : AppState idle -> rec", since=m)
        b.wait_for(NEXT_FILE, count=2, since=m)
        later = [line.rsplit("/", 1)[1] for line in b.console()[m:].splitlines()
                 if line.startswith(NEXT_FILE)]
        assert not set(later) & set(made), f"numbers used again: {set(later) & set(made)}"
        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"

        on_card = index_matches_card(b)
        for name in made:
            assert on_card[name] == kept[name], f"{name} changed: {kept[name]} -> {on_card[name]}"
        # Every recording finished before the removal is whole (5 s); the one open at the
        # removal was closed by the stop and is readable.
        for name in made[:-1]:
            whole(name, recording_path(b, name))
        ffprobe_duration(recording_path(b, made[-1]))
        nothing_written_where_cards_were(b)
        return f"{len(made)} recordings kept ({', '.join(made)}), {len(later)} more after"


def format_case():
    with board("format") as b:
        b.create("--no-card", "--no-microsd")
        b.eeprom(auto_rec=1)
        b.start(KAVRI)
        b.wait_for("Kavri : Can not find SD card")
        b.wait_for("Kavri : AppState init -> nosd")
        m = b.mark()
        b.sim("card", "insert", "sd", "--unformatted", "--mb", "64")
        b.wait_for("Kavri : Formatting SD CARD!", since=m)
        b.wait_for(CLEAR_NOSD, since=m)
        assert "[partition2]" not in b.console()[m:], "a card of one partition reported two"
        assert [l for l in b.journal().splitlines() if l.startswith("formatsd.sh")] == ["formatsd.sh"]
        listing = b.read("sim/fdisk/mmcblk0")
        parts = [l.split() for l in listing.splitlines() if l.startswith("/dev/mmcblk0p")]
        assert [(p[0], p[4]) for p in parts] == [("/dev/mmcblk0p1", "b"), ("/dev/mmcblk0p2", "6")], listing
        assert "/mnt/mmc0_p2" in b.state(), "the second partition is not mounted"
        data = b.path("mnt/mmc0_p1/DATA")
        assert sorted(os.listdir(data)) == [f"{i:02d}" for i in range(100)], os.listdir(data)
        assert oct(os.stat(os.path.join(data, "42")).st_mode & 0o777) == "0o700"
        entries, trailer = b.index()
        assert (entries, trailer) == ([], "END"), (entries, trailer)

        # A file a PC left in the root: the card is refused and nothing on it is touched.
        with open(b.path("mnt/mmc0_p1/PHOTO.JPG"), "wb") as f:
            f.write(b"\xff\xd8 not formatted away")
        take_out_sd(b)
        m = put_in_sd(b, accepted=False)
        b.wait_for("Kavri : SD CARD Error! (at poll_event)", since=m)
        assert b.read("mnt/mmc0_p1/PHOTO.JPG", "rb") == b"\xff\xd8 not formatted away"
        assert os.path.isdir(os.path.join(data, "99"))
        assert b.journal().count("formatsd.sh") == 1, "a card in error was formatted"
        assert CLEAR_NOSD not in b.console()[m:]
        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"
        return "formatted and prepared; a card with a foreign file refused and kept"


def timeset():
    with board("timeset") as b:
        start(b, auto_rec=1)
        b.wait_for("Kavri : AppState init -> idle")
        clock_file = b.path("mnt/mmc0_p1/TIMESET.ini")
        # The clock as the viewer's device settings dialog writes it: 18 bytes, CR LF.
        content = b"2025/01/31 23:59\r\n"
        assert len(content) == 18
        with open(clock_file, "wb") as f:
            f.write(content)
        take_out_sd(b)
        journal_before = len(b.journal().splitlines())
        put_in_sd(b)
        new = [l for l in b.journal().splitlines()[journal_before:] if l.startswith(("date", "hwclock"))]
        assert new == ["date 013123592025", "hwclock -w"], f"shell journal: {new}"
        assert not os.path.exists(clock_file), "the clock-setting file is still on the card"

        bad = b"2025/02/30 10:00\r\n"  # no 30 February
        with open(clock_file, "wb") as f:
            f.write(bad)
        take_out_sd(b)
        journal_before = len(b.journal().splitlines())
        m = put_in_sd(b)
        assert "TIMESET.INI format error" in b.console()[m:]
        new = b.journal().splitlines()[journal_before:]
        assert not [l for l in new if l.startswith(("date", "hwclock"))], f"clock set from {bad!r}: {new}"
        assert b.read("mnt/mmc0_p1/TIMESET.ini", "rb") == bad, "the malformed file was not left"
        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"
        return "clock set to 2025/01/31 23:59 and the file deleted; a malformed file left"


def microsd():
    with board("microsd") as b:
        start(b, auto_rec=0)
        b.wait_for(NEXT_FILE, count=4)
        b.key("stop")
        b.wait_for("Kavri : AppState rec -> idle")
        recordings = b.recordings()
        stamps = {n: os.stat(recording_path(b, n)).st_mtime_ns for n in recordings}
        index = b.read("mnt/mmc0_p2/DATA/.INDEXFILE2", "rb")

        m = b.mark()
        b.sim("card", "insert", "microsd", "docomo")
        b.wait_for("Kavri : ### Mobile Carrier Type is NTT_DOCOMO ###", since=m)
        b.wait_for("Kavri : AppState idle -> transcode", since=m)
        b.wait_for("3GP : Open", since=m)
        m = b.mark()
        b.sim("card", "remove", "microsd")
        b.wait_for("Kavri : microSD CARD IS REMOVED !", since=m)
        # The export converts one recording per run: the run going when the removal was taken
        # ends, and no other starts.
        taken = b.console().index("Kavri : microSD CARD IS REMOVED !", m)
        if b.console()[:taken].rfind("-> transcode") > b.console()[:taken].rfind("transcode ->"):
            b.wait_for("Kavri : AppState transcode -> idle", since=taken)
        # A pass of the main loop in IDLE would start the next conversion.
        b.main_loop_pass()
        after = b.console()[taken:]
        assert "Start Transcoding" not in after, f"the export went on:\n{after[-3000:]}"
        assert b.running(), "Kavri ended when the microSD was taken out"
        assert os.listdir(b.path("mnt/mmc1_p1")) == [], "Kavri wrote where the microSD was"
        assert b.recordings() == recordings, "the SD card's recordings changed"
        for n, t in stamps.items():
            assert os.stat(recording_path(b, n)).st_mtime_ns == t, f"{n} was written"
        assert b.read("mnt/mmc0_p2/DATA/.INDEXFILE2", "rb") == index, "the index changed"
        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"
        return f"export started and ended by the removal; {len(recordings)} recordings untouched"


def daemon():
    import sysv_ipc
    with board("daemon") as b:
        b.create("--card-mb", "64", "--no-microsd")
        b.eeprom(auto_rec=1)
        key = queue_key(b.path("usr/local/sbin/notifysdevent_key"), ord("m"))
        # The simulator's queue, before Kavri ever ran.
        b.sim("card", "panic")
        q = sysv_ipc.MessageQueue(key)
        assert q.mode & 0o777 == 0o600, f"the simulator made the queue {oct(q.mode)}"
        q.remove()

        b.start(KAVRI)
        b.wait_for("Kavri : AppState init -> idle")
        b.wait_until(lambda: key_exists(sysv_ipc, key), "Kavri's queue")
        q = sysv_ipc.MessageQueue(key)
        assert q.mode & 0o777 == 0o600, f"Kavri made the queue {oct(q.mode)}"

        def event(kind, dev, mnt):
            return EVENT.pack(kind, 0, dev.encode(), b"0", mnt.encode(), b"vfat")

        assert len(event(1, "", "")) == 264
        m = b.mark()
        q.send(event(2, "/dev/mmcblk0p1", "/mnt/mmc0_p1"), type=1)
        b.wait_for(REMOVED_P1, since=m)
        b.wait_for(TO_NOSD, since=m)
        assert "devname: /dev/mmcblk0p1" in b.console()[m:]

        m = b.mark()
        good = event(1, "/dev/mmcblk0p1", "/mnt/mmc0_p1")
        q.send(good[:263], type=1)
        q.send(good + b"\0", type=1)
        q.send(good, type=1)
        b.wait_for(CLEAR_NOSD, since=m)
        b.wait_until(lambda: q.current_messages == 0, "the queue emptied")
        b.main_loop_pass()  # the pass that took the last message has ended
        shown = b.console()[m:].count("type   :")
        assert shown == 1, f"{shown} messages taken of one good and two of wrong length"

        m = b.mark()
        b.sim("card", "panic")
        b.wait_for("Kavri : FAT FileSystem Panic ! --> Reboot the system", since=m)
        b.wait_until(lambda: "Fatal error is found.,sd_event," in b.log_records(), "the fatal log line")
        assert b.running(), "without the watchdog a panic does not end Kavri"
        rc = b.ignition_off()
        assert rc == 0, f"exit status {rc}"
        return "owner-only queue; removal and insertion from an own sender; wrong lengths dropped; panic logged"


def key_exists(sysv_ipc, key):
    try:
        sysv_ipc.MessageQueue(key)
        return True
    except sysv_ipc.ExistentialError:
        return False


CASES = {"sd_idle": sd_idle, "sd_recording": sd_recording, "format": format_case,
         "timeset": timeset, "microsd": microsd, "daemon": daemon}


def main():
    names = sys.argv[3:] or list(CASES)
    failed = 0
    for name in names:
        try:
            print(f"ok   {name}: {CASES[name]()}", flush=True)
        except Exception as e:  # noqa: BLE001 - every case reports
            failed += 1
            print(f"FAIL {name}: {e}\n{traceback.format_exc()}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
