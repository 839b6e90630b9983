#include "video_output.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_fb.h"
#include "dr_syslog.h"
#include "vpu_kit.h"

namespace {

void ReleaseBlock(FRAME_BUF& fb) {
    if (fb.CurrImage.virt_uaddr != 0) IOFreeVirtMem(&fb.CurrImage);
    if (fb.CurrImage.phy_addr != 0) IOFreePhyMem(&fb.CurrImage);
    fb.CurrImage.cpu_addr = 0;
}

void ReleaseFirst(FRAME_BUF* FrameBuf, int count) {
    for (int i = 0; i < count; ++i) ReleaseBlock(FrameBuf[i]);
}

// The allocator; `who` names the member in its log line; `fatal` makes the transcoder's
// system-log entry.
int AllocateFrameBuffers(const char* who, bool fatal, int strideY, int height, FRAME_BUF* FrameBuf,
                         int FrameNumber) {
    if (FrameBuf == nullptr || strideY <= 0 || height <= 0 || FrameNumber < 0) return -1;
    // A block size the unit's memory calls cannot express is refused like a failed request.
    if (static_cast<int64_t>(strideY) * height * 3 / 2 > INT32_MAX) {
        std::printf("%s : Can not get Physical Memory [&(FrameBuf[i].CurrImage)]\n", who);
        if (fatal) {
            DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoderThread",
                      __func__, __LINE__, 1);
        }
        return -1;
    }
    for (int i = 0; i < FrameNumber; ++i) {
        FRAME_BUF& fb = FrameBuf[i];
        fb.CurrImage.phy_addr = 0;
        fb.CurrImage.cpu_addr = 0;
        fb.CurrImage.virt_uaddr = 0;
        fb.CurrImage.size = strideY * height * 3 / 2;
        if (IOGetPhyMem(&fb.CurrImage) != 0) {
            std::printf("%s : Can not get Physical Memory [&(FrameBuf[i].CurrImage)]\n", who);
            ReleaseFirst(FrameBuf, i);
            if (fatal) {
                DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoderThread",
                          __func__, __LINE__, 1);
            }
            return -1;
        }
        if (fb.CurrImage.phy_addr == 0) {
            ReleaseFirst(FrameBuf, i);
            std::printf("No enough mem for framebuffer!\n");
            if (fatal) {
                DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoderThread",
                          __func__, __LINE__, 1);
            }
            return -1;
        }
        fb.AddrY = fb.DispY = fb.CurrImage.phy_addr;
        fb.AddrCb = fb.DispCb = fb.AddrY + static_cast<uintptr_t>(strideY) * height;
        fb.AddrCr = fb.DispCr = fb.AddrCb + static_cast<uintptr_t>(strideY) * height / 4;
        fb.StrideY = strideY;
        fb.StrideC = strideY / 2;
        fb.Index = i;
        if (IOGetVirtMem(&fb.CurrImage) == -1) {
            ReleaseFirst(FrameBuf, i + 1);
            std::printf("%s : Can not get Physical Memory [&(FrameBuf[i].CurrImage)]\n", who);
            return -1;
        }
    }
    return 0;
}

constexpr const char* kSource = "video_output.cpp";

DisplayState g_playback_display;
DisplayState g_monitor_display;

void SysLogNotice(const char* message, const char* function, int line) {
    DR_SysLog(0, message, kSource, function, line, 0);
}

void CloseFramebuffer(DisplayState& st) {
    if (st.fd_fb >= 0) FbClose(st.fd_fb);
    st.fd_fb = -1;
}

// Paints the display window of a mapped screen in the key colour; depths other than 16, 24
// and 32 bits are left as they are. Only what lies on the screen is painted.
void PaintKeyColour(const DisplayState& st, const FbFixedInfo& fix, const FbVarInfo& var) {
    const uint32_t bytes = var.bits_per_pixel / 8;
    if (var.bits_per_pixel != 16 && var.bits_per_pixel != 24 && var.bits_per_pixel != 32) return;
    const int64_t x0 = std::max(0, st.g_display_left);
    const int64_t y0 = std::max(0, st.g_display_top);
    const int64_t columns = std::min<int64_t>(fix.line_length / bytes, var.xres);
    const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(st.g_display_left) + st.g_display_width, columns);
    const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(st.g_display_top) + st.g_display_height, var.yres);
    uint8_t pixel[4];
    switch (var.bits_per_pixel) {
        case 16: {
            const uint16_t v = 0x0841;  // the key in 5-6-5 form
            std::memcpy(pixel, &v, 2);
            break;
        }
        case 24: pixel[0] = pixel[1] = pixel[2] = 0x08; break;
        default: {
            const uint32_t v = kFramebufferColorKey;
            std::memcpy(pixel, &v, 4);
            break;
        }
    }
    for (int64_t y = y0; y < y1; ++y) {
        unsigned char* row = st.fb0 + y * fix.line_length;
        for (int64_t x = x0; x < x1; ++x) std::memcpy(row + x * bytes, pixel, bytes);
    }
}

