// The codec manager's runs on a simulated board: the threads of each mode, the close order
// and bounds, and a recording run whose stream decodes with ffmpeg. The recording multiplexer
// and the monitor capture are replaced (the codec manager's thread table) by stand-ins the
// tests steer: one that keeps what the capture thread hands over, one that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "board_clock.h"
#include "codec_manager.h"
#include "dr_ringbuf.h"
#include "dr_time.h"
#include "media_test_support.h"
#include "media_threads.h"

namespace {

enum class MuxMode { kCollect, kStuck };
std::atomic<MuxMode> g_mux_mode{MuxMode::kCollect};
std::atomic<bool> g_release{false};       // lets stuck stand-ins end when a test is over
std::atomic<bool> g_monitor_stuck{false};
std::atomic<bool> g_monitor_moving{false};  // the stuck monitor has moved a frame through dv_buf
std::atomic<bool> g_monitor_unwound{false};
std::mutex g_collected_mutex;
Collected g_collected;

struct UnwindMark {
    ~UnwindMark() { g_monitor_unwound = true; }
};

// The names of the process's threads (what top and gdb show).
std::set<std::string> ThreadNames() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

// The recording multiplexer: collects pictures until its close request, then ends the run as
// the multiplexer does; or (stuck) never clears its alive flag.
void* MuxDouble(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    if (g_mux_mode == MuxMode::kStuck) {
        while (!g_release) dr_taskwait(10000);
        drc->AM_ALIVE = 0;
        return nullptr;
    }
    while (drc->REQ_AM_CLOSE == 0) {
        {
            std::lock_guard<std::mutex> lock(g_collected_mutex);
            Collect(drc, &g_collected);
        }
        dr_taskwait(20000);
    }
    drc->REQ_CLOSE = 1;
    drc->AM_ALIVE = 0;
    return nullptr;
}

// The monitor capture: the product's, or (stuck) one that moves frames through dv_buf and
// never answers its close request; it takes a cancellation only while it sleeps.
void* MonitorDouble(void* arg) {
    if (!g_monitor_stuck) return MonitorThread(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    UnwindMark mark;
    std::vector<uint8_t> frame(640 * 480 * 3 / 2, 0x80);
    while (!g_release) {
        if (DR_GetRingBufferWriteAvailable(&drc->dv_buf) >= static_cast<int>(frame.size())) {
            DR_WriteRingBuffer(&drc->dv_buf, frame.data(), static_cast<int>(frame.size()));
        }
        DR_ReadRingBuffer(&drc->dv_buf, frame.data(), static_cast<int>(frame.size()));
        g_monitor_moving = true;
        int previous;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
        dr_taskwait(1000);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    }
    return nullptr;
}

// The rings a run's threads use (the GPS and G-sensor rings are fed outside runs).
std::vector<DrRingBuffer*> RunRings(dr_common_t* drc) {
    return {&drc->rv_buf,   &drc->vbs_buf,   &drc->ra_buf,    &drc->abs_buf,
            &drc->pts_buf,  &drc->dv_buf,    &drc->fnum_buf,  &drc->vinfo_buf,
            &drc->ainfo_buf, &drc->tvbs_buf, &drc->tabs_buf, &drc->tpts_buf};
}

// Writes through the whole data area of each ring and reads it back: every page touched, the
// ring empty, as a run leaves its rings.
void TouchRings(const std::vector<DrRingBuffer*>& rings) {
    for (DrRingBuffer* ring : rings) {
        std::vector<uint8_t> bytes(static_cast<size_t>(ring->bufferSize), 0x5A);
        DR_WriteRingBuffer(ring, bytes.data(), ring->bufferSize);
        DR_ReadRingBuffer(ring, bytes.data(), ring->bufferSize);
    }
}

// The whole pages of a ring's data area that are resident and hold no readable byte.
int IdleResidentPages(DrRingBuffer* ring) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(ring->buffer);
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = (begin + static_cast<uintptr_t>(ring->bufferSize)) / page * page;
    if (last <= first) return 0;
    std::vector<unsigned char> in((last - first) / page);
    if (::mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return -1;
    const int32_t held = DR_GetRingBufferReadAvailable(ring);
    const int32_t from = ring->readIndex & ring->smallMask;
    int idle = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if ((in[i] & 1) == 0) continue;
        const int32_t lo = static_cast<int32_t>(first + i * page - begin);
        const int32_t hi = lo + static_cast<int32_t>(page);
        bool holds = false;
        for (int32_t k = 0; k < held && !holds; ++k) {
            const int32_t at = (from + k) & ring->smallMask;
            holds = at >= lo && at < hi;
        }
        if (!holds) ++idle;
    }
    return idle;
}

class CodecManagerTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        g_mux_mode = MuxMode::kCollect;
        g_release = false;
        g_monitor_stuck = false;
        g_monitor_unwound = false;
        g_monitor_moving = false;
        g_collected = Collected{};
        BoardSetTimeScale(20);
        WriteFile("/proc/sys/vm/drop_caches", "");
        MediaThreadTable threads = DefaultMediaThreads();
        threads.am = MuxDouble;
        threads.mon = MonitorDouble;
        SetMediaThreads(threads);
    }
    void TearDown() override {
        g_release = true;
        WaitUntil([&] { return drc_->CM_ALIVE == 0; }, 20);
        // Threads a run left running (the stand-ins, a display the manager gave up on) end now,
        // before the record goes: their alive flags and the monitor's unwinding are the last
        // they do with it.
        WaitUntil([&] {
            return drc_->AM_ALIVE == 0 && drc_->DISP_ALIVE == 0 && (!g_monitor_stuck || g_monitor_unwound);
        }, 20);
        MediaTest::TearDown();
    }
    // Starts a run of `mode` as the run control does.
    void StartRun(int mode) {
        drc_->APP_MODE = mode;
        drc_->REQ_CLOSE = 0;
        drc_->CM_ALIVE = 1;
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, CodecManager, drc_.get()), 0);
        pthread_detach(t);
    }
    bool WaitRunEnd(double seconds) {
        return WaitUntil([&] { return drc_->CM_ALIVE == 0; }, seconds);
    }
    // The lines of `out` beginning with one of `prefixes`, in order.
    static std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        }
        return lines;
    }
};

