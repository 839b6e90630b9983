"""What the checks of our files against outside tools (ffprobe, ffmpeg, GStreamer, mediainfo)
have in common: a skip when a tool is missing, running a tool, collecting failed checks so that
one run reports all of them, a temporary folder, and a main that turns a Failure into a failed
test.
"""

import shutil
import subprocess
import sys
import tempfile

SKIP = 77  # ctest SKIP_RETURN_CODE


class Failure(Exception):
    pass


class Checks:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self, name):
        self.name = name
        self.failed = []
        self.passed = 0

    def expect(self, cond, what):
        if cond:
            self.passed += 1
        else:
            self.failed.append(what)
            print(f"FAIL: {what}", flush=True)
        return cond

    def equal(self, got, want, what):
        return self.expect(got == want, f"{what}: got {got!r}, want {want!r}")

    def finish(self):
        if self.failed:
            print(f"{self.name}: {len(self.failed)} check(s) failed, {self.passed} passed")
            sys.exit(1)
        print(f"{self.name}: all {self.passed} checks passed")
        sys.exit(0)


def need(*programs):
    """Skips the test when one of the programs is not installed."""
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        print(f"SKIPPED: not installed: {' '.join(missing)}")
        sys.exit(SKIP)


def run(cmd, timeout=60, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise Failure(f"command failed ({r.returncode}): {' '.join(map(str, cmd))}\n"
                      f"{r.stderr.decode(errors='replace')[-3000:]}")
    return r


class TempDir:
    def __init__(self, keep=False, prefix="kavri_ext_"):
        self.keep = keep
        self.prefix = prefix

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix=self.prefix)
        return self.path

    def __exit__(self, *exc):
        if self.keep:
            print(f"kept {self.path}")
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def run_main(main):
    """Runs a test's main; a Failure raised outside its checks fails the test with its text."""
    try:
        main()
    except Failure as e:
        print(f"FAIL: {e}")
        sys.exit(1)
