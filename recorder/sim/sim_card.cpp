#include "sim_card.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_card.h"
#include "board_path.h"
#include "sd_event.h"

namespace {

constexpr long long kMB = 1LL << 20;
constexpr long long kSdPartition2 = 16 * kMB;  // the index partition
constexpr long kSdDefaultMB = 1024;
constexpr long kMicroSdDefaultMB = 256;
constexpr long kSdMinimumMB = 32;
constexpr const char* kBootMounts = "/sim/mounts.boot";
constexpr const char* kAside = "/sim/cards/";  // the cards taken out, one folder each
constexpr const char* kFdiskListing = "/sim/fdisk/mmcblk0";
constexpr const char* kFormatted = "/sim/format/";  // what the format script leaves
constexpr const char* kMountOptions =
    "relatime,fmask=0022,dmask=0022,codepage=cp437,iocharset=iso8859-1,errors=remount-ro 0 0\n";

// One slot: its device, presence entry and partitions (folder name, device, mount point).
struct Partition {
    const char* folder;
    const char* device;
    const char* mount_point;
};
struct Slot {
    const char* name;
    const char* word;      // "sd": kept cards are named sd-1, sd-2, ...
    const char* disk;      // "/dev/mmcblk0": the prefix of its mount lines
    const char* presence;  // its entry in /sys/bus/mmc/devices
    const char* slotnum;
    Partition parts[2];
    int nparts;
};
constexpr Slot kSd = {"SD card", "sd", "/dev/mmcblk0", "/sys/bus/mmc/devices/mmc0:0001", "0",
                      {{"mmc0_p1", "/dev/mmcblk0p1", "/mnt/mmc0_p1"},
                       {"mmc0_p2", "/dev/mmcblk0p2", "/mnt/mmc0_p2"}},
                      2};
constexpr Slot kMicroSd = {"microSD", "microsd", "/dev/mmcblk1", "/sys/bus/mmc/devices/mmc1:0001", "1",
                           {{"mmc1_p1", "/dev/mmcblk1p1", "/mnt/mmc1_p1"}, {}},
                           1};

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Replaces a file in one step.
bool Write(const std::string& path, const std::string& text) {
    MakeDirs(path.substr(0, path.rfind('/')));
    const std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return (type == FTW_DP ? ::rmdir(path) : ::unlink(path)) == 0 ? 0 : -1;
}

// Removes a folder and what it holds (links are removed, never followed).
bool RemoveTree(const std::string& path) {
    if (!Exists(path)) return true;
    return ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool EmptyFolder(const std::string& path) {
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

bool Fail(const std::string& what) {
    std::fprintf(stderr, "kavri_sim: %s\n", what.c_str());
    return false;
}

// The mount tables (now and at power-up) with the slot's lines replaced by `lines`.
bool SetMountLines(const std::string& root, const Slot& slot, const std::string& lines) {
    for (const std::string& path : {root + kMountsPath, root + kBootMounts}) {
        std::istringstream in(Read(path));
        std::string table;
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, std::strlen(slot.disk), slot.disk) != 0) table += line + "\n";
        }
        if (!Write(path, table + lines)) return Fail("the mount table " + path + " could not be written");
    }
    return true;
}

// The card daemon's message: type 1 inserted, 2 removed, 3 file-system panic. The queue is
// the owner's only.
bool Notify(const std::string& root, const Partition& part, const Slot& slot, int type) {
    const key_t key = SimulatedIpcKey(root + kSdEventKeyPath, 'm');
    if (key == static_cast<key_t>(-1)) return Fail("the board has no card daemon key file");
    const int qid = ::msgget(key, IPC_CREAT | 0600);
    if (qid < 0) return Fail(std::string("the card daemon's queue: ") + std::strerror(errno));
    struct {
        long mtype;
        NotifySDEvent ev;
    } msg = {};
    msg.mtype = 1;
    msg.ev.type = type;
    std::snprintf(msg.ev.devname, sizeof msg.ev.devname, "%s", part.device);
    std::snprintf(msg.ev.slotnum, sizeof msg.ev.slotnum, "%s", slot.slotnum);
    std::snprintf(msg.ev.mntdir, sizeof msg.ev.mntdir, "%s", part.mount_point);
    std::snprintf(msg.ev.format, sizeof msg.ev.format, "%s", "vfat");
    if (::msgsnd(qid, &msg, sizeof msg.ev, IPC_NOWAIT) != 0) {
        return Fail(std::string("the card daemon's message: ") + std::strerror(errno));
    }
    return true;
}

