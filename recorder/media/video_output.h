// Helpers shared by the threads that show pictures or drive the video unit: the frame-buffer
// allocator of the unit's encoders and decoders, the display state of the two display threads
// (the playback display manager and the live monitor's display thread) with their window
// geometry, the framebuffer set-up that lets the video show through the graphics plane, the
// set-up of the video output device.
#ifndef KAVRI_VIDEO_OUTPUT_H
#define KAVRI_VIDEO_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "board_vout.h"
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

// One mapped output buffer.
struct testbuffer {
    unsigned char* start;
    size_t offset;
    unsigned int length;
};

constexpr int kMaxOutputBuffers = 5;      // output buffers a display thread keeps
constexpr int kOutputBuffersAsked = 4;    // output buffers it asks the driver for
constexpr int kDefaultFramePeriodUs = 33333;
constexpr uint32_t kFramebufferColorKey = 0x080808;

// The display state of one display thread. Handles are -1 when not open.
struct DisplayState {
    int g_output;
    int g_in_width;
    int g_in_height;
    uint32_t g_in_fmt;
    int g_display_left;
    int g_display_top;
    int g_display_width;
    int g_display_height;
    int g_rotate;
    int g_overlay;
    int g_extra_pixel;
    int g_num_buffers;        // buffers granted by the driver (at most kMaxOutputBuffers kept)
    int g_frame_size;         // bytes of one picture as the driver computes it
    testbuffer buffers[kMaxOutputBuffers];
    int fd_v4l;               // video output device
    int fd_fb;                // framebuffer device
    unsigned char* fb0;       // the mapped framebuffer (stays mapped until the thread ends)
    size_t screen_size;
    int g_frame_period;       // microseconds per frame
};

// The display manager's (playback, preview) and the monitor display thread's state. Only one
// display thread exists at a time; each uses its own.
DisplayState& PlaybackDisplay();
DisplayState& MonitorDisplay();

// Resets `st` (nothing open, no buffers, 33,333 us a frame) and sets the picture size
// width x height ("YU12"), output 0, no rotation, overlay, and the display window of
// GetDisplayGeometry.
void SetDisplayState(DisplayState& st, int width, int height, int disp_size);

// Framebuffer set-up of the display manager (fb_setup) and of the monitor display (fb_setup1):
// finds the framebuffer of the output, fits the display window to the screen, makes the
// graphics plane opaque with the colour key 0x080808, maps the screen into `fb0` and paints the
// display window in the key colour so that the video shows through it. Closes the device again
// (`fd_fb` is -1 afterwards). 0, or -1 on a failure, with nothing left open or mapped. A plane
// that refuses the global alpha or the colour key is closed unpainted and unmapped, and the
// result is 0: the run goes on.
int fb_setup();
int fb_setup1();

// Opens the video output device into `st.fd_v4l` and sets it up for the display window:
// output, crop capability, crop, rotation, overlay. 0, or -1 after logging the failure (with a
// system-log entry when `system_log`); the device stays open then (`fd_v4l`), for the thread
// to close.
int OpenDisplayOutput(DisplayState& st, bool system_log);

// Picture format and buffer request on the open output device of the display manager
// (dr_mxc_v4l_output_setup, with a system-log entry for each failure) and of the monitor
// display (dr_mxc_v4l_dispout_setup): sets `g_num_buffers` and `g_frame_size`; `fmt` (may be
// nullptr) receives the format the driver took. 0 or -1.
int dr_mxc_v4l_output_setup(VoutFormat* fmt);
int dr_mxc_v4l_dispout_setup(VoutFormat* fmt);

// Unmaps the first `*mapped` output buffers of `st` (a failure printed as "<who> : munmap
// failed ret=%d") and sets `*mapped` to 0.
void UnmapOutputBuffers(DisplayState& st, int* mapped, const char* who);

#endif
