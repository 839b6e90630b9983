// The AMR encoding thread of a conversion run with sound: the PCM that the sound decoder
// writes into ra_buf (8000 samples a second, mono, 16 bits) encoded at 12.2 kbit/s in blocks
// of 200 ms; the 32-byte frames go into tabs_buf for the 3GP writer. A block waits for room in
// tabs_buf rather than being dropped, so that the writer's 20 ms a frame stays in step. Once
// the sound decoder has ended, the part block left is encoded too and the thread ends.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <vector>

#include "amr_codec.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "dr_common.h"
#include "mobile_threads.h"

namespace {

constexpr int kBlockBytes = 3200;  // 1600 samples, 10 frames
constexpr int kFramesPerBlock = kBlockBytes / 2 / kAmrFrameSamples;
constexpr long kWaitUs = 30000;
constexpr long kFullWaitUs = 10000;

// Everything one run of the encoder works with; owned by the thread.
struct AmrRun {
    dr_common_t* drc = nullptr;
    DrRingBuffer* ra_buf = nullptr;
    DrRingBuffer* tabs_buf = nullptr;
    std::vector<uint8_t> instance;
    amr_encoder enc = nullptr;
    int blocks = 0;
    int16_t pcm[kBlockBytes / 2] = {};
    uint8_t out[kFramesPerBlock * kAmrFrameBytes] = {};
};

// The full-ring message appears once in the life of the process.
std::atomic<bool>& FullReported() {
    static std::atomic<bool> reported{false};
    return reported;
}

void Log(const char* entry, int line) { DR_SysLog(0, entry, "AmrAudioEncoder", "AmrAudioEncoderThread", line, 0); }

// Writes the block's frames into tabs_buf whole, waiting for room; the count written, 0 when
// the thread is closed first.
int amr_put_bs(AmrRun& r, const uint8_t* bsb, int len) {
    bool logged = false;
    for (;;) {
        if (r.drc->REQ_ATE_CLOSE != 0) return 0;
        if (DR_GetRingBufferWriteAvailable(r.tabs_buf) >= len) return DR_WriteRingBuffer(r.tabs_buf, bsb, len);
        if (!logged) {
            logged = true;
            if (!FullReported().exchange(true)) std::printf("AMR : #### ABS is FULL !! ###\n");
        }
        dr_taskwait(kFullWaitUs);
    }
}

// Encodes `bytes` of PCM in r.pcm (the last frame filled up with silence) and hands the
// frames over. false when a frame cannot be encoded.
bool EncodeAndPut(AmrRun& r, int bytes) {
    const int samples = bytes / 2;
    const int frames = (samples + kAmrFrameSamples - 1) / kAmrFrameSamples;
    std::fill(r.pcm + samples, r.pcm + frames * kAmrFrameSamples, int16_t{0});
    for (int i = 0; i < frames; ++i) {
        if (amr_encode(r.enc, r.pcm + i * kAmrFrameSamples, r.out + i * kAmrFrameBytes) != kAmrFrameBytes) {
            std::printf("AMR : Cannot encode data.\n");
            Log("Failure of encoding.", __LINE__);
            return false;
        }
    }
    amr_put_bs(r, r.out, frames * kAmrFrameBytes);
    return true;
}

void Loop(AmrRun& r) {
    dr_common_t* drc = r.drc;
    while (drc->REQ_ATE_CLOSE == 0) {
        if (DR_GetRingBufferReadAvailable(r.ra_buf) < kBlockBytes) {
            if (drc->ADC_ALIVE == 0) {
                // The sound decoder has ended: what it left is the end of the sound, encoded
                // to the last frame (filled up with silence); nothing more comes and the
                // thread ends, which tells the 3GP writer that the sound is complete.
                int left = DR_GetRingBufferReadAvailable(r.ra_buf);
                if (left >= kBlockBytes) continue;
                left -= left % 2;
                if (left > 0 && DR_ReadRingBuffer(r.ra_buf, r.pcm, left) == left) EncodeAndPut(r, left);
                return;
            }
            dr_taskwait(kWaitUs);
            dr_taskwait(kWaitUs);
            continue;
        }
        const int got = DR_ReadRingBuffer(r.ra_buf, r.pcm, kBlockBytes);
        ++r.blocks;
        if (got < 2) {
            dr_taskwait(kWaitUs);
            continue;
        }
        if (!EncodeAndPut(r, got)) return;
        dr_taskwait(kWaitUs);
    }
}

}  // namespace

void* AmrAudioEncoderThread(void* arg) {
    pthread_setname_np(pthread_self(), "AMR");
    AmrRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    dr_common_t* drc = r.drc;
    r.ra_buf = &drc->ra_buf;
    r.tabs_buf = &drc->tabs_buf;
    std::printf("AMR : Start AMR Encoder Thread\n");
    r.instance.assign(amr_enc_instance_size(), 0);
    r.enc = amr_enc_create(r.instance.data());
    if (r.enc == nullptr) {
        std::printf("AMR : Cannot create encoder.\n");
        Log("Failure of initialization.", __LINE__);
    } else {
        std::printf("AMR : Into Main Loop\n");
        Loop(r);
        amr_enc_close(r.enc);
        std::printf("AMR : Finish AMR Encoder Thread\n");
    }
    std::printf("AMR : ### AMR Audio Encoder Thread End ###\n");
    drc->ATE_ALIVE = 0;
    return nullptr;
}
