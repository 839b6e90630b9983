#include "h264_decode_session.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "dr_syslog.h"
#include "dr_time.h"

namespace {

constexpr long kPollUs = 1000;        // rings and the unit
constexpr long kStartPollUs = 10000;  // DecodeStart
constexpr int kInterruptWaitMs = 200;

constexpr const char* kMemoryFailure = "Failure of memory allocation.";
constexpr const char* kUnitFailure = "Failure of VPU access.";

}  // namespace

H264DecodeSession::H264DecodeSession(dr_common_t* drc, const H264DecodeSettings& settings)
    : drc_(drc), settings_(settings) {}

H264DecodeSession::~H264DecodeSession() {
    Release();
}

bool H264DecodeSession::Closing() const {
    return *settings_.close_request != 0 || drc_->REQ_CLOSE != 0;
}

void H264DecodeSession::Lock() {
    if (settings_.unit_lock == nullptr || lock_held_) return;
    pthread_mutex_lock(settings_.unit_lock);
    lock_held_ = true;
}

void H264DecodeSession::Unlock() {
    if (!lock_held_) return;
    lock_held_ = false;
    pthread_mutex_unlock(settings_.unit_lock);
}

void H264DecodeSession::LogFailure(const char* text, const char* function, int line, int reset) const {
    if (settings_.log_unit != nullptr) DR_SysLog(DR_ERR_FAILURE, text, settings_.log_unit, function, line, reset);
}

// ---- Set-up -------------------------------------------------------------------------------

bool H264DecodeSession::Open() {
    Lock();
    if (!PlaceBuffers() || !OpenDecoder()) return false;
    Unlock();
    return true;
}

bool H264DecodeSession::PlaceBuffers() {
    if (!VpuGetMem(bit_stream_buf_, kDecBitstreamBufferSize)) {
        std::printf("%sCan not get Physical Memory [%s]\n", settings_.prefix, settings_.bitstream_buf_name);
        LogFailure(kMemoryFailure, __func__, __LINE__, 1);
        return false;
    }
    if (!VpuGetMem(ps_save_buf_, kDecPsSaveBufferSize)) {
        std::printf("%sCan not get Physical Memory [ps_savebuf]\n", settings_.prefix);
        LogFailure(kMemoryFailure, __func__, __LINE__, 1);
        return false;
    }
    return true;
}

// H.264 without reordering, on the placed buffers; then the write position of the first refill.
bool H264DecodeSession::OpenDecoder() {
    DecOpenParam op = {};
    op.bitstreamFormat = STD_AVC;
    op.bitstreamBuffer = bit_stream_buf_.phy_addr;
    op.bitstreamBufferSize = kDecBitstreamBufferSize;
    op.reorderEnable = 0;
    op.psSaveBuffer = ps_save_buf_.phy_addr;
    op.psSaveBufferSize = kDecPsSaveBufferSize;
    RetCode rc = vpu_DecOpen(&handle_, &op);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecOpen failed. Error code is %d \n", rc);
        handle_ = nullptr;
        return false;
    }
    uintptr_t rd = 0;
    uint32_t space = 0;
    rc = vpu_DecGetBitstreamBuffer(handle_, &rd, &first_write_, &space);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecGetBitstreamBuffer failed. Error code is %d \n", rc);
        LogFailure(kUnitFailure, __func__, __LINE__, 0);
        return false;
    }
    return true;
}

bool H264DecodeSession::WaitForStart() {
    std::printf("%sWaiting for filling video BS into input Buffer\n", settings_.prefix);
    while (drc_->DecodeStart == 0 && !Closing() && drc_->AD_ALIVE == 1) {
        dr_taskwait(kStartPollUs);
        sched_yield();
    }
    if (!ReadyToDecode()) return false;
    std::printf("%sStart VBS Decoding\n", settings_.prefix);
    return true;
}

// After the wait: whether decoding starts.
bool H264DecodeSession::ReadyToDecode() {
    if (settings_.decode_what_is_left) {
        if (Closing()) return false;
        if (drc_->AD_ALIVE != 1 && DR_GetRingBufferReadAvailable(&drc_->vbs_buf) == 0) return NotEnoughData();
        return true;
    }
    if (drc_->DecodeStart != 0) return true;
    if (drc_->AD_ALIVE != 1 && !Closing()) NotEnoughData();
    return false;
}

