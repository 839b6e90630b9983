// Board paths. Kavri names files as they are on the board (/dev/..., /proc/driver/...,
// /mnt/mmc0_p1/...). On a PC the simulated board lives in a folder named by KAVRI_BOARD_ROOT,
// and every board path passes BoardPath() on its way to the system. On the board the variable
// is unset and paths pass unchanged.
#ifndef KAVRI_BOARD_PATH_H
#define KAVRI_BOARD_PATH_H

#include <string>

constexpr const char* kBoardRootEnv = "KAVRI_BOARD_ROOT";

// The board root without trailing slashes; empty when unset (on the board), empty or "/".
std::string BoardRoot();

// Maps an absolute board path below one of the board's own trees (/dev, /proc, /sys, /mnt,
// /var/tmp, /tmp, /usr/local, /flashapp, /bin, /sbin, /usr/bin, /usr/sbin) into the board
// root. Relative paths, other absolute paths and paths already inside the root are returned
// unchanged, so mapping twice is harmless.
std::string BoardPath(const std::string& path);

// True when the board folder `dir` holds an entry whose name starts with `prefix` (a driver or
// bus folder announcing a device). False when it holds none or cannot be read.
bool BoardDirHasEntryWithPrefix(const std::string& dir, const char* prefix);

#endif
