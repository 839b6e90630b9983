// Media threads whose full behaviour comes later. The codec manager starts them by their own
// names; until their units exist each one here does the least its run relies on: it says that
// it is not available, ends when its close request comes and clears its alive flag. None of
// them pretends to record, play or convert anything:
// - the live monitor shows nothing and keeps its run alive until it is stopped, never ending
//   the program.
// Also here: the picture text burn-in of the recording, which draws nothing yet.
#include <cstdio>
#include <pthread.h>
#include <string>

#include "dr_time.h"
#include "media_pending.h"
#include "media_threads.h"
#include "video_capture_encoder.h"

namespace {

constexpr long kPollUs = 100000;

// Clears the thread's alive flag when the thread ends, also by a cancellation.
class AliveGuard {
public:
    explicit AliveGuard(dr_flag_t& alive) : alive_(alive) {}
    ~AliveGuard() { alive_ = 0; }
    AliveGuard(const AliveGuard&) = delete;
    AliveGuard& operator=(const AliveGuard&) = delete;

private:
    dr_flag_t& alive_;
};

void WaitFor(const dr_flag_t& request) {
    while (request == 0) dr_taskwait(kPollUs);
}

// A thread that is not available yet: one line, then its close request.
void* Unavailable(void* arg, const char* line, dr_flag_t dr_common_t::*request,
                  dr_flag_t dr_common_t::*alive) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    std::printf("%s\n", line);
    WaitFor(drc->*request);
    drc->*alive = 0;
    return nullptr;
}

// Waits for a close request, accepting a cancellation only while it sleeps.
void CancellableWait(const dr_flag_t& a, const dr_flag_t& b) {
    while (a == 0 && b == 0) {
        int previous;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
        dr_taskwait(kPollUs);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    }
}

}  // namespace

// ---- Record mode --------------------------------------------------------------------------

// ---- Playback, preview, transcode ---------------------------------------------------------

void* VideoTranscoderThread(void* arg) {
    return Unavailable(arg, "VT : the video transcoder is not available yet: nothing is converted",
                       &dr_common_t::REQ_VT_CLOSE, &dr_common_t::VT_ALIVE);
}

void* TransMuxThread(void* arg) {
    return Unavailable(arg, "3GP : the 3GP writer is not available yet: no 3GP file is written",
                       &dr_common_t::REQ_3GP_CLOSE, &dr_common_t::TGP_ALIVE);
}

void* AmrAudioEncoderThread(void* arg) {
    return Unavailable(arg, "AMR : the AMR encoder is not available yet",
                       &dr_common_t::REQ_ATE_CLOSE, &dr_common_t::ATE_ALIVE);
}

// ---- Monitor mode -------------------------------------------------------------------------

void* MonitorThread(void* arg) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    AliveGuard guard(drc->MON_ALIVE);
    std::printf("MON : the live monitor is not available yet: no picture is captured\n");
    CancellableWait(drc->REQ_MON_CLOSE, drc->REQ_MON_CLOSE);
    std::printf("MON : Monitor Thread End \n");
    return nullptr;
}

void* VideoDispThread(void* arg) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    AliveGuard guard(drc->DISP_ALIVE);
    std::printf("DISP : the live display is not available yet: no picture is shown\n");
    CancellableWait(drc->REQ_DISP_CLOSE, drc->REQ_CLOSE);
    std::printf("DISP : Get Close Request ###\n");
    std::printf("DISP : Close VideoDispThread \n");
    drc->REQ_CLOSE = 1;
    return nullptr;
}

// ---- Picture text burn-in -----------------------------------------------------------------

int Set_OSDInfo(uint8_t* EncBuf) {
    (void)EncBuf;  // no text is burned in yet
    return 0;
}

// ---- Mobile export -------------------------------------------------------------------------

int GetNextTranscodeFile(MobileType tp, char* nextf, const char* path, char* mol, int* rst,
                         int* eventflag, long* tm) {
    (void)tp;
    (void)nextf;
    (void)path;
    (void)mol;
    (void)rst;
    (void)eventflag;
    (void)tm;
    std::printf("Kavri : there is no mobile export on this unit yet; nothing is converted\n");
    return -2;
}

int Get3GPSavePath(MobileType tp, char* path) {
    (void)tp;
    (void)path;
    return -1;
}

int SaveTableFile(MobileType tp) {
    (void)tp;
    return -1;
}

// ---- Text burned into pictures -------------------------------------------------------------

osd_session* osd_init(int w_max, int h_max, int x, int y) {
    (void)w_max;
    (void)h_max;
    (void)x;
    (void)y;
    return nullptr;
}

font_type* font_init(int type) {
    (void)type;
    return nullptr;
}

int osd_install_font(osd_session* sess, font_type* font) {
    (void)sess;
    (void)font;
    return -1;
}

int osd_deinit(osd_session* sess) {
    (void)sess;
    return -1;
}
