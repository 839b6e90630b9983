// The video transcoding thread of a conversion run: H.264 from vbs_buf (and its time stamps from
// pts_buf) decoded on the video unit, pictures chosen by time for the export frame rate, scaled
// to 320 x 240 and encoded as MPEG-4 Visual; the coded bytes go to tvbs_buf, each picture's
// output time to tpts_buf and one message per unit to VE_QID.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <vector>

#include "dr_syslog.h"
#include "dr_time.h"
#include "dr_common.h"
#include "mobile_threads.h"
#include "mem_msg_que.h"
#include "mpeg4_encoder.h"
#include "transcode_msg.h"
#include "vpu_kit.h"

namespace {

constexpr int32_t kBitstreamBufferSize = 0xA0000;
constexpr int32_t kPsSaveBufferSize = 0x28000;
constexpr int32_t kSliceSaveBufferSize = 0x2D800;
constexpr int kRefill = 32768;
constexpr long kReadPollUs = 1000;
constexpr long kStartPollUs = 10000;
constexpr long kQueueFullUs = 10000;

const uint8_t kFixedVosHeader[5] = {0x00, 0x00, 0x01, 0xB0, 0x01};
const uint8_t kFixedVoHeader[6] = {0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};

struct DecFrame {
    vpu_mem_desc mem;
};

// Everything one run of the transcoder works with; owned by the thread.
struct TranscoderRun {
    dr_common_t* drc = nullptr;
    codec_config_t* cc = nullptr;
    DrRingBuffer* vbs_buf = nullptr;
    DrRingBuffer* pts_buf = nullptr;
    DrRingBuffer* tvbs_buf = nullptr;
    DrRingBuffer* tpts_buf = nullptr;

    int PTS = 0;                // last time stamp read from pts_buf
    int CurrentPTS = 0;         // output time of the next picture to encode
    int ProcessFrame = 0;       // pictures encoded
    int FrameInterval = 100;    // ms
    int gop = 1;                // G = tran_fps x tran_gopsec
    int nBSBufferDataLen = 0;   // bytes in tvbs_buf since the last message

    Mpeg4Encoder encoder;
    std::vector<uint8_t> coded;

