// The video transcoding thread of a conversion run: H.264 from vbs_buf (and its time stamps from
// pts_buf) decoded on the video unit, pictures chosen by time for the export frame rate, scaled
// to 320 x 240 and encoded as MPEG-4 Visual; the coded bytes go to tvbs_buf, each picture's
// output time to tpts_buf and one message per unit to VE_QID.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/ipc.h>
#include <vector>

#include "dr_syslog.h"
#include "dr_time.h"
#include "dr_common.h"
#include "h264_decode_session.h"
#include "mobile_threads.h"
#include "mem_msg_que.h"
#include "mpeg4_encoder.h"
#include "transcode_msg.h"
#include "vpu_kit.h"

namespace {

constexpr long kReadPollUs = 1000;
constexpr long kQueueFullUs = 10000;

const uint8_t kFixedVosHeader[5] = {0x00, 0x00, 0x01, 0xB0, 0x01};
const uint8_t kFixedVoHeader[6] = {0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};

struct DecFrame {
    vpu_mem_desc mem;
};

// Everything one run of the transcoder works with; owned by the thread.
struct TranscoderRun {
    // The decoder is this thread's alone during the run: it takes no lock.
    explicit TranscoderRun(dr_common_t* control)
        : drc(control),
          session(control, {"VT : ", &control->REQ_VT_CLOSE, nullptr, "VideoTranscoder", "dec_bit_stream_buf",
                            /*decode_what_is_left=*/true, /*report_last_bytes=*/true,
                            /*wait_for_interrupt=*/true, /*report_each_pass=*/false,
                            /*empty_picture_is_unreadable=*/true}) {}

    dr_common_t* drc;
    codec_config_t* cc = nullptr;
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

    std::vector<DecFrame> frames;
    H264DecodeSession session;
    int decoded = 0;
    int total_err_mbs = 0;
};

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
        if (r.session.Closing()) return 1;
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

// The decoder's minimum count of frame buffers, each holding one picture of the rounded size.
bool AllocateFrameBuffers(TranscoderRun& r, std::vector<FrameBuffer>* fbs) {
    const H264DecodeSession& s = r.session;
    const int count = s.initial_info().minFrameBufferCount;
    r.frames.assign(static_cast<size_t>(count), DecFrame{});
    fbs->assign(static_cast<size_t>(count), FrameBuffer{});
    const int luma = s.width() * s.height();
    for (size_t i = 0; i < r.frames.size(); ++i) {
        if (!VpuGetMem(r.frames[i].mem, luma * 3 / 2)) {
            std::printf("VT : Mem system allocation failed!\n");
            DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", "VideoTranscoder", __func__, __LINE__, 1);
            return false;
        }
        const uintptr_t y = r.frames[i].mem.phy_addr;
        (*fbs)[i] = {y, y + static_cast<uintptr_t>(luma), y + static_cast<uintptr_t>(luma * 5 / 4)};
    }
    return true;
}

// Decoder set-up up to the first picture. false: the thread ends.
bool OpenDecoder(TranscoderRun& r) {
    H264DecodeSession& s = r.session;
    if (!s.Open() || !s.WaitForStart() || !s.ReadSequenceHeader()) return false;
    s.PublishPictureSize(r.cc);
    std::vector<FrameBuffer> fbs;
    return AllocateFrameBuffers(r, &fbs) && s.RegisterFrameBuffers(fbs.data(), static_cast<int>(fbs.size()));
}

// Encodes the encoder's source picture into the next output slot (time ProcessFrame x
// FrameInterval). false ends the thread.
bool EncodeSlot(TranscoderRun& r) {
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

// Scales and encodes one chosen picture, whose time is r.PTS. It goes into the slot its time
// falls in; slots that a gap in the source left without a picture before it get the last
// picture again, so that the output keeps its fixed rate and every picture its time. false
// ends the thread.
bool EncodePicture(TranscoderRun& r, int index) {
    const int slot = r.FrameInterval > 0 ? r.PTS / r.FrameInterval : r.ProcessFrame;
    while (r.ProcessFrame > 0 && r.ProcessFrame < slot) {
        if (r.session.Closing()) return false;
        if (!EncodeSlot(r)) return false;
    }
    const DecFrame& f = r.frames[static_cast<size_t>(index)];
    const uint8_t* y = VpuMapped(f.mem, f.mem.phy_addr);
    const int width = r.session.width();
    const int height = r.session.height();
    const int luma = width * height;
    if (!r.encoder.Scale(y, y + luma, y + luma * 5 / 4, width, height, width)) {
        std::printf("VT : Error :: SetEncodeImage() returns %d\n", -1);
        DR_SysLog(DR_ERR_FAILURE, "Failure of encoding.", "VideoTranscoder", __func__, __LINE__, 0);
        return false;
    }
    return EncodeSlot(r);
}

void DecodeLoop(TranscoderRun& r) {
    const int registered = r.session.registered();
    for (;;) {
        H264DecodePass pass;
        if (!r.session.DecodeOne(&pass)) return;
        const DecOutputInfo& out = pass.out;
        if (out.prescanresult == 0) {
            if (r.session.StreamEnded() && out.indexFrameDisplay < 0) return;
            continue;
        }
        if (pass.end_of_sequence) return;
        if (out.indexFrameDisplay == -2 || out.indexFrameDisplay == -3) continue;
        if (out.indexFrameDisplay < 0 || out.indexFrameDisplay >= registered) continue;
        ++r.decoded;
        r.total_err_mbs += out.numOfErrMBs;
        if (GetPTS(r) != 1) continue;
        if (r.session.Closing()) return;
        if (!EncodePicture(r, out.indexFrameDisplay)) return;
    }
}

void TearDown(TranscoderRun& r) {
    std::printf("VT : stop_scaler()\n");
    std::printf("VT : Transcode Frame=%d (Decoded Frame=%d)\n", r.ProcessFrame, r.decoded);
    if (r.total_err_mbs > 0) std::printf("Total Num of Error MBs : %d [TotalFrame=%d]\n", r.total_err_mbs, r.decoded);
    std::printf("VT : vpu_EncClose()\n");
    r.encoder.Close();
    r.session.Close();
    std::printf("VT : Free Buffers[dec]\n");
    for (DecFrame& f : r.frames) VpuFreeMem(f.mem);
    r.frames.clear();
    std::memset(&r.drc->enc_info, 0, sizeof r.drc->enc_info);
    std::memset(&r.drc->dec_info, 0, sizeof r.drc->dec_info);
    std::printf("VT : Total Transcoder Frames : %d\n", r.ProcessFrame);
}

}  // namespace

void* VideoTranscoderThread(void* arg) {
    pthread_setname_np(pthread_self(), "VT");
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    TranscoderRun r(drc);
    r.cc = drc->pCodecCfg;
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
    if (!ok && !r.session.Closing()) {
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
