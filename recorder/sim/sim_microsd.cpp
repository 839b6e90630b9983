/*
 * Simulates putting a card into the board's microSD slot or taking it out, under a board root. An
 * insert checks the carrier and size, creates the card folder and the carrier's folder, writes the
 * capacity file when needed, adds the card's line to the mount table, and only then queues the
 * insertion message for the card daemon. A removal drops the mount line and queues the removal
 * message. A failed step ends the command with status 1.
 */
#include "sim_microsd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include "board_card.h"
#include "board_path.h"
#include "sd_event.h"

namespace {

constexpr const char* kMount = "/mnt/mmc1_p1";
constexpr const char* kDevice = "/dev/mmcblk1p1";
constexpr long long kDefaultMB = 256;

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes to path plus ".new" and renames that over path, so a reader sees either the old text or
// all of the new text; a failed stream write leaves the target untouched and returns false.
bool Write(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Creates each prefix that ends just before a slash, then the whole path: for "/a/b" that is
// mkdir("/a"), then mkdir("/a/b"). Failures, such as a folder that already exists, are ignored.
void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// The mount table without the microSD's line, and with it when `mounted`.
bool SetMounted(const std::string& root, bool mounted) {
    std::istringstream in(Read(root + kMountsPath));
    std::string table;
    for (std::string line; std::getline(in, line);) {
        // Every line that starts with the device path is dropped, so repeated inserts leave
        // exactly one card line and a removal leaves none.
        if (line.compare(0, std::strlen(kDevice), kDevice) != 0) table += line + "\n";
    }
    if (mounted) {
        table += std::string(kDevice) + " " + kMount +
                 " vfat rw,relatime,fmask=0022,dmask=0022,codepage=cp437,iocharset=iso8859-1,errors=remount-ro 0 0\n";
    }
    return Write(root + kMountsPath, table);
}

// The card daemon's message for the microSD: type 1 inserted, 2 removed.
bool Notify(const std::string& root, int type) {
    const key_t key = SimulatedIpcKey(root + kSdEventKeyPath, 'm');
    if (key == static_cast<key_t>(-1)) return false;
    const int qid = ::msgget(key, IPC_CREAT | 0666);
    if (qid < 0) return false;
    struct {
        long mtype;
        NotifySDEvent ev;
    } msg = {};
    msg.mtype = 1;
    msg.ev.type = type;
    std::snprintf(msg.ev.devname, sizeof msg.ev.devname, "%s", kDevice);
    std::snprintf(msg.ev.slotnum, sizeof msg.ev.slotnum, "%s", "1");
    std::snprintf(msg.ev.mntdir, sizeof msg.ev.mntdir, "%s", kMount);
    std::snprintf(msg.ev.format, sizeof msg.ev.format, "%s", "vfat");
    // The size passed leaves out mtype, as msgsnd expects; IPC_NOWAIT makes a full queue fail the
    // call instead of blocking it.
    return ::msgsnd(qid, &msg, sizeof msg.ev, IPC_NOWAIT) == 0;
}

// The folder a phone of the carrier leaves on its card.
const char* CarrierFolder(const std::string& carrier, bool* known) {
    *known = true;
    if (carrier == "docomo") return "/PRIVATE/DOCOMO";
    if (carrier == "au") return "/PRIVATE/AU";
    if (carrier == "softbank") return "/PRIVATE/MYFOLDER";
    *known = carrier == "none";
    return nullptr;
}

}  // namespace

int SimMicroSd(const std::string& root, const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "remove") {
        if (!SetMounted(root, false) || !Notify(root, 2)) {
            std::fprintf(stderr, "kavri_sim: the microSD could not be taken out\n");
            return 1;
        }
        return 0;
    }
    // Only "insert CARRIER" and "insert CARRIER --mb N" get past here; anything else, including an
    // empty list, is a usage error before args[0] is read.
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--mb")) return 2;
    if (args[0] != "insert") return 2;
    bool known = false;
    const char* folder = CarrierFolder(args[1], &known);
    if (!known) return 2;
    long long mb = kDefaultMB;
    if (args.size() == 4) {
        mb = std::atoll(args[3].c_str());
        if (mb <= 0) return 2;
    }
    const std::string card = root + kMount;
    MakeDirs(card);
    if (folder != nullptr) MakeDirs(card + folder);
    const std::string capacity = BoardCardCapacityPath(kMount);
    // A missing or empty capacity file reads as empty, so a re-insert without --mb keeps the
    // earlier capacity. N is megabytes shifted into bytes: 256 gives 268435456.
    if (args.size() == 4 || Read(capacity).empty()) {
        MakeDirs(capacity.substr(0, capacity.rfind('/')));
        if (!Write(capacity, std::to_string(mb << 20) + "\n")) {
            std::fprintf(stderr, "kavri_sim: the microSD's capacity could not be set\n");
            return 1;
        }
    }
    if (!SetMounted(root, true) || !Notify(root, 1)) {
        std::fprintf(stderr, "kavri_sim: the microSD could not be put in\n");
        return 1;
    }
    return 0;
}
