#include "sd_func.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board_card.h"
#include "board_path.h"
#include "board_shell.h"
#include "card_path.h"
#include "dr_record.h"
#include "dr_syslog.h"

namespace {

constexpr int kMaxFileNumber = 99999;
constexpr int64_t kMarginKB = 10240;             // 10 MB kept free beyond the planned file
constexpr int64_t kContinuousKB = 4194304;       // 4 GB: the largest file of continuous mode
constexpr const char* kUnit = "SDFunc";
constexpr const char* kAccessFailure = "Failure of accessing the file.";

void Line(const char* text) { std::printf("%s\n", text); }

// MB from file-system statistics: blocks x (block size / 1000) / 1024, the last step an
// unsigned shift. Exact for blocks of 1 to 32 KiB; 512-byte blocks give 0 (a full card).
int Megabytes(uint64_t blocks, uint64_t block_size) {
    const uint64_t mb = (blocks * (block_size / 1000)) >> 10;
    return mb > INT32_MAX ? INT32_MAX : static_cast<int>(mb);
}

// Keeps the summary's entry pointers and counts on the entries the index holds now, so that
// none of them is left pointing at an entry that was dropped.
void RefreshSummary(SDC_Info_t* psdinfo) {
    psdinfo->MostRecentIndex = GetMostRecentIndex();
    psdinfo->OldestIndex = GetOldestIndex();
    bool selected_kept = false;
    for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr && !selected_kept; e = e->next) {
        selected_kept = e == psdinfo->CurrentSelectedIndex;
    }
    if (!selected_kept) psdinfo->CurrentSelectedIndex = GetMostRecentIndex();
    if (psdinfo->OldestIndex != nullptr) {
        psdinfo->oldestindex = static_cast<int>(GetIndexNum(psdinfo->OldestIndex->FileName));
    }
    psdinfo->NumOfFiles = GetNumOfIndex();
    psdinfo->EventFiles = GetNumOfEventIndex();
}

// Planned length in seconds of a file of `req_kb` KB at `bits_per_second`.
int PlannedLength(int64_t req_kb, int64_t bits_per_second, int bps, int rectime) {
    if (rectime == 0) return 4294967 / bps;
    const float seconds = static_cast<float>(req_kb) * 8192.0f / static_cast<float>(bits_per_second);
    return static_cast<int>(seconds + 0.5f);
}

// The mount point of the summary's card; the SD card's first partition before GetSDCap.
const char* CardMount(const SDC_Info_t* psdinfo) {
    return psdinfo->path_name[0] == '/' ? psdinfo->path_name : kRecordMount;
}

// True for the name a recording carries while it is set aside for deletion: its own name
// followed by kSetAsideSuffix.
bool IsSetAsideName(const char* name) {
    const size_t suffix = std::strlen(kSetAsideSuffix);
    if (strnlen(name, 13 + suffix + 1) != 13 + suffix || std::strcmp(name + 13, kSetAsideSuffix) != 0) return false;
    const std::string recording(name, 13);
    return IsRecordingName(recording.c_str());
}

// File number of a recording name (the five digits after the prefix).
int NameNumber(const std::string& name) {
    return static_cast<int>(std::strtol(name.substr(4, 5).c_str(), nullptr, 10));
}

// True when the card mounted at `mount` holds a recording with file number `n` in its folder,
// under any prefix ("FILE", "SAVE") and in either case, also one set aside for deletion. Such a
// number is in use: a new recording must never be opened over that file.
bool NumberOnCard(const char* mount, int n) {
    char folder[kSDFilePathSize];
    std::snprintf(folder, sizeof folder, "%s/DATA/%02d", mount, n / 1000);
    DIR* dir = CardOpenDir(folder);
    if (dir == nullptr) return false;
    bool found = false;
    while (const struct dirent* d = ::readdir(dir)) {
        if ((IsRecordingName(d->d_name) || IsSetAsideName(d->d_name)) && NameNumber(d->d_name) == n) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Takes the next file number and writes its name. False when even that number is in use on
// the card (every number tried was taken): nothing is then recorded over it.
bool TakeNextName(SDC_Info_t* psdinfo, char* path) {
    const int n = GetNextIndex(psdinfo);
    if (NumberOnCard(CardMount(psdinfo), n)) {
        std::printf("SDFunc : no free file number after %d\n", psdinfo->latestindex);
        return false;
    }
    psdinfo->latestindex = n;
    std::snprintf(path, 14, "FILE%05d.ASF", psdinfo->latestindex);
    return true;
}

void MakeFolder(const char* folder) {
    if (CardMkdir(folder, 0700) != 0 && errno != EEXIST) {
        std::printf("Failed to create the directory. %s\n", folder);
    }
}

// The names in the folder open as `folder_fd`, in name order, so that the scan's order does
// not depend on the file system. An unreadable folder lists nothing.
void ListFolder(int folder_fd, std::vector<std::string>* names) {
    const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        return;
    }
    while (const struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            names->emplace_back(d->d_name);
        }
    }
    ::closedir(dir);
    std::sort(names->begin(), names->end());
}

