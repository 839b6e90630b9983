// The video transcoding thread on the simulated video unit: H.264 pictures and their times as
// the recording reader hands them over, MPEG-4 out. The output is taken off the rings and the
// queue as the 3GP writer would, and the stream is checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <sys/ipc.h>
#include <string>
#include <thread>
#include <vector>

#include "board_clock.h"
#include "dr_common.h"
#include "mobile_threads.h"
#include "mem_msg_que.h"
#include "mpeg4_encoder.h"
#include "recording_test_support.h"
#include "transcode_msg.h"

namespace {

struct Unit {
    int kind;
    std::vector<uint8_t> bytes;
    int32_t stamp;  // -1 for the headers
};

class VideoTranscoderTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        BoardSetTimeScale(10);
        drc_.reset(new dr_common_t{});
        ASSERT_EQ(DR_InitRingBuffer(&drc_->vbs_buf, 4 << 20), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->pts_buf, 4 << 10), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->tvbs_buf, 4 << 20), 0);
        ASSERT_EQ(DR_InitRingBuffer(&drc_->tpts_buf, 4 << 10), 0);
        ASSERT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque3"), 0);
        drc_->VE_QID = g_MSG_Create("/var/tmp/msgque3");
        ASSERT_GE(drc_->VE_QID, 0);
        MSG_Clear(drc_->VE_QID);
        drc_->pCodecCfg = &cc_;
        drc_->VideoOnlyMode = 1;
        cc_.tran_bps = 256;
        pthread_mutex_init(&drc_->codec_mutex, nullptr);
        IOSystemInit(nullptr);
    }
    void TearDown() override {
        drc_->REQ_VT_CLOSE = 1;
        if (thread_.joinable()) thread_.join();
        g_MSG_Delete(drc_->VE_QID);
        for (DrRingBuffer* r : {&drc_->vbs_buf, &drc_->pts_buf, &drc_->tvbs_buf, &drc_->tpts_buf}) DR_FreeRingBuffer(r);
        BoardSetTimeScale(0);
        BoardRootTest::TearDown();
    }

    // `count` pictures of 320 x 240 with times at `source_fps` (from picture `gap_at` on
    // `gap_ms` later), as a reader that has ended.
    void Feed(int count, double source_fps, int gap_at = -1, int gap_ms = 0) {
        for (DrRingBuffer* r : {&drc_->vbs_buf, &drc_->pts_buf, &drc_->tvbs_buf, &drc_->tpts_buf}) DR_FlushRingBuffer(r);
        MSG_Clear(drc_->VE_QID);
        drc_->REQ_CLOSE = 0;
        const std::vector<AccessUnit>& aus = Source(count);
        ASSERT_EQ(static_cast<int>(aus.size()), count);
        for (int i = 0; i < count; ++i) {
            const auto& b = aus[static_cast<size_t>(i)].bytes;
            ASSERT_EQ(DR_WriteRingBuffer(&drc_->vbs_buf, b.data(), static_cast<int32_t>(b.size())),
                      static_cast<int32_t>(b.size()));
            const int32_t stamp = static_cast<int32_t>(i * 1000 / source_fps + 0.5) + (gap_at >= 0 && i >= gap_at ? gap_ms : 0);
            ASSERT_EQ(DR_WriteRingBuffer(&drc_->pts_buf, &stamp, 4), 4);
        }
        drc_->AD_ALIVE = 0;
    }
    static const std::vector<AccessUnit>& Source(int count) {
        static std::map<int, std::vector<AccessUnit>> made;  // libx264 runs once per length
        if (made.count(count) == 0) made[count] = MakeH264(count, 320, 240, 15);
        return made[count];
    }
    // The pictures of a stream (`format` m4v or h264) as ffmpeg decodes them, 80 x 60 grey.
    std::vector<std::vector<uint8_t>> Decoded(const std::vector<uint8_t>& stream, const char* format) {
        const std::string in = Root(std::string("/in.") + format);
        const std::string out = Root("/out.gray");
        {
            std::ofstream f(in, std::ios::binary);
            f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        }
        int status = -1;
        EXPECT_EQ(RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", format, "-i", in, "-fps_mode",
                           "passthrough", "-vf", "scale=80:60", "-pix_fmt", "gray", "-f", "rawvideo", out},
                          &status),
                  "");
        EXPECT_EQ(status, 0);
        std::ifstream f(out, std::ios::binary);
        std::vector<std::vector<uint8_t>> pictures;
        for (std::vector<uint8_t> p(80 * 60); f.read(reinterpret_cast<char*>(p.data()), 80 * 60);) pictures.push_back(p);
        return pictures;
    }
    // Runs the thread to its end and takes what it handed over.
    std::vector<Unit> Transcode(int fps, int gopsec) {
        cc_.tran_fps = fps;
        cc_.tran_gopsec = static_cast<uint32_t>(gopsec);
        drc_->VT_ALIVE = 1;
        thread_ = std::thread([this] { VideoTranscoderThread(drc_.get()); });
        EXPECT_TRUE(WaitUntil([&] { return drc_->VT_ALIVE == 0; }, 30));
        std::vector<Unit> units;
        int32_t words[16];
        while (g_MSG_Recv(drc_->VE_QID, words, sizeof words, 1, IPC_NOWAIT) == 1) {
            Unit u{words[1], std::vector<uint8_t>(static_cast<size_t>(words[2])), -1};
            EXPECT_EQ(DR_ReadRingBuffer(&drc_->tvbs_buf, u.bytes.data(), words[2]), words[2]);
            if (u.kind != kTransKindHeader) {
                EXPECT_EQ(DR_ReadRingBuffer(&drc_->tpts_buf, &u.stamp, 4), 4);
            }
            units.push_back(std::move(u));
        }
        EXPECT_EQ(DR_GetRingBufferReadAvailable(&drc_->tvbs_buf), 0);
        return units;
    }

    std::unique_ptr<dr_common_t> drc_;
    codec_config_t cc_ = {};
    std::thread thread_;
};

