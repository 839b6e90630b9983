#include "play_control.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "audio_output.h"
#include "decoder_setup.h"
#include "ffmpeg_playback.h"
#include "messages.h"
#include "log_module.h"
#include "picture_layout.h"
#include "telemetry_loader.h"
#include "ui_seams.h"
#include "video_widget.h"
#include "viewer_common.h"

TPlayControl* PlayControl = nullptr;

std::function<std::unique_ptr<PlaybackLayer>()>& PlaybackLayerFactory() {
    static std::function<std::unique_ptr<PlaybackLayer>()> factory = []() -> std::unique_ptr<PlaybackLayer> {
        return std::make_unique<FfmpegPlayback>(std::make_unique<QtAudioOutput>());
    };
    return factory;
}

std::string PlayerSetupMessage(int number) {
    char num[8];
    std::snprintf(num, sizeof num, "%04d", number);
    switch (number) {
    case 4:
    case 5:
        return std::string("DirctShowがインストールされていない可能性があります。【ｴﾗｰ番号：") + num + "】";
    case 6:
        return "Dirct3Dがサポートされていません。【ｴﾗｰ番号：0006】";
    case 7:
        return "ビューワの自動修復を実行しました。プログラムを再起動してください。【ｴﾗｰ番号：0007】";
    case 8:
        return "アプリ初期化に失敗しました。プログラムを終了します【ｴﾗｰ番号：0008】。ERROR: ";
    default:
        return std::string("ビューワ初期化に失敗しました。【ｴﾗｰ番号：") + num + "】";
    }
}

namespace {
std::string Path8(const QString& p) { return p.toStdString(); }

// "%02d:%02d:%02d" of whole seconds.
QString Hms(int64_t s) {
    return QString::asprintf("%02lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s % 3600 / 60),
                             (long long)(s % 60));
}
}  // namespace

TPlayControl::TPlayControl(QWidget* parent) : QWidget(parent) {
    PlayControl = this;
    LogDebug("TPlayControl::TPlayControl() START");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    Panel9 = new VideoWidget(this);
    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    TimerSpeed = new QTimer(this);
    TimerSpeed->setInterval(200);
    TimerRefresh = new QTimer(this);
    TimerRefresh->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { ReadMediaPosition(); });
    connect(TimerSpeed, &QTimer::timeout, this, [this] { TimerSpeedTimer(); });
    connect(TimerRefresh, &QTimer::timeout, this, [this] {
        try {
            if (DriveStillPresent()) RepaintVideo();
        } catch (const std::exception& e) {
            LogError(std::string("TPlayControl::TimerRefreshTimer ERROR:") + e.what());
        }
    });
    TimerRefresh->start();
    if (parent) resize(parent->size());
    pictureW_ = width();
    pictureH_ = height();
    loader_ = std::make_unique<TDataLoad>();
    connect(loader_.get(), &TDataLoad::GInfoLoadEnd, this, [this](TAsfFileInfo*) { emit TelemetryLoaded(); });
    connect(loader_.get(), &TDataLoad::GInfoLoadFail, this, [this](TAsfFileInfo*, int code) {
        LogError("TPlayControl telemetry load failed (" + std::to_string(code) + "): " + Path8(telemetry_.path));
        emit TelemetryLoaded();  // what was read before the failure is shown
    });
    try {
        IninGraph();
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::TPlayControl ERROR:") + e.what());
    }
}

TPlayControl::~TPlayControl() {
    LogDebug("-----------------TPlayControl::~TPlayControl START----------");
    FreeGraph();
    LogDebug("-----------------TPlayControl::~TPlayControl END ----------");
    if (PlayControl == this) PlayControl = nullptr;
}

void TPlayControl::resizeEvent(QResizeEvent*) {
    pictureW_ = width();
    pictureH_ = height();
    ShowChanel(currentLayout_);
}

QString TPlayControl::DummyPath() const {
    QString folder = FindEntryNoCase(Viewer().viewerFolder, "FFDShow");
    if (folder.isEmpty()) folder = Viewer().viewerFolder + "/FFDShow";
    return folder + "/DummyFile.ASF";
}

void TPlayControl::PostPlayState(int playing) { emit PlayStateChanged(playing); }

