// The video output and framebuffer helpers on a simulated board: display window geometry, the
// framebuffer and output set-up with their failure paths, frames through the simulated output
// device and its dump read back with ffprobe and ffmpeg, and the frame-buffer allocator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "board_clock.h"
#include "board_fb.h"
#include "board_vout.h"
#include "board_wallclock.h"
#include "media_test_support.h"
#include "video_output.h"
#include "vpu_kit.h"

namespace {

constexpr const char* kLogRecordStandIn =
    "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$KAVRI_BOARD_ROOT/log_record.journal\"\n";

uint32_t Pixel(const std::string& mem, size_t offset, int bytes) {
    uint32_t v = 0;
    std::memcpy(&v, mem.data() + offset, static_cast<size_t>(bytes));
    return v;
}

class VideoOutputTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        WriteFile("/usr/local/sbin/log_record", kLogRecordStandIn, 0755);
        MakeDirs(Root("/sim/vout"));
        MakeDirs(Root("/sim/fb"));
        BoardSetTimeScale(50);
    }
    void TearDown() override {
        Release(PlaybackDisplay());
        Release(MonitorDisplay());
        BoardSetTimeScale(0);
        BoardRootTest::TearDown();
    }
    static void Release(DisplayState& st) {
        if (st.fb0 != nullptr) FbUnmap(st.fb0, st.screen_size);
        if (st.fd_fb >= 0) FbClose(st.fd_fb);
        if (st.fd_v4l >= 0) VoutClose(st.fd_v4l);
        st = DisplayState{};
        st.fd_fb = st.fd_v4l = -1;
    }
    std::string SysLog() { return ReadFile("/log_record.journal"); }
    void Touch(const std::string& board_path) { WriteFile(board_path, ""); }
};

// ---- Geometry ----------------------------------------------------------------------------

TEST_F(VideoOutputTest, DisplayWindowFollowsPictureWidthAndPreview) {
    struct Case {
        int width, height, disp_size;
        int left, top, w, h, bytes;
    };
    const Case cases[] = {
        {640, 480, 0, 0, 0, 640, 480, 640 * 480 * 3 / 2},
        {640, 480, 1, 0, 0, 320, 240, 640 * 480 * 3 / 2},
        {352, 288, 0, 144, 96, 352, 288, 352 * 288 * 3 / 2},
        {352, 288, 1, 0, 0, 320, 240, 352 * 288 * 3 / 2},
        {320, 240, 0, 144, 96, 352, 288, 320 * 240 * 3 / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " preview " +
                     std::to_string(c.disp_size));
        const DisplayGeometry g = GetDisplayGeometry(c.width, c.height, c.disp_size);
        EXPECT_EQ(g.left, c.left);
        EXPECT_EQ(g.top, c.top);
        EXPECT_EQ(g.width, c.w);
        EXPECT_EQ(g.height, c.h);
        EXPECT_EQ(g.frame_bytes, c.bytes);
        DisplayState st;
        SetDisplayState(st, c.width, c.height, c.disp_size);
        EXPECT_EQ(st.g_in_width, c.width);
        EXPECT_EQ(st.g_in_height, c.height);
        EXPECT_EQ(st.g_in_fmt, kVoutFourccYU12);
        EXPECT_EQ(st.g_display_left, c.left);
        EXPECT_EQ(st.g_display_top, c.top);
        EXPECT_EQ(st.g_display_width, c.w);
        EXPECT_EQ(st.g_display_height, c.h);
        EXPECT_EQ(st.g_output, 0);
        EXPECT_EQ(st.g_rotate, 0);
        EXPECT_EQ(st.g_overlay, 1);
        EXPECT_EQ(st.g_extra_pixel, 0);
        EXPECT_EQ(st.g_frame_period, 33333);
        EXPECT_EQ(st.fd_v4l, -1);
        EXPECT_EQ(st.fd_fb, -1);
    }
}

