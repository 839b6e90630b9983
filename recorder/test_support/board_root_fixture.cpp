#include "board_root_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "board_path.h"
#include "test_files.h"

void BoardRootTest::SetUp() {
    char templ[] = "/tmp/kavri-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    for (const char* dir : {"/var/tmp", "/usr/local/sbin", "/proc/driver", "/dev", "/mnt"}) {
        MakeDirs(root_ + dir);
    }
    ::setenv(kBoardRootEnv, root_.c_str(), 1);
}

void BoardRootTest::TearDown() {
    ::unsetenv(kBoardRootEnv);
    RemoveTree(root_);
}

void BoardRootTest::WriteFile(const std::string& board_path, const std::string& content, int mode) {
    const std::string path = Root(board_path);
    MakeDirs(path.substr(0, path.rfind('/')));
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string BoardRootTest::ReadFile(const std::string& board_path) const {
    return FileContents(Root(board_path));
}

ChildResult RunInChild(const std::function<void()>& fn) {
    ChildResult result;
    char templ[] = "/tmp/kavri-child-out-XXXXXX";
    const int out_fd = ::mkstemp(templ);
    if (out_fd < 0) return result;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        fn();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    result.exited = pid > 0 && WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    result.out = FileContents(templ);
    ::close(out_fd);
    ::unlink(templ);
    return result;
}
