// The memory the simulated board's stand-ins take: the software encoder and decoder that stand
// in for the board's video unit (libx264 and libavcodec's H.264 decoder, opened as the simulated
// video unit opens them) and the export's MPEG-4 encoder and scaler, each at the recorder's
// settings, on their own in this process. For each mode the peak resident set above the level
// before it (VmHWM after resetting it through /proc/self/clear_refs) and what stays after the
// codec is closed. On the board the video unit does this work in its own hardware and memory;
// the numbers say how much of Kavri's resident memory on the simulated board is the stand-ins'.
//
//   standin_mem_bench [--tiny]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

long StatusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
    }
    std::fclose(f);
    return kb;
}

void ResetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// A moving picture, different on every frame.
void Draw(AVFrame* f, int n) {
    for (int y = 0; y < f->height; ++y) {
        for (int x = 0; x < f->width; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(x + y * 3 + n * 5);
    }
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < f->height / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128 + (n + y) % 32, f->width / 2);
    }
}

AVCodecContext* OpenRecordingEncoder() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 640;
    c->height = 480;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 15};
    c->framerate = AVRational{15, 1};
    c->max_b_frames = 0;
    c->gop_size = -1;
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->bit_rate = 2048 * 1000;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "baseline", 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:keyint=15:repeat-headers=1:annexb=1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

AVCodecContext* OpenDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

AVCodecContext* OpenExportEncoder() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 320;
    c->height = 240;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 10};
    c->framerate = AVRational{10, 1};
    c->bit_rate = 256 * 1000;
    c->max_b_frames = 0;
    c->gop_size = INT_MAX / 2;
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

AVFrame* NewFrame(int w, int h) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    return f;
}

struct Row {
    const char* mode;
    long before, peak, after;
};

}  // namespace

int main(int argc, char** argv) {
    const int pictures = argc > 1 && std::strcmp(argv[1], "--tiny") == 0 ? 15 : 150;
    av_log_set_level(AV_LOG_ERROR);
    std::vector<Row> rows;
    std::vector<std::vector<uint8_t>> coded;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* in = NewFrame(640, 480);

    // Recording: the encoder the simulated video unit opens, at the high quality set.
    Row r{"recording", StatusKb("VmRSS"), 0, 0};
    ResetPeak();
    AVCodecContext* enc = OpenRecordingEncoder();
    if (enc == nullptr) {
        std::printf("standin_mem_bench: no libx264 encoder; skipped\n");
        return 77;
    }
    for (int i = 0; i <= pictures; ++i) {
        if (i < pictures) {
            Draw(in, i);
            in->pts = i;
        }
        avcodec_send_frame(enc, i < pictures ? in : nullptr);
        while (avcodec_receive_packet(enc, pkt) == 0) {
            coded.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    r.peak = StatusKb("VmHWM");
    avcodec_free_context(&enc);
    r.after = StatusKb("VmRSS");
    rows.push_back(r);

    // Playback and preview: the decoder the simulated video unit opens.
    AVFrame* out = av_frame_alloc();
    r = Row{"preview+playback", StatusKb("VmRSS"), 0, 0};
    ResetPeak();
    AVCodecContext* dec = OpenDecoder();
    int decoded = 0;
    for (size_t i = 0; i <= coded.size(); ++i) {
        if (i < coded.size()) {
            av_new_packet(pkt, int(coded[i].size()));
            std::memcpy(pkt->data, coded[i].data(), coded[i].size());
            avcodec_send_packet(dec, pkt);
            av_packet_unref(pkt);
        } else {
            avcodec_send_packet(dec, nullptr);
        }
        while (avcodec_receive_frame(dec, out) == 0) ++decoded;
    }
    r.peak = StatusKb("VmHWM");
    avcodec_free_context(&dec);
    r.after = StatusKb("VmRSS");
    rows.push_back(r);

    // Export: the decoder, the scaler and the MPEG-4 encoder.
    r = Row{"export", StatusKb("VmRSS"), 0, 0};
    ResetPeak();
    dec = OpenDecoder();
    AVCodecContext* mp4 = OpenExportEncoder();
    SwsContext* sws = sws_getContext(640, 480, AV_PIX_FMT_YUV420P, 320, 240, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    AVFrame* small = NewFrame(320, 240);
    int n = 0;
    for (size_t i = 0; i < coded.size(); ++i) {
        av_new_packet(pkt, int(coded[i].size()));
        std::memcpy(pkt->data, coded[i].data(), coded[i].size());
        avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(dec, out) == 0) {
            av_frame_make_writable(small);
            sws_scale(sws, out->data, out->linesize, 0, 480, small->data, small->linesize);
            small->pts = n++;
            avcodec_send_frame(mp4, small);
            while (avcodec_receive_packet(mp4, pkt) == 0) av_packet_unref(pkt);
        }
    }
    r.peak = StatusKb("VmHWM");
    sws_freeContext(sws);
    avcodec_free_context(&mp4);
    avcodec_free_context(&dec);
    av_frame_free(&small);
    r.after = StatusKb("VmRSS");
    rows.push_back(r);
    av_frame_free(&out);
    av_frame_free(&in);
    av_packet_free(&pkt);

    std::printf("the simulated board's stand-ins alone (%d pictures of 640x480, %zu coded, %d decoded):\n", pictures,
                coded.size(), decoded);
    std::printf("  %-18s %12s %12s\n", "mode", "peak MB", "kept MB");
    for (const Row& x : rows) {
        std::printf("  %-18s %12.1f %12.1f\n", x.mode, (x.peak - x.before) / 1024.0, (x.after - x.before) / 1024.0);
    }
    std::printf("  (peak: resident set above the level before the codecs were opened; kept: after they were closed)\n");
    return 0;
}
