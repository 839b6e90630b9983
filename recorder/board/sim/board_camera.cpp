/*
 * Simulates a capture device: each handle owns a Camera in a map guarded by one mutex. The calls
 * follow this order: set the format while no buffers exist, request buffers, query and map them,
 * queue them, and turn the stream on. Then wait or dequeue, and queue each buffer again after use.
 * CamStreamOff hands every buffer back to the user. Frames are drawn on demand by CamSimDrawFrame,
 * and the board clock sets which frame is due. Files under <root>/sim/camera switch faults on for
 * as long as they exist; only "backward" is removed when taken.
 */
#include "board_camera.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "board_clock.h"
#include "board_path.h"
#include "board_vout.h"
#include "board_wallclock.h"
#include "sim_memory.h"

namespace {

// At most 32 buffers are granted, whatever count is asked for.
constexpr int kMaxBuffers = 32;
constexpr uint32_t kPageSize = 4096;

std::string FaultFile(const char* name) {
    return BoardRoot() + "/sim/camera/" + name;
}

bool Fault(const char* name) {
    // Never true without a board root; unlike the audio faults, these files stay in place and keep
    // acting.
    return !BoardRoot().empty() && ::access(FaultFile(name).c_str(), F_OK) == 0;
}

// 0 in four-camera mode, else the selected camera 1..4 (1 when the driver file says nothing).
int CameraFromDriver() {
    // Reads only the first whitespace-separated word: "4:..." gives 0, "1:3" gives 3, and anything
    // else gives 1.
    std::ifstream f(BoardPath("/proc/driver/camera/video_mode"));
    std::string mode;
    if (!(f >> mode)) return 1;
    if (mode.compare(0, 2, "4:") == 0) return 0;
    if (mode.size() >= 3 && mode[0] == '1' && mode[1] == ':' && mode[2] >= '1' && mode[2] <= '4') {
        return mode[2] - '0';
    }
    return 1;
}

enum class BufState { kUser, kQueued };

// A buffer is either the program's (kUser) or waiting for a frame (kQueued); queued_order picks
// the oldest queued one.
struct Buffer {
    SimMemory data;
    BufState state = BufState::kUser;
    // Taken from Camera::queue_counter, which only grows, so orders never repeat within a camera.
    uint64_t queued_order = 0;
};

struct Camera {
    // Default 640 x 480 YU12 with 640 bytes per line and 460800 bytes per picture.
    CamFormat format = {640, 480, kCamFourccYU12, 640, 640 * 480 * 3 / 2};
    bool format_set = false;
    uint32_t period_num = 1;
    // The frame period is num/den seconds, so the default is 33333 µs.
    uint32_t period_den = 30;
    int vflip = 0;
    int hflip = 0;
    int output = -1;
    int overlay = 0;
    CamWindow window = {0, 0, 0, 0};
    std::vector<Buffer> buffers;
    uint64_t queue_counter = 0;
    bool streaming = false;
    // 0 means the four-camera view; it is read again from the driver file at each stream start.
    int camera = 1;
    int64_t stream_start_us = 0;    // board monotonic time of frame 0
    // -1 until the first dequeue after a stream start.
    int64_t last_sequence = -1;     // last frame handed out
    int64_t last_stamp_us = 0;
};

std::mutex g_mutex;
std::map<int, std::unique_ptr<Camera>> g_cameras;
int g_next_handle = 0;
bool g_no_loss = false;  // frames are made in turn on demand (CamSimSetNoLoss)

// The frame a dequeue now takes: the one due by board time, or the next in turn without losses.
int64_t DueFrame(const Camera& c, int64_t period_us) {
    // Without losses, each frame follows the last one handed out, however late the reader is.
    if (g_no_loss) return c.last_sequence + 1;
    // For example, 100000 µs after the stream start with a 33333 µs period, frame 3 is due.
    return (BoardMonotonicUs() - c.stream_start_us) / period_us;
}

Camera* Find(int cam) {
    auto it = g_cameras.find(cam);
    return it == g_cameras.end() ? nullptr : it->second.get();
}

// hflip reverses each row; vflip swaps row y with row h-1-y across the top half, and for an odd h
// the middle row stays put.
void FlipInPlace(uint8_t* plane, uint32_t w, uint32_t h, bool vflip, bool hflip) {
    if (hflip) {
        for (uint32_t y = 0; y < h; ++y) std::reverse(plane + y * w, plane + (y + 1) * w);
    }
    if (vflip) {
        for (uint32_t y = 0; y < h / 2; ++y) {
            std::swap_ranges(plane + y * w, plane + (y + 1) * w, plane + (h - 1 - y) * w);
        }
    }
}

// One camera's view into the rectangle (x0, y0, w, h) of the picture.
void DrawView(uint8_t* yp, uint8_t* up, uint8_t* vp, uint32_t stride, uint32_t x0, uint32_t y0,
              uint32_t w, uint32_t h, uint32_t sequence, int camera) {
    static const uint8_t kU[5] = {128, 90, 200, 60, 180};
    static const uint8_t kV[5] = {128, 200, 90, 60, 180};
    // Diagonal stripes that move by 4 pixels a frame.
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = yp + (y0 + y) * stride + x0;
        // Luma runs from 48 to 175; adding 4*sequence shifts the stripes diagonally by 4 pixels
        // per frame.
        for (uint32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(48 + ((x + y + 4 * sequence) & 127));
    }
    for (uint32_t y = 0; y < h / 2; ++y) {
        // Chroma rows are half the stride and half the height, so x0, y0 and w are halved.
        std::memset(up + (y0 / 2 + y) * (stride / 2) + x0 / 2, kU[camera], w / 2);
        std::memset(vp + (y0 / 2 + y) * (stride / 2) + x0 / 2, kV[camera], w / 2);
    }
    // Clips rows to the view height and widths to the space right of bx, so marks near the edge
    // stay inside the view.
    auto fill = [&](uint32_t bx, uint32_t by, uint32_t bw, uint32_t bh, uint8_t value) {
        for (uint32_t y = by; y < by + bh && y < h; ++y) {
            std::memset(yp + (y0 + y) * stride + x0 + bx, value, std::min(bw, w - bx));
        }
    };
    // A bright square that travels across the view.
    const uint32_t side = std::max<uint32_t>(8, h / 6);
    // When the view is no wider than the square, the span is 1 and the square stays at 0, which
    // avoids a modulo by zero.
    const uint32_t span_x = w > side ? w - side : 1;
    const uint32_t span_y = h > side ? h - side : 1;
    fill((sequence * 6) % span_x, (sequence * 3) % span_y, side, side, 235);
    // The frame number, 16 bits from the left, bright for 1, dark for 0.
    const uint32_t block = std::max<uint32_t>(4, w / 40);
    // Most significant bit first; bits are drawn only while they fit. At w = 640, block is 16 and
    // all 16 bits need 512 pixels.
    for (uint32_t bit = 0; bit < 16 && (bit + 1) * block * 2 <= w; ++bit) {
        fill(block + bit * block * 2, block, block, block, (sequence >> (15 - bit)) & 1 ? 235 : 16);
    }
    // The camera number as that many squares at the bottom left.
    for (int i = 0; i < camera; ++i) {
        // Bars 2*block high, starting 3*block above the bottom edge.
        fill(block + static_cast<uint32_t>(i) * block * 2, h - 3 * block, block, 2 * block, 235);
    }
}

}  // namespace

