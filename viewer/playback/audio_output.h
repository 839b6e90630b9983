// Sound output of the player: 16-bit PCM pushed in blocks, with the output's own volume control
// (raw values in a minimum..maximum range, linear in loudness). The Qt implementation plays
// through the default audio device with Qt Multimedia's audio sink and stays silent where the
// machine has no sound device; its volume is kept for the next device it opens. The viewer
// changes only this output's volume, never the machine's mixer.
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
    // The volume control: its range (false: the output has none), and its current raw value.
    virtual bool VolumeRange(uint32_t&, uint32_t&) const { return false; }
    virtual bool ReadVolume(uint32_t&) const { return false; }
    virtual bool WriteVolume(uint32_t) { return false; }
};

// The viewer's volume steps 0..30 on a control's range. The step is clamped to 0..30; an empty
// range gives its minimum.
uint32_t VolumeStepToRaw(int step, uint32_t minimum, uint32_t maximum);
// The nearest step of a raw value, clamped to 0..30; false for an empty range.
bool RawToVolumeStep(uint32_t raw, uint32_t minimum, uint32_t maximum, int& step);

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
    bool VolumeRange(uint32_t& minimum, uint32_t& maximum) const override;
    bool ReadVolume(uint32_t& value) const override;
    bool WriteVolume(uint32_t value) override;
    bool Silent() const { return !sink_; }
    static constexpr uint32_t kVolumeMaximum = 65535;

private:
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* device_ = nullptr;
    QByteArray pending_;
    int rate_ = 0, channels_ = 0;
    uint32_t volume_ = kVolumeMaximum;  // full loudness until the volume bar says otherwise
    double Loudness() const { return double(volume_) / kVolumeMaximum; }
};

#endif
