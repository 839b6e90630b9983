// The player pane: plays the recording the list hands it through the playback layer, with play,
// pause, stop, frame steps of 0.2 s, slow and fast play by timed stepping, the seek bar and the
// position text; at the end of a recording it asks for the next row of the list. It knows neither
// the list nor the main window: it tells them what changed through its signals and asks the two
// things it needs through the hooks the window that docks it sets.
#ifndef MARVANE_PLAY_CONTROL_H
#define MARVANE_PLAY_CONTROL_H

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "playback_layer.h"
#include "telemetry_reader.h"

class TDataLoad;
class AudioOutput;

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

    // What the player asks of its surroundings: whether the list has a row selected, and the
    // seek bar's position (100-ns units). Unset: no row, position 0.
    std::function<bool()> RowSelected;
    std::function<int64_t()> TrackPosition;

    // Operations for the list and the main window. `durationText` is the length the list shows
    // for the recording; the position text ends with it.
    bool PlayFile(const QString& path, const QString& durationText = QString());
    void PrepareDummyMedia();
    void ImagePlayClick();
    void ImageStopClick();
    void ImageComaPreClick();
    void ImageComaNextClick();
    void ImageSpeedUpClick();
    void ImageSpeedDownClick();
    void ImageSpeedNoneClick();
    void HandleTrackbar(int64_t position);

    // The picture: layout 2, 4 or 11..14 (see picture_layout.h) placed in the video area; the
    // area refitted to the main window's video panel; the current picture redrawn.
    void ShowChanel(int layout);
    void ResizeView();
    void RepaintVideo();
    int CurrentLayout() const { return currentLayout_; }
    QPoint PictureOffset() const { return pictureOffset_; }
    // Saves the current decoded picture, cut for the current layout, as a JPEG file of quality
    // 100, or prints it with `fileName` as the job title; `layoutMode` is not used. False when
    // there is no picture or the file cannot be written; a cancelled print dialog prints nothing.
    bool SaveBMP(const QString& fileName, int layoutMode, bool print);
    int printSettleMs = 500;  // the wait after a print job, while window messages run

    // Volume 0..30 of the player's own sound output (never the machine's mixer), kept by the
    // output for the next recording as well.
    bool SetVolume(int volume);
    int GetVolume();
    bool InitMasterVolumeControl();
    bool IGetMasterVolume(int& volume);
    // The telemetry of the cued recording: empty until its load has answered.
    TAsfFileInfo& Telemetry() { return telemetry_; }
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
    // Test seam: the telemetry loader (to wait until its answers have been handled).
    TDataLoad* LoaderForTest() const { return loader_.get(); }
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
    QString currentPath;  // the recording last handed to PlayFile

signals:
    // To the main window.
    void PlayFileStarting();                 // another recording is cued: stop the GPS tick, clear the graph
    void RecordingCleared();                 // no recording is cued any more: no pane shows one
    void PlayHintChanged(const QString& hint);
    void SeekEnabled(bool enabled);
    void TrackScaleChanged(qint64 duration);
    void TrackPositionChanged(double fraction);
    void PlayTimeChanged(const QString& text);
    void SpeedChanged(double factor);
    void PlayStateChanged(int playing);      // connected queued, as a posted message
    void VolumeRead(int volume);             // the volume thumb goes to this volume (0..30)
    void TelemetryLoaded();                  // the telemetry of the cued recording is in (or what of it could be read)
    // To the list.
    void FolderSelectRequested(bool enable);
    void NextFileRequested();
    void PrevFileRequested();

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    QString DummyPath() const;
    void ForgetRecording();
    bool HasRow() const { return RowSelected && RowSelected(); }
    int64_t TrackPos() const { return TrackPosition ? TrackPosition() : 0; }
    void PostPlayState(int playing);
    void RetailOutput(const char* fmt, long code);
    void TimerSpeedTimer();

    std::unique_ptr<PlaybackLayer> layer_;
    QString cueDurationText_;
    bool PrintStill(const QImage& still, const QString& title, int layout);
    AudioOutput* Output() const { return layer_ ? layer_->SoundOutput() : nullptr; }

    int volume_ = 0;  // the last volume set or read
    uint32_t volumeMin_ = 0, volumeMax_ = 0;
    int pictureW_ = 0, pictureH_ = 0;
    int currentLayout_ = 4;
    QPoint pictureOffset_;
    TAsfFileInfo telemetry_;
    std::unique_ptr<TDataLoad> loader_;  // after telemetry_: it goes first
    int64_t lastTrackPosition_ = -1;
    bool inSpeedTick_ = false;
};

extern TPlayControl* PlayControl;

#endif
