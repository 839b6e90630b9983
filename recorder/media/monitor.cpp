#include "monitor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <vector>

#include "board_camera.h"
#include "board_clock.h"
#include "board_exit.h"
#include "board_fb.h"
#include "board_vout.h"
#include "board_wallclock.h"
#include "dr_ringbuf.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "media_threads.h"
#include "osd_burnin.h"
#include "video_output.h"

namespace {

constexpr const char* kCaptureUnit = "MonitorThread";
constexpr int kCaptureBuffers = 3;
constexpr int64_t kSelectTimeoutUs = 2000000;
constexpr long kFramePauseUs = 10000;
constexpr long kRingPollUs = 10000;
constexpr long kClosePollUs = 100000;
constexpr int64_t kDisplayReleaseUs = 2000000;
constexpr suseconds_t kShowAheadUs = 33000;

void SysLog(const char* unit, const char* message, const char* function, int line) {
    DR_SysLog(0, message, unit, function, line, 0);
}

// Accepts the codec manager's cancellation only while the thread sleeps.
void CancellableWait(long us) {
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
    dr_taskwait(us);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
}

// ---- Capture --------------------------------------------------------------------------------

struct CapBuffer {
    void* start = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Everything the capture thread holds; released by Release (also on a cancellation).
struct MonitorCapture {
    explicit MonitorCapture(dr_common_t* record) : drc(record), dv_buf(&record->dv_buf) {}
    ~MonitorCapture() { Release(); }
    MonitorCapture(const MonitorCapture&) = delete;
    MonitorCapture& operator=(const MonitorCapture&) = delete;

    dr_common_t* drc;
    DrRingBuffer* dv_buf;
    int fd = -1;
    std::vector<CapBuffer> buffers;
    bool streaming = false;
    int width = 0;
    int height = 0;
    int OneFrameSize = 0;
    int FlipMode = 0;
    int MirrorMode = 0;
    int nFrameCount = 0;
    std::vector<uint8_t> frame;   // the capture being copied out

    // Stops the stream, unmaps the buffers and closes the camera; true when every step worked.
    bool Release() {
        bool ok = true;
        if (fd < 0) return ok;
        if (streaming && CamStreamOff(fd) != 0) {
            SysLog(kCaptureUnit, "Failure of stopping capture.", "stop_capturing", __LINE__);
            ok = false;
        }
        streaming = false;
        for (const CapBuffer& b : buffers) {
            if (b.start != nullptr && CamUnmap(fd, b.start, b.length) != 0) {
                SysLog(kCaptureUnit, "Failure of closing the device.", "uninit_device", __LINE__);
                ok = false;
            }
        }
        buffers.clear();
        if (CamClose(fd) != 0) {
            SysLog(kCaptureUnit, "Failure of closing the device.", "close_device", __LINE__);
            ok = false;
        }
        fd = -1;
        return ok;
    }

    // Ends the program with status 1, after the camera is released and the display thread
    // has let go of the output (or 2 seconds have passed).
    [[noreturn]] void Fatal() {
        Release();
        drc->REQ_CLOSE = 1;
        const int64_t until = BoardMonotonicUs() + kDisplayReleaseUs;
        while (drc->DISP_ALIVE != 0 && BoardMonotonicUs() < until) dr_taskwait(kRingPollUs);
        drc->MON_ALIVE = 0;
        BoardExit(1);
    }

    [[noreturn]] void ErrnoExit(const char* call, int rc) {
        std::fprintf(stderr, "%s error %d, %s\n", call, -rc, std::strerror(-rc));
        Fatal();
    }

    void SetFlipMirror() {
        if (CamSetControl(fd, CamControl::kVFlip, FlipMode) != 0 ||
            CamSetControl(fd, CamControl::kHFlip, MirrorMode) != 0) {
            std::printf("set ctrl failed\n");
            SysLog(kCaptureUnit, "Failure of device initialization.", "SetFlipMirror", __LINE__);
        }
    }

