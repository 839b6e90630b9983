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
#include <map>
#include <tuple>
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

// ffmpeg's decoding of the recording's pictures, planar YUV 4:2:0 one after the other.
std::vector<uint8_t> FfmpegPictures(const std::string& rec, const std::string& scratch) {
    RunTool({"ffmpeg", "-v", "error", "-y", "-i", rec, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "yuv420p",
             scratch});
    std::vector<uint8_t> out = FileBytes(scratch);
    ::unlink(scratch.c_str());
    return out;
}

// `count` pictures of ffmpeg's test source at 15 a second coded by libx264 as the video unit
// codes them (Baseline, one reference, no B-pictures, a key picture every 15, parameter sets
// before each); `heavy` adds noise at a fixed quantiser, for pictures of 15 to 20 KiB at
// 640 x 480, else about 2 KiB each.
std::vector<AccessUnit> MakePictures(int count, int width, int height, bool heavy) {
    char templ[] = "/tmp/kavri-play-h264-XXXXXX";
    const int fd = ::mkstemp(templ);
    ::close(fd);
    const std::string out = std::string(templ) + ".h264";
    char size[64];
    std::snprintf(size, sizeof size, "testsrc=size=%dx%d:rate=15", width, height);
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", size};
    if (heavy) {
        args.insert(args.end(), {"-vf", "noise=alls=12:allf=t", "-qp", "30"});
    } else {
        args.insert(args.end(), {"-b:v", "200k"});
    }
    args.insert(args.end(), {"-frames:v", std::to_string(count), "-c:v", "libx264", "-preset", "ultrafast",
                             "-profile:v", "baseline", "-bf",
                             "0", "-refs", "1", "-g", "15", "-sc_threshold", "0", "-x264-params",
                             "aud=1:repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", out});
    RunTool(args);
    const std::vector<uint8_t> s = FileBytes(out);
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

// The same, made once per test program.
const std::vector<AccessUnit>& Pictures(int count, int width, int height, bool heavy = false) {
    static std::map<std::tuple<int, int, int, bool>, std::vector<AccessUnit>> made;
    const auto key = std::make_tuple(count, width, height, heavy);
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, MakePictures(count, width, height, heavy)).first;
    return it->second;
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

// Whether two pictures of w x h are equal outside the luma rows the playback text is burnt
// into (placed at (355, 455) on 640-wide pictures, at (60, 30) on others; a 12-row face).
bool SameOutsideText(const uint8_t* a, const uint8_t* b, int w, int h) {
    const int y = w == 640 ? 455 : 30;
    const size_t top = static_cast<size_t>(std::max(0, y - 2)) * static_cast<size_t>(w);
    const size_t bottom = static_cast<size_t>(std::min(h, y + 14)) * static_cast<size_t>(w);
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
    return std::memcmp(a, b, top) == 0 && std::memcmp(a + bottom, b + bottom, size - bottom) == 0;
}

// Whether the text rows differ (a text was drawn).
bool TextDrawn(const uint8_t* a, const uint8_t* b, int w, int h) {
    const int y = w == 640 ? 455 : 30;
    const size_t top = static_cast<size_t>(std::max(0, y - 2)) * static_cast<size_t>(w);
    const size_t bottom = static_cast<size_t>(std::min(h, y + 14)) * static_cast<size_t>(w);
    return std::memcmp(a + top, b + top, bottom - top) != 0;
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
        MakeDirs(Root("/sim/vout"));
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
            PutPicture(drc_.get(), au, i, t_us);
            drc_->CaptureStart = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(WaitUntil([&] {
            return DR_GetRingBufferReadAvailable(&drc_->vinfo_buf) == 0 &&
                   DR_GetRingBufferReadAvailable(&drc_->vbs_buf) == 0;
        }, 60));
        // Everything taken; the stop comes once the last picture is written too (the
        // multiplexer has come back to wait for a next one).
        const int waits = drc_->AM_VEQ_R_wait;
        EXPECT_TRUE(WaitUntil([&] { return drc_->AM_VEQ_R_wait > waits; }, 60));
        drc_->REQ_AM_CLOSE = 1;
        EXPECT_TRUE(WaitUntil([&] { return drc_->AM_ALIVE == 0; }, 60));
        drc_->REQ_AM_CLOSE = 0;
        drc_->REQ_CLOSE = 0;
        EXPECT_NE(info_.MostRecentIndex, nullptr);
        name_ = info_.MostRecentIndex != nullptr ? info_.MostRecentIndex->FileName : "";
        return Root(RecordingPath(name_));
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
        drc_->DecodeInfoReady = 0;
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
        auto frames = Y4mFrames(FileBytes(Root("/sim/vout/frames.y4m")), &width, &height);
        if (w != nullptr) *w = width;
        if (h != nullptr) *h = height;
        return frames;
    }

    MediaInfo media_ = {};
    std::string name_;   // the recording made last
};

}  // namespace