// ---- Framebuffer set-up ------------------------------------------------------------------

TEST_F(VideoOutputTest, FramebufferIsKeyedAndWindowPaintedInKeyColour) {
    DisplayState& st = PlaybackDisplay();
    SetDisplayState(st, 352, 288, 0);
    ConsoleCapture console;
    console.Start();
    ASSERT_EQ(fb_setup(), 0);
    const std::string out = console.Stop();
    EXPECT_EQ(st.fd_fb, -1);
    ASSERT_NE(st.fb0, nullptr);
    EXPECT_EQ(st.screen_size, 640u * 2 * 480);
    const FbSimState fb = FbSimGet(0);
    EXPECT_EQ(fb.open_handles, 0);
    EXPECT_EQ(fb.alpha_enable, 1);
    EXPECT_EQ(fb.alpha, 255);
    EXPECT_EQ(fb.key_enable, 1);
    EXPECT_EQ(fb.key, 0x080808u);
    // The window (144, 96, 352 x 288) is the key colour, the rest keeps what was there.
    struct Probe {
        int x, y;
        uint32_t value;
    };
    const Probe probes[] = {{144, 96, 0x0841}, {495, 383, 0x0841}, {300, 200, 0x0841}, {143, 96, 0},
                            {496, 96, 0},      {144, 95, 0},       {144, 384, 0},      {0, 0, 0}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        EXPECT_EQ(Pixel(fb.memory, static_cast<size_t>(p.y) * 1280 + static_cast<size_t>(p.x) * 2, 2), p.value);
    }
    EXPECT_EQ(out.find("DISP : Map device"), std::string::npos);
}

TEST_F(VideoOutputTest, KeyColourAtEachDepthAndWindowCutToTheScreen) {
    struct Case {
        const char* conf;
        int width, disp_size;
        int bytes;
        uint32_t key;        // 0: the depth is not painted
        int cut_w, cut_h;    // the window after fitting
        int line;
    };
    const Case cases[] = {
        {"bpp=16\n", 352, 0, 2, 0x0841, 352, 288, 1280},
        {"bpp=24\n", 352, 0, 3, 0x080808, 352, 288, 1920},
        {"bpp=32\n", 352, 0, 4, 0x00080808, 352, 288, 2560},
        {"bpp=8\n", 352, 0, 1, 0, 352, 288, 640},
        // A smaller screen cuts the window at its right and bottom edges.
        {"xres=320\nyres=240\n", 352, 0, 2, 0x0841, 176, 144, 640},
        // Rows longer than the screen is wide.
        {"line_length=1408\n", 640, 0, 2, 0x0841, 640, 480, 1408},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        TearDown();
        SetUp();
        WriteFile("/sim/fb/fb0.conf", c.conf);
        DisplayState& st = MonitorDisplay();
        SetDisplayState(st, c.width, 288, c.disp_size);
        ConsoleCapture console;
        console.Start();
        ASSERT_EQ(fb_setup1(), 0);
        EXPECT_NE(console.Stop().find("DISP : Map device"), std::string::npos);
        EXPECT_EQ(st.g_display_width, c.cut_w);
        EXPECT_EQ(st.g_display_height, c.cut_h);
        const FbSimState fb = FbSimGet(0);
        const auto at = [&](int x, int y) {
            return Pixel(fb.memory, static_cast<size_t>(y) * c.line + static_cast<size_t>(x) * c.bytes, c.bytes);
        };
        const int x0 = st.g_display_left, y0 = st.g_display_top;
        EXPECT_EQ(at(x0, y0), c.key);
        EXPECT_EQ(at(x0 + c.cut_w - 1, y0 + c.cut_h - 1), c.key);
        if (x0 > 0) {
            EXPECT_EQ(at(x0 - 1, y0), 0u);
        }
        // Padding past the screen's width is never painted.
        if (c.line > static_cast<int>(fb.var.xres) * c.bytes) {
            EXPECT_EQ(Pixel(fb.memory, static_cast<size_t>(c.line) - 2, 2), 0u);
        }
        if (c.bytes == 3) {
            const size_t o = static_cast<size_t>(y0) * c.line + static_cast<size_t>(x0) * 3;
            EXPECT_EQ(fb.memory.substr(o, 3), std::string("\x08\x08\x08"));
        }
    }
}

