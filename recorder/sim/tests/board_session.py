"""A simulated board session for the end-to-end tests: a board root made with kavri_sim, Kavri
run on it in the background with its console in <root>/sim/console.txt, and the board driven
through kavri_sim (keys, ignition, cards, ...).

    with Board(sim_path, "kavri-cards-", scale=4) as b:
        b.create("--card-mb", "64")
        b.eeprom(duration=5, auto_rec=0)
        b.start()
        b.wait_for("AM : Next File is", count=2)
        b.sim("key", "stop")
        b.ignition_off()            # waits for Kavri to end, returns its exit status

Waits are on conditions (console lines, files, the main loop's answers), never on a stretch of
real time: a loaded machine only makes them slower. Their time limits only catch a hang (HANG
seconds unless given: a sanitized Kavri on two busy cores takes its time).

Leaving the block kills a Kavri that still runs, removes the board's queues and the board's
folder (kept with KAVRI_KEEP_BOARD=1); an exception prints the end of the console first.
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time

# How long a wait may take before it is taken for a hang.
HANG = 120
RECORDING = re.compile(r"^(FILE|SAVE)\d{5}\.ASF$")
# The panel keys: input event code and key port bit (stop, event, sel, up, down).
KEY_CODES = [(2, 0x01), (3, 0x02), (4, 0x04), (5, 0x08), (6, 0x10)]
KEY_BITS = 0x1F


def queue_key(path, proj):
    """The key a simulated board gives the queue of a key file: proj in the top byte, then 24
    bits of the FNV-1a hash of the file's real path."""
    h = 2166136261
    for b in os.path.realpath(path).encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return ((proj & 0xFF) << 24) | (h & 0xFFFFFF)


