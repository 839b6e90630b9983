// Telemetry records: the short texts a recording carries beside picture and sound, one media
// object each on the recording's binary stream (stream index 2): one identity record per file,
// a G-sensor record per 10 ms of file time, and the GPS RMC sentences as they were received.
// Also the ring records they are made from: the G-sensor receiver's 16-byte records in
// `gsens_buf` and the GPS receiver's 108-byte records in `rmc_buf`.
#ifndef KAVRI_TELEMETRY_RECORDS_H
#define KAVRI_TELEMETRY_RECORDS_H

#include <cstddef>
#include <cstdint>

// One G-sensor sample as `gsens_buf` carries it (16 bytes).
struct gsensor_buffer {
    struct {
        int32_t tv_sec;
        int32_t tv_usec;
    } time;         // when the sample was taken
    int8_t x;       // axes in the sensor's unit
    int8_t y;
    int8_t z;
    uint8_t event;
    uint32_t flag;  // bit 0 no sample, bit 2 over the threshold, bit 12 overrun
};
static_assert(sizeof(gsensor_buffer) == 16, "a G-sensor ring record is 16 bytes");

// One received GPS sentence as `rmc_buf` carries it (108 bytes): receive time, then the text
// from its "$" up to and including the carriage return, NUL-terminated.
struct gps_buffer {
    struct {
        int32_t tv_sec;
        int32_t tv_usec;
    } time;
    char text[100];
};
static_assert(sizeof(gps_buffer) == 108, "a GPS ring record is 108 bytes");

// Room for any identity text: four signed 64-bit numbers of up to 20 characters each.
constexpr size_t kIdentityTextSize = 128;
// Room for a G-sensor text (22 characters).
constexpr size_t kGSensorTextSize = 32;
// The longest GPS text kept.
constexpr size_t kGpsTextMax = 99;

// The GPS text put in place at the start of every run (see the multiplexer).
constexpr const char* kGpsPlaceholderText = "$GPRMC,,V,,,,,,,,,";

// "$ID1,%08lld,$ID2,%08lld,$ID3,%08lld,$ID4,%08lld" into `buf`; the text's length (55 for four
// numbers from 0 to 99,999,999). The text is cut, never overrun, when `size` is short.
int FormatIdentityRecord(char* buf, size_t size, int64_t id1, int64_t id2, int64_t id3, int64_t id4);

// "$GX,%02X,$GY,%02X,$GZ,%02X\r\n" of the three axis bytes taken as unsigned (-16 is "F0");
// the text's length (22).
int FormatGSensorRecord(char* buf, size_t size, const gsensor_buffer& rec);

// The length of the GPS text of a ring record: up to its NUL, at most kGpsTextMax characters.
size_t GpsRecordLength(const gps_buffer& rec);

#endif
