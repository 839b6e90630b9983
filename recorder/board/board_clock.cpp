/*
 * Keeps one process-wide time scale and derives board time and board sleeps from the real
 * monotonic clock through it. The scale sits in an atomic, set directly or read from the
 * environment on first use, so every thread sees the same value.
 */
#include "board_clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

constexpr unsigned kMaxScale = 1000;

// An empty value, any non-digit or a value of 0 gives 1. Checking the limit after each digit keeps
// a long digit string from overflowing: "5000" stops at its fourth digit and gives 1.
unsigned ScaleFromEnv() {
    const char* env = std::getenv(kBoardTimeScaleEnv);
    if (env == nullptr || *env == '\0') return 1;
    unsigned long value = 0;
    for (const char* p = env; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 1;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > kMaxScale) return 1;
    }
    return value >= 1 ? static_cast<unsigned>(value) : 1;
}

// 0 = not yet read from the environment.
std::atomic<unsigned> g_scale{0};

int64_t RealMonotonicNs() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void BoardSetTimeScale(unsigned scale) {
    g_scale.store(scale <= kMaxScale ? scale : 1);
}

unsigned BoardTimeScale() {
    unsigned scale = g_scale.load();
    if (scale == 0) {
        unsigned expected = 0;
        // Only the first thread to find 0 stores its parsed value; a racing thread's store fails,
        // and both then reload the value that won.
        g_scale.compare_exchange_strong(expected, ScaleFromEnv());
        scale = g_scale.load();
    }
    return scale;
}

int64_t BoardMonotonicUs() {
    const int64_t ns = RealMonotonicNs();
    if (ns < 0) return -1;
    return ns / 1000 * BoardTimeScale();
}

int BoardSleepUs(int64_t usec) {
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return -1;
    if (usec > 0) {
        // Real nanoseconds to wait: usec board microseconds at the current scale.
        const int64_t ns = usec * 1000 / BoardTimeScale();
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
        deadline.tv_nsec += static_cast<long>(ns % 1000000000);
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            deadline.tv_sec += 1;
        }
    }
    // An absolute deadline: an interrupted wait simply waits again for what is left.
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc == 0) return 0;
        if (rc != EINTR) return -1;
    }
}
