// The live monitor on the simulated camera and video output: the pictures shown are the
// camera's, with the texts of the mode burned in where the placements put them; flip and
// mirror follow the configuration at the next picture; a camera that stalls ends the program
// (in a child process) with the camera released and the display gone first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_camera.h"
#include "board_clock.h"
#include "board_exit.h"
#include "board_vout.h"
#include "dr_time.h"
#include "media_test_support.h"
#include "media_threads.h"
#include "monitor.h"
#include "osd_burnin.h"

namespace {

class MonitorTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        cc_.width = 320;
        cc_.height = 240;
        drc_->mon_osd = 1;
        drc_->CAM_MODE = 0;
        drc_->AppState = STATE_IDLE;
    }
    void TearDown() override {
        Stop();
        MediaTest::TearDown();
    }
    void Start() {
        drc_->MON_ALIVE = 1;
        drc_->DISP_ALIVE = 1;
        ASSERT_EQ(pthread_create(&mon_, nullptr, MonitorThread, drc_.get()), 0);
        ASSERT_EQ(pthread_create(&disp_, nullptr, VideoDispThread, drc_.get()), 0);
        running_ = true;
        // From here on the output's journal holds this run's pictures.
        ASSERT_TRUE(WaitUntil([] { return VoutSimLastState().streaming; }, 20));
    }
    void Stop() {
        if (!running_) return;
        drc_->REQ_DISP_CLOSE = 1;
        drc_->REQ_MON_CLOSE = 1;
        pthread_join(disp_, nullptr);
        pthread_join(mon_, nullptr);
        running_ = false;
    }
    // Waits until `n` more pictures were shown; returns them all.
    std::vector<VoutSimFrame> WaitFrames(size_t n) {
        auto last = [] {
            const std::vector<VoutSimFrame> f = VoutSimFrames();
            return f.empty() ? 0u : f.back().number + 1;
        };
        const uint32_t before = last();
        EXPECT_TRUE(WaitUntil([&] { return last() >= before + n; }, 20));
        return VoutSimFrames();
    }
    // The camera sequence number whose picture (flipped as asked) equals `shown`, or -1.
    int CameraPicture(const std::vector<uint8_t>& shown, bool vflip, bool hflip) {
        const uint32_t w = cc_.width, h = cc_.height;
        std::vector<uint8_t> pic(w * h * 3 / 2);
        for (uint32_t seq = 0; seq < 2000; ++seq) {
            CamSimDrawFrame(pic.data(), w, h, seq, 0);
            if (vflip || hflip) Flip(pic, w, h, vflip, hflip);
            if (pic == shown) return static_cast<int>(seq);
        }
        return -1;
    }
    static void Flip(std::vector<uint8_t>& p, uint32_t w, uint32_t h, bool v, bool hz) {
        std::vector<uint8_t> out(p.size());
        struct Plane {
            size_t off;
            uint32_t w, h;
        };
        for (Plane pl : {Plane{0, w, h}, Plane{w * h, w / 2, h / 2}, Plane{w * h * 5 / 4, w / 2, h / 2}}) {
            for (uint32_t y = 0; y < pl.h; ++y) {
                for (uint32_t x = 0; x < pl.w; ++x) {
                    const uint32_t sy = v ? pl.h - 1 - y : y;
                    const uint32_t sx = hz ? pl.w - 1 - x : x;
                    out[pl.off + y * pl.w + x] = p[pl.off + sy * pl.w + sx];
                }
            }
        }
        p.swap(out);
    }

    pthread_t mon_ = {};
    pthread_t disp_ = {};
    bool running_ = false;
};

TEST_F(MonitorTest, ShowsTheCameraAndFollowsFlipAndMirrorAtTheNextPicture) {
    Start();
    std::vector<VoutSimFrame> frames = WaitFrames(4);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().width, 320u);
    EXPECT_GE(CameraPicture(frames.back().picture, false, false), 0) << "without texts: the camera's picture";

    for (auto [v, hz] : {std::pair{1, 0}, std::pair{1, 1}, std::pair{0, 1}}) {
        __atomic_store_n(&cc_.flipmode, v, __ATOMIC_RELAXED);  // as host commands 17 and 18 do
        __atomic_store_n(&cc_.mirrormode, hz, __ATOMIC_RELAXED);
        // Pictures already in the ring were taken before the change; within a second's worth
        // of pictures the one shown is flipped, without the capture restarting.
        int shown = -1;
        for (int n = 0; n < 30 && shown < 0; ++n) {
            frames = WaitFrames(1);
            shown = CameraPicture(frames.back().picture, v != 0, hz != 0);
        }
        EXPECT_GE(shown, 0) << v << hz;
    }
    Stop();
    EXPECT_EQ(drc_->MON_ALIVE, 0);
    EXPECT_EQ(drc_->DISP_ALIVE, 0);
    EXPECT_EQ(drc_->REQ_CLOSE, 1);
    EXPECT_FALSE(VoutSimLastState().streaming);
}