// A recording run: the capture-and-encode thread fills the rings with a stream that decodes,
// the stop through the multiplexer ends the run, and the threads close in order.
TEST_F(CodecManagerTest, RecordRunEncodesAndClosesInOrder) {
    BoardSetTimeScale(4);
    ConsoleCapture console;
    console.Start();
    StartRun(APP_MODE_RECORD);
    const bool collected = WaitUntil([&] {
        std::lock_guard<std::mutex> lock(g_collected_mutex);
        return g_collected.records.size() >= 20;
    }, 20);
    const std::set<std::string> names = ThreadNames();
    drc_->REQ_AM_CLOSE = 1;  // the stop of the run control
    const bool ended = WaitRunEnd(20);
    const std::string out = console.Stop();
    ASSERT_TRUE(collected) << out;
    ASSERT_TRUE(ended) << out;
    EXPECT_EQ(drc_->sec, 888);
    EXPECT_EQ(drc_->VCE_ALIVE, 0);
    EXPECT_EQ(drc_->AM_ALIVE, 0);

    const std::vector<std::string> expected = {
        "CM : Close ASFMuxThread", "CM : Close ASFMuxThread OK ",
        "CM : Close VideoCaptureEncoderThread", "CM : Close VideoCaptureEncoderThread OK ",
        "CM : Close AudioEncoderThread", "CM : Close AudioEncoderThread OK ",
        "CM : Close AudioCapture", "CM : Close AudioCaptureThread OK "};
    EXPECT_EQ(Lines(out, "CM : Close"), expected) << out;
    EXPECT_EQ(Lines(out, "CM : ").back(), "CM : Codec Manager Thread End ");
    EXPECT_NE(out.find("VCE : Video Capture Encoder Thread End"), std::string::npos);
    // Each thread of the run carries its console prefix as its name (the video unit's worker "VPU").
    for (const char* name : {"CM", "VCE", "AM", "AC", "AE", "VPU"}) EXPECT_EQ(names.count(name), 1u) << name;

    Collected c;
    {
        std::lock_guard<std::mutex> lock(g_collected_mutex);
        c = g_collected;
    }
    ASSERT_TRUE(c.consistent);
    const std::string path = root_ + "/run.h264";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    const std::vector<ProbedFrame> frames = ProbeFrames(path);
    ASSERT_EQ(frames.size(), c.records.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].key, i % cc_.gop == 0 ? 1 : 0) << "frame " << i;
        EXPECT_EQ(frames[i].width, 640);
        EXPECT_EQ(frames[i].height, 480);
    }
}

