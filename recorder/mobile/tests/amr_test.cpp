// The AMR-NB encoder instances and the AMR encoding thread. The sound is checked with ffmpeg's
// own AMR-NB decoder, which shares no code with the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "amr_codec.h"
#include "board_clock.h"
#include "dr_common.h"
#include "mobile_threads.h"
#include "test_files.h"
#include "test_wait.h"

namespace {

// Two tones, `hz` and 1.57 times it, so that no delay but the right one matches.
std::vector<int16_t> Tone(int samples, double hz, double amplitude) {
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = i / 8000.0;
        pcm[static_cast<size_t>(i)] =
            static_cast<int16_t>(amplitude * (0.6 * std::sin(2 * M_PI * hz * t) + 0.4 * std::sin(2 * M_PI * hz * 1.57 * t)));
    }
    return pcm;
}

std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> mem(amr_enc_instance_size());
    amr_encoder enc = amr_enc_create(mem.data());
    EXPECT_NE(enc, nullptr);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + kAmrFrameSamples <= pcm.size(); i += kAmrFrameSamples) {
        uint8_t frame[kAmrFrameBytes];
        EXPECT_EQ(amr_encode(enc, pcm.data() + i, frame), kAmrFrameBytes);
        out.insert(out.end(), frame, frame + kAmrFrameBytes);
    }
    amr_enc_close(enc);
    return out;
}

// ffmpeg's decoding of AMR frames in the file storage format.
std::vector<int16_t> FfmpegDecode(const std::vector<uint8_t>& frames) {
    char dir[] = "/tmp/kavri-amr-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    const std::string in = std::string(dir) + "/in.amr";
    const std::string out = std::string(dir) + "/out.raw";
    {
        std::ofstream f(in, std::ios::binary);
        f << "#!AMR\n";
        f.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
    }
    const std::string cmd = "ffmpeg -nostdin -v error -y -c:a amrnb -i " + in + " -f s16le -ac 1 -ar 8000 " + out;
    std::vector<int16_t> pcm;
    if (std::system(cmd.c_str()) == 0) {
        const std::string bytes = FileContents(out);
        pcm.resize(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    }
    RemoveTree(dir);
    return pcm;
}

// Signal-to-noise ratio (dB) of `got` against `ref` at the best delay up to 400 samples and the
// best positive gain (a speech codec keeps the waveform, not its exact level), over the middle
// of the signal.
double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
    double best = -100;
    for (size_t lag = 0; lag < 400; ++lag) {
        double cross = 0, power = 0;
        const size_t end = std::min(ref.size() - 1600, got.size() - lag);
        for (size_t i = 1600; i < end; ++i) {
            cross += double(got[i + lag]) * ref[i];
            power += double(ref[i]) * ref[i];
        }
        if (power <= 0 || cross <= 0) continue;
        const double gain = cross / power;
        double noise = 0;
        for (size_t i = 1600; i < end; ++i) {
            const double d = got[i + lag] - gain * ref[i];
            noise += d * d;
        }
        if (noise > 0) best = std::max(best, 10 * std::log10(gain * gain * power / noise));
    }
    return best;
}

TEST(AmrCodec, FramesHaveTheHeaderAndSizeAndDecodeToTheTone) {
    const std::vector<int16_t> tone = Tone(8000 * 2, 440, 8000);
    const std::vector<uint8_t> frames = Encode(tone);
    ASSERT_EQ(frames.size(), tone.size() / kAmrFrameSamples * kAmrFrameBytes);
    for (size_t i = 0; i < frames.size(); i += kAmrFrameBytes) ASSERT_EQ(frames[i], kAmr122Header) << i;
    const std::vector<int16_t> decoded = FfmpegDecode(frames);
    ASSERT_EQ(decoded.size(), tone.size());
    EXPECT_GT(Snr(tone, decoded), 10.0);
}

TEST(AmrCodec, SilenceAndTheHomingFrameEncode) {
    std::vector<int16_t> pcm(kAmrFrameSamples * 4, 0);
    for (int i = kAmrFrameSamples; i < 2 * kAmrFrameSamples; ++i) pcm[static_cast<size_t>(i)] = 0x0008;
    const std::vector<uint8_t> frames = Encode(pcm);
    ASSERT_EQ(frames.size(), 4u * kAmrFrameBytes);
    for (size_t i = 0; i < frames.size(); i += kAmrFrameBytes) EXPECT_EQ(frames[i], kAmr122Header) << i;
    // The decoder takes every frame, and sound after the homing frame codes as well as before.
    EXPECT_EQ(FfmpegDecode(frames).size(), pcm.size());
    std::vector<int16_t> after = pcm;
    const std::vector<int16_t> tone = Tone(8000, 440, 8000);
    after.insert(after.end(), tone.begin(), tone.end());
    const std::vector<int16_t> decoded = FfmpegDecode(Encode(after));
    ASSERT_EQ(decoded.size(), after.size());
    EXPECT_GT(Snr(std::vector<int16_t>(after.begin() + 640, after.end()),
                  std::vector<int16_t>(decoded.begin() + 640, decoded.end())), 10.0);
}

