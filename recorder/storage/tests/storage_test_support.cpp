/*
 * Test support for the card tests, built on C library calls it replaces by name. Each replacement
 * finds the real call once through dlsym(RTLD_NEXT) and can fail or count according to globals the
 * tests set: failing folder walks under /mnt/, failing deletes or writes, and an exit at a chosen
 * card change that imitates a power cut. CardTest::SetUp resets those globals, installs a counted
 * power-down probe, and clears the index. It then lays out both card partitions, the capacity file
 * and a log program under the board root. TearDown turns off the probe and the failures before
 * clearing the index again.
 */
#include "storage_test_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "dr_record.h"

// -1 means the power never goes down; otherwise the probe reports power down from that call number
// onwards.
int g_power_down_after = -1;
int g_power_down_calls = 0;
bool g_fail_card_statistics = false;
int g_unlink_errno = 0;
int g_write_errno = 0;
int g_write_calls = 0;
std::string g_unlink_fail_name;
int g_cut_power_at = 0;
int g_card_changes = 0;

namespace {

// The supply as the index rebuild sees it, counted.
int CountedPowerDown() {
    ++g_power_down_calls;
    // With g_power_down_after 3, calls 1 and 2 return 0, and call 3 and every later one return 1.
    return g_power_down_after >= 0 && g_power_down_calls >= g_power_down_after ? 1 : 0;
}

}  // namespace

// The simulated card walks its folders to count what its files use; failing that walk makes
// the card's statistics unreadable. Deleting files can be made to fail the same way.
extern "C" int nftw(const char* dir, __nftw_func_t fn, int fds, int flags) {
    using Fn = int (*)(const char*, __nftw_func_t, int, int);
    // With 64-bit file offsets the header names this function nftw64, and the next one
    // (the C library's) must be the same flavour.
#ifdef __USE_FILE_OFFSET64
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nftw64"));
#else
    // The static is set once, on the first call.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nftw"));
#endif
    // Only paths containing "/mnt/" fail, so walks of other folders keep working.
    if (g_fail_card_statistics && std::string(dir).find("/mnt/") != std::string::npos) {
        errno = EIO;
        return -1;
    }
    return real(dir, fn, fds, flags);
}

namespace {

// Counts one change of the card; the power goes at the chosen one.
void CardChange() {
    ++g_card_changes;
    // 0 turns the cut off. With 3, the third unlink, unlinkat, renameat or renameat2 ends the
    // process at once through _exit, skipping stdio flushes and destructors much as power loss
    // would. A change is counted even when its unlink is made to fail.
    if (g_cut_power_at > 0 && g_card_changes >= g_cut_power_at) _exit(kPowerCutStatus);
}

bool UnlinkFails(const char* path) {
    if (g_unlink_errno == 0) return false;
    const std::string p(path);
    const std::string& n = g_unlink_fail_name;
    // An empty name fails every delete; otherwise only paths ending in that name fail. For
    // example, ".INDEXFILE2" matches "/mnt/mmc0_p2/DATA/.INDEXFILE2".
    return n.empty() || (p.size() >= n.size() && p.compare(p.size() - n.size(), n.size(), n) == 0);
}

}  // namespace

