// Carrier layouts on the microSD card, the source order of the export and the carriers' table
// files.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board_card.h"
#include "board_path.h"
#include "card_path.h"
#include "mobile_export.h"
#include "sd_func.h"

namespace {

// What the export keeps for the inserted card.
struct ExportCard {
    std::recursive_mutex lock;
    bool have_key = false;      // an entry was taken since the restart
    TransKey key = {};          // the entry taken last
    int nTransMode = 1;         // 1 first pass, 0 second pass
    int nNumTrans = 4095;       // file counter (DoCoMo down from 4095, au up from 0)
    TblFileHead tblHead = {};
};

ExportCard& Card() {
    static ExportCard card;
    return card;
}

constexpr int kDocomoFirst = 0xFFF;
constexpr int kAuLimit = 1000;

// Everything on the card is reached without following links (card_path.h): a link where a
// folder or a file of a layout belongs is a card error for it.
bool IsDir(const std::string& board_path) { return CardIsFolder(board_path); }

// Makes sure a folder exists (0700 when made). false when it cannot be had.
bool EnsureDir(const std::string& board_path) {
    if (IsDir(board_path)) return true;
    if (CardMkdir(board_path, 0700) == 0 || (errno == EEXIST && IsDir(board_path))) return true;
    std::printf("Failed to create the directory. %s\n", board_path.c_str());
    return false;
}

bool MakeNewDir(const std::string& board_path) {
    if (CardMkdir(board_path, 0700) == 0) return true;
    std::printf("Failed to create the directory. %s\n", board_path.c_str());
    return false;
}

bool AllDigits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

void CopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src);
}

int TimeText(long tm, char* buf, const char* format) {
    std::memset(buf, 0, 20);
    const time_t t = static_cast<time_t>(tm);
    struct tm local;
    if (::localtime_r(&t, &local) == nullptr) {
        std::printf("Error : localtime return NULL\n");
        return -1;
    }
    if (std::strftime(buf, 20, format, &local) == 0) {
        std::printf("Error : strftime return NULL\n");
        return -1;
    }
    return 0;
}

const char* CarrierLabel(MobileType tp) {
    switch (tp) {
        case NTT_DOCOMO: return "3GP Docomo";
        case AU_KDDI: return "3GP AU";
        default: return "3GP SoftBank";
    }
}

void PutBE16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Opens a plain file on the card for reading or replacing ("rb", "wb"); null when it cannot be had.
std::FILE* OpenCardFile(const std::string& board_path, bool replace) {
    const int fd = replace ? CardOpenFile(board_path, O_WRONLY | O_CREAT | O_TRUNC, 0666)
                           : CardOpenFile(board_path, O_RDONLY);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, replace ? "wb" : "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

// Writes a whole image to a board path, then forces it to the card. false on any failure.
bool WriteImage(const std::string& board_path, const uint8_t* data, size_t size, size_t* written) {
    std::FILE* f = OpenCardFile(board_path, true);
    *written = 0;
    if (f == nullptr) return false;
    *written = std::fwrite(data, 1, size, f);
    const bool flushed = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    return *written == size && flushed && closed;
}

void SyncThrice() {
    for (int i = 0; i < 3; ++i) BoardSync();
}

// The DoCoMo layout's board paths.
std::string DocomoTableDir() { return std::string(kMobileMount) + "/PRIVATE/DOCOMO/TABLE/SD_VIDEO"; }
std::string AuFolderTable() { return std::string(kMobileMount) + "/PRIVATE/AU/DF/D_US/US_D_000.MGR"; }

// The highest batch number among the entries of `dir` whose name is `len` characters long and
// begins with `prefix`, their last three characters read by `hex`; -1 when the folder cannot
// be read. `stat_failed` is set when an entry cannot be examined.
int HighestBatch(const std::string& dir, const char* prefix, size_t len, bool hex, bool* stat_failed) {
    DIR* d = CardOpenDir(dir);
    if (d == nullptr) return -1;
    int highest = 0;
    *stat_failed = false;
    const size_t plen = std::strlen(prefix);
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strlen(name) != len || std::strncmp(name, prefix, plen) != 0) continue;
        struct stat st;
        if (CardLstatIn(::dirfd(d), dir, name, &st) != 0) {
            std::printf("Error : Can't get stat %s\n", name);
            *stat_failed = true;
            break;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        const char* digits = name + len - 3;
        int number;
        if (hex) {
            number = htoi(digits);  // a name whose number is not hexadecimal is not a batch
        } else {
            number = AllDigits(digits, 3) ? std::atoi(digits) : -1;
        }
        if (number > highest) highest = number;
    }
    ::closedir(d);
    return highest;
}

