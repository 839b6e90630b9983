#!/usr/bin/env python3
"""The simulator tool as a newcomer meets it.

- `kavri_sim` alone and `kavri_sim --help` describe every command and name the keys; a key
  that does not exist is refused with the names that do;
- one board driven twice in a row: power-up, recording ("unit: recording"), ignition off
  ("unit: shut down"), ignition on and power-up again: the cards are mounted again and Kavri
  records again, then shuts down in order again;
- a board whose EEPROM cannot be read shows "unit: error blink"; after the run is killed,
  `kavri_sim cleanup` says which queues it removed, and then that nothing is left;
- the card slots: a card taken out is unmounted, its files out of reach (its mount folders
  empty) and back with it; the fdisk stand-in lists nothing while the SD card is out; the format
  script refuses without a card and on a write-protected one, and formatting removes links
  inside the card but nothing they point to; a board powered up with its card out finds none;
- every card taken out is kept under its own name (listed by `state`) until it is put in again,
  also when a new card goes in; only `remove --discard` throws one away; `create` refuses a
  folder that is not empty unless --force, and keeps the cards' files then;
- the unit's state in words (start-up, recording, idle, file list, preview, clock menu, ended
  on the host's command, waiting for the power to go, killed) through `wait`;
- an export onto a write-protected microSD writes nothing;
- a host command nobody acknowledges is an error after 5 s and is taken back from the queue;
  the EEPROM's faults are taken word by word;
- every wrong use is refused with status 2 and one line naming the fault, changing nothing
  (the table REFUSALS, a wrong KAVRI_TIME_SCALE and wrong G-sensor files among them); a refused
  create leaves nothing behind; the G-sensor's numbers are decimal (010 is ten);
- on a board the user may not write, the commands that change it fail in one line naming the
  file, changing nothing;
- one Kavri per board: of four runs started at once one runs, the others are refused, round
  after round; while it runs `create --force` is refused; a refusal names Kavri's pid only for
  Kavri, a kavri_sim that holds the board as such.

usage: sim_tool_test.py KAVRI_SIM
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SIM = os.path.abspath(sys.argv[1])
# Host commands wait far longer for their acknowledgement than Kavri can take on a slow machine.
ENV = dict(os.environ, KAVRI_TIME_SCALE="4", KAVRI_HOST_ACK_WAIT="60")
ENV.pop("KAVRI_BOARD_ROOT", None)
COMMANDS = ["create", "run", "ignition", "supply", "key", "release", "selector", "host-cmd",
            "state", "wait", "cleanup", "setup-ini", "eeprom", "gps", "gsensor", "screen", "card",
            "microsd"]
KEYS = ["stop", "event", "sel", "up", "down"]


def sim(*args, check=True, env=None, **how):
    """kavri_sim with ARGS; `env` changes the environment, `how` goes to subprocess.run."""
    r = subprocess.run([SIM, *args], env=dict(ENV, **(env or {})), capture_output=True, text=True,
                       timeout=120, **how)
    if check and r.returncode != 0:
        raise AssertionError(f"kavri_sim {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def wait_for(predicate, what, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen")


def unit(root):
    line = sim("state", root).stdout.splitlines()[0]
    assert line.startswith("unit: "), f"state begins with {line!r}"
    return line[len("unit: "):]


class Run:
    def __init__(self, root, n):
        self.path = os.path.join(root, "sim", f"console-{n}.txt")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen([SIM, "run", root], env=ENV, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def console(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.path, errors="replace") as f:
            return f.read()

    def wait(self):
        self.proc.wait(timeout=120)
        self.out.close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if not self.out.closed:
            self.out.close()


def check_help():
    for args, status, stream in (([], 2, "stderr"), (["--help"], 0, "stdout")):
        r = subprocess.run([SIM, *args], env=ENV, capture_output=True, text=True, timeout=60)
        text = getattr(r, stream)
        assert r.returncode == status, f"kavri_sim {args}: status {r.returncode}"
        for command in COMMANDS:
            assert f"  {command} ROOT" in text, f"kavri_sim {args} does not describe {command}"
        for key in KEYS:
            assert key in text, f"kavri_sim {args} does not name the key {key}"
        assert "KAVRI_TIME_SCALE" in text and "KAVRI_HOST_ACK_WAIT" in text


def check_bad_key(root):
    r = sim("key", root, "event+record", check=False)
    assert r.returncode == 2, f"a wrong key name gave status {r.returncode}"
    assert '"record"' in r.stderr and " ".join(KEYS) in r.stderr, f"wrong key: {r.stderr!r}"


def drive_twice(root):
    sim("create", root, "--card-mb", "64")
    sim("eeprom", root, "set", "duration", "5", "auto_rec", "0", "pwr_rst_timer", "0")
    check_bad_key(root)
    assert unit(root).startswith("off"), unit(root)
    for n in range(2):
        run = Run(root, n)
        try:
            wait_for(lambda: "AM : Next File is" in run.console() or run.proc.poll() is not None,
                     f"recording in run {n}", 60)
            text = run.console()
            assert "Can not find SD card" not in text and "[No SD]" not in text, \
                f"run {n} found no card:\n{text[-2000:]}"
            assert run.proc.poll() is None, f"run {n} ended:\n{text[-2000:]}"
            assert unit(root).startswith("recording"), f"run {n}: {unit(root)}"
            sim("ignition", root, "off")
            assert run.wait() == 0, f"run {n} ended with {run.proc.returncode}"
        finally:
            run.kill()
        state = sim("state", root).stdout
        assert state.startswith("unit: shut down"), f"after run {n}:\n{state}"
        assert "power commands: 1 0 2\n" in state, f"after run {n}:\n{state}"
        assert "kavri: not running" in state
        # An orderly end leaves neither Kavri's queues nor the run's host queues nor the card
        # daemon's queue behind.
        out = sim("cleanup", root).stdout
        assert out == "kavri_sim: nothing to remove\n", f"after run {n} cleanup said:\n{out}"
        sim("ignition", root, "on")


def error_blink_and_cleanup(root):
    sim("create", root, "--card-mb", "64")
    sim("eeprom", root, "fault", "fail_reads 1000")
    run = Run(root, 0)
    try:
        wait_for(lambda: unit(root).startswith("error blink"), "the error blink", 60)
    finally:
        run.kill()
    out = sim("cleanup", root).stdout
    assert "kavri_sim: removed Kavri's message queue 1" in out, f"cleanup said:\n{out}"
    assert "removed the host downward queue" in out, f"cleanup said:\n{out}"
    assert sim("cleanup", root).stdout == "kavri_sim: nothing to remove\n"


def fdisk(root):
    r = subprocess.run([os.path.join(root, "bin/fdisk"), "-l", "/dev/mmcblk0"],
                       capture_output=True, text=True, timeout=60)
    return [l.split()[0] for l in r.stdout.splitlines() if l.startswith("/dev/mmcblk0p")]


def card_slots(root):
    sim("create", root, "--card-mb", "64")
    sim("eeprom", root, "set", "auto_rec", "1", "pwr_rst_timer", "0")
    p1 = os.path.join(root, "mnt/mmc0_p1")
    fmt = os.path.join(root, "usr/local/sbin/formatsd.sh")
    refused(["card", root, "insert", "sd"], "the SD card is already in its slot")

    os.makedirs(os.path.join(p1, "DATA/00"))
    with open(os.path.join(p1, "DATA/00/FILE00001.ASF"), "wb") as f:
        f.write(b"a recording")
    sim("card", root, "remove", "sd")
    refused(["card", root, "remove", "sd"], "the SD card is not in its slot")
    assert os.listdir(p1) == [] and os.listdir(os.path.join(root, "mnt/mmc0_p2")) == []
    assert "mmc0" not in sim("state", root).stdout.split("mounts:")[1].splitlines()[0]
    assert fdisk(root) == [], "fdisk lists a card that is out"
    assert subprocess.run([fmt], capture_output=True).returncode == 1, "formatted without a card"

    # Powered up with the card out, Kavri finds none.
    run = Run(root, 0)
    try:
        wait_for(lambda: "Can not find SD card" in run.console() or run.proc.poll() is not None,
                 "the start without a card", 60)
        assert "Found SD Card in mount list" not in run.console()
        sim("ignition", root, "off")
        assert run.wait() == 0, f"the run ended with {run.proc.returncode}"
    finally:
        run.kill()
    sim("ignition", root, "on")

    sim("card", root, "insert", "sd", "--ro")
    assert os.listdir(os.path.join(p1, "DATA/00")) == ["FILE00001.ASF"], "the card came back empty"
    assert fdisk(root) == ["/dev/mmcblk0p1", "/dev/mmcblk0p2"]
    assert subprocess.run([fmt], capture_output=True).returncode == 1, "formatted a write-protected card"
    assert os.path.exists(os.path.join(p1, "DATA/00/FILE00001.ASF"))
    sim("card", root, "remove", "sd")
    sim("card", root, "insert", "sd")
    outside = os.path.join(root, "outside")
    os.makedirs(outside)
    open(os.path.join(outside, "keep"), "w").close()
    os.symlink(outside, os.path.join(p1, "link"))
    assert subprocess.run([fmt], capture_output=True).returncode == 0
    assert os.listdir(p1) == [] and os.path.exists(os.path.join(outside, "keep"))

    sim("card", root, "remove", "microsd")
    sim("card", root, "insert", "microsd", "au", "--mb", "32")
    assert os.path.isdir(os.path.join(root, "mnt/mmc1_p1/PRIVATE/AU"))
    sim("microsd", root, "remove")
    sim("microsd", root, "insert", "docomo", "--new")
    assert os.listdir(os.path.join(root, "mnt/mmc1_p1/PRIVATE")) == ["DOCOMO"], "not a new card"


def fault_files(root):
    return [os.path.join(d, n) for d, _, names in os.walk(os.path.join(root, "dev"))
            for n in names if n.endswith(".faults")]


def refused(args, fragment, env=None):
    """A wrong use: status 2, one line on stderr naming the fault, nothing on stdout."""
    r = sim(*args, check=False, env=env)
    lines = r.stderr.splitlines()
    assert r.returncode == 2, f"kavri_sim {args}: status {r.returncode}\n{r.stdout}{r.stderr}"
    assert len(lines) == 1 and fragment in lines[0] and "kavri_sim --help" in lines[0], \
        f"kavri_sim {args} said {r.stderr!r}, expected one line with {fragment!r}"
    assert r.stdout == "", f"kavri_sim {args} printed {r.stdout!r}"


# Wrong uses: arguments after ROOT (None: no ROOT at all; "NEW": a fresh folder as ROOT;
# "NOBOARD": a folder that is not a board), the words the one-line refusal must hold.
REFUSALS = [
    (None, ["frob"], 'no command "frob"'),
    (None, ["state"], "which board?"),
    ("NOBOARD", ["state"], "is not a board root"),
    ("NOBOARD", ["key", "stop"], "is not a board root"),
    ([], ["state", "x"], 'state takes nothing after ROOT, not "x"'),
    ([], ["create"], "is not empty"),
    ("NEW", ["create", "--card-mb", "16"], '--card-mb takes a size in MB, at least 32, not "16"'),
    ("NEW", ["create", "--card-mb", "64x"], '--card-mb takes a size in MB, at least 32, not "64x"'),
    ("NEW", ["create", "--pwr-rst-timer", "-1"], '--pwr-rst-timer takes a number from 0 to 255'),
    ("NEW", ["create", "--ignition", "maybe"], "--ignition takes on or off"),
    ("NEW", ["create", "--cardmb", "64"], 'no option "--cardmb"'),
    ([], ["run", "--kavr", "x"], 'no option "--kavr"'),
    ([], ["host-cmd"], "no command number"),
    ([], ["host-cmd", "abc"], '"abc" is not a command number'),
    ([], ["host-cmd", "5x"], '"5x" is not a command number'),
    ([], ["host-cmd", "99999999999"], '"99999999999" is not a command number'),
    ([], ["host-cmd", "2147483648"], '"2147483648" is not a command number'),
    ([], ["host-cmd", "1", "abc"], '"abc" is not a parameter'),
    ([], ["host-cmd", "1", ""], '"" is not a parameter'),
    ([], ["host-cmd", "1", "2", "3"], 'not "3"'),
    ([], ["eeprom"], "dump, set or fault"),
    ([], ["eeprom", "frob"], 'no action "frob"'),
    ([], ["eeprom", "dump", "x"], 'not "x"'),
    ([], ["eeprom", "set", "duration"], "pairs of a field name and a value"),
    ([], ["eeprom", "set", "duration", "-5"], 'duration takes a whole number from 0 to 65535, not "-5"'),
    ([], ["eeprom", "set", "duration", "65536"], 'not "65536"'),
    ([], ["eeprom", "set", "duration", "5", "auto_rec", "x"], 'auto_rec takes a whole number'),
    ([], ["eeprom", "set", "nosuch", "1"], 'no field "nosuch"'),
    ([], ["eeprom", "fault", "fail_reads", "lots"], '"lots" is neither a fault'),
    ([], ["eeprom", "fault", "100"], '"100" is neither a fault'),
    ([], ["eeprom", "fault", "slaves"], "slaves takes N, how many slave addresses answer (0 or more), but no number"),
    ([], ["eeprom", "fault", "fail_reads"], "fail_reads takes N, how many reads fail (0 or more), but no number"),
    ([], ["eeprom", "fault", "fail_reads 100", "slaves"], "slaves takes N"),
    ([], ["eeprom", "fault", "fail_writes", "-1"], 'fail_writes takes N, how many writes fail (0 or more), not "-1"'),
    ([], ["eeprom", "fault", "fail_reads", "1", "2"], 'fail_reads takes N, how many reads fail (0 or more), not one more "2"'),
    ([], ["eeprom", "fault", "wrong_read", "3"], 'wrong_read takes ADDR N, a byte address and how many reads of it come back wrong (each 0 or more), not only "3"'),
    ([], ["eeprom", "fault", "wp_stuck", "7"], 'wp_stuck takes 0 or 1, not "7"'),
    ([], ["ignition", "maybe"], '"maybe" is not on or off'),
    ([], ["ignition"], "ignition takes on or off after ROOT"),
    ([], ["supply", "off"], '"off" is not on or lost'),
    ([], ["selector", "top"], '"top" is not high, mid or low'),
    ([], ["key"], "which key?"),
    ([], ["key", "stop", "--hld"], '"--hld" is not --hold'),
    ([], ["key", "stop", "--hold", "extra"], 'not "extra"'),
    ([], ["key", ""], 'no key ""'),
    ([], ["key", "stop+"], 'no key ""'),
    ([], ["key", "+event"], 'no key ""'),
    ([], ["release", "stop"], 'not "stop"'),
    ([], ["wait"], "for which state?"),
    ([], ["wait", "asleep"], '"asleep" is not a state'),
    ([], ["wait", "idle", "--timeout", "x"], '--timeout takes seconds'),
    ([], ["wait", "idle", "5"], '"5" is not --timeout S'),
    ([], ["wait", "idle", "--timeout"], "--timeout takes seconds from 1 to 86400"),
    ([], ["wait", "idle", "--timeout", "5", "x"], 'not "x"'),
    ([], ["cleanup", "all"], 'not "all"'),
    ([], ["setup-ini"], "one FILE (or -)"),
    ([], ["screen"], "one OUT.png"),
    ([], ["gps"], "one NMEA FILE"),
    ([], ["gsensor", "a.csv", "b.csv"], 'not "b.csv"'),
    ([], ["gps", "/nonexistent/drive.nmea"], 'cannot read "/nonexistent/drive.nmea"'),
    ([], ["gsensor", "/nonexistent/knock.csv"], 'cannot read "/nonexistent/knock.csv"'),
    ([], ["gsensor", "{files}/letters.csv"], 'letters.csv line 3: y "x9" is not a whole number'),
    ([], ["gsensor", "{files}/range.csv"], 'range.csv line 1: z "200" is not from -128 to 127'),
    ([], ["gsensor", "{files}/columns.csv"], "columns.csv line 1: 3 columns"),
    ([], ["gsensor", "{files}/backwards.csv"], 'backwards.csv line 2: time "5" is before the time of the sample before (10)'),
    ([], ["gsensor", "{files}/flags.csv"], 'flags.csv line 1: flags "-1" is not from 0 to 4294967295'),
    ([], ["setup-ini", "/nonexistent/setup.ini"], 'cannot read "/nonexistent/setup.ini"'),
    ([], ["screen", "/nonexistent/screen.png"], 'no folder "/nonexistent"'),
    ([], ["run", "--kavri"], "--kavri takes the Kavri program"),
    ([], ["run", "--kavri", "/nonexistent/kavri"], 'cannot run "/nonexistent/kavri"'),
    ("NEW", ["create", "--viewer-package", "/nonexistent.tar"], 'cannot read "/nonexistent.tar"'),
    ("NEW", ["create", "--viewer-package"], "--viewer-package takes the viewer's tar archive"),
    ([], ["card"], "insert, remove or panic?"),
    ([], ["card", "eject", "sd"], '"eject" is not insert, remove or panic'),
    ([], ["card", "insert"], "which card?"),
    ([], ["card", "insert", "cf"], '"cf" is not sd or microsd'),
    ([], ["card", "insert", "sd", "--mb", "16"], "--mb takes a size in MB, at least 32"),
    ([], ["card", "insert", "sd", "--mb"], "--mb takes a size in MB"),
    ([], ["card", "insert", "sd", "--mb", "64x"], 'not "64x"'),
    ([], ["card", "insert", "microsd", "nokia"], '"nokia" is not docomo, au, softbank or none'),
    ([], ["card", "insert", "sd", "docomo"], 'no option "docomo"'),
    ([], ["card", "insert", "sd", "--new", "--card", "sd-1"], "--card puts a kept card back"),
    ([], ["card", "remove", "sd", "--keep"], '"--keep" is not --discard'),
    ([], ["card", "remove", "sd", "--discard", "extra"], 'not "extra"'),
    ([], ["card", "insert", "sd", "--new", "--unformatted"], "--new or --unformatted, not both"),
    ([], ["card", "insert", "sd", "--card"], "--card takes the name of a kept card"),
    ([], ["card", "insert", "sd"], "the SD card is already in its slot"),
    ([], ["card", "insert", "microsd", "docomo"], "the microSD is already in its slot"),
    ([], ["card", "panic", "sd", "x"], 'not "x"'),
    ([], ["microsd"], "insert CARRIER or remove?"),
    ([], ["microsd", "insert"], "which carrier?"),
    ([], ["microsd", "eject"], '"eject" is not insert or remove'),
] + [
    # A wrong time scale is refused by every command rather than taken as real time.
    ([], [command], f'KAVRI_TIME_SCALE takes a whole number from 1 to 1000 (how many times faster board time '
                    f'runs), not "{scale}"', {"KAVRI_TIME_SCALE": scale})
    for command, scale in (("state", "abc"), ("state", "-4"), ("cleanup", "0"), ("state", "1001"),
                           ("state", "4s"), ("state", "+4"))
] + [
    ([], ["host-cmd", "0"], f'KAVRI_HOST_ACK_WAIT takes a whole number of seconds from 1 to 3600, not "{wait}"',
     {"KAVRI_HOST_ACK_WAIT": wait})
    for wait in ("0", "3601", "5s", "-1")
]

# The G-sensor files of the refusals above ({files}: their folder): each wrong in one line.
GSENSOR_FILES = {
    "letters.csv": "time_ms,x,y,z\n0,1,2,3\n10,1,x9,3\n",
    "range.csv": "0,1,2,200\n",
    "columns.csv": "0,1,2\n",
    "backwards.csv": "10,0,0,0\n5,0,0,0\n",
    "flags.csv": "0,0,0,0,-1\n",
}


def refusals(root):
    sim("create", root, "--card-mb", "64")
    before = sim("eeprom", root, "dump").stdout
    with open(os.path.join(root, "proc/mounts")) as f:
        mounts = f.read()
    fresh = os.path.join(root, "sim", "fresh")
    files = os.path.join(root, "sim", "files")
    os.makedirs(files)
    for name, text in GSENSOR_FILES.items():
        with open(os.path.join(files, name), "w") as f:
            f.write(text)
    for where, args, fragment, *env in REFUSALS:
        args = [a.replace("{files}", files) for a in args]
        if where is None:
            full = args[:1]
        elif where == "NEW":
            full = [args[0], fresh, *args[1:]]
        elif where == "NOBOARD":
            full = [args[0], os.path.join(root, "sim"), *args[1:]]
        else:
            full = [args[0], root, *args[1:]]
        refused(full, fragment, *env)
        assert not os.path.exists(fresh) or os.listdir(fresh) == [], \
            f"{args} left {os.listdir(fresh)} behind"
    assert sim("eeprom", root, "dump").stdout == before, "a refused command changed the EEPROM"
    with open(os.path.join(root, "proc/mounts")) as f:
        assert f.read() == mounts, "a refused command changed the cards"
    assert fault_files(root) == [], "a refused fault was stored"
    assert not os.path.exists(os.path.join(root, "sim", "gsensor", "play")), "a refused G-sensor file was played"
    # A refused create leaves the folder as it was, so that it can be used again.
    sim("create", fresh, "--card-mb", "32")

    # The EEPROM's faults are taken word by word: one fault and its value, quoted or not.
    for args in (["fail_reads", "100"], ["fail_reads 100"], ["fail_reads", "100", "wrong_read", "3", "2"]):
        sim("eeprom", root, "fault", *args)
        found = fault_files(root)
        assert len(found) == 1, found
        with open(found[0]) as f:
            text = f.read()
        want = "fail_reads 100\n" + ("wrong_read 3 2\n" if "wrong_read" in args else "")
        assert text == want, f"eeprom fault {args} stored {text!r}"
    sim("eeprom", root, "fault", "slaves 0", "wp_stuck", "1", "wrong_read 0 2147483647")
    with open(fault_files(root)[0]) as f:
        assert f.read() == "slaves 0\nwp_stuck 1\nwrong_read 0 2147483647\n"
    sim("eeprom", root, "fault")
    sim("eeprom", root, "set", "duration", "65535", "auto_rec", "0")
    assert "duration 65535\n" in sim("eeprom", root, "dump").stdout

    # The G-sensor's numbers are decimal, a leading zero included; flags also hexadecimal.
    with open(os.path.join(files, "zeros.csv"), "w") as f:
        f.write("time_ms,x,y,z,flags\n010,010,-09,+7,0x1004\n0020, 08 ,0,-0,010\n")
    sim("gsensor", root, os.path.join(files, "zeros.csv"))
    with open(os.path.join(root, "sim", "gsensor", "play")) as f:
        played = f.read().splitlines()[1:]
    assert played == ["10 10 -9 7 4100", "20 8 0 0 10"], f"the G-sensor was handed {played}"


def unwritable_board(root):
    """A board the user may not write: every command that changes it fails (status 1) in one line
    naming the board file it could not write, and changes nothing. As root the commands run as
    nobody, otherwise on a board made read-only."""
    sim("create", root, "--card-mb", "64", "--no-microsd")
    sim("eeprom", root, "fault", "fail_reads", "0")
    dump = sim("eeprom", root, "dump").stdout
    port = os.path.join(root, "proc/driver/input")
    with open(port) as f:
        keys = f.read()
    how = {}
    if os.geteuid() == 0:
        os.chmod(root, 0o755)  # nobody may look in, not write
        how = dict(user=65534, group=65534, extra_groups=[])
    else:
        for d, _, names in os.walk(root):
            for n in names:
                if not os.path.islink(os.path.join(d, n)):
                    os.chmod(os.path.join(d, n), 0o444)
            os.chmod(d, 0o555)
    try:
        for args, path in ((["key", "stop"], "proc/driver/input"), (["key", "up", "--hold"], "proc/driver/input"),
                           (["release"], "proc/driver/input"), (["selector", "low"], "proc/driver/input"),
                           (["ignition", "off"], "proc/driver/power"),
                           (["eeprom", "set", "duration", "7"], "dev/i2c"),
                           (["eeprom", "fault", "fail_writes", "3"], "dev/i2c"), (["eeprom", "fault"], "dev/i2c")):
            r = sim(args[0], root, *args[1:], check=False, **how)
            lines = r.stderr.splitlines()
            assert r.returncode == 1 and len(lines) == 1 and "kavri_sim: cannot " in lines[0] and \
                os.path.join(root, path) in lines[0] and r.stdout == "", \
                f"kavri_sim {args} on a board it may not write: {r.returncode} {r.stdout!r} {r.stderr!r}"
    finally:
        if not how:
            for d, _, names in os.walk(root):
                os.chmod(d, 0o755)
    assert sim("eeprom", root, "dump").stdout == dump, "the EEPROM changed"
    with open(port) as f:
        assert f.read() == keys, "the key port changed"
    with open(fault_files(root)[0]) as f:
        assert f.read() == "fail_reads 0\n", "the EEPROM's faults changed"


def kept_cards(root):
    """No command deletes a card's recordings without --discard."""
    sim("create", root, "--card-mb", "64", "--no-microsd")
    p1 = os.path.join(root, "mnt/mmc0_p1")

    def record(name):
        os.makedirs(os.path.join(p1, "DATA/00"), exist_ok=True)
        with open(os.path.join(p1, "DATA/00", name), "wb") as f:
            f.write(name.encode())

    def on_card():
        folder = os.path.join(p1, "DATA/00")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def cards_out():
        line = [l for l in sim("state", root).stdout.splitlines() if l.startswith("cards out: ")]
        assert len(line) == 1, "state does not list the cards taken out"
        return line[0][len("cards out: "):]

    record("FILE00001.ASF")
    # Over a board: refused, nothing touched; --force makes it again and keeps the card's files.
    refused(["create", root], "is not empty")
    sim("create", root, "--card-mb", "64", "--no-microsd", "--force")
    assert on_card() == ["FILE00001.ASF"], "create --force lost the card's files"

    assert cards_out() == "none"
    sim("card", root, "remove", "sd")
    assert cards_out() == "sd-1 (SD card, 64 MB)", cards_out()
    refused(["card", root, "insert", "sd", "--card", "sd-9"], 'no kept SD card "sd-9" (kept: sd-1)')
    refused(["card", root, "insert", "sd", "--card", ""], 'no kept SD card "" (kept: sd-1)')
    sim("card", root, "insert", "sd", "--new")
    assert on_card() == [], "not a new card"
    record("FILE00002.ASF")
    sim("card", root, "remove", "sd")
    sim("card", root, "insert", "sd", "--unformatted", "--mb", "128")
    sim("card", root, "remove", "sd")
    assert cards_out() == "sd-1 (SD card, 64 MB), sd-2 (SD card, 64 MB), sd-3 (SD card, 128 MB)", cards_out()
    # Without options the card taken out last comes back; --card names another.
    sim("card", root, "insert", "sd")
    assert on_card() == [] and fdisk(root) == ["/dev/mmcblk0p1"], "not the unformatted card"
    sim("card", root, "remove", "sd")
    sim("card", root, "insert", "sd", "--card", "sd-1")
    assert on_card() == ["FILE00001.ASF"], "the first card lost its recording"
    assert fdisk(root) == ["/dev/mmcblk0p1", "/dev/mmcblk0p2"]
    assert cards_out() == "sd-2 (SD card, 64 MB), sd-3 (SD card, 128 MB)", cards_out()
    sim("card", root, "remove", "sd", "--discard")
    assert cards_out() == "sd-2 (SD card, 64 MB), sd-3 (SD card, 128 MB)", "the discarded card is listed"
    sim("card", root, "insert", "sd", "--card", "sd-2")
    assert on_card() == ["FILE00002.ASF"], "the second card lost its recording"


