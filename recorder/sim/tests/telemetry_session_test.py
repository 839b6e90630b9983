#!/usr/bin/env python3
"""GPS and G-sensor end to end on a simulated board.

Kavri records files of 5 seconds (board time 4 times faster than real time) while the
simulator plays a short NMEA drive through the board's GPS port (a pseudo-terminal) and hands
the G-sensor one hard knock among quiet samples. Then:

- the clock was set once, from the first valid RMC sentence Kavri received, to its UTC time plus
  9 hours, and `kavri_sim state` shows that setting;
- the recordings' telemetry (ffprobe -show_packets -show_data on the binary stream) holds only
  RMC sentences of the drive, each with its carriage return, in the drive's order and never
  twice, and G-sensor records of the fed values, the knock among them;
- the knock made one event: three recordings in a row around it carry event names, and the
  index locks exactly those.

usage: telemetry_session_test.py KAVRI_SIM
"""
import json
import os
import re
import subprocess
import sys
from datetime import datetime, timedelta

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import HANG, Board  # noqa: E402

SIM = os.path.abspath(sys.argv[1])
RECORDING = re.compile(r"^(FILE|SAVE)(\d{5})\.ASF$")
KNOCK = (-90, 40, 5)


def nmea(body):
    s = 0
    for c in body.encode():
        s ^= c
    return f"${body}*{s:02X}"


def drive(seconds):
    """One RMC, GGA and GSA sentence a second; no fix for the first two seconds."""
    lines = []
    start = datetime(2014, 3, 23, 12, 35, 19)
    for i in range(seconds):
        t = (start + timedelta(seconds=i)).strftime("%H%M%S") + ".000"
        lat, lon = f"{3540.000 + i * 0.010:.3f}", f"{13945.000 + i * 0.012:09.3f}"
        if i < 2:
            lines.append(nmea(f"GPRMC,{t},V,,,,,,,230314,,,N"))
        else:
            lines.append(nmea(f"GPRMC,{t},A,{lat},N,{lon},E,{30 + i % 7:05.1f},045.0,230314,,,A"))
        lines.append(nmea(f"GPGGA,{t},{lat},N,{lon},E,1,08,0.9,40.0,M,39.0,M,,"))
        lines.append(nmea("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1"))
    return lines


