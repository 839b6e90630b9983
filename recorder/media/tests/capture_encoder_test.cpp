// The capture-and-encode thread on the simulated camera and video unit: what it hands to the
// multiplexer, checked against ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <pthread.h>

#include "board_camera.h"
#include "board_clock.h"
#include "dr_ringbuf.h"
#include "media_test_support.h"
#include "video_capture_encoder.h"
#include "vpu_kit.h"

namespace {

class CaptureEncoderTest : public MediaTest {
protected:
    void StartThread() {
        drc_->VCE_ALIVE = 1;
        ASSERT_EQ(pthread_create(&thread_, nullptr, VideoCaptureEncoderThread, drc_.get()), 0);
        started_ = true;
    }
    // Asks the thread to close and waits for it; false when it did not end within `seconds`.
    bool Close(double seconds) {
        drc_->REQ_VCE_CLOSE = 1;
        const bool ended = WaitUntil([&] { return drc_->VCE_ALIVE == 0; }, seconds);
        if (ended && started_) pthread_join(thread_, nullptr);
        started_ = !ended && started_;
        return ended;
    }
    // Collects until `pictures` records came (or 20 s passed), then closes the thread.
    Collected Record(size_t pictures) {
        Collected c;
        WaitUntil([&] {
            Collect(drc_.get(), &c);
            return c.records.size() >= pictures;
        }, 20);
        EXPECT_TRUE(Close(20));
        Collect(drc_.get(), &c);
        return c;
    }
    void TearDown() override {
        if (started_) Close(20);
        vpu_SimSetHang(false);
        CamSimSetNoLoss(false);
        MediaTest::TearDown();
    }

