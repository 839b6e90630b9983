#!/usr/bin/env python3
"""Kavri's settings at start-up end to end on simulated boards, as a table.

Each case creates a board root with kavri_sim, prepares the settings EEPROM (stored fields,
injected faults, or no EEPROM at all) and the card's settings file, runs Kavri with the fifth
command-line word given, and checks:
- console lines present and absent;
- the stored record afterwards: the fields that changed (kavri_sim's dump, compared with the
  dump before the run) and the raw image bytes, which may differ only inside those fields and
  must there decode to the expected values (offsets written down here, from the record's
  layout);
- how many complete records were written (the EEPROM journal's successful page writes);
- the live record Kavri printed before its main loop;
- the end: "ignition" (ignition off, Kavri exits 0 with its end banner) or "halt" (the main
  loop's first pass logs "Fatal error is found." through log_record and the unit stays in the
  error blink, whatever the ignition does; the harness then kills it).
Board time runs 20 times faster than real time.

usage: settings_startup_test.py KAVRI_SIM
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_session import Board  # noqa: E402

SIM = sys.argv[1]
SCALE = 20

EEPROM = "dev/i2c/1"
RECORD_SIZE = 528
PAGE_WRITES_PER_RECORD = 33  # 16 + 16 + 1 page writes of 16 bytes

# Byte offset, size and signedness of the stored fields the cases expect to change.
LAYOUT = {
    "vrate": (0, 2, False),
    "duration": (4, 2, False),
    "auto_rec": (13, 1, False),
    "vsize": (8, 1, False),
    "protect_ev": (14, 1, False),
    "gss_threshold": (92, 4, True),
    "gss_eventenable": (96, 1, False),
    "app_version": (276, 4, False),
}
STRUCT = {(1, False): "<B", (2, False): "<H", (4, False): "<I", (4, True): "<i"}

END_BANNER = "### Brekka Drive Recorder Application End        ###"
LIVE_HEADING = "######## Current EEPROM Setup param #######"
CANT_READ = ["Error : Can't open EEPROM device for read",
             "Kavri : Use default parameters :: Please check EEPROM !!"]
UPDATED = "Kavri : AppVersion in EEPROM is updated [2.2.1.3]"
FATAL_LOG = "0xf0000000,Fatal error is found.,"


def read_bytes(b, rel):
    path = b.path(rel)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def read_text(b, rel):
    data = read_bytes(b, rel)
    return "" if data is None else data.decode("utf-8", "replace")


def dump(b):
    """The stored record's fields, or None when the board has no EEPROM image."""
    fields = b.eeprom_dump(check=False)
    return None if fields is None else {name: int(value) for name, value in fields.items()}


def live_record(console):
    """The record Kavri printed before its main loop: name -> value (numbers only)."""
    if LIVE_HEADING not in console:
        return {}
    fields = {}
    # Other threads may print between the record's lines: skip what is not a field, and stop
    # after the record's last field.
    for line in console.split(LIVE_HEADING, 1)[1].splitlines()[1:]:
        name, sep, value = line.partition(":")
        if not sep or not line.startswith("  "):
            continue
        try:
            fields[name.strip()] = int(value.strip(), 0)
        except ValueError:
            pass
        if name.strip() == "sys_config":
            break
    return fields


def error_blinking(b):
    """LED3 and LED4 are both seen on and off, never on together (read now, until seen)."""
    seen = set()

    def both_seen():
        led3 = read_text(b, "sys/class/leds/LED3/brightness").strip()
        led4 = read_text(b, "sys/class/leds/LED4/brightness").strip()
        if {led3, led4} == {"0", "1"}:
            seen.add(led3 + led4)
        return seen == {"10", "01"}

    b.wait_until(both_seen, "the error blink", poll=0.003)


