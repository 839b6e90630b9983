/*
 * Sends every process end through one atomic hook slot, flushes the C++ streams and stdio, then
 * uses _exit, skipping static destructors.
 */
#include "board_exit.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {
std::atomic<BoardExitHook> g_exit_hook{nullptr};
}

BoardExitHook BoardSetExitHook(BoardExitHook hook) {
    return g_exit_hook.exchange(hook);
}

void BoardExit(int status) {
    if (BoardExitHook hook = g_exit_hook.load()) hook(status);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}