// A card's capacity in bytes (the board layer keeps it where the board root says).
long long Capacity(const char* folder) {
    return std::atoll(Read(BoardCardCapacityPath(std::string("/mnt/") + folder)).c_str());
}

bool SetCapacity(const char* folder, long long bytes) {
    return Write(BoardCardCapacityPath(std::string("/mnt/") + folder), std::to_string(bytes) + "\n");
}

int CountPartitions(const std::string& listing) {
    int n = 0;
    for (size_t pos = 0; (pos = listing.find("\n/dev/mmcblk0p", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

// The SD card's partition listing and capacities as they are now (one or two partitions of
// `total` bytes), and as the format script leaves them (always two).
bool SetSdLayout(const std::string& root, long long total, int partitions) {
    const long long p1 = total - kSdPartition2;
    bool ok = Write(root + kFormatted + "mmcblk0", SimFdiskListing(p1, kSdPartition2)) &&
              Write(root + kFormatted + "mmc0_p1", std::to_string(p1) + "\n") &&
              Write(root + kFormatted + "mmc0_p2", std::to_string(kSdPartition2) + "\n");
    if (partitions == 2) {
        ok = ok && Write(root + kFdiskListing, SimFdiskListing(p1, kSdPartition2)) &&
             SetCapacity("mmc0_p1", p1) && SetCapacity("mmc0_p2", kSdPartition2);
    } else {
        ok = ok && Write(root + kFdiskListing, SimFdiskListing(total, 0)) &&
             SetCapacity("mmc0_p1", total) && SetCapacity("mmc0_p2", 0);
    }
    return ok || Fail("the SD card's partition listing could not be written");
}

// A wrong use: one line naming what is wrong; status 2.
int Wrong(const std::string& what) {
    std::fprintf(stderr, "kavri_sim: %s; see kavri_sim --help\n", what.c_str());
    return 2;
}

// The number of a kept card's name ("sd-3": 3) for the slot, or 0.
long KeptNumber(const Slot& slot, const std::string& name) {
    const std::string prefix = std::string(slot.word) + "-";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 9) return 0;
    long n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The cards of the slot that were taken out and are kept, in the order they were taken out.
std::vector<std::string> KeptCards(const std::string& root, const Slot& slot) {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* d = ::opendir((root + kAside).c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const long n = KeptNumber(slot, e->d_name);
            if (n > 0) found.emplace_back(n, e->d_name);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& f : found) names.push_back(f.second);
    return names;
}

// A board made before cards were kept one folder each kept the last one's partition folders
// straight in sim/cards: they become a kept card of their own.
bool AdoptLooseCard(const std::string& root, const Slot& slot) {
    const std::string aside = root + kAside;
    if (!Exists(aside + slot.parts[0].folder)) return true;
    const std::vector<std::string> kept = KeptCards(root, slot);
    const std::string name = std::string(slot.word) + "-" +
                             std::to_string(kept.empty() ? 1 : KeptNumber(slot, kept.back()) + 1);
    if (::mkdir((aside + name).c_str(), 0755) != 0) return Fail("the kept card " + aside + name + " could not be made");
    for (int i = 0; i < slot.nparts; ++i) {
        const std::string from = aside + slot.parts[i].folder;
        if (Exists(from) && std::rename(from.c_str(), (aside + name + "/" + slot.parts[i].folder).c_str()) != 0) {
            return Fail("the kept card's folder " + from + " could not be moved");
        }
    }
    if (&slot == &kSd && Exists(aside + "mmcblk0.fdisk")) {
        std::rename((aside + "mmcblk0.fdisk").c_str(), (aside + name + "/fdisk").c_str());
    }
    return true;
}

// Clears the bare mount point for a card: what was written there while no card was mounted
// goes aside (a mount would hide it).
bool ClearMountPoint(const std::string& root, const Partition& part) {
    const std::string point = root + "/mnt/" + part.folder;
    if (EmptyFolder(point)) return true;
    const std::string aside = root + kAside + part.folder;
    MakeDirs(root + kAside);
    std::string hidden = aside + ".rootfs";
    for (int i = 2; Exists(hidden); ++i) hidden = aside + ".rootfs" + std::to_string(i);
    if (std::rename(point.c_str(), hidden.c_str()) != 0) {
        return Fail("the bare mount point " + point + " could not be cleared");
    }
    std::printf("kavri_sim: %s held files while no card was mounted there; they are now in %s\n",
                part.mount_point, hidden.c_str());
    return true;
}

struct InsertOptions {
    long mb = 0;          // 0: the card's size as it was
    bool fresh = false;   // a new empty card; the cards taken out stay kept
    bool unformatted = false;
    bool ro = false;
    bool named = false;   // --card: the kept card `card` (else the one taken out last)
    std::string card;
    const char* carrier_folder = nullptr;
};

// The folder a phone of the carrier leaves on its card; false for an unknown carrier.
bool CarrierFolder(const std::string& carrier, const char** folder) {
    if (carrier == "docomo") *folder = "/PRIVATE/DOCOMO";
    else if (carrier == "au") *folder = "/PRIVATE/AU";
    else if (carrier == "softbank") *folder = "/PRIVATE/MYFOLDER";
    else if (carrier == "none") *folder = nullptr;
    else return false;
    return true;
}

int Insert(const std::string& root, const Slot& slot, const InsertOptions& o) {
    if (Exists(root + slot.presence)) {
        return Wrong(std::string("card insert: the ") + slot.name + " is already in its slot (remove it first)");
    }
    if (!AdoptLooseCard(root, slot)) return 1;
    const bool sd = &slot == &kSd;
    // The kept card that comes back, if any.
    std::string kept;
    const std::vector<std::string> cards = KeptCards(root, slot);
    if (o.named) {
        bool known = false;
        for (const std::string& c : cards) known = known || c == o.card;
        if (!known) {
            std::string names;
            for (const std::string& c : cards) names += " " + c;
            return Wrong("card insert: no kept " + std::string(slot.name) + " \"" + o.card +
                         "\" (kept:" + (names.empty() ? " none" : names) + ")");
        }
        kept = root + kAside + o.card;
    } else if (!o.fresh && !o.unformatted && !cards.empty()) {
        kept = root + kAside + cards.back();
    }
    const bool returning = !kept.empty();

    int partitions = slot.nparts;
    long long total = 0;
    const long long kept_size = returning ? std::atoll(Read(kept + "/size").c_str()) : 0;
    if (sd) {
        partitions = o.unformatted ? 1 : 2;
        if (returning && Exists(kept + "/fdisk")) partitions = CountPartitions(Read(kept + "/fdisk")) == 1 ? 1 : 2;
        // The card's size as it was (a new card: as the last one), unless given.
        total = kept_size > 0 ? kept_size : Capacity("mmc0_p1") + Capacity("mmc0_p2");
        if (o.mb > 0 || total < kSdMinimumMB * kMB) total = (o.mb > 0 ? o.mb : kSdDefaultMB) * kMB;
    } else {
        total = kept_size > 0 ? kept_size : Capacity(slot.parts[0].folder);
        if (o.mb > 0 || total <= 0) total = (o.mb > 0 ? o.mb : kMicroSdDefaultMB) * kMB;
    }

    for (int i = 0; i < slot.nparts; ++i) {
        const Partition& part = slot.parts[i];
        const std::string point = root + "/mnt/" + part.folder;
        if (!ClearMountPoint(root, part)) return 1;
        const std::string from = kept + "/" + part.folder;
        if (returning && Exists(from)) {
            if (std::rename(from.c_str(), point.c_str()) != 0) {
                Fail("the card's folder " + from + " could not be put back");
                return 1;
            }
        } else if (::mkdir(point.c_str(), 0755) != 0) {
            Fail("the card's folder " + point + " could not be made");
            return 1;
        }
    }
    if (returning) {
        ::unlink((kept + "/fdisk").c_str());
        ::unlink((kept + "/size").c_str());
        if (::rmdir(kept.c_str()) != 0) {
            std::printf("kavri_sim: %s still holds files the card did not take back\n", kept.c_str());
        }
    }
    if (sd) {
        if (!SetSdLayout(root, total, partitions)) return 1;
    } else {
        if (!SetCapacity(slot.parts[0].folder, total)) return 1;
        if (o.carrier_folder != nullptr) MakeDirs(root + "/mnt/" + slot.parts[0].folder + o.carrier_folder);
    }
    MakeDirs(root + slot.presence);
    std::string lines;
    const int mounted = sd ? partitions : 1;
    for (int i = 0; i < mounted; ++i) {
        lines += SimMountLine(slot.parts[i].device, slot.parts[i].mount_point, o.ro);
    }
    if (!SetMountLines(root, slot, lines)) return 1;
    for (int i = 0; i < mounted; ++i) {
        if (!Notify(root, slot.parts[i], slot, 1)) return 1;
    }
    return 0;
}

int Remove(const std::string& root, const Slot& slot, bool discard) {
    if (!Exists(root + slot.presence)) {
        return Wrong(std::string("card remove: the ") + slot.name + " is not in its slot");
    }
    if (!AdoptLooseCard(root, slot)) return 1;
    // The partitions the daemon had mounted: those it reports.
    const std::string table = Read(root + kMountsPath) + Read(root + kBootMounts);
    bool reported[2] = {};
    for (int i = 0; i < slot.nparts; ++i) {
        reported[i] = table.find(std::string(slot.parts[i].device) + " ") != std::string::npos;
    }
    // The card is kept in a folder of its own, named after its slot and a number no kept card
    // of the slot has.
    const std::vector<std::string> kept = KeptCards(root, slot);
    const std::string name = std::string(slot.word) + "-" +
                             std::to_string(kept.empty() ? 1 : KeptNumber(slot, kept.back()) + 1);
    const std::string card = root + kAside + name;
    MakeDirs(root + kAside);
    if (::mkdir(card.c_str(), 0755) != 0) {
        Fail("the folder " + card + " for the card taken out could not be made");
        return 1;
    }
    const long long size = &slot == &kSd ? Capacity("mmc0_p1") + Capacity("mmc0_p2") : Capacity(slot.parts[0].folder);
    if (!Write(card + "/size", std::to_string(size) + "\n")) {
        Fail("the card's size could not be kept");
        return 1;
    }
    if (!SetMountLines(root, slot, "")) return 1;
    ::rmdir((root + slot.presence).c_str());
    for (int i = 0; i < slot.nparts; ++i) {
        const std::string point = root + "/mnt/" + slot.parts[i].folder;
        if (Exists(point) && std::rename(point.c_str(), (card + "/" + slot.parts[i].folder).c_str()) != 0) {
            Fail("the card's folder " + point + " could not be taken out");
            return 1;
        }
        if (::mkdir(point.c_str(), 0755) != 0) {
            Fail("the mount point " + point + " could not be made");
            return 1;
        }
    }
    if (&slot == &kSd) {
        const std::string listing = root + kFdiskListing;
        if (Exists(listing) && std::rename(listing.c_str(), (card + "/fdisk").c_str()) != 0) {
            Fail("the SD card's partition listing could not be put aside");
            return 1;
        }
    }
    for (int i = 0; i < slot.nparts; ++i) {
        if (reported[i] && !Notify(root, slot.parts[i], slot, 2)) return 1;
    }
    if (discard) {
        if (!RemoveTree(card)) {
            Fail("the card taken out could not be discarded; it stays in " + card);
            return 1;
        }
        std::printf("kavri_sim: the %s taken out was discarded with its files\n", slot.name);
    } else {
        std::printf("kavri_sim: the %s taken out is kept as %s (sim/cards/%s)\n", slot.name,
                    name.c_str(), name.c_str());
    }
    return 0;
}

const Slot* SlotNamed(const std::string& name) {
    if (name == "sd") return &kSd;
    if (name == "microsd") return &kMicroSd;
    return nullptr;
}

std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string SimMountLine(const std::string& device, const std::string& mount_point, bool read_only) {
    return device + " " + mount_point + " vfat " + (read_only ? "ro," : "rw,") + kMountOptions;
}

// In cylinders of 32 KB, as the board's fdisk counts them.
std::string SimFdiskListing(long long p1, long long p2) {
    constexpr long long kCylinder = 64 * 512;
    const long long total = p1 + p2;
    const long long end1 = p1 / kCylinder;
    const long long end2 = end1 + p2 / kCylinder;
    char text[1024];
    int n = std::snprintf(text, sizeof text,
                          "\nDisk /dev/mmcblk0: %lld MB, %lld bytes\n"
                          "4 heads, 16 sectors/track, %lld cylinders\n"
                          "Units = cylinders of 64 * 512 = 32768 bytes\n\n"
                          "        Device Boot      Start         End      Blocks  Id System\n"
                          "/dev/mmcblk0p1               1 %11lld %11lld    b  W95 FAT32\n",
                          total / 1000000, total, end2, end1, end1 * kCylinder / 1024);
    if (p2 > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                      "/dev/mmcblk0p2 %15lld %11lld %11lld    6  FAT16\n", end1 + 1, end2,
                      (end2 - end1) * kCylinder / 1024);
    }
    return text;
}

bool SimCardsCreate(const std::string& root, long sd_mb, bool sd_ro, long microsd_mb,
                    std::string* mount_lines) {
    for (const Slot* slot : {&kSd, &kMicroSd}) {
        ::rmdir((root + slot->presence).c_str());
        for (int i = 0; i < slot->nparts; ++i) {
            MakeDirs(root + "/mnt/" + slot->parts[i].folder);
        }
    }
    ::unlink((root + kFdiskListing).c_str());
    if (sd_mb > 0) {
        if (!SetSdLayout(root, sd_mb * kMB, 2)) return false;
        *mount_lines += SimMountLine(kSd.parts[0].device, kSd.parts[0].mount_point, sd_ro);
        *mount_lines += SimMountLine(kSd.parts[1].device, kSd.parts[1].mount_point, sd_ro);
        MakeDirs(root + kSd.presence);
    }
    if (microsd_mb > 0) {
        if (!SetCapacity(kMicroSd.parts[0].folder, microsd_mb * kMB)) return false;
        *mount_lines += SimMountLine(kMicroSd.parts[0].device, kMicroSd.parts[0].mount_point, false);
        MakeDirs(root + kMicroSd.presence);
    }
    return true;
}

std::string SimFormatScript(const std::string& root, const std::string& journal) {
    const std::string q_journal = ShellQuote(journal);
    std::string s =
        "#!/bin/sh\n"
        "# Stand-in for the board's formatsd.sh: records the call, then formats the SD card in\n"
        "# the slot: both partitions emptied, the partition table of two FAT partitions, both\n"
        "# mounted read-write. It touches only this board's card folders and files.\n"
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
        "printf '%s' 'formatsd.sh' >> " + q_journal + "\n"
        "for a in \"$@\"; do printf ' %s' \"$a\" >> " + q_journal + "; done\n"
        "printf '\\n' >> " + q_journal + "\n"
        "card=" + ShellQuote(root + kSd.presence) + "\n"
        "p1=" + ShellQuote(root + "/mnt/mmc0_p1") + "\n"
        "p2=" + ShellQuote(root + "/mnt/mmc0_p2") + "\n"
        "mounts=" + ShellQuote(root + kMountsPath) + "\n"
        "boot=" + ShellQuote(root + kBootMounts) + "\n"
        "listing=" + ShellQuote(root + kFdiskListing) + "\n"
        "formatted=" + ShellQuote(root + kFormatted) + "\n"
        "capacity=" + ShellQuote(root + "/sim/capacity/") + "\n"
        "[ -d \"$card\" ] || { echo 'formatsd.sh: no SD card in the slot' >&2; exit 1; }\n"
        "if grep -q '^/dev/mmcblk0p1 [^ ]* [^ ]* ro,' \"$mounts\"; then\n"
        "  echo 'formatsd.sh: the SD card is write-protected' >&2; exit 1\n"
        "fi\n"
        "for dir in \"$p1\" \"$p2\"; do\n"
        "  if [ -L \"$dir\" ] || [ ! -d \"$dir\" ]; then\n"
        "    echo \"formatsd.sh: $dir is not a card folder\" >&2; exit 1\n"
        "  fi\n"
        "done\n"
        "for dir in \"$p1\" \"$p2\"; do\n"
        "  find \"$dir\" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} + || exit 1\n"
        "done\n"
        "cp -- \"${formatted}mmcblk0\" \"$listing\" &&\n"
        "  cp -- \"${formatted}mmc0_p1\" \"${capacity}mmc0_p1\" &&\n"
        "  cp -- \"${formatted}mmc0_p2\" \"${capacity}mmc0_p2\" || exit 1\n"
        "for table in \"$mounts\" \"$boot\"; do\n"
        "  [ -f \"$table\" ] || continue\n"
        "  { grep -v '^/dev/mmcblk0p' \"$table\"\n"
        "    printf '%s' " + ShellQuote(SimMountLine("/dev/mmcblk0p1", "/mnt/mmc0_p1", false) +
                                       SimMountLine("/dev/mmcblk0p2", "/mnt/mmc0_p2", false)) + "\n"
        "  } > \"$table.new\" && mv -f -- \"$table.new\" \"$table\" || exit 1\n"
        "done\n"
        "exit 0\n";
    return s;
}

int SimCard(const std::string& root, const std::vector<std::string>& args) {
    if (args.empty()) return Wrong("card: insert, remove or panic?");
    const std::string& what = args[0];
    if (what == "panic") {
        if (args.size() > 2) return Wrong("card panic takes sd or microsd at most, not \"" + args[2] + "\"");
        const Slot* slot = args.size() == 2 ? SlotNamed(args[1]) : &kSd;
        if (slot == nullptr) return Wrong("card panic: \"" + args[1] + "\" is not sd or microsd");
        return Notify(root, slot->parts[0], *slot, 3) ? 0 : 1;
    }
    if (what != "insert" && what != "remove") return Wrong("card: \"" + what + "\" is not insert, remove or panic");
    if (args.size() < 2) return Wrong("card " + what + ": which card? (sd or microsd)");
    const Slot* slot = SlotNamed(args[1]);
    if (slot == nullptr) return Wrong("card " + what + ": \"" + args[1] + "\" is not sd or microsd");
    if (what == "remove") {
        if (args.size() > 3) return Wrong("card remove takes --discard at most, not \"" + args[3] + "\"");
        if (args.size() == 3 && args[2] != "--discard") return Wrong("card remove: \"" + args[2] + "\" is not --discard");
        return Remove(root, *slot, args.size() == 3);
    }

    InsertOptions o;
    size_t i = 2;
    if (slot == &kMicroSd && i < args.size() && args[i].compare(0, 2, "--") != 0) {
        if (!CarrierFolder(args[i], &o.carrier_folder)) {
            return Wrong("card insert microsd: \"" + args[i] + "\" is not docomo, au, softbank or none");
        }
        ++i;
    }
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--mb") {
            const long min = slot == &kSd ? kSdMinimumMB : 1;
            const std::string value = i + 1 < args.size() ? args[++i] : std::string();
            char* end = nullptr;
            errno = 0;
            o.mb = value.empty() || value[0] == '-' || value[0] == '+' ? 0 : std::strtol(value.c_str(), &end, 10);
            if (end == nullptr || *end != '\0' || errno != 0 || o.mb < min || o.mb > (1L << 20)) {
                return Wrong("card insert: --mb takes a size in MB, at least " + std::to_string(min) +
                             (value.empty() ? std::string() : ", not \"" + value + "\""));
            }
        } else if (a == "--card" && i + 1 < args.size()) {
            o.named = true;
            o.card = args[++i];
        } else if (a == "--card") {
            return Wrong("card insert: --card takes the name of a kept card (state lists them)");
        } else if (a == "--new") {
            o.fresh = true;
        } else if (a == "--ro") {
            o.ro = true;
        } else if (a == "--unformatted" && slot == &kSd) {
            o.unformatted = true;
        } else {
            return Wrong("card insert " + std::string(slot->word) + ": no option \"" + a + "\"");
        }
    }
    if (o.named && (o.fresh || o.unformatted)) {
        return Wrong("card insert: --card puts a kept card back; --new and --unformatted a new one");
    }
    if (o.fresh && o.unformatted) {
        return Wrong("card insert sd: a new card is --new or --unformatted, not both");
    }
    return Insert(root, *slot, o);
}

int SimMicroSd(const std::string& root, const std::vector<std::string>& args) {
    if (args.empty()) return Wrong("microsd: insert CARRIER or remove?");
    if (args[0] == "remove") {
        std::vector<std::string> card = {"remove", "microsd"};
        card.insert(card.end(), args.begin() + 1, args.end());
        return SimCard(root, card);
    }
    if (args[0] != "insert") return Wrong("microsd: \"" + args[0] + "\" is not insert or remove");
    if (args.size() < 2 || args[1].compare(0, 2, "--") == 0) {
        return Wrong("microsd insert: which carrier? (docomo, au, softbank or none)");
    }
    std::vector<std::string> card = {"insert", "microsd"};
    card.insert(card.end(), args.begin() + 1, args.end());
    return SimCard(root, card);
}

std::string SimCardsOut(const std::string& root) {
    std::string out;
    for (const Slot* slot : {&kSd, &kMicroSd}) {
        for (const std::string& name : KeptCards(root, *slot)) {
            const long long size = std::atoll(Read(root + kAside + name + "/size").c_str());
            out += (out.empty() ? "" : ", ") + name + " (" + slot->name +
                   (size > 0 ? ", " + std::to_string(size / kMB) + " MB" : std::string()) + ")";
        }
        if (Exists(root + kAside + slot->parts[0].folder)) {
            out += std::string(out.empty() ? "" : ", ") + "an " + slot->name + " kept in sim/cards/" + slot->parts[0].folder;
        }
    }
    return out.empty() ? "none" : out;
}
