// Sound output of the player: 16-bit PCM pushed in blocks. The Qt implementation plays through
// the default audio device with Qt Multimedia's audio sink and stays silent where the machine
// has no sound device.
#ifndef MARVANE_AUDIO_OUTPUT_H
#define MARVANE_AUDIO_OUTPUT_H

#include <QByteArray>

#include <cstdint>
#include <memory>

class QAudioSink;
class QIODevice;

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Prepares for mono or stereo 16-bit samples at the rate; false: the output stays silent.
    virtual bool Open(int sampleRate, int channels) = 0;
    virtual void Write(const int16_t* samples, size_t count) = 0;
    virtual void Suspend() = 0;
    virtual void Resume() = 0;
    // Drops everything queued.
    virtual void Reset() = 0;
    virtual void Close() = 0;
    // Moves queued samples on to the device; called often while playing.
    virtual void Pump() {}
    // Loudness 0..1 of what is written from now on.
    virtual void SetVolume(double) {}
};

class QtAudioOutput : public AudioOutput {
public:
    QtAudioOutput();
    ~QtAudioOutput() override;
    bool Open(int sampleRate, int channels) override;
    void Write(const int16_t* samples, size_t count) override;
    void Suspend() override;
    void Resume() override;
    void Reset() override;
    void Close() override;
    void Pump() override;
    void SetVolume(double volume) override;
    bool Silent() const { return !sink_; }

private:
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* device_ = nullptr;
    QByteArray pending_;
    int rate_ = 0, channels_ = 0;
    double volume_ = 1.0;
};

#endif