// The reader ended before there was enough to decode: the whole run ends.
bool H264DecodeSession::NotEnoughData() {
    std::printf("%sStop decoding (Not enough data)\n", settings_.prefix);
    drc_->REQ_CLOSE = 1;
    return false;
}

bool H264DecodeSession::ReadSequenceHeader() {
    const int first = Read(VpuMapped(bit_stream_buf_, first_write_), kDecRefill);
    if (first < 0) {
        std::printf("FillBsBufMulti failed. Error code is %d\n", first);
        return false;
    }
    Lock();
    if (!Announce(first)) return false;
    info_ = {};
    vpu_DecSetEscSeqInit(handle_, 1);
    const RetCode rc = vpu_DecGetInitialInfo(handle_, &info_);
    vpu_DecSetEscSeqInit(handle_, 0);
    const bool empty = info_.picWidth <= 0 || info_.picHeight <= 0;
    if (rc != RETCODE_SUCCESS || (settings_.empty_picture_is_unreadable && empty)) {
        std::printf("vpu_DecGetInitialInfo failed. Error code is %d \n", rc);
        LogFailure(kUnitFailure, __func__, __LINE__, 0);
        drc_->REQ_CLOSE = 1;
        return false;
    }
    width_ = (info_.picWidth + 15) & ~15;
    height_ = (info_.picHeight + 15) & ~15;
    return true;
}

void H264DecodeSession::PublishPictureSize(codec_config_t* cc) {
    cc->width = static_cast<uint32_t>(width_);
    cc->height = static_cast<uint32_t>(height_);
    std::printf("%sGet Info Width=%d Height=%d Rate=%u oneframe=%d\n", settings_.prefix, width_, height_,
                info_.frameRateInfo, width_ * height_ * 3 / 2);
    drc_->DecodeInfoReady = 1;
}

bool H264DecodeSession::RegisterFrameBuffers(FrameBuffer* buffers, int count) {
    if (!VpuGetMem(slice_save_buf_, kDecSliceSaveBufferSize)) {
        std::printf("%sCan not get Physical Memory [slice_savebuf]\n", settings_.prefix);
        LogFailure(kMemoryFailure, __func__, __LINE__, 1);
        return false;
    }
    DecBufInfo bufinfo = {slice_save_buf_.phy_addr, kDecSliceSaveBufferSize};
    const RetCode rc = vpu_DecRegisterFrameBuffer(handle_, buffers, count, width_, &bufinfo);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecRegisterFrameBuffer failed. Error code is %d \n", rc);
        LogFailure(kUnitFailure, __func__, __LINE__, 0);
        return false;
    }
    registered_ = count;
    Unlock();
    // The rotator is never switched on; its settings are those of an unrotated picture.
    int angle = 0;
    int stride = width_;
    vpu_DecGiveCommand(handle_, DEC_SET_ROTATION_ANGLE, &angle);
    vpu_DecGiveCommand(handle_, DEC_SET_ROTATOR_STRIDE, &stride);
    return true;
}

// ---- Decoding -----------------------------------------------------------------------------

bool H264DecodeSession::DecodeOne(H264DecodePass* pass) {
    *pass = {};
    if (Closing()) return false;
    Lock();
    // Prescan on: the unit decodes only when a whole picture is in its buffer.
    DecParam param = {};
    param.prescanEnable = 1;
    RetCode rc = vpu_DecStartOneFrame(handle_, &param);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecStartOneFrame failed. Error code is %d \n", rc);
        LogFailure(kUnitFailure, __func__, __LINE__, 0);
        Unlock();
        return false;
    }
    // A unit that does not finish is given up on a close request (the picture in progress is
    // then abandoned when the decoder is closed).
    if (!WaitForPicture()) {
        Unlock();
        return false;
    }
    DecOutputInfo& out = pass->out;
    rc = vpu_DecGetOutputInfo(handle_, &out);
    if (rc != RETCODE_SUCCESS) {
        if (settings_.report_each_pass) std::printf("vpu_DecGetOutputInfo failed. Error code is %d \n", rc);
        LogFailure(kUnitFailure, __func__, __LINE__, 0);
        out.prescanresult = 0;
        out.indexFrameDisplay = -3;
    }
    if (settings_.report_each_pass && out.notSufficientPsBuffer != 0) {
        std::printf("PS Buffer overflow framdIdx %d \n", out.indexFrameDecoded);
    }
    if (settings_.report_each_pass && out.notSufficientSliceBuffer != 0) {
        std::printf("Slice Buffer overflow framdIdx %d \n", out.indexFrameDecoded);
    }
    pass->end_of_sequence =
        out.indexFrameDisplay == -1 || (out.indexFrameDisplay >= registered_ && out.prescanresult != 0);
    return Refill();
}

