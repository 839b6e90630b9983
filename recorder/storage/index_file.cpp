#include "index_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board_card.h"
#include "board_path.h"
#include "card_path.h"

namespace {

// The index: a list of the recordings from the newest to the oldest, with its counts.
struct IndexState {
    lptIndexFileStr indexTop = nullptr;  // newest
    lptIndexFileStr indexEnd = nullptr;  // oldest
    lptIndexFileStr indexDel = nullptr;  // deletion point; null: start at the oldest
    int nNumOfIndex = 0;
    int nNumOfEventIndex = 0;  // names beginning with "SAVE"
};

IndexState g_index;

// Field positions of an index line.
constexpr int kNameCol = 0, kNameWidth = 13;
constexpr int kSizeCol = 14, kSizeWidth = 7;
constexpr int kTimeCol = 22, kTimeWidth = 10;
constexpr int kRateCol = 33, kRateWidth = 4;
constexpr int kPicCol = 38, kPicWidth = 1;
constexpr int kDurCol = 40, kDurWidth = 3;
constexpr int kLockCol = 44, kLockWidth = 1;

bool IsEventName(const char* name) { return std::strncmp(name, "SAVE", 4) == 0; }

lptIndexFileStr MakeLink() { return new (std::nothrow) IndexFileStr_t{}; }
void FreeLink(lptIndexFileStr entry) { delete entry; }

// The file number of an entry: the five characters after the prefix.
long EntryNumber(const IndexFileStr_t* entry) {
    char digits[6] = {};
    std::memcpy(digits, entry->FileName + 4, 5);
    return std::strtol(digits, nullptr, 10);
}

// Writes `value` right-aligned into `width` columns, filled with '0' on the left. A value that
// does not fit is clamped to the widest value of the field (999 for three columns, -99 below).
// The bounds are 64-bit: ten columns hold 9999999999, beyond a 32-bit long on the board.
void PutNumber(char* line, int col, int width, long value) {
    int64_t high = 1;
    for (int i = 0; i < width; ++i) high *= 10;
    high -= 1;
    const int64_t low = -(high / 10);
    int64_t v = value;
    if (v > high) v = high;
    if (v < low) v = low;
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    std::memset(line + col, '0', static_cast<size_t>(width));
    std::memcpy(line + col + (width - n), text, static_cast<size_t>(n));
}

long GetNumber(const char* line, int col, int width) {
    char text[16] = {};
    std::memcpy(text, line + col, static_cast<size_t>(width));
    return std::strtol(text, nullptr, 10);
}

void FormatLine(const IndexFileStr_t* e, char* line) {
    std::memset(line, ' ', kIndexLineLength);
    const size_t name_len = strnlen(e->FileName, kNameWidth);
    std::memcpy(line + kNameCol, e->FileName, name_len);
    PutNumber(line, kSizeCol, kSizeWidth, e->FileSize);
    PutNumber(line, kTimeCol, kTimeWidth, e->Time);
    PutNumber(line, kRateCol, kRateWidth, e->BitRate);
    PutNumber(line, kPicCol, kPicWidth, e->PictureSize);
    PutNumber(line, kDurCol, kDurWidth, e->Duration);
    PutNumber(line, kLockCol, kLockWidth, e->Lock);
    line[kIndexLineLength - 1] = '\n';
}

// Reads one entry line; false when its name is not a recording name.
bool ParseLine(const char* line, IndexFileStr_t* e) {
    *e = IndexFileStr_t{};
    std::memcpy(e->FileName, line + kNameCol, kNameWidth);
    for (int i = kNameWidth - 1; i >= 0 && e->FileName[i] == ' '; --i) e->FileName[i] = '\0';
    if (!IsRecordingName(e->FileName)) return false;
    e->FileSize = static_cast<int>(GetNumber(line, kSizeCol, kSizeWidth));
    e->Time = GetNumber(line, kTimeCol, kTimeWidth);
    e->BitRate = static_cast<int>(GetNumber(line, kRateCol, kRateWidth));
    e->PictureSize = static_cast<int>(GetNumber(line, kPicCol, kPicWidth));
    e->Duration = static_cast<int>(GetNumber(line, kDurCol, kDurWidth));
    e->Lock = static_cast<int>(GetNumber(line, kLockCol, kLockWidth));
    return true;
}

// Writes `size` bytes; the number written (all of them, or as far as the card took them) with
// the failing write's result in `ret`.
size_t WriteAll(int fd, const char* data, size_t size, ssize_t* ret) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        *ret = n;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The largest index file the card can need: an entry for every file number and the trailer
// line. A larger file is no index.
constexpr int64_t kMaxIndexEntries = 100000;
constexpr int kMaxLineLength = 99;  // the line feed included
constexpr int64_t kMaxIndexFileSize = kMaxIndexEntries * kIndexLineLength + kMaxLineLength;

// Reads one line of at most kMaxLineLength characters, the line feed included, into `line`
// (kMaxLineLength + 1 bytes, NUL-terminated). Its length; 0 at the end of the file; -1 for a
// longer line, of which `line` holds the beginning and the rest is not read.
int ReadLine(FILE* f, char* line) {
    int len = 0;
    int c = 0;
    while (len < kMaxLineLength && (c = getc_unlocked(f)) != EOF) {
        line[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[len] = '\0';
    if (len == kMaxLineLength && line[len - 1] != '\n' && getc_unlocked(f) != EOF) return -1;
    return len;
}

}  // namespace

bool IsRecordingName(const char* name) {
    if (name == nullptr || strnlen(name, 14) != 13) return false;
    const bool prefix = std::strncmp(name, "FILE", 4) == 0 || std::strncmp(name, "SAVE", 4) == 0 ||
                        std::strncmp(name, "file", 4) == 0 || std::strncmp(name, "save", 4) == 0;
    const bool suffix = std::strncmp(name + 9, ".ASF", 4) == 0 || std::strncmp(name + 9, ".asf", 4) == 0;
    if (!prefix || !suffix) return false;
    for (int i = 4; i < 9; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

lptIndexFileStr GetMostRecentIndex() { return g_index.indexTop; }
lptIndexFileStr GetOldestIndex() { return g_index.indexEnd; }
int GetNumOfIndex() { return g_index.nNumOfIndex; }
int GetNumOfEventIndex() { return g_index.nNumOfEventIndex; }

lptIndexFileStr GetDeleteIndex() {
    if (g_index.indexDel == nullptr) g_index.indexDel = g_index.indexEnd;
    return g_index.indexDel;
}

lptIndexFileStr AddIndex(lptIndexFileStr NewIndex, int add_point) {
    if (NewIndex == nullptr) return nullptr;
    lptIndexFileStr e = MakeLink();
    if (e == nullptr) return nullptr;
    std::memcpy(e->FileName, NewIndex->FileName, sizeof e->FileName - 1);
    e->FileName[sizeof e->FileName - 1] = '\0';
    e->FileSize = NewIndex->FileSize;
    e->Time = NewIndex->Time;
    e->BitRate = NewIndex->BitRate;
    e->PictureSize = NewIndex->PictureSize;
    e->Duration = NewIndex->Duration;
    e->Lock = NewIndex->Lock;

    // The entry the new one goes directly after (on its older side); null: it becomes newest.
    lptIndexFileStr newer = nullptr;
    if (add_point == 1) {
        newer = g_index.indexEnd;
    } else if (add_point == 2) {
        for (lptIndexFileStr p = g_index.indexEnd; p != nullptr; p = p->prev) {
            if (p->Time > e->Time) {
                newer = p;
                break;
            }
        }
    }
    if (newer == nullptr) {
        e->next = g_index.indexTop;
        if (g_index.indexTop != nullptr) g_index.indexTop->prev = e;
        g_index.indexTop = e;
        if (g_index.indexEnd == nullptr) g_index.indexEnd = e;
    } else {
        e->prev = newer;
        e->next = newer->next;
        if (newer->next != nullptr) newer->next->prev = e;
        else g_index.indexEnd = e;
        newer->next = e;
    }
    ++g_index.nNumOfIndex;
    if (IsEventName(e->FileName)) ++g_index.nNumOfEventIndex;
    return e;
}

int DeleteIndex(lptIndexFileStr DelIndex, int protect_ev) {
    if (DelIndex == nullptr) return -1;
    if (DelIndex->Lock != 0 && protect_ev == 0) return -2;
    if (DelIndex->prev != nullptr) DelIndex->prev->next = DelIndex->next;
    else g_index.indexTop = DelIndex->next;
    if (DelIndex->next != nullptr) DelIndex->next->prev = DelIndex->prev;
    else g_index.indexEnd = DelIndex->prev;
    g_index.indexDel = protect_ev == 0 ? DelIndex->prev : nullptr;
    --g_index.nNumOfIndex;
    if (IsEventName(DelIndex->FileName)) --g_index.nNumOfEventIndex;
    FreeLink(DelIndex);
    return 0;
}

int IndexLinkSearch(int NewIndex) {
    for (lptIndexFileStr e = g_index.indexTop; e != nullptr; e = e->next) {
        if (EntryNumber(e) != NewIndex) continue;
        if (e->Lock != 0) {
            std::printf("INDEX:index is locked(%s)[no=%ld]\n", e->FileName, static_cast<long>(NewIndex));
            return -1;
        }
        std::printf("INDEX:index is deleted(%s)[no=%ld]\n", e->FileName, static_cast<long>(NewIndex));
        // Dropping an entry for its number says nothing about the entries older than it, so
        // the next search for a deletable recording starts where it would have started.
        const lptIndexFileStr deletion_point = g_index.indexDel;
        DeleteIndex(e, 0);
        if (deletion_point != e) g_index.indexDel = deletion_point;
        return 1;
    }
    return 0;
}

void DeleteAllIndex() {
    for (lptIndexFileStr e = g_index.indexTop; e != nullptr;) {
        lptIndexFileStr next = e->next;
        FreeLink(e);
        e = next;
    }
    g_index.indexTop = g_index.indexEnd = g_index.indexDel = nullptr;
    g_index.nNumOfIndex = 0;
    g_index.nNumOfEventIndex = 0;
}

int SaveIndexFile(const char* point, const char* StateStr) {
    if (point == nullptr) return -1;
    const int fd = CardOpenFile(point, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    // The whole file is made in memory and written at once.
    const char* trailer = StateStr != nullptr ? StateStr : "";
    std::string text;
    text.reserve(static_cast<size_t>(g_index.nNumOfIndex) * kIndexLineLength + std::strlen(trailer));
    char line[kIndexLineLength + 1];
    for (lptIndexFileStr e = g_index.indexTop; e != nullptr; e = e->next) {
        FormatLine(e, line);
        text.append(line, kIndexLineLength);
    }
    const size_t lines_end = text.size();
    text += trailer;
    // A write the card refuses is reported with the line it fell in; the writing goes on with
    // the next line, so that every line is tried.
    bool failed = false;
    for (size_t pos = 0; pos < text.size();) {
        ssize_t ret = 0;
        const size_t at = pos + WriteAll(fd, text.data() + pos, text.size() - pos, &ret);
        if (at == text.size()) break;
        failed = true;
        const size_t begin = at < lines_end ? at / kIndexLineLength * kIndexLineLength : lines_end;
        const size_t end = at < lines_end ? begin + kIndexLineLength : text.size();
        std::printf("SD SaveError:[Ret=%d data=%s]\n", static_cast<int>(ret), text.substr(begin, end - begin).c_str());
        pos = end;
    }
    if (::fdatasync(fd) != 0) failed = true;
    if (::close(fd) != 0) failed = true;
    for (int i = 0; i < 3; ++i) BoardSync();
    return failed ? -1 : 0;
}

int LoadIndexFile(const char* point) {
    if (point == nullptr) return -1;
    const int fd = CardOpenFile(point, O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    const bool sized = ::fstat(fd, &st) == 0;
    FILE* f = sized ? ::fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        ::close(fd);
        return -1;
    }
    std::printf("LoadIndexFile called \n");
    DeleteAllIndex();
    if (st.st_size > kMaxIndexFileSize) {
        std::printf("INDEX FILE IS INVALID !!\n");
        std::printf("LoadIndexFile : %lld bytes, more than any index [%lld]\n", static_cast<long long>(st.st_size),
                    static_cast<long long>(kMaxIndexFileSize));
        std::fclose(f);
        return -3;
    }

    char line[kMaxLineLength + 1];
    int len;
    int result = -3;
    bool ended = false;
    while (!ended && (len = ReadLine(f, line)) != 0) {
        IndexFileStr_t entry;
        if (len == kIndexLineLength && ParseLine(line, &entry)) {
            if (AddIndex(&entry, 1) == nullptr) {
                std::printf("INDEX FILE IS INVALID !!\n");
                ended = true;
            }
            continue;
        }
        if (len >= 3 && std::strncmp(line, "END", 3) == 0) {
            std::printf("INDEX FILE IS VALID !!\n");
            result = 0;
        } else {
            // A line longer than any index line is shown by its beginning.
            std::printf("INDEX FILE IS INVALID !!\n");
            std::printf("\nFile Broken Error!!:%s [len=%d Ideal=%d]\n", line,
                        len < 0 ? kMaxLineLength + 1 : len, kIndexLineLength);
        }
        ended = true;
    }
    if (!ended) std::printf("INDEX FILE IS NO DATA !!\n");
    std::fclose(f);
    if (result != 0) DeleteAllIndex();
    return result;
}
