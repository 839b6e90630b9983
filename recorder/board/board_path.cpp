#include "board_path.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* const kBoardTrees[] = {
    "/dev", "/proc", "/sys", "/mnt", "/var/tmp", "/tmp", "/usr/local", "/flashapp",
    "/bin", "/sbin", "/usr/bin", "/usr/sbin",
};

// True when `path` is `dir` itself or lies below it.
bool IsUnder(const std::string& path, const std::string& dir) {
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
