// The capture-and-encode thread: the video producer of a recording run. It captures the camera
// picture, numbers every capture by its time stamp on a 30-per-second scale, drops captures to
// hold the encoding rate, burns the texts in, encodes H.264 on the video unit and hands every
// coded picture to the recording multiplexer: its bytes in `vbs_buf` and one `video_info_t` in
// `vinfo_buf`. Every `gop` pictures it forces a key picture preceded by both parameter sets.
// Its steps (`CalcCapFrameNumAndRate` numbering a capture, `copy_cap_image` taking it,
// `ProcessVBS` handing an encoder output on) work on the thread's own state.
#ifndef KAVRI_VIDEO_CAPTURE_ENCODER_H
#define KAVRI_VIDEO_CAPTURE_ENCODER_H

#include <cstdint>
#include <sys/time.h>

#include "dr_common.h"

// One coded picture as `vinfo_buf` carries it: 24 bytes, unsigned 32-bit little-endian words.
struct video_info_t {
    uint32_t KeyFrame;       // 1 intra (key) picture, 0 predicted
    uint32_t DataLength;     // bytes in vbs_buf for this picture, headers before it included
    uint32_t FrameTime;      // capture frame number: 0 first, then floor(30 t) + 1
    uint32_t Reserved;       // 0
    struct {
        uint32_t tv_sec;
        uint32_t tv_usec;
    } CaptureTime;           // the capture's time stamp
};
static_assert(sizeof(video_info_t) == 24, "a picture record is 24 bytes on every build");

// Header markers given to ProcessVBS in place of a picture type.
constexpr uint32_t kVbsMarkerSps = 0xF0000001u;
constexpr uint32_t kVbsMarkerPps = 0xF0000002u;

// Thread entry; `arg` is the control record. Started by the codec manager in record mode with
// VCE_ALIVE = 1; ends on REQ_VCE_CLOSE (or a failure), clearing VCE_ALIVE last.
void* VideoCaptureEncoderThread(void* arg);

// Switches the video power off ("3\n" to the power driver): 0, or -1 when it cannot be opened.
int set_voff();

#endif