    vpu_mem_desc bit_stream_buf = {};
    vpu_mem_desc ps_save_buf = {};
    vpu_mem_desc slice_save_buf = {};
    std::vector<DecFrame> frames;
    DecHandle handle = nullptr;
    int width = 0;
    int height = 0;
    bool streameof = false;
    bool eos_announced = false;
    bool end_logged = false;
    int64_t total_read = 0;
    int decoded = 0;
    int total_err_mbs = 0;
};

bool Closing(const dr_common_t* drc) { return drc->REQ_VT_CLOSE != 0 || drc->REQ_CLOSE != 0; }

// Copies up to `size` bytes of vbs_buf to `target`: less only at the end of the stream (the
// reader has ended and the ring is drained: streameof); -1 on a close request.
int ReadBitStream(TranscoderRun& r, uint8_t* target, int size) {
    dr_common_t* drc = r.drc;
    int copied = 0;
    while (copied < size) {
        if (Closing(drc)) return -1;
        const int32_t avail = DR_GetRingBufferReadAvailable(r.vbs_buf);
        if (avail > 0) {
            copied += DR_ReadRingBuffer(r.vbs_buf, target + copied, std::min(avail, size - copied));
        } else if (drc->AD_ALIVE != 1 && DR_GetRingBufferReadAvailable(r.vbs_buf) == 0) {
            r.streameof = true;
            if (!r.end_logged) {
                r.end_logged = true;
                std::printf("VT : Detect ASF Demux Thread End [ret=%d TotalRead=%lld]\n", copied,
                            static_cast<long long>(r.total_read + copied));
            }
            if (copied > 0) std::printf("VT : ASFDEMUX is DEAD :: Read BS OK : Read %d data from RingBuffer\n", copied);
            break;
        } else {
            dr_taskwait(kReadPollUs);
        }
    }
    r.total_read += copied;
    return copied;
}

bool Announce(TranscoderRun& r, int bytes) {
    if (bytes > 0 && vpu_DecUpdateBitstreamBuffer(r.handle, static_cast<uint32_t>(bytes)) != RETCODE_SUCCESS) {
        std::printf("vpu_DecUpdateBitstreamBuffer failed. Error code is %d \n", -1);
        return false;
    }
    if (r.streameof && !r.eos_announced) {
        r.eos_announced = true;
        if (vpu_DecUpdateBitstreamBuffer(r.handle, 0) != RETCODE_SUCCESS) {
            std::printf("vpu_DecUpdateBitstreamBuffer failed. Error code is %d \n", -1);
            return false;
        }
    }
    return true;
}

// Sends one message on VE_QID; a full queue is retried after `full_wait_us`. false when the
// transcoder is closed meanwhile.
bool SendMessage(TranscoderRun& r, int kind, int length, long full_wait_us) {
    commsg text = {};
    text.MsgLong[0] = kind;
    text.MsgLong[1] = length;
    text.MsgLong[2] = 0;
    for (;;) {
        if (r.drc->REQ_VT_CLOSE != 0) return false;
        const int rc = g_MSG_Send(r.drc->VE_QID, &text, sizeof text, 1, IPC_NOWAIT);
        if (rc == 1) return true;
        if (rc == 0) dr_taskwait(full_wait_us);
        else dr_taskwait(kReadPollUs);
    }
}

bool WriteOut(TranscoderRun& r, const uint8_t* data, int size) {
    if (DR_GetRingBufferWriteAvailable(r.tvbs_buf) < size) {
        std::printf("VT : Error : Available write data length for VBS is %d [need %d]\n",
                    DR_GetRingBufferWriteAvailable(r.tvbs_buf), size);
        return false;
    }
    DR_WriteRingBuffer(r.tvbs_buf, data, size);
    r.nBSBufferDataLen += size;
    return true;
}

// The stream headers: the fixed sequence and visual object headers, then the encoder's video
// object layer; one header message without a time stamp.
bool SendHeaders(TranscoderRun& r) {
    const std::vector<uint8_t>& vol = r.encoder.VolHeader();
    const int total = static_cast<int>(sizeof kFixedVosHeader + sizeof kFixedVoHeader + vol.size());
    if (DR_GetRingBufferWriteAvailable(r.tvbs_buf) < total) return false;
    WriteOut(r, kFixedVosHeader, sizeof kFixedVosHeader);
    WriteOut(r, kFixedVoHeader, sizeof kFixedVoHeader);
    WriteOut(r, vol.data(), static_cast<int>(vol.size()));
    const bool sent = SendMessage(r, kTransKindHeader, r.nBSBufferDataLen, kReadPollUs);
    r.nBSBufferDataLen = 0;
    return sent;
}

// One picture: its bytes, its output time, then its message (so that the time is there when
// the message is read). A picture that does not fit is dropped whole.
void SendPicture(TranscoderRun& r, const std::vector<uint8_t>& bytes, int pic_type) {
    dr_common_t* drc = r.drc;
    if (DR_GetRingBufferWriteAvailable(r.tvbs_buf) < static_cast<int>(bytes.size()) ||
        DR_GetRingBufferWriteAvailable(r.tpts_buf) < 4) {
        std::printf("VT : Error : Available write data length for VBS is %d [need %d]\n",
                    DR_GetRingBufferWriteAvailable(r.tvbs_buf), static_cast<int>(bytes.size()));
        return;
    }
    WriteOut(r, bytes.data(), static_cast<int>(bytes.size()));
    const int32_t stamp = r.CurrentPTS;
    DR_WriteRingBuffer(r.tpts_buf, &stamp, 4);
    (void)drc;
    SendMessage(r, pic_type == 1 ? kTransKindP : kTransKindI, r.nBSBufferDataLen, kQueueFullUs);
    r.nBSBufferDataLen = 0;
}

// Frame choice: 1 encode this picture, -2 too early (drop), -1 no time stamp left.
int GetPTS(TranscoderRun& r) {
    dr_common_t* drc = r.drc;
    for (;;) {
        if (Closing(drc)) return 1;
        if (DR_GetRingBufferReadAvailable(r.pts_buf) >= 4) {
            int32_t stamp = 0;
            DR_ReadRingBuffer(r.pts_buf, &stamp, 4);
            if (stamp < 0) continue;
            r.PTS = stamp;
            return stamp >= r.CurrentPTS ? 1 : -2;
        }
        if (drc->AD_ALIVE != 1 && DR_GetRingBufferReadAvailable(r.pts_buf) < 4) return -1;
        dr_taskwait(kReadPollUs);
    }
}

bool OpenEncoder(TranscoderRun& r) {
    const int fps = r.cc->tran_fps;
    const int kbps = r.cc->tran_bps;
    if (!r.encoder.Open(fps, kbps)) {
        std::printf("vpu_EncOpen failed. Error code is %d \n", static_cast<int>(RETCODE_FAILURE));
        DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
        return false;
    }
    return true;
}

// Decoder set-up up to the first picture. false: the thread ends.
bool OpenDecoder(TranscoderRun& r) {
    dr_common_t* drc = r.drc;
    if (!VpuGetMem(r.bit_stream_buf, kBitstreamBufferSize)) {
        std::printf("VT : Can not get Physical Memory [dec_bit_stream_buf]\n");
        DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoder", __func__, __LINE__, 1);
        return false;
    }
    if (!VpuGetMem(r.ps_save_buf, kPsSaveBufferSize)) {
        std::printf("VT : Can not get Physical Memory [ps_savebuf]\n");
        DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoder", __func__, __LINE__, 1);
        return false;
    }
    DecOpenParam op = {};
    op.bitstreamFormat = STD_AVC;
    op.bitstreamBuffer = r.bit_stream_buf.phy_addr;
    op.bitstreamBufferSize = kBitstreamBufferSize;
    op.psSaveBuffer = r.ps_save_buf.phy_addr;
    op.psSaveBufferSize = kPsSaveBufferSize;
    RetCode rc = vpu_DecOpen(&r.handle, &op);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecOpen failed. Error code is %d \n", rc);
        r.handle = nullptr;
        return false;
    }
    uintptr_t rd = 0, wr = 0;
    uint32_t space = 0;
    rc = vpu_DecGetBitstreamBuffer(r.handle, &rd, &wr, &space);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecGetBitstreamBuffer failed. Error code is %d \n", rc);
        DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
        return false;
    }

    std::printf("VT : Waiting for filling video BS into input Buffer\n");
    while (drc->DecodeStart == 0 && !Closing(drc) && drc->AD_ALIVE == 1) dr_taskwait(kStartPollUs);
    if (Closing(drc)) return false;
    if (drc->AD_ALIVE != 1 && DR_GetRingBufferReadAvailable(r.vbs_buf) == 0) {
        std::printf("VT : Stop decoding (Not enough data)\n");
        drc->REQ_CLOSE = 1;
        return false;
    }
    std::printf("VT : Start VBS Decoding\n");

    const int first = ReadBitStream(r, VpuMapped(r.bit_stream_buf, wr), kRefill);
    if (first < 0) {
        std::printf("FillBsBufMulti failed. Error code is %d\n", first);
        return false;
    }
    if (!Announce(r, first)) return false;
    vpu_DecSetEscSeqInit(r.handle, 1);
    DecInitialInfo info = {};
    rc = vpu_DecGetInitialInfo(r.handle, &info);
    vpu_DecSetEscSeqInit(r.handle, 0);
    if (rc != RETCODE_SUCCESS || info.picWidth <= 0 || info.picHeight <= 0) {
        std::printf("vpu_DecGetInitialInfo failed. Error code is %d \n", rc);
        DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
        drc->REQ_CLOSE = 1;
        return false;
    }
    r.width = (info.picWidth + 15) & ~15;
    r.height = (info.picHeight + 15) & ~15;
    r.cc->width = static_cast<uint32_t>(r.width);
    r.cc->height = static_cast<uint32_t>(r.height);
    std::printf("VT : Get Info Width=%d Height=%d Rate=%u oneframe=%d\n", r.width, r.height, info.frameRateInfo,
                r.width * r.height * 3 / 2);
    drc->DecodeInfoReady = 1;

    const int count = info.minFrameBufferCount;
    r.frames.assign(static_cast<size_t>(count), DecFrame{});
    std::vector<FrameBuffer> fbs(static_cast<size_t>(count));
    const int luma = r.width * r.height;
    for (int i = 0; i < count; ++i) {
        if (!VpuGetMem(r.frames[static_cast<size_t>(i)].mem, luma * 3 / 2)) {
            std::printf("VT : Mem system allocation failed!\n");
            DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoder", __func__, __LINE__, 1);
            return false;
        }
        const uintptr_t y = r.frames[static_cast<size_t>(i)].mem.phy_addr;
        fbs[static_cast<size_t>(i)] = {y, y + static_cast<uintptr_t>(luma), y + static_cast<uintptr_t>(luma * 5 / 4)};
    }
    if (!VpuGetMem(r.slice_save_buf, kSliceSaveBufferSize)) {
        std::printf("VT : Can not get Physical Memory [slice_savebuf]\n");
        DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoder", __func__, __LINE__, 1);
        return false;
    }
    DecBufInfo bufinfo = {r.slice_save_buf.phy_addr, kSliceSaveBufferSize};
    rc = vpu_DecRegisterFrameBuffer(r.handle, fbs.data(), count, r.width, &bufinfo);
    if (rc != RETCODE_SUCCESS) {
        std::printf("vpu_DecRegisterFrameBuffer failed. Error code is %d \n", rc);
        DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
        return false;
    }
    int angle = 0;
    int stride = r.width;
    vpu_DecGiveCommand(r.handle, DEC_SET_ROTATION_ANGLE, &angle);
    vpu_DecGiveCommand(r.handle, DEC_SET_ROTATOR_STRIDE, &stride);
    return true;
}