void CamSimDrawFrame(uint8_t* yuv, uint32_t width, uint32_t height, uint32_t sequence, int camera) {
    // YU12 layout: Y plane, then U at width*height, then V a quarter-plane later.
    uint8_t* yp = yuv;
    uint8_t* up = yuv + width * height;
    uint8_t* vp = up + width * height / 4;
    // Camera 0 (four-camera mode), or any value outside 1..4, draws a 2x2 grid of cameras 1..4.
    if (camera < 1 || camera > 4) {
        // Halves are rounded down to even so chroma aligns; width 18 gives a left view of 8 and a
        // right view of 10.
        const uint32_t w = width / 2 & ~1u;
        const uint32_t h = height / 2 & ~1u;
        DrawView(yp, up, vp, width, 0, 0, w, h, sequence, 1);
        DrawView(yp, up, vp, width, w, 0, width - w, h, sequence, 2);
        DrawView(yp, up, vp, width, 0, h, w, height - h, sequence, 3);
        DrawView(yp, up, vp, width, w, h, width - w, height - h, sequence, 4);
    } else {
        DrawView(yp, up, vp, width, 0, 0, width, height, sequence, camera);
    }
}

void CamSimSetNoLoss(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_no_loss = on;
}

int CamOpen(const char* board_path) {
    // Opens only for the exact device path while the "absent" fault is off.
    if (board_path == nullptr || std::strcmp(board_path, kCameraDevicePath) != 0 || Fault("absent")) {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const int cam = g_next_handle++;
    g_cameras[cam] = std::make_unique<Camera>();
    return cam;
}

int CamClose(int cam) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_cameras.erase(cam) == 1 ? 0 : -EBADF;
}

