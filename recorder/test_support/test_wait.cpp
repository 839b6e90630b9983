#include "test_wait.h"

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>

bool ThreadBlockedIn(const std::string& name, const std::vector<long>& calls) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string task_name;
        if (!std::getline(comm, task_name) || task_name != name) continue;
        std::ifstream syscall_file(task.path() / "syscall");
        long number = -1;
        if (!(syscall_file >> number)) continue;  // "running"
        for (long call : calls) {
            if (number == call) return true;
        }
    }
    return false;
}

long ThreadWaitCount(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string task_name;
        if (!std::getline(comm, task_name) || task_name != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            const std::string key = "voluntary_ctxt_switches:";
            if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

const std::vector<long>& BoardSleepCalls() {
    static const std::vector<long> calls = {
        SYS_clock_nanosleep,
#ifdef SYS_clock_nanosleep_time64
        SYS_clock_nanosleep_time64,
#endif
    };
    return calls;
}

const std::vector<long>& InputWaitCalls() {
    static const std::vector<long> calls = {
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_ppoll,
#ifdef SYS_ppoll_time64
        SYS_ppoll_time64,
#endif
    };
    return calls;
}
