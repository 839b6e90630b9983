#include "recording_header.h"

#include <QFile>

#include <cstdio>
#include <cstring>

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

std::optional<RecordingHeader> ParseRecordingHeader(const uint8_t* bytes, size_t size) {
    if (size < kNeeded) return std::nullopt;
    if (std::memcmp(bytes, kHeaderGuid, 16) != 0) return std::nullopt;
    if (Le64(bytes + 16) < kNeeded) return std::nullopt;
    if (std::memcmp(bytes + kFilePropertiesOffset, kFilePropertiesGuid, 16) != 0) return std::nullopt;
    if (Le64(bytes + kFilePropertiesOffset + 16) < kFilePropertiesSize) return std::nullopt;
    RecordingHeader h;
    h.creationDate = Le64(bytes + 78);
    h.playDuration = Le64(bytes + 94);
    return h;
}

std::optional<RecordingHeader> ReadRecordingHeader(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    uint8_t buf[kNeeded];
    const qint64 got = f.read(reinterpret_cast<char*>(buf), qint64(kNeeded));
    if (got != qint64(kNeeded)) return std::nullopt;
    return ParseRecordingHeader(buf, kNeeded);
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
