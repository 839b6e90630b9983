// The player pane: plays the list's current recording through the playback layer, with play,
// pause, stop, frame steps of 0.2 s, slow and fast play by timed stepping, the seek bar and the
// position text; at the end of a recording it plays the next row of the list.
#ifndef MARVANE_PLAY_CONTROL_H
#define MARVANE_PLAY_CONTROL_H

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "playback_layer.h"

class QTimer;
class VideoWidget;

// Creates the playback layer the player builds at start; replaceable for tests.
std::function<std::unique_ptr<PlaybackLayer>()>& PlaybackLayerFactory();

// Numbered start-up messages of the playback set-up.
std::string PlayerSetupMessage(int number);

class TPlayControl : public QWidget {
    Q_OBJECT
public:
    explicit TPlayControl(QWidget* parent = nullptr);
    ~TPlayControl() override;

    // Operations for the list and the main window.
    bool PlayFile(bool load);
    void PrepareDummyMedia();
    void ImagePlayClick();
    void ImageStopClick();
    void ImageComaPreClick();
    void ImageComaNextClick();
    void ImageSpeedUpClick();
    void ImageSpeedDownClick();
    void ImageSpeedNoneClick();
    void HandleTrackbar(int64_t position);
    void RePositions();
    Q_INVOKABLE void FormPaint(int wParam);

    // Inner steps, public so that the main window and tests can reach them as the panes do.
    bool IninGraph();
    int FreeGraph();
    int RenderWMFile(const QString& path);
    void RenderDummyFile(const QString& path);
    bool TestPinConnect();
    int PrepareMedia(const QString& path, bool load);
    void ConfigureSeekbar();
    void ReadMediaPosition();
    void UpdatePosition(int64_t position);
    int RunMedia();
    int StopMedia();
    int PauseMedia();
    void PlayPrevFrame();
    void PlayNextFrame(bool singleStep);
    void ChangePlaySpeed(float factor);
    void OnGraphNotify();
    int SetMediaPosition(int64_t position);

    PlaybackLayer* Layer() const { return layer_.get(); }
    VideoWidget* Panel9;
    QTimer* Timer1;
    QTimer* TimerSpeed;
    QTimer* TimerRefresh;

    bool paused = true;
    bool atEnd = false;
    bool keepStepping = false;
    bool recordingLoaded = false;
    bool graphReady = false;
    float speed = 1.0f;
    int32_t frameStep = 2000000;
    int32_t totalSeconds = 0;
    QString totalTimeText = "00:00:01";

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    QString DummyPath() const;
    void PostPlayState(int playing);
    void RetailOutput(const char* fmt, long code);
    void TimerSpeedTimer();

    std::unique_ptr<PlaybackLayer> layer_;
    int64_t lastTrackPosition_ = -1;
    bool inSpeedTick_ = false;
};

extern TPlayControl* PlayControl;

#endif