struct ModeCase {
    int mode;
    int video_only;
    std::vector<std::string> closes;  // the threads closed, as the close lines name them
};

class CodecManagerModeTest : public CodecManagerTest, public ::testing::WithParamInterface<ModeCase> {};

// Each mode starts its threads and closes exactly those, in order; the run ends with every
// alive flag clear, and the run's rings keep no resident page but those of the bytes they still
// hold. Monitor runs end on the control side's REQ_CLOSE; the others end by themselves (the
// recording reader cannot read yet).
TEST_P(CodecManagerModeTest, ClosesTheThreadsOfTheMode) {
    const ModeCase mc = GetParam();
    drc_->VideoOnlyMode = mc.video_only;
    TouchRings(RunRings(drc_.get()));
    ConsoleCapture console;
    console.Start();
    StartRun(mc.mode);
    const bool monitor = mc.closes.front() == "VideoDispThread";
    bool started = true;
    if (monitor) {
        started = WaitUntil([&] { return drc_->MON_ALIVE == 1 && drc_->DISP_ALIVE == 1; }, 20);
        drc_->REQ_CLOSE = 1;
    }
    const bool ended = WaitRunEnd(30);
    const std::string out = console.Stop();
    ASSERT_TRUE(started) << out;
    ASSERT_TRUE(ended) << out;
    std::vector<std::string> expected;
    for (const std::string& name : mc.closes) {
        expected.push_back("CM : Close " + name);
        expected.push_back("CM : Close " + name + " OK ");
    }
    EXPECT_EQ(Lines(out, "CM : Close"), expected) << out;
    EXPECT_EQ(Lines(out, "CM : ").back(), "CM : Codec Manager Thread End ");
    EXPECT_EQ(out.find("vpu_SystemInit() failed"), std::string::npos);
    EXPECT_EQ(out.find("CM : Debug  CodecMutex") != std::string::npos, !monitor);
    for (const dr_flag_t* alive : {&drc_->AD_ALIVE, &drc_->VD_ALIVE, &drc_->ADC_ALIVE, &drc_->AO_ALIVE,
                                   &drc_->PM_ALIVE, &drc_->MON_ALIVE, &drc_->DISP_ALIVE, &drc_->ATE_ALIVE,
                                   &drc_->TGP_ALIVE, &drc_->VT_ALIVE}) {
        EXPECT_EQ(*alive, 0);
    }
    for (DrRingBuffer* ring : RunRings(drc_.get())) {
        EXPECT_EQ(IdleResidentPages(ring), 0) << "ring of " << ring->bufferSize << " bytes";
    }
}

const std::vector<std::string> kMonitorCloses = {"VideoDispThread", "MonitorThread"};
const std::vector<std::string> kPlayCloses = {"ASFDemuxThread", "VideDecoderThread", "AudioDecoderThread",
                                              "AudioOutputThread", "PlaybackManagerThread"};

INSTANTIATE_TEST_SUITE_P(
    Modes, CodecManagerModeTest,
    ::testing::Values(ModeCase{1, 1, kMonitorCloses}, ModeCase{3, 1, kMonitorCloses},
                      ModeCase{5, 1, kMonitorCloses}, ModeCase{7, 1, kMonitorCloses},
                      ModeCase{4, 0, kPlayCloses}, ModeCase{6, 0, kPlayCloses},
                      ModeCase{9, 1, {"ASFDemuxThread", "VideoTranscoderThread", "TransMuxThread(3GPMux)"}},
                      ModeCase{9, 0, {"ASFDemuxThread", "AmrAudioEncoderThread", "AudioDecoderThread",
                                      "VideoTranscoderThread", "TransMuxThread(3GPMux)"}}));

