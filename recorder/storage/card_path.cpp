#include "card_path.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

#include "board_card.h"
#include "board_path.h"

namespace {

// True, with errno EROFS, when `board_path` lies on a card mounted read-only: the simulated
// board refuses the write as the kernel does on the board.
bool RefusedReadOnly(const std::string& board_path) {
    if (!BoardReadOnlyPath(board_path)) return false;
    errno = EROFS;
    return true;
}

constexpr size_t kMaxLinksLogged = 1024;  // a card full of links logs this many, then stops
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Logs `what` about `path` once per path.
void LogOnce(const std::string& path, const char* what) {
    static std::mutex lock;
    static std::set<std::string> logged;
    std::lock_guard<std::mutex> guard(lock);
    if (logged.size() >= kMaxLinksLogged || !logged.insert(path + what).second) return;
    std::printf("Card : %s %s\n", path.c_str(), what);
}

void LogLink(const std::string& path) { LogOnce(path, "is a link, not followed"); }

// Renames within the folder open as `dir`, never replacing an entry (EEXIST then).
int RenameNoReplace(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // A file system without the flag: the new name is looked at first.
    struct stat st;
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dir, from, dir, to);
}

// The error with which a card entry of status `st` is refused as a plain file; 0 for a regular
// file with a single name.
int NotPlainFile(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    return st.st_nlink > 1 ? EMLINK : 0;
}

// A path cut into the mount point (the board path, reached as mapped) and the names below it.
struct CardPath {
    std::string mount;
    std::vector<std::string> names;
    std::string shown;  // the board path, for the log
};

bool Split(const std::string& path, CardPath* out) {
    std::string board = path;
    const std::string root = BoardRoot();
    if (!root.empty() && board.compare(0, root.size() + 1, root + "/") == 0) {
        board = board.substr(root.size());
    }
    out->shown = board;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= board.size()) {
        const size_t slash = board.find('/', pos);
        const size_t end = slash == std::string::npos ? board.size() : slash;
        const std::string part = board.substr(pos, end - pos);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    if (board.empty() || board[0] != '/' || parts.empty()) return false;
    size_t mount_parts = parts.size() - 1;  // outside /mnt: all but the last are trusted
    if (parts[0] == "mnt") {
        if (parts.size() < 2) return false;
        mount_parts = 2;
    }
    out->mount.clear();
    for (size_t i = 0; i < mount_parts; ++i) out->mount += "/" + parts[i];
    if (out->mount.empty()) out->mount = "/";
    out->names.assign(parts.begin() + static_cast<long>(mount_parts), parts.end());
    return true;
}

// The board path of the first `count` names below the mount.
std::string Shown(const CardPath& p, size_t count) {
    std::string s = p.mount == "/" ? "" : p.mount;
    for (size_t i = 0; i < count && i < p.names.size(); ++i) s += "/" + p.names[i];
    return s;
}

// After a failed open of `name` under `dirfd`: logs it when it is a link and sets ELOOP then.
void NoteLink(int dirfd, const std::string& name, const std::string& shown) {
    const int saved = errno;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        LogLink(shown);
        errno = ELOOP;
        return;
    }
    errno = saved;
}

// Opens the folder holding the first `count` names below the mount. -1 with errno.
int OpenFolders(const CardPath& p, size_t count) {
    int fd = ::open(BoardPath(p.mount).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
        const int next = ::openat(fd, p.names[i].c_str(), kFolderFlags);
        if (next < 0) NoteLink(fd, p.names[i], Shown(p, i + 1));
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// Opens the folder that holds the path's last name. -1 with errno.
int OpenParent(const std::string& path, CardPath* p) {
    if (!Split(path, p) || p->names.empty()) {
        errno = EINVAL;
        return -1;
    }
    return OpenFolders(*p, p->names.size() - 1);
}

}  // namespace

int CardOpenFolder(const std::string& board_dir) {
    CardPath p;
    if (!Split(board_dir, &p)) {
        errno = EINVAL;
        return -1;
    }
    return OpenFolders(p, p.names.size());
}

int CardOpen(const std::string& board_path, int flags, mode_t mode) {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 && RefusedReadOnly(board_path)) return -1;
    CardPath p;
    const int dir = OpenParent(board_path, &p);
    if (dir < 0) return -1;
    const int fd = ::openat(dir, p.names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) NoteLink(dir, p.names.back(), p.shown);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return fd;
}

