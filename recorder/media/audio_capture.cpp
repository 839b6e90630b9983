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
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    pthread_setname_np(pthread_self(), "AC");
    std::printf("AC : Audio Capture Thread Start [ppid=%d tid=%ld] ###\n", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));

    std::vector<uint8_t> buffer(32 * 1024, 0);
    uint8_t* const block = buffer.data();
    struct timeval capture_time = {};  // time of the block being read
    unsigned long total = 0;
    struct timeval start_time = {};
    struct timeval last_time = {};
    bool first = true;
    bool timed_out_before = false;

    const int dev = AudioOpen(kAudioDevicePath);
    if (dev < 0) {
        drc->HW_Error = 1;
        DR_SysLog(0, "Failure of opening the device.", kUnit, "open_device", __LINE__, 0);
    }

    while (drc->CaptureStart == 0 && drc->REQ_AC_CLOSE == 0) dr_taskwait(100000);

    const wave_config cfg = {0, 1, 8000, 16};
    if (dev < 0 || AudioConfigure(dev, cfg) < 0) {
        std::printf("error in IOCTL_SSI_CONFIGURE_SSI ioctl\n");
        DR_SysLog(0, "Failure of device initialization.", kUnit, kUnit, __LINE__, 0);
    } else {
        while (drc->REQ_AC_CLOSE == 0) {
            const int n = ReadSamples(dev, block, kPcmBlockBytes);
            if (n > 0) {
                AudioGetBlockTime(dev, &capture_time);
                total += static_cast<unsigned long>(n);
                last_time = capture_time;
                if (first) {
                    first = false;
                    start_time = capture_time;
                    std::printf("AC : Audio Capture Start [%10.03f]\n", Seconds(start_time));
                    drc->AudioRecStartTime = start_time;
                }
            }
            if (n == kPcmBlockBytes) {
                if (drc->audio_mute != 0) std::memset(block, 0, kPcmBlockBytes);
                put_pcm_audio(drc, capture_time, block, kPcmBlockBytes);
            } else if (n > 0) {
                // A short block: the rest follows in a second read. What stays missing is
                // recorded as silence, so that the block keeps its 100 ms and its time, and the
                // sound after it stays in step with the pictures.
                dr_taskwait(100000);
                int rest = ReadSamples(dev, block + n, kPcmBlockBytes - n);
                if (rest < 0) rest = 0;
                total += static_cast<unsigned long>(rest);
                if (n + rest < kPcmBlockBytes) {
                    std::printf("AC : Error First Read Data = %d [%d]\n", n, n + rest);
                    std::memset(block + n + rest, 0, static_cast<size_t>(kPcmBlockBytes - n - rest));
                }
                if (drc->audio_mute != 0) std::memset(block, 0, kPcmBlockBytes);
                put_pcm_audio(drc, capture_time, block, kPcmBlockBytes);
            } else {
                const int err = -n;
                if (err == EINTR) {
                    std::printf("AC : read() failes [EINTR]\n");
                    DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
                } else if (err == ETIMEDOUT) {
                    std::printf("AC : read() failes [ETIMEDOUT]\n");
                    mxc_ssi_timedout lost = {};
                    if (AudioGetLostTime(dev, &lost) == 0) {
                        std::printf("AC : Get Lost Time :: count = %d losttime=%10.60f\n", lost.count,
                                    Seconds(lost.losttime));
                    } else {
                        std::printf("AC : Error :: Get Lost Time Failed\n");
                    }
                    if (!timed_out_before) {
                        timed_out_before = true;
                        DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
                    }
                }
                std::printf("AC : read() failes [ret=%d errono=%d]\n", n < 0 ? -1 : n, err);
                DR_SysLog(0, "Failure of reading data.", kUnit, kUnit, __LINE__, 0);
                dr_taskwait(10000);
            }
            dr_taskwait(80000);
        }
    }

    std::printf("AC : First bytes read: [%10.03f]\n", Seconds(start_time));
    std::printf("AC : Last  bytes read: [%10.03f]\n", Seconds(last_time));
    std::printf("AC : total bytes read: (%lu)\n", total);
    const double span = Seconds(last_time) - Seconds(start_time);
    std::printf("AC : Actual Audio Sampling Rate is %10.3f[Sample/Sec]\n",
                span > 0 ? static_cast<double>(total) / span : 0.0);
    if (dev >= 0 && AudioClose(dev) != 0) {
        std::printf("AC : Cannot close fd_audio \n");
        DR_SysLog(0, "Failure of closing the device.", kUnit, "close_device", __LINE__, 0);
    }
    std::printf("AC : Audio Capture Thread End [Total %lu bytes]\n", total);
    std::fflush(stdout);
    drc->AC_ALIVE = 0;
    return nullptr;
}