// A recording of 3 s at 640 x 480 plays through: every picture reaches the video output as
// ffmpeg decodes it (the recording's name burnt in), the last one included, each at its
// recording time stamp; the sound the
// serial audio interface played is ffmpeg's decoding of the recording's sound, its tail
// included.
TEST_F(PlaybackTest, RecordingPlaysPictureForPictureWithItsSound) {
    const std::vector<AccessUnit> pics = Pictures(45, 640, 480, true);
    ASSERT_EQ(pics.size(), 45u);
    const std::string rec = Record(pics, 640, 480);
    BoardSetTimeScale(4);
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
    const std::vector<uint8_t> want = FfmpegPictures(rec, Root("/want.yuv"));
    const size_t frame = 640 * 480 * 3 / 2;
    ASSERT_EQ(want.size(), 45 * frame);
    ASSERT_EQ(shown.size(), 45u);
    for (size_t i = 0; i < shown.size(); ++i) {
        const uint8_t* ref = want.data() + i * frame;
        EXPECT_TRUE(SameOutsideText(shown[i].data(), ref, 640, 480)) << "picture " << i;
        EXPECT_TRUE(TextDrawn(shown[i].data(), ref, 640, 480)) << "picture " << i;
    }

    // Time stamps: the recorded distances.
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
    // Each picture keeps its recorded distance from the one before, unless the run stalled: a
    // picture paced a second or more after its time stamp is shown when it was paced (no later
    // than it was queued), and the ones after it keep their distances from it. How often a busy
    // machine stalls the run is not the point here; that each step is one or the other is.
    for (size_t i = 1; i < stamps.size(); ++i) {
        const int64_t step = stamps[i] - stamps[i - 1];
        const int64_t recorded = (pts[i] - pts[i - 1]) * 1000;
        if (step == recorded) continue;
        EXPECT_GE(step - recorded, 1000000) << "picture " << i << " off its time stamp without a stall\n"
                                            << ReadFile("/sim/vout/frames.csv");
        EXPECT_LE(stamps[i], queued[i]) << "picture " << i << " shown after a stall later than it was queued";
    }

    // Sound: ffmpeg's decoding of the recording's sound, its tail included.
    const std::vector<int16_t> played = Samples(FileBytes(Root("/sim/audio/played.wav")), 44);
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
    EXPECT_GE(close * 1000, ref.size() * 995);
    EXPECT_LE(worst, 64);
    const wave_config cfg = AudioSimLastConfig();
    EXPECT_EQ(cfg.num_channels, 1);
    EXPECT_EQ(cfg.sample_rate, 8000);
    EXPECT_EQ(cfg.bits_per_sample, 16);
}

namespace {

// How a short or stopped run ends.
struct ThresholdCase {
    const char* name;
    int pictures;        // recorded pictures
    int width;
    int height;
    bool heavy;          // large pictures (see Pictures)
    long truncate;       // the recording cut to this many bytes (0: whole)
    bool stop_early;     // STOP while the decoder has shown nothing yet
    size_t shown;        // pictures that reach the video output
    const char* line;    // a console line the run prints
};

}  // namespace

