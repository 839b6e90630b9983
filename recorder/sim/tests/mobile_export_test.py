#!/usr/bin/env python3
"""The mobile export end to end on a simulated board.

Kavri records a few recordings of 5 seconds (board time 4 times faster than real time) and the
recording is stopped. Then a microSD laid out by a phone is put in, one carrier after the
other (DoCoMo, au, SoftBank with sound; SoftBank again without), each time a new empty card,
and once a card of no carrier. For every export:

- the files are where the carrier wants them, named as it wants them, one per recording of at
  least 128 KiB whose conversion has ten pictures or more, newest first;
- ffprobe reads each as MPEG-4 Visual Simple Profile 320 x 240 (and AMR-NB 8000 Hz mono with
  sound) in the carrier's brand, ffmpeg decodes it without a message, its picture count and
  duration match the source recording at the export frame rate, and its sound starts and ends
  within 100 ms of its pictures;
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


def ffprobe(path, *extra):
    r = subprocess.run(["ffprobe", "-v", "error", *extra, "-of", "json", path],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"ffprobe cannot read {path}: {r.stderr}"
    return json.loads(r.stdout)


def recordings(b):
    """(name, path, mtime, duration s) of the recordings on the SD card, newest first."""
    found = []
    for name in b.recordings():
        path = b.path(f"mnt/mmc0_p1/DATA/{name[4:6]}/{name}")
        found.append((name, path, int(os.path.getmtime(path))))
    found.sort(key=lambda r: (r[2], r[0]), reverse=True)
    out = []
    for name, path, mtime in found:
        if os.path.getsize(path) < 131072:
            continue
        fmt = ffprobe(path, "-show_format")["format"]
        out.append((name, path, mtime, float(fmt["duration"])))
    return out


def check_file(path, source_duration, sound, brand):
    info = ffprobe(path, "-show_streams", "-show_format")
    streams = info["streams"]
    video = [s for s in streams if s["codec_type"] == "video"]
    audio = [s for s in streams if s["codec_type"] == "audio"]
    assert len(video) == 1, f"{path}: streams {streams}"
    v = video[0]
    assert v["codec_name"] == "mpeg4" and v["profile"] == "Simple Profile", f"{path}: {v}"
    assert (v["width"], v["height"]) == (320, 240), f"{path}: {v['width']}x{v['height']}"
    assert info["format"]["tags"]["major_brand"] == brand, f"{path}: {info['format']['tags']}"
    frames = int(v["nb_frames"])
    expected = source_duration * 1000 / FRAME_MS
    assert abs(frames - expected) <= 3, f"{path}: {frames} pictures for {source_duration} s"
    vdur = float(v["duration"])
    assert abs(vdur - source_duration) <= 3 * FRAME_MS / 1000, f"{path}: {vdur} s for {source_duration} s"
    if sound:
        assert len(audio) == 1, f"{path}: no sound"
        a = audio[0]
        assert a["codec_name"] == "amr_nb" and a["sample_rate"] == "8000" and a["channels"] == 1, a
        vstart, astart = float(v["start_time"]), float(a["start_time"])
        assert abs(vstart - astart) <= 0.1, f"{path}: starts {vstart} / {astart}"
        aend = astart + float(a["duration"])
        assert abs((vstart + vdur) - aend) <= 0.1, f"{path}: ends {vstart + vdur} / {aend}"
    else:
        assert not audio, f"{path}: sound in a video-only export"
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr.strip() == "", f"ffmpeg decoding {path}: {r.stderr}"
    return frames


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
        b.wait_for("microSD CARD IS REMOVED", since=m, seconds=20)
    m = b.mark()
    b.sim("host-cmd", "53", "4" if sound else "3")
    b.sim("microsd", "insert", carrier, "--new")
    export.inserted = True
    if carrier == "none":
        b.wait_for("Mobile Carrier Type is UNKNOWN", since=m, seconds=20)
    else:
        b.wait_for("Transcode Finished", since=m, seconds=120)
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


def session(b):
    b.record_files(3)
    sources = recordings(b)
    assert len(sources) >= 3, f"recordings: {sources}"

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
            if s[3] >= 1.5:
                assert s in [src for _, src in stored], f"{carrier}: {s[0]} ({s[3]} s) not stored"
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
