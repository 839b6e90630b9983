// The wake-up a waiting thread watches beside its descriptors.
#include "dr_wake.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

namespace {

bool Readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(DrWake, RaisingIsLevelAndStaysSeenUntilCleared) {
    DrWake wake;
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(wake.Raised());
    EXPECT_FALSE(Readable(wake.fd(), 0));

    wake.Raise();  // before anyone waits: not lost
    EXPECT_TRUE(Readable(wake.fd(), -1));
    EXPECT_TRUE(Readable(wake.fd(), -1)) << "seeing it does not clear it";
    wake.Raise();
    wake.Clear();
    EXPECT_FALSE(wake.Raised()) << "two raises, one clear";
    wake.Clear();
    EXPECT_FALSE(wake.Raised());
}

TEST(DrWake, AWaiterOnAnotherThreadIsWoken) {
    DrWake wake;
    bool woken = false;
    std::thread waiter([&] { woken = Readable(wake.fd(), -1); });
    wake.Raise();
    waiter.join();
    EXPECT_TRUE(woken);
}

}  // namespace
