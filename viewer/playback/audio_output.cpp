/*
 * Plays 16-bit PCM through Qt Multimedia's default audio output. Open builds a sink for one rate
 * and channel count, Write queues the samples' bytes in pending_, and Pump hands the sink as many
 * of them as it has room for, so the queue carries any excess over to later calls. The volume is
 * kept as a raw 0..65535 value and applied to the sink as a 0..1 fraction whenever a sink is
 * opened, reset or given a new volume. The two free functions map the viewer's 0..30 steps onto a
 * control's range and back.
 */
#include "audio_output.h"

#include <algorithm>
#include <cmath>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

#include "log_module.h"

namespace {
// 8000 samples a second × 2 channels × 2 bytes × 4 seconds = 128000 bytes.
constexpr qsizetype kMaxPending = 8000 * 2 * 2 * 4;  // about four seconds of 8 kHz stereo
}

QtAudioOutput::QtAudioOutput() = default;
QtAudioOutput::~QtAudioOutput() { Close(); }

bool QtAudioOutput::Open(int sampleRate, int channels) {
    // Reopening with the same format keeps the sink and only drops what is queued.
    if (sink_ && rate_ == sampleRate && channels_ == channels) {
        Reset();
        return true;
    }
    Close();
    const QAudioDevice dev = QMediaDevices::defaultAudioOutput();
    if (dev.isNull()) return false;  // no sound device: silent
    QAudioFormat fmt;
    fmt.setSampleRate(sampleRate);
    fmt.setChannelCount(channels);
    fmt.setSampleFormat(QAudioFormat::Int16);
    if (!dev.isFormatSupported(fmt)) {
        LogDebug("Audio output: format not supported, playing silently");
        return false;
    }
    sink_ = std::make_unique<QAudioSink>(dev, fmt);
    sink_->setVolume(Loudness());
    device_ = sink_->start();
    if (!device_) {
        sink_.reset();
        return false;
    }
    rate_ = sampleRate;
    channels_ = channels;
    return true;
}

void QtAudioOutput::Write(const int16_t* samples, size_t count) {
    if (!sink_) return;
    pending_.append(reinterpret_cast<const char*>(samples), qsizetype(count * sizeof(int16_t)));
    // Keeps the newest kMaxPending bytes: the oldest sound is dropped first.
    if (pending_.size() > kMaxPending) pending_.remove(0, pending_.size() - kMaxPending);
    Pump();
}

void QtAudioOutput::Pump() {
    if (!sink_ || !device_ || pending_.isEmpty()) return;
    if (sink_->state() == QAudio::SuspendedState) return;
    const qsizetype room = sink_->bytesFree();
    qsizetype n = std::min(room, pending_.size());
    // Only whole 16-bit samples go out; 4095 free bytes write 4094.
    n -= n % 2;
    if (n <= 0) return;
    const qint64 written = device_->write(pending_.constData(), n);
    // A partial write leaves the rest at the queue's front for the next Pump.
    if (written > 0) pending_.remove(0, qsizetype(written));
}

void QtAudioOutput::Suspend() {
    if (sink_) sink_->suspend();
}

void QtAudioOutput::Resume() {
    if (sink_) sink_->resume();
    Pump();
}

void QtAudioOutput::Reset() {
    pending_.clear();
    if (!sink_) return;
    sink_->reset();
    sink_->setVolume(Loudness());
    // Restarting after reset gives a new device pointer; the old one is not used again.
    device_ = sink_->start();
}

void QtAudioOutput::Close() {
    pending_.clear();
    if (sink_) sink_->stop();
    sink_.reset();
    device_ = nullptr;
    rate_ = channels_ = 0;
}

bool QtAudioOutput::VolumeRange(uint32_t& minimum, uint32_t& maximum) const {
    minimum = 0;
    maximum = kVolumeMaximum;
    return true;
}

bool QtAudioOutput::ReadVolume(uint32_t& value) const {
    value = volume_;
    return true;
}

bool QtAudioOutput::WriteVolume(uint32_t value) {
    volume_ = std::min(value, kVolumeMaximum);
    if (sink_) sink_->setVolume(Loudness());
    return true;
}

uint32_t VolumeStepToRaw(int step, uint32_t minimum, uint32_t maximum) {
    step = std::clamp(step, 0, 30);
    const int64_t span = int64_t(maximum) - int64_t(minimum);
    // Step 15 on 0..65535 gives 15 × 65535 / 30 = 32767 (integer division).
    return uint32_t(int64_t(minimum) + step * span / 30);
}

bool RawToVolumeStep(uint32_t raw, uint32_t minimum, uint32_t maximum, int& step) {
    const int64_t span = int64_t(maximum) - int64_t(minimum);
    if (span == 0) return false;
    // Adding half the span rounds to the nearest step: raw 32767 on 0..65535 gives trunc(15.49) =
    // 15.
    const double v = std::trunc((double(int64_t(raw) - int64_t(minimum)) * 30 + double(span) * 0.5) / double(span));
    step = int(std::clamp(v, 0.0, 30.0));
    return true;
}