// Short recordings and STOP before the first picture: each run ends by itself (or on STOP) in
// order, showing every picture a short recording has, the last one included.
TEST_F(PlaybackTest, ShortRecordingsAndEarlyStopEndInOrder) {
    const ThresholdCase cases[] = {
        {"under 32 KiB", 40, 320, 240, false, 30000, false, 0, "AD : Found End Of ASF File (Demuxed Video Data = 0)"},
        {"under 256 KiB of video", 40, 320, 240, false, 0, false, 40, "AD : Demuxed Video Data is ready !"},
        {"six pictures", 6, 640, 480, true, 0, false, 6, "PM : Start Playback"},
        {"STOP before the first picture", 40, 320, 240, false, 0, true, 0, "PM : Exit without display any image"},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Root("/sim/vout/frames.y4m").c_str());
        const std::string rec = Record(Pictures(c.pictures, c.width, c.height, c.heavy), c.width, c.height);
        if (c.truncate > 0) {
            ASSERT_EQ(::truncate(rec.c_str(), c.truncate), 0);
        }
        vpu_SimSetDecoderFault(c.stop_early ? VpuDecFault::kHang : VpuDecFault::kNone);
        const std::string out = Play(name_.c_str(), false, [&] {
            if (!c.stop_early) return;
            // The display is set up and waits for the first pictures (the unit hangs on them).
            ASSERT_TRUE(WaitUntil([&] {
                const VoutSimState st = VoutSimLastState();
                return st.open && st.buffers > 0;
            }, 30));
            drc_->REQ_CLOSE = 1;  // STOP
        });
        vpu_SimSetDecoderFault(VpuDecFault::kNone);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("Can not close"), std::string::npos) << out;
        EXPECT_EQ(Shown().size(), c.shown);
        ExpectTidy();
        if (c.shown > 0) {
            const std::vector<uint8_t> want = FfmpegPictures(rec, Root("/want.yuv"));
            const auto shown = Shown();
            ASSERT_FALSE(shown.empty());
            ASSERT_EQ(want.size(), shown.size() * shown[0].size());
            EXPECT_TRUE(SameOutsideText(
                shown.back().data(),
                want.data() + want.size() - shown.back().size(), c.width,
                c.height));
        }
    }
}

// A link planted on the card in place of a recording is not followed: nothing is played, and
// the run ends in order.
TEST_F(PlaybackTest, ALinkInPlaceOfTheRecordingIsNotFollowed) {
    const std::string rec = Record(Pictures(6, 640, 480, true), 640, 480);
    const std::string outside = Root("/outside.asf");
    ASSERT_EQ(::rename(rec.c_str(), outside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), rec.c_str()), 0);
    ::unlink(Root("/sim/vout/frames.y4m").c_str());
    const std::string out = Play(name_.c_str());
    EXPECT_NE(out.find("AD : Can not open input filename!"), std::string::npos) << out;
    EXPECT_TRUE(Shown().empty());
    ExpectTidy();
}

namespace {

struct FaultCase {
    const char* name;
    VpuDecFault fault;
    int failing_allocation;  // the video unit's n-th memory request fails (0: none)
    const char* line;
};

}  // namespace