    pthread_t thread_{};
    bool started_ = false;
};

struct StreamCase {
    uint32_t width;
    uint32_t height;
    uint32_t gop;
    float enc_fps;
    int cam_mode;
};

class CaptureStreamTest : public CaptureEncoderTest, public ::testing::WithParamInterface<StreamCase> {};

// The stream decodes with ffmpeg: one frame per record, key frames exactly where the records
// say and every gop pictures, the picture size of the settings; every key picture carries both
// parameter sets before it, the first one twice.
TEST_P(CaptureStreamTest, StreamDecodesAsRecorded) {
    const StreamCase sc = GetParam();
    cc_.width = sc.width;
    cc_.height = sc.height;
    cc_.gop = sc.gop;
    cc_.enc_fps = sc.enc_fps;
    drc_->CAM_MODE = sc.cam_mode;
    BoardSetTimeScale(2);
    StartThread();
    const Collected c = Record(31);
    ASSERT_TRUE(c.consistent);
    ASSERT_GE(c.records.size(), 31u);
    EXPECT_EQ(drc_->CaptureStart, 1);
    EXPECT_EQ(drc_->EncodeStart, 1);
    EXPECT_EQ(drc_->EncodeStartReady, 1);

    size_t offset = 0;
    for (size_t i = 0; i < c.records.size(); ++i) {
        const video_info_t& r = c.records[i];
        EXPECT_EQ(r.KeyFrame, i % sc.gop == 0 ? 1u : 0u) << "picture " << i;
        EXPECT_EQ(r.Reserved, 0u);
        if (i == 0) {
            EXPECT_EQ(r.FrameTime, 0u);
        } else {
            EXPECT_GT(r.FrameTime, c.records[i - 1].FrameTime) << "picture " << i;
        }
        const std::vector<int> nals = NalTypes(c.bytes.data() + offset, r.DataLength);
        ASSERT_FALSE(nals.empty());
        if (r.KeyFrame != 0) {
            const std::vector<int> head = i == 0 ? std::vector<int>{7, 8, 7, 8} : std::vector<int>{7, 8};
            ASSERT_GE(nals.size(), head.size() + 1);
            EXPECT_EQ(std::vector<int>(nals.begin(), nals.begin() + static_cast<long>(head.size())), head)
                << "picture " << i;
            EXPECT_EQ(nals[head.size()], 5) << "picture " << i;
        } else {
            EXPECT_EQ(std::count(nals.begin(), nals.end(), 7), 0) << "picture " << i;
            EXPECT_EQ(nals.front(), 1) << "picture " << i;
        }
        offset += r.DataLength;
    }
    EXPECT_EQ(offset, c.bytes.size());
    const uint32_t first_sec = c.records[0].CaptureTime.tv_sec;
    EXPECT_EQ(static_cast<int64_t>(first_sec), static_cast<int64_t>(drc_->RecStartTime.tv_sec));
    EXPECT_LT(std::abs(static_cast<long>(first_sec) - static_cast<long>(time(nullptr))), 60L);

    const std::string path = root_ + "/stream.h264";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    const std::vector<ProbedFrame> frames = ProbeFrames(path);
    ASSERT_EQ(frames.size(), c.records.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].key, static_cast<int>(c.records[i].KeyFrame)) << "frame " << i;
        EXPECT_EQ(frames[i].width, static_cast<int>(sc.width));
        EXPECT_EQ(frames[i].height, static_cast<int>(sc.height));
    }
    EXPECT_EQ(DecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(Settings, CaptureStreamTest,
                         ::testing::Values(StreamCase{640, 480, 15, 30.0f, 0},
                                           StreamCase{352, 288, 1, 30.0f, 1},
                                           StreamCase{640, 480, 10, 15.0f, 2}));

// With an encoding rate of 15 and a camera of 30 pictures a second about every second capture
// is skipped, and the frame numbers keep the 30-per-second scale. The camera runs in real time
// here and loses the frames a slow thread does not take (more of them on a busy machine), so
// the gaps have no upper bound: the pictures come no closer than the rate allows, and each
// frame number is the capture's time at 30 a second (within a frame or two).
TEST_F(CaptureEncoderTest, HalfRateSkipsEverySecondCapture) {
    cc_.enc_fps = 15.0f;
    StartThread();
    const Collected c = Record(31);
    ASSERT_GE(c.records.size(), 31u);
    const double span = c.records.back().FrameTime - c.records[1].FrameTime;
    const double mean_gap = span / static_cast<double>(c.records.size() - 2);
    EXPECT_GT(mean_gap, 1.6);
    const auto us = [](const video_info_t& r) {
        return static_cast<int64_t>(r.CaptureTime.tv_sec) * 1000000 + r.CaptureTime.tv_usec;
    };
    for (size_t i = 0; i < c.records.size(); ++i) {
        const double frames = static_cast<double>(us(c.records[i]) - us(c.records[0])) * 30.0 / 1e6;
        EXPECT_NEAR(static_cast<double>(c.records[i].FrameTime), frames, 2.0) << "picture " << i;
    }
}

// The pictures are the camera's: copied out before the buffer went back to the driver (which
// overwrites it at once), so the decoded picture shows the camera's bright square, not the
// driver's black.
TEST_F(CaptureEncoderTest, PicturesAreCopiedBeforeTheDriverRefillsThem) {
    StartThread();
    const Collected c = Record(5);
    const std::string path = root_ + "/stream.h264";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    for (int index : {0, 4}) {
        const std::vector<uint8_t> luma = DecodeLuma(path, index, 640, 480);
        ASSERT_EQ(luma.size(), 640u * 480u);
        EXPECT_GT(*std::max_element(luma.begin(), luma.end()), 200) << "picture " << index;
    }
}

// A camera that cannot be opened raises the hardware-error flag and ends the thread.
TEST_F(CaptureEncoderTest, MissingCameraRaisesHardwareError) {
    WriteFile("/sim/camera/absent", "");
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return drc_->VCE_ALIVE == 0; }, 20));
    pthread_join(thread_, nullptr);
    started_ = false;
    EXPECT_EQ(drc_->HW_Error, 1);
    EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->vinfo_buf), 0);
    EXPECT_EQ(vpu_SimMemoryInUse(), 0u);
}

// A unit that never finishes its picture does not keep the thread from closing, and the
// thread releases everything it took.
TEST_F(CaptureEncoderTest, HungEncoderStillCloses) {
    vpu_SimSetHang(true);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return drc_->CaptureStart == 1; }, 20));
    EXPECT_TRUE(Close(20));  // a hang guard: the thread sees the close between its waits for the unit
    EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->vinfo_buf), 0);
    EXPECT_EQ(vpu_SimMemoryInUse(), 0u);
}

