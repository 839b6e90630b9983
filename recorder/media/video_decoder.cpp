#include "video_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <vector>

#include "dr_time.h"
#include "video_output.h"
#include "vpu_kit.h"

namespace {

constexpr long kPollUs = 1000;
constexpr long kStartPollUs = 10000;
constexpr int kDefaultFrameSize = 640 * 480 * 3 / 2;

// Everything one run of the decoder works with; owned by the thread.
struct DecoderRun {
    dr_common_t* drc = nullptr;
    codec_config_t* cc = nullptr;
    DrRingBuffer* rv_buf = nullptr;
    DrRingBuffer* vbs_buf = nullptr;
    codec_info* dec_info = nullptr;

    int OneFrameSize = kDefaultFrameSize;
    int nFrameCount = 0;            // pictures written into rv_buf
    int width = 0;                  // picture size rounded up to 16
    int height = 0;

    vpu_mem_desc bit_stream_buf = {};
    vpu_mem_desc ps_save_buf = {};
    vpu_mem_desc slice_save_buf = {};
    std::vector<FRAME_BUF> frames;  // allocated pool
    int registered = 0;             // frame buffers the decoder was given
    DecHandle handle = nullptr;
    bool mutex_held = false;
    RetCode last_rc = RETCODE_SUCCESS;

