// The texts burned into recorded pictures: the capture-and-encode thread on the simulated
// camera and video unit, its stream decoded by ffmpeg, compared with the same texts rendered by
// the burn-in unit alone on an empty picture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pthread.h>

#include "board_clock.h"
#include "media_test_support.h"
#include "osd_burnin.h"
#include "video_capture_encoder.h"

namespace {

struct TextCase {
    uint32_t width, height;
    int cam_mode;
    int clock_x, clock_y;  // where the clock belongs
};

class RecordedTextTest : public MediaTest, public ::testing::WithParamInterface<TextCase> {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        ::setenv("TZ", "JST-9", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
        MediaTest::TearDown();
    }
};

// Mean decoded luma under the pixels of `mask` that hold `value`, the mask shifted by dy lines.
double MeanUnder(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& mask, int w, int h, uint8_t value,
                 int dy) {
    double sum = 0;
    int n = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (mask[static_cast<size_t>(y) * w + x] != value || y + dy < 0 || y + dy >= h) continue;
            sum += decoded[static_cast<size_t>(y + dy) * w + x];
            ++n;
        }
    }
    return n > 0 ? sum / n : -1;
}

TEST_P(RecordedTextTest, DecodedPictureCarriesTheClockWhereItBelongs) {
    const TextCase tc = GetParam();
    cc_.width = tc.width;
    cc_.height = tc.height;
    drc_->CAM_MODE = tc.cam_mode;
    drc_->VIN_MODE = 0;
    drc_->rec_osd = 0;
    drc_->VCE_ALIVE = 1;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, VideoCaptureEncoderThread, drc_.get()), 0);
    Collected c;
    WaitUntil([&] {
        Collect(drc_.get(), &c);
        return c.records.size() >= 2;
    }, 20);
    drc_->REQ_VCE_CLOSE = 1;
    pthread_join(thread, nullptr);
    ASSERT_GE(c.records.size(), 2u);
    const std::string path = root_ + "/stream.h264";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    const int w = static_cast<int>(tc.width), h = static_cast<int>(tc.height);
    const std::vector<uint8_t> decoded = DecodeLuma(path, 0, w, h);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(w) * h);

    // The same texts by the burn-in unit alone, on an empty picture.
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h * 3 / 2, 0);
    osd_session* clock = osd_init(w, h, tc.clock_x, tc.clock_y);
    osd_install_font(clock, font_init(7));
    Set_OSDInfo(drc_.get(), clock, nullptr, nullptr, static_cast<time_t>(c.records[0].CaptureTime.tv_sec),
                mask.data());
    osd_deinit(clock);

    // Light text in a dark outline, where the clock belongs and nowhere near.
    const double text = MeanUnder(decoded, mask, w, h, kOsdTextLuma, 0);
    const double outline = MeanUnder(decoded, mask, w, h, kOsdOutlineLuma, 0);
    EXPECT_GT(text, 190) << "text";
    EXPECT_LT(outline, 70) << "outline";
    const double shifted_text = MeanUnder(decoded, mask, w, h, kOsdTextLuma, 30);
    const double shifted_outline = MeanUnder(decoded, mask, w, h, kOsdOutlineLuma, 30);
    EXPECT_LT(shifted_text - shifted_outline, 60) << "the pattern is not 30 lines lower";
}

INSTANTIATE_TEST_SUITE_P(Pictures, RecordedTextTest,
                         ::testing::Values(TextCase{640, 480, 0, 360, 10}, TextCase{352, 288, 1, 90, 260}));

}  // namespace