TEST_F(VideoOutputTest, FramebufferSetupFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> touch;                             // fault files
        std::vector<std::pair<std::string, std::string>> confs;     // device configurations
        int result;
        const char* line;
        int painted_device;   // -1: nothing painted
    };
    const Case cases[] = {
        {"device missing", {"/sim/fb/fb0.absent"}, {}, -1, "Unable to open /dev/fb0\n", -1},
        {"fixed info refused", {"/sim/fb/refuse_fscreeninfo"}, {}, -1, "Unable to get FSCREENINFO /dev/fb0\n", -1},
        {"variable info refused", {"/sim/fb/refuse_vscreeninfo"}, {}, -1, "Unable to get VSCREENINFO", -1},
        // A plane without alpha or key: closed, nothing painted, and the run goes on.
        {"global alpha refused", {"/sim/fb/refuse_gbl_alpha"}, {}, 0, "Unable to set global alpha", -1},
        {"colour key refused", {"/sim/fb/refuse_clr_key"}, {}, 0, "Unable to set colour key", -1},
        {"mapping refused", {"/sim/fb/refuse_mmap"}, {}, -1,
         "\nError: failed to map framebuffer device 0 to memory.", -1},
        {"other plane, no next device", {}, {{"fb0", "id=DISP3 BG\n"}}, -1,
         "PM : device=/dev/fb0 id=DISP3 BG\nUnable to open /dev/fb1\n", -1},
        {"next device is the plane", {}, {{"fb0", "id=DISP3 BG\n"}, {"fb1", "id=DISP0 FG\n"}}, 0,
         "PM : device=/dev/fb0 id=DISP3 BG\n", 1},
        {"no device is the plane", {},
         {{"fb0", "id=DISP3 BG\n"}, {"fb1", "id=DISP3 FG\n"}, {"fb2", "id=DISP1\n"}, {"fb3", "id=DISP2\n"},
          {"fb4", "id=DI\n"}},
         -1, "PM : device=/dev/fb4 id=DI\nUnable to get VSCREENINFO", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const std::string& f : c.touch) Touch(f);
        for (const auto& conf : c.confs) WriteFile("/sim/fb/" + conf.first + ".conf", conf.second);
        DisplayState& st = PlaybackDisplay();
        SetDisplayState(st, 640, 480, 0);
        ConsoleCapture console;
        console.Start();
        EXPECT_EQ(fb_setup(), c.result);
        const std::string out = console.Stop();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(st.fd_fb, -1);
        if (c.painted_device < 0) {
            EXPECT_EQ(st.fb0, nullptr);
        }
        for (int n = 0; n <= 4; ++n) {
            const FbSimState fb = FbSimGet(n);
            if (!fb.exists) continue;
            EXPECT_EQ(fb.open_handles, 0) << "fb" << n;
            const bool painted = fb.memory.find('\x41') != std::string::npos;
            EXPECT_EQ(painted, n == c.painted_device) << "fb" << n;
        }
    }
}

// ---- Output set-up -----------------------------------------------------------------------

