/*
 * Runs one media run per CodecManager thread over the control record. It clears the record's wait
 * counters and close requests and starts the threads of the record's mode: recording, playback or
 * preview, transcoding, or otherwise monitoring. It then waits for REQ_CLOSE and closes those same
 * threads in a fixed order per mode, each by setting its request word and polling its alive word.
 * A thread that outlasts its bound is reported, cancelled only in monitoring, and puts codec_mutex
 * in doubt for the rest of the process. Afterwards it drops the page cache and, when every thread
 * ended, returns the rings' pages and the freed heap to the system.
 */
#include "codec_manager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board_card.h"
#include "board_path.h"
#include "dr_time.h"
#include "media_threads.h"
#include "vpu_kit.h"

namespace {

// 100 ms between looks at an alive word during a close, one second between looks at REQ_CLOSE, and
// 500 ms for each sleep of a parked thread.
constexpr long kClosePollUs = 100000;
constexpr long kRequestPollUs = 1000000;
constexpr long kParkUs = 500000;
constexpr int kUnbounded = -1;

// Set once a thread that did not close in time was left running: it may hold codec_mutex, so
// the mutex is not initialised again for the rest of the process (it stays a valid mutex).
std::atomic<bool> g_codec_mutex_in_doubt{false};

// started is false when pthread_create failed or the thread was already released; handle means
// something only while it is true.
struct Thread {
    pthread_t handle;
    bool started;
};

// The kinds of thread a run starts: where the kind sits in a MediaThreadTable, the media thread
// itself and the name it shows (its console prefix).
struct ThreadKind {
    MediaThreadEntry MediaThreadTable::*slot;
    MediaThreadEntry entry;
    const char* name;
};
// A kind's position here is its index in g_installed; Start finds a kind by its own entry, taking
// the first match.
constexpr ThreadKind kThreadKinds[] = {
    {&MediaThreadTable::gss, GssReceiveThread, "GSS"},
    {&MediaThreadTable::vce, VideoCaptureEncoderThread, "VCE"},
    {&MediaThreadTable::am, AsfMuxThread, "AM"},
    {&MediaThreadTable::ac, AudioCaptureThread, "AC"},
    {&MediaThreadTable::ae, AudioEncoderThread, "AE"},
    {&MediaThreadTable::pm, PlaybackManagerThread, "PM"},
    {&MediaThreadTable::ad, AsfDemuxThread, "AD"},
    {&MediaThreadTable::vd, VideoDecoderThread, "VD"},
    {&MediaThreadTable::adc, AudioDecoderThread, "ADC"},
    {&MediaThreadTable::ao, AudioOutputThread, "AO"},
    {&MediaThreadTable::vt, VideoTranscoderThread, "VT"},
    {&MediaThreadTable::tgp, TransMuxThread, "3GP"},
    {&MediaThreadTable::ate, AmrAudioEncoderThread, "AMR"},
    {&MediaThreadTable::mon, MonitorThread, "MON"},
    {&MediaThreadTable::disp, VideoDispThread, "DISP"},
};
constexpr int kKinds = static_cast<int>(sizeof kThreadKinds / sizeof kThreadKinds[0]);

// The entries runs start, by kind (nullptr: the media thread itself); set before a run, read by
// the codec manager's thread.
std::atomic<MediaThreadEntry> g_installed[kKinds] = {};

// Starts one media thread: the installed entry of the kind whose own entry `entry` is, named
// after its kind. Joinable, so that its handle stays valid for a cancellation until the codec
// manager lets it go (Release) after its close.
Thread Start(MediaThreadEntry entry, dr_common_t* drc) {
    const char* name = nullptr;
    for (int i = 0; i < kKinds; ++i) {
        if (kThreadKinds[i].entry != entry) continue;
        // A kind with nothing installed runs its own entry; an entry found in no kind runs as
        // given and keeps the default thread name.
        if (const MediaThreadEntry installed = g_installed[i].load()) entry = installed;
        name = kThreadKinds[i].name;
        break;
    }
    Thread t = {};
    // On a failed create the run goes on without that thread; only started shows it, and
    // PrintThreadId prints 0 for it.
    t.started = pthread_create(&t.handle, nullptr, entry, drc) == 0;
    if (t.started && name != nullptr) pthread_setname_np(t.handle, name);
    return t;
}

void Release(Thread& t) {
    // Detaching lets the thread's resources go when it ends; clearing started keeps a later cancel
    // or detach away from the handle.
    if (t.started) pthread_detach(t.handle);
    t.started = false;
}

void InitCodecMutex(dr_common_t* drc) {
    // Once any thread was left running, every later start and close in the process keeps the mutex
    // as it is.
    if (g_codec_mutex_in_doubt.load()) {
        std::printf("CM : codec_mutex is kept as it is: a thread left running may hold it\n");
        return;
    }
    pthread_mutex_init(&drc->codec_mutex, nullptr);
}

// Closes one thread: its close request, then its alive flag every 100 ms. `polls` bounds the
// wait (the last interval is not looked at); kUnbounded waits until the flag drops. `cancel`
// cancels a thread that did not close in time. true when the thread closed.
bool CloseThread(dr_flag_t& request, dr_flag_t& alive, Thread& thread, const char* announce,
                 const char* name, int polls, bool cancel) {
    std::printf("CM : Close %s\n", announce);
    request = 1;
    bool closed = alive != 1;
    // With polls = 3 the word is looked at before the first sleep and after the first and second;
    // the third sleep ends the wait unseen, 300 ms in all.
    for (int poll = 1; !closed; ++poll) {
        dr_usleep(kClosePollUs);
        if (polls != kUnbounded && poll >= polls) break;
        closed = alive != 1;
    }
    if (closed) {
        std::printf("CM : Close %s OK \n", name);
    } else {
        std::printf("CM : Error :: Can not close %s\n", name);
        if (cancel && thread.started) pthread_cancel(thread.handle);
        // Set whether or not the thread was cancelled, since a cancelled thread may have held
        // codec_mutex as well.
        g_codec_mutex_in_doubt = true;
    }
    // A thread that did not close is detached too and goes on running unjoined.
    Release(thread);
    return closed;
}

void PrintThreadId(const char* line, const Thread& t) {
    std::printf(line, t.started ? static_cast<long>(t.handle) : 0L);
}

void ClearRunWords(dr_common_t* drc) {
    for (dr_flag_t* counter :
         {&drc->VC_rvbuf_W_wait, &drc->VE_rvbuf_R_wait, &drc->VC_VCQ_W_wait, &drc->VE_VCQ_R_wait,
          &drc->AC_rabuf_W_wait, &drc->AE_rabuf_R_wait, &drc->VE_vbsbuf_W_wait, &drc->AM_vbsbuf_R_wait,
          &drc->VE_VEQ_W_wait, &drc->AM_VEQ_R_wait, &drc->AE_absbuf_W_wait, &drc->AM_absbuf_R_wait}) {
        *counter = 0;
    }
    // A request left at 1 by the previous run's close would end the new run's thread at once, as
    // the encoder's loop runs only while REQ_AE_CLOSE is 0.
    for (dr_flag_t* request :
         {&drc->REQ_VC_CLOSE, &drc->REQ_VE_CLOSE, &drc->REQ_AC_CLOSE, &drc->REQ_AE_CLOSE,
          &drc->REQ_AM_CLOSE, &drc->REQ_3GP_CLOSE, &drc->REQ_VS_CLOSE, &drc->REQ_VTE_CLOSE,
          &drc->REQ_ATE_CLOSE, &drc->REQ_VT_CLOSE, &drc->REQ_VCE_CLOSE, &drc->REQ_AD_CLOSE,
          &drc->REQ_ADC_CLOSE, &drc->REQ_VD_CLOSE, &drc->REQ_AO_CLOSE, &drc->REQ_PM_CLOSE,
          &drc->REQ_GSS_CLOSE, &drc->REQ_MON_CLOSE, &drc->REQ_DISP_CLOSE}) {
        *request = 0;
    }
}

// The threads of one run, by kind.
struct RunThreads {
    // Zero-initialised in CodecManager, so a kind the mode skips, such as gss without the G
    // sensor, has started false.
    Thread gss, vce, am, ac, ae;
    Thread pm, ad, vd, adc, ao;
    Thread vt, tgp, ate;
    Thread mon, disp;
};

void StartRecord(dr_common_t* drc, RunThreads& t) {
    drc->CaptureStart = 0;
    const int rc = vpu_SystemInit(drc);
    if (rc < 0) std::printf("Faral Error : vpu_SystemInit() failed [%d] @ CM\n", rc);
    vpu_versioninfo version;
    vpu_GetVersionInfo(&version);
    drc->sec = 888;
    drc->EncodeStart = 0;
    drc->EncodeStartReady = 0;
    // Alive words are set to 1 before the threads are created, so a close that comes early still
    // waits for each thread to clear its own word.
    drc->AC_ALIVE = 1;
    drc->AE_ALIVE = 1;
    drc->VCE_ALIVE = 1;
    drc->AM_ALIVE = 1;
    // GSS starts only with gsens_enable set; CodecManager takes gsens from the same test, so GSS
    // is closed only when it was started.
    if (drc->gsens_enable != 0) {
        drc->GSS_ALIVE = 1;
        pthread_mutex_lock(&drc->event_mutex);
        drc->GSensorEventFlag = 0;
        pthread_mutex_unlock(&drc->event_mutex);
        std::printf("CM : Exec G Sensor Receiver\n");
        t.gss = Start(GssReceiveThread, drc);
    }
    t.vce = Start(VideoCaptureEncoderThread, drc);
    t.am = Start(AsfMuxThread, drc);
    t.ac = Start(AudioCaptureThread, drc);
    t.ae = Start(AudioEncoderThread, drc);
}

void StartPlayback(dr_common_t* drc, RunThreads& t) {
    const int rc = vpu_SystemInit(drc);
    if (rc < 0) std::printf("VPU error : vpu_SystemInit() failed [%d]\n", rc);
    vpu_versioninfo version;
    vpu_GetVersionInfo(&version);
    drc->PM_ALIVE = 1;
    drc->AD_ALIVE = 1;
    drc->ADC_ALIVE = 1;
    drc->VD_ALIVE = 1;
    drc->AO_ALIVE = 1;
    // DecodeInfoReady and DecodeStart start at 0: the sound decoder and output wait until
    // DecodeStart is 1 before they decode or play.
    drc->DecodeInfoReady = 0;
    drc->DecodeStart = 0;
    t.pm = Start(PlaybackManagerThread, drc);
    t.ad = Start(AsfDemuxThread, drc);
    t.vd = Start(VideoDecoderThread, drc);
    t.adc = Start(AudioDecoderThread, drc);
    t.ao = Start(AudioOutputThread, drc);
    PrintThreadId("CM : Create AsfDemuxThread         [thread_id=%ld]\n", t.ad);
    PrintThreadId("CM : Create VideoDecoderThread     [thread_id=%ld]\n", t.vd);
    PrintThreadId("CM : Create AudioDecoderThread     [thread_id=%ld]\n", t.adc);
    PrintThreadId("CM : Create AudioOutputThread      [thread_id=%ld]\n", t.ao);
    PrintThreadId("CM : Create PlaybackManagerThread  [thread_id=%ld]\n", t.pm);
}

void StartTranscode(dr_common_t* drc, RunThreads& t) {
    std::printf("CM : Init VPU Start\n");
    int rc = vpu_SystemInit(drc);
    // On a failed init the VPU is shut down and initialised once more; a second failure is only
    // printed and the run goes on.
    if (rc < 0) {
        std::printf("VPU INIT error(@CM) : vpu_SystemInit() failed [%d]\n", rc);
        std::printf("CM : Shutdown VPU\n");
        vpu_SystemShutdown();
        std::printf("CM : Reinit VPU\n");
        rc = vpu_SystemInit(drc);
        if (rc < 0) std::printf("Again VPU INIT error(@CM) : vpu_SystemInit() failed [%d]\n", rc);
    }
    vpu_versioninfo version;
    vpu_GetVersionInfo(&version);
    // Without sound neither the sound decoder nor the AMR encoder is started, and their alive
    // words are left as they were.
    const bool with_sound = drc->VideoOnlyMode == 0;
    if (with_sound) {
        drc->ADC_ALIVE = 1;
        drc->ATE_ALIVE = 1;
    }
    drc->AD_ALIVE = 1;
    drc->TGP_ALIVE = 1;
    drc->VT_ALIVE = 1;
    drc->DecodeInfoReady = 0;
    drc->DecodeStart = 0;
    t.ad = Start(AsfDemuxThread, drc);
    if (with_sound) {
        std::printf("CM : Debug :: Create AudioDecoderThread Start\n");
        t.adc = Start(AudioDecoderThread, drc);
    }
    std::printf("CM : Debug :: Create VideoTranscoderThread Start\n");
    t.vt = Start(VideoTranscoderThread, drc);
    std::printf("CM : Debug :: Create 3gpMuxThread Start\n");
    t.tgp = Start(TransMuxThread, drc);
    if (with_sound) {
        std::printf("CM : Debug :: Create AmrAudioEncoderThread Start\n");
        t.ate = Start(AmrAudioEncoderThread, drc);
    }
    std::printf("CM : Debug :: Create Thread Done\n");
}

void StartMonitor(dr_common_t* drc, RunThreads& t) {
    drc->MON_ALIVE = 1;
    t.mon = Start(MonitorThread, drc);
    drc->DISP_ALIVE = 1;
    t.disp = Start(VideoDispThread, drc);
}

// Closes the threads of the run; true when every one of them closed (none was left running).
bool CloseRun(dr_common_t* drc, int mode, bool gsens, bool with_sound, RunThreads& t) {
    // &= does not short-circuit, so every thread of the mode gets its close request even after an
    // earlier one failed.
    bool closed = true;
    switch (mode) {
        case APP_MODE_RECORD:
            // The muxer closes first with its own bound kCloseMuxPolls; the other record threads
            // get kClosePolls.
            closed &= CloseThread(drc->REQ_AM_CLOSE, drc->AM_ALIVE, t.am, "ASFMuxThread", "ASFMuxThread",
                                  kCloseMuxPolls, false);
            closed &= CloseThread(drc->REQ_VCE_CLOSE, drc->VCE_ALIVE, t.vce, "VideoCaptureEncoderThread",
                                  "VideoCaptureEncoderThread", kClosePolls, false);
            closed &= CloseThread(drc->REQ_AE_CLOSE, drc->AE_ALIVE, t.ae, "AudioEncoderThread",
                                  "AudioEncoderThread", kClosePolls, false);
            closed &= CloseThread(drc->REQ_AC_CLOSE, drc->AC_ALIVE, t.ac, "AudioCapture", "AudioCaptureThread",
                                  kClosePolls, false);
            if (gsens) {
                closed &= CloseThread(drc->REQ_GSS_CLOSE, drc->GSS_ALIVE, t.gss, "GssReceiveThread",
                                      "GssReceiveThread", kClosePolls, false);
            }
            break;
        case APP_MODE_PLAYBACK:
        case APP_MODE_PREVIEW:
            closed &= CloseThread(drc->REQ_AD_CLOSE, drc->AD_ALIVE, t.ad, "ASFDemuxThread", "ASFDemuxThread",
                                  kClosePolls, false);
            closed &= CloseThread(drc->REQ_VD_CLOSE, drc->VD_ALIVE, t.vd, "VideDecoderThread", "VideDecoderThread",
                                  kClosePolls, false);
            closed &= CloseThread(drc->REQ_ADC_CLOSE, drc->ADC_ALIVE, t.adc, "AudioDecoderThread",
                                  "AudioDecoderThread", kClosePolls, false);
            closed &= CloseThread(drc->REQ_AO_CLOSE, drc->AO_ALIVE, t.ao, "AudioOutputThread", "AudioOutputThread",
                                  kClosePolls, false);
            // The playback manager is waited for without a bound, after the other four are closed.
            closed &= CloseThread(drc->REQ_PM_CLOSE, drc->PM_ALIVE, t.pm, "PlaybackManagerThread",
                                  "PlaybackManagerThread", kUnbounded, false);
            break;
        case APP_MODE_TRANSCODE:
            closed &= CloseThread(drc->REQ_AD_CLOSE, drc->AD_ALIVE, t.ad, "ASFDemuxThread", "ASFDemuxThread",
                                  kClosePolls, false);
            // The AMR encoder closes before the sound decoder; it, the transcoder and the 3GP
            // muxer are waited for without a bound.
            if (with_sound) {
                closed &= CloseThread(drc->REQ_ATE_CLOSE, drc->ATE_ALIVE, t.ate, "AmrAudioEncoderThread",
                                      "AmrAudioEncoderThread", kUnbounded, false);
                closed &= CloseThread(drc->REQ_ADC_CLOSE, drc->ADC_ALIVE, t.adc, "AudioDecoderThread",
                                      "AudioDecoderThread", kClosePolls, false);
            }
            closed &= CloseThread(drc->REQ_VT_CLOSE, drc->VT_ALIVE, t.vt, "VideoTranscoderThread",
                                  "VideoTranscoderThread", kUnbounded, false);
            closed &= CloseThread(drc->REQ_3GP_CLOSE, drc->TGP_ALIVE, t.tgp, "TransMuxThread(3GPMux)",
                                  "TransMuxThread(3GPMux)", kUnbounded, false);
            break;
        default:
            // Only here is a late thread cancelled, the display thread first, then the monitor.
            closed &= CloseThread(drc->REQ_DISP_CLOSE, drc->DISP_ALIVE, t.disp, "VideoDispThread",
                                  "VideoDispThread", kClosePolls, true);
            closed &= CloseThread(drc->REQ_MON_CLOSE, drc->MON_ALIVE, t.mon, "MonitorThread", "MonitorThread",
                                  kClosePolls, true);
            break;
    }
    return closed;
}

// Gives the memory freed on the heap back to the system instead of keeping it for later.
void TrimHeap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// What a run leaves behind goes back to the system once all its threads have ended: the pages
// of the run's rings (they hold nothing a later run reads; each run starts them empty) and the
// memory its threads freed.
void ReleaseRunMemory(dr_common_t* drc) {
    for (DrRingBuffer* ring : {&drc->rv_buf, &drc->vbs_buf, &drc->ra_buf, &drc->abs_buf,
                               &drc->pts_buf, &drc->dv_buf, &drc->fnum_buf, &drc->vinfo_buf,
                               &drc->ainfo_buf, &drc->tvbs_buf, &drc->tabs_buf, &drc->tpts_buf}) {
        DR_ReleaseRingBufferPages(ring);
    }
    TrimHeap();
}

}  // namespace

