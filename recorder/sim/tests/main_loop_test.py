#!/usr/bin/env python3
"""Kavri's main loop end to end on simulated boards, as a table of cases.

Kavri runs as `kavri_double`: the product with test doubles in place of the codec manager and
its media threads, the card check, the file list and the export's choice of file (steered
through files in <root>/sim/double/, see media_double.cpp). Each case sets the settings record,
drives keys, ignition, supply and host commands through kavri_sim, and checks the console lines
(in order), the commands written to the power driver, the unmounts, whether Kavri ended and
with which status, and the LEDs. Board time runs faster than real time (per case).

usage: main_loop_test.py KAVRI_SIM KAVRI_DOUBLE
"""
import os
import sys

from board_session import Board, run_case_table

SIM, KAVRI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ALL_CARDS = ["/mnt/mmc0_p1", "/mnt/mmc0_p2", "/mnt/mmc1_p1"]


def board(scale, create_args, eeprom, setup):
    """Kavri (media doubles) running on a new board: created with `create_args`, these
    settings-record fields, the set-up steps done before the start."""
    b = Board(SIM, "kavri-loop-", scale=scale)
    try:
        b.create(*create_args)
        b.eeprom(**eeprom)
        os.makedirs(b.path("sim/double"), exist_ok=True)
        for step in setup:
            step(b)
        b.start(KAVRI)
    except BaseException:
        b.close()
        raise
    return b


# Script steps.
def wait(text, count=1):
    return lambda b: b.wait_for(text, count)


def sim(*args):
    return lambda b: b.sim(*args)


def touch(name):
    return lambda b: open(b.path(f"sim/double/{name}"), "w").close()


def remove(name):
    return lambda b: os.unlink(b.path(f"sim/double/{name}"))


def recording_on_card(b):
    folder = b.path("mnt/mmc0_p1/DATA/00")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "FILE00001.ASF"), "wb") as f:
        f.write(b"\0" * 0x20000)
    touch("recording")(b)


RECORDING = wait("AM : [double] recording file opened")
MONITOR = wait("Kavri : Start Monitor")
NO_AUTO = {"auto_rec": 1}
BIG_MICRO_SD = ["--microsd-mb", "20000"]
SHUTDOWN = ["Kavri : Unmount SD done", "System shutdown now !",
            "Kavri : Reset System (set 2 -> power)"]
SUPPLY_EXIT = ["Exit by detect PWR_DET off after 0[sec] later.", "System shutdown now !"]
CLOSED = ["AM : [double] recording file closed", "AM : [double] index saved [END]"]
# The time scale of the cases whose script acts inside a wait of the ignition-off sequence
# (recording-stop wait 60 s, power-off delay 100 s): board time at real time, so that the wait
# stays long beside the script's slowest steps (a kavri_sim start takes most of a second under
# the sanitizers on a loaded machine). The action ends the wait, so it costs nothing more.
IN_THE_WAIT = 1
REC_LEDS = {"LED3": "trigger=timer delay_on=50 delay_off=1950",
            "LED4": "trigger=timer delay_on=50 delay_off=1950"}


def leds(expected):
    """Waits until each LED shows the attributes named in `expected` ("trigger=timer
    delay_on=50 ..."): the main loop sets them after it started or stopped the run whose console
    line the script waited for."""
    def check(b):
        wrong = []

        def shown():
            text = b.state()
            wrong.clear()
            for led, value in expected.items():
                line = next(l for l in text.splitlines() if l.startswith(led + ":"))
                wrong.extend(f"{line!r}, expected {a!r}" for a in value.split()
                             if f" {a}" not in line)
            return not wrong

        try:
            b.wait_until(shown, "the LEDs", seconds=60)
        except AssertionError:
            raise AssertionError("; ".join(wrong)) from None
    return check


def journal_has(text):
    def check(b):
        b.wait_until(lambda: text in " ".join(b.lines("sim/log_record.journal")),
                     f"{text!r} logged")
    return check


def error_blink(b):
    """Both LEDs on steady triggers, changing brightness by themselves."""
    seen = set()

    def changed():
        text = b.state()
        led3 = next(l for l in text.splitlines() if l.startswith("LED3:"))
        led4 = next(l for l in text.splitlines() if l.startswith("LED4:"))
        assert "trigger=none" in led3 and "trigger=none" in led4, f"{led3} / {led4}"
        seen.add((led3, led4))
        return len(seen) == 2

    b.wait_until(changed, "the LEDs changing")


def eeprom_field(name, value):
    def check(b):
        fields = b.eeprom_dump()
        assert fields.get(name) == value, f"EEPROM {name} = {fields.get(name)}"
    return check


