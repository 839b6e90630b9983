#!/usr/bin/env python3
"""A recording written by our writer from real libx264 baseline H.264 and real G.726 is read by
ffprobe/ffmpeg exactly as handed over, and holds the fixed-offset fields the viewer reads."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extmedia as em  # noqa: E402


def main():
    args = em.parse_args()
    em.need("ffmpeg", "ffprobe")
    c = em.Checks("ffmpeg_reads_recording")
    created = em.filetime(2024, 5, 17, 8, 30, 15)
    with em.TempDir(args.keep) as d:
        rec, m, _ = em.make_recording(args, d, creation=created)
        objs = m["objects"]
        max_pts = max(o["pts"] for o in objs)
        max_video_pts = max(o["pts"] for o in objs if o["stream"] == 1)
        data = open(rec, "rb").read()
        c.expect(any(o["stream"] == 1 and o["size"] > em.PACKET_SIZE for o in objs),
                 "the input holds video frames larger than a packet")

        # ---- ffprobe: streams and duration ----
        probe = json.loads(em.run(["ffprobe", "-v", "error", "-show_streams", "-show_format",
                                   "-of", "json", rec]).stdout)
        # ffprobe lists the streams in the order of their Stream Properties Objects: 1, 2, 3
        c.equal(len(probe["streams"]), 3, "ffprobe finds three streams")
        v, a, b = (probe["streams"] + [{}, {}, {}])[:3]
        c.equal((v.get("codec_type"), v.get("codec_name"), v.get("width"), v.get("height")),
                ("video", "h264", 320, 240), "ffprobe stream 1")
        c.equal((a.get("codec_type"), a.get("codec_name"), a.get("sample_rate"), a.get("channels")),
                ("audio", "adpcm_g726", "8000", 1), "ffprobe stream 2")
        c.expect(b.get("codec_type", "unknown") not in ("video", "audio"),
                 f"ffprobe stream 3 is neither video nor audio: {b.get('codec_type')}")
        play_duration = em.u64(data, 94)
        c.equal(play_duration, max_pts * 10000, "Play Duration at offset 94 (greatest pts x 10^4)")
        dur = float(probe["format"].get("duration", "nan"))
        c.expect(abs(dur - play_duration / 1e7) < 0.0005,
                 f"ffprobe duration {dur} s equals Play Duration {play_duration / 1e7} s")
        c.equal(float(probe["format"].get("start_time", "nan")), 0.0, "ffprobe start time")

        # ---- ffmpeg: every video and audio object exactly as handed over ----
        frames = em.framemd5(rec, ["0:v", "0:a"])
        for idx, stream, name in ((0, 1, "video"), (1, 2, "audio")):
            want = em.per_stream(objs, stream)
            got = frames.get(idx, [])
            c.equal(len(got), len(want), f"framemd5 {name} object count")
            bad = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
            c.expect(not bad, f"framemd5 {name} objects equal the manifest (pts, size, md5); first "
                     f"difference at {bad[:1]}: " + (f"got {got[bad[0]]}, want {want[bad[0]]}" if bad else ""))

        # ---- the fields read at fixed offsets ----
        c.equal(data[0:16], em.GUID_HEADER, "Header Object GUID")
        hdr = em.u64(data, 16)
        c.equal(hdr, em.HEADER_SIZE, "Header Object Size at 16")
        c.equal(em.u32(data, 16), em.HEADER_SIZE, "Header Object Size as the DWORD at 16..19")
        c.equal(data[30:46], em.GUID_FILE_PROPERTIES, "File Properties is the first child (offset 30)")
        c.equal(em.u64(data, 78), created, "Creation Date at 78")
        c.equal(em.u64(data, 102), play_duration, "Send Duration at 102 equals Play Duration")
        c.equal(em.u64(data, 70), len(data), "File Size at 70 equals the real size")
        c.equal((em.u32(data, 122), em.u32(data, 126)), (3200, 3200), "min/max packet size")
        c.equal(data[hdr:hdr + 16], em.GUID_DATA, "Data Object at the Header Object Size")
        packets = em.u64(data, hdr + 40)
        c.equal(em.u64(data, 86), packets, "Data Packets Count equals Total Data Packets")
        c.equal(em.u64(data, hdr + 16), 50 + em.PACKET_SIZE * packets, "Data Object Size")
        index_at = em.FIRST_PACKET + em.PACKET_SIZE * packets
        c.equal(data[index_at:index_at + 16], em.GUID_SIMPLE_INDEX, "Simple Index right after the last packet")
        entries = em.u32(data, index_at + 52) if len(data) >= index_at + 56 else -1
        c.equal(entries, max_video_pts // 1000, "Simple Index entry count")
        c.equal(len(data), index_at + 56 + 6 * entries, "file ends with the Simple Index")

        # ---- every packet: 3200 bytes at 1084 + 3200 k, 82 00 00, lengths adding up ----
        payloads = []
        bad_start = [k for k in range(packets)
                     if data[em.FIRST_PACKET + 3200 * k:em.FIRST_PACKET + 3200 * k + 3] != b"\x82\x00\x00"]
        c.expect(not bad_start, f"every packet starts with 82 00 00 (bad: {bad_start[:5]})")
        try:
            for k in range(packets):
                pk = em.parse_packet(data, em.FIRST_PACKET + 3200 * k, em.PACKET_SIZE)
                payloads += pk["payloads"]
                if k == 0:
                    first = pk["payloads"][0]
                    c.equal((first["stream"], first["offset"], first["pts"], bytes(first["data"])),
                            (3, 0, 0, em.IDENTITY), "packet 0 opens with the whole identity record")
            c.expect(all(p["rep_len"] == 8 for p in payloads), "replicated data of 8 bytes everywhere")
            # stream 3 as the viewer's telemetry reader takes it: pieces in order, 8-byte rep. data
            tele = em.reassemble(payloads, 3)
            c.equal([t[:3] for t in tele], em.per_stream(objs, 3), "telemetry objects from the packets")
        except em.Failure as e:
            c.expect(False, str(e))
    c.finish()


if __name__ == "__main__":
    em.run_main(main)