// Puts the scanned recordings into the index by time, oldest first, each at the new end.
// The sort is stable, so among recordings of the same second the one found later counts as
// the newer one, as when each is added by time in turn.
void IndexByTime(std::vector<IndexFileStr_t>* found) {
    std::stable_sort(found->begin(), found->end(),
                     [](const IndexFileStr_t& a, const IndexFileStr_t& b) { return a.Time < b.Time; });
    for (IndexFileStr_t& e : *found) AddIndex(&e, 0);
}

// The entry the folder scan makes for the recording `name` of the recording folder `d` (open as
// `folder_fd`; `folder` names it in the log): its size and time, locked for "SAVE". False when
// the scan does not index it: a recording is only indexed in its own folder (its path is made
// from its name), and only as a plain file.
bool ScannedEntry(int folder_fd, const char* folder, int d, const std::string& name, IndexFileStr_t* e) {
    if (!IsRecordingName(name.c_str()) || std::strtol(name.substr(4, 2).c_str(), nullptr, 10) != d) return false;
    struct stat st;
    if (CardLstatIn(folder_fd, folder, name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *e = IndexFileStr_t{};
    std::memcpy(e->FileName, name.c_str(), 13);
    e->FileSize = static_cast<int>(st.st_size / 1024);
    e->Time = static_cast<long>(st.st_mtime);
    e->Lock = std::strncmp(e->FileName, "SAVE", 4) == 0 ? 1 : 0;
    return true;
}

// Indexes every recording in the folders of the card at `path`. -1 when the supply failed.
// Recordings are found in file-number order, so that among recordings of the same second
// (a file closed and the next one opened, then the power cut) the higher number counts as
// the newer one: the next number then follows it instead of reusing it.
int ScanFolders(const char* path, SDC_Info_t* psdinfo, const char* index_path) {
    std::vector<IndexFileStr_t> found;
    for (int d = 0; d <= 99; ++d) {
        char folder[kSDFilePathSize];
        std::snprintf(folder, sizeof folder, "%s/DATA/%02d", path, d);
        const int folder_fd = CardOpenFolder(folder);
        if (folder_fd < 0) continue;
        std::vector<std::string> names;
        ListFolder(folder_fd, &names);
        std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            const bool ra = IsRecordingName(a.c_str()), rb = IsRecordingName(b.c_str());
            if (ra != rb) return ra;
            return ra && NameNumber(a) < NameNumber(b);
        });
        for (const std::string& name : names) {
            if (IsPowerDown()) {
                Line("Detect Power Down during index file producing");
                ::close(folder_fd);
                IndexByTime(&found);
                return -1;
            }
            IndexFileStr_t e;
            if (ScannedEntry(folder_fd, folder, d, name, &e)) found.push_back(e);
        }
        ::close(folder_fd);
    }
    IndexByTime(&found);
    const lptIndexFileStr latest = GetMostRecentIndex();
    const lptIndexFileStr earliest = GetOldestIndex();
    if (latest == nullptr) {
        Line("Can not find any asf files in the SD memory card !");
        psdinfo->NumOfFiles = 0;
        psdinfo->latestindex = -1;
        psdinfo->MostRecentIndex = psdinfo->OldestIndex = psdinfo->CurrentSelectedIndex = nullptr;
    } else {
        psdinfo->latestindex = static_cast<int>(GetIndexNum(latest->FileName));
        psdinfo->oldestindex = static_cast<int>(GetIndexNum(earliest->FileName));
        psdinfo->MostRecentIndex = psdinfo->CurrentSelectedIndex = GetMostRecentIndex();
        psdinfo->OldestIndex = GetOldestIndex();
        psdinfo->NumOfFiles = GetNumOfIndex();
        psdinfo->EventFiles = GetNumOfEventIndex();
        std::printf("Total %d ASF Files (including %d Event Files) Found\n", psdinfo->NumOfFiles,
                    psdinfo->EventFiles);
    }
    SaveIndexFile(index_path, "END");
    return 0;
}

