/*
 * Simulates the accelerometer at kGSensorDevicePath by replaying a sample script from the board
 * root's sim/gsensor folder. GsSimPlay writes the script, stamped with the real monotonic time as
 * its start. Readers reload the script whenever its inode or modification time changes. They
 * deliver each sample once the board clock reaches start plus that sample's offset. Up to kMaxOpen
 * slots share one mutex, and GsRead delivers nothing until GsStart. Reads behave like a driver
 * queue of kGsSimDriverQueue samples that drops the oldest and flags an overrun. Files named
 * absent, start_fail and eio inject failures.
 */
#include "board_gsensor.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board_clock.h"
#include "board_path.h"
#include "board_wallclock.h"

namespace {

constexpr int kMaxOpen = 4;

std::string SimFile(const char* name) { return BoardRoot() + "/sim/gsensor/" + name; }

bool Fault(const char* name) { return ::access(SimFile(name).c_str(), F_OK) == 0; }

int64_t RealMonotonicUs() {
    struct timespec ts;
    // Returns -1 when the clock cannot be read; otherwise 2 s and 500000 ns give 2000500 us.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The play file: "start <real monotonic microseconds>", then "t_ms x y z flags" per sample.
struct Play {
    // Inode and modification time identify the version already read; mtime -1 makes the first stat
    // differ.
    ino_t ino = 0;
    int64_t mtime_ns = -1;
    // The real start time is scaled by BoardTimeScale into board time before being compared with
    // the board clock.
    int64_t start_board_us = 0;
    std::vector<GsSimSample> samples;
};

// Per-slot state; GsClose resets the slot to these defaults.
struct Sensor {
    bool open = false;
    bool started = false;
    int threshold = -1;  // none set
    Play play;
    size_t next = 0;     // the next sample to deliver
    // Set when queued samples were dropped, and cleared once the next record reports it.
    bool overrun = false;
};

std::mutex g_mutex;
Sensor g_sensors[kMaxOpen];

Sensor* Get(int gs) {
    if (gs < 0 || gs >= kMaxOpen || !g_sensors[gs].open) return nullptr;
    return &g_sensors[gs];
}

// Takes a new play file when it has changed since it was read.
void Reload(Sensor* s) {
    struct stat st;
    // A missing play file leaves the current script in place.
    if (::stat(SimFile("play").c_str(), &st) != 0) return;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_ino == s->play.ino && mtime == s->play.mtime_ns) return;
    Play play;
    play.ino = st.st_ino;
    play.mtime_ns = mtime;
    std::ifstream f(SimFile("play"));
    std::string word;
    long long start = 0;
    // A file without the "start" header is ignored, and its identity is not recorded, so it is
    // tried again on the next reload.
    if (!(f >> word >> start) || word != "start") return;
    play.start_board_us = static_cast<int64_t>(start) * BoardTimeScale();
    GsSimSample v;
    long long t;
    // Parsing stops at the first malformed line; the samples before it are kept.
    while (f >> t >> v.x >> v.y >> v.z >> v.flags) {
        v.t_ms = t;
        play.samples.push_back(v);
    }
    // A new script always restarts at its first sample and clears any pending overrun.
    s->play = std::move(play);
    s->next = 0;
    s->overrun = false;
}

// Clamps to int8_t, so 300 becomes 127 and -200 becomes -128.
int8_t Axis(int v) { return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v)); }

// A negative threshold disables the check; with threshold 80, -90 counts as beyond because its
// magnitude is used.
bool Beyond(int v, int threshold) { return threshold >= 0 && (v < 0 ? -v : v) > threshold; }

}  // namespace

int GsOpen(const char* board_path) {
    if (board_path == nullptr || std::string(board_path) != kGSensorDevicePath || BoardRoot().empty() ||
        Fault("absent")) {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < kMaxOpen; ++i) {
        if (!g_sensors[i].open) {
            // Takes the lowest free slot with fresh state; with all kMaxOpen slots open the call
            // gives -EBUSY.
            g_sensors[i] = Sensor{};
            g_sensors[i].open = true;
            return i;
        }
    }
    return -EBUSY;
}

int GsClose(int gs) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Sensor* s = Get(gs);
    if (s == nullptr) return -EBADF;
    *s = Sensor{};
    return 0;
}

