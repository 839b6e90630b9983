#include "video_decoder.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <vector>

#include "dr_time.h"
#include "h264_decode_session.h"
#include "video_output.h"
#include "vpu_kit.h"

namespace {

constexpr long kPollUs = 1000;
constexpr int kDefaultFrameSize = 640 * 480 * 3 / 2;

// Everything one run of the decoder works with; owned by the thread.
struct DecoderRun {
    explicit DecoderRun(dr_common_t* control)
        : drc(control),
          cc(control->pCodecCfg),
          rv_buf(&control->rv_buf),
          dec_info(&control->dec_info),
          session(control, {"VD : ", &control->REQ_VD_CLOSE, &control->codec_mutex, nullptr, "bit_stream_buf",
                            /*decode_what_is_left=*/false, /*report_last_bytes=*/false,
                            /*wait_for_interrupt=*/false, /*report_each_pass=*/true,
                            /*empty_picture_is_unreadable=*/false}) {}

    dr_common_t* drc;
    codec_config_t* cc;
    DrRingBuffer* rv_buf;
    codec_info* dec_info;

    int OneFrameSize = kDefaultFrameSize;
    int nFrameCount = 0;            // pictures written into rv_buf
    std::vector<FRAME_BUF> frames;  // allocated pool
    H264DecodeSession session;
    int decoded = 0;
    int total_err_mbs = 0;
};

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

// A size the display cannot show, or whose pictures cannot gather before the start, ends the run.
bool CheckPictureSize(DecoderRun& r) {
    const DecInitialInfo& info = r.session.initial_info();
    if (PlayablePictureSize(info.picWidth, info.picHeight, r.rv_buf->bufferSize)) return true;
    std::printf("VD : Unexpected picture size %d x %d\n", info.picWidth, info.picHeight);
    r.drc->REQ_CLOSE = 1;
    return false;
}

// The picture size goes to the codec configuration and fixes the bytes of one picture.
void PublishPictureSize(DecoderRun& r) {
    H264DecodeSession& s = r.session;
    r.OneFrameSize = (2 * s.width() + s.width()) * s.height() / 2;
    s.PublishPictureSize(r.cc);
}

// One frame buffer more than the decoder needs; the buffers hold whole macroblocks (stride and
// height are the rounded size). They are handed to the codec manager through dec_info.
bool AllocateFrameBuffers(DecoderRun& r) {
    const H264DecodeSession& s = r.session;
    const int count = s.initial_info().minFrameBufferCount + 1;
    r.frames.assign(static_cast<size_t>(count), FRAME_BUF{});
    if (VD_FrameBufferInit(s.width(), s.height(), r.frames.data(), count) != 0) {
        std::printf("Mem system allocation failed!\n");
        r.frames.clear();
        return false;
    }
    r.dec_info->handle = s.handle();
    r.dec_info->FbPool = r.frames.data();
    r.dec_info->FbNumber = count;
    r.dec_info->bitstream_buf = s.bitstream_buffer();
    return true;
}

// The decoder is given its minimum count of the pool.
bool RegisterFrameBuffers(DecoderRun& r) {
    std::vector<FrameBuffer> fbs(static_cast<size_t>(r.session.initial_info().minFrameBufferCount));
    for (size_t i = 0; i < fbs.size(); ++i) fbs[i] = {r.frames[i].AddrY, r.frames[i].AddrCb, r.frames[i].AddrCr};
    return r.session.RegisterFrameBuffers(fbs.data(), static_cast<int>(fbs.size()));
}

// Set-up up to the first picture. false: the thread ends.
bool SetUp(DecoderRun& r) {
    H264DecodeSession& s = r.session;
    if (!s.Open() || !s.WaitForStart() || !s.ReadSequenceHeader() || !CheckPictureSize(r)) return false;
    PublishPictureSize(r);
    return AllocateFrameBuffers(r) && RegisterFrameBuffers(r);
}

// A shown picture goes into rv_buf. false: the run is closing.
bool ShowPicture(DecoderRun& r, const DecOutputInfo& out) {
    const FRAME_BUF& fb = r.frames[static_cast<size_t>(out.indexFrameDisplay)];
    if (SaveDecodedVideo(r, VpuMapped(fb.CurrImage, fb.AddrY)) == 0) return false;
    if (out.numOfErrMBs != 0) {
        r.total_err_mbs += out.numOfErrMBs;
        std::printf("Num of Error Mbs : %d, in Frame : %d \n", out.numOfErrMBs, r.decoded);
    }
    ++r.decoded;
    return true;
}

void DecodeLoop(DecoderRun& r) {
    for (;;) {
        H264DecodePass pass;
        if (!r.session.DecodeOne(&pass)) return;
        const DecOutputInfo& out = pass.out;
        if (out.prescanresult != 0) {
            if (pass.end_of_sequence) return;
            if (out.indexFrameDisplay == -2 || out.indexFrameDisplay == -3) continue;
            if (!ShowPicture(r, out)) return;
        } else if (r.session.StreamEnded()) {
            return;
        }
    }
}

void TearDown(DecoderRun& r) {
    if (r.total_err_mbs > 0) {
        std::printf("Total Num of Error MBs : %d [TotalFrame=%d]\n", r.total_err_mbs, r.decoded);
    }
    r.session.Close();
    if (!r.frames.empty()) VD_FrameBufferFree(r.frames.data(), static_cast<int>(r.frames.size()));
    std::memset(r.dec_info, 0, sizeof *r.dec_info);
    std::printf("VD : Total Decoded Frames : %d\n", r.nFrameCount);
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
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    DecoderRun r(drc);
    std::memset(r.dec_info, 0, sizeof *r.dec_info);
    if (r.cc != nullptr) r.cc->dst = 0;
    std::printf("VD : Start Video Decoder Thread \n");

    if (r.cc != nullptr && SetUp(r)) {
        DecodeLoop(r);
        // A stream of fewer pictures than the start needs is shown all the same.
        if (r.nFrameCount > 0 && drc->PlaybackStart == 0 && !r.session.Closing()) drc->PlaybackStart = 1;
    }
    TearDown(r);
    drc->VD_ALIVE = 0;
    std::printf("VD : Video Decoder Thread End \n");
    return nullptr;
}