// The framebuffer set-up of both display threads; `monitor` marks the monitor display's copy,
// which also logs before it maps the screen.
int FramebufferSetup(DisplayState& st, bool monitor) {
    char path[] = "/dev/fb0";
    const size_t digit = std::strlen(path) - 1;
    FbFixedInfo fix = {};
    bool accepted = false;
    st.fd_fb = -1;
    for (int n = 0; n <= 4 && !accepted;) {
        st.fd_fb = FbOpen(path);
        if (st.fd_fb < 0) {
            st.fd_fb = -1;
            std::printf("Unable to open %s\n", path);
            return -1;
        }
        if (FbGetFixedInfo(st.fd_fb, &fix) < 0) {
            std::printf("Unable to get FSCREENINFO %s\n", path);
            CloseFramebuffer(st);
            return -1;
        }
        fix.id[sizeof fix.id - 1] = '\0';
        if (st.g_output == 4 && std::strcmp(fix.id, "DISP3 BG") == 0) {
            std::printf("PM : DISP3 BG\n");
            accepted = true;
        } else if (st.g_output == 3 && std::strcmp(fix.id, "DISP3 FG") == 0) {
            std::printf("PM : DISP3 FG\n");
            accepted = true;
        } else if (std::strlen(fix.id) > 4 && fix.id[4] == '0' + st.g_output) {
            accepted = true;
        } else {
            std::printf("PM : device=%s id=%s\n", path, fix.id);
            CloseFramebuffer(st);
            ++n;
            path[digit] = static_cast<char>('0' + n);
        }
    }
    FbVarInfo var = {};
    if (!accepted || FbGetVarInfo(st.fd_fb, &var) < 0) {
        std::printf("Unable to get VSCREENINFO \n");
        CloseFramebuffer(st);
        return -1;
    }

    // Fit the display window to the screen.
    const int xres = static_cast<int>(var.xres);
    const int yres = static_cast<int>(var.yres);
    if (st.g_display_height == 0) st.g_display_height = yres;
    if (st.g_display_width == 0) st.g_display_width = xres;
    if (st.g_display_top + st.g_display_height > yres) st.g_display_height = std::max(0, yres - st.g_display_top);
    if (st.g_display_left + st.g_display_width > xres) st.g_display_width = std::max(0, xres - st.g_display_left);

    // The graphics plane is opaque except where it holds the key colour. A plane that takes
    // neither is left as it is: the run goes on without the window painted.
    if (FbSetGlobalAlpha(st.fd_fb, 1, 255) < 0) {
        std::printf("Unable to set global alpha %s\n", path);
        CloseFramebuffer(st);
        return 0;
    }
    if (FbSetColorKey(st.fd_fb, 1, kFramebufferColorKey) < 0) {
        std::printf("Unable to set colour key %s\n", path);
        CloseFramebuffer(st);
        return 0;
    }

    st.screen_size = static_cast<size_t>(fix.line_length) * var.yres;
    if (monitor) std::printf("DISP : Map device \n");
    st.fb0 = FbMap(st.fd_fb, st.screen_size);
    if (st.fb0 == nullptr) {
        std::printf("\nError: failed to map framebuffer device 0 to memory.\n");
        st.screen_size = 0;
        CloseFramebuffer(st);
        return -1;
    }
    PaintKeyColour(st, fix, var);
    CloseFramebuffer(st);
    return 0;
}

// Format and buffer request on the open output device.
int OutputFormatSetup(DisplayState& st, VoutFormat* fmt, bool system_log) {
    VoutFormat local = {};
    if (fmt == nullptr) fmt = &local;
    auto fail = [&](const char* line, int source_line) {
        std::printf("%s\n", line);
        if (system_log) SysLogNotice("Failure of I/O Ctrl.", __func__, source_line);
        return -1;
    };
    VoutFormat want = {};
    want.width = static_cast<uint32_t>(st.g_in_width);
    want.height = static_cast<uint32_t>(st.g_in_height);
    want.fourcc = st.g_in_fmt;
    want.bytes_per_line = static_cast<uint32_t>(st.g_in_width);
    if (VoutSetFormat(st.fd_v4l, want) < 0) return fail("set format failed", __LINE__);
    if (VoutGetFormat(st.fd_v4l, fmt) < 0) return fail("get format failed", __LINE__);
    st.g_frame_size = static_cast<int>(fmt->image_size);
    const int granted = VoutRequestBuffers(st.fd_v4l, kOutputBuffersAsked);
    if (granted < 0) return fail("request buffers failed", __LINE__);
    // The thread keeps no more buffers than it has records for.
    st.g_num_buffers = std::min(granted, kMaxOutputBuffers);
    return 0;
}

}  // namespace

DisplayState& PlaybackDisplay() {
    return g_playback_display;
}