def settings_board(create_args, stored, faults, ini):
    """A new board with these stored fields, EEPROM faults and settings file on the card; the
    EEPROM's journal emptied, its image and fields before the run kept."""
    b = Board(SIM, "kavri-set-", scale=SCALE)
    try:
        b.create(*create_args)
        if stored:
            b.eeprom(pwr_rst_timer=None, **stored)
        if faults:
            b.sim("eeprom", "fault", *faults)
        if ini is not None:
            b.sim("setup-ini", "-", stdin=ini)
        journal = b.path(EEPROM + ".journal")
        if os.path.exists(journal):
            open(journal, "w").close()
        b.image_before = read_bytes(b, EEPROM)
        b.dump_before = dump(b)
    except BaseException:
        b.close()
        raise
    return b


def record_writes(b):
    """How many complete records were written since the board was made."""
    lines = read_text(b, EEPROM + ".journal").splitlines()
    ok = [l for l in lines if l.startswith("write ") and l.endswith(" wp0 ok")]
    assert len(ok) % PAGE_WRITES_PER_RECORD == 0, f"partial record written: {len(ok)} pages"
    return len(ok) // PAGE_WRITES_PER_RECORD


def check_stored(b, changed):
    """The image changed exactly in the fields of `changed`, to those values."""
    after = read_bytes(b, EEPROM)
    if b.image_before is None:
        assert after is None, "an EEPROM image appeared"
        return
    assert len(after) == len(b.image_before), "the image changed its size"
    fields = dump(b)
    diff = {k: v for k, v in fields.items() if b.dump_before.get(k) != v}
    assert diff == changed, f"stored fields changed {diff}, expected {changed}"
    allowed = set()
    for name, value in changed.items():
        offset, size, signed = LAYOUT[name]
        allowed.update(range(offset, offset + size))
        raw = struct.unpack(STRUCT[(size, signed)], after[offset:offset + size])[0]
        assert raw == value, f"image bytes of {name} hold {raw}, expected {value}"
    moved = [i for i in range(len(after)) if after[i] != b.image_before[i]]
    assert set(moved) <= allowed, f"image bytes changed outside the fields: {moved}"


VIEWER_SAME = b"[Monitor]\r\nPROTECT_EVFILE=1\r\nGSS_THRESHOLD=7\r\nGSS_EVENT_ENABLE=1\r\n"
VIEWER_CHANGED = b"[Monitor]\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=12\r\nGSS_EVENT_ENABLE=0\r\n"
DURATION_120 = (b"; written on a PC\n[monitor]\nvideo_bitrate = 1024\nREC_DURATION=120\n"
                b"VIDEO_SIZE=vga\nAUTO_REC=1\nPROTECT_EVFILE=1\nGSS_THRESHOLD=7\n"
                b"GSS_EVENT_ENABLE=1\n")
# The control record's copy of auto_rec, as start-up prints it after the settings.
AUTO_ON = "#### DEBUG drc->auto_rec=0 AutoRecodeEnable=1"
AUTO_OFF = "#### DEBUG drc->auto_rec=1 AutoRecodeEnable=0"
# The fallback values (the refused version stamp leaves the current version word in memory).
FALLBACK_LIVE = {"duration": 60, "protect_ev": 1, "gss_threshold": 7, "ext_in_chat": 10,
                 "uart_data": 7, "ext_out_logic": 255}
FLAG = ["DOWN", "UP", "0", "0", "1"]
NO_FLAG = ["DOWN", "UP", "0", "0", "0"]