void TPlayControl::RetailOutput(const char* fmt, long code) {
    if (!DriveStillPresent()) return;
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, code);
    std::fputs(buf, stderr);
}

// ---- set-up and release -------------------------------------------------------------------

bool TPlayControl::IninGraph() {
    LogDebug("-----------------TPlayControl::IninGraph START----------");
    auto fail = [](int number) {
        LogAlert(PlayerSetupMessage(number), LOG_ERROR);
        RequestTerminate();
        return false;
    };
    try {
        // Playing recordings needs no administrator rights: there is nothing to register.
        if (!FFDShowRegister()) return fail(1001);
        layer_ = PlaybackLayerFactory() ? PlaybackLayerFactory()() : nullptr;
        if (!layer_) {
            LogAlert(PlayerSetupMessage(5), LOG_ERROR);
            throw std::runtime_error("no playback layer");
        }
        LogDebug("1) DirectX Initialize --> Executed");
        LogDebug("2) ffdshow Video Decoder Initialize --> Executed");
        LogDebug("3) ffdshow AudioDecoder Initialize --> Executed");
        LogDebug("4) DirectSoundRenderer Initialize --> Executed");
        LogDebug("8) VMR9 Initialize --> Executed");
        layer_->SetPictureHandler([this](const QImage& img) { Panel9->SetImage(img); });
        layer_->SetEndOfStreamHandler([this] { OnGraphNotify(); });
        LogDebug("9) IMediaEventEx Initialize --> Executed");
        if (TestPinConnect()) {
            ResetRestartCount();
            LogDebug("-----------------TPlayControl::IninGraph END----------");
            return true;
        }
        LogError("10) TestPinConnect --> ERROR");
        FreeGraph();
        if (RestartViewer()) return false;
        return fail(1013);
    } catch (const std::exception& e) {
        FreeGraph();
        LogAlert(PlayerSetupMessage(8) + e.what(), LOG_ERROR);
        LogDebug("-----------------TPlayControl::IninGraph END----------");
        RequestTerminate();
        return false;
    }
}

int TPlayControl::FreeGraph() {
    try {
        LogDebug("-----------------TPlayControl::FreeGraph START----------");
        TimerRefresh->stop();
        Timer1->stop();
        if (layer_) {
            StopMedia();
            layer_.reset();
        }
        FFDShowUnRegister();
        LogDebug("-----------------TPlayControl::FreeGraph END----------");
        return kPlayOk;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::FreeGraph ERROR:") + e.what());
        return kPlayFail;
    }
}

bool TPlayControl::TestPinConnect() {
    try {
        return layer_ && layer_->TestConnect(DummyPath());
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::TestPinConnect ERROR:") + e.what());
        return false;
    }
}

// ---- sources ------------------------------------------------------------------------------

int TPlayControl::RenderWMFile(const QString& path) {
    if (!DriveStillPresent()) return kPlayFail;
    try {
        if (!QFileInfo::exists(path)) {
            if (layer_) {
                layer_->Stop();
                if (layer_->HasSource()) layer_->RemoveSource();
            }
            return kPlayNotExisting;
        }
        if (!layer_) return 0;
        layer_->Stop();
        const int r = layer_->Render(path);
        if (r == kPlayNoSource) {
            recordingLoaded = false;
            return kPlayNoSource;
        }
        recordingLoaded = true;
        frameStep = 2000000;
        return r;
    } catch (const std::exception& e) {
        if (layer_) layer_->RemoveSource();
        recordingLoaded = false;
        LogError(std::string("TPlayControl::RenderWMFile ERROR:") + e.what());
        return kPlayFail;
    }
}

void TPlayControl::RenderDummyFile(const QString& path) {
    try {
        recordingLoaded = false;
        if (!layer_) return;
        layer_->Stop();
        layer_->RemoveSource();
        if (layer_->Render(path) != kPlayOk) Panel9->Clear();
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::RenderDummyFile ERROR:") + e.what());
    }
}