// A multiplexer that never clears AM_ALIVE holds the close for exactly 100 polls (10 s) before
// the capture thread is asked to close; the run still ends.
TEST_F(CodecManagerTest, StuckMultiplexerDelaysTheCloseByItsBound) {
    BoardSetTimeScale(20);  // the capture thread's own bound (5 s) must hold on a busy machine too
    g_mux_mode = MuxMode::kStuck;
    ConsoleCapture console;
    console.Start();
    StartRun(APP_MODE_RECORD);
    const bool capturing = WaitUntil([&] { return drc_->CaptureStart == 1; }, 20);
    const int64_t raised = BoardMonotonicUs();
    drc_->REQ_CLOSE = 1;
    const bool asked_capture = WaitUntil([&] { return drc_->REQ_VCE_CLOSE == 1; }, 20);
    const int64_t asked = BoardMonotonicUs();
    const bool ended = WaitRunEnd(30);
    const std::string out = console.Stop();
    ASSERT_TRUE(capturing) << out;
    ASSERT_TRUE(asked_capture) << out;
    ASSERT_TRUE(ended) << out;
    const double waited = static_cast<double>(asked - raised) / 1e6;
    EXPECT_GE(waited, 10.0);  // no upper bound on time: the poll count is what is bounded
    const std::vector<std::string> lines = Lines(out, "CM : ");
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("CM : Error :: Can not close ASFMuxThread"), at("CM : Close VideoCaptureEncoderThread"));
    EXPECT_LT(at("CM : Close VideoCaptureEncoderThread OK "), static_cast<long>(lines.size()));
}

// A monitor thread that does not close in time is cancelled; it takes the cancellation only
// while it sleeps, so the monitor ring it was using is left unlocked for the next run.
TEST_F(CodecManagerTest, CancelledMonitorLeavesItsRingUnlocked) {
    BoardSetTimeScale(50);
    g_monitor_stuck = true;
    ConsoleCapture console;
    console.Start();
    StartRun(APP_MODE_MONITOR);
    // Both threads run, and the monitor is using dv_buf, when the close comes.
    const bool moving = WaitUntil([&] {
        return drc_->MON_ALIVE == 1 && drc_->DISP_ALIVE == 1 && g_monitor_moving;
    }, 20);
    drc_->REQ_CLOSE = 1;
    const bool ended = WaitRunEnd(30);
    const bool unwound = WaitUntil([] { return g_monitor_unwound.load(); }, 20);
    const std::string out = console.Stop();
    ASSERT_TRUE(moving) << out;
    ASSERT_TRUE(ended) << out;
    EXPECT_TRUE(unwound);
    EXPECT_NE(out.find("CM : Error :: Can not close MonitorThread"), std::string::npos);
    ASSERT_NE(drc_->dv_buf.rb_mutex, nullptr);
    ASSERT_EQ(pthread_mutex_trylock(drc_->dv_buf.rb_mutex), 0);
    pthread_mutex_unlock(drc_->dv_buf.rb_mutex);
}

// With PWR_OFF_READY set at the end of a run, CM_ALIVE still drops to 0; the manager then
// never returns.
TEST_F(CodecManagerTest, PowerOffReadyParksAfterClearingAlive) {
    static std::atomic<bool> returned{false};
    ConsoleCapture console;
    console.Start();
    drc_->APP_MODE = APP_MODE_MONITOR;
    drc_->CM_ALIVE = 1;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void* arg) -> void* {
        CodecManager(arg);
        returned = true;
        return nullptr;
    }, drc_.get()), 0);
    pthread_detach(t);
    const bool started = WaitUntil([&] { return drc_->DISP_ALIVE == 1; }, 20);
    drc_->PWR_OFF_READY = 1;
    drc_->REQ_CLOSE = 1;
    const bool ended = WaitRunEnd(30);
    // After clearing its alive flag the manager either returns or sleeps in its park.
    const bool settled = WaitUntil([] { return returned.load() || ThreadBlockedIn("CM", BoardSleepCalls()); }, 20);
    console.Stop();
    EXPECT_TRUE(started);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(settled);
    EXPECT_FALSE(returned);
}

// Without a control record the manager says so and ends.
TEST(CodecManagerArgument, NullRecordEndsAtOnce) {
    ConsoleCapture console;
    console.Start();
    EXPECT_EQ(CodecManager(nullptr), nullptr);
    EXPECT_NE(console.Stop().find("CM : ARG is NULL!!"), std::string::npos);
}

}  // namespace