    void open_device(const char* dev) {
        const int rc = CamOpen(dev);
        if (rc >= 0) {
            fd = rc;
            return;
        }
        if (rc == -ENOENT) {
            std::printf("VC : Cannot identify %s : %d, %s\n", dev, -rc, std::strerror(-rc));
        } else if (rc == -ENODEV) {
            std::printf("VC : %s is no device\n", dev);
        } else {
            std::printf("VC : Cannot open %s : %d, %s\n", dev, -rc, std::strerror(-rc));
        }
        SysLog(kCaptureUnit, "Failure of opening the device.", "open_device", __LINE__);
        Fatal();
    }

    void init_device(const char* dev) {
        uint32_t caps = 0;
        const int rc = CamQueryCapabilities(fd, &caps);
        const char* refusal = nullptr;
        if (rc != 0) refusal = "VC : %s is no V4L2 device\n";
        else if ((caps & kCamCapCapture) == 0) refusal = "VC : %s is no video capture device\n";
        else if ((caps & kCamCapStreaming) == 0) refusal = "VC : %s does not support streaming i/o\n";
        if (refusal != nullptr) {
            std::printf(refusal, dev);
            SysLog(kCaptureUnit, "Failure of device initialization.", "init_device", __LINE__);
            Fatal();
        }
        CamCropDefault(fd);  // failures ignored
        CamFormat got = {};
        if (CamSetFormat(fd, static_cast<uint32_t>(width), static_cast<uint32_t>(height), kCamFourccYU12,
                         &got) != 0) {
            SysLog(kCaptureUnit, "Failure of device initialization.", "init_device", __LINE__);
            Fatal();
        }
        init_mmap(dev);
    }

    void init_mmap(const char* dev) {
        const int granted = CamRequestBuffers(fd, kCaptureBuffers);
        if (granted == -EINVAL) {
            std::printf("MON : %s does not support memory mapping\n", dev);
            Fatal();
        }
        if (granted < 0) ErrnoExit("VIDIOC_REQBUFS", granted);
        if (granted < 2) {
            std::printf("MON : Insufficient buffer memory on %s\n", dev);
            Fatal();
        }
        buffers.assign(static_cast<size_t>(granted), CapBuffer{});
        for (int i = 0; i < granted; ++i) {
            CamBufferInfo info = {};
            const int q = CamQueryBuffer(fd, i, &info);
            if (q != 0) ErrnoExit("VIDIOC_QUERYBUF", q);
            CapBuffer& b = buffers[static_cast<size_t>(i)];
            b.offset = info.offset;
            b.length = info.length;
            b.start = CamMap(fd, info.offset, info.length);
            if (b.start == nullptr) ErrnoExit("mmap", -ENOMEM);
        }
    }

    void start_capturing() {
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (CamQueue(fd, static_cast<int>(i)) != 0) {
                SysLog(kCaptureUnit, "Failure of Caputuring.", "start_capturing", __LINE__);
                Fatal();
            }
        }
        if (CamStreamOn(fd) != 0) {
            SysLog(kCaptureUnit, "Failure of Caputuring.", "start_capturing", __LINE__);
            Fatal();
        }
        streaming = true;
    }

    // A whole picture into dv_buf, or none.
    void process_image_mon(const uint8_t* p) {
        if (DR_GetRingBufferWriteAvailable(dv_buf) >= OneFrameSize) {
            DR_WriteRingBuffer(dv_buf, p, OneFrameSize);
        } else {
            SysLog(kCaptureUnit, "Failure of writing to buffer.", "process_image_mon", __LINE__);
        }
    }

