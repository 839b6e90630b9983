#include "video_output.h"

#include <cstdio>

#include "board_wallclock.h"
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

int64_t g_elapsed_start_us = 0;

}  // namespace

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

long GetElapsedUTime(int reset) {
    const int64_t now = BoardWallClockUs();
    if (now < 0) {
        std::printf("failed to gettimeofday\n");
        return -1;
    }
    if (reset != 0) {
        g_elapsed_start_us = now;
        return 0;
    }
    long diff = static_cast<long>(now % 1000000) - static_cast<long>(g_elapsed_start_us % 1000000);
    if (diff < 0) diff += 1000000;
    return diff;
}
