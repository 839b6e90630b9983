#include "planted_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "test_files.h"
#include "test_wait.h"

const std::vector<Planted>& AllPlanted() {
    static const std::vector<Planted> kinds = {Planted::kLink, Planted::kFifo, Planted::kHardLink, Planted::kFolder};
    return kinds;
}

const char* PlantedName(Planted kind) {
    switch (kind) {
        case Planted::kLink: return "link";
        case Planted::kFifo: return "FIFO";
        case Planted::kHardLink: return "hard link";
        case Planted::kFolder: return "folder";
    }
    return "?";
}

void Plant(Planted kind, const std::string& path, const std::string& outside) {
    {
        std::ofstream f(outside, std::ios::binary | std::ios::trunc);
        f << kOutsideContent;
    }
    RemoveTree(path);
    switch (kind) {
        case Planted::kLink: ::symlink(outside.c_str(), path.c_str()); break;
        case Planted::kFifo: ::mkfifo(path.c_str(), 0644); break;
        case Planted::kHardLink: ::link(outside.c_str(), path.c_str()); break;
        case Planted::kFolder: ::mkdir(path.c_str(), 0755); break;
    }
}

bool PlantedIntact(Planted kind, const std::string& path, const std::string& outside) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || FileContents(outside) != kOutsideContent) return false;
    switch (kind) {
        case Planted::kLink: return S_ISLNK(st.st_mode);
        case Planted::kFifo: return S_ISFIFO(st.st_mode);
        case Planted::kHardLink: return S_ISREG(st.st_mode) && st.st_nlink == 2;
        case Planted::kFolder: return S_ISDIR(st.st_mode);
    }
    return false;
}

bool ReturnsWithoutWaiting(const std::function<void()>& fn, const std::string& fifo) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    const bool returned = WaitUntil([&] { return done.load(); }, 20);
    if (!done) {
        // A reader held open lets a waiting writer go on (its few bytes fit the pipe); a writer
        // opened and closed again lets a waiting reader go on to the end of the data.
        const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        while (!done) {
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            WaitUntil([&] { return done.load(); }, 0.05);
        }
        if (r >= 0) ::close(r);
    }
    t.join();
    return returned;
}