int DocomoSavePath(char* path) {
    ExportCard& card = Card();
    const std::string sd_video = std::string(kMobileMount) + "/SD_VIDEO";
    bool stat_failed = false;
    const int highest = HighestBatch(sd_video, "PRL", 6, true, &stat_failed);
    if (highest < 0) {
        std::printf("Error : Can't open SD_VIDEO dir\n");
        return -1;
    }
    if (stat_failed) return -1;
    if (highest > 0xFFE) {
        std::printf("Error : PRLXXX dir is FULL \n");
        return -2;
    }
    char name[8];
    std::snprintf(name, sizeof name, "PRL%03X", highest + 1);
    const std::string folder = sd_video + "/" + name;
    if (!MakeNewDir(folder)) return -1;
    std::snprintf(path, 256, "%s", folder.c_str());
    CopyText(card.tblHead.FolderName, sizeof card.tblHead.FolderName, name);
    MyStrTimeFolder(static_cast<long>(std::time(nullptr)), card.tblHead.FolderTitle);
    card.tblHead.entries.clear();
    std::printf("3GP Docomo : Get3GPSavePath [path=%s]\n", path);
    return 0;
}

int AuSavePath(char* path) {
    ExportCard& card = Card();
    const std::string d_us = std::string(kMobileMount) + "/PRIVATE/AU/DF/D_US";
    if (!IsDir(d_us)) {
        std::printf("Error : Can't open Videos dir(%s)\n", d_us.c_str());
        return -1;
    }
    int free_number = -1;
    for (int n = 0; n < 100 && free_number < 0; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "/US_S_0%02d", n);
        struct stat st;
        if (CardLstat(d_us + name, &st) != 0) free_number = n;
    }
    if (free_number < 0) return -2;
    char folder[256];
    std::snprintf(folder, sizeof folder, "%s/US_S_0%02d", d_us.c_str(), free_number);
    if (!MakeNewDir(folder)) return -1;
    MakeFolderMGR(free_number);
    std::snprintf(path, 256, "%s", folder);
    std::printf("3GP : Get3GPSavePathAU End1(%s)\n", path);
    CopyText(card.tblHead.FolderName, sizeof card.tblHead.FolderName, folder);
    card.tblHead.FolderTitle[0] = '\0';
    card.tblHead.entries.clear();
    std::printf("3GP AU : Get3GPSavePath [path=%s]\n", path);
    return 0;
}

int SoftbankSavePath(char* path) {
    const std::string videos = std::string(kMobileMount) + "/PRIVATE/MYFOLDER/MY items/Videos";
    char today[20];
    MyStrTimeFolder(static_cast<long>(std::time(nullptr)), today);
    bool stat_failed = false;
    const int highest = HighestBatch(videos, today, 7, false, &stat_failed);
    if (highest < 0) {
        std::printf("Error : Can't open Videos dir(%s)\n", videos.c_str());
        return -1;
    }
    if (stat_failed) return -1;
    if (highest > 998) {
        std::printf("Error : DRIVE dir is FULL \n");
        return -2;
    }
    char folder[256];
    std::snprintf(folder, sizeof folder, "%s/%s%03d", videos.c_str(), today, highest + 1);
    if (!MakeNewDir(folder)) return -1;
    std::snprintf(path, 256, "%s", folder);
    std::printf("3GP SoftBank : Get3GPSavePath [path=%s]\n", path);
    return 0;
}