TEST_F(VideoOutputTest, OutputSetupReachesTheDevice) {
    DisplayState& st = PlaybackDisplay();
    SetDisplayState(st, 352, 288, 1);
    ASSERT_EQ(OpenDisplayOutput(st, true), 0);
    VoutFormat fmt = {};
    ASSERT_EQ(dr_mxc_v4l_output_setup(&fmt), 0);
    EXPECT_EQ(fmt.width, 352u);
    EXPECT_EQ(fmt.height, 288u);
    EXPECT_EQ(fmt.fourcc, kVoutFourccYU12);
    EXPECT_EQ(fmt.bytes_per_line, 352u);
    EXPECT_EQ(st.g_frame_size, 352 * 288 * 3 / 2);
    EXPECT_EQ(st.g_num_buffers, 4);
    const VoutSimState s = VoutSimLastState();
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.output, 0);
    EXPECT_EQ(s.crop.left, 0);
    EXPECT_EQ(s.crop.top, 0);
    EXPECT_EQ(s.crop.width, 320);
    EXPECT_EQ(s.crop.height, 240);
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.fbuf_flags, kVoutFbufOverlay);
    EXPECT_EQ(s.buffers, 4);
    EXPECT_EQ(SysLog(), "");
}

TEST_F(VideoOutputTest, OutputSetupFailures) {
    struct Case {
        const char* fault;      // file in <root>/sim/vout
        bool monitor;           // the monitor display's copies (no system-log entries)
        int open_result;
        int format_result;
        const char* line;
        const char* entry;      // system-log message, "" for none
    };
    const Case cases[] = {
        {"absent", false, -1, 0, "Unable to open /dev/v4l/video16\n", "Failure of opening the device."},
        {"absent", true, -1, 0, "Unable to open /dev/v4l/video16\n", ""},
        {"refuse_s_output", false, -1, 0, "set output failed\n", "Failure of I/O Ctrl."},
        {"refuse_cropcap", false, -1, 0, "get crop capability failed\n", "Failure of I/O Ctrl."},
        {"refuse_s_crop", false, -1, 0, "set crop failed\n", "Failure of I/O Ctrl."},
        {"refuse_s_ctrl", true, -1, 0, "set ctrl failed\n", ""},
        {"refuse_s_fbuf", false, 0, 0, "", ""},   // not checked: the picture is shown all the same
        {"refuse_s_fmt", false, 0, -1, "set format failed\n", "Failure of I/O Ctrl."},
        {"refuse_g_fmt", false, 0, -1, "get format failed\n", "Failure of I/O Ctrl."},
        {"refuse_reqbufs", false, 0, -1, "request buffers failed\n", "Failure of I/O Ctrl."},
        {"refuse_s_fmt", true, 0, -1, "set format failed\n", ""},
        {"refuse_reqbufs", true, 0, -1, "request buffers failed\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.monitor ? " (monitor)" : " (playback)"));
        TearDown();
        SetUp();
        Touch(std::string("/sim/vout/") + c.fault);
        DisplayState& st = c.monitor ? MonitorDisplay() : PlaybackDisplay();
        SetDisplayState(st, 640, 480, 0);
        ConsoleCapture console;
        console.Start();
        const int opened = OpenDisplayOutput(st, !c.monitor);
        int formatted = 0;
        if (opened == 0) formatted = c.monitor ? dr_mxc_v4l_dispout_setup(nullptr) : dr_mxc_v4l_output_setup(nullptr);
        const std::string out = console.Stop();
        EXPECT_EQ(opened, c.open_result);
        EXPECT_EQ(formatted, c.format_result);
        if (*c.line != '\0') {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        const std::string log = SysLog();
        if (*c.entry == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(std::string(",") + c.entry + ","), std::string::npos) << log;
            EXPECT_EQ(log.compare(0, 11, "0x00000000,"), 0) << log;
        }
        EXPECT_EQ(st.fd_v4l >= 0, std::string(c.fault) != "absent");
    }
}

// ---- Frames through the output -----------------------------------------------------------

struct Mapped {
    std::vector<uint8_t*> start;
    std::vector<uint32_t> length;
};

Mapped MapAll(DisplayState& st) {
    Mapped m;
    for (int i = 0; i < st.g_num_buffers; ++i) {
        VoutBufferInfo info = {};
        EXPECT_EQ(VoutQueryBuffer(st.fd_v4l, i, &info), 0);
        m.start.push_back(static_cast<uint8_t*>(VoutMap(st.fd_v4l, info.offset, info.length)));
        m.length.push_back(info.length);
        EXPECT_NE(m.start.back(), nullptr);
    }
    return m;
}

// A picture that tells its number: luma `number` * 7, chroma planes 100 + number and 200 - number.
void Draw(uint8_t* p, int w, int h, int number) {
    std::memset(p, (number * 7) & 0xFF, static_cast<size_t>(w) * h);
    std::memset(p + w * h, 100 + number, static_cast<size_t>(w) * h / 4);
    std::memset(p + w * h * 5 / 4, 200 - number, static_cast<size_t>(w) * h / 4);
}

// Shows `count` pictures as a display loop does: buffers 0..n-1 first, then each buffer the
// driver hands back; the stream starts after the second picture. Time stamps are 33 ms apart,
// the microseconds not carried into the seconds. Returns the buffers in the order used.
std::vector<int> ShowPictures(DisplayState& st, int count, std::vector<struct timeval>* stamps) {
    Mapped m = MapAll(st);
    std::vector<int> used;
    struct timeval base;
    BoardWallClock(&base);
    for (int i = 0; i < count; ++i) {
        int index = i;
        if (i >= st.g_num_buffers) {
            EXPECT_EQ(VoutDequeue(st.fd_v4l, &index), 0);
        }
        used.push_back(index);
        Draw(m.start[static_cast<size_t>(index)], st.g_in_width, st.g_in_height, i);
        struct timeval tv = base;
        tv.tv_usec += 33000 * i;
        stamps->push_back(tv);
        EXPECT_EQ(VoutQueue(st.fd_v4l, index, tv), 0);
        if (i == 1) {
            EXPECT_EQ(VoutStreamOn(st.fd_v4l), 0);
        }
    }
    EXPECT_EQ(VoutStreamOff(st.fd_v4l), 0);
    for (size_t i = 0; i < m.start.size(); ++i) EXPECT_EQ(VoutUnmap(st.fd_v4l, m.start[i], m.length[i]), 0);
    return used;
}

TEST_F(VideoOutputTest, FramesComeBackInQueueOrderWithTheirTimeStamps) {
    DisplayState& st = MonitorDisplay();
    SetDisplayState(st, 352, 288, 0);
    ASSERT_EQ(OpenDisplayOutput(st, false), 0);
    ASSERT_EQ(dr_mxc_v4l_dispout_setup(nullptr), 0);
    std::vector<struct timeval> stamps;
    const std::vector<int> used = ShowPictures(st, 11, &stamps);
    EXPECT_EQ(used, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2}));

    const std::vector<VoutSimFrame> frames = VoutSimFrames();
    ASSERT_EQ(frames.size(), 11u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].number, i);
        EXPECT_EQ(frames[i].buffer, used[i]);
        EXPECT_EQ(frames[i].timestamp.tv_sec, stamps[i].tv_sec);
        EXPECT_EQ(frames[i].timestamp.tv_usec, stamps[i].tv_usec);
        ASSERT_EQ(frames[i].picture.size(), 352u * 288 * 3 / 2);
        const int n = static_cast<int>(i);
        EXPECT_EQ(frames[i].picture[0], (n * 7) & 0xFF);
        EXPECT_EQ(frames[i].picture[352 * 288], 100 + n);
        EXPECT_EQ(frames[i].picture.back(), 200 - n);
    }
    // Nothing is handed back with the stream off or nothing queued.
    int index = -1;
    EXPECT_EQ(VoutDequeue(st.fd_v4l, &index), -EINVAL);
}

