/*
 * Wraps the board clock for sleeps and for one atomic process-wide start time.
 */
#include "dr_time.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "board_clock.h"

namespace {
std::atomic<int64_t> g_elapsed_start_us{0};
}

int dr_usleep(long usec) {
    // A negative time sleeps 0.
    return BoardSleepUs(usec > 0 ? usec : 0);
}

int dr_taskwait(long usec) {
    if (usec == 0) return 0;
    return dr_usleep(usec);
}

int GetElapsedTime(int reset) {
    const int64_t now = BoardMonotonicUs();
    if (now < 0) {
        std::printf("failed to gettimeofday\n");
        return -1;
    }
    if (reset != 0) {
        g_elapsed_start_us.store(now);
        return 0;
    }
    // Whole seconds, truncated: 2,500,000 microseconds after the start gives 2.
    return static_cast<int>((now - g_elapsed_start_us.load()) / 1000000);
}
