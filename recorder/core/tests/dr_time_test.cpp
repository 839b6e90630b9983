// Sleeps that signals cannot shorten, and whole elapsed seconds.
#include "dr_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <sys/time.h>

#include "board_clock.h"
#include "test_wait.h"

// A ThreadSanitizer build: gcc says so with __SANITIZE_THREAD__, clang with a feature test.
#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER_BUILD 1
#endif
#endif
#ifndef THREAD_SANITIZER_BUILD
#define THREAD_SANITIZER_BUILD 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile sig_atomic_t g_ticks = 0;
void OnTick(int) { g_ticks = g_ticks + 1; }

// A 10 ms SIGALRM storm (no SA_RESTART) for the life of the object.
class TickStorm {
public:
    TickStorm() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnTick;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~TickStorm() {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { BoardSetTimeScale(1); }
    void TearDown() override { BoardSetTimeScale(1); }
};

TEST_F(TimeTest, SleepLastsItsFullTimeThroughSignals) {
    TickStorm storm;
    g_ticks = 0;
    const auto start = Clock::now();
    EXPECT_EQ(dr_usleep(350000), 0);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(350));
    EXPECT_LT(took, milliseconds(30000));  // not a sleep restarted by every signal, which never ends
#if !THREAD_SANITIZER_BUILD  // the thread sanitizer holds signals back until a sleep ends
    EXPECT_GE(g_ticks, 10) << "the signals did arrive during the sleep";
#endif

    const auto start2 = Clock::now();
    EXPECT_EQ(dr_taskwait(120000), 0);
    EXPECT_GE(Clock::now() - start2, milliseconds(120));
}

TEST_F(TimeTest, ZeroWaits) {
    const auto start = Clock::now();
    EXPECT_EQ(dr_taskwait(0), 0);
    EXPECT_EQ(dr_usleep(0), 0);
    EXPECT_EQ(dr_usleep(-5), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(10000));  // nothing like a long wait
}

// The count read `at_us` of board time after a reset, or -2 when this machine was too busy to
// read it within the same whole second (the caller tries again): the read may stand for any
// moment from the end of the reset to the end of the read.
int ElapsedAt(int64_t at_us) {
    const int64_t before_reset = BoardMonotonicUs();
    EXPECT_EQ(GetElapsedTime(1), 0);
    const int64_t after_reset = BoardMonotonicUs();
    EXPECT_TRUE(WaitUntil([&] { return BoardMonotonicUs() - before_reset >= at_us; }, 20));
    const int64_t before_read = BoardMonotonicUs();
    const int count = GetElapsedTime(0);
    const int64_t after_read = BoardMonotonicUs();
    const int64_t second = at_us / 1000000;
    if ((before_read - after_reset) / 1000000 != second || (after_read - before_reset) / 1000000 != second) return -2;
    return count;
}

TEST_F(TimeTest, ElapsedCountsWholeSeconds) {
    // Reads in the second half of a second, where a count that rounds is one more than a count
    // of whole seconds.
    BoardSetTimeScale(4);  // the 4 s of board time below in 1 s
    const struct {
        int64_t at_us;
        int whole;
    } cases[] = {{0, 0}, {1500000, 1}, {2500000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at_us);
        int count = -2;
        for (int attempt = 0; attempt < 20 && count == -2; ++attempt) count = ElapsedAt(c.at_us);
        EXPECT_EQ(count, c.whole);
    }
}

TEST_F(TimeTest, ScaledSleepIsShorter) {
    BoardSetTimeScale(1000);
    const auto start = Clock::now();
    dr_usleep(100000000);  // 100 s of board time
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(100));
    EXPECT_LT(took, milliseconds(50000));  // far below the 100 s it stands for
}

}  // namespace
