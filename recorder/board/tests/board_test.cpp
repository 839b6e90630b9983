// The board layer: path mapping, running outside programs, time scale, exit, power driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_clock.h"
#include "board_exit.h"
#include "board_path.h"
#include "board_power.h"
#include "board_shell.h"
#include "test_files.h"

namespace {

// Unlike BoardDevices this fixture makes no folders; its Write makes the parent folders for each
// file.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kavri-board-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        ::setenv(kBoardRootEnv, root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(kBoardRootEnv);
        RemoveTree(root_);
    }
    // The mode is set after writing so the file gets it whatever the umask. Scripts need 0755 for
    // BoardRun to run them.
    void Write(const std::string& board_path, const std::string& content, mode_t mode = 0644) {
        const std::string path = root_ + board_path;
        MakeDirs(path.substr(0, path.rfind('/')));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
    }
    std::string root_;
};

// ---- path mapper ----

struct PathCase {
    const char* in;
    // Only a leading "@" is expanded, by Expand below.
    const char* out;  // "@" stands for the board root
};

// With root "/tmp/sim-root", "@/dev/fb0" becomes "/tmp/sim-root/dev/fb0"; patterns without a
// leading "@" come back unchanged.
std::string Expand(const char* pattern, const std::string& root) {
    std::string s(pattern);
    if (!s.empty() && s[0] == '@') s = root + s.substr(1);
    return s;
}

// Mapping goes by whole leading folders: /devices/x, /var/tmpfoo and /usr/localx stay as given.
// /tmp is a board tree, yet paths already under the root are left alone, which makes mapping
// idempotent.
TEST(BoardPathTable, MapsTheBoardTreesOnly) {
    const std::string root = "/tmp/sim-root";
    const PathCase cases[] = {
        {"/dev/fb0", "@/dev/fb0"},
        {"/dev", "@/dev"},
        {"/dev/input/event0", "@/dev/input/event0"},
        {"/proc/driver/power", "@/proc/driver/power"},
        {"/sys/class/leds/LED3/trigger", "@/sys/class/leds/LED3/trigger"},
        {"/mnt/mmc0_p1/setup.ini", "@/mnt/mmc0_p1/setup.ini"},
        {"/var/tmp/msgque1", "@/var/tmp/msgque1"},
        {"/tmp/printque", "@/tmp/printque"},
        {"/usr/local/sbin/log_record", "@/usr/local/sbin/log_record"},
        {"/usr/local/font/osd_font.ttf", "@/usr/local/font/osd_font.ttf"},
        {"/flashapp/ViewerApp.tar", "@/flashapp/ViewerApp.tar"},
        {"/bin/umount", "@/bin/umount"},
        {"/sbin/hwclock", "@/sbin/hwclock"},
        {"/usr/bin/tar", "@/usr/bin/tar"},
        // Not board trees, or only a name that begins alike.
        {"/devices/x", "/devices/x"},
        {"/process", "/process"},
        {"/var/log/syslog", "/var/log/syslog"},
        {"/var/tmpfoo", "/var/tmpfoo"},
        {"/usr/share/fonts/a.ttf", "/usr/share/fonts/a.ttf"},
        {"/usr/localx", "/usr/localx"},
        {"/home/user/fixture.asf", "/home/user/fixture.asf"},
        {"/", "/"},
        // Relative paths stay relative.
        {"./formatsd.sh", "./formatsd.sh"},
        {"DATA/x.asf", "DATA/x.asf"},
        {"", ""},
        // Already inside the root: mapping twice changes nothing.
        {"/tmp/sim-root/dev/fb0", "/tmp/sim-root/dev/fb0"},
        {"/tmp/sim-root", "/tmp/sim-root"},
    };
    // Trailing slashes on the root are stripped, so all three spellings give "/tmp/sim-root".
    for (const char* env_root : {"/tmp/sim-root", "/tmp/sim-root/", "/tmp/sim-root//"}) {
        ::setenv(kBoardRootEnv, env_root, 1);
        EXPECT_EQ(BoardRoot(), root);
        for (const PathCase& c : cases) {
            EXPECT_EQ(BoardPath(c.in), Expand(c.out, root)) << c.in << " with root " << env_root;
        }
    }
    // On the board (no root, an empty one or "/"), every path passes unchanged.
    for (const char* env_root : {static_cast<const char*>(nullptr), "", "/"}) {
        // A null entry stands for an unset variable.
        if (env_root != nullptr) ::setenv(kBoardRootEnv, env_root, 1);
        else ::unsetenv(kBoardRootEnv);
        EXPECT_EQ(BoardRoot(), "");
        for (const PathCase& c : cases) EXPECT_EQ(BoardPath(c.in), c.in);
    }
    ::unsetenv(kBoardRootEnv);
}