// Past 64 pictures the journal keeps the last 64, each with its own picture.
TEST_F(VideoOutputTest, JournalKeepsTheLast64Pictures) {
    DisplayState& st = MonitorDisplay();
    SetDisplayState(st, 176, 144, 0);
    ASSERT_EQ(OpenDisplayOutput(st, false), 0);
    ASSERT_EQ(dr_mxc_v4l_dispout_setup(nullptr), 0);
    std::vector<struct timeval> stamps;
    ShowPictures(st, 70, &stamps);

    const std::vector<VoutSimFrame> frames = VoutSimFrames();
    ASSERT_EQ(frames.size(), 64u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const int n = static_cast<int>(i) + 6;
        EXPECT_EQ(frames[i].number, static_cast<uint32_t>(n));
        EXPECT_EQ(frames[i].timestamp.tv_usec, stamps[static_cast<size_t>(n)].tv_usec);
        ASSERT_EQ(frames[i].picture.size(), 176u * 144 * 3 / 2);
        EXPECT_EQ(frames[i].picture[0], (n * 7) & 0xFF);
        EXPECT_EQ(frames[i].picture[176 * 144], static_cast<uint8_t>(100 + n));
        EXPECT_EQ(frames[i].picture.back(), static_cast<uint8_t>(200 - n));
    }
}