def state_words(root):
    """The unit's state in words, waited for with `wait`."""
    sim("create", root, "--card-mb", "64", "--no-microsd")
    sim("eeprom", root, "set", "duration", "5", "auto_rec", "0", "pwr_rst_timer", "0")
    run = Run(root, 0)
    try:
        def wait(state):
            r = sim("wait", root, state, "--timeout", "60", check=False)
            assert r.returncode == 0 and r.stdout.startswith(f"unit: {state}"), \
                f"wait {state}: {r.returncode} {r.stdout}{r.stderr}\n{run.console()[-2000:]}"
        wait("recording")
        sim("key", root, "stop")
        wait("idle")
        sim("key", root, "sel")
        wait("file list")
        wait("preview")
        sim("key", root, "stop")
        wait("idle")
        sim("host-cmd", root, "54")
        wait("clock menu")
        sim("key", root, "stop")
        wait("idle")
        sim("host-cmd", root, "0")
        assert run.wait() == 0
        wait("ended on the host's command")
    finally:
        run.kill()
    sim("cleanup", root)

    # The supply lost: the latch is held for the power-reset timer (long here), then the power
    # goes (the run is killed) while it is still held.
    sim("eeprom", root, "set", "pwr_rst_timer", "200")
    run = Run(root, 1)
    try:
        sim("wait", root, "recording", "--timeout", "60")
        sim("supply", root, "lost")
        sim("wait", root, "waiting for the power to go", "--timeout", "60")
    finally:
        run.kill()
    assert unit(root).startswith("stopped without shutting down"), unit(root)
    r = sim("wait", root, "idle", "--timeout", "1", check=False)
    assert r.returncode == 1 and "not idle" in r.stderr, r


