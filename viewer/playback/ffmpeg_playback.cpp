#include "ffmpeg_playback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <optional>

#include "card_files.h"
#include "log_module.h"
#include "recording_header.h"

namespace {
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kAudioLead = 3000000;   // sound handed to the output this far ahead (0.3 s)
constexpr int64_t kVideoLead = 10000000;  // never read more than 1 s of pictures ahead
constexpr int kTickMs = 10;

AVCodecContext* OpenDecoder(AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    ctx->thread_count = 1;  // one picture in, one picture out: no frame-thread delay
    ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

// FFmpeg reads a card file through this process's descriptor of it, and sees no more of it
// than `size` bytes.
struct CardInput {
    int fd;
    int64_t size;
    int64_t pos = 0;
    ~CardInput() { ::close(fd); }
};

int ReadCard(void* opaque, uint8_t* buffer, int size) {
    auto* in = static_cast<CardInput*>(opaque);
    if (in->pos >= in->size) return AVERROR_EOF;
    const size_t want = size_t(std::min<int64_t>(size, in->size - in->pos));
    ssize_t got;
    do {
        got = ::pread(in->fd, buffer, want, off_t(in->pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    in->pos += got;
    return int(got);
}

int64_t SeekCard(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<CardInput*>(opaque);
    if (whence & AVSEEK_SIZE) return in->size;
    int64_t to;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = in->pos + offset; break;
    case SEEK_END: to = in->size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (to < 0) return AVERROR(EINVAL);
    in->pos = to;
    return to;
}

void FreeCardIo(AVIOContext* pb) {
    if (!pb) return;
    delete static_cast<CardInput*>(pb->opaque);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}

void CloseInput(AVFormatContext** fmt) {
    if (!*fmt) return;
    AVIOContext* pb = (*fmt)->pb;
    avformat_close_input(fmt);
    FreeCardIo(pb);
}

// Opens the recording; `held`, when given, is set to the length its data holds (nothing when its
// header does not read as a recording's).
bool OpenInput(const QString& path, AVFormatContext** fmt, std::optional<int64_t>* held = nullptr) {
    const AVInputFormat* asf = av_find_input_format("asf");
    if (!asf) return false;
    // A card file: opened here without following a link and only when it is a regular file.
    int fd = -1;
    QString why;
    if (OpenCardFile(path, O_RDONLY, &fd, &why) != CardStatus::Ok) {
        LogError("FfmpegPlayback::OpenInput ERROR:" + why.toStdString());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    int64_t visible = st.st_size;
    const std::optional<RecordingHeader> h = ReadRecordingHeaderFrom(fd);
    if (held) *held = h ? std::optional<int64_t>(int64_t(h->playDuration)) : std::nullopt;
    if (h) {
        // Where the data object does not end with the packets held (a recording never closed, a
        // size beyond its data), the demuxer would search on through whatever follows them, a
        // file system's zeros or a copy's rest, byte by byte: it sees one packet more at most.
        // A closed recording's Simple Index behind its data stays in view.
        const uint64_t heldEnd = h->firstPacket + h->packets * h->packetSize;
        if (h->dataObjectEnd != heldEnd)
            visible = int64_t(std::min<uint64_t>(uint64_t(st.st_size), heldEnd + h->packetSize));
    }
    constexpr int kIoBuffer = 32768;
    auto* input = new CardInput{fd, visible};
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    AVIOContext* pb =
        buffer ? avio_alloc_context(buffer, kIoBuffer, 0, input, &ReadCard, nullptr, &SeekCard) : nullptr;
    if (!pb) {
        av_free(buffer);
        delete input;
        return false;
    }
    *fmt = avformat_alloc_context();
    if (!*fmt) {
        FreeCardIo(pb);
        return false;
    }
    (*fmt)->pb = pb;
    (*fmt)->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(fmt, "", asf, nullptr) < 0) {  // frees the context, not the reader
        FreeCardIo(pb);
        return false;
    }
    // The header describes every stream; only the telemetry stream has nothing to probe.
    for (unsigned i = 0; i < (*fmt)->nb_streams; ++i) {
        const AVMediaType t = (*fmt)->streams[i]->codecpar->codec_type;
        if (t != AVMEDIA_TYPE_VIDEO && t != AVMEDIA_TYPE_AUDIO) (*fmt)->streams[i]->discard = AVDISCARD_ALL;
    }
    if (avformat_find_stream_info(*fmt, nullptr) < 0) {
        CloseInput(fmt);
        return false;
    }
    return true;
}
}  // namespace

void FfmpegPlayback::FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }

FfmpegPlayback::FfmpegPlayback(std::unique_ptr<AudioOutput> audio, QObject* parent)
    : QObject(parent), audio_(std::move(audio)) {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    pkt_ = av_packet_alloc();
    scratch_ = av_frame_alloc();
    tick_.setInterval(kTickMs);
    tick_.setTimerType(Qt::PreciseTimer);
    connect(&tick_, &QTimer::timeout, this, [this] { Tick(); });
}

FfmpegPlayback::~FfmpegPlayback() {
    RemoveSource();
    if (audio_) audio_->Close();
    av_packet_free(&pkt_);
    av_frame_free(&scratch_);
    sws_freeContext(sws_);
}

bool FfmpegPlayback::DecodersAvailable() {
    return av_find_input_format("asf") && avcodec_find_decoder(AV_CODEC_ID_H264) &&
           avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726);
}

void FfmpegPlayback::RemoveSource() {
    tick_.stop();
    frames_.clear();
    audioBlocks_.clear();
    if (audio_ && audioOpen_) audio_->Reset();
    avcodec_free_context(&vdec_);
    avcodec_free_context(&adec_);
    CloseInput(&fmt_);
    vIdx_ = aIdx_ = -1;
    duration_ = position_ = 0;
    eof_ = false;
    state_ = GraphState::Stopped;
}

bool FfmpegPlayback::TestConnect(const QString& path) {
    AVFormatContext* fmt = nullptr;
    if (!OpenInput(path, &fmt)) return false;
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVCodecContext* dec = v >= 0 ? OpenDecoder(fmt->streams[v]) : nullptr;
    const bool ok = dec != nullptr;
    avcodec_free_context(&dec);
    CloseInput(&fmt);
    return ok;
}

int FfmpegPlayback::Render(const QString& path) {
    RemoveSource();
    std::optional<int64_t> held;
    if (!OpenInput(path, &fmt_, &held)) return kPlayNoSource;
    vIdx_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vIdx_ < 0 || !(vdec_ = OpenDecoder(fmt_->streams[vIdx_]))) {
        LogError("ASF to Codec ConnectError [main]");
        RemoveSource();
        return kPlayWiringFailed;
    }
    aIdx_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (aIdx_ >= 0 && !(adec_ = OpenDecoder(fmt_->streams[aIdx_]))) {
        LogError("ASF to AudioDecoder ConnectError [main]");
        aIdx_ = -1;
    }
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
        if (int(i) != vIdx_ && int(i) != aIdx_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    audioOpen_ = false;
    if (adec_ && audio_) {
        audioOpen_ = audio_->Open(adec_->sample_rate, adec_->ch_layout.nb_channels);
        if (!audioOpen_) LogDebug("AudioDecoder to Render: no sound device, playing without sound");
    }
    // The length is what the data holds, as the list shows it: the header's Play Duration and
    // what FFmpeg makes of it (from the bit rate when the file's size differs from the header's)
    // may claim more than the file holds.
    if (held)
        duration_ = *held;
    else
        duration_ = fmt_->duration > 0 ? fmt_->duration * 10 : 0;  // microseconds to 100 ns
    // A header that reads well says nothing of the data behind it: a recording none of whose
    // pictures decodes is refused here, so that nothing pretends to play it.
    if (!FirstPictureDecodes()) {
        LogError("ASF file cannot be decoded (no picture in its data): " + path.toStdString());
        RemoveSource();
        return kPlayNoPicture;
    }
    position_ = 0;
    eof_ = false;
    endPosted_ = false;
    lastAudioPts_ = -1;
    state_ = GraphState::Stopped;
    return kPlayOk;
}

// Reads from the start until a picture decodes (the cue reads as far anyway). What was read is
// dropped; every way to show a picture seeks first.
bool FfmpegPlayback::FirstPictureDecodes() {
    frames_.clear();
    eof_ = false;
    while (frames_.empty() && !eof_) ReadOne();
    const bool decoded = !frames_.empty();
    frames_.clear();
    audioBlocks_.clear();
    return decoded;
}

bool FfmpegPlayback::GetDuration(int64_t& duration) {
    if (!fmt_) return false;
    duration = duration_;
    return true;
}

bool FfmpegPlayback::GetPosition(int64_t& position) {
    if (!fmt_) return false;
    position = state_ == GraphState::Running ? std::min(ClockNow(), duration_) : position_;
    return true;
}

int64_t FfmpegPlayback::ToUnits(int64_t ts, int stream) const {
    return av_rescale_q(ts, fmt_->streams[stream]->time_base, AVRational{1, int(kUnitsPerSecond)});
}

int64_t FfmpegPlayback::ClockNow() const { return runBase_ + clock_.nsecsElapsed() / 100; }

void FfmpegPlayback::Drain(AVCodecContext* dec, bool video) {
    for (;;) {
        const int r = avcodec_receive_frame(dec, scratch_);
        if (r < 0) return;
        int64_t ts = scratch_->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = scratch_->pts;
        const int64_t pts = ts == AV_NOPTS_VALUE ? 0 : ToUnits(ts, video ? vIdx_ : aIdx_);
        if (video) {
            VideoFrame vf{pts, FramePtr(av_frame_clone(scratch_))};
            if (vf.frame) frames_.push_back(std::move(vf));
        } else if (scratch_->format == AV_SAMPLE_FMT_S16 || scratch_->format == AV_SAMPLE_FMT_S16P) {
            const int ch = scratch_->ch_layout.nb_channels;
            AudioBlock b{pts, {}};
            if (scratch_->format == AV_SAMPLE_FMT_S16 || ch == 1) {
                const int16_t* s = reinterpret_cast<const int16_t*>(scratch_->data[0]);
                b.samples.assign(s, s + size_t(scratch_->nb_samples) * size_t(ch));
            } else {
                b.samples.resize(size_t(scratch_->nb_samples) * size_t(ch));
                for (int i = 0; i < scratch_->nb_samples; ++i)
                    for (int c = 0; c < ch; ++c)
                        b.samples[size_t(i * ch + c)] = reinterpret_cast<const int16_t*>(scratch_->data[c])[i];
            }
            lastAudioPts_ = pts;
            audioBlocks_.push_back(std::move(b));
        }
        av_frame_unref(scratch_);
    }
}

bool FfmpegPlayback::ReadOne() {
    if (!fmt_ || eof_) return false;
    const int r = av_read_frame(fmt_, pkt_);
    if (r < 0) {
        avcodec_send_packet(vdec_, nullptr);
        Drain(vdec_, true);
        if (adec_) {
            avcodec_send_packet(adec_, nullptr);
            Drain(adec_, false);
        }
        eof_ = true;
        return false;
    }
    if (pkt_->stream_index == vIdx_) {
        if (avcodec_send_packet(vdec_, pkt_) >= 0) Drain(vdec_, true);
    } else if (pkt_->stream_index == aIdx_ && adec_) {
        if (avcodec_send_packet(adec_, pkt_) >= 0) Drain(adec_, false);
    }
    av_packet_unref(pkt_);
    return true;
}

void FfmpegPlayback::Display(const AVFrame* f) {
    if (!f || f->width <= 0 || f->height <= 0) return;
    sws_ = sws_getCachedContext(sws_, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                AV_PIX_FMT_RGB32, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) return;
    QImage img(f->width, f->height, QImage::Format_RGB32);
    uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(img.bytesPerLine()), 0, 0, 0};
    sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, dstStride);
    current_ = img;
    if (onPicture_) onPicture_(current_);
}

