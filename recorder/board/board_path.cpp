/*
 * Maps board paths into the root named by the environment. IPC keys, folder probes, whole-file
 * reads, the read-only check against the simulated mount table and the app-state note all build on
 * that mapping. Each call reads the environment afresh.
 */
#include "board_path.h"

#include <dirent.h>
#include <limits.h>
#include <sys/ipc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

const char* const kBoardTrees[] = {
    "/dev", "/proc", "/sys", "/mnt", "/var/tmp", "/tmp", "/usr/local", "/flashapp",
    "/bin", "/sbin", "/usr/bin", "/usr/sbin",
};

// True when `path` is `dir` itself or lies below it.
bool IsUnder(const std::string& path, const std::string& dir) {
    // The separator check keeps "/mnt/mmc0_p1x" from counting as under "/mnt/mmc0_p1": the next
    // character must be '/', or the path must end there.
    if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace

std::string BoardRoot() {
    const char* env = std::getenv(kBoardRootEnv);
    if (env == nullptr) return std::string();
    std::string root(env);
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string BoardPath(const std::string& path) {
    const std::string root = BoardRoot();
    // Relative paths and an unset root pass through. A root of "/" is trimmed to empty, so it maps
    // nothing either.
    if (root.empty() || path.empty() || path[0] != '/') return path;
    if (IsUnder(path, root)) return path;
    for (const char* tree : kBoardTrees) {
        if (IsUnder(path, tree)) return root + path;
    }
    return path;
}

bool BoardDirHasEntryWithPrefix(const std::string& dir, const char* prefix) {
    DIR* d = ::opendir(BoardPath(dir).c_str());
    if (d == nullptr) return false;
    bool found = false;
    const size_t n = std::strlen(prefix);
    while (struct dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, prefix, n) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

key_t SimulatedIpcKey(const std::string& host_path, int proj) {
    char real[PATH_MAX];
    if (::realpath(host_path.c_str(), real) == nullptr) return static_cast<key_t>(-1);
    uint32_t hash = 2166136261u;
    for (const char* p = real; *p != '\0'; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
    }
    // Only the low 8 bits of proj are kept, and the hash is cut to 24 bits to fit beneath them.
    return static_cast<key_t>((static_cast<uint32_t>(proj & 0xFF) << 24) | (hash & 0xFFFFFFu));
}

key_t BoardIpcKey(const char* board_path, int proj) {
    const std::string path = BoardPath(board_path);
    if (BoardRoot().empty()) return ::ftok(path.c_str(), proj);
    return SimulatedIpcKey(path, proj);
}

bool ReadBoardFile(const std::string& board_path, std::string* out) {
    std::ifstream f(BoardPath(board_path), std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

bool BoardReadOnlyPath(const std::string& path) {
    const std::string root = BoardRoot();
    if (root.empty() || path.empty() || path[0] != '/') return false;
    // A path mapped already is taken back to the board's.
    const std::string board_path = IsUnder(path, root) ? path.substr(root.size()) : path;
    std::string table;
    if (!ReadBoardFile("/proc/mounts", &table)) return false;
    std::istringstream lines(table);
    size_t best = 0;
    bool read_only = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string device, point, type, options;
        // Lines with fewer than four fields are skipped.
        if (!(fields >> device >> point >> type >> options)) continue;
        // A later mount over the same point hides the earlier one.
        const bool holds = point == "/" || IsUnder(board_path, point);
        // Given lines for "/" (rw) and "/mnt/mmc0_p1" (ro,...), "/mnt/mmc0_p1/a" ends read-only,
        // because the 12-character point beats the 1-character root.
        if (!holds || point.size() < best) continue;
        best = point.size();
        read_only = options == "ro" || options.compare(0, 3, "ro,") == 0;
    }
    return read_only;
}

std::string BoardAppStatePath() {
    const std::string root = BoardRoot();
    return root.empty() ? std::string() : root + "/sim/app.state";
}

void BoardNoteAppState(const char* name) {
    const std::string path = BoardAppStatePath();
    if (path.empty() || name == nullptr) return;
    // Writing a side file and renaming it over the state file means a reader sees the old name or
    // the new one, never half a line. The inner block closes the stream before the rename.
    const std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << name << "\n";
        // A failed write returns before the rename, so the previous state stays in place.
        if (!f) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}