// The blank picture stands for "no recording": none left in the list, or one that cannot be
// played. Nothing of the recording cued before stays on screen: its picture, its telemetry (and
// a load of it still running), its times and the panes that show them.
void TPlayControl::ForgetRecording() {
    Panel9->Clear();
    loader_->Cancel();
    telemetry_.Clear();
    totalSeconds = 0;
    totalTimeText = "00:00:00";
    emit SeekEnabled(false);
    emit TrackPositionChanged(0.0);
    emit PlayTimeChanged("00:00:00/" + totalTimeText);
    lastTrackPosition_ = TrackPos();
    emit RecordingCleared();
}

void TPlayControl::PrepareDummyMedia() {
    ForgetRecording();
    try {
        if (!DriveStillPresent() || !layer_) return;
        RenderDummyFile(DummyPath());
        if (!layer_->HasSource()) return;
        Viewer().duration = 0;
        SetMediaPosition(0);
        layer_->StopWhenReady();
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::PrepareDummyMedia ERROR:") + e.what());
    }
}

int TPlayControl::PrepareMedia(const QString& path, bool load) {
    if (!DriveStillPresent() || !layer_) return 0;
    try {
        if (load) {
            const int r = RenderWMFile(path);
            if (r < 0) return r;
            graphReady = true;
            Viewer().duration = 0;
            int64_t d = 0;
            if (layer_->GetDuration(d)) Viewer().duration = d;
            layer_->StopWhenReady();
        }
        int64_t start = 0;
        if (atEnd) start = std::max<int64_t>(Viewer().duration - frameStep, 0);
        const int r = SetMediaPosition(start);
        layer_->StopWhenReady();
        return r;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::PrepareMedia ERROR:") + e.what());
        return kPlayFail;
    }
}

bool TPlayControl::PlayFile(const QString& path, const QString& durationText) {
    if (!DriveStillPresent()) return false;
    try {
        currentPath = path;
        cueDurationText_ = durationText;
        emit PlayFileStarting();
        const int r = PrepareMedia(path, true);
        if (r < 0) {
            PrepareDummyMedia();
            if (layer_) {
                ImageStopClick();
                emit PlayHintChanged("再生");
            }
            if (r == kPlayNotExisting) {
                ShowMsg(21);
                LogError("ASF file is not existing:" + Path8(path));
            } else if (r == kPlayNoSource) {
                ShowMsg(7);
                LogError("TPlayControl::PlayFile ErrorCode: 00");
            } else {
                ShowMsg(22);
                LogError("TPlayControl::PlayFile ErrorCode: 01");
            }
            return false;
        }
        emit SeekEnabled(true);
        if (frameStep <= 0) {
            ShowMsg(7);
            LogError("TPlayControl::PlayFile ErrorCode: 02");
            return false;
        }
        TimerSpeed->setInterval(frameStep / 10000);
        ConfigureSeekbar();
        telemetry_.path = path;
        loader_->NotifyLoadGInfo(&telemetry_);

        // Play on as the previous recording was left.
        if (keepStepping) {
            keepStepping = false;
            if (speed == 1.0f) return true;
        }
        if (atEnd) {
            atEnd = false;
            return true;
        }
        if (Viewer().playState != 2 && Viewer().playState != 1) return true;
        paused = true;
        ImagePlayClick();
        emit PlayHintChanged("一時停止");
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::PlayFile ERROR:") + e.what());
        return false;
    }
}

// ---- seek bar and position text ---------------------------------------------------------

void TPlayControl::ConfigureSeekbar() {
    Viewer().duration = 0;
    int64_t d = 0;
    if (layer_ && layer_->GetDuration(d)) {
        Viewer().duration = d;
        totalSeconds = int32_t(d / 10000000);
        emit TrackScaleChanged(d);
    }
    totalTimeText = HasRow() ? cueDurationText_ : "00:00:01";
    if (atEnd) {
        emit TrackPositionChanged(1.0);
        emit PlayTimeChanged(totalTimeText + "/" + totalTimeText);
    } else {
        emit TrackPositionChanged(0.0);
        emit PlayTimeChanged("00:00:00/" + totalTimeText);
    }
    lastTrackPosition_ = TrackPos();
}

void TPlayControl::ReadMediaPosition() {
    if (!layer_ || !layer_->HasSource()) return;
    int64_t p = 0;
    if (!layer_->GetPosition(p)) return;
    const int64_t d = Viewer().duration;
    emit TrackPositionChanged(d ? double(p) / double(d) : 0.0);
    UpdatePosition(p);
}