// A GOP of 0 is taken as 1: every picture is a key picture.
TEST_F(CaptureEncoderTest, GopZeroMakesEveryPictureKey) {
    cc_.gop = 0;
    StartThread();
    const Collected c = Record(4);
    ASSERT_GE(c.records.size(), 4u);
    for (const video_info_t& r : c.records) EXPECT_EQ(r.KeyFrame, 1u);
}

// With vbs_buf too small to keep up, pictures are dropped whole (no record without its bytes)
// and the stream that reaches the multiplexer still decodes: the picture after a loss is a key
// picture.
TEST_F(CaptureEncoderTest, FullBitstreamRingDropsWholePicturesAndRecovers) {
    ResizeVbs(16 << 10);
    cc_.gop = 30;
    StartThread();
    // A slow reader: the ring is read every 300 ms, until pictures have been lost on the way and
    // at least five have come through (however long a busy machine takes for that).
    Collected c;
    // Losses show as gaps in the frame numbers (so do pictures the camera delivered while the
    // thread was busy on a loaded machine, so the gaps alone do not say which were dropped);
    // ffmpeg's decoder reports a picture that follows a missing one without being a key
    // picture as a frame number gap: there must be none.
    auto gaps = [&c] {
        int n = 0;
        for (size_t i = 1; i < c.records.size(); ++i)
            if (c.records[i].FrameTime - c.records[i - 1].FrameTime > 2) ++n;
        return n;
    };
    for (int i = 0; i < 8 || ((c.records.size() < 5 || gaps() == 0) && i < 200); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Collect(drc_.get(), &c);
    }
    ASSERT_TRUE(Close(20));
    Collect(drc_.get(), &c);
    ASSERT_TRUE(c.consistent);
    ASSERT_GE(c.records.size(), 5u);
    EXPECT_GT(gaps(), 0);
    const std::string path = root_ + "/stream.h264";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    EXPECT_EQ(ProbeFrames(path).size(), c.records.size());
    EXPECT_EQ(DecodeErrors(path), "");
    EXPECT_FALSE(HasFrameNumberGap(path)) << "a picture after a loss is not a key picture";
}