// The au folder table image with its header and record serials, nothing filled.
void FreshMgr(uint8_t* image, const char* magic) {
    std::memset(image, 0, kMgrSize);
    std::memcpy(image, magic, 4);
    image[5] = 0x12;
    PutBE16(image + 10, kMgrSize);
    PutBE16(image + 12, kMgrRecordSize);
    PutBE16(image + 14, kMgrRecords);
}

void FillMgrRecord(uint8_t* record, const char* title, uint8_t title_len) {
    record[7] = 1;
    record[11] = 0x11;
    std::memcpy(record + 12, "ja-JP", 5);
    record[23] = title_len;
    std::memcpy(record + 24, title, title_len);
}

}  // namespace

// ---- Time texts, numbers ------------------------------------------------------------------

int MyStrTimeTitle(long tm, char* buf) { return TimeText(tm, buf, "%Y%m%d_%H%M%S"); }
int MyStrTimeTbl(long tm, char* buf) { return TimeText(tm, buf, "%Y:%m:%d %H:%M:%S"); }
int MyStrTimeFolder(long tm, char* buf) { return TimeText(tm, buf, "%m%d"); }

int htoi(const char* text) {
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const int c = static_cast<unsigned char>(*p);
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        if (value > 0x7FFFFFF) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// ---- Detection and batch folders ----------------------------------------------------------

MobileType CheckMobileType() {
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    card.tblHead = TblFileHead{};
    const std::string root = kMobileMount;
    struct Layout {
        MobileType type;
        const char* marker;
        const char* folders[3];
    };
    static const Layout kLayouts[] = {
        {NTT_DOCOMO, "/PRIVATE/DOCOMO",
         {"/PRIVATE/DOCOMO/TABLE", "/PRIVATE/DOCOMO/TABLE/SD_VIDEO", "/SD_VIDEO"}},
        {AU_KDDI, "/PRIVATE/AU", {"/PRIVATE/AU/DF", "/PRIVATE/AU/DF/D_US", nullptr}},
        {SOFTBANK, "/PRIVATE/MYFOLDER",
         {"/PRIVATE/MYFOLDER/MY items", "/PRIVATE/MYFOLDER/MY items/Videos", nullptr}},
    };
    for (const Layout& layout : kLayouts) {
        if (!IsDir(root + layout.marker)) continue;
        for (const char* folder : layout.folders) {
            if (folder != nullptr && !EnsureDir(root + folder)) return MSD_ERR;
        }
        return layout.type;
    }
    return UNKNOWN;
}

int Get3GPSavePath(MobileType tp, char* path) {
    std::lock_guard<std::recursive_mutex> guard(Card().lock);
    switch (tp) {
        case NTT_DOCOMO: return DocomoSavePath(path);
        case AU_KDDI: return AuSavePath(path);
        case SOFTBANK: return SoftbankSavePath(path);
        default:
            std::printf("Error : Unknown Carrir type\n");
            return -1;
    }
}

// ---- Source order --------------------------------------------------------------------------

lptIndexFileStr GetTransFile(const TransKey* after, int pass) {
    const lptIndexFileStr newest = GetMostRecentIndex();
    if (newest == nullptr) return nullptr;
    const long recent_from = newest->Time - kRecentLockedSeconds;
    lptIndexFileStr e = newest;
    if (after != nullptr) {
        lptIndexFileStr found = nullptr;
        for (lptIndexFileStr p = newest; p != nullptr && found == nullptr; p = p->next) {
            if (p->Time == after->Time && std::strncmp(p->FileName, after->FileName, sizeof p->FileName) == 0) {
                found = p;
            }
        }
        if (found != nullptr) {
            e = found->next;
        } else {
            // The entry is gone (the index was rebuilt): go on with the older ones.
            e = newest;
            while (e != nullptr && e->Time >= after->Time) e = e->next;
        }
    }
    for (; e != nullptr; e = e->next) {
        const bool first_pass = e->Lock == 1 && e->Time > recent_from;
        if ((pass != 0) == first_pass) return e;
    }
    return nullptr;
}

int GetNextTranscodeFile(MobileType tp, char* nextf, const char* path, char* mol, int* rst,
                         int* eventflag, long* tm) {
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    if (tp != NTT_DOCOMO && tp != AU_KDDI && tp != SOFTBANK) {
        std::printf("Error : Unknown Carrir type\n");
        return -2;
    }
    nextf[0] = '\0';
    mol[0] = '\0';
    int ret = 0;
    [&] {
        if (rst != nullptr && *rst == 1) {
            card.have_key = false;
            card.nTransMode = 1;
            card.nNumTrans = tp == NTT_DOCOMO ? kDocomoFirst : 0;
        } else if ((tp == NTT_DOCOMO && card.nNumTrans <= 0) || (tp == AU_KDDI && card.nNumTrans >= kAuLimit)) {
            ret = -3;
            return;
        }
        lptIndexFileStr e = GetTransFile(card.have_key ? &card.key : nullptr, card.nTransMode);
        if (e == nullptr && card.nTransMode == 1) {
            card.nTransMode = 0;
            card.have_key = false;
            e = GetTransFile(nullptr, 0);
        }
        if (e == nullptr) {
            ret = -2;
            return;
        }
        std::memcpy(card.key.FileName, e->FileName, sizeof card.key.FileName);
        card.key.FileName[sizeof card.key.FileName - 1] = '\0';
        card.key.Time = e->Time;
        card.have_key = true;

        // Names come from the SD card's index: only recording names become paths.
        MakeSDfilePath(nextf, path, e->FileName, 256);
        struct stat st;
        if (nextf[0] == '\0' || CardLstat(nextf, &st) != 0 || !S_ISREG(st.st_mode)) {
            std::printf("Cannot Open ASF file[%s]\n", e->FileName);
            ret = -4;
            return;
        }
        if (st.st_size < kMinTranscodeBytes) {
            if (tp == NTT_DOCOMO) {
                std::printf("Debug : Skip transcoding %s [small size : %d][real size : %d]\n", nextf,
                            e->FileSize, static_cast<int>(st.st_size));
            } else {
                std::printf("Debug : Skip transcoding %s [small size : %d]\n", nextf, static_cast<int>(st.st_size));
            }
            ret = -4;
            return;
        }
        *eventflag = e->Lock;
        *tm = e->Time;
        switch (tp) {
            case NTT_DOCOMO:
                std::snprintf(mol, 256, "MOL%03X.3GP", card.nNumTrans);
                --card.nNumTrans;
                break;
            case AU_KDDI:
                std::snprintf(mol, 256, "MA0_0%03d.3G2", card.nNumTrans);
                ++card.nNumTrans;
                std::printf("Debug : GetNextTranscodeFileAU [%s][%s] \n", nextf, mol);
                break;
            default: {
                char title[20];
                MyStrTimeTitle(e->Time, title);
                std::snprintf(mol, 256, "%s.3GP", title);
                break;
            }
        }
    }();
    std::printf("%s : ASF:(%s) 3GP(%s) [ret=%d]\n", CarrierLabel(tp), nextf, mol, ret);
    return ret;
}

// ---- Table files ---------------------------------------------------------------------------

TblFileHead CurrentTableHead() {
    std::lock_guard<std::recursive_mutex> guard(Card().lock);
    return Card().tblHead;
}

int EntryTableFile(MobileType tp, const char* name, int size, long tm) {
    if (tp != NTT_DOCOMO && tp != AU_KDDI) return 0;
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    if (card.tblHead.FolderName[0] == '\0') return -1;
    TblFileStr entry = {};
    CopyText(entry.FileName, sizeof entry.FileName, name);
    MyStrTimeTitle(tm, entry.Title);
    MyStrTimeTbl(tm, entry.Time);
    entry.FileSize = size;
    auto& list = card.tblHead.entries;
    if (tp == NTT_DOCOMO) list.insert(list.begin(), entry);
    else list.push_back(entry);
    std::printf("Table : DOCOMO EntryCnt[%d][%s]\n", static_cast<int>(list.size()), name);
    return 0;
}

int GetFolderIndexDocomo() {
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    const std::string dir = DocomoTableDir();
    const char* title = card.tblHead.FolderTitle;
    const size_t tlen = std::strlen(title);
    const std::string own = std::string(card.tblHead.FolderName) + ".TBL";
    DIR* d = CardOpenDir(dir);
    if (d == nullptr) return 1;
    int highest = 0;
    int own_serial = -1;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::FILE* f = OpenCardFile(dir + "/" + e->d_name, false);
        if (f == nullptr) continue;
        uint8_t head[kTblHeaderSize];
        const size_t got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
        if (got != sizeof head) continue;
        // The title field is 64 bytes; a phone's table need not end it with a NUL.
        const char* field = reinterpret_cast<const char*>(head + 258);
        if (tlen + 3 > 64 || std::memcmp(field, title, tlen) != 0 || !AllDigits(field + tlen, 3)) continue;
        const int serial = (field[tlen] - '0') * 100 + (field[tlen + 1] - '0') * 10 + (field[tlen + 2] - '0');
        if (own == e->d_name) own_serial = serial;
        if (serial > highest) highest = serial;
    }
    ::closedir(d);
    // A table written again for the same batch keeps its serial.
    if (own_serial >= 0) return own_serial;
    return highest + 1;
}

