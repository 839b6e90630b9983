// Board paths. Kavri names files as they are on the board (/dev/..., /proc/driver/...,
// /mnt/mmc0_p1/...). On a PC the simulated board lives in a folder named by KAVRI_BOARD_ROOT,
// and every board path passes BoardPath() on its way to the system. On the board the variable
// is unset and paths pass unchanged.
#ifndef KAVRI_BOARD_PATH_H
#define KAVRI_BOARD_PATH_H

#include <string>

#include <sys/types.h>

constexpr const char* kBoardRootEnv = "KAVRI_BOARD_ROOT";

// The board root without trailing slashes; empty when unset (on the board), empty or "/".
std::string BoardRoot();

// Maps an absolute board path below one of the board's own trees (/dev, /proc, /sys, /mnt,
// /var/tmp, /tmp, /usr/local, /flashapp, /bin, /sbin, /usr/bin, /usr/sbin) into the board
// root. Relative paths, other absolute paths and paths already inside the root are returned
// unchanged, so mapping twice is harmless.
std::string BoardPath(const std::string& path);

// The key of a message queue whose key file is the board path `board_path`. On the board it is
// ftok's key, as the host controller and the card daemon compute it. On a simulated board
// ftok's 16 bits of inode number would let the queues of two boards on one machine meet, so
// the key is SimulatedIpcKey of the mapped path instead. -1 when the key file does not exist.
key_t BoardIpcKey(const char* board_path, int proj);

// proj in the top byte and 24 bits of an FNV-1a hash of the file's real path below it (the
// simulator and the tests compute the same). -1 when the file does not exist.
key_t SimulatedIpcKey(const std::string& host_path, int proj);

// True when the board folder `dir` holds an entry whose name starts with `prefix` (a driver or
// bus folder announcing a device). False when it holds none or cannot be read.
bool BoardDirHasEntryWithPrefix(const std::string& dir, const char* prefix);

// The whole of the board file `board_path` (mapped as BoardPath maps it). False when it cannot
// be opened.
bool ReadBoardFile(const std::string& board_path, std::string* out);

// True on a simulated board when the board path lies under a mount point that the board's
// mount table (<root>/proc/mounts) lists read-only ("ro,"): the kernel would refuse to write
// there (EROFS), so the callers that write refuse as well. The mount point that holds the path
// is the longest one that is the path or one of its parent folders; a path mapped into the
// root already is taken as its board path. On the board: false (the kernel refuses by itself).
bool BoardReadOnlyPath(const std::string& board_path);

// On a simulated board, notes Kavri's application state (its short name) in the file
// BoardAppStatePath(), replaced in one step, for the simulator to tell what the unit does. On
// the board it does nothing.
void BoardNoteAppState(const char* name);
// <root>/sim/app.state; empty on the board.
std::string BoardAppStatePath();

#endif