def kavris(root):
    """The Kavri processes working on the board: those whose folder is the board root."""
    root = os.path.realpath(root)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/cwd") == root and \
                    os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "kavri":
                found.append(int(pid))
        except OSError:
            pass  # gone meanwhile, or a zombie
    return found


def one_run_per_board(root):
    """Four runs started at once on one board: one runs Kavri, the other three are refused in
    one line; while it runs a second run and `create --force` are refused and change nothing.
    Kavri killed by its pid (the power going) frees the board for the next round."""
    sim("create", root, "--card-mb", "64", "--no-microsd")
    sim("eeprom", root, "set", "duration", "5", "auto_rec", "1", "pwr_rst_timer", "0")
    dump = sim("eeprom", root, "dump").stdout
    # A kavri_sim holding the whole board (powering it up before Kavri starts, or making it) is
    # named as such: killing the pid named in the refusal ends that kavri_sim, not a Kavri.
    fd = os.open(os.path.join(root, "sim", "board.lock"), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 2, 0)
        refused(["run", root], f"the board is in use: kavri_sim (pid {os.getpid()}) has it")
    finally:
        os.close(fd)
    for n in range(8):
        runs = [Run(root, f"{n}-{k}") for k in range(4)]
        try:
            wait_for(lambda: sum(r.proc.poll() is not None for r in runs) >= 3,
                     f"round {n}: three of the four runs refused", 60)
            for r in runs:
                if r.proc.poll() is None:
                    continue
                lines = r.console().splitlines()
                assert r.proc.returncode == 2 and len(lines) == 1 and \
                    "the board is in use" in lines[0] and "kavri_sim --help" in lines[0], \
                    f"round {n}: a run ended with {r.proc.returncode}: {lines}"
            pid_file = os.path.join(root, "sim", "kavri.pid")
            wait_for(lambda: os.path.exists(pid_file) and kavris(root) != [], f"round {n}: Kavri", 60)
            with open(pid_file) as f:
                pid = int(f.read())
            assert kavris(root) == [pid], f"round {n}: Kavri processes {kavris(root)}, pid file {pid}"
            if n == 0:
                refused(["run", root], f"the board is in use: Kavri runs on it (pid {pid})")
                refused(["create", root, "--card-mb", "64", "--force"],
                        f"the board is in use: Kavri runs on it (pid {pid})")
                assert sim("eeprom", root, "dump").stdout == dump, "create --force reset the EEPROM"
                assert os.path.isdir(os.path.join(root, "sys/bus/mmc/devices/mmc0:0001"))
            os.kill(pid, signal.SIGKILL)  # the power goes
            (survivor,) = [r for r in runs if r.proc.poll() is None or r.proc.returncode != 2]
            assert survivor.wait() == 128 + signal.SIGKILL, f"round {n}: {survivor.proc.returncode}"
        finally:
            for r in runs:
                r.kill()
        sim("cleanup", root)
    assert kavris(root) == [] and "kavri: not running" in sim("state", root).stdout