    // Waits for the next picture and hands it on; returns when one was taken.
    void read_frame() {
        for (;;) {
            const int ready = CamWaitReady(fd, kSelectTimeoutUs);
            if (ready == -EINTR) continue;
            if (ready < 0) ErrnoExit("select", ready);
            if (ready == 0) {
                std::printf("MON : select timeout\n");
                Fatal();
            }
            CamFrame f = {};
            const int rc = CamDequeue(fd, &f);
            if (rc == -EAGAIN) {
                dr_taskwait(0);
                continue;
            }
            if (rc != 0 || f.index < 0 || static_cast<size_t>(f.index) >= buffers.size()) {
                SysLog(kCaptureUnit, "Failure of reading data.", "read_frame", __LINE__);
                Fatal();
            }
            const CapBuffer& b = buffers[static_cast<size_t>(f.index)];
            if (static_cast<int>(b.length) >= OneFrameSize) {
                process_image_mon(static_cast<const uint8_t*>(b.start));
            }
            ++nFrameCount;
            if (CamQueue(fd, f.index) != 0) {
                SysLog(kCaptureUnit, "Failure of reading data.", "read_frame", __LINE__);
                Fatal();
            }
            return;
        }
    }
};

// ---- Display --------------------------------------------------------------------------------

// The display thread's placements and the run it belongs to; removed at the end.
struct MonitorDisplayRun {
    explicit MonitorDisplayRun(dr_common_t* record)
        : drc(record), dv_buf(&record->dv_buf), st(&MonitorDisplay()) {}
    ~MonitorDisplayRun() {
        for (osd_session* s : {osd, osd_rec, osd2, osd3, osd4, osd_gps}) {
            if (s != nullptr) osd_deinit(s);
        }
    }
    MonitorDisplayRun(const MonitorDisplayRun&) = delete;
    MonitorDisplayRun& operator=(const MonitorDisplayRun&) = delete;

    dr_common_t* drc;
    DrRingBuffer* dv_buf;
    DisplayState* st;
    int width = 0;
    int height = 0;
    int OneFrameSize = 0;
    int mapped = 0;
    bool streaming = false;
    int four_cameras = 0;
    int osd_y_rec = 0;
    osd_session* osd = nullptr;       // mode line
    osd_session* osd_rec = nullptr;   // mode line while recording (same face, other place)
    osd_session* osd2 = nullptr;      // clock
    osd_session* osd3 = nullptr;      // "1 2"
    osd_session* osd4 = nullptr;      // "3 4"
    osd_session* osd_gps = nullptr;   // "GPS"

