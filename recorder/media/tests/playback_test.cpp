// Playback and preview runs of the codec manager on a simulated board: recordings made by the
// recording multiplexer from libx264 pictures and G.726 sound are read back by the reader,
// decoded by the simulated video unit and shown on the simulated video output, whose picture
// dump is compared with ffmpeg's decoding of the same recording; the sound the simulated
// serial audio interface played is compared with ffmpeg's decoding of the recording's sound.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "asf_demux_thread.h"
#include "asf_mux_thread.h"
#include "audio_capture.h"
#include "audio_decoder.h"
#include "audio_output.h"
#include "board_audio.h"
#include "board_clock.h"
#include "board_fb.h"
#include "board_vout.h"
#include "codec_manager.h"
#include "g726_codec.h"
#include "media_test_support.h"
#include "playback_manager.h"
#include "recording_test_support.h"
#include "video_capture_encoder.h"
#include "video_decoder.h"
#include "vpu_kit.h"

namespace {

constexpr int64_t kBaseUs = 1700000000LL * 1000000;  // capture time of the first picture

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// `count` pictures of ffmpeg's test source at 15 a second coded by libx264 as the video unit
// codes them (Baseline, one reference, no B-pictures, a key picture every 15, parameter sets
// before each); `heavy` adds noise at a fixed quantiser, for pictures of 15 to 20 KiB at
// 640 x 480, else about 2 KiB each.
std::vector<AccessUnit> Pictures(int count, int width, int height, bool heavy = false) {
    char templ[] = "/tmp/kavri-play-h264-XXXXXX";
    const int fd = ::mkstemp(templ);
    ::close(fd);
    const std::string out = std::string(templ) + ".h264";
    char size[64];
    std::snprintf(size, sizeof size, "testsrc=size=%dx%d:rate=15", width, height);
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", size};
    if (heavy) {
        args.insert(args.end(), {"-vf", "noise=alls=12:allf=t", "-preset", "ultrafast", "-qp", "30"});
    } else {
        args.insert(args.end(), {"-b:v", "200k"});
    }
    args.insert(args.end(), {"-frames:v", std::to_string(count), "-c:v", "libx264", "-profile:v", "baseline", "-bf",
                             "0", "-refs", "1", "-g", "15", "-sc_threshold", "0", "-x264-params",
                             "aud=1:repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", out});
    RunTool(args);
    const std::vector<uint8_t> s = ReadBytes(out);
    ::unlink(out.c_str());
    ::unlink(templ);
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
    }
    std::vector<AccessUnit> aus;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        AccessUnit au;
        au.bytes.assign(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
        au.key = k % 15 == 0;
        aus.push_back(std::move(au));
    }
    return aus;
}

// A Y4M stream's pictures.
std::vector<std::vector<uint8_t>> Y4mFrames(const std::vector<uint8_t>& y4m, int* width, int* height) {
    std::vector<std::vector<uint8_t>> frames;
    const auto nl = std::find(y4m.begin(), y4m.end(), '\n');
    if (nl == y4m.end()) return frames;
    const std::string header(y4m.begin(), nl);
    std::sscanf(header.c_str(), "YUV4MPEG2 W%d H%d", width, height);
    const size_t size = static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3 / 2;
    size_t pos = static_cast<size_t>(nl - y4m.begin()) + 1;
    while (pos + 6 + size <= y4m.size()) {
        frames.emplace_back(y4m.begin() + static_cast<long>(pos + 6), y4m.begin() + static_cast<long>(pos + 6 + size));
        pos += 6 + size;
    }
    return frames;
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& b, size_t skip) {
    std::vector<int16_t> out;
    for (size_t i = skip; i + 1 < b.size(); i += 2) out.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
    return out;
}

std::vector<int16_t> Samples(const std::string& s) {
    return Samples(std::vector<uint8_t>(s.begin(), s.end()), 0);
}

// The video packets' time stamps (ms) as ffprobe reads them (it reports them as decoding times).
std::vector<int64_t> VideoPts(const std::string& path) {
    std::vector<int64_t> out;
    std::istringstream in(RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts",
                                   "-of", "csv=p=0", path}));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(std::atoll(line.c_str()));
    }
    return out;
}