TEST(AmrCodec, RefusesWhatItCannotCode) {
    EXPECT_EQ(amr_enc_create(nullptr), nullptr);
    uint8_t out[kAmrFrameBytes];
    int16_t pcm[kAmrFrameSamples] = {};
    EXPECT_EQ(amr_encode(nullptr, pcm, out), -1);
    std::vector<uint8_t> mem(amr_enc_instance_size());
    amr_encoder enc = amr_enc_create(mem.data());
    EXPECT_EQ(amr_encode(enc, nullptr, out), -1);
    amr_enc_close(enc);
    amr_enc_close(enc);  // a second close changes nothing
    amr_enc_close(nullptr);
}

// The thread on its own rings.
class AmrThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        BoardSetTimeScale(20);
        drc_.reset(new dr_common_t{});
        ASSERT_EQ(DR_InitRingBuffer(&drc_->ra_buf, 512 << 10), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->tabs_buf, 1024), 0);
        drc_->ADC_ALIVE = 1;  // the sound decoder runs unless a test ends it
        drc_->ATE_ALIVE = 1;
    }
    void TearDown() override {
        drc_->REQ_ATE_CLOSE = 1;
        if (thread_.joinable()) thread_.join();
        DR_FreeRingBuffer(&drc_->ra_buf);
        DR_FreeRingBuffer(&drc_->tabs_buf);
        BoardSetTimeScale(0);
    }
    void Start() { thread_ = std::thread([this] { AmrAudioEncoderThread(drc_.get()); }); }
    void Pcm(int bytes) {
        std::vector<int16_t> pcm = Tone(bytes / 2, 300, 5000);
        std::vector<uint8_t> raw(static_cast<size_t>(bytes), 0);
        if (!pcm.empty()) std::memcpy(raw.data(), pcm.data(), pcm.size() * 2);
        ASSERT_EQ(DR_WriteRingBuffer(&drc_->ra_buf, raw.data(), bytes), bytes);
    }
    int Frames() { return DR_GetRingBufferReadAvailable(&drc_->tabs_buf); }
    // Starts the thread on what ra_buf holds and waits until it sleeps: its first pass has
    // looked at that sound and done all it does with it.
    void StartAndSettle() {
        Start();
        ASSERT_TRUE(WaitUntil([] { return ThreadBlockedIn("AMR", BoardSleepCalls()); }, 20));
    }

    std::unique_ptr<dr_common_t> drc_;
    std::thread thread_;
};

TEST_F(AmrThreadTest, WholeBlocksOfTenFrames) {
    Pcm(3199);
    StartAndSettle();
    EXPECT_EQ(Frames(), 0);
    EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->ra_buf), 3199) << "a part block stays where it is";
    Pcm(1);
    ASSERT_TRUE(WaitUntil([&] { return Frames() == 320; }, 20));
    uint8_t frames[320];
    DR_ReadRingBuffer(&drc_->tabs_buf, frames, 320);
    for (int i = 0; i < 320; i += kAmrFrameBytes) EXPECT_EQ(frames[i], kAmr122Header);
}

TEST_F(AmrThreadTest, AFullRingIsWaitedForNotDropped) {
    // 1024 bytes hold three blocks of 320; the fourth waits for room instead of being lost.
    Start();
    Pcm(3200 * 4);
    ASSERT_TRUE(WaitUntil([&] { return Frames() == 960; }, 20));
    uint8_t frames[960];
    DR_ReadRingBuffer(&drc_->tabs_buf, frames, 960);
    EXPECT_TRUE(WaitUntil([&] { return Frames() == 320; }, 20));
    EXPECT_EQ(drc_->ATE_ALIVE, 1);
}

// A close while less than a block waits ends the thread without coding the rest.
TEST_F(AmrThreadTest, ACloseBetweenBlocksLeavesThePcm) {
    Pcm(3199);
    StartAndSettle();
    drc_->REQ_ATE_CLOSE = 1;
    thread_.join();
    EXPECT_EQ(drc_->ATE_ALIVE, 0);
    EXPECT_EQ(Frames(), 0);
    EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->ra_buf), 3199);
}

// Once the sound decoder has ended, the PCM it left is the end of the sound: whole blocks, then
// the rest filled up with silence to whole 20 ms frames; the thread then ends by itself.
TEST_F(AmrThreadTest, TheEndOfTheSoundIsEncodedWhenTheDecoderHasEnded) {
    struct Case {
        int bytes;
        int frames;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 1}, Case{3199, 10}, Case{3200 + 330, 12}}) {
        SCOPED_TRACE(c.bytes);
        DR_FlushRingBuffer(&drc_->ra_buf);
        DR_FlushRingBuffer(&drc_->tabs_buf);
        drc_->ADC_ALIVE = 0;
        drc_->ATE_ALIVE = 1;
        if (c.bytes > 0) Pcm(c.bytes);
        Start();
        ASSERT_TRUE(WaitUntil([&] { return drc_->ATE_ALIVE == 0; }, 20));
        thread_.join();
        EXPECT_EQ(Frames(), c.frames * kAmrFrameBytes);
        EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->ra_buf), c.bytes % 2);  // half a sample stays
        std::vector<uint8_t> frames(static_cast<size_t>(Frames()));
        DR_ReadRingBuffer(&drc_->tabs_buf, frames.data(), static_cast<int32_t>(frames.size()));
        for (size_t i = 0; i < frames.size(); i += kAmrFrameBytes) EXPECT_EQ(frames[i], kAmr122Header) << i;
    }
}

}  // namespace
