// Files and folders on a card, reached without following links. A card can be written on any
// PC, so a link on it could lead the recorder to a file outside the card. Every entry below a
// card's mount point is reached one folder at a time under the descriptor of the folder above
// it, and a link met on the way, or as the entry itself, is refused: the call fails with ELOOP
// and the link is logged once ("Card : <path> is a link, not followed").
//
// Paths are board paths ("/mnt/mmc0_p1/DATA/01/FILE01234.ASF", or the same path already mapped
// into the simulated board). The mount point is the first two components ("/mnt/mmc0_p1"); it
// is reached as the board maps it and may itself lie anywhere. For a path outside /mnt only
// its last component is checked.
#ifndef KAVRI_CARD_PATH_H
#define KAVRI_CARD_PATH_H

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// A descriptor of the folder `board_dir` (read-only, close-on-exec), or -1 with errno.
int CardOpenFolder(const std::string& board_dir);

// Opens the file `board_path` with `flags` (O_NOFOLLOW and O_CLOEXEC added) and `mode` for a
// created file. The descriptor, or -1 with errno (ELOOP for a link).
int CardOpen(const std::string& board_path, int flags, mode_t mode = 0);

// Opens the plain file `board_path` as CardOpen does, and never waits: only a regular file
// with no other name is opened. A FIFO, a device, a socket or a folder in its place is refused
// (EINVAL, EISDIR for a folder) without being opened for writing, and so is a file with more
// than one name (EMLINK): a write would reach the file under its other names, wherever they
// lie. Each refusal is logged once ("Card : <path> is not a plain file, not used"). O_TRUNC
// empties the file only once it is known to be such a file. The descriptor (blocking, as
// `flags` ask), or -1 with errno.
int CardOpenFile(const std::string& board_path, int flags, mode_t mode = 0);

// The folder `board_dir` for reading its names; null with errno.
DIR* CardOpenDir(const std::string& board_dir);

// The entry's own status (a link is reported as a link, and logged). 0, or -1 with errno
// (ELOOP when a folder on the way is a link).
int CardLstat(const std::string& board_path, struct stat* st);

// The status of the entry `name` of the folder open as `folder_fd` (`board_dir`, for the log),
// as CardLstat gives it: a link is reported as a link, and logged.
int CardLstatIn(int folder_fd, const std::string& board_dir, const std::string& name, struct stat* st);

// True when `board_dir` is a folder reached without links.
bool CardIsFolder(const std::string& board_dir);

// Creates the folder `board_dir` in its parent. 0, or -1 with errno (EEXIST when something is
// there already, be it a folder or not).
int CardMkdir(const std::string& board_dir, mode_t mode);

// Deletes the file `board_path`. A link is not deleted (ELOOP), nor a folder (EISDIR).
// 0, or -1 with errno.
int CardUnlink(const std::string& board_path);

// Renames the file `board_path` to `new_name` (a name, no folder) in its own folder, never
// replacing an entry that has that name (EEXIST). A link is not renamed (ELOOP), nor a folder
// (EISDIR); a simulated card refuses to rename a file it refuses to delete, as a card does with
// a file it will not let go. 0, or -1 with errno.
int CardRenameInFolder(const std::string& board_path, const std::string& new_name);

#endif
