#include "audio_capture.h"

#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "board_audio.h"
#include "dr_syslog.h"
#include "dr_time.h"

namespace {

constexpr const char* kUnit = "AudioCaptureThread";
constexpr long kStepUs = 10000;

double Seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

// Reads up to `len` bytes; the count, or a negated error number.
int ReadSamples(int dev, uint8_t* buf, int len) {
    return dev < 0 ? -EBADF : AudioRead(dev, buf, static_cast<size_t>(len));
}

// The state of one sound capture thread, owned by the thread from start to end.
struct AcRun {
    explicit AcRun(dr_common_t* record) : drc(record) {}

    dr_common_t* drc;
    int dev = -1;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(32 * 1024, 0);
    uint8_t* const block = buffer.data();
    struct timeval capture_time = {};  // time of the block being read
    unsigned long total = 0;
    struct timeval start_time = {};
    struct timeval last_time = {};
    bool first = true;
    bool timed_out_before = false;
};

void OpenDevice(AcRun& r) {
    r.dev = AudioOpen(kAudioDevicePath);
    if (r.dev < 0) {
        r.drc->HW_Error = 1;
        DR_SysLog(0, "Failure of opening the device.", kUnit, "open_device", __LINE__, 0);
    }
}

// Sound is captured from the first captured picture on.
void WaitForPictures(const AcRun& r) {
    while (r.drc->CaptureStart == 0 && r.drc->REQ_AC_CLOSE == 0) dr_taskwait(100000);
}

bool ConfigureDevice(const AcRun& r) {
    const wave_config cfg = {0, 1, 8000, 16};
    if (r.dev < 0 || AudioConfigure(r.dev, cfg) < 0) {
        std::printf("error in IOCTL_SSI_CONFIGURE_SSI ioctl\n");
        DR_SysLog(0, "Failure of device initialization.", kUnit, kUnit, __LINE__, 0);
        return false;
    }
    return true;
}

// `n` bytes were read: their time, and the capture's start at the first of them.
void NoteRead(AcRun& r, int n) {
    AudioGetBlockTime(r.dev, &r.capture_time);
    r.total += static_cast<unsigned long>(n);
    r.last_time = r.capture_time;
    if (r.first) {
        r.first = false;
        r.start_time = r.capture_time;
        std::printf("AC : Audio Capture Start [%10.03f]\n", Seconds(r.start_time));
        r.drc->AudioRecStartTime = r.start_time;
    }
}

// A short block: the rest follows in a second read. What stays missing is recorded as silence,
// so that the block keeps its 100 ms and its time, and the sound after it stays in step with
// the pictures.
void CompleteShortBlock(AcRun& r, int n) {
    dr_taskwait(100000);
    int rest = ReadSamples(r.dev, r.block + n, kPcmBlockBytes - n);
    if (rest < 0) rest = 0;
    r.total += static_cast<unsigned long>(rest);
    if (n + rest < kPcmBlockBytes) {
        std::printf("AC : Error First Read Data = %d [%d]\n", n, n + rest);
        std::memset(r.block + n + rest, 0, static_cast<size_t>(kPcmBlockBytes - n - rest));
    }
}

// A whole block goes to the multiplexer with its time; silence while the sound is muted.
void PutBlock(AcRun& r) {
    if (r.drc->audio_mute != 0) std::memset(r.block, 0, kPcmBlockBytes);
    put_pcm_audio(r.drc, r.capture_time, r.block, kPcmBlockBytes);
}

// A failed read (`n` is the negated error number, or 0): reported and logged; a time-out also
// reports the time the device lost, and is logged once more the first time.
void ReportReadFailure(AcRun& r, int n) {
    const int err = -n;
    if (err == EINTR) {
        std::printf("AC : read() failes [EINTR]\n");
        DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
    } else if (err == ETIMEDOUT) {
        std::printf("AC : read() failes [ETIMEDOUT]\n");
        mxc_ssi_timedout lost = {};
        if (AudioGetLostTime(r.dev, &lost) == 0) {
            std::printf("AC : Get Lost Time :: count = %d losttime=%10.60f\n", lost.count, Seconds(lost.losttime));
        } else {
            std::printf("AC : Error :: Get Lost Time Failed\n");
        }
        if (!r.timed_out_before) {
            r.timed_out_before = true;
            DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
        }
    }
    std::printf("AC : read() failes [ret=%d errono=%d]\n", n < 0 ? -1 : n, err);
    DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
    dr_taskwait(10000);
}

// One block read from the device and handed on.
void CaptureBlock(AcRun& r) {
    const int n = ReadSamples(r.dev, r.block, kPcmBlockBytes);
    if (n > 0) NoteRead(r, n);
    if (n == kPcmBlockBytes) {
        PutBlock(r);
    } else if (n > 0) {
        CompleteShortBlock(r, n);
        PutBlock(r);
    } else {
        ReportReadFailure(r, n);
    }
}

void ReportTotals(const AcRun& r) {
    std::printf("AC : First bytes read: [%10.03f]\n", Seconds(r.start_time));
    std::printf("AC : Last  bytes read: [%10.03f]\n", Seconds(r.last_time));
    std::printf("AC : total bytes read: (%lu)\n", r.total);
    const double span = Seconds(r.last_time) - Seconds(r.start_time);
    std::printf("AC : Actual Audio Sampling Rate is %10.3f[Sample/Sec]\n",
                span > 0 ? static_cast<double>(r.total) / span : 0.0);
}

void CloseDevice(const AcRun& r) {
    if (r.dev >= 0 && AudioClose(r.dev) != 0) {
        std::printf("AC : Cannot close fd_audio \n");
        DR_SysLog(0, "Failure of closing the device.", kUnit, "close_device", __LINE__, 0);
    }
}

}  // namespace

