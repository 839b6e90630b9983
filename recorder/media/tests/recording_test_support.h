// Shared pieces of the recording tests: a control record with its rings on a simulated card,
// coded pictures and sound to feed the multiplexer, and the independent tools' view of the
// recordings (ffprobe, ffmpeg).
#ifndef KAVRI_RECORDING_TEST_SUPPORT_H
#define KAVRI_RECORDING_TEST_SUPPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dr_common.h"
#include "storage_test_support.h"

// Runs a program (no shell) and returns its standard output; `status` gets its exit status.
std::string RunTool(const std::vector<std::string>& argv, int* status = nullptr);

// One coded picture: its Annex B bytes and whether it is a key picture.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// `count` pictures of ffmpeg's counting test picture (w x h, 15 per second) coded by libx264
// (Baseline, no B-pictures, a key picture every `gop` pictures, parameter sets before each).
std::vector<AccessUnit> MakeH264(int count, int width, int height, int gop);

// Hands picture `index` to the multiplexer as the capture thread does: its bytes, then its
// record (key flag, length, frame time index * 2, capture time `capture_us`). The caller makes
// sure the rings have room.
void PutPicture(dr_common_t* drc, const AccessUnit& au, int index, int64_t capture_us);

// PCM of the simulated interface's tone, `samples` long.
std::vector<int16_t> TonePcm(int samples);
// G.726 at 4 bits of `pcm`, coded in one instance.
std::vector<uint8_t> EncodeG726(const std::vector<int16_t>& pcm);
// ffmpeg's decoding of 4-bit G.726 codes (an independent decoder).
std::vector<int16_t> FfmpegDecodeG726(const std::vector<uint8_t>& codes);
// Signal-to-noise ratio (dB) of `got` against the tone, at the best of the 8 phases.
double ToneSnr(const std::vector<int16_t>& got, size_t skip);

// A card (CardTest) with a control record, codec configuration and rings as a recording run
// has them: 320 x 240, 15 pictures a second, GOP 15, 2 s files, endless mode.
class RecordingTest : public CardTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<dr_common_t> drc_;
    codec_config_t cc_ = {};
};

#endif
