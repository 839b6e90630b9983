#include "audio_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "dr_syslog.h"
#include "dr_time.h"
#include "g726_codec.h"

namespace {

constexpr const char* kUnit = "AudioDecoderThread";
constexpr long kStartPollUs = 50000;
constexpr long kRingPollUs = 10000;

// Everything one run of the sound decoder works with; owned by the thread.
struct AudioDecodeRun {
    dr_common_t* drc = nullptr;
    DrRingBuffer* abs_buf = nullptr;
    DrRingBuffer* ra_buf = nullptr;
    void* mem = nullptr;
    void* dec = nullptr;
    bool full_reported = false;   // "ra_buf full" is logged once a run
    bool code_over = false;       // the reader has ended and abs_buf is drained
    uint8_t code[kAdcCodeBlock];
    int16_t pcm[kAdcCodeBlock * 4];  // up to 4 samples a byte (2 bits each)
};

bool Closing(const dr_common_t* drc) {
    return drc->REQ_ADC_CLOSE != 0 || drc->REQ_CLOSE != 0;
}

void WaitForStart(const dr_common_t* drc) {
    while (drc->DecodeStart != 1 && !Closing(drc)) dr_taskwait(kStartPollUs);
}

// Waits until abs_buf holds `len` bytes and reads them: the count read. At the end of the code
// stream, the last piece (fewer bytes), then 0 with code_over set. 0 on a close request.
int get_bs(AudioDecodeRun& r, uint8_t* bsb, int len) {
    dr_common_t* drc = r.drc;
    for (;;) {
        if (Closing(drc)) return 0;
        const int32_t avail = DR_GetRingBufferReadAvailable(r.abs_buf);
        if (avail >= len) return DR_ReadRingBuffer(r.abs_buf, bsb, len);
        if (drc->AD_ALIVE != 1) {
            const int32_t left = DR_GetRingBufferReadAvailable(r.abs_buf);
            if (left >= len) return DR_ReadRingBuffer(r.abs_buf, bsb, len);
            if (left > 0) return DR_ReadRingBuffer(r.abs_buf, bsb, left);
            r.code_over = true;
            return 0;
        }
        dr_taskwait(kRingPollUs);
    }
}

// Writes `sample` samples into ra_buf as soon as they fit whole; gives them up on a close
// request.
void put_pcm_audio_to_RB(AudioDecodeRun& r, const int16_t* pcmb, int sample) {
    dr_common_t* drc = r.drc;
    const int32_t bytes = sample * 2;
    while (drc->REQ_ADC_CLOSE == 0) {
        if (DR_GetRingBufferWriteAvailable(r.ra_buf) >= bytes) {
            DR_WriteRingBuffer(r.ra_buf, pcmb, bytes);
            return;
        }
        // The decoder runs ahead of the output as a rule; a full ring is noted once.
        if (!r.full_reported) {
            r.full_reported = true;
            DR_SysLog(0, "Failure of writing to buffer.", kUnit, __func__, __LINE__, 0);
        }
        dr_taskwait(kRingPollUs);
        if (Closing(drc)) return;
    }
}

void Run(AudioDecodeRun& r) {
    dr_common_t* drc = r.drc;
    WaitForStart(drc);
    const int bits = drc->DemuxedAudioBitRate == 2 ? 2 : 4;
    std::printf("ADC : Start G.726 Audio Decoder Thread \n");
    r.mem = std::malloc(static_cast<size_t>(g726_dec_instance_size()));
    if (r.mem == nullptr) {
        std::printf("Cannot allocate memory for decoder instance.\n");
        DR_SysLog(0, "Failure of memory allocation.", kUnit, kUnit, __LINE__, 0);
        return;
    }
    r.dec = g726_dec_create(bits, r.mem);
    if (r.dec == nullptr) {
        std::printf("Cannot create decoder.\n");
        DR_SysLog(0, "Failure of initialization.", kUnit, kUnit, __LINE__, 0);
        return;
    }
    WaitForStart(drc);
    std::printf("ADC : Start Audio Decode\n");
    while (!Closing(drc)) {
        const int n = get_bs(r, r.code, kAdcCodeBlock);
        if (n == 0) {
            if (r.code_over) break;
            dr_taskwait(kRingPollUs);
            continue;
        }
        if (drc->VideoOnlyMode != 0) continue;
        const int samples = g726_decode(r.dec, r.code, n, r.pcm);
        if (samples < 0) {
            std::printf("ADC : Cannot decode data.\n");
            DR_SysLog(0, "Failure of decoding.", kUnit, kUnit, __LINE__, 0);
            break;
        }
        put_pcm_audio_to_RB(r, r.pcm, samples);
    }
    std::printf("ADC : End Audio Decode\n");
}

}  // namespace

void* AudioDecoderThread(void* arg) {
    pthread_setname_np(pthread_self(), "ADC");
    AudioDecodeRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    r.abs_buf = &r.drc->abs_buf;
    r.ra_buf = &r.drc->ra_buf;
    Run(r);
    if (r.dec != nullptr) g726_dec_close(r.dec);
    std::free(r.mem);
    r.drc->ADC_ALIVE = 0;
    std::printf("ADC : Audio Decoder Thread End \n");
    return nullptr;
}
