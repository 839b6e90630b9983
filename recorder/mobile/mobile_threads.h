// The threads of a transcode run, which the codec manager starts after the recording reader and
// the sound decoder. Each receives the control record as its argument, ends when its own close
// request is set, and clears its own alive flag as its last act.
#ifndef KAVRI_MOBILE_THREADS_H
#define KAVRI_MOBILE_THREADS_H

#include <cstddef>
#include <cstdint>

void* VideoTranscoderThread(void* arg);  // (REQ_VT_CLOSE, VT_ALIVE)
void* TransMuxThread(void* arg);         // 3GP writer (REQ_3GP_CLOSE, TGP_ALIVE)
void* AmrAudioEncoderThread(void* arg);  // (REQ_ATE_CLOSE, ATE_ALIVE)

// The sample bytes the 3GP writer holds in memory before it moves them to the card (4 MiB;
// 0 restores that). Tests lower it to see the pieces.
void TransMuxSetImagePiece(size_t bytes);

// How long the sound chain may stand still before the 3GP writer counts it as having nothing
// more (3 s of board time; 0 restores that). Tests lengthen it so that their own steps cannot
// outlast it.
void TransMuxSetAudioStall(int64_t board_us);

#endif