TEST_F(VideoTranscoderTest, PicturesChosenByTimeForTheExportRate) {
    // A 30 pictures-a-second source of one second: the output grid of 1000 / fps ms (integer),
    // up to the last source time (967 ms), the last picture included.
    struct Case {
        int fps;
        int interval;
        int pictures;
    };
    for (const Case& c : {Case{15, 66, 15}, Case{10, 100, 10}, Case{7, 142, 7}}) {
        SCOPED_TRACE(c.fps);
        if (thread_.joinable()) {
            drc_->REQ_VT_CLOSE = 1;
            thread_.join();
            drc_->REQ_VT_CLOSE = 0;
        }
        Feed(30, 30.0);
        const std::vector<Unit> units = Transcode(c.fps, 1);
        ASSERT_EQ(static_cast<int>(units.size()), c.pictures + 1);
        for (int k = 0; k < c.pictures; ++k) EXPECT_EQ(units[static_cast<size_t>(k + 1)].stamp, k * c.interval) << k;
    }
}

// A source with a gap: 30 pictures at 15 a second, from the 11th on 600 ms later (at 1267 ms
// instead of 667). Each 100 ms slot shows the first source picture of its time; the slots the
// gap left empty (700 to 1100 ms) show the picture before it again, so that every picture
// stays at its own time (with the sound) and the rate stays fixed. Checked on ffmpeg's
// decoding: each output picture is nearest to the source picture of its slot.
TEST_F(VideoTranscoderTest, AGapInTheSourceRepeatsThePictureBeforeIt) {
    Feed(30, 15.0, 10, 600);
    const std::vector<Unit> units = Transcode(10, 1);
    const std::vector<size_t> want = {0, 2, 3, 5, 6, 8, 9, 9, 9, 9, 9, 9, 10, 11, 12, 14, 15, 17, 18, 20, 21, 23, 24, 26, 27, 29};
    ASSERT_EQ(units.size(), want.size() + 1);
    std::vector<uint8_t> out, src;
    for (size_t k = 0; k < units.size(); ++k) {
        out.insert(out.end(), units[k].bytes.begin(), units[k].bytes.end());
        if (k > 0) {
            EXPECT_EQ(units[k].stamp, static_cast<int32_t>((k - 1) * 100)) << k;
        }
    }
    for (const AccessUnit& au : Source(30)) src.insert(src.end(), au.bytes.begin(), au.bytes.end());
    const auto shown = Decoded(out, "m4v");
    const auto source = Decoded(src, "h264");
    ASSERT_EQ(shown.size(), want.size());
    ASSERT_EQ(source.size(), 30u);
    for (size_t k = 0; k < shown.size(); ++k) {
        size_t nearest = 0;
        long best = -1;
        for (size_t i = 0; i < source.size(); ++i) {
            long sad = 0;
            for (size_t p = 0; p < shown[k].size(); ++p) sad += std::abs(shown[k][p] - source[i][p]);
            if (best < 0 || sad < best) {
                best = sad;
                nearest = i;
            }
        }
        EXPECT_EQ(nearest, want[k]) << "output picture " << k;
    }
}