// ---- shell seam ----

// Records its argument count and each argument, each ended by a NUL.
const char kRecorder[] =
    "#!/bin/sh\n"
    "printf '%s\\0' \"$#\" \"$@\" > \"$KAVRI_BOARD_ROOT/args\"\n"
    "exit 3\n";

// Splits at each NUL and drops any text after the last one. An empty argument gives an empty
// piece, so "2\0a\0\0" gives {"2", "a", ""}.
std::vector<std::string> SplitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = s.find('\0', start)) != std::string::npos; start = end + 1) {
        out.push_back(s.substr(start, end - start));
    }
    return out;
}

// The arguments carry shell syntax. If BoardRun went through a shell, $( ), backticks or ";" would
// create INJECTED, and "a|b&&c>d" would create "d" in the working folder; checks 428 and 429 catch
// both.
TEST_F(BoardTest, RunPassesTheArgumentVectorVerbatim) {
    Write("/usr/local/sbin/recorder", kRecorder, 0755);
    const std::vector<std::string> args = {
        "plain", "", "two words", "\"quoted\"", "'single'", "$(touch " + root_ + "/INJECTED)",
        "`touch " + root_ + "/INJECTED`", "; touch " + root_ + "/INJECTED", "a|b&&c>d", "*",
        "new\nline", "/dev/fb0"};
    std::vector<std::string> argv = {"/usr/local/sbin/recorder"};
    argv.insert(argv.end(), args.begin(), args.end());

    // 3 is the recorder script's own exit status, passed through.
    EXPECT_EQ(BoardRun(argv), 3);
    std::vector<std::string> expected = {std::to_string(args.size())};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(SplitNul(FileContents(root_ + "/args")), expected);
    EXPECT_NE(::access((root_ + "/INJECTED").c_str(), F_OK), 0);
    EXPECT_NE(::access("d", F_OK), 0);
}

// Bare names are looked up only in the root's folders, so on the PC "true" and "date" are not
// found (127). "/bin/true" is mapped into the root, where it does not exist.
TEST_F(BoardTest, BareNamesAreFoundOnlyInsideTheBoardRoot) {
    // The PC has its own `true`, `date` and `sh`; on a simulated board they are not run.
    EXPECT_EQ(BoardRun({"true"}), 127);
    EXPECT_EQ(BoardRun({"date", "010100002000"}), 127);
    EXPECT_EQ(BoardRun({"/bin/true"}), 127) << "/bin is a board tree";

    Write("/sbin/hwclock", "#!/bin/sh\necho \"hwclock $*\" >> \"$KAVRI_BOARD_ROOT/journal\"\n", 0755);
    Write("/bin/date", "#!/bin/sh\necho \"date $*\" >> \"$KAVRI_BOARD_ROOT/journal\"\n", 0755);
    EXPECT_EQ(BoardRun({"date", "010100002000"}), 0);
    EXPECT_EQ(BoardRun({"hwclock", "-w"}), 0);
    EXPECT_EQ(BoardRun({"/bin/date", "x"}), 0);
    // The journal shows the three runs in call order, each with its arguments.
    EXPECT_EQ(FileContents(root_ + "/journal"), "date 010100002000\nhwclock -w\ndate x\n");
}

