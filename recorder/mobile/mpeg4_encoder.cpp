/*
 * Wraps libavcodec's MPEG-4 encoder and libswscale behind one state record that Open builds and
 * Close frees. Open also copies the stream headers out of the extradata. Each picture then needs
 * Scale, which fills the shared frame, before Encode sends that frame and takes back one packet.
 */
#include "mpeg4_encoder.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

// src_w and src_h are the source size the scaler was built for; pts counts the pictures sent.
struct Mpeg4EncoderState {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    int src_w = 0;
    int src_h = 0;
    int64_t pts = 0;
};

Mpeg4Encoder::~Mpeg4Encoder() { Close(); }

bool Mpeg4Encoder::Open(int fps, int kbps) {
    Close();
    if (fps <= 0 || kbps <= 0) return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (codec == nullptr) return false;
    // Allocated before the context so that every later false return leaves the parts in s_, where
    // Close or the destructor frees them.
    s_ = new Mpeg4EncoderState;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    s_->ctx = c;
    if (c == nullptr) return false;
    c->width = kExportWidth;
    c->height = kExportHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    // The set rate is held, not only aimed at: a rate buffer of one second at that rate, which
    // the pictures may not overrun.
    c->bit_rate = static_cast<int64_t>(kbps) * 1000;
    c->rc_max_rate = c->bit_rate;
    // One second of bits, clamped because the field is an int: 384 kbit/s gives 384000.
    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(c->bit_rate, INT_MAX));
    // Without B-pictures each frame sent yields its packet at once, which Encode relies on.
    c->max_b_frames = 0;
    // Only requested key pictures: a GOP beyond any recording, which needs the
    // experimental compliance level to pass libavcodec's cap, and no scene-change pictures.
    c->gop_size = INT_MAX / 2;
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // The global header flag puts the stream headers into extradata, which the cut below reads;
    // bit-exact mode leaves out the encoder identification.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
    c->thread_count = 1;
    av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
    av_opt_set_int(c, "sc_threshold", 1000000000, 0);
    if (avcodec_open2(c, codec, nullptr) < 0) return false;
    s_->frame = av_frame_alloc();
    s_->packet = av_packet_alloc();
    if (s_->frame == nullptr || s_->packet == nullptr) return false;
    s_->frame->format = AV_PIX_FMT_YUV420P;
    s_->frame->width = kExportWidth;
    s_->frame->height = kExportHeight;
    if (av_frame_get_buffer(s_->frame, 0) < 0) return false;

    // The extradata holds the sequence, visual object, video object and layer headers; keep
    // from the video object start code (00 00 01 00..1F) on, without user data.
    vol_.clear();
    const uint8_t* x = c->extradata;
    const int n = c->extradata_size;
    int keep = -1;
    for (int i = 0; i + 3 < n; ++i) {
        // A fourth byte up to 0x2F takes a video object start code (00..1F) or, when there is
        // none, the layer start code (20..2F).
        if (x[i] == 0 && x[i + 1] == 0 && x[i + 2] == 1 && x[i + 3] <= 0x2F) {
            keep = i;
            break;
        }
    }
    if (keep < 0) return false;
    for (int i = keep; i < n;) {
        int next = n;
        // Searching from i + 3 skips the unit's own start code; a unit ends at the next start code
        // or at the end of the extradata.
        for (int j = i + 3; j + 2 < n; ++j) {
            if (x[j] == 0 && x[j + 1] == 0 && x[j + 2] == 1) {
                next = j;
                break;
            }
        }
        // User data units (B2) are dropped: video object, layer and user data in a row keep only
        // the first two.
        const bool user_data = i + 3 < n && x[i + 3] == 0xB2;
        if (!user_data) vol_.insert(vol_.end(), x + i, x + next);
        i = next;
    }
    return true;
}

bool Mpeg4Encoder::Scale(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height, int stride) {
    if (s_ == nullptr || s_->frame == nullptr || width <= 0 || height <= 0) return false;
    // The scaler is rebuilt only when the source size changes or an earlier build failed.
    if (s_->sws == nullptr || s_->src_w != width || s_->src_h != height) {
        sws_freeContext(s_->sws);
        s_->sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, kExportWidth, kExportHeight,
                                 AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        s_->src_w = width;
        s_->src_h = height;
        if (s_->sws == nullptr) return false;
    }
    // The encoder may still reference the frame's buffer from the previous picture.
    if (av_frame_make_writable(s_->frame) < 0) return false;
    const uint8_t* src[3] = {y, cb, cr};
    const int src_stride[3] = {stride, stride / 2, stride / 2};
    return sws_scale(s_->sws, src, src_stride, 0, height, s_->frame->data, s_->frame->linesize) == kExportHeight;
}

bool Mpeg4Encoder::Encode(bool intra, std::vector<uint8_t>* out, int* pic_type) {
    if (s_ == nullptr || s_->ctx == nullptr) return false;
    AVFrame* f = s_->frame;
    f->pts = s_->pts++;
    f->pict_type = intra ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    f->key_frame = intra ? 1 : 0;
    if (avcodec_send_frame(s_->ctx, f) < 0) return false;
    // One receive per send; a packet that is not yet ready counts as a failure.
    if (avcodec_receive_packet(s_->ctx, s_->packet) < 0) return false;
    out->assign(s_->packet->data, s_->packet->data + s_->packet->size);
    *pic_type = (s_->packet->flags & AV_PKT_FLAG_KEY) != 0 ? 0 : 1;
    av_packet_unref(s_->packet);
    return true;
}

void Mpeg4Encoder::Close() {
    if (s_ == nullptr) return;
    sws_freeContext(s_->sws);
    av_packet_free(&s_->packet);
    av_frame_free(&s_->frame);
    avcodec_free_context(&s_->ctx);
    delete s_;
    s_ = nullptr;
    vol_.clear();
}