int CardOpenFile(const std::string& board_path, int flags, mode_t mode) {
    // What is there is looked at first, so that nothing else is ever opened for writing.
    struct stat st;
    int refused = 0;
    if (CardLstat(board_path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;  // logged as a link already
            return -1;
        }
        refused = NotPlainFile(st);
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    int fd = -1;
    if (refused == 0) {
        fd = CardOpen(board_path, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
        if (fd < 0) return -1;
        // The entry may have changed since: the open one is what counts.
        refused = ::fstat(fd, &st) != 0 ? errno : NotPlainFile(st);
        if (refused == 0 && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) refused = errno;
        if (refused == 0) {
            const int status = ::fcntl(fd, F_GETFL);
            const int wanted = (status & ~O_NONBLOCK) | (flags & O_NONBLOCK);
            if (status < 0 || ::fcntl(fd, F_SETFL, wanted) != 0) refused = errno;
        }
    }
    if (refused != 0) {
        if (refused == EISDIR || refused == EINVAL || refused == EMLINK) {
            CardPath p;
            LogOnce(Split(board_path, &p) ? p.shown : board_path, "is not a plain file, not used");
        }
        if (fd >= 0) ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

DIR* CardOpenDir(const std::string& board_dir) {
    const int fd = CardOpenFolder(board_dir);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return d;
}

int CardLstat(const std::string& board_path, struct stat* st) {
    CardPath p;
    const int dir = OpenParent(board_path, &p);
    if (dir < 0) return -1;
    const int ret = ::fstatat(dir, p.names.back().c_str(), st, AT_SYMLINK_NOFOLLOW);
    const int saved = errno;
    ::close(dir);
    if (ret == 0 && S_ISLNK(st->st_mode)) LogLink(p.shown);
    errno = saved;
    return ret;
}

int CardLstatIn(int folder_fd, const std::string& board_dir, const std::string& name, struct stat* st) {
    const int ret = ::fstatat(folder_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
    if (ret == 0 && S_ISLNK(st->st_mode)) {
        const int saved = errno;
        LogLink(board_dir + "/" + name);
        errno = saved;
    }
    return ret;
}

bool CardIsFolder(const std::string& board_dir) {
    const int fd = CardOpenFolder(board_dir);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int CardMkdir(const std::string& board_dir, mode_t mode) {
    if (RefusedReadOnly(board_dir)) return -1;
    CardPath p;
    const int dir = OpenParent(board_dir, &p);
    if (dir < 0) return -1;
    const int ret = ::mkdirat(dir, p.names.back().c_str(), mode);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return ret;
}

namespace {
// Carries out `act` on the last name of `board_path` in its folder when that entry is a file a
// card may let go (neither a link, logged, nor a folder) and the simulated card does not refuse
// it; -1 with errno otherwise.
template <typename Act>
int OnCardFileEntry(const std::string& board_path, Act act) {
    if (RefusedReadOnly(board_path)) return -1;
    CardPath p;
    const int dir = OpenParent(board_path, &p);
    if (dir < 0) return -1;
    const char* name = p.names.back().c_str();
    struct stat st;
    int ret = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW);
    if (ret == 0 && S_ISLNK(st.st_mode)) {
        LogLink(p.shown);
        errno = ELOOP;
        ret = -1;
    } else if (ret == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        ret = -1;
    } else if (ret == 0) {
        const int refused = BoardUnlinkRefusal(p.shown);  // a simulated card that will not let it go
        if (refused != 0) errno = refused;
        ret = refused != 0 ? -1 : act(dir, name);
    }
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return ret;
}
}  // namespace

int CardUnlink(const std::string& board_path) {
    return OnCardFileEntry(board_path, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
}

int CardRenameInFolder(const std::string& board_path, const std::string& new_name) {
    if (new_name.empty() || new_name == "." || new_name == ".." || new_name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return OnCardFileEntry(board_path, [&](int dir, const char* name) {
        return RenameNoReplace(dir, name, new_name.c_str());
    });
}