// The pixels a text leaves in a picture it is burned into.
std::vector<std::pair<int, uint8_t>> TextPixels(int w, int h, int x, int y, int face, const char* text) {
    osd_session* s = osd_init(w, h, x, y);
    osd_install_font(s, font_init(face));
    std::vector<uint8_t> marked(static_cast<size_t>(w) * h, 0);
    osd_update(s, marked.data(), text);
    osd_deinit(s);
    std::vector<std::pair<int, uint8_t>> px;
    for (int i = 0; i < w * h; ++i) {
        if (marked[i] != 0) px.emplace_back(i, marked[i]);
    }
    return px;
}

bool Carries(const std::vector<uint8_t>& picture, const std::vector<std::pair<int, uint8_t>>& px) {
    for (const auto& [i, v] : px) {
        if (picture[static_cast<size_t>(i)] != v) return false;
    }
    return !px.empty();
}

TEST_F(MonitorTest, TextsByMode) {
    struct Case {
        int cam_mode, vin_mode, gps;
        const char* mode;
        bool labels;
    };
    const Case cases[] = {
        {0, 0, 1, "4 CAMERA MODE ", true},
        {2, 0, 0, "CAM2 MONITOR ", false},
        {0, 1, 1, "      MONITOR", false},
    };
    drc_->mon_osd = 0;
    for (const Case& c : cases) {
        drc_->CAM_MODE = c.cam_mode;
        drc_->VIN_MODE = c.vin_mode;
        drc_->InputVideoNum = 4;
        drc_->GPSReceiveDataValid = c.gps;
        const MonitorTexts t = MonitorTextsFor(drc_.get(), 0);
        EXPECT_EQ(t.mode, c.mode);
        EXPECT_EQ(t.labels, c.labels);
        EXPECT_EQ(t.gps, c.gps != 0);
        EXPECT_EQ(t.clock.size(), 20u) << "date, time and a blank";
    }
    drc_->mon_osd = 1;
    EXPECT_TRUE(MonitorTextsFor(drc_.get(), 0).mode.empty());

    // In four-camera mode on a 640 x 480 picture the labels sit at (300, 220) and (300, 250),
    // the mode line at (480, 15); "GPS" only while the receiver's data is valid.
    cc_.width = 640;
    cc_.height = 480;
    drc_->mon_osd = 0;
    drc_->CAM_MODE = 0;
    drc_->VIN_MODE = 0;
    drc_->InputVideoNum = 4;
    drc_->GPSReceiveDataValid = 0;
    Start();
    std::vector<VoutSimFrame> frames = WaitFrames(3);
    const std::vector<uint8_t>& shown = frames.back().picture;
    EXPECT_TRUE(Carries(shown, TextPixels(640, 480, 300, 220, 1, "1 2")));
    EXPECT_TRUE(Carries(shown, TextPixels(640, 480, 300, 250, 1, "3 4")));
    EXPECT_TRUE(Carries(shown, TextPixels(640, 480, 480, 15, 6, "4 CAMERA MODE ")));
    EXPECT_FALSE(Carries(shown, TextPixels(640, 480, 10, 455, 1, "GPS")));
    drc_->GPSReceiveDataValid = 1;
    frames = WaitFrames(6);
    EXPECT_TRUE(Carries(frames.back().picture, TextPixels(640, 480, 10, 455, 1, "GPS")));
}

// ---- A camera that stops ----------------------------------------------------------------------

dr_common_t* g_child_drc = nullptr;
void ReportAtExit(int status) {
    std::printf("exit %d REQ_CLOSE=%d DISP_ALIVE=%d MON_ALIVE=%d\n", status,
                static_cast<int>(g_child_drc->REQ_CLOSE), static_cast<int>(g_child_drc->DISP_ALIVE),
                static_cast<int>(g_child_drc->MON_ALIVE));
}

TEST_F(MonitorTest, StalledCameraEndsTheProgramAfterTheDisplayLetGo) {
    const std::string log = Root("/monitor-child.log");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        BoardSetTimeScale(10);
        g_child_drc = drc_.get();
        BoardSetExitHook(ReportAtExit);
        drc_->DISP_ALIVE = 1;
        drc_->MON_ALIVE = 1;
        pthread_t disp;
        pthread_create(&disp, nullptr, VideoDispThread, drc_.get());
        // The camera gives some pictures, then none.
        std::thread([this] {
            dr_taskwait(300000);
            WriteFile("/sim/camera/stall", "");
        }).detach();
        MonitorThread(drc_.get());
        ::_exit(99);  // the monitor ended without ending the program
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = FileContents(log);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("MON : select timeout"), std::string::npos) << text;
    EXPECT_NE(text.find("DISP : Close VideoDispThread"), std::string::npos) << text;
    EXPECT_NE(text.find("exit 1 REQ_CLOSE=1 DISP_ALIVE=0 MON_ALIVE=0"), std::string::npos) << text;
}

}  // namespace
