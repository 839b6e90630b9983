/*
 * Formats the identity and G-sensor texts with snprintf and measures a GPS ring record's text;
 * each result is the length actually stored.
 */
#include "telemetry_records.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// snprintf returns the length it wanted; this returns what was stored: 22 into 16 bytes gives 15,
// and an error or zero size gives 0.
int Clamp(int n, size_t size) {
    if (n < 0) return 0;
    if (size == 0) return 0;
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

}  // namespace

int FormatIdentityRecord(char* buf, size_t size, int64_t id1, int64_t id2, int64_t id3, int64_t id4) {
    const int n = std::snprintf(buf, size,
                                "$ID1,%08" PRId64 ",$ID2,%08" PRId64 ",$ID3,%08" PRId64
                                ",$ID4,%08" PRId64,
                                id1, id2, id3, id4);
    return Clamp(n, size);
}

int FormatGSensorRecord(char* buf, size_t size, const gsensor_buffer& rec) {
    const int n = std::snprintf(buf, size, "$GX,%02X,$GY,%02X,$GZ,%02X\r\n",
                                static_cast<unsigned>(static_cast<uint8_t>(rec.x)),
                                static_cast<unsigned>(static_cast<uint8_t>(rec.y)),
                                static_cast<unsigned>(static_cast<uint8_t>(rec.z)));
    return Clamp(n, size);
}

size_t GpsRecordLength(const gps_buffer& rec) {
    // Only the first 99 bytes are searched, so a record with no NUL there counts as 99 characters.
    const void* nul = std::memchr(rec.text, '\0', kGpsTextMax);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - rec.text) : kGpsTextMax;
}