# name, create options, stored fields set before the run, EEPROM faults, settings file (None:
# none on the card), Kavri's arguments, then what must be seen: console lines present, console
# lines absent, stored fields changed, complete records written, live values, the end.
CASES = [
    # A read-only card is not checked in the first card pass, so only the fifth word could
    # apply its settings file.
    ("EEPROM read, flag 0: the read-only card's file is not applied", ["--card-ro"], {}, [],
     DURATION_120, NO_FLAG,
     ["##### Set parameters from eeprom", "Load EEPROM", "Use Params from EEPROM :: argv[5] is 0",
      AUTO_ON],
     ["Setup Ini data error", "updated"], {}, 0,
     {"duration": 60, "vrate": 2048, "app_version": 0x02020103}, "ignition"),
    ("EEPROM read, flag 1: the read-only card's file is applied", ["--card-ro"], {}, [],
     DURATION_120, FLAG, ["Kavri : SD card is read only", "Load EEPROM", AUTO_OFF],
     ["Use Params from EEPROM"], {"vrate": 1024, "duration": 120, "auto_rec": 1}, 1,
     {"duration": 120}, "ignition"),
    # A usable card holding the file: the card check finds it and the first card pass applies
    # it, whatever the fifth word; start-up then keeps that result.
    ("checked card's file is applied in the first card pass", [], {}, [], VIEWER_CHANGED,
     NO_FLAG, ["Kavri : Read INI File", "##### EepROM_OK is 1"],
     ["##### Set parameters from eeprom", "Use Params from EEPROM"],
     {"protect_ev": 0, "gss_threshold": 12, "gss_eventenable": 0}, 1,
     {"protect_ev": 0, "gss_threshold": 12, "gss_eventenable": 0}, "ignition"),
    ("EEPROM read, no fifth word", [], {}, [], None, ["DOWN", "UP"],
     ["Load EEPROM", "Use Params from EEPROM :: argv[5] is 0"], ["Can't open INI file"], {}, 0,
     {"duration": 60}, "ignition"),
    ("viewer's file with the stored values writes nothing", [], {}, [], VIEWER_SAME, FLAG,
     ["Load EEPROM"], ["Use Params from EEPROM", "Setup Ini data error", "Can't open INI file"],
     {}, 0, {"protect_ev": 1, "gss_threshold": 7, "gss_eventenable": 1}, "ignition"),
    ("viewer's file with new values is applied and stored", [], {}, [], VIEWER_CHANGED, FLAG,
     ["Load EEPROM"], ["Setup Ini data error"],
     {"protect_ev": 0, "gss_threshold": 12, "gss_eventenable": 0}, 1,
     {"protect_ev": 0, "gss_threshold": 12, "gss_eventenable": 0, "duration": 60}, "ignition"),
    ("keys that write the EEPROM; a bad value is kept out", [], {}, [], DURATION_120, FLAG,
     ["Load EEPROM", "Setup Ini data error VIDEO_SIZE", AUTO_OFF], ["Use Params from EEPROM"],
     {"vrate": 1024, "duration": 120, "auto_rec": 1}, 1,
     {"vrate": 1024, "duration": 120, "vsize": 0, "protect_ev": 1, "gss_threshold": 7},
     "ignition"),
    ("a bad value of a key that writes when present still writes", [], {}, [],
     b"[Monitor]\nREC_DURATION=45\n", FLAG, ["Setup Ini data error REC_DURATION"], [], {}, 1,
     {"duration": 60}, "ignition"),
    ("bad values of the viewer's keys write nothing", [], {}, [],
     b"[Monitor]\nPROTECT_EVFILE=2\nGSS_THRESHOLD=-1\nGSS_EVENT_ENABLE=1\n", FLAG,
     ["Setup Ini data error PROTECT_EVFILE", "Setup Ini data error GSS_THRESHOLD"], [], {}, 0,
     {"protect_ev": 1, "gss_threshold": 7}, "ignition"),
    ("flag 1 without a settings file", [], {}, [], None, FLAG,
     ["Load EEPROM", "Error : Can't open INI file [/mnt/mmc0_p1/setup.ini]"], [], {}, 0,
     {"duration": 60}, "ignition"),
    ("settings file applied while the EEPROM refuses writes", [], {}, ["wp_stuck 1"],
     DURATION_120, FLAG, ["Load EEPROM", "eeprom write error -4", AUTO_OFF], [], {}, 0,
     {"duration": 120, "vrate": 1024}, "ignition"),
    ("no EEPROM device, flag 1: fallback values, file not applied", ["--no-eeprom"], {}, [],
     DURATION_120, FLAG, CANT_READ + [AUTO_ON], ["Load EEPROM", "Setup Ini data error", UPDATED],
     {}, 0,
     FALLBACK_LIVE, "halt"),
    ("EEPROM reads fail, flag 1: fallback values, nothing stored", [], {}, ["fail_reads 1000"],
     DURATION_120, FLAG, CANT_READ + ["eeprom read error -1", AUTO_ON],
     ["Load EEPROM", "Setup Ini data error", UPDATED], {}, 0, FALLBACK_LIVE, "halt"),
    ("EEPROM answers only at its first address: record out of range", [], {}, ["slaves 1"],
     DURATION_120, FLAG, CANT_READ + ["eeprom read error -3"], ["Load EEPROM", UPDATED], {}, 0,
     FALLBACK_LIVE, "halt"),
    ("older version word is stamped", [], {"app_version": 0x02020102}, [], None, NO_FLAG,
     ["Kavri : Debug :: eepd.app_version[0x02020102] nCurrentAppVersion[0x02020103]", UPDATED],
     [], {"app_version": 0x02020103}, 1, {"app_version": 0x02020103, "duration": 60},
     "ignition"),
    ("fallback version word and a settings file: both stored", [], {"app_version": 0x4C00}, [],
     DURATION_120, FLAG, ["Load EEPROM", "eepd.app_version[0x00004c00]", UPDATED, AUTO_OFF], [],
     {"vrate": 1024, "duration": 120, "auto_rec": 1, "app_version": 0x02020103}, 2,
     {"duration": 120, "app_version": 0x02020103}, "ignition"),
    ("version stamp with write protection stuck on", [], {"app_version": 0x02020102},
     ["wp_stuck 1"], None, NO_FLAG,
     ["eeprom write error -4", "Kavri : Error Fail to update EEPROM [-4]"], [UPDATED], {}, 0,
     {}, "halt"),
    ("version stamp with failing writes", [], {"app_version": 0x02020102},
     ["fail_writes 100"], None, NO_FLAG,
     ["eeprom write error -1", "Kavri : Error Fail to update EEPROM [-1]"], [UPDATED], {}, 0,
     {}, "halt"),
]