// Every failure of the video unit ends the run in order: nothing of the unit is left placed
// or open, codec_mutex is free, every thread has ended.
TEST_F(PlaybackTest, VideoUnitFailuresEndTheRunInOrder) {
    // With one reference picture the unit asks for 2 frame buffers: the thread's memory
    // requests are the bitstream buffer, the parameter-set buffer, 3 frame buffers and the
    // slice buffer.
    const FaultCase cases[] = {
        {"bitstream buffer", VpuDecFault::kNone, 1, "VD : Can not get Physical Memory [bit_stream_buf]"},
        {"parameter-set buffer", VpuDecFault::kNone, 2, "VD : Can not get Physical Memory [ps_savebuf]"},
        {"frame buffers", VpuDecFault::kNone, 4, "Mem system allocation failed!"},
        {"slice buffer", VpuDecFault::kNone, 6, "VD : Can not get Physical Memory [slice_savebuf]"},
        {"open", VpuDecFault::kOpen, 0, "vpu_DecOpen failed. Error code is -1"},
        {"bitstream pointers", VpuDecFault::kGetBitstreamBuffer, 0, "vpu_DecGetBitstreamBuffer failed"},
        {"announcement", VpuDecFault::kUpdateBitstreamBuffer, 0, "vpu_DecUpdateBitstreamBuffer failed"},
        {"sequence header", VpuDecFault::kGetInitialInfo, 0, "vpu_DecGetInitialInfo failed"},
        {"frame buffers refused", VpuDecFault::kRegisterFrameBuffer, 0, "vpu_DecRegisterFrameBuffer failed"},
        {"one frame", VpuDecFault::kStartOneFrame, 0, "vpu_DecStartOneFrame failed"},
        {"output information", VpuDecFault::kGetOutputInfo, 0, "vpu_DecGetOutputInfo failed"},
    };
    Record(Pictures(40, 320, 240), 320, 240);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Root("/sim/vout/frames.y4m").c_str());
        vpu_SimSetDecoderFault(c.fault);
        vpu_SimFailAllocation(c.failing_allocation);
        const std::string out = Play(name_.c_str());
        vpu_SimSetDecoderFault(VpuDecFault::kNone);
        vpu_SimFailAllocation(0);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("VD : Video Decoder Thread End"), std::string::npos);
        EXPECT_NE(out.find("PM : Close Playback Manager Thread"), std::string::npos);
        EXPECT_EQ(Shown().size(), 0u);
        EXPECT_EQ(out.find("Can not close"), std::string::npos) << out;
        ExpectTidy();
    }
}

namespace {

struct GeometryCase {
    int width;
    int height;
    bool preview;
    VoutRect window;
};

}  // namespace

// The display window: full screen for a 640-wide picture, 352 x 288 in the middle for the
// smaller size, 320 x 240 at the top-left for a preview of either.
TEST_F(PlaybackTest, DisplayWindowFollowsPictureWidthAndPreview) {
    const GeometryCase cases[] = {
        {640, 480, false, {0, 0, 640, 480}},
        {640, 480, true, {0, 0, 320, 240}},
        {352, 288, false, {144, 96, 352, 288}},
        {352, 288, true, {0, 0, 320, 240}},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << (c.preview ? " preview" : " playback"));
        Record(Pictures(8, c.width, c.height, true), c.width, c.height);
        Play(name_.c_str(), c.preview);
        ExpectTidy();
        const VoutSimState st = VoutSimLastState();
        EXPECT_EQ(st.crop.left, c.window.left);
        EXPECT_EQ(st.crop.top, c.window.top);
        EXPECT_EQ(st.crop.width, c.window.width);
        EXPECT_EQ(st.crop.height, c.window.height);
        EXPECT_EQ(st.format.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(st.format.height, static_cast<uint32_t>(c.height));
        EXPECT_EQ(Shown().size(), 8u);
        // The graphics plane lets the video through the window: opaque, keyed on 0x080808.
        const FbSimState fb = FbSimGet(0);
        EXPECT_EQ(fb.key_enable, 1);
        EXPECT_EQ(fb.key, 0x080808u);
        const size_t at = (static_cast<size_t>(c.window.top) * fb.fixed.line_length) + c.window.left * 2;
        ASSERT_GT(fb.memory.size(), at + 1);
        EXPECT_EQ(static_cast<uint8_t>(fb.memory[at]), 0x41);
        EXPECT_EQ(static_cast<uint8_t>(fb.memory[at + 1]), 0x08);
    }
}

namespace {

struct PaceCase {
    const char* name;
    int64_t pts;
    int64_t prev;
    int64_t now;          // since the first picture's wall clock
    int64_t stamp;        // expected, since the first picture's wall clock
    int64_t sleep;
};

}  // namespace