    bool Closing() const { return drc->REQ_DISP_CLOSE != 0 || drc->REQ_CLOSE != 0; }
};

osd_session* Place(int w, int h, int x, int y, int face) {
    osd_session* s = osd_init(w, h, x, y);
    if (s == nullptr) return nullptr;
    if (osd_install_font(s, font_init(face)) != 0) {
        osd_deinit(s);
        return nullptr;
    }
    return s;
}

void MakeOverlays(MonitorDisplayRun& r) {
    const int w = r.width;
    const int h = r.height;
    const bool vga = w == 640;
    r.osd = vga ? Place(w, h, 480, 15, 6) : Place(w, h, 20, 10, 6);
    r.osd_rec = vga ? Place(w, h, 490, 20, 6) : Place(w, h, 100, 10, 6);
    r.osd2 = vga ? Place(w, h, 360, 455, 7) : Place(w, h, 90, 260, 7);
    if (r.four_cameras) {
        r.osd3 = vga ? Place(w, h, 300, 220, 1) : Place(w, h, 40, 250, 1);
        r.osd4 = vga ? Place(w, h, 300, 250, 1) : Place(w, h, 40, 250, 1);
    }
    r.osd_gps = vga ? Place(w, h, 10, 455, 1) : Place(w, h, 10, 260, 1);
}

void BurnTexts(MonitorDisplayRun& r, uint8_t* picture) {
    if (r.drc->mon_osd != 0) return;
    const MonitorTexts t = MonitorTextsFor(r.drc, static_cast<time_t>(BoardWallClockUs() / 1000000));
    const bool rec = r.drc->AppState == STATE_REC;
    osd_update(rec ? r.osd_rec : r.osd, picture, t.mode.c_str());
    osd_update(r.osd2, picture, t.clock.c_str());
    if (t.labels) {
        osd_update(r.osd3, picture, "1 2");
        osd_update(r.osd4, picture, "3 4");
    }
    if (t.gps) osd_update(r.osd_gps, picture, "GPS");
}

// The display loop; returns when it stops.
void mxc_v4l_dispout_start(MonitorDisplayRun& r) {
    dr_common_t* drc = r.drc;
    DisplayState& st = *r.st;
    for (int i = 0; i < st.g_num_buffers; ++i) {
        VoutBufferInfo info = {};
        if (VoutQueryBuffer(st.fd_v4l, i, &info) < 0) {
            std::printf("VIDIOC_QUERYBUF error\n");
            return;
        }
        st.buffers[i].length = info.length;
        st.buffers[i].offset = info.offset;
        st.buffers[i].start = static_cast<unsigned char*>(VoutMap(st.fd_v4l, info.offset, info.length));
        if (st.buffers[i].start == nullptr) {
            std::printf("v4l2_out test: mmap failed\n");
            return;
        }
        r.mapped = i + 1;
    }
    if (r.Closing()) return;
    for (int i = 0;; ++i) {
        int index = 0;
        if (i < st.g_num_buffers) {
            VoutBufferInfo info = {};
            if (VoutQueryBuffer(st.fd_v4l, i, &info) < 0) {
                std::printf("DISP : VIDIOC_QUERYBUF failed\n");
                return;
            }
            index = i;
        } else if (VoutDequeue(st.fd_v4l, &index) < 0 || index < 0 || index >= r.mapped) {
            std::printf("DISP : VIDIOC_DQBUF failed\n");
            return;
        }
        testbuffer& buf = st.buffers[index];
        if (r.OneFrameSize > static_cast<int>(buf.length)) {
            std::printf("DISP : Picture of %d bytes does not fit the output buffer [%u]\n", r.OneFrameSize,
                        buf.length);
            return;
        }
        while (DR_GetRingBufferReadAvailable(r.dv_buf) < st.g_frame_size) {
            if (drc->MON_ALIVE == 0 || r.Closing()) return;
            CancellableWait(kRingPollUs);
        }
        const int got = DR_ReadRingBuffer(r.dv_buf, buf.start, r.OneFrameSize);
        if (got < st.g_frame_size || drc->REQ_CLOSE != 0) return;
        BurnTexts(r, buf.start);

        const int64_t now = BoardWallClockUs();
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(now / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(now % 1000000) + kShowAheadUs;  // not carried
        if (VoutQueue(st.fd_v4l, index, tv) < 0) {
            std::printf("VIDIOC_QBUF failed\n");
            return;
        }
        if (i == 1) {
            if (VoutStreamOn(st.fd_v4l) < 0) {
                std::printf("Could not start stream\n");
                return;
            }
            r.streaming = true;
        }
        dr_taskwait(0);
        if (r.Closing()) return;
    }
}

void StopOutput(MonitorDisplayRun& r) {
    DisplayState& st = *r.st;
    if (st.fd_v4l < 0) return;
    VoutStreamOff(st.fd_v4l);
    r.streaming = false;
    UnmapOutputBuffers(st, &r.mapped, "DISP");
}

void ShowPictures(MonitorDisplayRun& r) {
    DisplayState& st = *r.st;
    SetDisplayState(st, r.width, r.height, r.drc->DispSize);
    std::printf("DISP : Display Image %d x %d [DispSize=%d]\n", r.width, r.height,
                static_cast<int>(r.drc->DispSize));
    if (fb_setup1() != 0) return;
    if (OpenDisplayOutput(st, false) != 0) return;
    if (dr_mxc_v4l_dispout_setup(nullptr) != 0) return;
    std::printf("DISP : Start Display\n");
    mxc_v4l_dispout_start(r);
    StopOutput(r);
}

void ReleaseDisplay(MonitorDisplayRun& r) {
    DisplayState& st = *r.st;
    StopOutput(r);
    if (st.fb0 != nullptr) FbUnmap(st.fb0, st.screen_size);
    st.fb0 = nullptr;
    if (st.fd_fb >= 0) FbClose(st.fd_fb);
    st.fd_fb = -1;
    if (st.fd_v4l >= 0) VoutClose(st.fd_v4l);
    st.fd_v4l = -1;
}

}  // namespace

std::string MyStrTime(time_t t) {
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        std::perror("localtime");
        BoardExit(1);
    }
    char text[64];
    if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local) == 0) {
        std::fprintf(stderr, "strftime returned 0");
        BoardExit(1);
    }
    return text;
}

