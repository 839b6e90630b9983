#!/usr/bin/env python3
"""The mobile export end to end on a simulated board.

Kavri records a few recordings of 5 seconds (board time 4 times faster than real time), the
camera stalling for a while in the second one and again in a later one, shortly before the
recording is stopped (the recording keeps its sound; its pictures have a gap). Then a microSD
laid out by a phone is put in, one carrier after the other (DoCoMo, au, SoftBank with sound;
SoftBank again without), each time a new empty card, and once a card of no carrier. For every
export:

- the files are where the carrier wants them, named as it wants them, one per recording of at
  least 128 KiB whose conversion has ten pictures or more, newest first;
- ffprobe reads each as MPEG-4 Visual Simple Profile 320 x 240 (and AMR-NB 8000 Hz mono with
  sound) in the carrier's brand and ffmpeg decodes it without a message;
- its pictures are exactly those the export's frame rule takes from the source's picture times
  (ffprobe): each slot of the export's interval shows the first source picture of its time, a
  slot that a gap left without one the picture before, so N pictures at k x interval and a
  duration of (N-1) x interval; the frame numbers the simulated camera draws, read from the
  decoded pictures, show that every picture sits at its own time (with the sound);
- its sound is the source's to its end: 20 ms frames for all of the source's samples, at least
  up to the last picture;
- the carrier's table files list exactly the exported files (DoCoMo .TBL, au U1_F_000.MGR and
  US_D_000.MGR); SoftBank has none;
- a card of no carrier gets nothing.

usage: mobile_export_test.py KAVRI_SIM   (KAVRI_KEEP_BOARD=1 keeps the board's folder)
"""
import datetime
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM = os.path.abspath(sys.argv[1])
EXPORT_FPS = 10          # the settings' defaults for the export
FRAME_MS = 1000 // EXPORT_FPS