// Pacing: each picture is shown at its time-stamp distance from the first, queued 10 % of its
// distance to the previous one early; a picture a little late keeps its time stamp, one late by
// a second or more is shown at once and the ones after it keep their distances from it; a long
// gap is waited for a second at a time.
TEST(PlaybackPacing, PicturesFollowTheirTimeStamps) {
    const PaceCase steps[] = {
        {"first picture at once", 0, 0, 0, 0, 0},
        {"33 ms later, queued about 30 ms on", 33, 0, 1000, 33000, 28700},
        {"500 ms gap, queued about 450 ms on", 533, 33, 34000, 533000, 449000},
        {"20 ms late: keeps its time stamp", 566, 533, 586000, 566000, 0},
        {"1.1 s late: shown at once", 600, 566, 1700000, 1700000, 0},
        {"next keeps its distance from the late one", 633, 600, 1701000, 1733000, 28700},
        {"5 s gap: a second at most", 5633, 633, 1734000, 6733000, 1000000},
    };
    PlaybackPace pace = {};
    const int64_t base = 1700000000LL * 1000000;
    for (const PaceCase& c : steps) {
        SCOPED_TRACE(c.name);
        const PaceStep s = NextPace(&pace, c.pts, c.prev, base + c.now);
        EXPECT_EQ(s.stamp_us - base, c.stamp);
        EXPECT_EQ(s.sleep_us, c.sleep);
    }
}

namespace {

// Starts a media thread on the control record and waits until it clears its alive flag.
bool RunThread(void* (*entry)(void*), dr_common_t* drc, dr_flag_t& alive, double seconds = 20) {
    alive = 1;
    pthread_t t;
    if (pthread_create(&t, nullptr, entry, drc) != 0) return false;
    pthread_detach(t);
    return WaitUntil([&] { return alive == 0; }, seconds);
}

struct SoundDecodeCase {
    int bits;
    bool video_only;
};

}  // namespace

// The sound decoder decodes the recording's G.726 code at the rate the recording gives, the
// last piece shorter than a decoding step included, and ends once the reader has ended and
// the code is drained; with VideoOnlyMode it decodes nothing.
TEST_F(PlaybackTest, SoundDecoderDecodesTheLastPieceToo) {
    const SoundDecodeCase cases[] = {{4, false}, {2, false}, {4, true}};
    for (const SoundDecodeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits" << (c.video_only ? ", video only" : ""));
        // 3500 bytes: two whole steps and a piece of 300.
        std::vector<uint8_t> mem(static_cast<size_t>(g726_enc_instance_size()));
        void* enc = g726_enc_create(c.bits, mem.data());
        const std::vector<int16_t> tone = TonePcm(3500 * 8 / c.bits);
        std::vector<uint8_t> codes(3500 + 8);
        codes.resize(static_cast<size_t>(g726_encode(enc, tone.data(), static_cast<int>(tone.size()), codes.data())));
        ASSERT_EQ(codes.size(), 3500u);
        DR_FlushRingBuffer(&drc_->abs_buf);
        DR_FlushRingBuffer(&drc_->ra_buf);
        DR_WriteRingBuffer(&drc_->abs_buf, codes.data(), static_cast<int>(codes.size()));
        drc_->AD_ALIVE = 0;
        drc_->DecodeStart = 1;
        drc_->REQ_CLOSE = 0;
        drc_->REQ_ADC_CLOSE = 0;
        drc_->VideoOnlyMode = c.video_only ? 1 : 0;
        drc_->DemuxedAudioBitRate = c.bits;
        ASSERT_TRUE(RunThread(AudioDecoderThread, drc_.get(), drc_->ADC_ALIVE));
        std::vector<int16_t> got(static_cast<size_t>(DR_GetRingBufferReadAvailable(&drc_->ra_buf)) / 2);
        DR_ReadRingBuffer(&drc_->ra_buf, got.data(), static_cast<int>(got.size() * 2));
        if (c.video_only) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), tone.size());
        if (c.bits == 4) {
            // ffmpeg's decoder, independently (see the playback test for the tolerance).
            const std::vector<int16_t> ref = FfmpegDecodeG726(codes);
            ASSERT_EQ(ref.size(), got.size());
            size_t close = 0;
            for (size_t i = 0; i < ref.size(); ++i) close += std::abs(ref[i] - got[i]) <= 4 ? 1 : 0;
            EXPECT_GE(close * 1000, ref.size() * 995);
        } else {
            // One decoder over the whole code: the thread's steps leave the decoding unchanged.
            std::vector<uint8_t> dmem(static_cast<size_t>(g726_dec_instance_size()));
            void* dec = g726_dec_create(2, dmem.data());
            std::vector<int16_t> ref(codes.size() * 4);
            ASSERT_EQ(g726_decode(dec, codes.data(), static_cast<int>(codes.size()), ref.data()),
                      static_cast<int>(ref.size()));
            EXPECT_EQ(got, ref);
        }
    }
}