// Scales and encodes one chosen picture. false ends the thread.
bool EncodePicture(TranscoderRun& r, int index) {
    const DecFrame& f = r.frames[static_cast<size_t>(index)];
    const uint8_t* y = VpuMapped(f.mem, f.mem.phy_addr);
    const int luma = r.width * r.height;
    if (!r.encoder.Scale(y, y + luma, y + luma * 5 / 4, r.width, r.height, r.width)) {
        std::printf("VT : Error :: SetEncodeImage() returns %d\n", -1);
        DR_SysLog(DR_ERR_FAILURE, "Failure of encoding.", "VideoTranscoder", __func__, __LINE__, 0);
        return false;
    }
    // Only the first picture of a GOP of G is forced intra (with G = 1, every picture).
    const bool intra = r.ProcessFrame % r.gop == 0 && (r.ProcessFrame == 0 || r.gop == 1);
    int pic_type = 1;
    if (!r.encoder.Encode(intra, &r.coded, &pic_type)) {
        std::printf("vpu_EncStartOneFrame failed. Error code is %d \n", static_cast<int>(RETCODE_FAILURE));
        DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
        return false;
    }
    SendPicture(r, r.coded, pic_type);
    r.ProcessFrame += 1;
    r.CurrentPTS = r.ProcessFrame * r.FrameInterval;
    return true;
}

