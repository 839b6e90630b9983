// Ending the process. Kavri ends itself from any thread (fatal failures, a lost camera, the
// watchdog reset); all of those go through BoardExit, which flushes the console and ends the
// process at once, without running static destructors under threads that still work.
#ifndef KAVRI_BOARD_EXIT_H
#define KAVRI_BOARD_EXIT_H

// Called with the status before the process ends. A hook installed by a test may leave by
// throwing (in a single-threaded test) to observe the exit without ending the process.
using BoardExitHook = void (*)(int status);

// Installs a hook (nullptr removes it); returns the previous one.
BoardExitHook BoardSetExitHook(BoardExitHook hook);

// Runs the hook, flushes standard output and standard error, and ends the process with
// `status`.
[[noreturn]] void BoardExit(int status);

#endif