MediaThreadTable DefaultMediaThreads() {
    MediaThreadTable t = {};
    for (const ThreadKind& kind : kThreadKinds) t.*kind.slot = kind.entry;
    return t;
}

void SetMediaThreads(const MediaThreadTable& table) {
    // A null slot makes Start run the kind's own entry; the stores reach threads started
    // afterwards, and running threads keep their entry.
    for (int i = 0; i < kKinds; ++i) g_installed[i] = table.*kThreadKinds[i].slot;
}

int vpu_SystemInit(dr_common_t* drc) {
    if (drc != nullptr) {
        // A null record skips the mutex and only starts the IO system.
        InitCodecMutex(drc);
        std::printf("CM : Debug  CodecMutex is 0x%08x\n",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(&drc->codec_mutex)));
    }
    const int rc = IOSystemInit(nullptr);
    // A non-negative IOSystemInit result is passed on as it is; any failure becomes -1.
    if (rc >= 0) return rc;
    std::printf("IO system init failed!\n");
    return -1;
}

int vpu_SystemShutdown() {
    IOSystemShutdown();
    return 0;
}

int drop_caches() {
    // Writing 1 to the Linux drop_caches file frees the clean page cache; -1 when the file cannot
    // be opened, else 0, whatever fwrite did.
    std::FILE* f = std::fopen(BoardPath("/proc/sys/vm/drop_caches").c_str(), "w");
    if (f == nullptr) return -1;
    std::fwrite("1\n", 1, 2, f);
    std::fclose(f);
    return 0;
}