void FfmpegPlayback::SeekDecoders(int64_t position) {
    const int64_t ts = av_rescale_q(position, AVRational{1, int(kUnitsPerSecond)}, fmt_->streams[vIdx_]->time_base);
    if (av_seek_frame(fmt_, vIdx_, ts, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(fmt_, -1, 0, AVSEEK_FLAG_BYTE);
    avcodec_flush_buffers(vdec_);
    if (adec_) {
        // The ADPCM decoder keeps its predictor across a flush: start it afresh, as at the
        // beginning of the file.
        AVCodecContext* fresh = OpenDecoder(fmt_->streams[aIdx_]);
        if (fresh) {
            avcodec_free_context(&adec_);
            adec_ = fresh;
        } else {
            avcodec_flush_buffers(adec_);
        }
    }
}

void FfmpegPlayback::ShowFrameAt(int64_t target) {
    frames_.clear();
    audioBlocks_.clear();
    if (audio_ && audioOpen_) audio_->Reset();
    eof_ = false;
    endPosted_ = false;
    // Without the Simple Index (removed, or a recording cut short before it) the demuxer looks
    // for the time in the data and can land on a key picture after it: then it starts again
    // further back, twice as far each time, at the latest from the start.
    int64_t from = target;
    for (int64_t back = kUnitsPerSecond;; back *= 2) {
        SeekDecoders(from);
        while (frames_.empty() && !eof_) ReadOne();
        if (frames_.empty() || frames_.front().pts <= target || from == 0) break;
        frames_.clear();
        audioBlocks_.clear();
        eof_ = false;
        from = std::max<int64_t>(0, target - back);
    }

    FramePtr shown;
    for (;;) {
        while (!frames_.empty() && frames_.front().pts <= target) {
            shown = std::move(frames_.front().frame);
            frames_.pop_front();
        }
        if (!frames_.empty() || eof_) break;
        ReadOne();
    }
    while (!audioBlocks_.empty() && audioBlocks_.front().pts < target) audioBlocks_.pop_front();
    if (shown)
        Display(shown.get());
    else if (!frames_.empty())
        Display(frames_.front().frame.get());
    position_ = target;
}

int FfmpegPlayback::SetPosition(int64_t position) {
    if (!fmt_) return kPlayFail;
    position = std::clamp<int64_t>(position, 0, duration_);
    ShowFrameAt(position);
    if (state_ == GraphState::Running) {
        runBase_ = position;
        clock_.restart();
        if (audio_ && audioOpen_) audio_->Resume();
    }
    return kPlayOk;
}

int FfmpegPlayback::Run() {
    if (!fmt_) return kPlayFail;
    if (state_ == GraphState::Running) return kPlayOk;
    if (state_ == GraphState::Stopped) ShowFrameAt(position_);
    runBase_ = position_;
    clock_.restart();
    state_ = GraphState::Running;
    if (audio_ && audioOpen_) audio_->Resume();
    tick_.start();
    Tick();
    return kPlayOk;
}

int FfmpegPlayback::Pause() {
    if (!fmt_) return kPlayFail;
    if (state_ == GraphState::Running) position_ = std::min(ClockNow(), duration_);
    if (state_ == GraphState::Stopped) ShowFrameAt(position_);
    tick_.stop();
    if (audio_ && audioOpen_) audio_->Suspend();
    state_ = GraphState::Paused;
    return kPlayOk;
}

int FfmpegPlayback::Stop() {
    if (!fmt_) return kPlayFail;
    if (state_ == GraphState::Running) position_ = std::min(ClockNow(), duration_);
    tick_.stop();
    if (audio_ && audioOpen_) audio_->Reset();
    state_ = GraphState::Stopped;
    return kPlayOk;
}

int FfmpegPlayback::StopWhenReady() {
    if (!fmt_) return kPlayFail;
    Stop();
    ShowFrameAt(position_);
    return kPlayOk;
}

void FfmpegPlayback::PushAudio(int64_t upTo) {
    while (!audioBlocks_.empty() && audioBlocks_.front().pts <= upTo) {
        AudioBlock& b = audioBlocks_.front();
        if (audio_ && audioOpen_) audio_->Write(b.samples.data(), b.samples.size());
        audioBlocks_.pop_front();
    }
    if (audio_ && audioOpen_) audio_->Pump();
}

void FfmpegPlayback::Tick() {
    if (!fmt_ || state_ != GraphState::Running) return;
    const int64_t now = ClockNow();
    for (int reads = 0; reads < 400 && !eof_; ++reads) {
        const bool needPicture = frames_.empty() || frames_.back().pts <= now;
        const bool needSound = adec_ && lastAudioPts_ < now + kAudioLead &&
                               (frames_.empty() || frames_.back().pts < now + kVideoLead);
        if (!needPicture && !needSound) break;
        ReadOne();
    }
    PushAudio(now + kAudioLead);
    FramePtr shown;
    while (!frames_.empty() && frames_.front().pts <= now) {
        shown = std::move(frames_.front().frame);
        frames_.pop_front();
    }
    if (shown) Display(shown.get());
    // The end of the data is the end: every picture read is shown, whatever length was expected.
    if (eof_ && frames_.empty()) {
        tick_.stop();
        position_ = duration_;
        PushAudio(INT64_MAX);
        if (!endPosted_) {
            endPosted_ = true;
            QTimer::singleShot(0, this, [this] {
                if (onEnd_) onEnd_();
            });
        }
    }
}
