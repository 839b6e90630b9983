#include "audio_output.h"

#include <cstdio>
#include <pthread.h>
#include <sched.h>

#include "board_audio.h"
#include "board_exit.h"
#include "dr_time.h"

namespace {

constexpr long kStartPollUs = 100000;
constexpr long kPartialWaitUs = 10000;
constexpr long kNothingTakenWaitUs = 400000;
constexpr long kEmptyPollUs = 10000;

// Everything one run of the sound output works with; owned by the thread.
struct AudioOutputRun {
    dr_common_t* drc = nullptr;
    DrRingBuffer* ra_buf = nullptr;
    int fd_audio = -1;
    uint8_t pcm[kAoPreBuffer];
};

bool Closing(const dr_common_t* drc) {
    return drc->REQ_AO_CLOSE != 0 || drc->REQ_CLOSE != 0;
}

// Writes `length` PCM bytes to the device; a failed write drops the rest of the piece.
void put_pcm_audio(AudioOutputRun& r, const uint8_t* pcmb, int length) {
    dr_common_t* drc = r.drc;
    while (length > 0) {
        if (Closing(drc)) return;
        const int n = AudioWrite(r.fd_audio, pcmb, static_cast<size_t>(length));
        if (n == length) return;
        if (n < 0) return;
        if (n == 0) {
            dr_usleep(kNothingTakenWaitUs);
            sched_yield();
            continue;
        }
        pcmb += n;
        length -= n;
        dr_usleep(kPartialWaitUs);
        sched_yield();
        if (drc->REQ_AO_CLOSE != 0) return;
    }
}

// The sound is over: the decoder has ended and left nothing to play.
bool SoundOver(AudioOutputRun& r) {
    return r.drc->ADC_ALIVE == 0 && DR_GetRingBufferReadAvailable(r.ra_buf) == 0;
}

void Play(AudioOutputRun& r) {
    dr_common_t* drc = r.drc;
    while (drc->DecodeStart != 1 && !Closing(drc) && drc->REQ_ADC_CLOSE == 0) {
        dr_usleep(kStartPollUs);
        sched_yield();
    }
    std::printf("AO : Wait until data for 0.5sec\n");
    // A recording with less than a second of sound plays what there is once it is decoded.
    while (DR_GetRingBufferReadAvailable(r.ra_buf) < kAoPreBuffer && !Closing(drc) && drc->ADC_ALIVE == 1) {
        dr_usleep(kStartPollUs);
        sched_yield();
    }
    std::printf("AO : Got data for 1sec\n");
    // Nothing is opened for a run that is closing.
    if (Closing(drc)) return;
    const int pre = DR_ReadRingBuffer(r.ra_buf, r.pcm, kAoPreBuffer);

    r.fd_audio = AudioOpen(kAudioDevicePath);
    if (r.fd_audio < 0) BoardExit(1);
    std::printf("AO : Open %s \n", kAudioDevicePath);
    const wave_config cfg = {0, 1, 8000, 16};
    if (AudioConfigure(r.fd_audio, cfg) < 0) {
        std::printf("error in IOCTL_SSI_CONFIGURE_SSI ioctl\n");
        return;
    }
    if (drc->VideoOnlyMode == 0) put_pcm_audio(r, r.pcm, pre);
    std::printf("AO : Start Audio Output[ReadSize = %d]\n", pre);
    while (!Closing(drc)) {
        const int32_t avail = DR_GetRingBufferReadAvailable(r.ra_buf);
        // The decoder writes whole pieces; less than one is the recording's last sound.
        if (avail >= kAoPiece || (avail > 0 && drc->ADC_ALIVE == 0)) {
            const int n = DR_ReadRingBuffer(r.ra_buf, r.pcm, kAoPiece);
            if (drc->VideoOnlyMode == 0) put_pcm_audio(r, r.pcm, n);
        } else if (SoundOver(r)) {
            return;
        } else {
            sched_yield();
            dr_taskwait(kEmptyPollUs);
        }
    }
}

}  // namespace

void* AudioOutputThread(void* arg) {
    pthread_setname_np(pthread_self(), "AO");
    AudioOutputRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    r.ra_buf = &r.drc->ra_buf;
    std::printf("AO : Start Audio Output Thread \n");
    Play(r);
    std::printf("AO : End Audio Decode\n");
    if (r.fd_audio >= 0) {
        if (AudioClose(r.fd_audio) < 0) BoardExit(1);
        r.fd_audio = -1;
    }
    r.drc->AO_ALIVE = 0;
    std::printf("AO : Audio Output Thread End \n");
    return nullptr;
}