def tool(*args, binary=False):
    """ffmpeg or ffprobe (never reading the standard input ctest hands on); its output."""
    r = subprocess.run(list(args), capture_output=True, text=not binary, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, f"{' '.join(args)}: {r.stderr}"
    return r


def ffprobe(path, *extra):
    return json.loads(tool("ffprobe", "-v", "error", *extra, "-of", "json", path).stdout)


def frame_numbers(path, width, height, *input_options):
    """The frame number the simulated camera draws into its first view (16 blocks in the top
    row, bright for 1), read from every picture ffmpeg decodes, in order."""
    raw = tool("ffmpeg", "-nostdin", "-v", "error", *input_options, "-i", path, "-map", "0:v",
               "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-",
               binary=True).stdout
    size = width * height
    block = width // 2 // 40
    numbers = []
    for f in range(len(raw) // size):
        pic = raw[f * size:(f + 1) * size]
        n = 0
        for bit in range(16):
            x = block + bit * 2 * block + block // 2
            y = block + block // 2
            level = sum(pic[(y - dy) * width + x - dx] for dy in (0, 1) for dx in (0, 1)) / 4
            n = n << 1 | (level > 128)
        numbers.append(n)
    return numbers


def source_info(path):
    """A recording's picture times (ms), the frame number each picture shows, its count of
    sound samples."""
    info = ffprobe(path, "-show_streams")
    video = [s for s in info["streams"] if s.get("codec_type") == "video"][0]
    audio = [s for s in info["streams"] if s.get("codec_type") == "audio"][0]
    assert video["time_base"] == "1/1000", video
    stamps = [int(p["dts"]) for p in ffprobe(path, "-select_streams", "v", "-show_entries",
                                              "packet=dts")["packets"]]
    numbers = frame_numbers(path, int(video["width"]), int(video["height"]))
    assert len(numbers) == len(stamps), f"{path}: {len(numbers)} pictures for {len(stamps)} times"
    code = sum(int(p["size"]) for p in ffprobe(path, "-select_streams", "a", "-show_entries",
                                               "packet=size")["packets"])
    samples = code * 8 // (int(audio["bit_rate"]) // int(audio["sample_rate"]))  # G.726 bits a sample
    return {"stamps": stamps, "numbers": numbers, "samples": samples}


def recordings(b):
    """(name, path, mtime, source_info) of the recordings on the SD card the export takes
    (128 KiB or more), newest first."""
    found = []
    for name in b.recordings():
        path = b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}")
        found.append((name, path, int(os.path.getmtime(path))))
    found.sort(key=lambda r: (r[2], r[0]), reverse=True)
    return [(name, path, mtime, source_info(path)) for name, path, mtime in found
            if os.path.getsize(path) >= 131072]


def export_slots(stamps):
    """The export's frame rule on the source's picture times: the source picture (its index)
    each output picture shows. A picture goes into the slot of FRAME_MS its time falls in, if
    that slot has none yet (the first picture into slot 0); slots a gap in the source left
    empty show the picture before again."""
    slots = []
    for i, stamp in enumerate(stamps):
        if stamp < len(slots) * FRAME_MS:
            continue
        while slots and len(slots) < stamp // FRAME_MS:
            slots.append(slots[-1])
        slots.append(i)
    return slots


def check_file(path, src, sound, brand):
    info = ffprobe(path, "-show_streams", "-show_format")
    streams = info["streams"]
    video = [s for s in streams if s["codec_type"] == "video"]
    audio = [s for s in streams if s["codec_type"] == "audio"]
    assert len(video) == 1, f"{path}: streams {streams}"
    v = video[0]
    assert v["codec_name"] == "mpeg4" and v["profile"] == "Simple Profile", f"{path}: {v}"
    assert (v["width"], v["height"]) == (320, 240), f"{path}: {v['width']}x{v['height']}"
    assert info["format"]["tags"]["major_brand"] == brand, f"{path}: {info['format']['tags']}"
    slots = export_slots(src["stamps"])
    n = len(slots)
    assert int(v["nb_frames"]) == n, f"{path}: {v['nb_frames']} pictures, the rule gives {n}"
    times = [int(p["pts"]) for p in ffprobe(path, "-select_streams", "v", "-show_entries",
                                             "packet=pts")["packets"]]
    assert times == [k * FRAME_MS * 90 for k in range(n)], f"{path}: picture times {times}"
    assert round(float(v["duration"]) * 1000) == (n - 1) * FRAME_MS, \
        f"{path}: {v['duration']} s for {n} pictures"
    # Every picture is the source's picture of its slot (the edit list left aside: a last
    # picture at the film's end has no time to show).
    shown = frame_numbers(path, 320, 240, "-ignore_editlist", "1")
    want = [src["numbers"][i] for i in slots]
    assert shown == want, f"{path}: pictures {shown}, the source's at their times {want}"
    if sound:
        assert len(audio) == 1, f"{path}: no sound"
        a = audio[0]
        assert a["codec_name"] == "amr_nb" and a["sample_rate"] == "8000" and a["channels"] == 1, a
        assert float(a["start_time"]) == 0.0 and float(v["start_time"]) == 0.0, f"{path}: starts"
        frames = max(-(-src["samples"] // 160), -(-(n - 1) * FRAME_MS // 20))
        assert int(a["nb_frames"]) == frames, \
            f"{path}: {a['nb_frames']} sound frames for {src['samples']} samples and {n} pictures"
        assert round(float(a["duration"]) * 1000) == (frames - 1) * 20, f"{path}: sound {a['duration']} s"
    else:
        assert not audio, f"{path}: sound in a video-only export"
    r = tool("ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-")
    assert r.stderr.strip() == "", f"ffmpeg decoding {path}: {r.stderr}"
    return n


def title(mtime):
    return datetime.datetime.utcfromtimestamp(mtime).strftime("%Y%m%d_%H%M%S")


def be16(b, off):
    return b[off] << 8 | b[off + 1]


def check_docomo(card, sources, names):
    folders = sorted(os.listdir(os.path.join(card, "SD_VIDEO")))
    assert folders == ["PRL001"], folders
    tbl = open(os.path.join(card, "PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL001.TBL"), "rb").read()
    assert len(tbl) == 512 + 256 * len(names), len(tbl)
    assert tbl[2:19] == b"\\SD_VIDEO\\PRL001\0", tbl[2:19]
    assert be16(tbl, 342) == len(names)
    # Newest conversion first: the table lists the names in reverse order of conversion.
    listed = [tbl[512 + 256 * i + 3:512 + 256 * i + 9].decode() for i in range(len(names))]
    assert listed == [n[:6] for n in reversed(names)], listed
    for i, (name, src) in enumerate(zip(reversed(names), reversed(sources))):
        rec = tbl[512 + 256 * i:512 + 256 * (i + 1)]
        assert rec[16:31].decode() == title(src[2]), (rec[16:31], src)
        size = int.from_bytes(rec[100:104], "big")
        assert size == os.path.getsize(os.path.join(card, "SD_VIDEO/PRL001", name)), name


def check_au(card, sources, names):
    d_us = os.path.join(card, "PRIVATE/AU/DF/D_US")
    assert sorted(os.listdir(d_us)) == ["US_D_000.MGR", "US_S_000"], os.listdir(d_us)
    dirm = open(os.path.join(d_us, "US_D_000.MGR"), "rb").read()
    assert len(dirm) == 9632 and dirm[:4] == b"DIRM"
    today = datetime.datetime.utcnow().strftime("%m%d")
    assert dirm[32 + 23] == 7 and dirm[32 + 24:32 + 31] == (today + "001").encode()
    mgr = open(os.path.join(d_us, "US_S_000/U1_F_000.MGR"), "rb").read()
    assert len(mgr) == 9632 and mgr[:4] == b"CNTM"
    for k in range(100):
        rec = mgr[32 + 96 * k:32 + 96 * (k + 1)]
        assert be16(rec, 2) == k
        if k < len(names):
            assert rec[7] == 1 and rec[12:17] == b"ja-JP" and rec[23] == 15
            assert rec[24:39].decode() == title(sources[k][2]), (k, rec[24:39])
        else:
            assert rec[4:] == bytes(92), k


def export(b, carrier, sound):
    """Exports onto a new card of the carrier (the card of the last export taken out first)."""
    if export.inserted:
        m = b.mark()
        b.sim("microsd", "remove")
        b.wait_for("microSD CARD IS REMOVED", since=m)
    m = b.mark()
    b.sim("host-cmd", "53", "4" if sound else "3")
    b.sim("microsd", "insert", carrier, "--new")
    export.inserted = True
    if carrier == "none":
        b.wait_for("Mobile Carrier Type is UNKNOWN", since=m)
    else:
        b.wait_for("Transcode Finished", since=m, seconds=300)
    return b.path("mnt/mmc1_p1")


export.inserted = False


def main():
    try:
        with Board(SIM, "kavri-export-", scale=4, env={"TZ": "UTC"}) as b:
            session(b)
        return 0
    except Exception as e:  # noqa: BLE001 - reported
        import traceback
        print(f"FAIL mobile export: {e}\n{traceback.format_exc()}")
        return 1


def stall_camera(b):
    """The camera gives no picture until the capture thread has reported it (a second of board
    time without one): the recording's pictures get a gap, its sound none."""
    m = b.mark()
    os.makedirs(b.path("sim/camera"), exist_ok=True)
    open(b.path("sim/camera/stall"), "w").close()
    b.wait_for("VCE : VIDIOC_DQBUF returns EAGAIN", since=m)
    os.unlink(b.path("sim/camera/stall"))


CLOSED = re.compile(r"AM : Recorded Total Frame Count = (\d+) \[PTS = (\d+)\]")


def stall_in_a_recording(b, tries=10):
    """Stalls the camera in a recording just begun, until a recording holds the gap when it
    is closed. The file's first picture is at hand when its name is announced, so the gap comes
    after it; it comes before the file's last picture unless the camera is so far ahead of the
    writer, or this script so slow, that the file is complete first: then the next one is tried."""
    for _ in range(tries):
        m = b.mark()
        b.wait_for("AM : Next File is", since=m)
        opened = m + b.console()[m:].index("AM : Next File is")
        stall_camera(b)
        b.wait_for("AM : Recorded Total Frame Count", since=opened)
        pictures, pts = map(int, CLOSED.search(b.console(), opened).groups())
        # Without a gap the last picture's time is about (pictures + 1) x 67 ms; the stall adds
        # a second.
        if pts > (pictures + 1) * 67 + 500:
            return
    raise AssertionError(f"no recording held a camera stall in {tries} tries")


def record_with_stalls(b):
    """Recordings of 5 s (the last one cut short by STOP): the camera stalls in the second one,
    and again in a later one, shortly before STOP."""
    b.create("--card-mb", "64", "--no-microsd")
    b.eeprom(duration=5, auto_rec=0)
    b.start()
    b.wait_for("AM : Next File is")
    stall_in_a_recording(b)
    stall_in_a_recording(b)
    b.wait_for("VCE:FNUM=", since=b.mark())
    b.key("stop")
    b.wait_for("AppState rec -> idle")


def session(b):
    record_with_stalls(b)
    sources = recordings(b)
    assert len(sources) >= 3, f"recordings: {[s[:3] for s in sources]}"
    # The set-up: both stalls left gaps of two export intervals or more in the pictures.
    gaps = [max(y - x for x, y in zip(s[3]["stamps"], s[3]["stamps"][1:])) for s in sources]
    assert sum(g >= 2 * FRAME_MS for g in gaps) >= 2, f"gaps in the pictures: {gaps}"

    results = []
    for carrier, sound in (("docomo", True), ("au", True), ("softbank", True), ("softbank", False)):
        mark = b.mark()
        card = export(b, carrier, sound)
        if carrier == "docomo":
            folder = os.path.join(card, "SD_VIDEO/PRL001")
            brand = "mmp4"
        elif carrier == "au":
            folder = os.path.join(card, "PRIVATE/AU/DF/D_US/US_S_000")
            brand = "kddi"
        else:
            today = datetime.datetime.utcnow().strftime("%m%d")
            folder = os.path.join(card, "PRIVATE/MYFOLDER/MY items/Videos", today + "001")
            brand = "mmp4"
        ext = ".3G2" if carrier == "au" else ".3GP"
        names = sorted(n for n in os.listdir(folder) if n.endswith(ext))
        # The conversions of this export in order, and which of them were stored.
        log = b.console()[mark:]
        runs = re.findall(r"AD : Transcode (\S+) to (\S+)", log)
        assert [os.path.basename(src) for src, _ in runs] == [s[0] for s in sources], \
            f"{carrier}: order {runs} vs {[s[0] for s in sources]}"
        for i, (src, name) in enumerate(runs):
            if carrier == "docomo":
                want = f"MOL{0xFFF - i:03X}.3GP"
            elif carrier == "au":
                want = f"MA0_0{i:03d}.3G2"
            else:
                want = title(sources[i][2]) + ".3GP"
            assert name == want, f"{carrier}: conversion {i} named {name}, not {want}"
        # Each run's "Open" lines up to the next run: the name it was stored under (SoftBank
        # names of one second move on to the next free second).
        pieces = re.split(r"AD : Transcode \S+ to \S+", log)[1:]
        stored = []
        for (_, name), s, piece in zip(runs, sources, pieces):
            opened = re.findall(r"3GP : Open [^\n]*/([^/\n]+) \n", piece)
            refused = re.findall(r"File exists, not replaced \[[^\n]*/([^/\]]+)\]", piece)
            kept = [n for n in opened if n not in refused]
            if kept and ("Table :: EntryTableFile" in piece or carrier == "softbank"):
                stored.append((kept[-1], s))
                if carrier == "softbank":
                    later = [title(s[2] + k) + ".3GP" for k in range(60)]
                    assert kept[-1] in later, f"{kept[-1]} for a recording of {title(s[2])}"
        assert len({n for n, _ in stored}) == len(stored), f"{carrier}: names used twice {stored}"
        for s in sources:
            n = len(export_slots(s[3]["stamps"]))
            assert (s in [src for _, src in stored]) == (n >= 10), f"{carrier}: {s[0]} ({n} pictures) stored?"
        expected = [n for n, _ in stored]
        assert names == sorted(expected), f"{carrier}: {names} vs {sorted(expected)}"
        converted = []
        for name, src in stored:
            frames = check_file(os.path.join(folder, name), src[3], sound, brand)
            converted.append((name, src[0], frames))
        stored_sources = [src for _, src in stored]
        if carrier == "docomo":
            check_docomo(card, stored_sources, expected)
        elif carrier == "au":
            check_au(card, stored_sources, expected)
        else:
            assert not os.path.exists(os.path.join(card, "PRIVATE/DOCOMO")), "SoftBank card got tables"
        results.append(f"{carrier}{'' if sound else ' (video only)'}: " +
                       " ".join(f"{n}<-{s}:{f}" for n, s, f in converted))

    card = export(b, "none", True)
    leftover = [os.path.join(d, f) for d, _, files in os.walk(card) for f in files]
    assert not leftover, f"a card of no carrier got {leftover}"

    rc = b.ignition_off()
    assert rc == 0, f"exit status {rc}"
    for line in results:
        print("ok   " + line)


if __name__ == "__main__":
    sys.exit(main())
