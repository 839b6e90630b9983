#!/usr/bin/env python3
"""Our reader on a recording of our writer, both on a real file: the media objects of all three
streams come back exactly as handed over, in hand-over order, however the file is chunked, and
the header values the playback side uses agree with what was written.

A second recording has two pictures a second and a telemetry text every 2 ms, so that hundreds of
small objects queue up between pictures (as after a stall of the video encoder): packets must
stay within the 63 payloads a packet can name, and every reader must still get every object."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extmedia as em  # noqa: E402


def main():
    args = em.parse_args()
    em.need("ffmpeg")
    c = em.Checks("reader_round_trip")
    with em.TempDir(args.keep) as d:
        rec, m, _ = em.make_recording(args, d, creation=em.filetime(2023, 12, 31, 23, 59, 59))
        size = os.path.getsize(rec)
        dumps = {chunk: em.dump(args, rec, chunk) for chunk in (1, 997, 32768, size)}
        r = dumps[32768]
        for chunk, dd in dumps.items():
            c.equal((dd["stop"], dd["unparsed_bytes"], dd["errors"]), ("end", 0, []),
                    f"chunk {chunk}: read to the end without error")
            c.expect(dd["objects"] == r["objects"] and dd["results"] == r["results"],
                     f"chunk {chunk}: same results and objects as with 32768-byte chunks")

        want = [(o["stream"], o["size"], o["pts"], o["key"], o["md5"]) for o in m["objects"]]
        got = [(o["stream"], o["size"], o["pts"], o["key"], o["md5"]) for o in r["objects"]]
        c.equal(len(got), len(want), "object count")
        bad = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
        c.expect(not bad, "objects equal the manifest in hand-over order; first difference " +
                 (f"at {bad[0]}: read {got[bad[0]]}, written {want[bad[0]]}" if bad else "none"))
        for s in (1, 2, 3):
            mons = [o["mon"] for o in r["objects"] if o["stream"] == s]
            c.equal(mons, [i % 256 for i in range(len(mons))], f"stream {s} media object numbers 0, 1, ... mod 256")

        c.equal(r["results"][:12], [6, 7, 8, 16, 17, 18, 19, 9, 10, 11, 12, 13], "header results in order")
        n_index = r["index"]["count"]
        c.equal(r["results"][-(n_index + 1):], [14] + [15] * n_index, "file ends with the index and its entries")

        objs = m["objects"]
        max_pts = max(o["pts"] for o in objs)
        fp = r["file_properties"]
        c.equal((fp["file_size"], fp["creation_date"], fp["play_duration"], fp["send_duration"], fp["preroll"]),
                (size, m["creation_date"], max_pts * 10000, max_pts * 10000, 0),
                "File Properties: size, creation date, durations, preroll")
        c.equal(r["data_object"]["total_packets"], fp["data_packets"], "packet counts agree")
        c.equal(r["data_object"]["total_packets"], (size - em.FIRST_PACKET - 56 - 6 * n_index) // em.PACKET_SIZE,
                "Total Data Packets matches the file's length")
        c.equal((r["video"]["width"], r["video"]["height"], r["video"]["compression"]), (320, 240, "H264"),
                "video stream properties")
        c.equal((r["audio"]["codec_id"], r["audio"]["bits_per_sample"], r["audio"]["rate"]), (0x45, 4, 8000),
                "audio stream properties")
        for s in (1, 2, 3):
            e = r["esp"].get(str(s), {})
            start = min(o["pts"] for o in objs if o["stream"] == s)
            c.equal((e.get("start_time"), e.get("end_time")), (start * 10000, max_pts * 10000),
                    f"stream {s} Start and End Time")
        ev = r["esp"].get("1", {})
        c.equal((ev.get("data_bitrate"), ev.get("avg_time_per_frame")), (m["video_bitrate"], 10_000_000 // m["fps"]),
                "video bit rate and time per frame")
        max_video = max(o["pts"] for o in objs if o["stream"] == 1)
        c.equal((r["index"]["interval"], n_index, len(r["index"]["entries"])),
                (m["index_interval"], max_video // 1000, max_video // 1000), "Simple Index interval and entries")

        # Each index entry names the packet holding the first piece of the latest key frame at or
        # before its time; check it against the packets themselves.
        data = open(rec, "rb").read()
        try:
            first_packet = {}
            for k in range(r["data_object"]["total_packets"]):
                for p in em.parse_packet(data, em.FIRST_PACKET + em.PACKET_SIZE * k, em.PACKET_SIZE)["payloads"]:
                    if p["stream"] == 1 and p["key"] and p["offset"] == 0:
                        first_packet.setdefault(p["pts"], k)
            keys = sorted(first_packet)
            for i, (pkt, _count) in enumerate(r["index"]["entries"]):
                t = i * m["index_interval"] // 10000
                latest = [k for k in keys if k <= t] or keys[:1]
                c.equal(pkt, first_packet[latest[-1]], f"index entry {i} ({t} ms) packet number")
        except em.Failure as e:
            c.expect(False, str(e))

        # ---- dense telemetry ----
        rec2, m2, _ = em.make_recording(args, d, fps=2, seconds=3, gop=2, telemetry_step=2, name="dense")
        r2 = em.dump(args, rec2, 997)
        c.equal((r2["stop"], r2["errors"]), ("end", []), "dense: read to the end without error")
        want2 = [(o["stream"], o["size"], o["pts"], o["key"], o["md5"]) for o in m2["objects"]]
        got2 = [(o["stream"], o["size"], o["pts"], o["key"], o["md5"]) for o in r2["objects"]]
        c.expect(got2 == want2, f"dense: {len(got2)} objects read equal the {len(want2)} written")
        data2 = open(rec2, "rb").read()
        try:
            payloads, most = [], 0
            for k in range(r2["data_object"]["total_packets"]):
                pk = em.parse_packet(data2, em.FIRST_PACKET + em.PACKET_SIZE * k, em.PACKET_SIZE)
                payloads += pk["payloads"]
                most = max(most, len(pk["payloads"]))
            c.expect(most <= 63, f"dense: at most 63 payloads per packet (most: {most})")
            c.expect(most > 40, f"dense: packets do fill up with small payloads (most: {most})")
            c.equal([t[:3] for t in em.reassemble(payloads, 3)], em.per_stream(m2["objects"], 3),
                    "dense: telemetry objects from the packets")
        except em.Failure as e:
            c.expect(False, "dense: " + str(e))
        frames = em.framemd5(rec2, ["0:v", "0:a"])
        c.equal((frames.get(0), frames.get(1)), (em.per_stream(m2["objects"], 1), em.per_stream(m2["objects"], 2)),
                "dense: ffmpeg reads every video and audio object")
    c.finish()


if __name__ == "__main__":
    em.run_main(main)
