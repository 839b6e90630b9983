// The sound output of playback and preview runs: after a one-second pre-buffer, plays the PCM
// of ra_buf on the serial audio interface ("/dev/mxc_ssi_audio1") in 100 ms pieces; the
// device's blocking writes set the pace. When the decoder has ended and ra_buf is drained the
// sound is over and the thread ends. A device that cannot be opened or closed ends the
// program with status 1.
#ifndef KAVRI_AUDIO_OUTPUT_H
#define KAVRI_AUDIO_OUTPUT_H

#include "dr_common.h"

constexpr int kAoPiece = 1600;        // bytes played at a time (100 ms)
constexpr int kAoPreBuffer = 16000;   // bytes gathered before playing starts (1 s)

// Thread entry; `arg` is the control record. Started with AO_ALIVE = 1 and REQ_AO_CLOSE = 0;
// clears AO_ALIVE last.
void* AudioOutputThread(void* arg);

#endif