DisplayState& MonitorDisplay() {
    return g_monitor_display;
}

void SetDisplayState(DisplayState& st, int width, int height, int disp_size) {
    st = DisplayState{};
    const DisplayGeometry g = GetDisplayGeometry(width, height, disp_size);
    st.g_output = 0;
    st.g_in_width = width;
    st.g_in_height = height;
    st.g_in_fmt = kVoutFourccYU12;
    st.g_display_left = g.left;
    st.g_display_top = g.top;
    st.g_display_width = g.width;
    st.g_display_height = g.height;
    st.g_rotate = 0;
    st.g_overlay = 1;
    st.g_extra_pixel = 0;
    st.fd_v4l = -1;
    st.fd_fb = -1;
    st.g_frame_period = kDefaultFramePeriodUs;
}

int fb_setup() {
    return FramebufferSetup(g_playback_display, false);
}

int fb_setup1() {
    return FramebufferSetup(g_monitor_display, true);
}

int OpenDisplayOutput(DisplayState& st, bool system_log) {
    st.fd_v4l = VoutOpen(kVideoOutputDevicePath);
    if (st.fd_v4l < 0) {
        st.fd_v4l = -1;
        std::printf("Unable to open %s\n", kVideoOutputDevicePath);
        if (system_log) SysLogNotice("Failure of opening the device.", __func__, __LINE__);
        return -1;
    }
    auto fail = [&](const char* line, int source_line) {
        std::printf("%s\n", line);
        if (system_log) SysLogNotice("Failure of I/O Ctrl.", __func__, source_line);
        return -1;
    };
    if (VoutSetOutput(st.fd_v4l, st.g_output) < 0) return fail("set output failed", __LINE__);
    VoutRect bounds = {};
    if (VoutCropCapability(st.fd_v4l, &bounds) < 0) return fail("get crop capability failed", __LINE__);
    const VoutRect window = {st.g_display_left, st.g_display_top, st.g_display_width, st.g_display_height};
    if (VoutSetCrop(st.fd_v4l, window) < 0) return fail("set crop failed", __LINE__);
    if (VoutSetControl(st.fd_v4l, VoutControl::kRotation, st.g_rotate) < 0) return fail("set ctrl failed", __LINE__);
    // Overlay or primary plane; a driver that refuses shows the picture all the same.
    VoutSetFrameBuffer(st.fd_v4l, 1, st.g_overlay != 0 ? kVoutFbufOverlay : kVoutFbufPrimary);
    return 0;
}

int dr_mxc_v4l_output_setup(VoutFormat* fmt) {
    return OutputFormatSetup(g_playback_display, fmt, true);
}

int dr_mxc_v4l_dispout_setup(VoutFormat* fmt) {
    return OutputFormatSetup(g_monitor_display, fmt, false);
}

int FrameBufferInit(int strideY, int height, FRAME_BUF* FrameBuf, int FrameNumber) {
    return AllocateFrameBuffers("VE", false, strideY, height, FrameBuf, FrameNumber);
}

int VD_FrameBufferInit(int strideY, int height, FRAME_BUF* FrameBuf, int FrameNumber) {
    return AllocateFrameBuffers("VD", false, strideY, height, FrameBuf, FrameNumber);
}

int VT_FrameBufferInit(int strideY, int height, FRAME_BUF* FrameBuf, int FrameNumber) {
    return AllocateFrameBuffers("VT", true, strideY, height, FrameBuf, FrameNumber);
}

void FrameBufferFree(FRAME_BUF* FrameBuf, int FrameNumber) {
    if (FrameBuf != nullptr) ReleaseFirst(FrameBuf, FrameNumber);
}

void VD_FrameBufferFree(FRAME_BUF* FrameBuf, int FrameNumber) {
    FrameBufferFree(FrameBuf, FrameNumber);
}

void VT_FrameBufferFree(FRAME_BUF* FrameBuf, int FrameNumber) {
    FrameBufferFree(FrameBuf, FrameNumber);
}

FRAME_BUF* GetFrameBuffer(int index, FRAME_BUF* FrameBuf) {
    return FrameBuf + index;
}

DisplayGeometry GetDisplayGeometry(int width, int height, int disp_size) {
    const int frame_bytes = width * height * 3 / 2;
    if (disp_size != 0) return {0, 0, 320, 240, frame_bytes};
    if (width == 640) return {0, 0, 640, 480, frame_bytes};
    return {144, 96, 352, 288, frame_bytes};
}

void UnmapOutputBuffers(DisplayState& st, int* mapped, const char* who) {
    for (int i = 0; i < *mapped; ++i) {
        const int rc = VoutUnmap(st.fd_v4l, st.buffers[i].start, st.buffers[i].length);
        if (rc < 0) std::printf("%s : munmap failed ret=%d\n", who, rc);
        st.buffers[i].start = nullptr;
    }
    *mapped = 0;
}
