/*
 * Runs the playback display. Run waits on the control record's flags for the picture size and then
 * for PlaybackStart, and prepares the text placement, framebuffer and video output.
 * mxc_v4l_output_start then maps the output buffers, and for each picture reads one frame from
 * rv_buf and one 4-byte stamp from pts_buf. It burns the recording's name in, sleeps as NextPace
 * says and queues the buffer with its display time. Afterwards the thread releases what was opened
 * and raises REQ_CLOSE.
 */
#include "playback_manager.h"

#include <algorithm>
#include <cstdio>
#include <pthread.h>
#include <sched.h>

#include "asf_demux_thread.h"
#include "board_clock.h"
#include "board_fb.h"
#include "board_vout.h"
#include "board_wallclock.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "osd_burnin.h"
#include "video_output.h"

namespace {

constexpr const char* kUnit = "PlaybackManagerThread";
// Poll intervals: control flags every 50 ms, the picture ring every 10 ms, the stamp ring every 1
// ms.
constexpr long kFlagPollUs = 50000;
constexpr long kRingPollUs = 10000;
constexpr long kPtsPollUs = 1000;
// The most a picture is queued ahead of its display time; a picture this late counts as a stall in
// NextPace.
constexpr int64_t kMaxLeadUs = 1000000;
constexpr int64_t kLongestEndWaitUs = 2000000;

// Everything one run of the display manager works with; owned by the thread. The display
// state itself is the playback display of the output helpers.
struct PlaybackRun {
    dr_common_t* drc = nullptr;
    DisplayState* st = nullptr;
    DrRingBuffer* rv_buf = nullptr;
    DrRingBuffer* pts_buf = nullptr;
    int OneFrameSize = 0;
    uint32_t PTS = 0;
    uint32_t prev_pts = 0;
    int nFrameCount = 0;
    osd_session* osd = nullptr;     // the text placement, owning its face
    bool text_said = false;
    PlaybackPace pace = {};
    int64_t last_stamp_us = 0;     // time stamp of the last picture queued
    // Counts the buffers mapped so far, so teardown unmaps only those even when mapping stopped
    // partway.
    int mapped = 0;                // output buffers mapped
    bool streaming = false;
};

void SysLog(const char* message, int line) {
    DR_SysLog(0, message, kUnit, kUnit, line, 0);
}

bool Closing(const dr_common_t* drc) {
    return drc->REQ_PM_CLOSE != 0 || drc->REQ_CLOSE != 0;
}

void EndLine(const PlaybackRun& r, int err) {
    std::printf("PM : Found end of decode err=%d g_frame_size=%d REQ_CLODE=%d\n", err, r.st->g_frame_size,
                static_cast<int>(r.drc->REQ_PM_CLOSE));
}

// Burns "PLAYBACK : <name> " into the picture's luma plane.
void BurnInName(PlaybackRun& r, unsigned char* picture) {
    if (r.osd == nullptr) {
        if (!r.text_said) {
            r.text_said = true;
            std::printf("PM : the recording's name cannot be burnt in: no text placement\n");
        }
        return;
    }
    char text[300];
    // A name too long for the 300-byte text is cut by snprintf, and osd_update cuts it again at
    // the picture's right edge.
    std::snprintf(text, sizeof text, "PLAYBACK : %s ", r.drc->playback_asf_name);
    osd_update(r.osd, picture, text);
}

// The natural end: the last pictures are on screen and the sound has been played.
void WaitForTheEnd(const PlaybackRun& r) {
    dr_common_t* drc = r.drc;
    // The last picture stays on screen one frame period after its stamp; the 2 s cap on
    // BoardMonotonicUs ends the wait even if the wall clock never gets there.
    const int64_t until = r.last_stamp_us + r.st->g_frame_period;
    const int64_t give_up = BoardMonotonicUs() + kLongestEndWaitUs;
    while (!Closing(drc) && BoardWallClockUs() < until && BoardMonotonicUs() < give_up) {
        dr_taskwait(kRingPollUs);
    }
    while (!Closing(drc) && drc->AO_ALIVE == 1) dr_taskwait(kRingPollUs);
}

// Takes the next time stamp. false: the picture stream is over (or the run is closing).
bool NextPts(PlaybackRun& r) {
    dr_common_t* drc = r.drc;
    for (;;) {
        if (drc->REQ_PM_CLOSE != 0) return false;
        if (DR_GetRingBufferReadAvailable(r.pts_buf) >= 4) {
            DR_ReadRingBuffer(r.pts_buf, &r.PTS, 4);
            return true;
        }
        // The ring is checked again after AD_ALIVE is seen at 0, since its writer may have added a
        // last stamp between the two reads.
        if (drc->AD_ALIVE == 0 && DR_GetRingBufferReadAvailable(r.pts_buf) < 4) {
            EndLine(r, -1);
            return false;
        }
        sched_yield();
        dr_taskwait(kPtsPollUs);
    }
}

// The output loop. true when the pictures ran out (the recording's end), false on a failure or
// a close request.
bool mxc_v4l_output_start(PlaybackRun& r) {
    dr_common_t* drc = r.drc;
    DisplayState& st = *r.st;
    for (int i = 0; i < st.g_num_buffers; ++i) {
        VoutBufferInfo info = {};
        if (VoutQueryBuffer(st.fd_v4l, i, &info) < 0) {
            std::printf("VIDIOC_QUERYBUF error\n");
            SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
            return false;
        }
        st.buffers[i].length = info.length;
        st.buffers[i].offset = info.offset;
        st.buffers[i].start = static_cast<unsigned char*>(VoutMap(st.fd_v4l, info.offset, info.length));
        if (st.buffers[i].start == nullptr) {
            std::printf("v4l2_out test: mmap failed\n");
            SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
            return false;
        }
        r.mapped = i + 1;
    }
    if (Closing(drc)) return false;

    // The first g_num_buffers passes take the buffers in turn because none is queued yet. After
    // that a buffer comes back only from VoutDequeue, and an index outside the mapped ones ends
    // the loop.
    for (int i = 0;; ++i) {
        int index = 0;
        if (i < st.g_num_buffers) {
            VoutBufferInfo info = {};
            if (VoutQueryBuffer(st.fd_v4l, i, &info) < 0) {
                std::printf("VIDIOC_QUERYBUF failed\n");
                SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
                return false;
            }
            index = i;
        } else if (VoutDequeue(st.fd_v4l, &index) < 0 || index < 0 || index >= r.mapped) {
            std::printf("VIDIOC_DQBUF failed\n");
            SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
            return false;
        }
        testbuffer& buf = st.buffers[index];
        // The whole picture is read into this buffer, so it must have room for OneFrameSize bytes.
        if (r.OneFrameSize > static_cast<int>(buf.length)) {
            std::printf("PM : Picture of %d bytes does not fit the output buffer [%u]\n", r.OneFrameSize, buf.length);
            SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
            return false;
        }

        // The next picture.
        while (DR_GetRingBufferReadAvailable(r.rv_buf) < st.g_frame_size) {
            if (drc->VD_ALIVE == 0 && DR_GetRingBufferReadAvailable(r.rv_buf) < st.g_frame_size) {
                EndLine(r, -1);
                return true;
            }
            if (Closing(drc)) return false;
            dr_taskwait(kRingPollUs);
            sched_yield();
        }
        const int got = DR_ReadRingBuffer(r.rv_buf, buf.start, r.OneFrameSize);
        ++r.nFrameCount;
        // A picture without a stamp ends the recording normally unless a close request stopped
        // NextPts.
        if (!NextPts(r)) return drc->REQ_PM_CLOSE == 0 && drc->REQ_CLOSE == 0;
        if (got < st.g_frame_size) {
            EndLine(r, got);
            return true;
        }
        if (drc->REQ_CLOSE != 0) return false;

        // The luma plane is at the start of the picture, so the name is drawn into Y only.
        BurnInName(r, buf.start);

        const int64_t now = BoardWallClockUs();
        const PaceStep step = NextPace(&r.pace, r.PTS, r.prev_pts, now);
        // The sleep comes before queueing, so the buffer reaches the output about 10 % of the
        // picture distance ahead of its stamp.
        if (step.sleep_us > 0) dr_usleep(static_cast<long>(step.sleep_us));
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(step.stamp_us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(step.stamp_us % 1000000);
        r.last_stamp_us = step.stamp_us;
        if (VoutQueue(st.fd_v4l, index, tv) < 0) {
            std::printf("VIDIOC_QBUF failed\n");
            SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
            return false;
        }
        // Streaming starts once two pictures are queued; a one-picture recording never reaches
        // this, and Run starts it.
        if (i == 1) {
            if (VoutStreamOn(st.fd_v4l) < 0) {
                std::printf("Could not start stream\n");
                SysLog("Failure of VideoBuffer Ctrl.", __LINE__);
                return false;
            }
            r.streaming = true;
        }
        if (Closing(drc)) return false;
        r.prev_pts = r.PTS;
    }
}

void StopOutput(PlaybackRun& r) {
    DisplayState& st = *r.st;
    VoutStreamOff(st.fd_v4l);
    std::printf("PM : \n");
    UnmapOutputBuffers(st, &r.mapped, "PM");
}

void Run(PlaybackRun& r) {
    dr_common_t* drc = r.drc;
    std::printf("PM : Wait until given decoded info\n");
    // The decoder ends without a picture size when its set-up fails.
    while (drc->DecodeInfoReady == 0 && drc->REQ_PM_CLOSE == 0 && drc->REQ_CLOSE == 0 && drc->VD_ALIVE == 1) {
        dr_taskwait(kFlagPollUs);
        sched_yield();
    }
    if (drc->DecodeInfoReady == 0 || Closing(drc)) return;

    const codec_config_t* cc = drc->pCodecCfg;
    const int width = cc != nullptr ? static_cast<int>(cc->width) : 0;
    const int height = cc != nullptr ? static_cast<int>(cc->height) : 0;
    // 640-wide pictures get the name at (355, 455), others at (60, 30). Without a codec set-up the
    // width is 0 and osd_init returns no placement, so BurnInName only reports it.
    r.osd = width == 640 ? osd_init(width, height, 355, 455) : osd_init(width, height, 60, 30);
    // If the face fails to load, the placement stays without one and osd_update draws nothing.
    if (r.osd != nullptr) osd_install_font(r.osd, font_init(1));

    SetDisplayState(*r.st, width, height, drc->DispSize);
    // One YUV 4:2:0 picture is width x height luma bytes plus half that again for chroma: 640 x
    // 480 gives 460,800.
    r.OneFrameSize = width * height * 3 / 2;
    std::printf("PM : Playback Image %d x %d \n", width, height);
    if (fb_setup() != 0) {
        SysLog("Failure of device initialization.", __LINE__);
        return;
    }
    if (OpenDisplayOutput(*r.st, true) != 0) return;
    if (dr_mxc_v4l_output_setup(nullptr) != 0) return;

    std::printf("PM : Wait until PlaybackStart\n");
    // A decoder that ended without a picture leaves nothing to show.
    while (drc->PlaybackStart == 0) {
        if (Closing(drc) || drc->VD_ALIVE == 0) {
            // PlaybackStart is read again, since it may have been set just before the close
            // request or the decoder's end.
            if (drc->PlaybackStart != 0) break;
            std::printf("PM : Exit without display any image\n");
            return;
        }
        dr_taskwait(kFlagPollUs);
        sched_yield();
    }
    const MediaInfo* info = drc->asfinfo;
    // Without media info or a positive time per frame, the period SetDisplayState set stays.
    if (info != nullptr && drc->MediaInfoReady != 0 && info->TimeParFrame > 0) {
        r.st->g_frame_period = info->TimeParFrame * 1000;
    }
    std::printf("PM : TimePerFrame=%d g_frame_period=%d\n", info != nullptr ? info->TimeParFrame : 0,
                r.st->g_frame_period);
    std::printf("PM : Start Playback\n");
    const bool ran_out = mxc_v4l_output_start(r);
    // Only a natural end with at least one picture waits for the last picture and the sound;
    // failures and close requests stop at once.
    if (ran_out && r.nFrameCount > 0) {
        // A recording of one picture: the stream starts only now, to show it.
        if (!r.streaming && VoutStreamOn(r.st->fd_v4l) == 0) r.streaming = true;
        WaitForTheEnd(r);
    }
    StopOutput(r);
}

}  // namespace

// The first picture, stamp 5000 at now 10,000,000, sets the base. Stamp 5040 at now 10,020,000
// gets stamp_us 10,040,000, a lead of 4,000 and a sleep of 16,000. Stamp 5100 seen at 11,500,000
// is 1.4 s late, so the base moves up 1,400,000 and stamp 5140 gets 11,540,000.
PaceStep NextPace(PlaybackPace* pace, int64_t pts_ms, int64_t prev_pts_ms, int64_t now_us) {
    if (!pace->started) {
        pace->started = true;
        pace->base_wall_us = now_us;
        pace->base_pts_ms = pts_ms;
    }
    int64_t stamp = pace->base_wall_us + (pts_ms - pace->base_pts_ms) * 1000;
    if (now_us - stamp >= kMaxLeadUs) {
        pace->base_wall_us += now_us - stamp;  // a stall: from here on, distances from this picture
        stamp = now_us;
    }
    const int64_t lead = std::max<int64_t>(0, pts_ms - prev_pts_ms) * 100;  // 10 % of the distance
    const int64_t sleep = std::min(stamp - lead - now_us, kMaxLeadUs);
    return {stamp, sleep > 0 ? sleep : 0};
}

void* PlaybackManagerThread(void* arg) {
    pthread_setname_np(pthread_self(), "PM");
    PlaybackRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    dr_common_t* drc = r.drc;
    r.st = &PlaybackDisplay();
    SetDisplayState(*r.st, 0, 0, 0);
    r.rv_buf = &drc->rv_buf;
    r.pts_buf = &drc->pts_buf;

    Run(r);

    DisplayState& st = *r.st;
    if (st.fb0 != nullptr) {
        std::printf("PM : munmap fb0 [0x%08x]\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(st.fb0)));
        FbUnmap(st.fb0, st.screen_size);
        st.fb0 = nullptr;
    }
    if (st.fd_fb >= 0) FbClose(st.fd_fb);
    st.fd_fb = -1;
    if (st.fd_v4l >= 0) VoutClose(st.fd_v4l);
    st.fd_v4l = -1;
    if (r.osd != nullptr) osd_deinit(r.osd);
    std::printf("PM : Close Playback Manager Thread \n");
    // REQ_CLOSE is raised on every exit, a finished recording as much as a failure, and PM_ALIVE
    // drops only after everything is released.
    drc->REQ_CLOSE = 1;
    drc->PM_ALIVE = 0;
    return nullptr;
}
