// A simulated board root for one test: a fresh temporary folder with the board's trees,
// named by KAVRI_BOARD_ROOT while the test runs and removed afterwards.
#ifndef KAVRI_BOARD_ROOT_FIXTURE_H
#define KAVRI_BOARD_ROOT_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_files.h"
#include "test_wait.h"

class BoardRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // <root><board_path>
    std::string Root(const std::string& board_path) const { return root_ + board_path; }
    void WriteFile(const std::string& board_path, const std::string& content, int mode = 0644);
    std::string ReadFile(const std::string& board_path) const;

    std::string root_;
};

// What a function did in a child process: its exit status and its standard output.
struct ChildResult {
    bool exited = false;
    int status = -1;   // exit status when `exited`
    std::string out;
};

// Runs `fn` in a forked child; the child exits 0 when `fn` returns.
ChildResult RunInChild(const std::function<void()>& fn);

#endif
