"""Helpers for the checks of recordings against outside readers.

Media are generated here with ffmpeg (libx264 baseline H.264 in Annex B with access unit
delimiters, G.726 at 32 kbit/s, most significant nibble first), recordings are written and
read with the asf_mux_tool / asf_dump_tool programs, and recordings are taken apart with a small
packet parser of our own, written from the ASF object layout and independent of the C++ reader.
"""

import argparse
import calendar
import hashlib
import json
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "scripts", "testlib"))
from outside_check import SKIP, Checks, Failure, TempDir, need, run, run_main  # noqa: E402,F401

PACKET_SIZE = 3200
HEADER_SIZE = 1034  # header of a recording: the Data Object starts here
FIRST_PACKET = HEADER_SIZE + 50
IDENTITY = b"$ID1,12345678,$ID2,23456789,$ID3,34567890,$ID4,45678901"


def guid(text):
    return uuid.UUID(text).bytes_le


GUID_HEADER = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
GUID_FILE_PROPERTIES = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
GUID_DATA = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C")
GUID_SIMPLE_INDEX = guid("33000890-E5B1-11CF-89F4-00A0C90349CB")


def filetime(year, month, day, hour, minute, second):
    """FILETIME (100 ns since 1601-01-01) of a UTC date."""
    unix = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    return (unix + 11644473600) * 10_000_000


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--mux-tool", required=True)
    p.add_argument("--dump-tool", required=True)
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    return p.parse_args()


# ---- media ----------------------------------------------------------------------------------

def make_h264(path, width=320, height=240, fps=15, seconds=10, gop=15, bitrate="400k"):
    """libx264 baseline, no B-frames, a key frame every `gop` pictures, AUD NAL units, Annex B."""
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
         "-i", f"testsrc2=size={width}x{height}:rate={fps}", "-t", str(seconds),
         "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-preset", "veryfast",
         "-b:v", bitrate, "-g", str(gop), "-bf", "0",
         "-x264-params", f"aud=1:keyint={gop}:min-keyint={gop}:scenecut=0",
         "-f", "h264", path])


def make_g726(path, seconds=10):
    """G.726 at 32 kbit/s, raw, first sample in the most significant nibble (ffmpeg's "g726")."""
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
         "-t", str(seconds), "-c:a", "g726", "-b:a", "32k", "-ar", "8000", "-ac", "1", "-f", "g726", path])


def make_recording(args, d, fps=15, seconds=10, creation=None, telemetry_step=None, name="rec", **kw):
    """Generates the media and writes a recording; returns (path, manifest, media paths)."""
    video = os.path.join(d, f"{name}.h264")
    audio = os.path.join(d, f"{name}.g726")
    make_h264(video, fps=fps, seconds=seconds, **kw)
    make_g726(audio, seconds=seconds)
    rec = os.path.join(d, f"{name}.asf")
    manifest = os.path.join(d, f"{name}.json")
    cmd = [args.mux_tool, "--video", video, "--audio", audio, "--fps", str(fps), "--width", "320",
           "--height", "240", "--bitrate", "400000", "--out", rec, "--manifest", manifest]
    if creation is not None:
        cmd += ["--creation-date", str(creation)]
    if telemetry_step is not None:
        cmd += ["--telemetry-step", str(telemetry_step)]
    run(cmd)
    with open(manifest) as f:
        m = json.load(f)
    return rec, m, {"video": video, "audio": audio}


def dump(args, path, chunk=32768):
    r = run([args.dump_tool, "--chunk", str(chunk), path])
    return json.loads(r.stdout)


def md5(data):
    return hashlib.md5(data).hexdigest()


def per_stream(objects, stream):
    return [(o["pts"], o["size"], o["md5"]) for o in objects if o["stream"] == stream]