extern "C" int unlink(const char* path) {
    using Fn = int (*)(const char*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "unlink"));
    CardChange();
    if (UnlinkFails(path)) {
        errno = g_unlink_errno;
        return -1;
    }
    return real(path);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
    using Fn = int (*)(int, const char*, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "unlinkat"));
    CardChange();
    if (UnlinkFails(path)) {
        errno = g_unlink_errno;
        return -1;
    }
    return real(dirfd, path, flags);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    using Fn = int (*)(int, const char*, int, const char*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
    CardChange();
    return real(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    using Fn = int (*)(int, const char*, int, const char*, unsigned int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat2"));
    CardChange();
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    using Fn = ssize_t (*)(int, const void*, size_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "write"));
    // Descriptors 0 to 2 are neither counted nor failed, so the test's own printout still works.
    if (fd > 2) ++g_write_calls;
    if (g_write_errno != 0 && fd > 2) {
        errno = g_write_errno;
        return -1;
    }
    return real(fd, data, size);
}

namespace {

// The result is ignored, so a folder that already exists is fine.
void MakeDir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

}  // namespace

void CardTest::SetUp() {
    BoardRootTest::SetUp();
    g_power_down_after = -1;
    g_power_down_calls = 0;
    g_fail_card_statistics = false;
    g_unlink_errno = 0;
    g_write_errno = 0;
    g_unlink_fail_name.clear();
    g_cut_power_at = 0;
    g_card_changes = 0;
    DR_SetPowerDownProbe(CountedPowerDown);
    DeleteAllIndex();
    MakeDir(Root("/mnt/mmc0_p1"));
    MakeDir(Root("/mnt/mmc0_p1/DATA"));
    // These are the 100 recording folders 00 to 99, created with mode 0700.
    for (int d = 0; d < 100; ++d) {
        char sub[16];
        std::snprintf(sub, sizeof sub, "/%02d", d);
        ::mkdir(Root(std::string("/mnt/mmc0_p1/DATA") + sub).c_str(), 0700);
    }
    MakeDir(Root("/mnt/mmc0_p2"));
    MakeDir(Root("/sim"));
    MakeDir(Root("/sim/capacity"));
    // The system log program: a stand-in that does nothing.
    WriteFile("/usr/local/sbin/log_record", "#!/bin/sh\nexit 0\n", 0755);
    // 64ull << 20 is 67108864 bytes, written as decimal text.
    SetCapacity(64ull << 20);
    info_ = SDC_Info_t{};
    // -1 in latestindex means no index entry has been chosen yet.
    info_.latestindex = -1;
}

void CardTest::TearDown() {
    // The probe and the delete failures are turned off first, so DeleteAllIndex runs unhindered.
    DR_SetPowerDownProbe(nullptr);
    g_fail_card_statistics = false;
    g_unlink_errno = 0;
    g_write_errno = 0;
    g_unlink_fail_name.clear();
    DeleteAllIndex();
    BoardRootTest::TearDown();
}

void CardTest::SetCapacity(uint64_t bytes) {
    WriteFile("/sim/capacity/mmc0_p1", std::to_string(bytes) + "\n");
}

std::string CardTest::RecordingPath(const std::string& name) {
    // Characters 4 and 5 of the name pick the folder: "FILE00012.ASF" goes to DATA/00. Names
    // shorter than 4 characters make substr throw.
    return "/mnt/mmc0_p1/DATA/" + name.substr(4, 2) + "/" + name;
}

std::string CardTest::IndexFilePath() { return "/mnt/mmc0_p2/DATA/.INDEXFILE2"; }

// Writes no data: ftruncate sets the size and utime sets both access and modification times to
// mtime.
void CardTest::MakeRecording(const std::string& name, uint64_t bytes, time_t mtime) {
    const std::string path = Root(RecordingPath(name));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
    struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Folders that cannot be opened are skipped; the names come back sorted.
std::vector<std::string> CardTest::NamesInRecordingFolders(
    const std::function<bool(const dirent&, int folder)>& take) const {
    std::vector<std::string> names;
    for (int d = 0; d < 100; ++d) {
        char sub[64];
        std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
        DIR* dir = ::opendir(Root(sub).c_str());
        if (dir == nullptr) continue;
        while (const dirent* e = ::readdir(dir))
            if (take(*e, d)) names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    return Sorted(names);
}

std::vector<std::string> CardTest::RecordingsOnCard() const {
    // Only recordings in their own folder: a stray copy elsewhere is not one.
    return NamesInRecordingFolders([](const dirent& e, int folder) {
        char two[8];
        std::snprintf(two, sizeof two, "%02d", folder);
        // Only regular files with a recording name whose characters 4 and 5 equal the folder
        // number are kept.
        return e.d_type == DT_REG && IsRecordingName(e.d_name) && std::string(e.d_name).substr(4, 2) == two;
    });
}

std::vector<std::string> CardTest::IndexNames() {
    std::vector<std::string> names;
    // Follows next from the newest entry, so the list runs newest first.
    for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) {
        names.emplace_back(e->FileName);
    }
    return names;
}

// Sorts the copy taken by value and returns it.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}
