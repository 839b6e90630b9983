#include "board_card.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "board_path.h"

namespace {

constexpr uint64_t kSimBlockSize = 32768;

// Second field of a mount line.
std::string MountPointOf(const std::string& line) {
    std::istringstream in(line);
    std::string device, mount_point;
    in >> device >> mount_point;
    return mount_point;
}

std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

thread_local uint64_t g_used_blocks = 0;
int AddUsed(const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F || type == FTW_D) {
        g_used_blocks += (static_cast<uint64_t>(st->st_size) + kSimBlockSize - 1) / kSimBlockSize;
    }
    return 0;
}

}  // namespace

std::string BoardUnmountJournalPath() {
    const std::string root = BoardRoot();
    return root.empty() ? std::string() : BoardPath(kMountsPath) + ".unmounts";
}

std::string BoardCardCapacityPath(const std::string& mount_point) {
    const std::string root = BoardRoot();
    return root.empty() ? std::string() : root + "/sim/capacity/" + BaseName(mount_point);
}

int BoardUnmount(const std::string& mount_point) {
    if (BoardRoot().empty()) return ::umount(mount_point.c_str());

    const std::string mounts = BoardPath(kMountsPath);
    std::string table;
    if (!ReadBoardFile(mounts, &table)) {
        errno = ENOENT;
        return -1;
    }
    std::string kept;
    bool found = false;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        if (!found && MountPointOf(line) == mount_point) {
            found = true;
            continue;
        }
        kept += line + "\n";
    }
    if (!found) {
        errno = EINVAL;
        return -1;
    }
    // The new table replaces the old one in one step, as the kernel's would change.
    const std::string tmp = mounts + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << kept;
        if (!out) return -1;
    }
    if (::rename(tmp.c_str(), mounts.c_str()) != 0) return -1;
    std::ofstream journal(BoardUnmountJournalPath(), std::ios::binary | std::ios::app);
    journal << mount_point << "\n";
    return 0;
}

void BoardSync() {
    const std::string root = BoardRoot();
    if (root.empty()) {
        ::sync();
        return;
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

int BoardChdirRoot() {
    const std::string root = BoardRoot();
    return ::chdir(root.empty() ? "/" : root.c_str());
}

int BoardStatfs(const std::string& mount_point, BoardFsStat* st) {
    const std::string capacity_path = BoardCardCapacityPath(mount_point);
    std::string capacity_text;
    if (!capacity_path.empty() && ReadBoardFile(capacity_path, &capacity_text)) {
        const uint64_t capacity = std::strtoull(capacity_text.c_str(), nullptr, 10);
        struct stat dir;
        const std::string path = BoardPath(mount_point);
        if (::stat(path.c_str(), &dir) != 0) return -1;
        g_used_blocks = 0;
        if (::nftw(path.c_str(), AddUsed, 16, FTW_PHYS) != 0) return -1;
        st->block_size = kSimBlockSize;
        st->blocks = capacity / kSimBlockSize;
        st->blocks_available = st->blocks > g_used_blocks ? st->blocks - g_used_blocks : 0;
        return 0;
    }
    struct statvfs vfs;
    if (::statvfs(BoardPath(mount_point).c_str(), &vfs) != 0) return -1;
    st->block_size = vfs.f_bsize;
    st->blocks = vfs.f_blocks;
    st->blocks_available = vfs.f_bavail;
    return 0;
}

int BoardUnlinkRefusal(const std::string& board_path) {
    const std::string root = BoardRoot();
    std::string list;
    if (root.empty() || !ReadBoardFile(root + "/sim/undeletable", &list)) return 0;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path, error;
        if (!(fields >> path) || path != board_path) continue;
        fields >> error;
        return error == "EIO" ? EIO : EPERM;
    }
    return 0;
}