MonitorTexts MonitorTextsFor(const dr_common_t* drc, time_t now) {
    MonitorTexts t;
    char line[128];
    if (drc->mon_osd != 0) return t;
    if (drc->AppState == STATE_REC) {
        const char* name = drc->pCodecCfg != nullptr ? drc->pCodecCfg->rec_name : "";
        std::snprintf(line, sizeof line, "REC : %.80s", name);
        t.mode = line;
        return t;
    }
    if (drc->VIN_MODE != 0) {
        t.mode = "      MONITOR";
    } else if (drc->CAM_MODE == 0) {
        std::snprintf(line, sizeof line, "%d CAMERA MODE ", static_cast<int>(drc->InputVideoNum));
        t.mode = line;
        t.labels = true;
    } else {
        std::snprintf(line, sizeof line, "CAM%d MONITOR ", static_cast<int>(drc->CAM_MODE));
        t.mode = line;
    }
    t.clock = MyStrTime(now);
    t.gps = drc->GPSReceiveDataValid != 0;
    return t;
}

void* MonitorThread(void* arg) {
    pthread_setname_np(pthread_self(), "MON");
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    {
        MonitorCapture m(drc);
        const codec_config_t* cc = drc->pCodecCfg;
        m.width = cc != nullptr ? static_cast<int>(cc->width) : 0;
        m.height = cc != nullptr ? static_cast<int>(cc->height) : 0;
        m.OneFrameSize = m.width * m.height * 3 / 2;
        // The host may change flip and mirror while the monitor runs: they are read atomically.
        m.FlipMode = cc != nullptr ? __atomic_load_n(&cc->flipmode, __ATOMIC_RELAXED) : 0;
        m.MirrorMode = cc != nullptr ? __atomic_load_n(&cc->mirrormode, __ATOMIC_RELAXED) : 0;
        std::printf("MON : W=%d H=%d Size=%d FRATE=%d\n", m.width, m.height, m.OneFrameSize,
                    cc != nullptr ? static_cast<int>(cc->fps) : 0);
        std::printf("MON : Flip=%s Mirror=%s\n", m.FlipMode ? "ON" : "OFF", m.MirrorMode ? "ON" : "OFF");

        m.open_device(kCameraDevicePath);
        m.init_device(kCameraDevicePath);
        m.SetFlipMirror();
        m.start_capturing();
        while (drc->REQ_MON_CLOSE == 0) {
            m.read_frame();
            CancellableWait(kFramePauseUs);
            if (cc == nullptr) continue;
            const int32_t flip = __atomic_load_n(&cc->flipmode, __ATOMIC_RELAXED);
            const int32_t mirror = __atomic_load_n(&cc->mirrormode, __ATOMIC_RELAXED);
            if (flip != m.FlipMode || mirror != m.MirrorMode) {
                m.FlipMode = flip;
                m.MirrorMode = mirror;
                m.SetFlipMirror();
            }
        }
        m.Release();
    }
    std::printf("MON : Monitor Thread End \n");
    drc->MON_ALIVE = 0;
    return nullptr;
}

void* VideoDispThread(void* arg) {
    pthread_setname_np(pthread_self(), "DISP");
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    {
        MonitorDisplayRun r(drc);
        const codec_config_t* cc = drc->pCodecCfg;
        r.width = cc != nullptr ? static_cast<int>(cc->width) : 0;
        r.height = cc != nullptr ? static_cast<int>(cc->height) : 0;
        r.OneFrameSize = r.width * r.height * 3 / 2;
        r.four_cameras = drc->CAM_MODE == 0;
        MakeOverlays(r);
        ShowPictures(r);
        ReleaseDisplay(r);
        while (!r.Closing()) CancellableWait(kClosePollUs);
        std::printf("DISP : Get Close Request ###\n");
    }
    std::printf("DISP : OSD DEINIT DONE ! \n");
    std::printf("DISP : Close VideoDispThread \n");
    drc->REQ_CLOSE = 1;
    drc->DISP_ALIVE = 0;
    return nullptr;
}