// The thread waits for the camera's pictures instead of asking every 10 ms: a camera that
// delivers leaves no empty dequeue in the console, and a stalled one is reported about once a
// second of its silence.
TEST_F(CaptureEncoderTest, WaitsForPicturesInsteadOfPolling) {
    ConsoleCapture console;
    console.Start();
    StartThread();
    Collected c;
    WaitUntil([&] {
        Collect(drc_.get(), &c);
        return c.records.size() >= 10;
    }, 20);
    const std::string delivering = console.Stop();
    console.Start();
    WriteFile("/sim/camera/stall", "");
    const int64_t stalled_at = BoardMonotonicUs();
    // The stall lasts 2.5 s of board time, and at least as long as the thread takes for thirty
    // of its waits (some for the picture it was on, then a second's steps for each report),
    // however slowly a busy machine runs it.
    const long waits = ThreadWaitCount("VCE");
    ASSERT_TRUE(WaitUntil([&] {
        return BoardMonotonicUs() - stalled_at >= 2500000 && ThreadWaitCount("VCE") >= waits + 30;
    }, 60));
    const double stalled_s = static_cast<double>(BoardMonotonicUs() - stalled_at) / 1e6;
    std::remove(Root("/sim/camera/stall").c_str());
    WaitUntil([&] {
        Collect(drc_.get(), &c);
        return c.records.size() >= 15;
    }, 20);
    const bool closed = Close(20);
    const std::string stalled = console.Stop();
    ASSERT_TRUE(closed);
    EXPECT_GE(c.records.size(), 15u) << "pictures come again after the stall";
    auto count = [](const std::string& out) {
        size_t n = 0;
        for (size_t at = 0; (at = out.find("VCE : VIDIOC_DQBUF returns EAGAIN", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count(delivering), 0u);
    EXPECT_GE(count(stalled), 1u);
    EXPECT_LE(static_cast<double>(count(stalled)), stalled_s + 2);
}

// A capture stamped before the one before it is reported and still gets the next number, so
// that frame numbers only rise.
TEST_F(CaptureEncoderTest, PastTimeStampIsReportedAndNumbersStillRise) {
    ConsoleCapture console;
    console.Start();
    StartThread();
    Collected c;
    WaitUntil([&] {
        Collect(drc_.get(), &c);
        return c.records.size() >= 3;
    }, 20);
    WriteFile("/sim/camera/backward", "");
    WaitUntil([&] {
        Collect(drc_.get(), &c);
        return c.records.size() >= 8;
    }, 20);
    const bool closed = Close(20);
    const std::string out = console.Stop();
    ASSERT_TRUE(closed);
    Collect(drc_.get(), &c);
    EXPECT_NE(out.find("VCE : WARNING :: Illegal Frame Order : The captured frame is past time !"),
              std::string::npos);
    bool past = false;
    for (size_t i = 1; i < c.records.size(); ++i) {
        EXPECT_GT(c.records[i].FrameTime, c.records[i - 1].FrameTime) << "picture " << i;
        past = past || c.records[i].CaptureTime.tv_sec < c.records[i - 1].CaptureTime.tv_sec;
    }
    EXPECT_TRUE(past);
}

}  // namespace

namespace {

// The luma planes of every picture of a raw H.264 file, decoded by ffmpeg in one run.
std::vector<std::vector<uint8_t>> DecodeAllLuma(const std::string& path, int width, int height) {
    std::vector<std::vector<uint8_t>> pictures;
    FILE* p = ::popen(("ffmpeg -nostdin -v error -f h264 -i '" + path +
                       "' -pix_fmt gray -f rawvideo - 2>/dev/null").c_str(), "r");
    if (p == nullptr) return pictures;
    std::vector<uint8_t> plane(static_cast<size_t>(width) * static_cast<size_t>(height));
    while (std::fread(plane.data(), 1, plane.size(), p) == plane.size()) pictures.push_back(plane);
    ::pclose(p);
    return pictures;
}

// The frame number the simulated camera draws into the top left view of its four-camera
// picture: 16 squares of 8 x 8 pixels from (8, 8), 16 pixels apart, bright for 1.
int CameraSequence(const std::vector<uint8_t>& luma, int width) {
    int sequence = 0;
    for (int bit = 0; bit < 16; ++bit) {
        const int x = 8 + bit * 16 + 4;
        sequence = sequence * 2 + (luma[static_cast<size_t>(12 * width + x)] > 128 ? 1 : 0);
    }
    return sequence;
}

}  // namespace

// Every encoding rate records the camera's first picture after the start, then every picture
// the rate calls for: the frame numbers the camera drew into the pictures are 0, step, 2 step,
// ..., and the count is what the first and last picture times hold at that rate. The camera
// loses no frame here, so only the thread's own choices are seen.
TEST_F(CaptureEncoderTest, TheCamerasFirstPictureIsRecordedAndNoneIsLost) {
    struct Case {
        float rate;
        int step;  // captures of the 30-a-second camera per picture
    } cases[] = {{30.0f, 1}, {15.0f, 2}, {10.0f, 3}};
    bool first = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        CamSimSetNoLoss(true);
        cc_.enc_fps = k.rate;
        StartThread();
        const Collected c = Record(31);
        ASSERT_GE(c.records.size(), 31u);
        const std::string path = root_ + "/stream.h264";
        ASSERT_TRUE(WriteBytes(path, c.bytes));
        const auto pictures = DecodeAllLuma(path, 640, 480);
        ASSERT_EQ(pictures.size(), c.records.size());
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(CameraSequence(pictures[i], 640), static_cast<int>(i) * k.step) << "picture " << i;
        }
        const auto us = [](const video_info_t& r) {
            return static_cast<int64_t>(r.CaptureTime.tv_sec) * 1000000 + r.CaptureTime.tv_usec;
        };
        const double span = static_cast<double>(us(c.records.back()) - us(c.records.front())) / 1e6;
        const double intervals = span * k.rate;
        EXPECT_NEAR(intervals, std::round(intervals), 0.05);
        EXPECT_EQ(static_cast<double>(c.records.size()), std::round(intervals) + 1);
    }
}