void* CodecManager(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    if (drc == nullptr) {
        // Without the record there is no run to manage and no CM_ALIVE to clear.
        std::printf("CM : ARG is NULL!!\n");
        return nullptr;
    }
    pthread_setname_np(pthread_self(), "CM");
    const int mode = drc->APP_MODE;
    std::printf("CM : Codec Manager Thread Start [MODE=%d ppid=%d pid=%ld] ###\n", mode,
                static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    std::memset(&drc->dec_info, 0, sizeof drc->dec_info);
    std::memset(&drc->enc_info, 0, sizeof drc->enc_info);
    ClearRunWords(drc);
    // What the control side freed between the previous run and this one goes back as well.
    TrimHeap();

    // What the start saw decides what the close closes.
    const bool gsens = mode == APP_MODE_RECORD && drc->gsens_enable != 0;
    const bool with_sound = drc->VideoOnlyMode == 0;
    RunThreads threads = {};
    switch (mode) {
        case APP_MODE_RECORD: StartRecord(drc, threads); break;
        case APP_MODE_PLAYBACK:
        case APP_MODE_PREVIEW: StartPlayback(drc, threads); break;
        case APP_MODE_TRANSCODE: StartTranscode(drc, threads); break;
        default: StartMonitor(drc, threads); break;
    }

    std::printf("CM : Thread Started\n");
    // REQ_CLOSE is looked at once a second, so the close begins up to a second after the request.
    std::printf("CM : Wait REQ_CLOSE = %d\n", static_cast<int>(drc->REQ_CLOSE));
    while (drc->REQ_CLOSE == 0) dr_taskwait(kRequestPollUs);
    std::printf("CM : Get Close Request \n");
    std::printf("\n");

    // The threads are closed by the mode, gsens and with_sound read at the start, not by values
    // set since then.
    const bool all_closed = CloseRun(drc, mode, gsens, with_sound, threads);

    // Run again after the close so the next run starts from a fresh mutex, unless a thread was
    // left running.
    InitCodecMutex(drc);
    std::printf("CM : Call sync;echo 1 > /proc/sys/vm/drop_caches\n");
    for (int i = 0; i < 3; ++i) BoardSync();
    if (drop_caches() < 0) std::printf("CM : Drop Cache Memory Failed\n");
    // A thread left running may still use the rings, so their pages and the heap are kept then.
    if (all_closed) ReleaseRunMemory(drc);
    std::printf("CM : Codec Manager Thread End \n");
    std::printf("\n");
    std::fflush(stdout);
    // PWR_OFF_READY is copied before CM_ALIVE is cleared; when it was nonzero the thread never
    // returns and sleeps in 500 ms steps from then on.
    const int park = drc->PWR_OFF_READY;
    drc->CM_ALIVE = 0;
    while (park != 0) dr_usleep(kParkUs);
    return nullptr;
}