TEST_F(VideoOutputTest, DumpReadsBackAsY4MWithOneTimeStampPerFrame) {
    Touch("/sim/vout/dump");
    DisplayState& st = PlaybackDisplay();
    SetDisplayState(st, 352, 288, 0);
    ASSERT_EQ(OpenDisplayOutput(st, true), 0);
    ASSERT_EQ(dr_mxc_v4l_output_setup(nullptr), 0);
    std::vector<struct timeval> stamps;
    ShowPictures(st, 7, &stamps);

    const std::string y4m = Root("/sim/vout/frames.y4m");
    const std::string probe = CommandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=width,height,pix_fmt,nb_read_frames -of csv=p=0 '" + y4m + "'");
    EXPECT_EQ(probe, "352,288,yuv420p,7\n");
    // ffmpeg's own decoding of the fifth picture is the picture queued.
    const std::string raw = Root("/frame4.yuv");
    CommandOutput("ffmpeg -nostdin -v error -i '" + y4m + "' -vf select='eq(n\\,4)' -frames:v 1 -f rawvideo -y '" + raw + "'");
    const std::string bytes = FileContents(raw);
    ASSERT_EQ(bytes.size(), 352u * 288 * 3 / 2);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 28);
    EXPECT_EQ(static_cast<uint8_t>(bytes[352 * 288]), 104);
    EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 196);

    std::ifstream csv(Root("/sim/vout/frames.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "frame,buffer,tv_sec,tv_usec,stamp_us,queued_us");
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(std::getline(csv, line));
        unsigned frame;
        int buffer;
        long long sec, usec, stamp, queued;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u,%d,%lld,%lld,%lld,%lld", &frame, &buffer, &sec, &usec, &stamp,
                              &queued),
                  6);
        EXPECT_EQ(frame, static_cast<unsigned>(i));
        EXPECT_EQ(buffer, i % 4);
        EXPECT_EQ(sec, static_cast<long long>(stamps[static_cast<size_t>(i)].tv_sec));
        EXPECT_EQ(usec, static_cast<long long>(stamps[static_cast<size_t>(i)].tv_usec));
        EXPECT_EQ(stamp, sec * 1000000 + usec);
        EXPECT_GT(queued, 0);
    }
    EXPECT_FALSE(std::getline(csv, line));

    // A new buffer request starts the dump afresh.
    ASSERT_EQ(VoutRequestBuffers(st.fd_v4l, 4), 4);
    stamps.clear();
    ShowPictures(st, 2, &stamps);
    EXPECT_EQ(CommandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                  "-of csv=p=0 '" + y4m + "'"),
              "2\n");
}

