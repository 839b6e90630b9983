// Video output: the requests Kavri's display threads make on the video output device
// ("/dev/v4l/video16", the plane below the graphics that shows YUV pictures), as a small
// interface of our own. Every call returns 0 (or a count) on success and a negated error
// number on failure, as the device's requests fail.
//
// This implementation is the simulated output of a simulated board, in memory; the board's own
// (its Video4Linux2 output driver) is not part of the PC build. The simulated output:
// - is one device at "/dev/v4l/video16" on a 640 x 480 screen, present unless
//   <root>/sim/vout/absent exists;
// - takes planar YUV 4:2:0 ("YU12") pictures of even sizes from 16 x 16 to 720 x 576, one
//   picture per buffer, bytes per line = width;
// - grants up to 8 memory-mapped buffers;
// - owns a buffer from the moment it is queued: it takes the picture then, keeps it in its
//   journal (VoutSimFrames, the last 64 pictures) and, when <root>/sim/vout/dump exists, appends it to
//   <root>/sim/vout/frames.y4m and a line to <root>/sim/vout/frames.csv
//   ("frame,buffer,tv_sec,tv_usec,stamp_us,queued_us": the buffer's time stamp as given, the
//   same in microseconds, and the board wall clock when it was queued); both files are
//   started afresh by the first picture queued after buffers were requested;
// - while <root>/sim/vout/screen exists, keeps the picture on the screen now in
//   <root>/sim/vout/screen.y4m (one picture; its header names the window it is shown in,
//   "XWINDOW=left,top,width,height"), replaced at most five times a second of board time;
// - hands buffers back in the order they were queued, once the stream is on and the board wall
//   clock has reached the buffer's time stamp (a dequeue waits for that, at most one second of
//   board time); a dequeue with no buffer queued or the stream off is refused (-EINVAL).
// Faults a test can set with files in <root>/sim/vout/: "absent" (the device does not exist)
// and "refuse_<request>" (that request is refused with -EINVAL; a refused "mmap" maps
// nothing), <request> one of s_output, cropcap, s_crop, s_ctrl, s_fbuf, s_fmt, g_fmt,
// reqbufs, querybuf, mmap, qbuf, dqbuf, streamon, streamoff.
#ifndef KAVRI_BOARD_VOUT_H
#define KAVRI_BOARD_VOUT_H

#include <cstdint>
#include <sys/time.h>
#include <vector>

constexpr const char* kVideoOutputDevicePath = "/dev/v4l/video16";

// Four-character code of planar YUV 4:2:0 (Y, then U, then V).
constexpr uint32_t kVoutFourccYU12 = 'Y' | ('U' << 8) | ('1' << 16) | ('2' << 24);

// Frame-buffer flags of the output: the picture is the primary plane or an overlay.
constexpr uint32_t kVoutFbufPrimary = 1;
constexpr uint32_t kVoutFbufOverlay = 2;

enum class VoutControl {
    kRotation,   // the driver's first private control (0 = none)
};

struct VoutRect {
    int left;
    int top;
    int width;
    int height;
};

struct VoutFormat {
    uint32_t width;
    uint32_t height;
    uint32_t fourcc;
    uint32_t bytes_per_line;
    uint32_t image_size;
};

struct VoutBufferInfo {
    uint32_t offset;   // where the buffer is mapped from
    uint32_t length;   // bytes
};

// -ENOENT when the path is not the output device (or the device is absent); otherwise a
// handle (0 or more).
int VoutOpen(const char* board_path);
int VoutClose(int vout);

// Selects the output (the simulated board has output 0 only).
int VoutSetOutput(int vout, int output);
// The area pictures can be shown in (the screen).
int VoutCropCapability(int vout, VoutRect* bounds);
// Sets the window on the screen the picture is scaled into; it must lie within the screen.
int VoutSetCrop(int vout, const VoutRect& window);
int VoutSetControl(int vout, VoutControl control, int value);
int VoutSetFrameBuffer(int vout, uint32_t capability, uint32_t flags);
// Sets the picture format; the driver fills in bytes per line and image size.
int VoutSetFormat(int vout, const VoutFormat& format);
int VoutGetFormat(int vout, VoutFormat* format);

// Asks for `count` memory-mapped buffers (0 releases them); the number granted.
int VoutRequestBuffers(int vout, int count);
int VoutQueryBuffer(int vout, int index, VoutBufferInfo* info);
// Maps the buffer at `offset`; nullptr when it cannot be mapped.
void* VoutMap(int vout, uint32_t offset, uint32_t length);
int VoutUnmap(int vout, void* start, uint32_t length);

// Hands a filled buffer to the driver, to be shown at `timestamp`.
int VoutQueue(int vout, int index, const struct timeval& timestamp);
// Takes back the buffer shown longest ago, waiting until it has been shown.
int VoutDequeue(int vout, int* index);
int VoutStreamOn(int vout);
int VoutStreamOff(int vout);

// ---- The simulated output, for tests and tools ---------------------------------------------

// One queued picture.
struct VoutSimFrame {
    uint32_t number;              // pictures queued before it since buffers were requested
    int buffer;
    struct timeval timestamp;     // as given
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> picture; // width * height * 3 / 2 bytes
};

// What was set on the output device opened last (also after it was closed).
struct VoutSimState {
    bool open;
    int output;
    VoutRect crop;
    int rotation;
    uint32_t fbuf_flags;
    VoutFormat format;
    int buffers;
    bool streaming;
};

// The pictures queued since buffers were last requested, in queue order (the last 64).
std::vector<VoutSimFrame> VoutSimFrames();
VoutSimState VoutSimLastState();

// A capture device's overlay puts its picture (planar YUV 4:2:0, width x height) on the video
// plane, in `window` of the screen: kept as the picture on the screen (screen.y4m, above).
void VoutSimShowOverlay(const uint8_t* picture, uint32_t width, uint32_t height, const VoutRect& window);

#endif