int put_pcm_audio(dr_common_t* drc, const struct timeval& capture_time, const uint8_t* block, int len) {
    if (drc == nullptr || block == nullptr || len <= 0) return 0;
    if (drc->REQ_AC_CLOSE != 0) return 0;
    // The block and its time go in together, so the multiplexer finds one time per block.
    bool logged = false;
    while (DR_GetRingBufferWriteAvailable(&drc->ra_buf) < len ||
           DR_GetRingBufferWriteAvailable(&drc->ainfo_buf) < static_cast<int>(sizeof(audio_time_t))) {
        if (!logged) {
            std::printf("AC : Error :: Write Data Failed [available ring buffer is %d, req=%d]\n",
                        DR_GetRingBufferWriteAvailable(&drc->ra_buf), len);
            logged = true;
        }
        drc->AC_rabuf_W_wait++;
        dr_taskwait(kStepUs);
        if (drc->REQ_AC_CLOSE != 0) return 0;
    }
    DR_WriteRingBuffer(&drc->ra_buf, block, len);
    const audio_time_t t = {static_cast<uint32_t>(capture_time.tv_sec),
                            static_cast<uint32_t>(capture_time.tv_usec)};
    DR_WriteRingBuffer(&drc->ainfo_buf, &t, sizeof t);
    return len;
}

void* AudioCaptureThread(void* arg) {
    AcRun r(static_cast<dr_common_t*>(arg));
    pthread_setname_np(pthread_self(), "AC");
    std::printf("AC : Audio Capture Thread Start [ppid=%d tid=%ld] ###\n", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
    OpenDevice(r);
    WaitForPictures(r);
    if (ConfigureDevice(r)) {
        while (r.drc->REQ_AC_CLOSE == 0) {
            CaptureBlock(r);
            dr_taskwait(80000);
        }
    }
    ReportTotals(r);
    CloseDevice(r);
    std::printf("AC : Audio Capture Thread End [Total %lu bytes]\n", r.total);
    std::fflush(stdout);
    r.drc->AC_ALIVE = 0;
    return nullptr;
}
