#include "board_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_path.h"

extern char** environ;

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Where argv[0] is found; empty when nowhere.
std::string ResolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        const std::string path = BoardPath(name);
        return IsExecutableFile(path) ? path : std::string();
    }
    std::vector<std::string> dirs;
    const std::string root = BoardRoot();
    if (!root.empty()) {
        for (const char* d : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin",
                              "/usr/local/sbin"}) {
            dirs.push_back(root + d);
        }
    } else {
        const char* env = std::getenv("PATH");
        std::string path_list = env != nullptr ? env : "/bin:/usr/bin";
        size_t start = 0;
        while (start <= path_list.size()) {
            size_t end = path_list.find(':', start);
            if (end == std::string::npos) end = path_list.size();
            std::string dir = path_list.substr(start, end - start);
            dirs.push_back(dir.empty() ? "." : dir);
            start = end + 1;
        }
    }
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return std::string();
}

}  // namespace

namespace {

// Starts argv with `out_fd` (when not -1) as its standard output and waits for it; the
// result as BoardRun's. `on_started` runs in the parent between the start and the wait.
int SpawnAndWait(const std::vector<std::string>& argv, int out_fd, int (*on_started)(void*),
                 void* context) {
    if (argv.empty() || argv[0].empty()) return -1;
    const std::string program = ResolveProgram(argv[0]);
    if (program.empty()) return 127;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    args.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);

    // The child starts with no blocked signals and the default action for the signals the
    // recorder handles itself (the tick timer among them).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGALRM, SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
                    SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (on_started != nullptr) on_started(context);

    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int BoardRun(const std::vector<std::string>& argv, const char* stdout_path) {
    // The output file is opened here rather than in the child, so that a file that cannot be
    // opened is reported as such wherever the spawn runs (an emulator's spawn may not pass a
    // failure of the child's own steps back).
    int out_fd = -1;
    if (stdout_path != nullptr) {
        out_fd = ::open(BoardPath(stdout_path).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out_fd < 0) return -1;
    }
    const int rc = SpawnAndWait(argv, out_fd, nullptr, nullptr);
    if (out_fd >= 0) ::close(out_fd);
    return rc;
}

namespace {

struct OutputPipe {
    int read_fd = -1;
    int write_fd = -1;
    std::string* out = nullptr;
};

// The parent's end of the pipe: its copy of the writing end is closed, then everything the
// program writes is read until it closes its output.
int ReadPipe(void* context) {
    OutputPipe& p = *static_cast<OutputPipe*>(context);
    ::close(p.write_fd);
    p.write_fd = -1;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(p.read_fd, buf, sizeof buf);
        if (n > 0) {
            p.out->append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return 0;
}

}  // namespace

int BoardRunOutput(const std::vector<std::string>& argv, std::string* out) {
    out->clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    OutputPipe p{fds[0], fds[1], out};
    const int rc = SpawnAndWait(argv, p.write_fd, ReadPipe, &p);
    if (p.write_fd >= 0) ::close(p.write_fd);
    ::close(p.read_fd);
    return rc;
}