int SaveTableFileDocomo() {
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    const TblFileHead& head = card.tblHead;
    const std::string path = DocomoTableDir() + "/" + head.FolderName + ".TBL";
    char date[20];
    MyStrTimeTbl(static_cast<long>(std::time(nullptr)), date);
    const int serial = GetFolderIndexDocomo();
    const size_t count = head.entries.size();

    std::vector<uint8_t> image(kTblHeaderSize + count * kTblRecordSize, 0);
    uint8_t* h = image.data();
    h[0] = 1;
    std::snprintf(reinterpret_cast<char*>(h + 2), 254, "\\SD_VIDEO\\%s", head.FolderName);
    h[257] = 0x11;
    std::snprintf(reinterpret_cast<char*>(h + 258), 64, "%s%03d", head.FolderTitle, serial);
    std::memcpy(h + 322, date, 19);
    PutBE16(h + 342, static_cast<unsigned>(count));
    for (size_t i = 0; i < count; ++i) {
        const TblFileStr& e = head.entries[i];
        uint8_t* r = h + kTblHeaderSize + i * kTblRecordSize;
        r[0] = 1;
        r[2] = 1;
        std::memcpy(r + 3, e.FileName, strnlen(e.FileName, 6));
        std::memcpy(r + 11, "3GP", 4);
        r[15] = 0x11;
        std::memcpy(r + 16, e.Title, strnlen(e.Title, 63));
        std::memcpy(r + 80, e.Time, strnlen(e.Time, 19));
        PutBE32(r + 100, static_cast<uint32_t>(e.FileSize));
    }
    size_t written = 0;
    if (!WriteImage(path, image.data(), image.size(), &written)) {
        if (written == 0) std::printf("Table Error :: Write docomo table file data failed [%s]\n", path.c_str());
        else std::printf("Error :: Write docomo table file data failed [%s][ret=%d]\n", path.c_str(), static_cast<int>(written));
        return -1;
    }
    std::printf("Table : DOCOMO 3GP SaveTableFile[%s]\n", path.c_str());
    SyncThrice();
    return 0;
}

