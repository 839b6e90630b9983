// Recordings for the telemetry reader's tests, fuzzing and benchmark, written by the recorder's
// own ASF writer into memory: the bytes of the closed file and the bytes it held just before it
// was closed (what a recording never closed leaves on the card).
#ifndef MARVANE_TELEMETRY_FIXTURE_H
#define MARVANE_TELEMETRY_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tfx {

struct Object {
    uint32_t streamIndex;  // 0 video, 1 audio, 2 telemetry (stream number 3)
    std::string data;
    uint32_t pts;          // ms
    uint8_t key = 1;
};

struct Written {
    std::vector<uint8_t> closed;  // the finished recording
    std::vector<uint8_t> open;    // the same recording before it was closed
};

// Runs the objects through the writer (the set-up of a recording, 3200-byte packets).
Written Write(const std::vector<Object>& objects);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The bytes of the packet layout the golden recording relies on.
constexpr uint32_t kPacketHeader = 12;   // a full multiple-payload packet: no padding field
constexpr uint32_t kPayloadHeader = 17;  // stream, object number, offset, replicated data, length

// A video object of n (at least 6) bytes that outside readers accept: one H.264 filler-data
// NAL unit.
std::string FillerVideo(size_t n);

// The golden recording: identity, G-sensor and GPS records laid out so that packet 0 ends
// with the first 30 bytes of a GPS sentence whose rest opens packet 1, a telemetry object of
// 1100 bytes runs from packet 1 into packet 2, and packet 3 holds one G-sensor record alone
// followed by its long padding. Filler video objects fill packets 0 to 2 exactly.
std::vector<Object> Golden();
extern const char* const kGoldenSplitGps;  // the sentence split across packets 0 and 1
constexpr uint32_t kGoldenSplitHead = 30;  // its bytes in packet 0

// A recording of `seconds` as the recorder writes it: filler video at 15 frames per second
// (400 kbit/s), G.726-sized audio blocks, the identity record, a G-sensor record every 10 ms
// and a GPS RMC sentence every second.
std::vector<Object> LongRecording(int seconds);

}  // namespace tfx

#endif