int CamQueryCapabilities(int cam, uint32_t* caps) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(cam) == nullptr) return -EBADF;
    *caps = kCamCapCapture | kCamCapOverlay | kCamCapStreaming;
    return 0;
}

int CamCropDefault(int cam) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Find(cam) == nullptr ? -EBADF : 0;
}

int CamSetFormat(int cam, uint32_t width, uint32_t height, uint32_t fourcc, CamFormat* got) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    // The format is fixed once buffers exist or the stream runs; releasing buffers with a count of
    // 0 unlocks it.
    if (c->streaming || !c->buffers.empty()) return -EBUSY;
    // Accepts only YU12 with even sides from 16 x 16 to 720 x 576.
    if (fourcc != kCamFourccYU12 || width < 16 || height < 16 || width > 720 || height > 576 ||
        width % 2 != 0 || height % 2 != 0) {
        return -EINVAL;
    }
    c->format = {width, height, fourcc, width, width * height * 3 / 2};
    c->format_set = true;
    if (got != nullptr) *got = c->format;
    return 0;
}

int CamRequestBuffers(int cam, int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    // A negative count is checked first, so it gives -EINVAL even while streaming.
    if (c->streaming || count < 0) return count < 0 ? -EINVAL : -EBUSY;
    // Old buffers and their queue state are dropped first, so a count of 0 releases them all.
    c->buffers.clear();
    // Rounded up to whole 4096-byte pages: 460800 bytes becomes 113 pages, 462848 bytes.
    const uint32_t length = (c->format.image_size + kPageSize - 1) / kPageSize * kPageSize;
    c->buffers.resize(static_cast<size_t>(std::min(count, kMaxBuffers)));
    for (Buffer& b : c->buffers) b.data = SimMemory("camera", length);
    return static_cast<int>(c->buffers.size());
}

int CamQueryBuffer(int cam, int index, CamBufferInfo* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    if (index < 0 || static_cast<size_t>(index) >= c->buffers.size()) return -EINVAL;
    const uint32_t length = static_cast<uint32_t>(c->buffers[static_cast<size_t>(index)].data.size());
    // The offset encodes the index, and CamMap divides it back out.
    info->offset = static_cast<uint32_t>(index) * length;
    info->length = length;
    return 0;
}

void* CamMap(int cam, uint32_t offset, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr || c->buffers.empty()) return nullptr;
    const uint32_t size = static_cast<uint32_t>(c->buffers[0].data.size());
    const uint32_t index = offset / size;
    // The offset must be an exact multiple of the buffer size and the length must equal it;
    // otherwise nothing is mapped.
    if (offset % size != 0 || index >= c->buffers.size() || length != size) return nullptr;
    return c->buffers[index].data.data();
}