void DecodeLoop(TranscoderRun& r) {
    dr_common_t* drc = r.drc;
    DecParam param = {};
    param.prescanEnable = 1;
    for (;;) {
        if (Closing(drc)) return;
        RetCode rc = vpu_DecStartOneFrame(r.handle, &param);
        if (rc != RETCODE_SUCCESS) {
            std::printf("vpu_DecStartOneFrame failed. Error code is %d \n", rc);
            DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
            return;
        }
        while (vpu_WaitForInt(200) != 0 || vpu_IsBusy() != 0) {
            if (Closing(drc)) return;
        }
        DecOutputInfo out = {};
        rc = vpu_DecGetOutputInfo(r.handle, &out);
        if (rc != RETCODE_SUCCESS) {
            DR_SysLog(DR_ERR_FAILURE, "Failure of VPU access.", "VideoTranscoder", __func__, __LINE__, 0);
            out.prescanresult = 0;
            out.indexFrameDisplay = -3;
        }
        const int registered = static_cast<int>(r.frames.size());
        const bool end_of_sequence =
            out.indexFrameDisplay == -1 || (out.indexFrameDisplay >= registered && out.prescanresult != 0);

        uintptr_t rd = 0, wr = 0;
        uint32_t space = 0;
        if (!r.streameof && vpu_DecGetBitstreamBuffer(r.handle, &rd, &wr, &space) == RETCODE_SUCCESS &&
            space >= static_cast<uint32_t>(kRefill)) {
            const int n = ReadBitStream(r, VpuMapped(r.bit_stream_buf, wr), kRefill);
            if (n < 0 || !Announce(r, n)) return;
        } else if (r.streameof && !Announce(r, 0)) {
            return;
        }

        if (out.prescanresult == 0) {
            if (r.streameof && r.eos_announced && out.indexFrameDisplay < 0) return;
            continue;
        }
        if (end_of_sequence) return;
        if (out.indexFrameDisplay == -2 || out.indexFrameDisplay == -3) continue;
        if (out.indexFrameDisplay < 0 || out.indexFrameDisplay >= registered) continue;
        ++r.decoded;
        r.total_err_mbs += out.numOfErrMBs;
        if (GetPTS(r) != 1) continue;
        if (Closing(drc)) return;
        if (!EncodePicture(r, out.indexFrameDisplay)) return;
    }
}

