// Sound capture and encoding on the simulated serial audio interface: blocks and their times
// travel together, a short read is completed in order, a block whose rest never comes is
// completed with silence, mute records silence, and ffmpeg decodes
// the codes to the interface's tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio_capture.h"
#include "audio_encoder.h"
#include "board_audio.h"
#include "recording_test_support.h"

namespace {

// The interface loses no sample here however late a busy machine runs the threads: overruns
// are not what these tests are about.
class AudioThreadsTest : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        AudioSimSetNoLoss(true);
    }
    void TearDown() override {
        AudioSimSetNoLoss(false);
        RecordingTest::TearDown();
    }
    // Runs both threads until `blocks` blocks of codes are there, then closes them as the codec
    // manager does (encoder first).
    // With `mid_fault`, that fault of the simulated interface is set once 3 blocks are out.
    void Run(int blocks, const char* mid_fault = nullptr) {
        drc_->AC_ALIVE = 1;
        drc_->AE_ALIVE = 1;
        drc_->CaptureStart = 1;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, AudioCaptureThread, drc_.get()), 0);
        pthread_detach(t);  // the thread's starter owns its handle
        ASSERT_EQ(pthread_create(&t, nullptr, AudioEncoderThread, drc_.get()), 0);
        pthread_detach(t);
        if (mid_fault != nullptr) {
            ASSERT_TRUE(WaitUntil([&] { return DR_GetRingBufferReadAvailable(&drc_->ainfo_buf) >= 3 * 8; }));
            WriteFile(std::string("/sim/audio/") + mid_fault, "");
        }
        WaitUntil([&] { return DR_GetRingBufferReadAvailable(&drc_->abs_buf) >= blocks * 400; });
        drc_->REQ_AE_CLOSE = 1;
        ASSERT_TRUE(WaitUntil([&] { return drc_->AE_ALIVE == 0; }));
        drc_->REQ_AC_CLOSE = 1;
        ASSERT_TRUE(WaitUntil([&] { return drc_->AC_ALIVE == 0; }));
        const int n = DR_GetRingBufferReadAvailable(&drc_->abs_buf);
        codes_.resize(static_cast<size_t>(n));
        DR_ReadRingBuffer(&drc_->abs_buf, codes_.data(), n);
        while (DR_GetRingBufferReadAvailable(&drc_->ainfo_buf) >= 8) {
            audio_time_t t8;
            DR_ReadRingBuffer(&drc_->ainfo_buf, &t8, sizeof t8);
            times_.push_back(static_cast<int64_t>(t8.tv_sec) * 1000000 + t8.tv_usec);
        }
        pending_pcm_ = DR_GetRingBufferReadAvailable(&drc_->ra_buf);
    }

    std::vector<uint8_t> codes_;
    std::vector<int64_t> times_;
    int pending_pcm_ = 0;
};

}  // namespace

TEST_F(AudioThreadsTest, BlocksTimesAndTone) {
    struct Case {
        const char* name;
        const char* fault;  // a file in /sim/audio, or null
        bool mute;
        const char* mid_fault;  // set during the run, or null
    };
    // A block whose rest never comes keeps its place and its time, the missing part silent.
    const Case cases[] = {{"plain", nullptr, false, nullptr},
                          {"short first read", "short", false, nullptr},
                          {"muted", nullptr, true, nullptr},
                          {"block that stays short", nullptr, false, "short_lost"}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        codes_.clear();
        times_.clear();
        if (c.fault != nullptr) WriteFile(std::string("/sim/audio/") + c.fault, "");
        drc_->audio_mute = c.mute ? 1 : 0;
        Run(12, c.mid_fault);
        ASSERT_EQ(codes_.size() % 400, 0u);
        // One time per block, whether its codes are out yet or its PCM still waits; the block
        // the encoder holds when its close request comes is dropped with its codes, as put_bs
        // puts nothing once the encoder is closing (its time stays: at most one block).
        const size_t blocks_out = (codes_.size() * 4 + static_cast<size_t>(pending_pcm_)) / 1600;
        EXPECT_EQ((codes_.size() * 4 + static_cast<size_t>(pending_pcm_)) % 1600, 0u);
        EXPECT_GE(times_.size(), blocks_out);
        EXPECT_LE(times_.size(), blocks_out + 1);
        for (size_t i = 1; i < times_.size(); ++i) EXPECT_EQ(times_[i] - times_[i - 1], 100000) << i;
        EXPECT_GT(drc_->AudioRecStartTime.tv_sec, 0);
        const std::vector<int16_t> pcm = FfmpegDecodeG726(codes_);
        ASSERT_EQ(pcm.size(), codes_.size() * 2);
        if (c.mute) {
            for (size_t i = 200; i < pcm.size(); ++i) ASSERT_LT(std::abs(pcm[i]), 64) << i;
        } else if (c.mid_fault != nullptr) {
            // One block of 500 samples of tone, then 300 of silence; the tone goes on after it.
            int silent_tails = 0;
            size_t after = 0;
            for (size_t b = 0; (b + 1) * 800 <= pcm.size(); ++b) {
                bool silent = true;
                for (size_t i = b * 800 + 560; i < (b + 1) * 800 && silent; ++i) silent = std::abs(pcm[i]) < 64;
                if (silent) {
                    ++silent_tails;
                    after = (b + 1) * 800;
                }
            }
            EXPECT_EQ(silent_tails, 1);
            EXPECT_GT(ToneSnr(std::vector<int16_t>(pcm.begin() + static_cast<long>(after), pcm.end()), 0), 20.0);
        } else {
            EXPECT_GT(ToneSnr(pcm, 400), 20.0);
        }
        EXPECT_EQ(drc_->HW_Error, 0);
    }
}

TEST_F(AudioThreadsTest, MissingDeviceIsAHardwareError) {
    WriteFile("/sim/audio/absent", "");
    drc_->AC_ALIVE = 1;
    drc_->CaptureStart = 1;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, AudioCaptureThread, drc_.get()), 0);
    pthread_detach(t);  // the thread's starter owns its handle
    ASSERT_TRUE(WaitUntil([&] { return drc_->HW_Error == 1; }));
    drc_->REQ_AC_CLOSE = 1;
    ASSERT_TRUE(WaitUntil([&] { return drc_->AC_ALIVE == 0; }));
    EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->ra_buf), 0);
}
