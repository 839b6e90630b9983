/*
 * Runs the recording's sound encoder as a thread over the control record. It polls ra_buf for a
 * whole 1600-byte PCM block and abs_buf for 400 bytes of room. Only when both are there does it
 * read the block, turn its bytes into samples, encode them with a G.726 encoder made for 4 bits
 * per sample and write the codes through put_bs. The encoder and its memory are made once per
 * thread and freed when the loop ends on REQ_AE_CLOSE or a failed encode, and clearing AE_ALIVE is
 * the last step.
 */
#include "audio_encoder.h"

#include <cstdio>
#include <pthread.h>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

#include "audio_capture.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "g726_codec.h"

namespace {

constexpr const char* kUnit = "AudioEncoderThread";

// Shared by put_bs and the encoder loop and never reset, so a full abs_buf is reported at most
// once in the whole process, not once per run.
bool g_full_reported = false;  // once per process

void ReportFull() {
    if (g_full_reported) return;
    g_full_reported = true;
    std::printf("AE : #### ABS is FULL !! ###\n");
    DR_SysLog(0, "Failure of writing to buffer.", kUnit, "put_bs", __LINE__, 0);
}

}  // namespace

int put_bs(dr_common_t* drc, const uint8_t* codes, int len) {
    // A close request makes the put write nothing, even when the ring has room.
    if (drc == nullptr || drc->REQ_AE_CLOSE != 0) return 0;
    if (DR_GetRingBufferWriteAvailable(&drc->abs_buf) >= len) {
        return DR_WriteRingBuffer(&drc->abs_buf, codes, len);
    }
    ReportFull();
    return 0;
}

void* AudioEncoderThread(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    pthread_setname_np(pthread_self(), "AE");
    std::printf("AE : Audio Encoder Thread Start [ppid=%d tid=%ld] ###\n", static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));

    void* mem = std::malloc(static_cast<size_t>(g726_enc_instance_size()));
    if (mem == nullptr) {
        DR_SysLog(0, "Failure of memory allocation.", kUnit, kUnit, __LINE__, 0);
        drc->AE_ALIVE = 0;
        return nullptr;
    }
    void* enc = g726_enc_create(4, mem);
    if (enc == nullptr) {
        std::free(mem);
        DR_SysLog(0, "Failure of initialization.", kUnit, kUnit, __LINE__, 0);
        drc->AE_ALIVE = 0;
        return nullptr;
    }

    uint8_t pcm_bytes[kPcmBlockBytes];
    int16_t pcm[kPcmBlockBytes / 2];
    uint8_t codes[kG726BlockBytes];
    bool failed = false;
    while (drc->REQ_AE_CLOSE == 0) {
        if (DR_GetRingBufferReadAvailable(&drc->ra_buf) < kPcmBlockBytes) {
            dr_taskwait(200000);
            drc->AE_rabuf_R_wait++;
            continue;
        }
        if (DR_GetRingBufferWriteAvailable(&drc->abs_buf) < kG726BlockBytes) {
            // The block waits in ra_buf until its codes have room.
            ReportFull();
            drc->AE_absbuf_W_wait++;
            dr_taskwait(50000);
            continue;
        }
        DR_ReadRingBuffer(&drc->ra_buf, pcm_bytes, kPcmBlockBytes);
        for (int i = 0; i < kPcmBlockBytes / 2; ++i) {
            // Low byte first: the bytes 0x34 then 0x12 make the sample 0x1234.
            pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm_bytes[2 * i]) |
                                          static_cast<uint16_t>(pcm_bytes[2 * i + 1]) << 8);
        }
        const int n = g726_encode(enc, pcm, kPcmBlockBytes / 2, codes);
        if (n < 0) {
            failed = true;
            break;
        }
        put_bs(drc, codes, n);
        dr_taskwait(50000);
    }

    g726_enc_close(enc);
    std::free(mem);
    if (failed) DR_SysLog(0, "Failure of encoding.", kUnit, kUnit, __LINE__, 0);
    std::fflush(stdout);
    drc->AE_ALIVE = 0;
    return nullptr;
}
