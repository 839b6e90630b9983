// Sound encoder of a recording run: takes the 1600-byte PCM blocks from `ra_buf`, encodes each
// as G.726 at 4 bits per sample (400 bytes, 32 kbit/s) and puts the codes into `abs_buf` for the
// multiplexer. A block is taken only when its codes have room, so no block is ever lost between
// the capture and the multiplexer and each capture time in `ainfo_buf` stays with its codes.
#ifndef KAVRI_AUDIO_ENCODER_H
#define KAVRI_AUDIO_ENCODER_H

#include <cstdint>

#include "dr_common.h"

constexpr int kG726BlockBytes = 400;  // one PCM block at 4 bits per sample

// Thread entry; `arg` is the control record. Started by the codec manager in record mode with
// AE_ALIVE = 1; ends on REQ_AE_CLOSE (or an encoding failure), clearing AE_ALIVE last.
void* AudioEncoderThread(void* arg);

// Puts encoded bytes into the record's `abs_buf`: the count written; 0 when the encoder is asked to close or
// the ring lacks room (the codes are then lost, which is logged once).
int put_bs(dr_common_t* drc, const uint8_t* codes, int len);

#endif
