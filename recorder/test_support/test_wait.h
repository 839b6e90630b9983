// Waiting in tests: on a condition, never for a fixed time. The limit only ends a test that
// would otherwise hang; it is real time and generous, so that a busy machine does not fail it.
#ifndef KAVRI_TEST_WAIT_H
#define KAVRI_TEST_WAIT_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// True while a thread of this process named `name` (its name as top shows it) is blocked in one
// of the system calls `calls` (numbers from <sys/syscall.h>), as the kernel reports it: a
// thread back at its wait for input or asleep has done what came before.
bool ThreadBlockedIn(const std::string& name, const std::vector<long>& calls);

// How many times the thread of this process named `name` has given up the processor by itself
// (each sleep, each wait for input or for a lock), as the kernel counts it; -1 when there is no
// such thread. A count two above one read before means that the thread has come back from a
// wait and gone to wait again since.
long ThreadWaitCount(const std::string& name);

// The system calls of a sleep on the board clock (BoardSleepUs), and of a wait for input on a
// descriptor (poll), as this machine's C library makes them.
const std::vector<long>& BoardSleepCalls();
const std::vector<long>& InputWaitCalls();

#endif