// Frees nothing: the memory belongs to the buffer until buffers are requested again or the handle
// closes; this only checks that the range matches a buffer.
int CamUnmap(int cam, void* start, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    for (Buffer& b : c->buffers) {
        if (b.data.data() == start && b.data.size() == length) return 0;
    }
    return -EINVAL;
}

int CamQueue(int cam, int index) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    if (index < 0 || static_cast<size_t>(index) >= c->buffers.size()) return -EINVAL;
    Buffer& b = c->buffers[static_cast<size_t>(index)];
    // Queueing a buffer twice is refused until it has been dequeued.
    if (b.state == BufState::kQueued) return -EINVAL;
    b.state = BufState::kQueued;
    b.queued_order = ++c->queue_counter;
    // The driver owns a queued buffer and starts filling it: what the program still reads
    // from it is no longer the picture it took.
    std::memset(b.data.data(), 0, b.data.size());
    return 0;
}

int CamDequeue(int cam, CamFrame* frame) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    if (!c->streaming) return -EINVAL;
    // While "eio" or "stall" exists, every dequeue fails.
    if (Fault("eio")) return -EIO;
    if (Fault("stall")) return -EAGAIN;
    const int64_t period_us = static_cast<int64_t>(c->period_num) * 1000000 / c->period_den;
    const int64_t due = DueFrame(*c, period_us);
    // Nothing new since the last frame handed out.
    if (due <= c->last_sequence) return -EAGAIN;
    // The buffer queued first gets the newest frame; frames nobody could take are lost.
    Buffer* target = nullptr;
    int index = -1;
    for (size_t i = 0; i < c->buffers.size(); ++i) {
        Buffer& b = c->buffers[i];
        if (b.state == BufState::kQueued && (target == nullptr || b.queued_order < target->queued_order)) {
            target = &b;
            index = static_cast<int>(i);
        }
    }
    if (target == nullptr) return -EAGAIN;
    // The due frame number, truncated to 32 bits; frames between the last one and this one are
    // skipped.
    const uint32_t sequence = static_cast<uint32_t>(due);
    CamSimDrawFrame(target->data.data(), c->format.width, c->format.height, sequence, c->camera);
    if (c->vflip != 0 || c->hflip != 0) {
        const uint32_t w = c->format.width;
        const uint32_t h = c->format.height;
        uint8_t* y = target->data.data();
        FlipInPlace(y, w, h, c->vflip != 0, c->hflip != 0);
        // The U plane at w*h and the V plane at w*h*5/4 are flipped at half size, just like the Y
        // plane.
        FlipInPlace(y + w * h, w / 2, h / 2, c->vflip != 0, c->hflip != 0);
        FlipInPlace(y + w * h * 5 / 4, w / 2, h / 2, c->vflip != 0, c->hflip != 0);
    }
    if (c->overlay != 0) {
        // The overlay shows the camera on the screen as it is captured.
        VoutSimShowOverlay(target->data.data(), c->format.width, c->format.height,
                           {c->window.left, c->window.top, c->window.width, c->window.height});
    }
    // Stamped with the wall time at the start of the frame's period, not the moment of the
    // dequeue.
    int64_t stamp = BoardWallClockAt(c->stream_start_us + due * period_us);
    // One-shot: moves the stamp one second before the previous frame's; it needs an earlier frame
    // and removes its file.
    if (Fault("backward") && c->last_sequence >= 0) {
        ::unlink(FaultFile("backward").c_str());
        stamp = c->last_stamp_us - 1000000;
    }
    c->last_sequence = due;
    c->last_stamp_us = stamp;
    target->state = BufState::kUser;
    frame->index = index;
    frame->bytes_used = c->format.image_size;
    frame->sequence = sequence;
    frame->timestamp.tv_sec = static_cast<time_t>(stamp / 1000000);
    frame->timestamp.tv_usec = static_cast<suseconds_t>(stamp % 1000000);
    return 0;
}