def ended(b):
    """Waits until Kavri has ended (the case's exit status is checked after the script)."""
    b.wait_end(120)


def count(text, n):
    def check(b):
        assert b.console().count(text) == n, f"{text!r} seen {b.console().count(text)} times"
    return check


# name, time scale, create options, settings record fields, set-up before the start, script,
# then: exit status (None: Kavri must still run, as after a supply loss), power commands,
# unmounts, console lines that must appear in this order, lines that must not appear.
CASES = [
    # The ignition-off sequence while recording: (recording-stop timer, power-off delay, what
    # happens during the wait).
    ("ignition off, stop 0 min, delay 0: stop and power off in the same pass", 20, [],
     {"rec_stop": 0, "pwr_off_delay": 0}, [],
     [RECORDING, leds(REC_LEDS), sim("ignition", "off")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["Detect ACC=OFF : Recording will be stopped in 0 sec.", *CLOSED, "Kavri : Recording Stop",
      "Detect ACC=OFF : The system will shutdown immediately", *SHUTDOWN],
     ["System will shutdown in"]),
    ("ignition off, stop 1 min, delay 1: STOP in the wait powers off without the delay",
     IN_THE_WAIT, [],
     {"rec_stop": 1, "pwr_off_delay": 1}, [],
     [RECORDING, sim("ignition", "off"), wait("Recording will be stopped in 60 sec."),
      sim("key", "stop")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["Detect ACC=OFF : Recording will be stopped in 60 sec.", *CLOSED, "Kavri : Recording Stop",
      *SHUTDOWN],
     ["System will shutdown in", "The system will shutdown immediately"]),
    ("ignition off, stop 1 min, delay 1: the waits run out", 200, [],
     {"rec_stop": 1, "pwr_off_delay": 1}, [],
     [RECORDING, sim("ignition", "off")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["Recording will be stopped in 60 sec.", *CLOSED, "Kavri : Recording Stop",
      "Detect ACC=OFF : System will shutdown in 10 sec.", *SHUTDOWN],
     ["Detect ACC=ON"]),
    ("ignition off, stop 0 min, delay 10: ignition back in the delay records again; the next "
     "ignition off skips the delay", IN_THE_WAIT, [], {"rec_stop": 0, "pwr_off_delay": 10}, [],
     [RECORDING, sim("ignition", "off"), wait("System will shutdown in 100 sec."),
      sim("ignition", "on"), wait("AM : [double] recording file opened", 2),
      sim("ignition", "off"), ended, count("System will shutdown in", 1)],
     0, ["1", "0", "2"], ALL_CARDS,
     ["Recording will be stopped in 0 sec.", *CLOSED, "Kavri : Recording Stop",
      "System will shutdown in 100 sec.", "Detect ACC=ON", "Kavri :Restart recording",
      "Recording will be stopped in 0 sec.", *CLOSED,
      "Kavri : Recording Stop", *SHUTDOWN],
     []),
    ("ignition off, stop 1 min: ignition back in the wait, the recording goes on", IN_THE_WAIT,
     [],
     {"rec_stop": 1, "pwr_off_delay": 0}, [],
     [RECORDING, sim("ignition", "off"), wait("Recording will be stopped in 60 sec."),
      sim("ignition", "on"), wait("Detect ACC=ON"), leds(REC_LEDS), sim("host-cmd", "0")],
     0, ["1"], [],
     ["Recording will be stopped in 60 sec.", "Detect ACC=ON", *CLOSED],
     ["Kavri : Recording Stop", "System shutdown now !"]),

    # Supply loss: the writing thread closes its file, saves the index and unmounts the cards
    # before the power goes; in other states the exit path unmounts them.
    ("supply lost while recording", 20, [], {}, [],
     [RECORDING, sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["Kavri : Detect PWR_DET=OFF : Stop Recording immediatly", *CLOSED, "AM : Unmount SD done",
      "AM : Unmount microSD done", *SUPPLY_EXIT],
     ["Kavri : Unmount SD done"]),
    ("supply lost in the recording-stop wait", IN_THE_WAIT, [],
     {"rec_stop": 1, "pwr_off_delay": 1}, [],
     [RECORDING, sim("ignition", "off"), wait("Recording will be stopped in 60 sec."),
      sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["Recording will be stopped in 60 sec.", "Kavri : Detect PWR_DET=OFF : Stop Recording immediatly",
      *CLOSED, "AM : Unmount SD done", *SUPPLY_EXIT],
     ["Kavri : Recording Stop"]),
    ("supply lost in the power-off delay", IN_THE_WAIT, [], {"rec_stop": 0, "pwr_off_delay": 10},
     [],
     [RECORDING, sim("ignition", "off"), wait("System will shutdown in 100 sec."),
      sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     [*CLOSED, "Kavri : Recording Stop", "System will shutdown in 100 sec.",
      "Kavri : Unmount SD done", *SUPPLY_EXIT],
     []),
    ("supply lost after the recording ended by itself, while the run still closes", 20, [], {},
     [touch("stuck-capture")],
     [RECORDING, touch("end-run"), wait("AM : ASF Multiplex Thread End"), sim("supply", "lost"),
      wait("Kavri : SD CARD UMOUNT COMPLETED ! (Detect PWR_DET=OFF)"), remove("stuck-capture")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["AM : [double] one-file recording complete", "AM : [double] index saved [END]",
      "Kavri : Detect PWR_DET=OFF : Stop Recording immediatly", "Kavri : Unmount SD done",
      "Kavri : Unmount microSD done", "CM : Codec Manager Thread End", *SUPPLY_EXIT],
     []),
    ("supply lost while converting", 20, BIG_MICRO_SD, NO_AUTO, [],
     [MONITOR, sim("host-cmd", "53", "0"), wait("3GP : [double] converting"),
      leds({"LED3": "brightness=0", "LED4": "trigger=none brightness=1"}), sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["Kavri : Start Transcoding", "3GP : [double] unfinished 3GP file dropped",
      "3GP : Unmount SD done", "CM : Close TransMuxThread(3GPMux) OK", *SUPPLY_EXIT],
     ["Kavri : Unmount SD done"]),
    ("supply lost in IDLE", 20, [], NO_AUTO, [],
     [MONITOR, sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["CM : Close MonitorThread OK", "Kavri : Unmount SD done", *SUPPLY_EXIT], []),
    ("supply lost in the file list", 20, [], NO_AUTO, [],
     [MONITOR, sim("key", "sel"), wait("Kavri : File List Mode Start"), sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["Detect PWR_DET=OFF : Stop Recording immediatly", "Kavri : Unmount SD done", *SUPPLY_EXIT],
     []),
    ("supply lost in playback", 20, [], NO_AUTO, [recording_on_card],
     [MONITOR, sim("key", "sel"), wait("Kavri : Start PreView [FILE00001.ASF]"),
      sim("key", "sel"), wait("Kavri : Playback Start"), sim("supply", "lost")],
     None, ["1", "0", "2"], ALL_CARDS,
     ["Detect PWR_DET=OFF : Stop Recording immediatly", "CM : Close PlaybackManagerThread OK",
      "Kavri : Unmount SD done", *SUPPLY_EXIT],
     []),
    ("no card: supply lost", 20, ["--no-card"], {}, [],
     [wait("Kavri :: DEBUG CheckSD(1) returns -1"), sim("host-cmd", "40"), sim("supply", "lost")],
     None, ["1", "0", "2"], ["/mnt/mmc1_p1"],
     ["[No SD]", "Exit by detect PWR_DET off"],
     ["AM : [double] recording file opened"]),

    # Keys.
    # Real time here, and the short hold released by the script itself, not by a kavri_sim
    # start: the release must come within 2 s of board time even on a slow machine.
    ("STOP+SEL: released within 2 s no clock menu, held over 2 s the clock menu; STOP leaves it",
     1, [], {**NO_AUTO, "sys_config": 0}, [],
     [MONITOR, sim("key", "stop+sel", "--hold"), wait("CFG"), lambda b: b.release_keys(),
      sim("host-cmd", "40"), sim("host-cmd", "40"), count("idle -> cfg", 0),
      sim("key", "stop+sel", "--hold"), wait("idle -> cfg"), sim("release"),
      sim("key", "stop"), wait("Kavri : Start Monitor", 2), sim("ignition", "off")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["CFG", "Kavri : Monitor Stopped", "idle -> cfg", "STOP", "cfg -> idle",
      "Kavri : Start Monitor", "The system will shutdown immediately", *SHUTDOWN],
     []),
    ("STOP+UP held over 2 s converts one recording; its end returns to IDLE",
     4, BIG_MICRO_SD, {**NO_AUTO, "sys_config": 0}, [],
     [MONITOR, sim("key", "stop+up", "--hold"), wait("3GP : [double] converting"),
      sim("release"), touch("end-run"), wait("Kavri : Start Monitor", 2),
      leds({"LED4": "trigger=none brightness=1"}), sim("ignition", "off")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["TRANSCODE", "Kavri : Start Transcoding", "3GP : [double] 3GP file written",
      "CM : Codec Manager Thread End", "Kavri : Start Monitor",
      "The system will shutdown immediately", *SHUTDOWN],
     []),
    ("EVENT pressed marks an event, held 1.5 s mutes; the STOP key (PKEY1) stops and starts "
     "recording", 20, [], {}, [],
     [RECORDING, sim("key", "event"), wait("SET EVENT MODE"), sim("key", "event", "--hold"),
      wait("Detect Mute Key"), sim("release"), wait("Kavri : Set Audio Mute OK [Mute is ON]"),
      eeprom_field("audio_mute", "1"),
      sim("host-cmd", "40"), sim("host-cmd", "40"),
      leds({"LED3": "trigger=timer delay_on=50 delay_off=1950",
            "LED4": "trigger=none brightness=0"}),
      sim("key", "stop"), wait("Kavri : Recording Stop"), wait("Kavri : Start Monitor"),
      leds({"LED3": "trigger=none brightness=0", "LED4": "trigger=none brightness=0"}),
      sim("key", "stop"), wait("Kavri : Recording Start"), sim("ignition", "off")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["Kavri : Debug :: Detect Event Key !! [1]", "SET EVENT MODE", "Detect Mute Key !! [3]",
      "SET AUDIO MUTE", "Kavri : Set Audio Mute OK [Mute is ON]", "STOP", *CLOSED,
      "Kavri : Recording Stop", "Kavri : Start Monitor", "REC", "Kavri : Recording Start",
      *SHUTDOWN],
     ["Kavri : Current State is not REC"]),
    ("the list previews after 2 s, SEL plays, the end of the file returns to the list, STOP "
     "leaves it", 20, [], NO_AUTO, [recording_on_card],
     [MONITOR, sim("key", "sel"), wait("Kavri : Start PreView [FILE00001.ASF]"),
      sim("key", "sel"), wait("Kavri : Playback Start"), touch("end-run"),
      wait("Kavri : Start PreView [FILE00001.ASF]", 2), sim("key", "stop"),
      wait("Kavri : Start Monitor", 2), sim("ignition", "off")],
     0, ["1", "0", "2"], ALL_CARDS,
     ["SELECT", "Kavri : File List Mode Start", "Kavri : Start PreView [FILE00001.ASF]",
      "SELECT", "Kavri : PreView Stopped", "Kavri : Start Playback [FILE00001.ASF]",
      "Kavri : Playback Start", "AD : [double] end of the file",
      "Kavri : Start PreView [FILE00001.ASF]", "STOP", "Kavri : PreView Stopped",
      "Kavri : File List Mode Stop", "Kavri : Start Monitor", *SHUTDOWN],
     []),

    # A hardware failure while recording: the recording ends in order, then the error blink.
    ("hardware error while recording", 20, [], {}, [],
     [RECORDING, touch("hw-error"), wait("Kavri : Found hardware error !"),
      wait("AM : [double] index saved [END]"), journal_has("Fatal error is found.,main_loop,"),
      error_blink],
     None, ["1"], [],
     ["VCE : [double] capture device cannot be opened", "Kavri : Found hardware error !",
      "Kavri : Stop Recording", *CLOSED, "Kavri : Stop Recording[CM is finished]"],
     []),
]


def run_case(case):
    (name, scale, create_args, eeprom, setup, script, status, power, unmounts, ordered,
     absent) = case
    b = None
    try:
        b = board(scale, create_args, eeprom, setup)
        for step in script:
            step(b)
        if status is None:
            if power[-1:] == ["2"]:
                b.wait_until(lambda: b.power_commands()[-2:] == ["0", "2"], "power-off")
            assert b.runs_on_after_ignition_off(), "Kavri ended"
        else:
            rc = b.wait_end(120)
            assert rc == status, f"exit status {rc}"
        assert b.power_commands() == power, f"power commands {b.power_commands()}"
        assert b.unmounts() == unmounts, f"unmounts {b.unmounts()}"
        text = b.console()
        at = 0
        for line in ordered:
            found = text.find(line, at)
            assert found >= 0, f"missing (in order) console line {line!r}"
            at = found + len(line)
        for line in absent:
            assert line not in text, f"unexpected console line {line!r}"
        return name, None
    except Exception as e:  # noqa: BLE001 - reported per case
        return name, f"{e}\n---- console ----\n{b.console() if b else ''}"
    finally:
        if b:
            b.close()


def main():
    return run_case_table(run_case, CASES, "main-loop")


if __name__ == "__main__":
    sys.exit(main())