void TPlayControl::UpdatePosition(int64_t position) {
    const int64_t track = TrackPos();
    if (track == lastTrackPosition_) return;
    lastTrackPosition_ = track;
    if (Viewer().duration == 0) {
        emit PlayTimeChanged("00:00:00/" + totalTimeText);
        return;
    }
    const int64_t s = std::min<int64_t>(position / 10000000, totalSeconds);
    emit PlayTimeChanged(Hms(s) + "/" + totalTimeText);
}

int TPlayControl::SetMediaPosition(int64_t position) {
    if (!DriveStillPresent() || !layer_) return 0;
    return layer_->SetPosition(position);
}

void TPlayControl::HandleTrackbar(int64_t position) {
    if (!layer_) return;
    try {
        const GraphState st = layer_->State();
        if (st == GraphState::Paused) layer_->StopWhenReady();
        layer_->Pause();
        SetMediaPosition(position);
        if (st == GraphState::Stopped) {
            layer_->Stop();
            layer_->StopWhenReady();
        } else if (st == GraphState::Running) {
            layer_->Run();
        }
        UpdatePosition(position);
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::HandleTrackbar ERROR:") + e.what());
    }
}

void TPlayControl::RePositions() {
    if (!DriveStillPresent() || !layer_ || !layer_->HasSource()) return;
    int64_t p = 0;
    if (Viewer().duration > 0 && layer_->GetPosition(p)) SetMediaPosition(p);
    if (Viewer().playState == 2) layer_->Run();
}

void TPlayControl::FormPaint(int) {
    if (DriveStillPresent()) RepaintVideo();
}

// ---- picture layout, stills, printing -----------------------------------------------------

void TPlayControl::ShowChanel(int layout) {
    try {
        const PicturePlacement p = PlacePicture(layout, pictureW_, pictureH_, Panel9->Destination());
        Panel9->setGeometry(p.window);
        Panel9->SetDestination(p.destination);
        pictureOffset_ = p.destination.topLeft();
        currentLayout_ = layout;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::ShowChanel ERROR:") + e.what());
    }
}

void TPlayControl::ResizeView() {
    if (parentWidget()) setGeometry(parentWidget()->rect());
    pictureH_ = height();
    pictureW_ = width();
    ShowChanel(currentLayout_);
    emit VolumeRead(GetVolume());
}

void TPlayControl::RepaintVideo() {
    if (!layer_) return;  // no picture to draw
    Panel9->update();
}

bool TPlayControl::SaveBMP(const QString& fileName, int, bool print) {
    try {
        const QImage& picture = Panel9->CurrentImage();
        if (picture.isNull()) return false;  // no decoded picture: no size, no image
        const QImage still = StillImage(picture, currentLayout_);
        if (still.isNull()) return false;
        if (print) return PrintStill(still, fileName, currentLayout_);
        QImageWriter writer(fileName, "jpeg");
        writer.setQuality(100);
        if (!writer.write(still)) {
            LogError("TPlayControl::SaveBMP ERROR:" + writer.errorString().toStdString() + ": " + Path8(fileName));
            QFile::remove(fileName);  // no half-written still stays behind
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::SaveBMP ERROR:") + e.what());
        return false;
    }
}

bool TPlayControl::PrintStill(const QImage& still, const QString& title, int layout) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(title);
    printer.setPageOrientation(QPageLayout::Landscape);
    if (!PrintDialogRunner() || !PrintDialogRunner()(printer)) return true;  // cancelled: nothing printed
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    QPainter painter;
    if (!painter.begin(&printer)) {
        LogError("TPlayControl::SaveBMP ERROR:the printer cannot start the job " + Path8(title));
        return false;
    }
    painter.drawImage(PrintTarget(page.width(), page.height(), layout), still);
    if (!painter.end()) {
        LogError("TPlayControl::SaveBMP ERROR:the print job failed " + Path8(title));
        return false;
    }
    if (printSettleMs > 0) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < printSettleMs) QThread::msleep(10);
    }
    ProcessMessages();
    return true;
}

// ---- volume -------------------------------------------------------------------------------