int SaveTableFileAU() {
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    const TblFileHead& head = card.tblHead;
    std::vector<uint8_t> image(kMgrSize);
    size_t next = 0;
    for (int j = 0; j < kMgrFiles; ++j) {
        FreshMgr(image.data(), "CNTM");
        int filled = 0;
        for (int k = 0; k < kMgrRecords; ++k) {
            uint8_t* r = image.data() + kMgrHeaderSize + static_cast<size_t>(k) * kMgrRecordSize;
            PutBE16(r + 2, static_cast<unsigned>(100 * j + k));
            if (next < head.entries.size()) {
                const TblFileStr& e = head.entries[next++];
                FillMgrRecord(r, e.Title, 15);
                std::printf("MGR :: Write AU MGR fileTitle [%s][j=%d]\n", e.Title, k);
                ++filled;
            }
        }
        char path[256];
        std::snprintf(path, sizeof path, "%s/U1_F_00%d.MGR", head.FolderName, j);
        size_t written = 0;
        if (!WriteImage(path, image.data(), image.size(), &written)) {
            if (written == 0) std::printf("Error :: Write AU MGR file open failed [%s]\n", path);
            else std::printf("Error :: Write AU MGR file failed [%s][ret=%d]\n", path, static_cast<int>(written));
            return -1;
        }
        std::printf("MGR :: Write AU MGR file [%s][i=%d]\n", path, j);
        if (filled < kMgrRecords) break;
    }
    SyncThrice();
    return 0;
}