TEST_F(VideoOutputTest, FramebufferDumpShowsRequestsAndScreen) {
    Touch("/sim/fb/dump");
    SetDisplayState(PlaybackDisplay(), 352, 288, 0);
    ASSERT_EQ(fb_setup(), 0);
    const std::string csv = ReadFile("/sim/fb/fb0.csv");
    EXPECT_NE(csv.find("request,enable,value,time_us\ngbl_alpha,1,0x0000FF,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nclr_key,1,0x080808,"), std::string::npos) << csv;
    const std::string ppm = Root("/sim/fb/fb0.ppm");
    EXPECT_EQ(CommandOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + ppm + "'"), "640,480\n");
    // The window is the key colour 08 08 08, the corner black.
    const std::string rgb = CommandOutput("ffmpeg -nostdin -v error -i '" + ppm + "' -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(rgb.size(), 640u * 480 * 3);
    EXPECT_EQ(rgb.substr((200 * 640 + 300) * 3, 3), std::string("\x08\x08\x08"));
    EXPECT_EQ(rgb.substr(0, 3), std::string("\0\0\0", 3));
}

// ---- Frame-buffer allocator --------------------------------------------------------------

TEST_F(VideoOutputTest, FrameBufferAllocatorLayoutAndFailureReleasesAll) {
    using Init = int (*)(int, int, FRAME_BUF*, int);
    struct Case {
        const char* name;
        Init init;
        size_t limit_buffers;   // blocks the unit can place (0: no limit)
        int result;
        const char* line;
    };
    const int stride = 368, height = 288;
    const size_t block = static_cast<size_t>(stride) * height * 3 / 2;
    const Case cases[] = {
        {"encoder", FrameBufferInit, 0, 0, ""},
        {"encoder, third fails", FrameBufferInit, 2, -1, "VE : Can not get Physical Memory"},
        {"decoder, third fails", VD_FrameBufferInit, 2, -1, "VD : Can not get Physical Memory"},
        {"transcoder", VT_FrameBufferInit, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpu_SimSetMemoryLimit(c.limit_buffers * block);
        const size_t before = vpu_SimMemoryInUse();
        FRAME_BUF fb[5] = {};
        ConsoleCapture console;
        console.Start();
        EXPECT_EQ(c.init(stride, height, fb, 5), c.result);
        const std::string out = console.Stop();
        if (*c.line != '\0') {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        if (c.result == 0) {
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(GetFrameBuffer(i, fb)->Index, i);
                EXPECT_EQ(fb[i].AddrCb, fb[i].AddrY + static_cast<uintptr_t>(stride) * height);
                EXPECT_EQ(fb[i].AddrCr, fb[i].AddrCb + static_cast<uintptr_t>(stride) * height / 4);
                EXPECT_EQ(fb[i].DispY, fb[i].AddrY);
                EXPECT_EQ(fb[i].DispCr, fb[i].AddrCr);
                EXPECT_EQ(fb[i].StrideY, stride);
                EXPECT_EQ(fb[i].StrideC, stride / 2);
                EXPECT_NE(fb[i].CurrImage.virt_uaddr, 0u);
            }
            EXPECT_EQ(vpu_SimMemoryInUse(), before + 5 * block);
            FrameBufferFree(fb, 5);
        }
        EXPECT_EQ(vpu_SimMemoryInUse(), before);
        vpu_SimSetMemoryLimit(0);
    }
}

TEST_F(VideoOutputTest, TranscoderAllocatorFailureIsFatalThroughTheSystemLog) {
    // The system-log entry with the reset flag ends the process when the watchdog is on; with
    // it off the entry is made and -1 returned.
    vpu_SimSetMemoryLimit(1);
    FRAME_BUF fb[2] = {};
    EXPECT_EQ(VT_FrameBufferInit(352, 288, fb, 2), -1);
    vpu_SimSetMemoryLimit(0);
    const std::string log = SysLog();
    EXPECT_EQ(log.compare(0, 11, "0xf0000000,"), 0) << log;
    EXPECT_NE(log.find("Failure of memory allocation."), std::string::npos) << log;
}

}  // namespace