bool TPlayControl::InitMasterVolumeControl() {
    try {
        if (!DriveStillPresent()) return false;
        AudioOutput* out = Output();
        return out && out->VolumeRange(volumeMin_, volumeMax_);
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::InitMasterVolumeControl ERROR:") + e.what());
        return false;
    }
}

bool TPlayControl::SetVolume(int volume) {
    try {
        if (!DriveStillPresent()) return true;  // nothing to do without the card
        volume = std::clamp(volume, 0, 30);
        if (!InitMasterVolumeControl()) return false;
        if (!Output()->WriteVolume(VolumeStepToRaw(volume, volumeMin_, volumeMax_))) return false;
        volume_ = volume;
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::SetVolume ERROR:") + e.what());
        return false;
    }
}

bool TPlayControl::IGetMasterVolume(int& volume) {
    try {
        if (!DriveStillPresent() || !InitMasterVolumeControl()) return false;
        uint32_t raw = 0;
        return Output()->ReadVolume(raw) && RawToVolumeStep(raw, volumeMin_, volumeMax_, volume);
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::IGetMasterVolume ERROR:") + e.what());
        return false;
    }
}

int TPlayControl::GetVolume() {
    try {
        if (!DriveStillPresent()) return 0;
        int v = 0;
        if (IGetMasterVolume(v)) volume_ = v;
        return volume_;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::GetVolume ERROR:") + e.what());
        return 0;
    }
}

// ---- run, stop, pause ---------------------------------------------------------------------

int TPlayControl::RunMedia() {
    if (!DriveStillPresent() || !layer_) return kPlayFail;
    try {
        int64_t p = 0;
        if (Viewer().duration > 0 && layer_->GetPosition(p)) layer_->SetPosition(p);
        const int r = layer_->Run();
        if (r < 0) {
            RetailOutput("TPlayControl::RunMedia Error (%08lx)!\r\n", r);
        } else {
            Viewer().playState = 2;
            PostPlayState(1);
        }
        return r;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::RunMedia ERROR:") + e.what());
        return kPlayFail;
    }
}

int TPlayControl::StopMedia() {
    if (!DriveStillPresent()) return kPlayFail;
    try {
        if (!layer_ || Viewer().playState == 0) return 0;
        const int r = layer_->Stop();
        if (r < 0) {
            RetailOutput("StopMedia Error (%08lx)!\r\n", r);
        } else {
            Viewer().playState = 0;
            PostPlayState(0);
        }
        return r;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::StopMedia ERROR:") + e.what());
        return kPlayFail;
    }
}

int TPlayControl::PauseMedia() {
    if (!DriveStillPresent()) return kPlayFail;
    try {
        PostPlayState(0);
        if (!layer_ || Viewer().playState != 2) return 0;
        const int r = layer_->Pause();
        if (r < 0) {
            RetailOutput("PauseMedia Error (%08lx)!\r\n", r);
            return r;
        }
        Viewer().playState = 1;
        return r;
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::PauseMedia ERROR:") + e.what());
        return kPlayFail;
    }
}

// ---- transport ----------------------------------------------------------------------------

void TPlayControl::ImagePlayClick() {
    if (!DriveStillPresent()) return;
    try {
        if (!paused) {
            TimerSpeed->stop();
            paused = true;
            emit FolderSelectRequested(true);
            PauseMedia();
            Timer1->stop();
            return;
        }
        paused = false;
        if (!HasRow()) {
            ShowMsg(8);
            paused = true;
            return;
        }
        if (!recordingLoaded) {
            ShowMsg(7);
            paused = true;
            return;
        }
        emit FolderSelectRequested(false);
        if (speed == 1.0f) {
            if (RunMedia() < 0) paused = true;
            Timer1->start();
        } else {
            const int r = RunMedia();
            PauseMedia();
            TimerSpeed->start();
            PostPlayState(1);
            if (r < 0) paused = true;
        }
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::ImagePlayClick ERROR:") + e.what());
    }
}

