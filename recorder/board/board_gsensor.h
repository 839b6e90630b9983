// The G-sensor ("/dev/gsensor", a three-axis acceleration sensor) as a small interface of our
// own, shaped like the driver's requests: start, set the event threshold, read one 16-byte
// record. Every call returns 0 on success and a negated error number on failure. The offsets
// are not a request: they are written as text to the driver file kGSensorOffsetFile.
//
// This implementation is the simulated sensor of a simulated board; the board's own driver is
// not part of the PC build. The simulated sensor:
// - is present on a simulated board (KAVRI_BOARD_ROOT set) unless <root>/sim/gsensor/absent
//   exists;
// - delivers the samples the simulator hands it (GsSimPlay): each becomes due at its time
//   after the hand-over (board time) and is stamped with the board wall clock of that instant;
// - keeps up to kGsSimDriverQueue due samples; when more are due and unread, the oldest are
//   lost and the next record delivered carries kGsOverrun (at the start request it keeps the
//   newest of those already due, without the flag);
// - answers kGsNoSample when no sample is due;
// - marks a sample kGsOverThreshold when one of its axes lies beyond the threshold set
//   (|value| > threshold; no threshold set: never), and adds the flags the sample came with;
// - keeps the last threshold byte set as decimal text in <root>/sim/gsensor/threshold.
// Faults a test can set with files in <root>/sim/gsensor/: "absent", "start_fail" (the start
// request fails with EIO), "eio" (reading fails with EIO).
#ifndef KAVRI_BOARD_GSENSOR_H
#define KAVRI_BOARD_GSENSOR_H

#include <cstdint>
#include <vector>

constexpr const char* kGSensorDevicePath = "/dev/gsensor";
constexpr const char* kGSensorOffsetFile = "/proc/driver/gsensor_offset_hex";

// One record as the driver delivers it (16 bytes, the board's 32-bit layout).
struct GsRecord {
    int32_t tv_sec;
    int32_t tv_usec;
    int8_t x;
    int8_t y;
    int8_t z;
    uint8_t event;
    uint32_t flag;
};
static_assert(sizeof(GsRecord) == 16, "a G-sensor record is 16 bytes");

constexpr uint32_t kGsNoSample = 1u << 0;       // the driver had nothing
constexpr uint32_t kGsOverThreshold = 1u << 2;  // the sample is beyond the event threshold
constexpr uint32_t kGsOverrun = 1u << 12;       // the driver's buffer overran before it

// A handle (0 or more), or -ENOENT when the device does not exist.
int GsOpen(const char* board_path);
int GsClose(int gs);
int GsStart(int gs);
int GsSetThreshold(int gs, uint8_t threshold);
// Fills `rec`: a sample, or a record with kGsNoSample.
int GsRead(int gs, GsRecord* rec);

// ---- The simulator's side ----------------------------------------------------------------

constexpr int kGsSimDriverQueue = 128;

struct GsSimSample {
    int64_t t_ms;    // board milliseconds after the hand-over
    int x;           // -128..127
    int y;
    int z;
    uint32_t flags;  // added to the record's flags
};

// Hands `samples` (times not decreasing) to the sensor of the board named by KAVRI_BOARD_ROOT,
// replacing what it still had to deliver. 0, or a negated error number.
int GsSimPlay(const std::vector<GsSimSample>& samples);

#endif
