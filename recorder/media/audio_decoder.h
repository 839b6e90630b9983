// The sound decoder of playback, preview and transcode runs: decodes the G.726 code of abs_buf
// (2 or 4 bits per sample, as the recording says) into 16-bit PCM at 8000 samples per second
// in ra_buf. At the end of the recording (the reader has ended and abs_buf is drained) it
// decodes the last piece, however short, and ends.
#ifndef KAVRI_AUDIO_DECODER_H
#define KAVRI_AUDIO_DECODER_H

#include "dr_common.h"

constexpr int kAdcCodeBlock = 1600;  // G.726 bytes decoded at a time

// Thread entry; `arg` is the control record. Started with ADC_ALIVE = 1 and REQ_ADC_CLOSE = 0;
// clears ADC_ALIVE last.
void* AudioDecoderThread(void* arg);

#endif
