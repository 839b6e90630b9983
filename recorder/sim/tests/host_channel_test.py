#!/usr/bin/env python3
"""The host command channel end to end: an independent host controller on real SysV queues.

The host here is Python's sysv_ipc, not Kavri's queue code: it makes its own two queues, passes
their ids on Kavri's command line (through `kavri_sim run ... -- DOWN UP`), sends each command
as a message of type 1 whose text is exactly 64 bytes (int32 command, int32 parameter, 56 zero
bytes) and reads the acknowledgements, type 1 with a 64-byte text (int32 command, 41 for 40;
60 zero bytes). Kavri runs as
`kavri_double` (media doubles) on a simulated board; "send X, then 40, wait for 41" is the
barrier that X ran (one command per pass). Settings are checked in the EEPROM stand-in
(`kavri_sim eeprom dump`) and in command 26's output.

usage: host_channel_test.py KAVRI_SIM KAVRI_DOUBLE
"""
import os
import struct
import sys
import time

from board_session import Board, run_case_table

import sysv_ipc

SIM, KAVRI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
MSG = struct.Struct("=ii56x")  # command, parameter, the rest of the 64-byte text


class Host:
    """Two private queues and the command protocol."""

    def __init__(self):
        self.down = sysv_ipc.MessageQueue(None, sysv_ipc.IPC_CREX, 0o600)
        self.up = sysv_ipc.MessageQueue(None, sysv_ipc.IPC_CREX, 0o600)

    def send(self, cmd, param=0):
        self.down.send(MSG.pack(cmd, param), block=True, type=1)

    def ack(self, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data, mtype = self.up.receive(block=False, type=1)
            except sysv_ipc.BusyError:
                time.sleep(0.005)
                continue
            assert mtype == 1 and len(data) == 64, f"acknowledgement {mtype} {len(data)} bytes"
            words = struct.unpack("=16i", data)
            assert words[1:] == (0,) * 15, f"acknowledgement words {words}"
            return words[0]
        raise AssertionError("no acknowledgement")

    def command(self, cmd, param=0):
        self.send(cmd, param)
        got = self.ack()
        assert got == (41 if cmd == 40 else cmd), f"command {cmd} acknowledged as {got}"

    def barrier(self):
        self.command(40)

    def close(self):
        for q in (self.down, self.up):
            try:
                q.remove()
            except sysv_ipc.ExistentialError:
                pass


def board(scale, eeprom, kavri_args):
    """Kavri (media doubles) running on a new board with these settings-record fields and
    command line."""
    b = Board(SIM, "kavri-host-", scale=scale)
    try:
        b.create()
        b.eeprom(**eeprom)
        os.makedirs(b.path("sim/double"), exist_ok=True)
        b.start(KAVRI, kavri_args)
    except BaseException:
        b.close()
        raise
    return b


def queue_args(host):
    return [f"{host.down.id:x}", f"{host.up.id:x}"]


MONITOR = "Kavri : Start Monitor"
NO_AUTO = {"auto_rec": 1}

# Commands that change neither the state nor a run, and numbers the table leaves empty; each
# must come back with its own number.
QUIET = [-5, 1, 2, 3, 6, 7, 10, 11, 12, 13, 15, 16, 17, 18, 19, 21, 22, 23, 24, 26, 35, 38, 39,
         41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 56, 57, 58, 59, 90, 92, 93, 94, 95, 96,
         97, 98, 99, 100, 12345]

# (command, parameter), then the EEPROM fields after command 25 (saved) that they give. A value
# outside its settings-file key's range (61 4096) is refused and leaves the field as it was.
SETTERS = [(5, 0), (8, 0), (66, 0), (69, 0), (72, -5), (73, 7), (76, 0x1FF), (29, 91), (29, 5),
           (61, 4096), (64, 0), (62, 2), (63, 25), (77, 1), (79, 0x102), (80, 500), (81, 0),
           (83, 0), (84, 200), (85, 0), (86, 1), (87, 12), (88, 2), (89, 1), (91, 1),
           (36, 3), (37, -1), (17, 1), (18, 1), (22, 9), (23, 0), (27, 1), (28, 0), (4, 75),
           (6, 2)]
SAVED = {"vrate": "2048", "duration": "0", "vrate_l": "512", "frate_3gp": "10",
         "id1": "-5", "id2": "7", "timezone": "255", "rec_stop": "5", "vrate_h": "3000",
         "vrate_m": "1024", "gopn_h": "2", "frate_m": "25", "date_mode": "1", "mode": "2",
         "max_log_size": "500", "gps_enable": "0", "gss_enable": "0", "gss_threshold": "200",
         "gss_eventenable": "0", "motion_detect_enable": "1", "motion_detect_threshold": "12",
         "motion_detect_mode": "2", "motion_detect_eventenable": "1", "mobile_file_fmt": "1",
         "pwr_off_delay": "3", "pwr_rst_timer": "0", "flip": "1", "mirror": "1", "mon_osd": "1",
         "rec_osd": "0", "auto_rec": "1", "protect_ev": "0", "frate": "7", "gopn": "2"}


def case_acks_and_setters(host):
    # Starting values that the setters under test must change.
    b = board(20, {**NO_AUTO, "vrate_h": 3000, "vrate_m": 700, "frate_3gp": 15,
                   "pwr_rst_timer": 4}, queue_args(host))
    try:
        b.wait_for(MONITOR)
        for cmd in QUIET:
            host.command(cmd, 0)
        host.barrier()
        for line in ["Apllication State is [ STATE_IDLE ]", "Current RingBuffer Status",
                     "SD Card is mounted on /mnt/mmc0_p1", "Current Parameter Settings",
                     "Not INstalled", "Kavri : Set NoSD", "ASF File List in /mnt/mmc0_p1"]:
            assert line in b.console(), f"missing {line!r}"

        # The mute reaches the EEPROM at once; the other setters only with command 25.
        before = b.eeprom_dump()
        host.command(82, 1)
        for cmd, param in SETTERS:
            host.command(cmd, param)
        host.barrier()
        now = b.eeprom_dump()
        assert now["audio_mute"] == "1", "mute not written at once"
        unsaved = {k: v for k, v in now.items() if k != "audio_mute" and before.get(k) != v}
        assert not unsaved, f"saved before command 25: {unsaved}"
        m = b.mark()
        host.command(25)
        host.barrier()
        b.wait_for("Kavri : Write EEPROM done", since=m)
        saved = b.eeprom_dump()
        wrong = {k: (saved.get(k), v) for k, v in SAVED.items() if saved.get(k) != v}
        assert not wrong, f"saved fields (got, want): {wrong}"
        assert "Kavri : Set Recording Stop Timer : 91" not in b.console()
        assert "Kavri : Error :: VIDEO_BITRATE_H 4096 refused" in b.console()
        host.command(26)
        host.barrier()
        report = b.console().rsplit("Current Parameter Settings", 1)[1]
        for line in ["Recording Duration  : 0 [sec]", "Recording Mode      : 1",
                     "Recording Stop Timer: 5 [min]", "PowerOffDelay       : 3 [x10sec]",
                     "PowerRstTimer       : 0 [sec]", "ID                  : -5 7 0 0",
                     "Export Set          : 256 [kbps] 10 [fps] GOP 10 (1 [sec])",
                     "Auto Record         : OFF", "Event File Protect  : ON",
                     "Monitor OSD         : OFF", "Record OSD          : ON"]:
            assert line in report, f"command 26: missing {line!r}"

        host.command(0)
        rc = b.wait_end()
        assert rc == 0, f"exit status {rc}"
        assert b.power_commands() == ["1"], f"power commands {b.power_commands()}"
    finally:
        b.close()


def case_ignition_wait(host):
    # While the ignition-off sequence waits, commands are acknowledged and not carried out.
    # The wait is a minute of board time: at twice real time a loaded machine has 30 s to send
    # the commands and turn the ignition back on before it ends.
    b = board(2, {"rec_stop": 1, "pwr_off_delay": 0}, queue_args(host))
    try:
        b.wait_for("AM : [double] recording file opened")
        host.command(20, 1)  # the file list is refused while recording
        host.barrier()
        b.wait_for("Kavri : Error :: File list refused in state 2")
        b.sim("ignition", "off")
        b.wait_for("Recording will be stopped in 60 sec.")
        host.command(28, 0)
        host.command(29, 7)
        b.sim("ignition", "on")
        b.wait_for("Detect ACC=ON")
        host.command(26)
        host.barrier()
        assert "Set Event File Protection" not in b.console()
        assert "Set Recording Stop Timer" not in b.console()
        report = b.console().rsplit("Current Parameter Settings", 1)[1]
        assert "Recording Stop Timer: 1 [min]" in report and "Event File Protect  : OFF" in report
        host.command(0)
        assert b.wait_end() == 0
    finally:
        b.close()


def case_host_stops_reading(host):
    # A host that stops reading fills its queue of answers: the commands that cannot be
    # answered are dropped (logged once), and the supply loss is still handled.
    b = board(20, NO_AUTO, queue_args(host))
    try:
        b.wait_for(MONITOR)
        sent = 0
        while "acknowledgement cannot be sent" not in b.console():
            host.send(40)
            sent += 1
            assert sent < 2000, "acknowledgements never dropped"
            if sent % 50 == 0:
                time.sleep(0.05)
        for _ in range(5):
            host.send(40)
        b.sim("supply", "lost")
        b.wait_until(lambda: b.power_commands()[-2:] == ["0", "2"], "power-off")
        assert b.console().count("acknowledgement cannot be sent") == 1
        answered = 0
        while True:
            try:
                host.up.receive(block=False, type=1)
                answered += 1
            except sysv_ipc.BusyError:
                break
        assert answered > 100, f"{answered} acknowledgements"
    finally:
        b.close()


def case_no_queue_ids(host):
    # Without queue ids on the command line the host channel is off; Kavri runs as usual.
    b = board(20, NO_AUTO, [])
    try:
        b.wait_for(MONITOR)
        b.wait_for("the host command channel is off")
        b.sim("ignition", "off")
        assert b.wait_end() == 0
        assert b.power_commands() == ["1", "0", "2"]
    finally:
        b.close()


CASES = [
    ("every command acknowledged with its number; setters saved by 25 only, mute at once; "
     "26 reports them; 0 ends without power commands", case_acks_and_setters),
    ("commands during the ignition-off wait acknowledged, not carried out; file list refused "
     "while recording", case_ignition_wait),
    ("a host that stops reading cannot hold the main loop", case_host_stops_reading),
    ("no queue ids: the channel is off", case_no_queue_ids),
]


def run_case(case):
    name, fn = case
    host = Host()
    try:
        fn(host)
        return name, None
    except Exception as e:  # noqa: BLE001 - reported per case
        return name, repr(e)
    finally:
        host.close()


def main():
    return run_case_table(run_case, CASES, "host-channel")


if __name__ == "__main__":
    sys.exit(main())
