// Support shared by the command-line tools that check recordings against outside readers and by
// the container benchmark: MD5, stdio callbacks for the writer, an Annex B access-unit splitter
// and the generator that interleaves video, audio and telemetry the way a recording does.
#ifndef KAVRI_EXT_SUPPORT_H
#define KAVRI_EXT_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "asf_mux.h"

namespace asfext {

// ---- MD5 (RFC 1321) ----------------------------------------------------------------------
class Md5 {
public:
    Md5();
    void Update(const void* data, size_t len);
    std::string HexDigest();  // finalises; call once

private:
    void Block(const uint8_t* p);
    uint32_t a_, b_, c_, d_;
    uint64_t bytes_ = 0;
    uint8_t buf_[64];
    size_t fill_ = 0;
};

std::string Md5Hex(const void* data, size_t len);

// ---- files ---------------------------------------------------------------------------------
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out);

// Points the writer's callbacks at the counting allocator below and the recording profile's
// stdio file functions.
void UseStdioCallbacks(ASF_MUX_INIT_STRUCT& init);

// Allocation callback that counts bytes: live and peak bytes obtained through it.
struct AllocCounter {
    size_t liveBytes = 0;
    size_t peakBytes = 0;
    long liveBlocks = 0;
    long calls = 0;
};
AllocCounter& MuxAlloc();
void CountingMalloc(void** pp, size_t size, ASF_MUX_MALLOC_REASON reason);
void CountingFree(void* p);

// ---- H.264 Annex B -------------------------------------------------------------------------
struct AccessUnit {
    size_t offset;  // start (the first start code) within the stream
    size_t size;
    bool key;       // holds an IDR slice
};

// Splits an Annex B elementary stream into access units. A new unit starts at an access unit
// delimiter, at an SPS, PPS, SEI or prefix NAL that follows a slice, or at a slice whose
// first_mb_in_slice is 0 following a slice. Bytes before the first NAL unit join the first unit.
std::vector<AccessUnit> SplitAccessUnits(const uint8_t* es, size_t n);
inline std::vector<AccessUnit> SplitAccessUnits(const std::vector<uint8_t>& es) {
    return SplitAccessUnits(es.data(), es.size());
}

// ---- the interleaved media objects of a recording ------------------------------------------
struct MediaObject {
    uint32_t streamIndex;  // 0 video, 1 audio, 2 binary
    const uint8_t* data;
    uint32_t size;
    uint32_t pts;  // ms
    uint8_t key;
};

// Produces a recording's media objects in hand-over order: the identity record at 0 first, then
// the three streams merged by presentation time (telemetry before audio before video at equal
// times). Video frame i has pts i * 1000 / fps; audio is cut into 132, 132, 136-byte blocks at
// 0, 33, 66 ms of every 100 ms; a G-sensor text every 100 ms (or the step set) and a GPS sentence
// every second,
// up to the last picture. With repeat > 1 the video and audio inputs are played that many times
// in a row (times keep running), so that a longer recording needs no more input memory.
class RecordingFeeder {
public:
    // The inputs must outlive the feeder.
    RecordingFeeder(const uint8_t* video, const std::vector<AccessUnit>& units, const uint8_t* audio,
                    size_t audioSize, uint32_t fps, uint32_t repeat);
    // Time between G-sensor texts, 100 ms unless set (the recorder itself writes one every 10 ms).
    void SetTelemetryStep(uint32_t ms) { teleStep_ = ms ? ms : 100; }
    RecordingFeeder(const std::vector<uint8_t>& video, const std::vector<AccessUnit>& units,
                    const std::vector<uint8_t>& audio, uint32_t fps, uint32_t repeat)
        : RecordingFeeder(video.data(), units, audio.data(), audio.size(), fps, repeat) {}
    // Fills `obj` with the next object; false at the end. `obj.data` stays valid until the
    // next call.
    bool Next(MediaObject& obj);
    uint32_t LastVideoPts() const { return lastVideoPts_; }

private:
    bool HaveVideo() const { return frame_ < totalFrames_; }
    bool HaveAudio() const { return audioPos_ < totalAudio_; }
    bool HaveTelemetry() const { return !identityDone_ || (totalFrames_ && telePts_ <= lastVideoPts_); }
    uint32_t VideoPts() const;
    uint32_t AudioPts() const;

    const uint8_t* video_;
    const std::vector<AccessUnit>& units_;
    const uint8_t* audio_;
    size_t audioSize_;
    uint32_t fps_;
    uint64_t totalFrames_;
    uint64_t totalAudio_;
    uint64_t frame_ = 0;
    uint64_t audioPos_ = 0;
    uint64_t audioIndex_ = 0;
    bool identityDone_ = false;
    uint32_t telePts_ = 0;
    uint32_t teleStep_ = 100;
    bool gpsPending_ = false;
    uint32_t lastVideoPts_ = 0;
    std::vector<uint8_t> scratch_;
    std::string text_;
};

// JSON text for a string of plain ASCII.
std::string JsonString(const std::string& s);

}  // namespace asfext

#endif