def quiet_with_knock(ms, knock_at):
    rows = []
    for t in range(0, ms, 10):
        x, y, z = ((t // 10) % 5) - 2, ((t // 30) % 3) - 1, (t // 10) % 4
        if knock_at <= t < knock_at + 20:
            x, y, z = KNOCK
        rows.append(f"{t},{x},{y},{z},0")
    return rows


def telemetry(path):
    """The texts of the binary stream's packets, in order."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "2", "-show_packets",
                        "-show_data", "-of", "json", path], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, f"ffprobe cannot read {path}: {r.stderr}"
    texts = []
    for p in json.loads(r.stdout).get("packets", []):
        data = bytearray()
        for line in p.get("data", "").splitlines():
            # "00000000: 2447 5052 ...  $GPR..."
            hexpart = line.split(":", 1)[1][:40] if ":" in line else ""
            data += bytes.fromhex(hexpart.replace(" ", ""))
        texts.append(data.decode("latin-1"))
    return texts


def main():
    try:
        with Board(SIM, "kavri-telemetry-", scale=4) as b:
            session(b)
        return 0
    except Exception as e:  # noqa: BLE001 - reported
        print(f"FAIL telemetry session: {e}")
        return 1


def session(b):
    b.create("--card-mb", "64")
    b.eeprom(duration=5, auto_rec=0, gps_enable=1, gss_enable=1, gss_eventenable=1,
             gss_threshold=7)
    log = drive(40)
    with open(b.path("drive.nmea"), "w") as f:
        f.write("\n".join(log) + "\n")
    with open(b.path("knock.csv"), "w") as f:
        f.write("time_ms,x,y,z,flags\n" + "\n".join(quiet_with_knock(6000, 2500)) + "\n")
    b.start()
    b.wait_for("GPSReceiveThread start")
    # The drive once the first recording is open: it runs in board time, and a slow start-up
    # (board time runs on meanwhile) must not leave it to the card check.
    b.wait_for("AM : Next File is")
    gps = subprocess.Popen([SIM, "gps", b.root, b.path("drive.nmea")], env=b.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        b.wait_for("AM : Next File is", count=2)  # the second recording
        b.sim("gsensor", b.path("knock.csv"))
        gps_out, _ = gps.communicate(timeout=HANG)
        assert gps.returncode == 0, f"kavri_sim gps: {gps_out}"
    finally:
        if gps.poll() is None:
            gps.kill()
            gps.wait()
    b.wait_for("AM : Next File is", count=b.console().count("AM : Next File is") + 1)
    rc = b.ignition_off()
    text = b.console()
    assert rc == 0, f"exit status {rc}\n{text[-3000:]}"

    # The clock: set once, from the first valid sentence received, to its UTC time + 9 h.
    received = re.findall(r"^\[Recv\(\d+\)cnt\[\d+\]\]:(\$GPRMC,[^\r\n]*)", text, re.M)
    assert received, "no valid RMC sentence was received"
    first = received[0].split(",")
    t = datetime.strptime(first[9] + first[1][:6], "%d%m%y%H%M%S") + timedelta(hours=9)
    expected = t.strftime("%Y-%m-%d %H:%M:%S")
    state = b.state()
    assert f"rtc: {expected} (1 setting)" in state, f"expected the clock at {expected}:\n{state}"

    # The recordings' telemetry.
    data = b.path("mnt/mmc0_p1/DATA")
    names = sorted(b.recordings(), key=lambda n: int(RECORDING.match(n).group(2)))
    rmc_order = {s + "\r": i for i, s in enumerate(l for l in log if l.startswith("$GPRMC"))}
    last_rmc = -1
    rmc_count = 0
    knock_in = None
    gx_knock = "$GX,%02X,$GY,%02X,$GZ,%02X\r\n" % tuple(v & 0xFF for v in KNOCK)
    for name in names:
        texts = telemetry(os.path.join(data, name[4:6], name))
        assert texts and texts[0].startswith("$ID1,"), f"{name}: no identity record first"
        gsensor = [x for x in texts if x.startswith("$GX,")]
        gps_texts = [x for x in texts if x.startswith("$G") and not x.startswith("$GX,")]
        assert len(texts) == 1 + len(gsensor) + len(gps_texts), f"{name}: unknown records"
        for g in gps_texts:
            assert g in rmc_order, f"{name}: {g!r} is not an RMC sentence of the drive"
            assert rmc_order[g] > last_rmc, f"{name}: {g!r} out of order or repeated"
            last_rmc = rmc_order[g]
            rmc_count += 1
        for g in gsensor:
            assert re.fullmatch(r"\$GX,[0-9A-F]{2},\$GY,[0-9A-F]{2},\$GZ,[0-9A-F]{2}\r\n", g), g
        if gx_knock in gsensor:
            knock_in = name
    assert rmc_count >= 10, f"only {rmc_count} RMC sentences in the recordings"
    assert knock_in is not None, "the knock is in no recording"

    # One event from the knock: three recordings in a row (the one during which the event
    # was taken and its neighbours; the knock's own record may lie just before or after the
    # file boundary at which the multiplexer took it), locked in the index.
    events = [n for n in names if n.startswith("SAVE")]
    first = names.index(events[0]) if events else -1
    assert len(events) == 3 and events == names[first:first + 3] and knock_in in events, \
        f"event recordings {events}, knock in {knock_in}"
    entries, trailer = b.index()
    assert trailer == "END", f"index file not closed: {trailer!r}"
    locks = {e["name"]: e["lock"] for e in entries}
    assert sorted(locks) == sorted(names), f"index {sorted(locks)} vs card {names}"
    assert {n for n, lock in locks.items() if lock == 1} == set(events), f"index locks {locks}"
    print(f"ok   clock set to {expected}; {rmc_count} RMC sentences in {len(names)} "
          f"recordings; the knock in {knock_in} made {' '.join(events)} event recordings")


if __name__ == "__main__":
    sys.exit(main())