bool H264DecodeSession::WaitForPicture() {
    for (;;) {
        const bool busy = settings_.wait_for_interrupt ? vpu_WaitForInt(kInterruptWaitMs) != 0 || vpu_IsBusy() != 0
                                                       : vpu_IsBusy() != 0;
        if (!busy) return true;
        if (Closing()) return false;
        if (!settings_.wait_for_interrupt) dr_taskwait(kPollUs);
    }
}

// Asks for the bitstream buffer's pointers and releases the unit's lock; when the buffer has
// room for a refill and the stream goes on, reads and announces one. The buffer is exactly 20
// refills long and the write position advances by whole refills, so a refill never wraps.
bool H264DecodeSession::Refill() {
    uintptr_t rd = 0;
    uintptr_t wr = 0;
    uint32_t space = 0;
    const RetCode rc = vpu_DecGetBitstreamBuffer(handle_, &rd, &wr, &space);
    Unlock();
    if (rc != RETCODE_SUCCESS || space < static_cast<uint32_t>(kDecRefill) || streameof_) return true;
    const int n = Read(VpuMapped(bit_stream_buf_, wr), kDecRefill);
    if (n < 0) return false;
    Lock();
    const bool ok = Announce(n);
    Unlock();
    return ok;
}

// Copies up to `size` bytes from vbs_buf to `target`: the count copied, less than `size` only at
// the end of the stream (the reader has ended and the ring is drained, which sets streameof_);
// -1 on a close request.
int H264DecodeSession::Read(uint8_t* target, int size) {
    if (Closing()) return -1;
    DrRingBuffer* vbs_buf = &drc_->vbs_buf;
    int copied = 0;
    while (copied < size) {
        const int32_t avail = DR_GetRingBufferReadAvailable(vbs_buf);
        if (avail > 0) {
            copied += DR_ReadRingBuffer(vbs_buf, target + copied, std::min(avail, size - copied));
        } else if (drc_->AD_ALIVE != 1 && DR_GetRingBufferReadAvailable(vbs_buf) == 0) {
            streameof_ = true;
            if (!end_logged_) {
                end_logged_ = true;
                std::printf("%sDetect ASF Demux Thread End [ret=%d TotalRead=%lld]\n", settings_.prefix, copied,
                            static_cast<long long>(total_read_ + copied));
            }
            if (settings_.report_last_bytes && copied > 0) {
                std::printf("%sASFDEMUX is DEAD :: Read BS OK : Read %d data from RingBuffer\n", settings_.prefix,
                            copied);
            }
            break;
        } else {
            dr_taskwait(kPollUs);
            sched_yield();
        }
        if (Closing()) return -1;
    }
    total_read_ += copied;
    return Closing() ? -1 : copied;
}

// Announces the bytes of one refill; at the end of the stream also the end, once.
bool H264DecodeSession::Announce(int bytes) {
    RetCode rc = RETCODE_SUCCESS;
    if (bytes > 0) rc = vpu_DecUpdateBitstreamBuffer(handle_, static_cast<uint32_t>(bytes));
    if (rc == RETCODE_SUCCESS && streameof_ && !eos_announced_) {
        eos_announced_ = true;
        rc = vpu_DecUpdateBitstreamBuffer(handle_, 0);
    }
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecUpdateBitstreamBuffer failed. Error code is %d \n", rc);
        return false;
    }
    return true;
}

// ---- End ----------------------------------------------------------------------------------

void H264DecodeSession::Close() {
    std::printf("%svpu_DecClose()\n", settings_.prefix);
    Release();
}

void H264DecodeSession::Release() {
    if (handle_ != nullptr || lock_held_) {
        Lock();
        if (handle_ != nullptr) {
            // A picture in progress: its output is fetched once and the decoder closed again.
            if (vpu_DecClose(handle_) == RETCODE_FRAME_NOT_COMPLETE) {
                DecOutputInfo out = {};
                vpu_DecGetOutputInfo(handle_, &out);
                vpu_DecClose(handle_);
            }
            handle_ = nullptr;
        }
        Unlock();
    }
    VpuFreeMem(bit_stream_buf_);
    VpuFreeMem(ps_save_buf_);
    VpuFreeMem(slice_save_buf_);
}
