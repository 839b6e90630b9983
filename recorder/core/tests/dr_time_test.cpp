// Sleeps that signals cannot shorten, and whole elapsed seconds.
#include "dr_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/time.h>

#include "board_clock.h"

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
    EXPECT_LT(took, milliseconds(3000));  // not a sleep restarted by every signal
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
    EXPECT_LT(Clock::now() - start, milliseconds(1000));  // nothing like a real wait
}

TEST_F(TimeTest, ElapsedCountsWholeSeconds) {
    // Half a second of board time either side of each whole second, so that a busy machine
    // delaying the test by up to 125 ms cannot move the count.
    BoardSetTimeScale(4);  // 1.5 s of board time in 375 ms
    EXPECT_EQ(GetElapsedTime(1), 0);
    EXPECT_EQ(GetElapsedTime(0), 0);
    dr_usleep(1500000);
    EXPECT_EQ(GetElapsedTime(0), 1);
    dr_usleep(1000000);
    EXPECT_EQ(GetElapsedTime(0), 2);
    EXPECT_EQ(GetElapsedTime(1), 0);
    EXPECT_EQ(GetElapsedTime(0), 0);
}

TEST_F(TimeTest, ScaledSleepIsShorter) {
    BoardSetTimeScale(100);
    const auto start = Clock::now();
    dr_usleep(2000000);  // 2 s of board time
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(20));
    EXPECT_LT(took, milliseconds(1500));  // far below the 2 s it stands for
}

}  // namespace