def framemd5(path, maps, extra=()):
    """ffmpeg -c copy -f framemd5: {output stream index: [(pts ms, size, md5), ...]}."""
    cmd = ["ffmpeg", "-v", "error", "-i", path]
    for m in maps:
        cmd += ["-map", m]
    cmd += list(extra) + ["-c", "copy", "-f", "framemd5", "-"]
    out = run(cmd).stdout.decode()
    tb = {}
    frames = {}
    for line in out.splitlines():
        if line.startswith("#tb"):
            idx, frac = line[3:].split(":")
            num, den = frac.strip().split("/")
            tb[int(idx)] = (int(num), int(den))
            continue
        if not line or line.startswith("#"):
            continue
        idx, dts, pts, dur, size, h = [x.strip() for x in line.split(",")]
        num, den = tb[int(idx)]
        ms = int(pts) * 1000 * num
        if ms % den:
            raise Failure(f"framemd5 time {pts} in {num}/{den} is not a whole millisecond")
        frames.setdefault(int(idx), []).append((ms // den, int(size), h))
    return frames


# ---- our own reading of a recording's bytes -------------------------------------------------

def u8(b, o):
    return b[o]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def _var(b, o, length_type):
    """A field of length type 0..3 (absent, BYTE, WORD, DWORD): (value, new offset)."""
    if length_type == 0:
        return 0, o
    if length_type == 1:
        return b[o], o + 1
    if length_type == 2:
        return u16(b, o), o + 2
    return u32(b, o), o + 4


def parse_packet(b, start, size):
    """Parses one data packet; returns a dict with its fields and payloads, or raises Failure
    when the packet's lengths do not add up to exactly `size` bytes."""
    p = b[start:start + size]
    if len(p) != size:
        raise Failure(f"packet at {start} is short")
    ec = p[0]
    if ec & 0x80 == 0:
        raise Failure(f"packet at {start}: no error correction data (0x{ec:02x})")
    o = 1 + (ec & 0x0F)
    ltf = p[o]
    prop = p[o + 1]
    o += 2
    packet_length, o = _var(p, o, (ltf >> 5) & 3)
    sequence, o = _var(p, o, (ltf >> 1) & 3)
    padding, o = _var(p, o, (ltf >> 3) & 3)
    send_time = u32(p, o)
    duration = u16(p, o + 4)
    o += 6
    multiple = ltf & 1
    payloads = []
    if multiple:
        pf = p[o]
        o += 1
        count = pf & 0x3F
        plt = (pf >> 6) & 3
    else:
        count = 1
    for _ in range(count):
        stream_byte = p[o]
        o += 1
        mon, o = _var(p, o, (prop >> 4) & 3)
        offset, o = _var(p, o, (prop >> 2) & 3)
        rlen, o = _var(p, o, prop & 3)
        rep = p[o:o + rlen]
        o += rlen
        if multiple:
            plen, o = _var(p, o, plt)
        else:
            plen = size - o - padding
        if plen < 0 or o + plen > size:
            raise Failure(f"packet at {start}: payload of {plen} bytes runs past the packet")
        obj_size = u32(rep, 0) if rlen >= 8 else None
        pts = u32(rep, 4) if rlen >= 8 else None
        payloads.append({"stream": stream_byte & 0x7F, "key": stream_byte >> 7, "mon": mon, "offset": offset,
                         "rep_len": rlen, "obj_size": obj_size, "pts": pts, "data": p[o:o + plen]})
        o += plen
    if o + padding != size:
        raise Failure(f"packet at {start}: header, payloads ({o} bytes) and padding ({padding}) "
                      f"make {o + padding}, not {size}")
    if any(p[o:o + padding]):
        raise Failure(f"packet at {start}: padding is not zero")
    return {"ec": bytes(p[0:3]), "ltf": ltf, "prop": prop, "padding": padding, "send_time": send_time,
            "duration": duration, "payloads": payloads, "packet_length": packet_length, "sequence": sequence}


def reassemble(payloads, stream):
    """Objects of one stream from its payload pieces, in order: [(pts, size, md5, key)]."""
    objs = []
    cur = None
    for pl in payloads:
        if pl["stream"] != stream:
            continue
        if pl["offset"] == 0:
            if cur is not None:
                raise Failure(f"stream {stream}: object at {cur['pts']} ms incomplete")
            cur = {"pts": pl["pts"], "size": pl["obj_size"], "key": pl["key"], "data": bytearray()}
        elif cur is None or pl["offset"] != len(cur["data"]):
            raise Failure(f"stream {stream}: piece at offset {pl['offset']} out of order")
        cur["data"] += pl["data"]
        if len(cur["data"]) == cur["size"]:
            objs.append((cur["pts"], cur["size"], md5(cur["data"]), cur["key"]))
            cur = None
    if cur is not None:
        raise Failure(f"stream {stream}: last object incomplete")
    return objs