// True when the recording whose path is `full` lies on the card under its set-aside name, as
// a plain file: a deletion the card would not finish, nor undo, left it so. It is still a
// recording.
bool SetAsideOnCard(const std::string& full) {
    struct stat st;
    return CardLstat(full + kSetAsideSuffix, &st) == 0 && S_ISREG(st.st_mode);
}

// Blocks of `block` bytes that deleting the recording `name` gives back: its size in whole
// blocks, under its own name or, without it, its set-aside name; 0 when it is not a plain file
// on the card.
int64_t RecordingBlocks(const char* mount, const char* name, int64_t block) {
    char full[kSDFilePathSize];
    MakeSDfilePath(full, mount, name);
    if (full[0] == '\0') return 0;
    struct stat st;
    if (CardLstat(full, &st) != 0 &&
        (errno != ENOENT || CardLstat(std::string(full) + kSetAsideSuffix, &st) != 0)) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) return 0;
    return (static_cast<int64_t>(st.st_size) + block - 1) / block;
}

// True when the deletion may take entry `e`: not locked while event files are protected, and
// not refused by the card before.
bool MayDelete(const IndexFileStr_t* e, int protect_ev, const std::set<const IndexFileStr_t*>& refused) {
    return !(e->Lock != 0 && protect_ev == 0) && refused.count(e) == 0;
}

// The entries whose deletion gives the next file its room: from `start` towards the newest, the
// shortest run whose deletable recordings, deleted, raise the free space above `needed_kb`, as
// GetSDCap will then read it (whole blocks, whole MB). The entries the deletion may not take
// are in the run too (they are passed over). Oldest first; empty when even every deletable
// recording would not make the room, so a file longer than the card can ever hold deletes
// nothing.
std::vector<lptIndexFileStr> PlanDeletion(const SDC_Info_t* psdinfo, lptIndexFileStr start, int64_t needed_kb,
                                          int protect_ev, const std::set<const IndexFileStr_t*>& refused) {
    BoardFsStat fs;
    const bool exact = BoardStatfs(psdinfo->path_name, &fs) == 0 && fs.block_size > 0;
    // Without the card's statistics, the summary's free space and 512-byte blocks.
    const int64_t block = exact ? static_cast<int64_t>(fs.block_size) : 512;
    int64_t free_blocks = exact ? static_cast<int64_t>(fs.blocks_available)
                                : static_cast<int64_t>(psdinfo->availablesize) * 1024 * 1024 / block;
    const auto room_kb = [&] {
        return exact ? static_cast<int64_t>(Megabytes(static_cast<uint64_t>(free_blocks), fs.block_size)) * 1024
                     : free_blocks * block / 1024;
    };
    std::vector<lptIndexFileStr> run;
    for (lptIndexFileStr e = start; e != nullptr; e = e->prev) {
        run.push_back(e);
        if (!MayDelete(e, protect_ev, refused)) continue;
        free_blocks += RecordingBlocks(psdinfo->path_name, e->FileName, block);
        if (room_kb() > needed_kb) return run;
    }
    return {};
}

// A recording that cannot be deleted is reported once; it is then passed over.
void ReportUndeletable(const char* full, int error) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (reported.size() >= 1024 || !reported.insert(full).second) return;
    std::printf("SDFunc : %s cannot be deleted (%s), it is passed over\n", full, std::strerror(error));
    DR_SysLog(0, kAccessFailure, kUnit, __func__, __LINE__, 0);
}

// One entry of a deletion pass, oldest first.
struct PassEntry {
    lptIndexFileStr entry = nullptr;
    std::string full;      // the recording's path under its own name
    bool locked = false;   // kept: event recordings are protected
    bool aside = false;    // renamed to its set-aside name, not deleted yet
    bool missing = false;  // its file was gone already
};

