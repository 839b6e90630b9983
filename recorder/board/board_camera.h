// Camera capture: the requests Kavri's capture threads make on the camera's capture device
// ("/dev/v4l/video0"), as a small interface of our own. Every call returns 0 (or a count) on
// success and a negated error number on failure, as the device's requests fail.
//
// This implementation is the simulated camera of a simulated board; the board's own (its
// Video4Linux2 driver) is not part of the PC build. The simulated camera:
// - is one device at "/dev/v4l/video0", present unless <root>/sim/camera/absent exists;
// - captures planar YUV 4:2:0 ("YU12") at the size set, one frame per frame period (1/30 s
//   until a period is set) of board time; a frame is made when the capture thread asks for one
//   and one is due, so a slow reader loses frames as with a real camera (the sequence number
//   jumps); CamWaitReady sleeps until the next frame is due;
// - stamps each frame with the board wall clock (board_wallclock.h) of the instant it was due;
// - draws a moving picture with the frame's sequence number in it: in four-camera mode
//   ("/proc/driver/camera/video_mode" beginning "4:") four quadrants that differ in colour and
//   in the camera number they show, otherwise the full picture as the selected camera;
// - applies the vertical flip and horizontal mirror controls to what it captures;
// - while the overlay is on, shows what it captures on the simulated video plane
//   (VoutSimShowOverlay, board_vout.h);
// - owns a buffer from the moment it is queued: its bytes are overwritten at once, as a
//   driver filling it would.
// Faults a test can set with files in <root>/sim/camera/: "absent" (the device does not
// exist), "stall" (no frame comes), "eio" (taking a frame fails with EIO), "backward" (the next
// frame's stamp lies one second before the previous one; the file is taken when used).
#ifndef KAVRI_BOARD_CAMERA_H
#define KAVRI_BOARD_CAMERA_H

#include <cstdint>
#include <sys/time.h>

constexpr const char* kCameraDevicePath = "/dev/v4l/video0";

// Four-character code of planar YUV 4:2:0 (Y, then U, then V).
constexpr uint32_t kCamFourccYU12 = 'Y' | ('U' << 8) | ('1' << 16) | ('2' << 24);

// Capability bits.
constexpr uint32_t kCamCapCapture = 1u << 0;
constexpr uint32_t kCamCapOverlay = 1u << 1;
constexpr uint32_t kCamCapStreaming = 1u << 2;

// Controls.
enum class CamControl {
    kVFlip,         // 1 = picture upside down
    kHFlip,         // 1 = picture mirrored
    kRotation,      // the driver's first private control (0 = none)
    kOverlayKick,   // the driver's second private control, written while the overlay starts
};

struct CamFormat {
    uint32_t width;
    uint32_t height;
    uint32_t fourcc;
    uint32_t bytes_per_line;
    uint32_t image_size;
};

struct CamBufferInfo {
    uint32_t offset;   // where the buffer is mapped from
    uint32_t length;   // bytes
};

// A filled buffer taken from the device.
struct CamFrame {
    int index;              // which buffer
    uint32_t bytes_used;
    uint32_t sequence;      // frame number since streaming began
    struct timeval timestamp;
};

struct CamWindow {
    int left;
    int top;
    int width;
    int height;
};

// Existence checks and opening, as the capture threads make them: -ENOENT when the path does
// not exist ("cannot identify"), -ENODEV when it is not a character device, another negated
// error when it cannot be opened; otherwise a handle (0 or more).
int CamOpen(const char* board_path);
int CamClose(int cam);

int CamQueryCapabilities(int cam, uint32_t* caps);
// Reads the crop capabilities and sets the crop rectangle to their default.
int CamCropDefault(int cam);
// Sets the capture format (interlaced field order) and reports what the driver took.
int CamSetFormat(int cam, uint32_t width, uint32_t height, uint32_t fourcc, CamFormat* got);

// Asks for `count` memory-mapped buffers (0 releases them); the number granted, or -EINVAL
// when the device cannot map memory.
int CamRequestBuffers(int cam, int count);
int CamQueryBuffer(int cam, int index, CamBufferInfo* info);
// Maps the buffer at `offset`; nullptr when it cannot be mapped.
void* CamMap(int cam, uint32_t offset, uint32_t length);
int CamUnmap(int cam, void* start, uint32_t length);

// Hands a buffer to the driver to be filled.
int CamQueue(int cam, int index);
// Takes a filled buffer without waiting: -EAGAIN when none is ready, -EIO on a device error.
int CamDequeue(int cam, CamFrame* frame);
// Waits until a filled buffer can be taken (or taking one would report a device error), as
// select() on the device does: 1 when ready, 0 when nothing came within `timeout_us` of board
// time, a negated error number when the device cannot be waited on.
int CamWaitReady(int cam, int64_t timeout_us);
int CamStreamOn(int cam);
int CamStreamOff(int cam);

// The overlay (the live picture shown on the screen while capturing).
int CamSetOutput(int cam, int output);
int CamSetControl(int cam, CamControl control, int value);
int CamSetOverlayWindow(int cam, const CamWindow& window);
int CamGetOverlayWindow(int cam, CamWindow* window);
int CamGetStandard(int cam, uint64_t* standard);
// Frame period numerator / denominator (seconds) and capture mode.
int CamSetFramePeriod(int cam, uint32_t numerator, uint32_t denominator, uint32_t capture_mode);
int CamGetFramePeriod(int cam, uint32_t* numerator, uint32_t* denominator);
int CamOverlay(int cam, int on);

// The simulated camera's picture, for tools that need the same frames (the benchmark): frame
// `sequence` of a width x height picture into `yuv` (width * height * 3 / 2 bytes), as one
// camera (`camera` 1..4) or in four-camera mode (`camera` 0).
void CamSimDrawFrame(uint8_t* yuv, uint32_t width, uint32_t height, uint32_t sequence, int camera);
// For the benchmark: with `on`, the simulated camera loses no frame: each one is ready as soon
// as a buffer is queued for it, numbered in turn (0, 1, 2, ...) and stamped as if one came every
// frame period from the start of streaming, however fast or slow the reader is. Off by default.
void CamSimSetNoLoss(bool on);

#endif