class PlaybackTest : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        DR_InitRingBuffer(&drc_->rv_buf, 4 * 1024 * 1024);
        DR_InitRingBuffer(&drc_->pts_buf, 4 * 1024);
        ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
        ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
        drc_->sdinfo = &info_;
        drc_->asfinfo = &media_;
        ::mkdir(Root("/sim").c_str(), 0755);
        ::mkdir(Root("/sim/vout").c_str(), 0755);
        WriteFile("/sim/vout/dump", "");
        vpu_SimSetDecoderFault(VpuDecFault::kNone);
        vpu_SimFailAllocation(0);
    }
    void TearDown() override {
        vpu_SimSetDecoderFault(VpuDecFault::kNone);
        vpu_SimFailAllocation(0);
        DR_FreeRingBuffer(&drc_->rv_buf);
        DR_FreeRingBuffer(&drc_->pts_buf);
        RecordingTest::TearDown();
    }

    // Records `pics` into one recording through the multiplexer, with the tone's sound a
    // second beyond the pictures; returns its host path.
    std::string Record(const std::vector<AccessUnit>& pics, int width, int height) {
        cc_.width = static_cast<uint32_t>(width);
        cc_.height = static_cast<uint32_t>(height);
        cc_.vfmt = width == 640 ? 0 : 1;
        cc_.rectime = 600;
        drc_->RecStartTime = {static_cast<time_t>(kBaseUs / 1000000), 0};
        drc_->AudioRecStartTime = {static_cast<time_t>(kBaseUs / 1000000), 20000};
        drc_->AM_ALIVE = 1;
        drc_->REQ_AM_CLOSE = 0;
        drc_->REQ_CLOSE = 0;
        pthread_t t;
        EXPECT_EQ(pthread_create(&t, nullptr, AsfMuxThread, drc_.get()), 0);
        pthread_detach(t);

        const std::vector<uint8_t> codes = EncodeG726(TonePcm(8000 * 30));
        const int n = static_cast<int>(pics.size());
        const int blocks = n * 100 / 150 + 12;
        int block = 0;
        for (int i = 0; i < n; ++i) {
            const int64_t t_us = kBaseUs + static_cast<int64_t>(i) * 1000000 / 15;
            while (block < blocks && kBaseUs + 20000 + block * 100000LL <= t_us + 1000000) {
                if (DR_GetRingBufferWriteAvailable(&drc_->abs_buf) < 400 ||
                    DR_GetRingBufferWriteAvailable(&drc_->ainfo_buf) < 8) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const int64_t bt = kBaseUs + 20000 + block * 100000LL;
                const audio_time_t at = {static_cast<uint32_t>(bt / 1000000), static_cast<uint32_t>(bt % 1000000)};
                DR_WriteRingBuffer(&drc_->ainfo_buf, &at, sizeof at);
                DR_WriteRingBuffer(&drc_->abs_buf, codes.data() + (block % 600) * 400, 400);
                ++block;
            }
            const AccessUnit& au = pics[static_cast<size_t>(i)];
            while (DR_GetRingBufferWriteAvailable(&drc_->vbs_buf) < static_cast<int>(au.bytes.size()) ||
                   DR_GetRingBufferWriteAvailable(&drc_->vinfo_buf) < 24) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            DR_WriteRingBuffer(&drc_->vbs_buf, au.bytes.data(), static_cast<int>(au.bytes.size()));
            video_info_t vi = {};
            vi.KeyFrame = au.key ? 1 : 0;
            vi.DataLength = static_cast<uint32_t>(au.bytes.size());
            vi.FrameTime = static_cast<uint32_t>(i * 2);
            vi.CaptureTime.tv_sec = static_cast<uint32_t>(t_us / 1000000);
            vi.CaptureTime.tv_usec = static_cast<uint32_t>(t_us % 1000000);
            DR_WriteRingBuffer(&drc_->vinfo_buf, &vi, sizeof vi);
            drc_->CaptureStart = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(WaitUntil([&] {
            return DR_GetRingBufferReadAvailable(&drc_->vinfo_buf) == 0 &&
                   DR_GetRingBufferReadAvailable(&drc_->vbs_buf) == 0;
        }, 60));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drc_->REQ_AM_CLOSE = 1;
        EXPECT_TRUE(WaitUntil([&] { return drc_->AM_ALIVE == 0; }, 60));
        drc_->REQ_AM_CLOSE = 0;
        drc_->REQ_CLOSE = 0;
        return Root(RecordingPath("FILE00000.ASF"));
    }

    // Runs a playback (or preview) run of `name` through the codec manager until it ends by
    // itself, or `stop` asks for it (STOP). The console of the run.
    std::string Play(const char* name, bool preview = false, const std::function<void()>& stop = nullptr,
                     double seconds = 60) {
        for (DrRingBuffer* r : {&drc_->rv_buf, &drc_->ra_buf, &drc_->vbs_buf, &drc_->abs_buf, &drc_->pts_buf}) {
            DR_FlushRingBuffer(r);
        }
        std::snprintf(drc_->playback_asf_name, sizeof drc_->playback_asf_name, "%s", name);
        drc_->VideoOnlyMode = 0;
        drc_->DispSize = preview ? 1 : 0;
        drc_->APP_MODE = preview ? APP_MODE_PREVIEW : APP_MODE_PLAYBACK;
        drc_->REQ_CLOSE = 0;
        drc_->DecodeStart = 0;
        drc_->PlaybackStart = 0;
        drc_->MediaInfoReady = 0;
        drc_->CM_ALIVE = 1;
        ConsoleCapture console;
        console.Start();
        pthread_t t;
        EXPECT_EQ(pthread_create(&t, nullptr, CodecManager, drc_.get()), 0);
        pthread_detach(t);
        if (stop) stop();
        const bool ended = WaitUntil([&] { return drc_->CM_ALIVE == 0; }, seconds);
        const std::string out = console.Stop();
        EXPECT_TRUE(ended) << out;
        return out;
    }

    // What every run leaves: no memory of the video unit, no decoder, codec_mutex free.
    void ExpectTidy() {
        EXPECT_EQ(vpu_SimMemoryInUse(), 0u);
        EXPECT_EQ(vpu_SimOpenDecoders(), 0);
        ASSERT_EQ(pthread_mutex_trylock(&drc_->codec_mutex), 0);
        pthread_mutex_unlock(&drc_->codec_mutex);
        for (dr_flag_t* alive : {&drc_->AD_ALIVE, &drc_->VD_ALIVE, &drc_->ADC_ALIVE, &drc_->AO_ALIVE, &drc_->PM_ALIVE}) {
            EXPECT_EQ(*alive, 0);
        }
        EXPECT_EQ(drc_->REQ_CLOSE, 1);
    }

    std::vector<std::vector<uint8_t>> Shown(int* w = nullptr, int* h = nullptr) {
        int width = 0;
        int height = 0;
        auto frames = Y4mFrames(ReadBytes(Root("/sim/vout/frames.y4m")), &width, &height);
        if (w != nullptr) *w = width;
        if (h != nullptr) *h = height;
        return frames;
    }

    MediaInfo media_ = {};
};

}  // namespace

