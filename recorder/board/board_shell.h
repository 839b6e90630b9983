// The one way Kavri runs an outside program (log_record, formatsd.sh, fdisk, tar, date, ...).
// A program is started with an argument vector and waited for; no shell ever sees text made
// from outside input. On a simulated board the programs are stand-in scripts in the board
// root, so the PC's own tools are never run in their place.
#ifndef KAVRI_BOARD_SHELL_H
#define KAVRI_BOARD_SHELL_H

#include <string>
#include <vector>

// Runs argv[0] with the arguments argv[1..] and waits for it.
// - argv[0] with a slash: an absolute path is a board path (mapped with BoardPath); a relative
//   one is taken from the working folder.
// - argv[0] without a slash: looked up in PATH on the board; on a simulated board only in the
//   root's bin, sbin, usr/bin, usr/sbin, usr/local/bin and usr/local/sbin.
// The arguments are passed exactly as given; callers map the board paths among them with
// BoardPath themselves. When stdout_path is given (a board path), the program's standard
// output replaces that file's content.
// Returns the program's exit status (0..255), 128 + the signal number when a signal ended it,
// 127 when the program cannot be found or is not executable, -1 when it could not be started
// or waited for.
int BoardRun(const std::vector<std::string>& argv, const char* stdout_path = nullptr);

// Runs argv as BoardRun does and hands its standard output back in `out` (read through a
// pipe, never through a file). Same results as BoardRun.
int BoardRunOutput(const std::vector<std::string>& argv, std::string* out);

#endif