// Gives every recording of `pass` still set aside its own name back. A recording the card
// will not rename back stays set aside, and indexed, until the next card preparation; a later
// deletion meets it under its set-aside name.
void PutBack(std::vector<PassEntry>* pass) {
    for (PassEntry& d : *pass) {
        if (!d.aside) continue;
        if (CardRenameInFolder(d.full + kSetAsideSuffix, d.entry->FileName) != 0) {
            std::printf("SDFunc : %s%s cannot be renamed back (%s)\n", d.full.c_str(), kSetAsideSuffix,
                        std::strerror(errno));
        }
        d.aside = false;
    }
}

// Gives every recording in the folders of the card at `path` that a deletion set aside its own
// name back: a power cut leaves one there, and then the deletion is not known to have been
// certain, or a card that would neither delete it nor give its name back. Nothing is then lost
// that was not already deleted. Returns the entries, as the folder scan makes them, of the
// recordings given their names back that the scan would index.
std::vector<IndexFileStr_t> PutBackSetAside(const char* path) {
    std::vector<IndexFileStr_t> given_back;
    for (int d = 0; d <= 99; ++d) {
        char folder[kSDFilePathSize];
        std::snprintf(folder, sizeof folder, "%s/DATA/%02d", path, d);
        const int folder_fd = CardOpenFolder(folder);
        if (folder_fd < 0) continue;
        std::vector<std::string> names;
        ListFolder(folder_fd, &names);
        for (const std::string& name : names) {
            struct stat st;
            if (!IsSetAsideName(name.c_str()) || CardLstatIn(folder_fd, folder, name, &st) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            const std::string full = std::string(folder) + "/" + name;
            const std::string own = name.substr(0, 13);
            if (CardRenameInFolder(full, own) == 0) {
                std::printf("SDFunc : %s was set aside for a deletion cut short, its name is given back\n",
                            full.c_str());
                IndexFileStr_t e;
                if (ScannedEntry(folder_fd, folder, d, own, &e)) given_back.push_back(e);
            } else {
                std::printf("SDFunc : %s cannot be renamed back (%s)\n", full.c_str(), std::strerror(errno));
            }
        }
        ::close(folder_fd);
    }
    return given_back;
}

// Indexes each recording of `given_back` (entries as the folder scan makes them) that the
// loaded index lacks, by time, and saves the index file again when one was added. The loaded
// entries stay as they are: they hold what only the recording run knew (bit rate, picture
// size, duration).
void IndexGivenBack(std::vector<IndexFileStr_t>* given_back, const char* index_path) {
    bool added = false;
    for (IndexFileStr_t& e : *given_back) {
        bool indexed = false;
        for (lptIndexFileStr p = GetMostRecentIndex(); p != nullptr && !indexed; p = p->next) {
            indexed = ::strcasecmp(p->FileName, e.FileName) == 0;
        }
        if (indexed) continue;
        std::printf("SDFunc : %s was not in the index, it is indexed again\n", e.FileName);
        if (AddIndex(&e, 2) != nullptr) added = true;
    }
    if (added && SaveIndexFile(index_path, "END") != 0) std::printf("SDFunc : cannot save %s\n", index_path);
}

// Writes what the cards hold, three times over.
void SyncCards() {
    for (int i = 0; i < 3; ++i) BoardSync();
}

// Creates the data folder and its 100 subfolders when the folder is missing.
void MakeDataFolders(const char* path) {
    char data[kSDFilePathSize];
    std::snprintf(data, sizeof data, "%s/DATA", path);
    struct stat st;
    if (CardLstat(data, &st) == 0) return;  // a link in its place is refused where it is used
    if (CardMkdir(data, 0700) != 0) {
        std::printf("Failed to create the directory. %s\n", data);
        return;
    }
    for (int d = 0; d <= 99; ++d) {
        char folder[kSDFilePathSize + 8];
        std::snprintf(folder, sizeof folder, "%s/%02d", data, d);
        if (CardMkdir(folder, 0700) != 0 && errno != EEXIST) {
            std::printf("Failed to create the directory. %s [!!! System Reboot !!!]\n", folder);
            DR_SysLog(0, kAccessFailure, kUnit, __func__, __LINE__, 1);
        }
    }
}

// True when the root of the card at `path` holds the viewer folder. The card's file system
// may keep the name in any case, so the name is compared without case.
bool HasViewerFolder(const char* path) {
    const std::string root = BoardPath(path);
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const struct dirent* d = ::readdir(dir)) {
        if (::strcasecmp(d->d_name, "viewer") != 0) continue;
        struct stat st;
        if (::lstat((root + "/" + d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Carries out the version command "echo LINE > <path>/KavriVer.ini " without a shell: LINE
// (letters, digits, "_", "=", ".") and a line feed replace the file. Any other text is
// refused. 0, or -1.
int RunVersionCommand(const char* path, const char* verinfo) {
    std::string command = verinfo != nullptr ? verinfo : "";
    while (!command.empty() && command.back() == ' ') command.pop_back();
    const std::string echo = "echo ";
    const size_t redirect = command.find(" > ");
    const std::string target = std::string(path) + "/KavriVer.ini";
    const std::string line =
        redirect != std::string::npos && redirect > echo.size()
            ? command.substr(echo.size(), redirect - echo.size())
            : std::string();
    const bool plain = !line.empty() && line.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_=.") == std::string::npos;
    if (command.compare(0, echo.size(), echo) != 0 || !plain ||
        command.substr(redirect + 3) != target) {
        std::printf("SDFunc : not a version command [%s]\n", command.c_str());
        return -1;
    }
    const int fd = CardOpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::printf("SDFunc : cannot write %s\n", target.c_str());
        return -1;
    }
    const std::string text = line + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written ? 0 : -1;
}

// Unpacks the viewer package into the card's root (tar, a board program) when the card has
// no viewer and room for it; the version file follows each unpacking.
void CopyViewer(const char* path, const SDC_Info_t* psdinfo, const char* verinfo) {
    if (HasViewerFolder(path)) return;
    if (psdinfo->availablesize <= kViewerMinFreeMB) {
        std::printf("ViewApp not enough memory [%d]Mbyte Free \n", psdinfo->availablesize);
        return;
    }
    Line("Copy ViewApp to SD");
    const int rc = BoardRun({"tar", "xvf", BoardPath(kViewerPackagePath), "-C", BoardPath(path)});
    if (rc != 0) std::printf("SDFunc : unpacking %s ended with %d\n", kViewerPackagePath, rc);
    std::printf("%s\n", verinfo != nullptr ? verinfo : "");
    RunVersionCommand(path, verinfo);
    SyncCards();
}

// The viewer's deletion marker: the index file goes first (so that no stale index outlives
// the marker), then the marker; the index is then rebuilt from the folders.
void HonourDeletionMarker() {
    char marker[kSDFilePathSize];
    std::snprintf(marker, sizeof marker, "%s/DATA/FILE_DEL", kRecordMount);
    struct stat st;
    if (CardLstat(marker, &st) != 0 || S_ISLNK(st.st_mode)) return;
    Line("FILE_DEL detected!! It will be removed.");
    char index_path[kSDFilePathSize];
    std::snprintf(index_path, sizeof index_path, kIndexFilePathFormat, kIndexMount);
    if (CardUnlink(index_path) != 0 && errno != ENOENT) {
        std::printf("SDFunc : cannot delete %s\n", index_path);
    }
    SyncCards();
    CardUnlink(marker);
    Line(".INDEXFILE will be remade after it's removed.");
    SyncCards();
}

}  // namespace

int GetFileList(const char* path, SDC_Info_t* psdinfo, const char* verinfo) {
    if (path == nullptr || path[0] != '/' || psdinfo == nullptr) return 0;
    MakeDataFolders(path);
    CopyViewer(path, psdinfo, verinfo);
    HonourDeletionMarker();
    return PrepareIndexFile(path, psdinfo);
}

int GetSDCap(const char* path, SDC_Info_t* psdinfo) {
    BoardFsStat st;
    if (path == nullptr || psdinfo == nullptr || BoardStatfs(path, &st) != 0) {
        std::printf("SDFunc : statfs() returns error [%s]\n", path != nullptr ? path : "");
        return -1;
    }
    psdinfo->diskspace = Megabytes(st.blocks, st.block_size);
    psdinfo->availablesize = Megabytes(st.blocks_available, st.block_size);
    const std::string mount(path);  // `path` may be the summary's own path_name
    std::snprintf(psdinfo->path_name, sizeof psdinfo->path_name, "%s", mount.c_str());
    psdinfo->index = 1;
    return psdinfo->diskspace;
}

void MakeSDfilePath(char* buf, const char* path, const char* fname, size_t size) {
    if (buf == nullptr || size == 0) return;
    buf[0] = '\0';
    if (path == nullptr || path[0] != '/' || !IsRecordingName(fname)) {
        std::printf("SDFunc : not a recording name [%s]\n", fname != nullptr ? fname : "");
        return;
    }
    char folder[kSDFilePathSize + 16];
    const int folder_len = std::snprintf(folder, sizeof folder, "%s/DATA/%.2s", path, fname + 4);
    const int full_len = std::snprintf(buf, size, "%s/%s", folder, fname);
    if (folder_len < 0 || static_cast<size_t>(folder_len) >= sizeof folder || full_len < 0 ||
        static_cast<size_t>(full_len) >= size) {
        std::printf("SDFunc : path too long [%s/%s]\n", path, fname);
        buf[0] = '\0';
        return;
    }
    const int fd = CardOpenFolder(folder);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno == ELOOP) {
        // A link in place of a recording folder (logged by the card access): nothing is
        // recorded through it.
        buf[0] = '\0';
        return;
    }
    if (errno == ENOENT) {
        if (CardMkdir(folder, 0700) != 0 && errno != EEXIST) {
            std::printf("Failed to create the directory. %s [!!! System Reboot !!!]\n", folder);
            DR_SysLog(0, kAccessFailure, kUnit, __func__, __LINE__, 1);
        }
        return;
    }
    std::printf("Failed to change directory. %s [!!! System Reboot !!!]\n", folder);
    DR_SysLog(0, kAccessFailure, kUnit, __func__, __LINE__, 1);
}

int GetNextIndex(SDC_Info_t* psdinfo) {
    int n = psdinfo->latestindex;
    if (n < -1 || n > kMaxFileNumber) n = -1;
    const char* mount = CardMount(psdinfo);
    for (int i = 0; i < 100; ++i) {
        if (++n > kMaxFileNumber) n = 0;
        // A number whose recording is still on the card stays in use, indexed or not (a file
        // left open by a power cut, or one the index lost).
        if (NumberOnCard(mount, n)) {
            std::printf("SDFunc : file number %05d is in use on the card\n", n);
            continue;
        }
        const int found = IndexLinkSearch(n);
        if (found == 0 || found == 1) return n;
    }
    Line("SDFunc : GetNextIndex Error");
    return 0;
}

int GetNextFile(int* nextfileindex, char* path, SDC_Info_t* psdinfo, int bps, int rectime,
                int protect_ev) {
    if (nextfileindex == nullptr || path == nullptr || psdinfo == nullptr) return -1;
    if (bps < 1 || rectime < 0) {
        std::printf("SDFunc : invalid recording parameters [bps=%d rectime=%d]\n", bps, rectime);
        return -1;
    }
    // Bits per second of recording, the space one file needs (KB) and the threshold.
    const int64_t B = 1050 * static_cast<int64_t>(bps) + 16800;
    const int64_t R = rectime > 0 ? static_cast<int64_t>(rectime) * B / 8192 : kContinuousKB;
    const int64_t T = R + kMarginKB;
    int64_t F = static_cast<int64_t>(psdinfo->availablesize) * 1024;

    if (F <= T) {
        std::printf("SDFunc : Not enough disk space[avilable %ld kbyte] mode=%s\n",
                    static_cast<long>(F), rectime == 0 ? "Continious Mode" : "Endless Mode");
        if (rectime == 0) return -1;
    }
    if (!TakeNextName(psdinfo, path)) {
        RefreshSummary(psdinfo);
        return -1;
    }

    // Room is made in passes. A pass first sets aside every recording it plans to delete (each
    // renamed in its folder), and deletes them only when the card took every rename: a recording
    // the card refuses is thus met before any other is gone, the pass's recordings get their
    // names back, and the room is reckoned again without it; when the file no longer fits,
    // nothing is deleted. The pass deletes what oldest-first deletion would, oldest first.
    std::set<const IndexFileStr_t*> refused;  // this call's recordings the card would not delete
    while (F <= T) {
        const std::vector<lptIndexFileStr> run = PlanDeletion(psdinfo, GetDeleteIndex(), T, protect_ev, refused);
        if (run.empty()) {
            if (!refused.empty()) Line("SDF : Could not find a file to be deleted");
            std::printf("SDFunc : the file cannot fit on the card [need %ld kbyte]\n", static_cast<long>(T));
            RefreshSummary(psdinfo);
            return -1;
        }
        std::vector<PassEntry> pass;
        bool plan_again = false;
        for (lptIndexFileStr c : run) {
            if (refused.count(c) != 0) continue;
            char full[kSDFilePathSize];
            MakeSDfilePath(full, psdinfo->path_name, c->FileName);
            if (full[0] == '\0') continue;  // a name that leads to no recording: nothing to delete
            PassEntry d;
            d.entry = c;
            d.full = full;
            d.locked = c->Lock != 0 && protect_ev == 0;
            if (!d.locked) {
                if (CardRenameInFolder(d.full, std::string(c->FileName) + kSetAsideSuffix) == 0) {
                    d.aside = true;
                } else if (errno == ENOENT) {
                    // Without its own name it may still lie set aside (a deletion the card would
                    // neither finish nor undo): then its deletion is tried again. Only a recording
                    // under neither name is gone.
                    if (SetAsideOnCard(d.full)) {
                        d.aside = true;
                    } else {
                        d.missing = true;
                    }
                } else {
                    const int error = errno;
                    PutBack(&pass);
                    if (error == EROFS) {  // the card went read-only: nothing can go
                        RefreshSummary(psdinfo);
                        return -1;
                    }
                    // This recording stays, on the card and in the index.
                    ReportUndeletable(full, error);
                    refused.insert(c);
                    plan_again = true;
                    break;
                }
            }
            pass.push_back(d);
        }
        if (plan_again) continue;

        bool progressed = false;
        for (size_t i = 0; i < pass.size() && F <= T; ++i) {
            PassEntry& d = pass[i];
            std::printf("Should remove Oldest File : %s\n", d.full.c_str());
            if (d.locked) {
                std::printf("Delete NG (File is locked!)[%d]\n", -2);
                continue;
            }
            // The file goes first: an entry is dropped only for a file that is gone.
            const int removed = d.missing ? -1 : CardUnlink(d.full + kSetAsideSuffix);
            const int remove_error = d.missing ? ENOENT : errno;
            if (removed == 0) {
                Line("Delete OK");
            } else {
                std::printf("Remove NG : %s\n", d.full.c_str());
                if (remove_error != ENOENT) {
                    // This recording stays, on the card and in the index, and so do the newer ones
                    // of the pass: the room is reckoned again without it.
                    PutBack(&pass);
                    if (remove_error == EROFS) {
                        RefreshSummary(psdinfo);
                        return -1;
                    }
                    ReportUndeletable(d.full.c_str(), remove_error);
                    refused.insert(d.entry);
                    progressed = true;
                    break;
                }
            }
            d.aside = false;
            DeleteIndex(d.entry, protect_ev);
            progressed = true;
            if (GetSDCap(psdinfo->path_name, psdinfo) < 0) {
                PutBack(&pass);
                RefreshSummary(psdinfo);
                return -1;
            }
            F = static_cast<int64_t>(psdinfo->availablesize) * 1024;
        }
        PutBack(&pass);  // the room came sooner than reckoned: the rest stay
        if (!progressed) {  // nothing the pass could act on: the card's own word decides
            if (GetSDCap(psdinfo->path_name, psdinfo) < 0) {
                RefreshSummary(psdinfo);
                return -1;
            }
            F = static_cast<int64_t>(psdinfo->availablesize) * 1024;
            if (F <= T) {
                std::printf("SDFunc : the file cannot fit on the card [need %ld kbyte]\n", static_cast<long>(T));
                RefreshSummary(psdinfo);
                return -1;
            }
        }
    }
    RefreshSummary(psdinfo);
    const int length = PlannedLength(R, B, bps, rectime);
    std::printf("SDFunc : ReqSpace=%ld AvailableTime=%d bps=%d\n", static_cast<long>(R), length, bps);
    *nextfileindex = psdinfo->latestindex;
    return length;
}

int SetFileInfo(const char* path, const char* fname, SDC_Info_t* psdinfo, int BitRate, int PicSize,
                int Duration) {
    if (fname == nullptr || psdinfo == nullptr) return 0;
    char full[kSDFilePathSize];
    MakeSDfilePath(full, path, fname);
    struct stat st;
    int ret = full[0] != '\0' ? CardLstat(full, &st) : -1;
    if (ret == 0 && !S_ISREG(st.st_mode)) ret = -1;  // a link or a folder is no recording
    if (ret != 0) {
        std::printf("SDF : Error :: Could not get file info [file=%s path=%s ret=%d]\n", fname, full, ret);
        return 0;
    }
    IndexFileStr_t e{};
    std::memcpy(e.FileName, fname, 13);
    e.FileSize = static_cast<int>(st.st_size / 1024);
    e.Time = static_cast<long>(st.st_mtime);
    e.BitRate = BitRate;
    e.PictureSize = PicSize;
    e.Duration = Duration;
    e.Lock = std::strncmp(fname, "SAVE", 4) == 0 ? 1 : 0;
    AddIndex(&e, 2);
    RefreshSummary(psdinfo);
    psdinfo->CurrentSelectedIndex = GetMostRecentIndex();
    return 0;
}

int ChangeEventFname(char* fname) {
    if (fname == nullptr || fname[0] == '\0') return -1;
    if (!IsRecordingName(fname)) {
        std::printf("SDFunc : not a recording name [%s]\n", fname);
        return -1;
    }
    std::memcpy(fname, "SAVE", 4);
    return 0;
}

long GetIndexNum(const char* fname) {
    if (fname == nullptr || fname[0] == '\0') {
        Line("Error : String Length is less than 0");
        return -1;
    }
    const std::string name(fname);
    if (name.size() <= 8) return -1;
    return std::strtol(name.substr(4, name.size() - 8).c_str(), nullptr, 10);
}

int isSD_Full() {
    const lptIndexFileStr newest = GetMostRecentIndex();
    if (newest == nullptr) return 0;
    const time_t now = std::time(nullptr);
    const time_t newest_time = static_cast<time_t>(newest->Time);
    if (newest_time <= now) return 0;
    char now_text[32] = {}, new_text[32] = {};
    ::ctime_r(&now, now_text);
    ::ctime_r(&newest_time, new_text);
    std::printf("isSD_Full Now=%s New=%s\n", now_text, new_text);
    return 1;
}

int PrepareIndexFile(const char* path, SDC_Info_t* psdinfo) {
    if (path == nullptr || psdinfo == nullptr) return 0;
    std::vector<IndexFileStr_t> given_back = PutBackSetAside(path);
    // The list is rebuilt from scratch; the summary must not keep pointers into the old one.
    psdinfo->MostRecentIndex = psdinfo->OldestIndex = psdinfo->CurrentSelectedIndex = nullptr;
    DeleteAllIndex();

    char index_folder[kSDFilePathSize];
    std::snprintf(index_folder, sizeof index_folder, "%s/DATA", kIndexMount);
    MakeFolder(index_folder);
    char index_path[kSDFilePathSize];
    std::snprintf(index_path, sizeof index_path, kIndexFilePathFormat, kIndexMount);

    if (LoadIndexFile(index_path) == 0) {
        std::printf("LOAD INDEX FILE OK.[%s]\n", index_path);
        IndexGivenBack(&given_back, index_path);
        const lptIndexFileStr newest = GetMostRecentIndex();
        const lptIndexFileStr oldest = GetOldestIndex();
        std::printf("Most recent file : %s\n", newest != nullptr ? newest->FileName : "-");
        std::printf("Oldest file : %s\n", oldest != nullptr ? oldest->FileName : "-");
        if (newest == nullptr) {
            psdinfo->NumOfFiles = -1;
            psdinfo->latestindex = -1;
            return 0;
        }
        psdinfo->MostRecentIndex = psdinfo->CurrentSelectedIndex = newest;
        psdinfo->OldestIndex = oldest;
        psdinfo->latestindex = static_cast<int>(GetIndexNum(newest->FileName));
        psdinfo->oldestindex = static_cast<int>(GetIndexNum(oldest->FileName));
        psdinfo->NumOfFiles = GetNumOfIndex();
        psdinfo->EventFiles = GetNumOfEventIndex();
        std::printf("Total %d ASF Files (including %d Event Files) Found\n", psdinfo->NumOfFiles,
                    psdinfo->EventFiles);
        return 0;
    }

    std::printf("Can not find INDEX FILE.[%s]\n", index_path);
    Line("Make INDEX FILE start.");
    DR_SysLog(0, kAccessFailure, kUnit, __func__, __LINE__, 0);
    return ScanFolders(path, psdinfo, index_path);
}