def unanswered_host_command(root):
    """Kavri without the host queue ids: a command is an error after 5 s and taken back."""
    sim("create", root, "--card-mb", "64", "--no-microsd")
    sim("eeprom", root, "set", "auto_rec", "1", "pwr_rst_timer", "0")
    path = os.path.join(root, "sim", "console-0.txt")
    out = open(path, "w")
    proc = subprocess.Popen([SIM, "run", root, "--"], env=ENV, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        sim("wait", root, "idle", "--timeout", "60")
        default_wait = {k: v for k, v in ENV.items() if k != "KAVRI_HOST_ACK_WAIT"}
        r = subprocess.run([SIM, "host-cmd", root, "0"], env=default_wait, capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 1 and "no acknowledgement of host command 0 within 5 s" in r.stderr \
            and "taken back" in r.stderr, r
        assert proc.poll() is None, "Kavri ended"
        sim("ignition", root, "off")
        assert proc.wait(timeout=120) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        out.close()


def read_only_microsd(root):
    """A write-protected microSD takes no export: the board refuses writes under a read-only
    mount, as the kernel would."""
    sim("create", root, "--card-mb", "64", "--no-microsd")
    sim("eeprom", root, "set", "duration", "5", "auto_rec", "0", "pwr_rst_timer", "0")
    run = Run(root, 0)
    try:
        wait_for(lambda: run.console().count("AM : Next File is") >= 3, "three recordings", 60)
        sim("key", root, "stop")
        sim("wait", root, "idle", "--timeout", "60")
        sim("host-cmd", root, "53", "3")
        sim("card", root, "insert", "microsd", "docomo", "--ro")
        wait_for(lambda: "Failed to create the directory" in run.console(), "the refused export", 60)
        card = os.path.join(root, "mnt/mmc1_p1")
        made = sorted(os.path.relpath(os.path.join(d, n), card)
                      for d, dirs, files in os.walk(card) for n in dirs + files)
        assert made == ["PRIVATE", "PRIVATE/DOCOMO"], f"written onto a write-protected card: {made}"
        sim("ignition", root, "off")
        assert run.wait() == 0
    finally:
        run.kill()


def main():
    roots = []
    try:
        check_help()
        print("ok   help and key names")
        for case in (refusals, unwritable_board, one_run_per_board, kept_cards, drive_twice, error_blink_and_cleanup, card_slots,
                     state_words, unanswered_host_command, read_only_microsd):
            root = tempfile.mkdtemp(prefix="kavri-tool-")
            roots.append(root)
            case(root)
            print(f"ok   {case.__name__}")
        return 0
    except Exception as e:
        print(f"FAIL simulator tool: {e}\n{traceback.format_exc()}")
        return 1
    finally:
        for root in roots:
            sim("cleanup", root, check=False)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