namespace {

struct SoundOutputCase {
    const char* name;
    int pcm_bytes;        // in ra_buf, the decoder having ended
    bool video_only;
    bool refuse_configure;
    bool closing;         // STOP before the pre-buffer
    long played;          // bytes in the file of what was played; -1: no file
    const char* line;
};

}  // namespace

// The sound output: plays the pre-buffer and the pieces after it, the last piece shorter than
// 100 ms included, and ends when the sound is over; a refused configuration plays nothing; a
// run closing before the pre-buffer never opens the device.
TEST_F(PlaybackTest, SoundOutputPlaysToTheLastSample) {
    const SoundOutputCase cases[] = {
        {"a second and a short piece", 16800, false, false, false, 16800, "AO : Start Audio Output[ReadSize = 16000]"},
        {"less than a second", 8000, false, false, false, 8000, "AO : Start Audio Output[ReadSize = 8000]"},
        {"video only", 16800, true, false, false, -1, "AO : Start Audio Output"},
        {"configuration refused", 16800, false, true, false, -1, "error in IOCTL_SSI_CONFIGURE_SSI ioctl"},
        {"closing before the pre-buffer", 0, false, false, true, -1, "AO : Audio Output Thread End"},
    };
    ::mkdir(Root("/sim/audio").c_str(), 0755);
    for (const SoundOutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Root("/sim/audio/played.wav").c_str());
        ::unlink(Root("/sim/audio/refuse_configure").c_str());
        if (c.refuse_configure) WriteFile("/sim/audio/refuse_configure", "");
        std::vector<uint8_t> pcm(static_cast<size_t>(c.pcm_bytes));
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7 + i / 256);
        DR_FlushRingBuffer(&drc_->ra_buf);
        DR_WriteRingBuffer(&drc_->ra_buf, pcm.data(), static_cast<int>(pcm.size()));
        drc_->ADC_ALIVE = c.closing ? 1 : 0;
        drc_->DecodeStart = c.closing ? 0 : 1;
        drc_->REQ_CLOSE = c.closing ? 1 : 0;
        drc_->REQ_AO_CLOSE = 0;
        drc_->VideoOnlyMode = c.video_only ? 1 : 0;
        ConsoleCapture console;
        console.Start();
        const bool ended = RunThread(AudioOutputThread, drc_.get(), drc_->AO_ALIVE);
        const std::string out = console.Stop();
        ASSERT_TRUE(ended) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (c.closing) {
            EXPECT_EQ(out.find("AO : Open"), std::string::npos) << out;
        }
        const std::vector<uint8_t> wav = FileBytes(Root("/sim/audio/played.wav"));
        if (c.played < 0) {
            EXPECT_TRUE(wav.empty());
            continue;
        }
        ASSERT_EQ(wav.size(), 44u + static_cast<size_t>(c.played));
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav.begin() + 44));
        // ffprobe reads the file as 8000 samples a second of 16-bit mono sound.
        const std::string probe = RunTool({"ffprobe", "-v", "error", "-show_entries",
                                           "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                           Root("/sim/audio/played.wav")});
        EXPECT_EQ(probe, "pcm_s16le,8000,1\n");
    }
    drc_->REQ_CLOSE = 0;
}

// Without its audio device the recorder ends with status 1 once a second of sound is there.
TEST_F(PlaybackTest, MissingAudioDeviceEndsTheProgram) {
    ::mkdir(Root("/sim/audio").c_str(), 0755);
    WriteFile("/sim/audio/absent", "");
    std::vector<uint8_t> pcm(16000, 0);
    DR_WriteRingBuffer(&drc_->ra_buf, pcm.data(), static_cast<int>(pcm.size()));
    drc_->DecodeStart = 1;
    drc_->ADC_ALIVE = 1;
    const ChildResult r = RunInChild([&] {
        drc_->AO_ALIVE = 1;
        AudioOutputThread(drc_.get());
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
}
