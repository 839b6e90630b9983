// The video decoder of playback and preview runs: feeds the H.264 bytes of vbs_buf to the video
// unit's decoder and writes every picture it shows, as planar YUV 4:2:0 of the picture size
// rounded up to whole macroblocks, into rv_buf for the display manager.
#ifndef KAVRI_VIDEO_DECODER_H
#define KAVRI_VIDEO_DECODER_H

#include <cstdint>

#include "dr_common.h"

// Pictures decoded before the display manager may start.
constexpr int kVdPicturesBeforeStart = 7;
// Largest picture the display shows.
constexpr int kVdMaxWidth = 720;
constexpr int kVdMaxHeight = 576;

// Thread entry; `arg` is the control record. Started with VD_ALIVE = 1 and REQ_VD_CLOSE = 0;
// ends by itself at the end of the stream, on a failure or on a close request, clearing
// VD_ALIVE last.
void* VideoDecoderThread(void* arg);

// Whether a picture of `width` x `height` (rounded up to 16 each) can be played: within the
// display's sizes, and kVdPicturesBeforeStart of them fit into a ring of `ring_bytes`.
bool PlayablePictureSize(int width, int height, int32_t ring_bytes);

#endif
