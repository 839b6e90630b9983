// The player's playback layer: one source (a recording) at a time, a graph state like a media
// framework's (stopped, paused, running), positions and durations in 64-bit counts of 100-ns
// units, a picture sink and an end-of-stream notice. The player works only through this
// interface; tests put a fake behind it.
#ifndef MARVANE_PLAYBACK_LAYER_H
#define MARVANE_PLAYBACK_LAYER_H

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

class AudioOutput;

enum class GraphState { Stopped, Paused, Running };

// Result codes: 0 success, negative failure.
constexpr int kPlayOk = 0;
constexpr int kPlayFail = -1;            // the E_FAIL of the player's operations
constexpr int kPlayNoSource = -9901;     // the file could not be opened as a source
constexpr int kPlayNotExisting = -9900;  // the file does not exist (decided by the player)
constexpr int kPlayWiringFailed = -2;    // the source opened but its streams cannot be decoded
constexpr int kPlayNoPicture = -3;       // the source opened but no picture of its data decodes

class PlaybackLayer {
public:
    virtual ~PlaybackLayer() = default;

    // Replaces the source by the file: kPlayOk, kPlayNoSource, kPlayWiringFailed or kPlayNoPicture
    // (no source is left after a failure).
    virtual int Render(const QString& path) = 0;
    virtual void RemoveSource() = 0;
    virtual bool HasSource() const = 0;
    // Tries to open the file and its video decoder, then forgets it again.
    virtual bool TestConnect(const QString& path) = 0;

    virtual bool GetDuration(int64_t& duration) = 0;
    virtual bool GetPosition(int64_t& position) = 0;
    // Seeks to an absolute position; the picture at that position is shown.
    virtual int SetPosition(int64_t position) = 0;

    virtual int Run() = 0;
    virtual int Pause() = 0;
    virtual int Stop() = 0;
    // Stops once the picture at the current position is shown.
    virtual int StopWhenReady() = 0;
    virtual GraphState State() = 0;
    // The sound output the layer plays through (its volume control); nullptr: none.
    virtual AudioOutput* SoundOutput() { return nullptr; }

    // Called (on the user-interface thread, later) when a running source reaches its end.
    virtual void SetEndOfStreamHandler(std::function<void()> handler) = 0;
    // Called with every picture shown.
    virtual void SetPictureHandler(std::function<void(const QImage&)> handler) = 0;
};

#endif