void TearDown(TranscoderRun& r) {
    std::printf("VT : stop_scaler()\n");
    std::printf("VT : Transcode Frame=%d (Decoded Frame=%d)\n", r.ProcessFrame, r.decoded);
    if (r.total_err_mbs > 0) std::printf("Total Num of Error MBs : %d [TotalFrame=%d]\n", r.total_err_mbs, r.decoded);
    std::printf("VT : vpu_EncClose()\n");
    r.encoder.Close();
    std::printf("VT : vpu_DecClose()\n");
    if (r.handle != nullptr) {
        if (vpu_DecClose(r.handle) == RETCODE_FRAME_NOT_COMPLETE) {
            DecOutputInfo out = {};
            vpu_DecGetOutputInfo(r.handle, &out);
            vpu_DecClose(r.handle);
        }
        r.handle = nullptr;
    }
    std::printf("VT : Free Buffers[dec]\n");
    for (DecFrame& f : r.frames) VpuFreeMem(f.mem);
    r.frames.clear();
    VpuFreeMem(r.bit_stream_buf);
    VpuFreeMem(r.ps_save_buf);
    VpuFreeMem(r.slice_save_buf);
    std::memset(&r.drc->enc_info, 0, sizeof r.drc->enc_info);
    std::memset(&r.drc->dec_info, 0, sizeof r.drc->dec_info);
    std::printf("VT : Total Transcoder Frames : %d\n", r.ProcessFrame);
}

}  // namespace

void* VideoTranscoderThread(void* arg) {
    pthread_setname_np(pthread_self(), "VT");
    TranscoderRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    dr_common_t* drc = r.drc;
    r.cc = drc->pCodecCfg;
    r.vbs_buf = &drc->vbs_buf;
    r.pts_buf = &drc->pts_buf;
    r.tvbs_buf = &drc->tvbs_buf;
    r.tpts_buf = &drc->tpts_buf;
    std::memset(&drc->enc_info, 0, sizeof drc->enc_info);
    std::memset(&drc->dec_info, 0, sizeof drc->dec_info);

    bool ok = r.cc != nullptr;
    if (ok) {
        // A frame rate or GOP of 0 would divide by zero: 1 is the least each can be.
        const int fps = std::max(1, r.cc->tran_fps);
        r.cc->tran_fps = fps;
        if (r.cc->tran_bps <= 0) r.cc->tran_bps = 256;
        // G of 0 (no GOP length): only the first picture is forced intra.
        const long long gop = static_cast<long long>(fps) * r.cc->tran_gopsec;
        r.gop = gop > 0 && gop <= INT_MAX ? static_cast<int>(gop) : INT_MAX;
        r.FrameInterval = 1000 / fps;
        std::printf("VT : Debug :: Image Size %dx%d %dkBPS %dfps GOP=%d\n", kExportWidth, kExportHeight,
                    r.cc->tran_bps, fps, r.gop);
        std::printf(drc->VideoOnlyMode != 0 ? "VT : Start Video Transcoder Thread [Only Video]\n"
                                            : "VT : Start Video Transcoder Thread [Audio and Video]\n");
        r.cc->dst = 0;
        ok = OpenEncoder(r);
    }
    if (ok) ok = SendHeaders(r);
    if (!ok && !Closing(drc)) {
        // Without stream headers the writer cannot make a file: the run ends.
        std::printf("VT : Error :: no stream headers; the conversion ends\n");
        drc->REQ_CLOSE = 1;
    }
    if (ok && OpenDecoder(r)) DecodeLoop(r);
    TearDown(r);
    drc->VT_ALIVE = 0;
    std::printf("VT : Video Transcoder Thread End \n");
    while (drc->REQ_VT_CLOSE == 0) dr_taskwait(100000);
    return nullptr;
}
