// Waiting in tests: on a condition, never for a fixed time. The limit only ends a test that
// would otherwise hang; it is real time and generous, so that a busy machine does not fail it.
#ifndef KAVRI_TEST_WAIT_H
#define KAVRI_TEST_WAIT_H

#include <chrono>
#include <thread>

// Polls `cond` every 5 ms (real time) for up to `seconds`; true when it held.
template <typename F>
bool WaitUntil(F cond, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif
