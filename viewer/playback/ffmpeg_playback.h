// The playback layer on FFmpeg: libavformat's ASF demuxer reads the recording and seeks through
// its Simple Index (without one, by the times in its data), libavcodec decodes the H.264 video
// and the G.726 sound, libswscale turns the pictures into images. Everything runs on the
// user-interface thread: while running, a 10 ms timer reads ahead, hands the sound to the audio
// output and shows each picture when the playing clock reaches its time.
#ifndef MARVANE_FFMPEG_PLAYBACK_H
#define MARVANE_FFMPEG_PLAYBACK_H

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

#include "audio_output.h"
#include "playback_layer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class FfmpegPlayback : public QObject, public PlaybackLayer {
    Q_OBJECT
public:
    explicit FfmpegPlayback(std::unique_ptr<AudioOutput> audio, QObject* parent = nullptr);
    ~FfmpegPlayback() override;

    // True when libavformat and libavcodec offer what a recording needs (ASF demuxer, H.264 and
    // G.726 decoders).
    static bool DecodersAvailable();

    int Render(const QString& path) override;
    void RemoveSource() override;
    bool HasSource() const override { return fmt_ != nullptr; }
    bool TestConnect(const QString& path) override;
    bool GetDuration(int64_t& duration) override;
    bool GetPosition(int64_t& position) override;
    int SetPosition(int64_t position) override;
    int Run() override;
    int Pause() override;
    int Stop() override;
    int StopWhenReady() override;
    GraphState State() override { return state_; }
    AudioOutput* SoundOutput() override { return audio_.get(); }
    void SetEndOfStreamHandler(std::function<void()> handler) override { onEnd_ = std::move(handler); }
    void SetPictureHandler(std::function<void(const QImage&)> handler) override { onPicture_ = std::move(handler); }

    QImage CurrentImage() const { return current_; }

private:
    struct FrameDeleter {
        void operator()(AVFrame* f) const;
    };
    using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
    struct VideoFrame {
        int64_t pts;  // 100-ns units
        FramePtr frame;
    };
    struct AudioBlock {
        int64_t pts;
        std::vector<int16_t> samples;
    };

    bool ReadOne();  // one packet read and decoded; false at the end (decoders drained)
    bool FirstPictureDecodes();
    void Drain(AVCodecContext* dec, bool video);
    void SeekDecoders(int64_t position);  // the demuxer to the key picture at or before it, decoders afresh
    void ShowFrameAt(int64_t target);
    void Display(const AVFrame* frame);
    void Tick();
    int64_t ClockNow() const;
    int64_t ToUnits(int64_t ts, int stream) const;
    void PushAudio(int64_t upTo);

    std::unique_ptr<AudioOutput> audio_;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* vdec_ = nullptr;
    AVCodecContext* adec_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* scratch_ = nullptr;
    SwsContext* sws_ = nullptr;
    int vIdx_ = -1, aIdx_ = -1;
    bool audioOpen_ = false;
    int64_t duration_ = 0;
    int64_t position_ = 0;
    int64_t runBase_ = 0;
    int64_t lastAudioPts_ = -1;
    bool eof_ = false;
    bool endPosted_ = false;
    GraphState state_ = GraphState::Stopped;
    std::deque<VideoFrame> frames_;
    std::deque<AudioBlock> audioBlocks_;
    QElapsedTimer clock_;
    QTimer tick_;
    QImage current_;
    std::function<void()> onEnd_;
    std::function<void(const QImage&)> onPicture_;
};

#endif
