#include "board_wallclock.h"

#include <mutex>

#include "board_clock.h"

namespace {

// The wall clock is anchored at the real time of day and then follows board time. A change of
// the time scale (tests) anchors it again, so that it never jumps by the scaled time since boot.
struct Anchor {
    std::mutex mutex;
    unsigned scale = 0;    // the time scale it was taken at
    int64_t wall_us = -1;  // the time of day, and the board time, at the anchor
    int64_t mono_us = -1;
};

Anchor g_anchor;

bool Anchored(int64_t* wall_us, int64_t* mono_us) {
    std::lock_guard<std::mutex> lock(g_anchor.mutex);
    const unsigned scale = BoardTimeScale();
    if (scale != g_anchor.scale || g_anchor.wall_us < 0) {
        struct timeval now;
        const int64_t mono = BoardMonotonicUs();
        if (::gettimeofday(&now, nullptr) != 0 || mono < 0) return false;
        g_anchor.scale = scale;
        g_anchor.mono_us = mono;
        g_anchor.wall_us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    }
    *wall_us = g_anchor.wall_us;
    *mono_us = g_anchor.mono_us;
    return true;
}

}  // namespace

int64_t BoardWallClockAt(int64_t monotonic_us) {
    int64_t wall = 0;
    int64_t mono = 0;
    if (monotonic_us < 0 || !Anchored(&wall, &mono)) return -1;
    return wall + (monotonic_us - mono);
}

int64_t BoardWallClockUs() {
    return BoardWallClockAt(BoardMonotonicUs());
}

int BoardWallClock(struct timeval* tv) {
    const int64_t us = BoardWallClockUs();
    if (us < 0) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return -1;
    }
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}
