// The simulated serial audio interface's capture: a reader later than the 2 s the interface
// holds loses the oldest samples, unless the tests' no-loss mode is on.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board_audio.h"
#include "board_clock.h"
#include "board_root_fixture.h"

namespace {

class BoardAudio : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        BoardSetTimeScale(100);
    }
    void TearDown() override {
        AudioSimSetNoLoss(false);
        BoardSetTimeScale(0);
        BoardRootTest::TearDown();
    }
};

int64_t BlockUs(int dev) {
    struct timeval tv = {};
    EXPECT_EQ(AudioGetBlockTime(dev, &tv), 0);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// One block of 100 ms is read, then the reader is 3 s of board time late (at least: a busy
// machine makes it later). The next block follows the first one when nothing is lost; after an
// overrun it starts where the interface's 2 s of samples begin, a second or more later.
TEST_F(BoardAudio, ALateReaderLosesTheOldestSamplesUnlessNoLossIsOn) {
    for (const bool no_loss : {false, true}) {
        SCOPED_TRACE(no_loss ? "no loss" : "overrun");
        AudioSimSetNoLoss(no_loss);
        const int dev = AudioOpen(kAudioDevicePath);
        ASSERT_GE(dev, 0);
        ASSERT_EQ(AudioConfigure(dev, {0, 1, 8000, 16}), 0);
        std::vector<uint8_t> block(1600);
        ASSERT_EQ(AudioRead(dev, block.data(), block.size()), 1600);
        const int64_t first = BlockUs(dev);
        ASSERT_EQ(BoardSleepUs(3000000), 0);
        ASSERT_EQ(AudioRead(dev, block.data(), block.size()), 1600);
        if (no_loss) {
            EXPECT_EQ(BlockUs(dev) - first, 100000);
        } else {
            EXPECT_GE(BlockUs(dev) - first, 1100000);
        }
        EXPECT_EQ(AudioClose(dev), 0);
    }
}

}  // namespace