int CamWaitReady(int cam, int64_t timeout_us) {
    // A negative timeout counts as 0, so the call checks once and returns.
    const int64_t until = BoardMonotonicUs() + std::max<int64_t>(timeout_us, 0);
    for (;;) {
        int64_t next_due = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            Camera* c = Find(cam);
            if (c == nullptr) return -EBADF;
            if (!c->streaming) return -EINVAL;
            // Reports ready so that the caller's dequeue meets the I/O error.
            if (Fault("eio")) return 1;
            const bool queued = std::any_of(c->buffers.begin(), c->buffers.end(),
                                            [](const Buffer& b) { return b.state == BufState::kQueued; });
            const int64_t period_us = static_cast<int64_t>(c->period_num) * 1000000 / c->period_den;
            const int64_t due = DueFrame(*c, period_us);
            // 1 exactly when a dequeue would now succeed.
            if (queued && !Fault("stall") && due > c->last_sequence) return 1;
            // Nothing to take before the next frame period begins (with no buffer queued or a
            // stalled camera, nothing comes at all).
            next_due = queued && !Fault("stall") ? c->stream_start_us + (c->last_sequence + 1) * period_us
                                                 : until;
        }
        // The lock is released before sleeping, so other calls on the camera proceed meanwhile.
        const int64_t now = BoardMonotonicUs();
        if (now >= until) return 0;
        // Sleeps until the next frame is due or the timeout ends, whichever comes first, and
        // always for at least 1 µs.
        BoardSleepUs(std::max<int64_t>(1, std::min(next_due, until) - now));
    }
}

int CamStreamOn(int cam) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    // Needs buffers, since a stream without them could never hand out a frame.
    if (c->buffers.empty()) return -EINVAL;
    // Turning the stream on again while it runs keeps the frame clock and the selected camera.
    if (!c->streaming) {
        c->streaming = true;
        c->camera = CameraFromDriver();
        c->stream_start_us = BoardMonotonicUs();
        c->last_sequence = -1;
    }
    return 0;
}

int CamStreamOff(int cam) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    c->streaming = false;
    // Queued buffers come back without a frame; their content was zeroed when they were queued.
    for (Buffer& b : c->buffers) b.state = BufState::kUser;
    return 0;
}

int CamSetOutput(int cam, int output) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    if (output != 0) return -EINVAL;
    c->output = output;
    return 0;
}

int CamSetControl(int cam, CamControl control, int value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    switch (control) {
        case CamControl::kVFlip: c->vflip = value != 0; break;
        case CamControl::kHFlip: c->hflip = value != 0; break;
        // Rotation and the overlay kick are accepted and have no effect.
        case CamControl::kRotation:
        case CamControl::kOverlayKick: break;
    }
    return 0;
}

int CamSetOverlayWindow(int cam, const CamWindow& window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    // Only the size is checked; the position may be any value.
    if (window.width <= 0 || window.height <= 0) return -EINVAL;
    c->window = window;
    return 0;
}

int CamGetOverlayWindow(int cam, CamWindow* window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    *window = c->window;
    return 0;
}

int CamGetStandard(int cam, uint64_t* standard) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(cam) == nullptr) return -EBADF;
    *standard = 0x0000b000;  // NTSC, as the simulated board's camera driver reports
    return 0;
}

int CamSetFramePeriod(int cam, uint32_t numerator, uint32_t denominator, uint32_t capture_mode) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    (void)capture_mode;
    if (numerator == 0 || denominator == 0) return -EINVAL;
    // The camera runs at most at 30 frames a second.
    if (static_cast<uint64_t>(denominator) > 30ull * numerator) {
        numerator = 1;
        denominator = 30;
    }
    c->period_num = numerator;
    c->period_den = denominator;
    return 0;
}

int CamGetFramePeriod(int cam, uint32_t* numerator, uint32_t* denominator) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    *numerator = c->period_num;
    *denominator = c->period_den;
    return 0;
}

int CamOverlay(int cam, int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera* c = Find(cam);
    if (c == nullptr) return -EBADF;
    // Turning the overlay on needs CamSetOutput(0) first; turning it off always succeeds.
    if (on != 0 && c->output != 0) return -EINVAL;
    c->overlay = on != 0;
    return 0;
}