int SaveTableFile(MobileType tp) {
    ExportCard& card = Card();
    std::lock_guard<std::recursive_mutex> guard(card.lock);
    if (tp == SOFTBANK) return 0;
    if (tp != NTT_DOCOMO && tp != AU_KDDI) {
        std::printf("Error : Unknown Carrir type\n");
        return -2;
    }
    // Tables belong beside a batch folder of this card; without one nothing is written.
    const char* folder = card.tblHead.FolderName;
    const std::string batch = tp == NTT_DOCOMO ? std::string(kMobileMount) + "/SD_VIDEO/" + folder : std::string(folder);
    if (folder[0] == '\0' || !IsDir(batch)) {
        std::printf("Table : no batch folder on this card: no table written\n");
        return -1;
    }
    return tp == NTT_DOCOMO ? SaveTableFileDocomo() : SaveTableFileAU();
}

void MakeFolderMGR(int off) {
    if (off < 0 || off >= kMgrRecords) return;
    const std::string path = AuFolderTable();
    char today[20];
    MyStrTimeFolder(static_cast<long>(std::time(nullptr)), today);
    std::vector<uint8_t> image(kMgrSize);
    int serial = 1;
    std::FILE* f = OpenCardFile(path, false);
    size_t got = 0;
    if (f != nullptr) {
        got = std::fread(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    if (got == kMgrSize) {
        for (int n = 0; n < kMgrRecords; ++n) {
            const char* title =
                reinterpret_cast<const char*>(image.data() + kMgrHeaderSize + static_cast<size_t>(n) * kMgrRecordSize + 24);
            if (std::memcmp(title, today, 4) != 0 || !AllDigits(title + 4, 3)) continue;
            std::printf("3GP :: AU folder index [%.7s]\n", title);
            const int s = std::atoi(std::string(title + 4, 3).c_str());
            if (s + 1 > serial) serial = s + 1;
        }
    } else {
        // Missing or short: a fresh table, so that no half-read image goes back on the card.
        if (f != nullptr) std::printf("Error :: AU folder MGR file format size error [ret=%d]\n", static_cast<int>(got));
        FreshMgr(image.data(), "DIRM");
        for (int n = 0; n < kMgrRecords; ++n) {
            PutBE16(image.data() + kMgrHeaderSize + static_cast<size_t>(n) * kMgrRecordSize + 2, static_cast<unsigned>(n));
        }
    }
    uint8_t* record = image.data() + kMgrHeaderSize + static_cast<size_t>(off) * kMgrRecordSize;
    std::memset(record + 4, 0, kMgrRecordSize - 4);  // the serial stays
    char title[16];
    std::snprintf(title, sizeof title, "%.4s%03d", today, serial % 1000);
    FillMgrRecord(record, title, 7);
    size_t written = 0;
    if (!WriteImage(path, image.data(), image.size(), &written)) {
        std::printf("Error :: Write AU MGR file failed [%s][ret=%d]\n", path.c_str(), static_cast<int>(written));
        return;
    }
    SyncThrice();
}