// A recording of 3 s at 640 x 480 plays through: every picture reaches the video output as
// ffmpeg decodes it, the last one included, each at its recording time stamp; the sound the
// serial audio interface played is ffmpeg's decoding of the recording's sound, its tail
// included.
TEST_F(PlaybackTest, RecordingPlaysPictureForPictureWithItsSound) {
    const std::vector<AccessUnit> pics = Pictures(45, 640, 480, true);
    ASSERT_EQ(pics.size(), 45u);
    const std::string rec = Record(pics, 640, 480);
    BoardSetTimeScale(2);
    const std::string out = Play("FILE00000.ASF");
    ExpectTidy();
    EXPECT_NE(out.find("AD : Demuxed Video Data is ready !"), std::string::npos);
    EXPECT_NE(out.find("PM : Start Playback"), std::string::npos) << out;

    // The media information.
    EXPECT_EQ(drc_->MediaInfoReady, 1);
    EXPECT_STREQ(media_.filename, "FILE00000.ASF");
    EXPECT_EQ(media_.width, 640u);
    EXPECT_EQ(media_.height, 480u);
    EXPECT_EQ(media_.TimeParFrame, 66);

    // Pictures: ffmpeg's decoding, picture for picture.
    int w = 0;
    int h = 0;
    const auto shown = Shown(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const std::string want = RunTool({"ffmpeg", "-v", "error", "-i", rec, "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
                                      "yuv420p", "-"});
    const size_t frame = 640 * 480 * 3 / 2;
    ASSERT_EQ(want.size(), 45 * frame);
    ASSERT_EQ(shown.size(), 45u);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_TRUE(std::memcmp(shown[i].data(), want.data() + i * frame, frame) == 0) << "picture " << i;
    }

    // Time stamps: the recorded distances (a picture that came late may start a new count).
    const std::vector<int64_t> pts = VideoPts(rec);
    ASSERT_EQ(pts.size(), 45u);
    std::istringstream csv(ReadFile("/sim/vout/frames.csv"));
    std::string line;
    std::getline(csv, line);
    std::vector<int64_t> stamps;
    std::vector<int64_t> queued;
    while (std::getline(csv, line)) {
        long long f, b, s, u, st, q;
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%lld,%lld", &f, &b, &s, &u, &st, &q) == 6) {
            EXPECT_LT(u, 1000000);  // normalised
            stamps.push_back(st);
            queued.push_back(q);
        }
    }
    ASSERT_EQ(stamps.size(), 45u);
    int exact = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
        const int64_t step = stamps[i] - stamps[i - 1];
        const int64_t recorded = (pts[i] - pts[i - 1]) * 1000;
        EXPECT_GE(step, recorded) << "picture " << i;
        if (step == recorded) ++exact;
    }
    EXPECT_GE(exact, 40) << ReadFile("/sim/vout/frames.csv");

    // Sound: ffmpeg's decoding of the recording's sound, its tail included.
    const std::vector<int16_t> played = Samples(ReadBytes(Root("/sim/audio/played.wav")), 44);
    const std::vector<int16_t> ref = Samples(
        RunTool({"ffmpeg", "-v", "error", "-i", rec, "-map", "0:a", "-f", "s16le", "-acodec", "pcm_s16le", "-"}));
    ASSERT_GT(ref.size(), 8000u * 29 / 10);
    ASSERT_EQ(played.size(), ref.size());
    // spandsp and ffmpeg's decoders part by more than one step (4) now and then, on a transient.
    size_t close = 0;
    int worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const int d = std::abs(played[i] - ref[i]);
        worst = std::max(worst, d);
        if (d <= 4) ++close;
    }
    EXPECT_GE(close * 1000, ref.size() * 998);
    EXPECT_LE(worst, 64);
    const wave_config cfg = AudioSimLastConfig();
    EXPECT_EQ(cfg.num_channels, 1);
    EXPECT_EQ(cfg.sample_rate, 8000);
    EXPECT_EQ(cfg.bits_per_sample, 16);
}