    bool streameof = false;         // the reader has ended and vbs_buf is drained
    bool eos_announced = false;
    bool end_logged = false;
    int64_t total_read = 0;
    int decoded = 0;
    int total_err_mbs = 0;
};

bool Closing(const dr_common_t* drc) {
    return drc->REQ_VD_CLOSE != 0 || drc->REQ_CLOSE != 0;
}

void Lock(DecoderRun& r) {
    pthread_mutex_lock(&r.drc->codec_mutex);
    r.mutex_held = true;
}

void Unlock(DecoderRun& r) {
    if (!r.mutex_held) return;
    r.mutex_held = false;
    pthread_mutex_unlock(&r.drc->codec_mutex);
}

// Copies up to `size` bytes from vbs_buf to `target`: the count copied, less than `size` only
// at the end of the stream (the reader has ended and the ring is drained, which sets
// streameof); -1 on a close request.
int ReadBS(DecoderRun& r, uint8_t* target, int size) {
    dr_common_t* drc = r.drc;
    if (Closing(drc)) return -1;
    int copied = 0;
    while (copied < size) {
        const int32_t avail = DR_GetRingBufferReadAvailable(r.vbs_buf);
        if (avail > 0) {
            copied += DR_ReadRingBuffer(r.vbs_buf, target + copied, std::min(avail, size - copied));
        } else if (drc->AD_ALIVE != 1 && DR_GetRingBufferReadAvailable(r.vbs_buf) == 0) {
            r.streameof = true;
            if (!r.end_logged) {
                r.end_logged = true;
                std::printf("VD : Detect ASF Demux Thread End [ret=%d TotalRead=%lld]\n", copied,
                            static_cast<long long>(r.total_read + copied));
            }
            break;
        } else {
            dr_taskwait(kPollUs);
            sched_yield();
        }
        if (Closing(drc)) return -1;
    }
    r.total_read += copied;
    return Closing(drc) ? -1 : copied;
}

// Writes one picture into rv_buf: 1 to go on, 0 when the run is closing.
int SaveDecodedVideo(DecoderRun& r, const uint8_t* input_buf) {
    dr_common_t* drc = r.drc;
    if (drc->REQ_VD_CLOSE != 0) return 0;
    if (drc->REQ_CLOSE == 0) {
        bool write = true;
        while (DR_GetRingBufferWriteAvailable(r.rv_buf) < r.OneFrameSize) {
            dr_taskwait(kPollUs);
            sched_yield();
            if (drc->REQ_VD_CLOSE != 0) return 0;
            if (drc->REQ_CLOSE != 0) {
                write = false;
                break;
            }
        }
        if (write) {
            DR_WriteRingBuffer(r.rv_buf, input_buf, r.OneFrameSize);
            if (r.nFrameCount >= kVdPicturesBeforeStart - 1) drc->PlaybackStart = 1;
            ++r.nFrameCount;
            if (drc->REQ_VD_CLOSE != 0) return 0;
        }
    }
    return drc->REQ_CLOSE == 0 ? 1 : 0;
}

// Announces the bytes of one refill; at the end of the stream also the end, once.
bool Announce(DecoderRun& r, int bytes) {
    if (bytes > 0) {
        r.last_rc = vpu_DecUpdateBitstreamBuffer(r.handle, static_cast<uint32_t>(bytes));
        if (r.last_rc != RETCODE_SUCCESS) {
            std::printf("vpu_DecUpdateBitstreamBuffer failed. Error code is %d \n", r.last_rc);
            return false;
        }
    }
    if (r.streameof && !r.eos_announced) {
        r.eos_announced = true;
        r.last_rc = vpu_DecUpdateBitstreamBuffer(r.handle, 0);
        if (r.last_rc != RETCODE_SUCCESS) {
            std::printf("vpu_DecUpdateBitstreamBuffer failed. Error code is %d \n", r.last_rc);
            return false;
        }
    }
    return true;
}

// Set-up up to the first picture. false: the thread ends.
bool SetUp(DecoderRun& r) {
    dr_common_t* drc = r.drc;
    Lock(r);
    if (!VpuGetMem(r.bit_stream_buf, kVdBitstreamBufferSize)) {
        std::printf("VD : Can not get Physical Memory [bit_stream_buf]\n");
        return false;
    }
    if (!VpuGetMem(r.ps_save_buf, kVdPsSaveBufferSize)) {
        std::printf("VD : Can not get Physical Memory [ps_savebuf]\n");
        return false;
    }
    DecOpenParam op = {};
    op.bitstreamFormat = STD_AVC;
    op.bitstreamBuffer = r.bit_stream_buf.phy_addr;
    op.bitstreamBufferSize = kVdBitstreamBufferSize;
    op.reorderEnable = 0;
    op.psSaveBuffer = r.ps_save_buf.phy_addr;
    op.psSaveBufferSize = kVdPsSaveBufferSize;
    r.last_rc = vpu_DecOpen(&r.handle, &op);
    if (r.last_rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecOpen failed. Error code is %d \n", r.last_rc);
        r.handle = nullptr;
        return false;
    }
    uintptr_t rd = 0;
    uintptr_t wr = 0;
    uint32_t space = 0;
    r.last_rc = vpu_DecGetBitstreamBuffer(r.handle, &rd, &wr, &space);
    if (r.last_rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecGetBitstreamBuffer failed. Error code is %d \n", r.last_rc);
        return false;
    }
    Unlock(r);

    std::printf("VD : Waiting for filling video BS into input Buffer\n");
    while (drc->DecodeStart == 0 && !Closing(drc) && drc->AD_ALIVE == 1) {
        dr_taskwait(kStartPollUs);
        sched_yield();
    }
    if (drc->DecodeStart == 0) {
        if (drc->AD_ALIVE != 1 && !Closing(drc)) {
            std::printf("VD : Stop decoding (Not enough data)\n");
            drc->REQ_CLOSE = 1;
        }
        return false;
    }
    std::printf("VD : Start VBS Decoding\n");

    const int first = ReadBS(r, VpuMapped(r.bit_stream_buf, wr), kVdRefill);
    if (first < 0) {
        std::printf("FillBsBufMulti failed. Error code is %d\n", first);
        return false;
    }

    Lock(r);
    if (!Announce(r, first)) return false;
    vpu_DecSetEscSeqInit(r.handle, 1);
    DecInitialInfo info = {};
    r.last_rc = vpu_DecGetInitialInfo(r.handle, &info);
    vpu_DecSetEscSeqInit(r.handle, 0);
    if (r.last_rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecGetInitialInfo failed. Error code is %d \n", r.last_rc);
        drc->REQ_CLOSE = 1;
        return false;
    }
    r.width = (info.picWidth + 15) & ~15;
    r.height = (info.picHeight + 15) & ~15;
    if (!PlayablePictureSize(info.picWidth, info.picHeight, r.rv_buf->bufferSize)) {
        // A size the display cannot show, or whose pictures cannot gather before the start.
        std::printf("VD : Unexpected picture size %d x %d\n", info.picWidth, info.picHeight);
        drc->REQ_CLOSE = 1;
        return false;
    }
    r.cc->width = static_cast<uint32_t>(r.width);
    r.cc->height = static_cast<uint32_t>(r.height);
    r.OneFrameSize = (2 * r.width + r.width) * r.height / 2;
    std::printf("VD : Get Info Width=%d Height=%d Rate=%u oneframe=%d\n", r.width, r.height, info.frameRateInfo,
                r.OneFrameSize);
    drc->DecodeInfoReady = 1;

    // The buffers hold whole macroblocks: stride and height are the rounded size.
    const int count = info.minFrameBufferCount + 1;
    r.frames.assign(static_cast<size_t>(count), FRAME_BUF{});
    if (VD_FrameBufferInit(r.width, r.height, r.frames.data(), count) != 0) {
        std::printf("Mem system allocation failed!\n");
        r.frames.clear();
        return false;
    }
    r.dec_info->handle = r.handle;
    r.dec_info->FbPool = r.frames.data();
    r.dec_info->FbNumber = count;
    r.dec_info->bitstream_buf = r.bit_stream_buf;

    if (!VpuGetMem(r.slice_save_buf, kVdSliceSaveBufferSize)) {
        std::printf("VD : Can not get Physical Memory [slice_savebuf]\n");
        return false;
    }
    std::vector<FrameBuffer> fbs(static_cast<size_t>(info.minFrameBufferCount));
    for (size_t i = 0; i < fbs.size(); ++i) fbs[i] = {r.frames[i].AddrY, r.frames[i].AddrCb, r.frames[i].AddrCr};
    DecBufInfo bufinfo = {r.slice_save_buf.phy_addr, kVdSliceSaveBufferSize};
    r.last_rc = vpu_DecRegisterFrameBuffer(r.handle, fbs.data(), info.minFrameBufferCount, r.width, &bufinfo);
    if (r.last_rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecRegisterFrameBuffer failed. Error code is %d \n", r.last_rc);
        return false;
    }
    r.registered = info.minFrameBufferCount;
    Unlock(r);

    int angle = 0;
    int stride = r.width;
    vpu_DecGiveCommand(r.handle, DEC_SET_ROTATION_ANGLE, &angle);
    vpu_DecGiveCommand(r.handle, DEC_SET_ROTATOR_STRIDE, &stride);
    return true;
}

void DecodeLoop(DecoderRun& r) {
    dr_common_t* drc = r.drc;
    DecParam param = {};
    param.prescanEnable = 1;
    param.dispReorderBuf = 0;
    param.skipframeMode = 0;
    param.iframeSearchEnable = 0;
    for (;;) {
        if (Closing(drc)) return;
        Lock(r);
        r.last_rc = vpu_DecStartOneFrame(r.handle, &param);
        if (r.last_rc != RETCODE_SUCCESS) {
            std::printf("vpu_DecStartOneFrame failed. Error code is %d \n", r.last_rc);
            Unlock(r);
            return;
        }
        // A unit that does not finish is given up on a close request (the picture in progress
        // is then abandoned when the decoder is closed).
        while (vpu_IsBusy() != 0) {
            if (Closing(drc)) {
                Unlock(r);
                return;
            }
            dr_taskwait(kPollUs);
        }
        DecOutputInfo out = {};
        r.last_rc = vpu_DecGetOutputInfo(r.handle, &out);
        if (r.last_rc != RETCODE_SUCCESS) {
            std::printf("vpu_DecGetOutputInfo failed. Error code is %d \n", r.last_rc);
            out.prescanresult = 0;
            out.indexFrameDisplay = -3;
        }
        if (out.notSufficientPsBuffer != 0) std::printf("PS Buffer overflow framdIdx %d \n", out.indexFrameDecoded);
        if (out.notSufficientSliceBuffer != 0) std::printf("Slice Buffer overflow framdIdx %d \n", out.indexFrameDecoded);
        const bool end_of_sequence =
            out.indexFrameDisplay == -1 || (out.indexFrameDisplay >= r.registered && out.prescanresult != 0);
        uintptr_t rd = 0;
        uintptr_t wr = 0;
        uint32_t space = 0;
        const RetCode bs_rc = vpu_DecGetBitstreamBuffer(r.handle, &rd, &wr, &space);
        Unlock(r);

        if (bs_rc == RETCODE_SUCCESS && space >= static_cast<uint32_t>(kVdRefill) && !r.streameof) {
            const int n = ReadBS(r, VpuMapped(r.bit_stream_buf, wr), kVdRefill);
            if (n < 0) return;
            Lock(r);
            const bool ok = Announce(r, n);
            Unlock(r);
            if (!ok) return;
        }

        if (out.prescanresult != 0) {
            if (end_of_sequence) return;
            if (out.indexFrameDisplay == -2 || out.indexFrameDisplay == -3) continue;
            const FRAME_BUF& fb = r.frames[static_cast<size_t>(out.indexFrameDisplay)];
            if (SaveDecodedVideo(r, VpuMapped(fb.CurrImage, fb.AddrY)) == 0) return;
            if (out.numOfErrMBs != 0) {
                r.total_err_mbs += out.numOfErrMBs;
                std::printf("Num of Error Mbs : %d, in Frame : %d \n", out.numOfErrMBs, r.decoded);
            }
            ++r.decoded;
        } else if (r.streameof && r.eos_announced) {
            return;
        }
    }
}

void TearDown(DecoderRun& r) {
    dr_common_t* drc = r.drc;
    if (r.total_err_mbs > 0) {
        std::printf("Total Num of Error MBs : %d [TotalFrame=%d]\n", r.total_err_mbs, r.decoded);
    }
    std::printf("VD : vpu_DecClose()\n");
    if (!r.mutex_held) Lock(r);
    if (r.handle != nullptr) {
        if (vpu_DecClose(r.handle) == RETCODE_FRAME_NOT_COMPLETE) {
            DecOutputInfo out = {};
            vpu_DecGetOutputInfo(r.handle, &out);
            vpu_DecClose(r.handle);
        }
        r.handle = nullptr;
    }
    Unlock(r);
    if (!r.frames.empty()) VD_FrameBufferFree(r.frames.data(), static_cast<int>(r.frames.size()));
    VpuFreeMem(r.bit_stream_buf);
    VpuFreeMem(r.ps_save_buf);
    VpuFreeMem(r.slice_save_buf);
    std::memset(r.dec_info, 0, sizeof *r.dec_info);
    std::printf("VD : Total Decoded Frames : %d\n", r.nFrameCount);
    (void)drc;
}

}  // namespace

