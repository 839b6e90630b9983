// Sound capture of a recording run: reads 16-bit mono samples at 8000 per second from the serial
// audio interface in blocks of 1600 bytes (100 ms) and hands each block to the sound encoder in
// `ra_buf`, with the block's capture time (8 bytes) in `ainfo_buf` for the multiplexer. A block
// and its time always travel together: both go in, or neither.
#ifndef KAVRI_AUDIO_CAPTURE_H
#define KAVRI_AUDIO_CAPTURE_H

#include <cstdint>
#include <sys/time.h>

#include "dr_common.h"

constexpr int kPcmBlockBytes = 1600;  // 800 samples, 100 ms

// A capture time as `ainfo_buf` carries it: seconds and microseconds, 32 bits each.
struct audio_time_t {
    uint32_t tv_sec;
    uint32_t tv_usec;
};
static_assert(sizeof(audio_time_t) == 8, "a sound capture time is 8 bytes on every build");

// Thread entry; `arg` is the control record. Started by the codec manager in record mode with
// AC_ALIVE = 1; ends on REQ_AC_CLOSE, clearing AC_ALIVE last.
void* AudioCaptureThread(void* arg);

// Puts one PCM block and its capture time into the record's rings, waiting while they lack
// room. `len` bytes when put, 0 when the close request came first (nothing was put).
int put_pcm_audio(dr_common_t* drc, const struct timeval& capture_time, const uint8_t* block, int len);

#endif