int GsStart(int gs) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Sensor* s = Get(gs);
    if (s == nullptr) return -EBADF;
    if (Fault("start_fail")) return -EIO;
    s->started = true;
    Reload(s);
    // The driver's buffer starts with what it can hold of the samples already due.
    const int64_t now = BoardMonotonicUs();
    size_t due = s->next;
    // Counts the samples whose scheduled time has already passed on the board clock.
    while (due < s->play.samples.size() && s->play.start_board_us + s->play.samples[due].t_ms * 1000 <= now) {
        ++due;
    }
    // With 10 samples due and a queue of 4, next moves to 6; unlike GsRead, no overrun is flagged
    // here.
    if (due - s->next > static_cast<size_t>(kGsSimDriverQueue)) s->next = due - kGsSimDriverQueue;
    return 0;
}

int GsSetThreshold(int gs, uint8_t threshold) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Sensor* s = Get(gs);
    if (s == nullptr) return -EBADF;
    // The threshold is kept for GsRead and also written to a file for inspection; mkdir failures
    // are ignored because the folders may exist.
    s->threshold = threshold;
    ::mkdir((BoardRoot() + "/sim").c_str(), 0755);
    ::mkdir((BoardRoot() + "/sim/gsensor").c_str(), 0755);
    std::ofstream f(SimFile("threshold"), std::ios::trunc);
    f << static_cast<int>(threshold) << '\n';
    return 0;
}

int GsRead(int gs, GsRecord* rec) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Sensor* s = Get(gs);
    if (s == nullptr || rec == nullptr) return -EBADF;
    if (Fault("eio")) return -EIO;
    *rec = GsRecord{};
    const int64_t now = BoardMonotonicUs();
    auto due = [&](size_t i) {
        return i < s->play.samples.size() && s->play.start_board_us + s->play.samples[i].t_ms * 1000 <= now;
    };
    if (!s->started) {
        rec->flag = kGsNoSample;
        return 0;
    }
    // The script is reloaded only when nothing is due, so a change is noticed once the current
    // sample has not come yet or the script is used up.
    if (!due(s->next)) {
        Reload(s);
        if (!due(s->next)) {
            rec->flag = kGsNoSample;
            return 0;
        }
    }
    // The driver keeps the newest kGsSimDriverQueue due samples.
    size_t last_due = s->next;
    while (due(last_due + 1)) ++last_due;
    // For example, with next 3 and last_due 12, queued is 10; with a queue of 4, next becomes 9
    // and overrun is set.
    const size_t queued = last_due - s->next + 1;
    if (queued > static_cast<size_t>(kGsSimDriverQueue)) {
        s->next = last_due + 1 - kGsSimDriverQueue;
        s->overrun = true;
    }
    const GsSimSample& v = s->play.samples[s->next++];
    // The timestamp is the sample's scheduled board time converted to wall clock, clamped at 0.
    int64_t wall = BoardWallClockAt(s->play.start_board_us + v.t_ms * 1000);
    if (wall < 0) wall = 0;
    rec->tv_sec = static_cast<int32_t>(wall / 1000000);
    rec->tv_usec = static_cast<int32_t>(wall % 1000000);
    rec->x = Axis(v.x);
    rec->y = Axis(v.y);
    rec->z = Axis(v.z);
    rec->flag = v.flags;
    // The threshold is tested on the clamped axis values.
    if (Beyond(rec->x, s->threshold) || Beyond(rec->y, s->threshold) || Beyond(rec->z, s->threshold)) {
        rec->flag |= kGsOverThreshold;
    }
    // An overrun is reported on exactly one record.
    if (s->overrun) {
        rec->flag |= kGsOverrun;
        s->overrun = false;
    }
    return 0;
}

// Takes no lock; readers pick up the script by its new inode or mtime after the rename.
int GsSimPlay(const std::vector<GsSimSample>& samples) {
    if (BoardRoot().empty()) return -EINVAL;
    const std::string dir = BoardRoot() + "/sim/gsensor";
    ::mkdir((BoardRoot() + "/sim").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    std::ostringstream text;
    text << "start " << RealMonotonicUs() << '\n';
    for (const GsSimSample& v : samples) {
        text << v.t_ms << ' ' << v.x << ' ' << v.y << ' ' << v.z << ' ' << v.flags << '\n';
    }
    const std::string tmp = dir + "/play.new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << text.str();
        // Checks the stream before it closes, so a failed write gives -EIO and leaves play.new
        // behind.
        if (!f) return -EIO;
    }
    return ::rename(tmp.c_str(), (dir + "/play").c_str()) == 0 ? 0 : -errno;
}