def run_case(case):
    (name, create_args, stored, faults, ini, kavri_args, present, absent, changed, records,
     live, end) = case
    b = settings_board(create_args, stored, faults, ini)
    try:
        b.start(args=kavri_args)
        b.wait_until(lambda: "  sys_config" in b.console().split(LIVE_HEADING)[-1],
                     "start-up reaching the main loop")
        if end == "halt":
            b.wait_until(lambda: FATAL_LOG in read_text(b, "sim/log_record.journal"),
                         "the fatal log line")
            error_blinking(b)
            assert b.runs_on_after_ignition_off(), f"the halted unit ended ({b.proc.returncode})"
            # Still in the error blink after the ignition went off.
            error_blinking(b)
        else:
            b.sim("ignition", "off")
            rc = b.wait_end()
            assert rc == 0, f"exit status {rc}"
            assert FATAL_LOG not in read_text(b, "sim/log_record.journal"), \
                "unexpected fatal log line"
        text = b.console()
        for line in present:
            assert line in text, f"missing console line {line!r}"
        for line in absent:
            assert line not in text, f"unexpected console line {line!r}"
        if end == "ignition":
            assert END_BANNER in text, "no end banner"
        check_stored(b, changed)
        assert record_writes(b) == records, f"{record_writes(b)} records written"
        shown = live_record(text)
        for field, value in live.items():
            assert shown.get(field) == value, f"live {field} = {shown.get(field)}, expected {value}"
    except Exception as e:
        print(f"FAIL {name}: {e}\n---- console ----\n{b.console()}")
        return False
    finally:
        b.close()
    print(f"ok   {name}")
    return True


def main():
    results = [run_case(c) for c in CASES]
    print(f"{sum(results)}/{len(results)} start-up settings cases passed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