void TPlayControl::ImageStopClick() {
    if (!DriveStillPresent()) return;
    try {
        const int st = Viewer().playState;
        if (st == 2 || st == 1) {
            paused = true;
            Timer1->stop();
            TimerSpeed->stop();
            StopMedia();
            SetMediaPosition(0);
            if (layer_) layer_->StopWhenReady();
            ReadMediaPosition();
            emit FolderSelectRequested(true);
        }
        emit PlayHintChanged("再生");
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::ImageStopClick ERROR:") + e.what());
    }
}

void TPlayControl::ImageComaPreClick() {
    try {
        if (!HasRow()) {
            ShowMsg(8);
            return;
        }
        if (!layer_ || !layer_->HasSource() || !recordingLoaded) return;
        if (!paused) ImagePlayClick();
        PlayPrevFrame();
        if (Viewer().playState == 0 && layer_) layer_->StopWhenReady();
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::ImageComaPreClick ERROR:") + e.what());
    }
}

void TPlayControl::ImageComaNextClick() {
    try {
        if (!HasRow()) {
            ShowMsg(8);
            return;
        }
        if (!layer_ || !layer_->HasSource() || !recordingLoaded) return;
        if (!paused) ImagePlayClick();
        PlayNextFrame(true);
        if (Viewer().playState == 0 && layer_) layer_->StopWhenReady();
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::ImageComaNextClick ERROR:") + e.what());
    }
}

void TPlayControl::ImageSpeedUpClick() { ChangePlaySpeed(speed * 2.0f); }
void TPlayControl::ImageSpeedDownClick() { ChangePlaySpeed(speed * 0.5f); }
void TPlayControl::ImageSpeedNoneClick() {
    if (speed != 1.0f) ChangePlaySpeed(1.0f);
}

// ---- frame steps and speed ----------------------------------------------------------------

void TPlayControl::PlayPrevFrame() {
    if (!layer_) return;
    int64_t p = 0;
    if (!layer_->GetPosition(p)) return;
    const int64_t target = p - frameStep;
    if (target < 0) {
        atEnd = true;
        emit PrevFileRequested();
        return;
    }
    SetMediaPosition(target);
    layer_->Pause();
    const int64_t d = Viewer().duration;
    if (d != 0) emit TrackPositionChanged(double(target) / double(d));
    UpdatePosition(target);
}

void TPlayControl::PlayNextFrame(bool singleStep) {
    if (!layer_) return;
    int64_t p = 0;
    if (!layer_->GetPosition(p)) return;
    QElapsedTimer t0;
    t0.start();
    int64_t target = singleStep ? p + frameStep : int64_t(std::trunc(double(p) + double(frameStep) * speed));
    if (target > Viewer().duration) {
        keepStepping = true;
        emit NextFileRequested();
        return;
    }
    layer_->State();
    layer_->Pause();
    if (!singleStep) {
        const int64_t elapsed = t0.elapsed() * 10000;
        if (elapsed > frameStep) target += int64_t(std::trunc(double(elapsed - frameStep) * speed));
    }
    SetMediaPosition(target);
    const int64_t d = Viewer().duration;
    if (d != 0) emit TrackPositionChanged(double(target) / double(d));
    UpdatePosition(target);
}

void TPlayControl::ChangePlaySpeed(float factor) {
    speed = factor;
    emit SpeedChanged(factor);
    if (factor == 1.0f && TimerSpeed->isActive()) {
        Timer1->start();
        TimerSpeed->stop();
        RunMedia();
        return;
    }
    if (Viewer().playState != 2) return;
    TimerSpeed->setInterval(std::max(1, frameStep / 10000));
    if (frameStep > 0) {
        TimerSpeed->start();
        Timer1->stop();
        PauseMedia();
        PostPlayState(1);
    } else {
        ShowMsg(7);
        LogError("File format Error [GetFrameTime <= 0]");
    }
}

void TPlayControl::TimerSpeedTimer() {
    if (inSpeedTick_) return;  // the events let through below may fire the timer again
    inSpeedTick_ = true;
    for (int i = 0; i < 10; ++i) ProcessMessages();
    if (TimerSpeed->isActive()) PlayNextFrame(false);
    inSpeedTick_ = false;
}

void TPlayControl::OnGraphNotify() {
    try {
        emit NextFileRequested();
    } catch (const std::exception& e) {
        LogError(std::string("TPlayControl::OnGraphNotify ERROR:") + e.what());
    }
}
