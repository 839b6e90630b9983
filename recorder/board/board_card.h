// Cards and mounts. The board's card daemon mounts the SD card's two partitions and the
// microSD at /mnt/mmc0_p1, /mnt/mmc0_p2 and /mnt/mmc1_p1 and lists them in /proc/mounts.
// On a simulated board the cards are folders in the board root, <root>/proc/mounts is a
// plain file in the board's wording, and:
// - unmounting drops the mount's line from <root>/proc/mounts and appends the mount point to
//   the journal <root>/proc/mounts.unmounts (the PC's own mounts are never touched);
// - a card's capacity in bytes is kept in <root>/sim/capacity/<card folder name>, and its
//   free space is that capacity minus what its files use;
// - files the card refuses to delete (and so to rename) are listed in <root>/sim/undeletable
//   (see BoardUnlinkRefusal).
#ifndef KAVRI_BOARD_CARD_H
#define KAVRI_BOARD_CARD_H

#include <cstdint>
#include <string>

constexpr const char* kMountsPath = "/proc/mounts";

// The journal of unmounts on a simulated board (empty on the board).
std::string BoardUnmountJournalPath();

// Where a simulated card keeps its capacity (empty on the board).
std::string BoardCardCapacityPath(const std::string& mount_point);

// Unmounts the file system mounted at the board path `mount_point`. 0, or -1 with errno
// (EINVAL when nothing is mounted there).
int BoardUnmount(const std::string& mount_point);

// Writes what the cards hold to them (on a simulated board: the file system of the root).
void BoardSync();

// Makes the board's "/" the working folder, so that nothing keeps a card busy.
int BoardChdirRoot();

// File-system statistics of a mount point: block size, blocks, blocks free to an
// unprivileged user. 0, or -1 with errno.
struct BoardFsStat {
    uint64_t block_size = 0;
    uint64_t blocks = 0;
    uint64_t blocks_available = 0;
};
int BoardStatfs(const std::string& mount_point, BoardFsStat* st);

// On a simulated board, the error with which the card refuses to delete or rename the file
// `board_path`, as a card does with a file it will not let go (EPERM) or in a damaged spot (EIO):
// <root>/sim/undeletable lists board paths one a line, each refused with EPERM, or with EIO
// when the path is followed by a blank and "EIO". 0 when the file may be deleted; always 0 on
// the board, whose kernel answers for itself.
int BoardUnlinkRefusal(const std::string& board_path);

#endif