TEST_F(VideoTranscoderTest, HeadersFirstThenAStreamFfmpegDecodes) {
    Feed(45, 15.0);
    const std::vector<Unit> units = Transcode(10, 1);
    ASSERT_GE(units.size(), 2u);
    ASSERT_EQ(units[0].kind, kTransKindHeader);
    const std::vector<uint8_t> fixed = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};
    ASSERT_GE(units[0].bytes.size(), fixed.size() + 8);
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), units[0].bytes.begin()));
    EXPECT_LE(units[0].bytes.size(), 104u);  // fits the one-byte decoder configuration length
    // G = 10: one intra picture, then predicted ones.
    EXPECT_EQ(units[1].kind, kTransKindI);
    for (size_t i = 2; i < units.size(); ++i) EXPECT_EQ(units[i].kind, kTransKindP) << i;

    const std::string path = Root("/out.m4v");
    std::vector<uint8_t> stream;
    for (const Unit& u : units) stream.insert(stream.end(), u.bytes.begin(), u.bytes.end());
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        ASSERT_TRUE(f.good());
    }
    EXPECT_EQ(RunTool({"ffprobe", "-v", "error", "-f", "m4v", "-count_frames", "-show_entries",
                       "stream=codec_name,profile,width,height,nb_read_frames", "-of", "csv=p=0", path}),
              "mpeg4,Simple Profile,320,240," + std::to_string(units.size() - 1) + "\n");
    int status = -1;
    EXPECT_EQ(RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "m4v", "-i", path, "-f", "null", "-"}, &status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(VideoTranscoderTest, GopOfOneMakesEveryPictureIntraAndZeroOnlyTheFirst) {
    Feed(45, 15.0);
    std::vector<Unit> units = Transcode(1, 1);  // G = 1 x 1
    ASSERT_EQ(units.size(), 4u);                // pictures at 0, 1000, 2000 ms
    for (size_t i = 1; i < units.size(); ++i) EXPECT_EQ(units[i].kind, kTransKindI) << i;
    drc_->REQ_VT_CLOSE = 1;
    thread_.join();
    drc_->REQ_VT_CLOSE = 0;
    Feed(45, 15.0);
    units = Transcode(5, 0);  // G = 0: no division by it
    ASSERT_EQ(units.size(), 16u);
    EXPECT_EQ(units[1].kind, kTransKindI);
    for (size_t i = 2; i < units.size(); ++i) EXPECT_EQ(units[i].kind, kTransKindP) << i;
}

TEST_F(VideoTranscoderTest, AReaderThatEndsWithoutVideoEndsTheRun) {
    drc_->AD_ALIVE = 0;
    const std::vector<Unit> units = Transcode(10, 1);
    ASSERT_EQ(units.size(), 1u);  // the headers alone
    EXPECT_EQ(drc_->REQ_CLOSE, 1);
}

// A minute of busy pictures (a moving pattern under grain) at the export's 10 pictures a
// second, one key picture a second: the stream, read back by ffprobe, holds the set 256 kbit/s.
TEST(Mpeg4EncoderRate, AMinuteOfBusyPicturesHoldsTheSetRate) {
    constexpr int kFps = 10, kKbps = 256, kSeconds = 60;
    Mpeg4Encoder encoder;
    ASSERT_TRUE(encoder.Open(kFps, kKbps));
    std::vector<uint8_t> stream = encoder.VolHeader();
    std::vector<uint8_t> y(kExportWidth * kExportHeight), cb(y.size() / 4, 128), cr(y.size() / 4, 128);
    uint32_t seed = 12345;
    std::vector<uint8_t> coded;
    for (int n = 0; n < kFps * kSeconds; ++n) {
        for (int row = 0; row < kExportHeight; ++row) {
            for (int col = 0; col < kExportWidth; ++col) {
                seed = seed * 1664525u + 1013904223u;
                const int pattern = ((col + 3 * n) / 16 + (row + n) / 16) % 2 != 0 ? 170 : 70;
                y[static_cast<size_t>(row * kExportWidth + col)] =
                    static_cast<uint8_t>(pattern + static_cast<int>(seed >> 27) - 16);
            }
        }
        ASSERT_TRUE(encoder.Scale(y.data(), cb.data(), cr.data(), kExportWidth, kExportHeight, kExportWidth));
        int type = -1;
        ASSERT_TRUE(encoder.Encode(n % kFps == 0, &coded, &type));
        stream.insert(stream.end(), coded.begin(), coded.end());
    }
    char dir[] = "/tmp/kavri-rate-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/minute.m4v";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        ASSERT_TRUE(f.good());
    }
    const std::string sizes = RunTool({"ffprobe", "-v", "error", "-f", "m4v", "-show_entries", "packet=size",
                                       "-of", "csv=p=0", path});
    std::remove(path.c_str());
    ::rmdir(dir);
    long bytes = 0;
    int packets = 0;
    std::istringstream in(sizes);
    for (long size; in >> size; ++packets) bytes += size;
    ASSERT_EQ(packets, kFps * kSeconds);
    const double kbps = bytes * 8.0 / kSeconds / 1000.0;
    EXPECT_LE(kbps, kKbps * 1.03) << "the set rate is overrun";
    EXPECT_GE(kbps, kKbps * 0.85) << "the set rate is not used";
}

}  // namespace
