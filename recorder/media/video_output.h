// Helpers shared by the threads that show pictures or drive the video unit: the frame-buffer
// allocator of the unit's encoders and decoders, the display window geometry of the display
// threads, and the elapsed-time helper of their frame pacing.
#ifndef KAVRI_VIDEO_OUTPUT_H
#define KAVRI_VIDEO_OUTPUT_H

#include <cstdint>

#include "dr_common.h"

// One frame buffer: a block of StrideY x height x 3 / 2 bytes holding planar YUV 4:2:0 (I420):
// Y at the start, Cb behind it, Cr behind Cb. Addresses are the unit's (physical) ones.
struct FRAME_BUF {
    int Index;
    uintptr_t AddrY;
    uintptr_t AddrCb;
    uintptr_t AddrCr;
    int StrideY;
    int StrideC;
    uintptr_t DispY;
    uintptr_t DispCb;
    uintptr_t DispCr;
    vpu_mem_desc CurrImage;
};

// Fills the first `FrameNumber` entries of `FrameBuf` with blocks for strideY x height
// pictures. 0, or -1 after releasing every block it obtained.
int FrameBufferInit(int strideY, int height, FRAME_BUF* FrameBuf, int FrameNumber);
// Copies of the allocator for the decoder (playback) and the transcoder; the transcoder's
// makes a system-log entry with the reset flag when it fails.
int VD_FrameBufferInit(int strideY, int height, FRAME_BUF* FrameBuf, int FrameNumber);
int VT_FrameBufferInit(int strideY, int height, FRAME_BUF* FrameBuf, int FrameNumber);
// Releases the blocks of the first `FrameNumber` entries (mapping, then block).
void FrameBufferFree(FRAME_BUF* FrameBuf, int FrameNumber);
void VD_FrameBufferFree(FRAME_BUF* FrameBuf, int FrameNumber);
void VT_FrameBufferFree(FRAME_BUF* FrameBuf, int FrameNumber);
FRAME_BUF* GetFrameBuffer(int index, FRAME_BUF* FrameBuf);

// The display window of a display thread for a picture `width` x `height` (DispSize 1 for a
// preview) and the bytes of one picture.
struct DisplayGeometry {
    int left;
    int top;
    int width;
    int height;
    int frame_bytes;
};
DisplayGeometry GetDisplayGeometry(int width, int height, int disp_size);

// `reset` non-zero: remembers the time of day and returns 0. 0: the microseconds since then,
// counting only the sub-second part (intervals under one second); -1 with
// "failed to gettimeofday" when the clock cannot be read.
long GetElapsedUTime(int reset);

#endif