class Board:
    def __init__(self, sim_path, prefix="kavri-", scale=4, env=None):
        self.sim_path = os.path.abspath(sim_path)
        self.env = dict(os.environ)
        # The board's own root and no watchdog (a fatal log line would end Kavri) unless asked.
        for name in ("KAVRI_BOARD_ROOT", "WDT_ENABLE"):
            self.env.pop(name, None)
        self.scale = scale  # board seconds per real second
        # A host command waits for its acknowledgement far longer than any pass of the main loop
        # takes on a slow machine.
        self.env.update(KAVRI_TIME_SCALE=str(scale), KAVRI_HOST_ACK_WAIT=str(HANG // 2), **(env or {}))
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.proc = None
        self.out = None

    # ---- the board and kavri_sim ----

    def path(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel, mode="r"):
        with open(self.path(rel), mode) as f:
            return f.read()

    def sim(self, *args, check=True, stdin=None):
        """kavri_sim COMMAND ROOT ARGS...; the completed process (raises on failure unless
        check is False). Bytes on `stdin` give bytes out."""
        r = subprocess.run([self.sim_path, args[0], self.root, *args[1:]], env=self.env,
                           input=stdin, capture_output=True, text=not isinstance(stdin, bytes),
                           timeout=HANG)
        if check and r.returncode != 0:
            raise AssertionError(f"kavri_sim {' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
        return r

    def create(self, *args):
        self.sim("create", *args)

    def eeprom(self, **fields):
        """Stores fields of the settings record (pwr_rst_timer 0 unless given; a field given as
        None keeps what the board holds). Nothing left to store: nothing done."""
        fields = {k: v for k, v in {"pwr_rst_timer": 0, **fields}.items() if v is not None}
        if fields:
            self.sim("eeprom", "set", *[str(x) for kv in fields.items() for x in kv])

    def eeprom_dump(self, check=True):
        """The stored settings record: field name -> value as text (None when the board has
        no record and check is False)."""
        r = self.sim("eeprom", "dump", check=check)
        if r.returncode != 0:
            return None
        return dict(l.split()[:2] for l in r.stdout.splitlines() if len(l.split()) >= 2)

    def lines(self, rel):
        """The words of a board file; none when it does not exist."""
        try:
            return self.read(rel).split()
        except FileNotFoundError:
            return []

    def power_commands(self):
        """What was written to the power driver since power-up (1 latch on, 0 latch off, 2
        board reset)."""
        return self.lines("proc/driver/power.commands")

    def unmounts(self):
        return self.lines("proc/mounts.unmounts")

    def state(self):
        return self.sim("state").stdout

    def journal(self):
        """What the board's stand-in programs were asked (date, hwclock, formatsd.sh, ...)."""
        return self.read("sim/shell.journal")

    def log_records(self):
        """The system log lines Kavri sent through log_record."""
        return self.read("sim/log_record.journal")

    # ---- Kavri ----

    def start(self, kavri=None, args=None):
        """kavri_sim run in the background (Kavri from `kavri` when given, its command line
        `args` when given)."""
        if self.out is not None:
            self.out.close()
        cmd = [self.sim_path, "run", self.root]
        if kavri:
            cmd += ["--kavri", os.path.abspath(kavri)]
        if args is not None:
            cmd += ["--", *args]
        self.out = open(self.path("sim/console.txt"), "w")
        self.proc = subprocess.Popen(cmd, env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def console(self):
        if self.out is not None:
            self.out.flush()
        try:
            with open(self.path("sim/console.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def mark(self):
        """A place in the console; wait_for(..., since=mark) counts only what came after it."""
        return len(self.console())

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_until(self, predicate, what, seconds=HANG, poll=0.05):
        """Waits until predicate() is true, asking every `poll` seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate():
                return
            time.sleep(poll)
        raise AssertionError(f"{what} did not happen within {seconds} s")

    def wait_for(self, text, count=1, seconds=HANG, since=0):
        """Waits until the console holds `text` `count` times (after `since`); fails at once
        when Kavri ended before."""
        end = time.monotonic() + seconds
        while True:
            if self.console()[since:].count(text) >= count:
                return
            if not self.running():
                if self.console()[since:].count(text) >= count:
                    return
                raise AssertionError(f"Kavri ended before console line {text!r} (x{count})")
            if time.monotonic() > end:
                raise AssertionError(f"console line {text!r} (x{count}) did not come within {seconds} s")
            time.sleep(0.05)

    def key(self, *names):
        self.sim("key", "+".join(names))

    def press(self, key, taken_as):
        """Presses `key` and waits until the main loop took it: its line `taken_as` (the key
        command: REC, STOP, SELECT, UP, DOWN, ...). Keys pressed faster than the main loop
        takes them would be one press."""
        m = self.mark()
        self.key(key)
        self.wait_until(lambda: taken_as in self.console()[m:].splitlines(),
                        f"key {key} taken as {taken_as}")

    def release_keys(self):
        """Releases every key held, as `kavri_sim release` does (the key port's key bits
        cleared, then a release event for each key that was held), from this process: a hold
        the unit times in board time (STOP+SEL released within 2 s) cannot wait for a tool
        start, which takes most of a second under the sanitizers on a loaded machine."""
        port = self.path("proc/driver/input")
        with open(port) as f:
            held = int(f.read().strip() or "0", 16)
        with open(port + ".new", "w") as f:
            f.write(f"{held & ~KEY_BITS:08X}\n")
        os.rename(port + ".new", port)
        try:
            fd = os.open(self.path("dev/input/event0"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return  # nobody listens: only the port changed
        try:
            now = time.time()
            for code, bit in KEY_CODES:
                if held & bit:
                    os.write(fd, struct.pack("<IIHHi", int(now), int(now % 1 * 1e6), 1, code, 0))
        finally:
            os.close(fd)

    def main_loop_pass(self):
        """Returns once every step of the main loop's pass ran after the call: host command 40
        is answered by the main loop, one command a pass, so the pass that answers the first
        ends before the second is answered."""
        self.sim("host-cmd", "40")
        self.sim("host-cmd", "40")

    def runs_on_after_ignition_off(self, board_seconds=2):
        """The ignition goes off while Kavri must hold where it is (waiting for the supply to
        drop, halted): true when Kavri took the ignition event and still runs `board_seconds`
        of board time later."""
        m = self.mark()
        self.sim("ignition", "off")
        self.wait_for("Kavri : Debug :: Found ACC_IN Event [0]", since=m)
        try:
            self.proc.wait(timeout=board_seconds / self.scale)
        except subprocess.TimeoutExpired:
            return True
        return False

    def ignition_off(self, seconds=HANG):
        """The ignition goes off; waits for Kavri to end and returns its exit status."""
        self.sim("ignition", "off")
        return self.wait_end(seconds)

    def cut(self):
        """The power goes: kavri_sim run and Kavri under it end at once (SIGKILL). Returns once
        Kavri has ended too: killed with the run, it may end after it, and the board takes no
        run before."""
        kavri = children(self.proc.pid)
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        for pid in kavri:
            self.wait_until(lambda: ended(pid), f"Kavri (pid {pid}) ending", poll=0.01)

    def wait_end(self, seconds=HANG):
        self.proc.wait(timeout=seconds)
        return self.proc.returncode

    # ---- what is on the SD card ----

    def record_files(self, files=3):
        """A new board with a 64 MB card and no microSD records `files` 5-second files, then
        STOP takes it back to IDLE."""
        self.create("--card-mb", "64", "--no-microsd")
        self.eeprom(duration=5, auto_rec=0)
        self.start()
        self.wait_for("AM : Next File is", count=files + 1)
        self.key("stop")
        self.wait_for("AppState rec -> idle")

    def recordings(self):
        """name -> size in bytes of every recording on the card; each must be in the folder
        its number names (DATA/01 for FILE01234.ASF)."""
        found = {}
        data = self.path("mnt/mmc0_p1/DATA")
        if not os.path.isdir(data):
            return found
        for folder in sorted(os.listdir(data)):
            path = os.path.join(data, folder)
            if not os.path.isdir(path):
                continue
            for name in os.listdir(path):
                if RECORDING.match(name):
                    assert name[4:6] == folder, f"{name} is in DATA/{folder}"
                    found[name] = os.path.getsize(os.path.join(path, name))
        return found

    def index(self):
        """(entries, trailer) of the card's index file; entries as dicts (name, size KB, time,
        lock), newest first."""
        data = self.read("mnt/mmc0_p2/DATA/.INDEXFILE2", "rb").decode("latin-1")
        body_end = len(data) - len(data) % 46
        body, trailer = data[:body_end], data[body_end:]
        entries = []
        for i in range(0, len(body), 46):
            line = body[i:i + 46]
            assert line[45] == "\n", f"index line {i // 46} is not 46 bytes: {line!r}"
            entries.append({"name": line[0:13].rstrip(), "size": int(line[14:21]),
                            "time": int(line[22:32]), "lock": int(line[44])})
        return entries, trailer

    # ---- the end ----

    def close(self, failed=False):
        if failed:
            print("---- console (end) ----")
            print("\n".join(self.console().splitlines()[-80:]))
        if self.running():
            self.cut()
        if self.out is not None:
            self.out.close()
            self.out = None
        subprocess.run([self.sim_path, "cleanup", self.root], env=self.env, capture_output=True)
        if os.environ.get("KAVRI_KEEP_BOARD"):
            print(f"board kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.close(failed=kind is not None)
        return False


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


def ended(pid):
    """Whether a process has ended: gone, or a zombie whose threads have all ended (so that its
    files and locks are let go)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
    except FileNotFoundError:
        return True
    return status["State"].split()[0] in ("Z", "X") and int(status["Threads"]) <= 1


def run_case_table(run_case, cases, what, workers=4):
    """Runs `run_case` on each case, four boards at a time; each answer is (name, None) or
    (name, what went wrong). Prints one line a case and the count; the exit status."""
    import concurrent.futures

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(run_case, cases))
    for name, error in results:
        print(f"ok   {name}" if error is None else f"FAIL {name}: {error}")
    passed = sum(1 for _, e in results if e is None)
    print(f"{passed}/{len(results)} {what} cases passed")
    return 0 if passed == len(results) else 1
