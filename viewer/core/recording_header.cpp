#include "recording_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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
// Packets larger than this are no recorder's (packet lengths are 16-bit fields at most).
constexpr uint32_t kLargestPacket = 65536;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::optional<RecordingHeader> Reject(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
}
}  // namespace

bool PacketEndTime(const uint8_t* p, size_t size, uint64_t* endMs) {
    // The error correction data as the recorder writes it (and as the telemetry walker wants
    // it): no opaque data, no length type, two bytes of which the first is 0.
    if (size < 5 || (p[0] & 0x7F) != 0x02 || p[1] != 0) return false;
    const uint8_t lengthTypes = p[3];
    size_t pos = 5;
    static const size_t kFieldSize[4] = {0, 1, 2, 4};
    uint64_t padding = 0;
    for (const unsigned shift : {5u, 1u, 3u}) {  // packet length, sequence, padding length
        const size_t n = kFieldSize[(lengthTypes >> shift) & 3];
        if (pos + n > size) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(p[pos + i]) << (8 * i);
        if (shift == 3) padding = v;
        pos += n;
    }
    if (pos + 6 > size || padding > size - pos - 6) return false;
    *endMs = uint64_t(Le32(p + pos)) + uint64_t(p[pos + 4] | p[pos + 5] << 8);  // send time + duration
    return true;
}

DataHeld ReadDataHeld(const ReadAt& read, uint64_t fileSize, uint64_t firstPacket, uint32_t packetSize,
                      uint64_t dataObjectSize, uint64_t totalPackets) {
    DataHeld held;
    if (packetSize == 0 || firstPacket >= fileSize) return held;
    uint64_t count = (fileSize - firstPacket) / packetSize;
    if (dataObjectSize != 0) {
        const uint64_t room = dataObjectSize < kDataObjectHeadBytes ? 0 : dataObjectSize - kDataObjectHeadBytes;
        count = std::min(count, room / packetSize);
    }
    if (totalPackets != 0) count = std::min(count, totalPackets);
    if (count == 0) return held;

    std::vector<uint8_t> packet(packetSize);
    auto endOf = [&](uint64_t k, uint64_t* endMs) {
        return read(firstPacket + k * packetSize, packet.data(), packetSize) == packetSize &&
               PacketEndTime(packet.data(), packetSize, endMs);
    };
    // The packets written run from the first one on; what follows them when the file holds more
    // than was written (zeros of a file sized ahead, a copy cut short) does not read as packets.
    // The last packet held is found by halving between a packet that reads and one that does not.
    uint64_t lastEnd = 0;
    uint64_t last;
    if (endOf(count - 1, &lastEnd)) {
        last = count - 1;
    } else {
        uint64_t good = 0, bad = count - 1;  // every packet before `good` reads; `bad` does not
        while (bad > good) {
            const uint64_t mid = good + (bad - good) / 2;
            uint64_t t = 0;
            if (endOf(mid, &t))
                good = mid + 1;
            else
                bad = mid;
        }
        if (good == 0) return held;
        last = good - 1;
        if (!endOf(last, &lastEnd)) return held;
    }
    held.packets = last + 1;
    // The closing packet may carry only the rest of an earlier object: the one before it counts too.
    uint64_t before = 0;
    if (last > 0 && endOf(last - 1, &before)) lastEnd = std::max(lastEnd, before);
    held.duration = lastEnd * 10000u;
    return held;
}

std::optional<RecordingHeader> ExamineRecording(const ReadAt& read, uint64_t fileSize, std::string* why) {
    uint8_t head[kNeeded];
    if (fileSize < kNeeded || read(0, head, kNeeded) != kNeeded)
        return Reject(why, "shorter than a recording's header");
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
    h.headerDuration = Le64(head + 94);
    const uint32_t minPacket = Le32(head + 122), maxPacket = Le32(head + 126);
    if (h.creationDate < kEarliestCreation || !FileTimeText(h.creationDate))
        return Reject(why, "creation date out of range");
    if (minPacket != maxPacket || minPacket == 0 || minPacket > kLargestPacket)
        return Reject(why, "no fixed packet size");

    uint8_t data[kDataObjectHeadBytes];
    if (fileSize - headerSize < kDataObjectHeadBytes || read(headerSize, data, sizeof data) != sizeof data ||
        std::memcmp(data, kDataGuid, 16) != 0)
        return Reject(why, "no data object after the header");
    const uint64_t dataObjectSize = Le64(data + 16);  // 0 while a recording was never closed
    if (dataObjectSize != 0 && dataObjectSize < kDataObjectHeadBytes) return Reject(why, "data object size too small");
    h.packetSize = minPacket;
    h.firstPacket = headerSize + kDataObjectHeadBytes;
    if (dataObjectSize != 0 && dataObjectSize <= fileSize - headerSize) h.dataObjectEnd = headerSize + dataObjectSize;
    const DataHeld held = ReadDataHeld(read, fileSize, h.firstPacket, h.packetSize, dataObjectSize, Le64(data + 40));
    h.packets = held.packets;
    h.playDuration = held.duration;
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
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Reject(why, "cannot be opened");
    const ReadAt read = [fd](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, buffer + got, size - got, off_t(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        return got;
    };
    return ExamineRecording(read, uint64_t(st.st_size), why);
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