// The exit code passes through. A run killed by a signal gives 128 plus the signal (SIGTERM 15
// gives 143). A file that is not executable or not there gives 127, and an empty argument vector
// gives -1.
TEST_F(BoardTest, RunReportsStatusesAndFailures) {
    Write("/bin/fails", "#!/bin/sh\nexit 42\n", 0755);
    Write("/bin/killed", "#!/bin/sh\nkill -TERM $$\n", 0755);
    Write("/bin/notexec", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(BoardRun({"fails"}), 42);
    EXPECT_EQ(BoardRun({"killed"}), 128 + SIGTERM);
    EXPECT_EQ(BoardRun({"notexec"}), 127);
    EXPECT_EQ(BoardRun({"/usr/local/sbin/missing"}), 127);
    EXPECT_EQ(BoardRun({}), -1);
}

TEST_F(BoardTest, RunWritesStandardOutputToABoardFile) {
    Write("/bin/echo", "#!/bin/sh\nprintf '%s' \"$*\"\n", 0755);
    ASSERT_EQ(::mkdir((root_ + "/mnt").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/mnt/mmc0_p1").c_str(), 0755), 0);
    Write("/mnt/mmc0_p1/KavriVer.ini", "old content that is longer");
    // The old content is longer than the new, so an exact match shows the file is truncated, not
    // overwritten in place or appended to.
    EXPECT_EQ(BoardRun({"echo", "KAVRI_VERSION=02.02.01.03"}, "/mnt/mmc0_p1/KavriVer.ini"), 0);
    EXPECT_EQ(FileContents(root_ + "/mnt/mmc0_p1/KavriVer.ini"), "KAVRI_VERSION=02.02.01.03");
    // An output file whose folder is missing makes BoardRun return -1.
    EXPECT_EQ(BoardRun({"echo", "x"}, "/mnt/no-such-card/file"), -1);
}

// SIGALRM every 5000 µs with an empty handler and zero sa_flags, so no SA_RESTART: blocking calls
// get EINTR. BoardRun must still wait the 0.2 s script out and return 5.
TEST_F(BoardTest, RunIsNotCutShortBySignals) {
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &old);
    struct itimerval it = {{0, 5000}, {0, 5000}};
    ::setitimer(ITIMER_REAL, &it, nullptr);

    Write("/bin/slow", "#!/bin/sh\nsleep 0.2\nexit 5\n", 0755);
    EXPECT_EQ(BoardRun({"slow"}), 5);

    // The timer is stopped and the old handler restored, so later tests get no stray SIGALRM.
    struct itimerval off = {{0, 0}, {0, 0}};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
}

// ---- exit seam ----

TEST(BoardExitSeam, FlushesAndEndsWithTheStatus) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // The text has no newline and stays in the child's stdio buffer; BoardExit(7) must flush it
    // before the process ends.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        std::printf("unflushed line without newline");
        BoardExit(7);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // read returns 0 only once every write end is closed; the parent's copy was closed above, so
    // the loop ends when the child exits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(out, "unflushed line without newline");
}

struct ExitObserved {
    int status;
};

TEST(BoardExitSeam, HookObservesTheExit) {
    // The hook throws instead of ending the process, which gives control back to the test; the
    // previous hook is put back afterwards.
    BoardExitHook previous = BoardSetExitHook([](int status) { throw ExitObserved{status}; });
    int seen = -1;
    try {
        BoardExit(1);
    } catch (const ExitObserved& e) {
        seen = e.status;
    }
    BoardSetExitHook(previous);
    EXPECT_EQ(seen, 1);
}

// ---- clock ----

// Each board clock reading is taken between two real clock readings, so that the board time
// that passed is compared with the real time that surely passed and the real time that at most
// passed, however long a busy machine holds the test up in between.
TEST(BoardClockScale, BoardTimeRunsFasterByTheScale) {
    using Clock = std::chrono::steady_clock;
    const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    for (unsigned scale : {1u, 1000u}) {
        SCOPED_TRACE(scale);
        BoardSetTimeScale(scale);
        EXPECT_EQ(BoardTimeScale(), scale);
        const int64_t k = scale;
        const auto before_start = Clock::now();
        const int64_t board_start = BoardMonotonicUs();
        const auto after_start = Clock::now();
        // With scale k the board sleeps 100000 × k µs, 100 ms of real time. For k = 1000 that is
        // 100 s board time, and the real wait must stay below 50 s.
        ASSERT_EQ(BoardSleepUs(100000 * k), 0);  // 100 ms real
        const auto before_end = Clock::now();
        const int64_t board_us = BoardMonotonicUs() - board_start;
        const auto after_end = Clock::now();
        EXPECT_GE(us(before_end - after_start), 100000);
        if (k > 1) {
            EXPECT_LT(us(before_end - after_start), 100000 * k / 2);  // far below the board time
        }
        EXPECT_GE(board_us, 100000 * k);
        // Board time must lie between the real time that surely passed and the real time that at
        // most passed, times k; the ±1 µs allows for rounding to whole microseconds.
        EXPECT_GE(board_us, (us(before_end - after_start) - 1) * k);
        EXPECT_LE(board_us, (us(after_end - before_start) + 1) * k);
    }
    // 5000 is over the limit of 1000 the environment cases show, so the scale falls back to 1.
    BoardSetTimeScale(5000);
    EXPECT_EQ(BoardTimeScale(), 1u) << "out of range means real time";
    BoardSetTimeScale(1);
}

// Only a whole number from 1 to 1000 counts. "1001", "0", "x", "5s" and "" all give 1, and
// BoardSetTimeScale(0) makes the scale follow the environment again.
TEST(BoardClockScale, ScaleFromTheEnvironment) {
    struct Case {
        const char* value;
        unsigned scale;
    } cases[] = {{"10", 10}, {"1000", 1000}, {"1001", 1}, {"0", 1}, {"x", 1}, {"5s", 1}, {"", 1}};
    for (const Case& c : cases) {
        ::setenv(kBoardTimeScaleEnv, c.value, 1);
        BoardSetTimeScale(0);  // follow the environment again
        EXPECT_EQ(BoardTimeScale(), c.scale) << c.value;
    }
    ::unsetenv(kBoardTimeScaleEnv);
    BoardSetTimeScale(0);
    EXPECT_EQ(BoardTimeScale(), 1u);
}

// ---- power driver ----

TEST_F(BoardTest, PowerStateAndCommandsAreKeptApart) {
    EXPECT_EQ(BoardPowerStatePath(), root_ + "/proc/driver/power");
    EXPECT_EQ(BoardPowerCommandPath(), root_ + "/proc/driver/power.commands");
    // Before either file exists the command journal cannot be opened, so opening does not create
    // it.
    EXPECT_LT(BoardOpenPowerCommands(), 0) << "no driver, no journal: cannot be opened";

    Write("/proc/driver/power", "0002\n");
    Write("/proc/driver/power.commands", "");
    // Each command uses its own open. The journal ends up as "1\n0\n2\n", so each open appends
    // rather than truncates, and the state file stays "0002\n".
    for (const char* cmd : {"1\n", "0\n", "2\n"}) {
        const int fd = BoardOpenPowerCommands();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, cmd, 2), 2);
        ::close(fd);
    }
    EXPECT_EQ(FileContents(root_ + "/proc/driver/power.commands"), "1\n0\n2\n");
    EXPECT_EQ(FileContents(root_ + "/proc/driver/power"), "0002\n");

    ::unsetenv(kBoardRootEnv);
    // On the board both paths name the same driver file.
    EXPECT_EQ(BoardPowerStatePath(), "/proc/driver/power");
    EXPECT_EQ(BoardPowerCommandPath(), "/proc/driver/power");
}

}  // namespace
