#include "sdcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board_path.h"
#include "board_shell.h"

namespace {

constexpr const char* kCardDevice = "/dev/mmcblk0";
constexpr const char* kPartitionPrefix = "/dev/mmcblk0p";
constexpr const char* kRootMount = "/mnt/mmc0_p1";

enum Kind { kKindOther = -1, kKindFile = 0, kKindFolder = 1 };

struct ReservedName {
    const char* name;
    Kind kind;
    int settings;  // 1: the settings file, raises the settings flag
};

constexpr ReservedName kReservedNames[8] = {
    {"DATA", kKindFolder, 0},
    {"System Volume Information", kKindFolder, 0},
    {"Viewer", kKindFolder, 0},
    {"KavriVer.ini", kKindFile, 0},
    {"setup.ini", kKindFile, 1},
    {"SETUP.INI", kKindFile, 0},
    // The clock-setting file the PC viewer leaves; the card-insert handling applies it.
    {"TIMESET.ini", kKindFile, 0},
    {"TIMESET.INI", kKindFile, 0},
};

// The type id of a partition line: its fifth blank-separated column (the sixth when the
// second is the boot flag "*"), of which the first two characters are read as hexadecimal.
int PartitionType(const std::vector<std::string>& columns) {
    const size_t at = columns.size() > 1 && columns[1] == "*" ? 5 : 4;
    if (columns.size() <= at) return 0;
    const std::string digits = columns[at].substr(0, 2);
    return static_cast<int>(std::strtol(digits.c_str(), nullptr, 16));
}

bool IsFatType(int type) { return type == 0x06 || type == 0x0B || type == 0x0C; }

// What an entry of the root is, by its own status (a link is neither a folder nor a file).
Kind EntryKind(const std::string& full) {
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return kKindOther;
    if (S_ISDIR(st.st_mode)) return kKindFolder;
    if (S_ISREG(st.st_mode)) return kKindFile;
    return kKindOther;
}

// A name from the card as the console shows it: control characters become "?".
std::string Printable(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

// The partition listing of the card: fdisk run as a board program, its output read straight
// from it. false when it could not be run.
bool ReadPartitionListing(std::string* listing) {
    const int rc = BoardRunOutput({"fdisk", "-l", BoardPath(kCardDevice)}, listing);
    return rc >= 0 && rc != 127;
}

// The root of the first partition, without the names that begin with a dot. false when it
// cannot be listed.
bool ListRoot(std::vector<std::string>* names) {
    DIR* dir = ::opendir(BoardPath(kRootMount).c_str());
    if (dir == nullptr) return false;
    while (const struct dirent* d = ::readdir(dir)) {
        if (d->d_name[0] != '.') names->emplace_back(d->d_name);
    }
    ::closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

SdPartitionInfo ParsePartitionListing(const std::string& listing) {
    SdPartitionInfo info;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.find(kPartitionPrefix) == std::string::npos) continue;
        ++info.count;
        std::istringstream words(line);
        std::vector<std::string> columns;
        for (std::string w; words >> w;) columns.push_back(w);
        if (columns.empty()) continue;
        const std::string& device = columns[0];
        if (device == std::string(kPartitionPrefix) + "1" && info.type1 == 0) {
            info.type1 = PartitionType(columns);
        } else if (device == std::string(kPartitionPrefix) + "2" && info.type2 == 0) {
            info.type2 = PartitionType(columns);
        }
    }
    return info;
}

int CheckSDC() {
    std::string listing;
    SdPartitionInfo parts;
    if (ReadPartitionListing(&listing)) parts = ParsePartitionListing(listing);
    if (parts.count <= 0 || parts.count > 2) {
        std::printf("SDCheck() : Error :: Recognized Partition Number is %d\n", parts.count);
        return kSdcError;
    }
    if (!IsFatType(parts.type1)) {
        std::printf("SDCheck() : Error :: Illegal Partition Type Found [%d]\n", parts.type1);
        return kSdcError;
    }
    if (parts.count == 2 && !IsFatType(parts.type2)) {
        std::printf("SDCheck() : Error :: Illegal Partition Type Found [%d]\n", parts.type2);
        return kSdcError;
    }

    std::vector<std::string> names;
    const bool listed = ListRoot(&names);
    bool clean = listed;
    bool data_folder = false;
    bool settings = false;
    for (const std::string& name : names) {
        const Kind kind = EntryKind(BoardPath(kRootMount) + "/" + name);
        bool reserved = false;
        for (const ReservedName& r : kReservedNames) {
            if (name != r.name) continue;
            if (kind != r.kind) {
                std::printf("CheckSDC() : Unknown file/dir found [%d/%d]\n", kind, r.kind);
                continue;
            }
            reserved = true;
            if (r.settings == 1) settings = true;
            if (r.kind == kKindFolder && std::strcmp(r.name, "DATA") == 0) data_folder = true;
        }
        if (!reserved) {
            std::printf("CheckSDC() : [%s] does not exist in reserved file info : NG\n",
                        Printable(name).c_str());
            clean = false;
        }
    }

    std::printf("######### SD Check Result #########\n");
    std::printf("Number of partitions : %d\n", parts.count);
    std::printf("Partition 1 type : 0x%02X\n", parts.type1);
    if (parts.count == 2) std::printf("Partition 2 type : 0x%02X\n", parts.type2);
    std::printf("Root of %s : %s\n", kRootMount,
                !listed ? "cannot be listed" : clean ? "OK" : "NG");

    const int flag = settings ? kSdcSetupIni : 0;
    if (!clean) {
        std::printf("CheckSDC() : SD Card Error\n");
        return kSdcError + flag;
    }
    if (parts.count == 2 && data_folder) return kSdcUsable + flag;
    std::printf("CheckSDC() : Need to format SD card\n");
    return kSdcFormat + flag;
}

std::string FindClockFile() {
    for (const char* name : {"TIMESET.ini", "TIMESET.INI"}) {
        const std::string board_path = std::string(kRootMount) + "/" + name;
        if (EntryKind(BoardPath(board_path)) == kKindFile) return board_path;
    }
    return std::string();
}
