#include "recording_header.h"

#include <QFile>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "card_files.h"

namespace {
// 75B22630-668E-11CF-A6D9-00AA0062CE6C and 8CABDCA1-A947-11CF-8EE4-00C00C205365 as stored.
const uint8_t kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr size_t kFilePropertiesOffset = 30;
constexpr size_t kFilePropertiesSize = 104;
constexpr size_t kNeeded = kFilePropertiesOffset + kFilePropertiesSize;

uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}
}  // namespace

namespace {
const uint8_t kDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr size_t kObjectHeader = 24;  // GUID and size: the smallest object
// 1970-01-01 as a FILETIME: a recorder's clock starts there at the earliest.
constexpr uint64_t kEarliestCreation = 116444736000000000ULL;
// Times inside the data packets are 32-bit milliseconds.
constexpr uint64_t kLongestPlay = 0x100000000ULL * 10000ULL;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::optional<RecordingHeader> Reject(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
}
}  // namespace

std::optional<RecordingHeader> ParseRecordingHeader(const uint8_t* head, size_t headSize, uint64_t fileSize,
                                                    const uint8_t* data, size_t dataSize, std::string* why) {
    if (headSize < kNeeded || fileSize < kNeeded) return Reject(why, "shorter than a recording's header");
    if (std::memcmp(head, kHeaderGuid, 16) != 0) return Reject(why, "no header object");
    const uint64_t headerSize = Le64(head + 16);
    if (headerSize < kNeeded || headerSize > fileSize) return Reject(why, "header object size beyond the file");
    const uint32_t objects = Le32(head + 24);
    if (objects == 0 || objects > (headerSize - kFilePropertiesOffset) / kObjectHeader)
        return Reject(why, "header object count beyond the header");
    if (std::memcmp(head + kFilePropertiesOffset, kFilePropertiesGuid, 16) != 0)
        return Reject(why, "no file properties object");
    const uint64_t propertiesSize = Le64(head + kFilePropertiesOffset + 16);
    if (propertiesSize < kFilePropertiesSize || propertiesSize > headerSize - kFilePropertiesOffset)
        return Reject(why, "file properties object size beyond the header");
    RecordingHeader h;
    h.creationDate = Le64(head + 78);
    h.playDuration = Le64(head + 94);
    const uint64_t writtenSize = Le64(head + 70);  // 0 while a recording was never closed
    const uint64_t packets = Le64(head + 86);
    const uint32_t minPacket = Le32(head + 122), maxPacket = Le32(head + 126);
    if (writtenSize > fileSize) return Reject(why, "file shorter than its header says");
    if (h.creationDate < kEarliestCreation || !FileTimeText(h.creationDate))
        return Reject(why, "creation date out of range");

    if (!data || dataSize < kDataObjectHeadBytes || fileSize - headerSize < kDataObjectHeadBytes)
        return Reject(why, "no data object after the header");
    if (std::memcmp(data, kDataGuid, 16) != 0) return Reject(why, "no data object after the header");
    const uint64_t dataObjectSize = Le64(data + 16);  // 0 while a recording was never closed
    const uint64_t room = fileSize - headerSize;
    if (dataObjectSize != 0 && (dataObjectSize < kDataObjectHeadBytes || dataObjectSize > room))
        return Reject(why, "data object size beyond the file");
    const uint64_t packetRoom = room - kDataObjectHeadBytes;
    if (packets != 0 && minPacket == maxPacket && minPacket != 0 && packets > packetRoom / minPacket)
        return Reject(why, "data packets beyond the file");
    if (h.playDuration > kLongestPlay || h.playDuration / 10000000u > packetRoom / kMinDataBytesPerSecond)
        return Reject(why, "play duration longer than the file can hold");
    return h;
}

std::optional<RecordingHeader> ReadRecordingHeader(const QString& path, std::string* why) {
    // A card file: opened without following a link and without waiting, and read only when it
    // is a regular file (a pipe named like a recording would otherwise block the reading).
    int fd = -1;
    QString refused;
    if (OpenCardFile(path, O_RDONLY, &fd, &refused) != CardStatus::Ok) return Reject(why, refused.toStdString());
    const std::optional<RecordingHeader> h = ReadRecordingHeaderFrom(fd, why);
    ::close(fd);
    return h;
}

std::optional<RecordingHeader> ReadRecordingHeaderFrom(int fd, std::string* why) {
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return Reject(why, "cannot be opened");
    const uint64_t fileSize = uint64_t(f.size());
    uint8_t head[kNeeded];
    if (f.read(reinterpret_cast<char*>(head), qint64(kNeeded)) != qint64(kNeeded))
        return Reject(why, "shorter than a recording's header");
    uint8_t data[kDataObjectHeadBytes];
    size_t got = 0;
    const uint64_t headerSize = Le64(head + 16);
    if (headerSize <= fileSize && fileSize - headerSize >= kDataObjectHeadBytes && f.seek(qint64(headerSize))) {
        const qint64 n = f.read(reinterpret_cast<char*>(data), qint64(sizeof data));
        got = n > 0 ? size_t(n) : 0;
    }
    return ParseRecordingHeader(head, kNeeded, fileSize, got ? data : nullptr, got, why);
}

std::optional<std::string> FileTimeText(uint64_t filetime) {
    const uint64_t seconds = filetime / 10000000u;
    const int64_t days1601 = int64_t(seconds / 86400u);
    const unsigned secOfDay = unsigned(seconds % 86400u);
    int64_t y;
    unsigned m, d;
    CivilFromDays(days1601 - 134774, y, m, d);  // 134774 days from 1601-01-01 to 1970-01-01
    if (y < 1601 || y > 9999) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02u:%02u:%02u", int(y), m, d, secOfDay / 3600,
                  secOfDay % 3600 / 60, secOfDay % 60);
    return std::string(buf);
}

std::string DurationText(uint64_t duration100ns) {
    const uint64_t s = duration100ns / 10000000u;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02llu:%02u:%02u", (unsigned long long)(s / 3600), unsigned(s % 3600 / 60),
                  unsigned(s % 60));
    return buf;
}