bool PlayablePictureSize(int width, int height, int32_t ring_bytes) {
    const int w = (width + 15) & ~15;
    const int h = (height + 15) & ~15;
    if (width <= 0 || height <= 0 || w > kVdMaxWidth || h > kVdMaxHeight) return false;
    return static_cast<int64_t>(w) * h * 3 / 2 * kVdPicturesBeforeStart <= ring_bytes;
}

void* VideoDecoderThread(void* arg) {
    pthread_setname_np(pthread_self(), "VD");
    DecoderRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    dr_common_t* drc = r.drc;
    r.cc = drc->pCodecCfg;
    r.rv_buf = &drc->rv_buf;
    r.vbs_buf = &drc->vbs_buf;
    r.dec_info = &drc->dec_info;
    std::memset(r.dec_info, 0, sizeof *r.dec_info);
    if (r.cc != nullptr) r.cc->dst = 0;
    std::printf("VD : Start Video Decoder Thread \n");

    if (r.cc != nullptr && SetUp(r)) {
        DecodeLoop(r);
        // A stream of fewer pictures than the start needs is shown all the same.
        if (r.nFrameCount > 0 && drc->PlaybackStart == 0 && !Closing(drc)) drc->PlaybackStart = 1;
    }
    TearDown(r);
    drc->VD_ALIVE = 0;
    std::printf("VD : Video Decoder Thread End \n");
    return nullptr;
}
