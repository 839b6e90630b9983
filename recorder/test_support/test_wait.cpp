#include "test_wait.h"

#include <filesystem>
#include <fstream>

bool ThreadBlockedIn(const std::string& name, std::initializer_list<long> calls) {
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
