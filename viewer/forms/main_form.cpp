#include "main_form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "forms.h"
#include "ini_file.h"
#include "list_control.h"
#include "log_module.h"
#include "play_control.h"
#include "ui_seams.h"
#include "view_settings.h"
#include "viewer_common.h"

TMainForm* MainForm = nullptr;

namespace {
struct Rect {
    int x, y, w, h;
};
struct Preset {
    int clientW, clientH;
    Rect video, map, list, graph;
    Rect icon0;      // icon 1; the others follow below it with the same step
    int iconStep;
    Rect editPath;
    Rect track;      // seek bar left, top, width; thumb height
    int thumbW;
    Rect playTime;
    Rect transport;  // left, top, total width, height of the transport row
    Rect speedLabel;
};
const Preset kPresets[4] = {
    {1440, 1030, {164, 7, 919, 688}, {1091, 0, 348, 516}, {1091, 517, 348, 425}, {164, 806, 919, 214},
     {0, 0, 156, 94}, 95, {8, 967, 144, 29}, {178, 710, 893, 23}, 13, {1099, 948, 323, 14},
     {172, 746, 899, 28}, {599, 778, 95, 14}},
    {1200, 858, {137, 6, 766, 573}, {909, 0, 290, 430}, {909, 431, 290, 354}, {137, 672, 766, 178},
     {0, 0, 130, 78}, 79, {7, 806, 120, 24}, {148, 592, 744, 19}, 11, {916, 790, 269, 12},
     {143, 622, 749, 23}, {499, 648, 79, 12}},
    {900, 644, {103, 5, 575, 430}, {682, 0, 218, 323}, {682, 323, 218, 266}, {103, 504, 575, 134},
     {0, 0, 98, 59}, 59, {5, 605, 90, 18}, {111, 444, 558, 14}, 8, {687, 593, 202, 9},
     {107, 467, 562, 17}, {374, 486, 59, 10}},
    {675, 483, {77, 4, 431, 323}, {512, 0, 164, 242}, {512, 242, 164, 200}, {77, 378, 431, 101},
     {0, 0, 74, 44}, 44, {4, 454, 68, 14}, {83, 333, 419, 11}, 6, {515, 445, 152, 7},
     {80, 350, 422, 13}, {281, 365, 44, 8}},
};

struct SpeedRow {
    double factor;
    const char* label;
};
const SpeedRow kSpeeds[] = {{1.0 / 16, "×1/16"}, {1.0 / 8, "×1/8 "}, {1.0 / 4, "×1/4 "}, {1.0 / 2, "×1/2 "},
                            {1, "×1   "},        {2, "×2   "},       {4, "×4   "},       {8, "×8   "},
                            {16, "×16  "}};

void Place(QWidget* w, const Rect& r) { w->setGeometry(r.x, r.y, r.w, r.h); }
}  // namespace

// ---- TrackBar -----------------------------------------------------------------------------

TrackBar::TrackBar(QWidget* parent) : QWidget(parent) {}

void TrackBar::SetThumbLeft(int left) {
    left_ = std::clamp(left, Minimum(), Maximum());
    update();
}

void TrackBar::SetThumbEnabled(bool e) {
    thumbEnabled_ = e;
    update();
}

void TrackBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(40, 40, 40));
    p.fillRect(QRect(left_, 0, thumbWidth_, height()), thumbEnabled_ ? QColor(255, 251, 240) : QColor(110, 110, 110));
}

void TrackBar::mousePressEvent(QMouseEvent* e) {
    if (!thumbEnabled_ || Viewer().duration <= 0) return;
    dragging_ = true;
    emit DragStarted();
    SetThumbLeft(int(e->position().x()));
}

void TrackBar::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) SetThumbLeft(int(e->position().x()));
}

void TrackBar::mouseReleaseEvent(QMouseEvent* e) {
    if (!dragging_) return;
    SetThumbLeft(int(e->position().x()));
    dragging_ = false;
    emit DragFinished(left_);
}

// ---- TMainForm ----------------------------------------------------------------------------

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    MainForm = this;
    LogDebug("TMainForm::TMainForm() START");
    setWindowTitle(QString("Marvane II  ") + kViewerVersion);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, QColor(255, 251, 240));
    setPalette(pal);
    setAutoFillBackground(true);

    PanelVideo = new QWidget(this);
    PanelMap = new QWidget(this);
    PanelList = new QWidget(this);
    PanelGraph = new QWidget(this);
    EditPath = new QLineEdit(this);
    auto icon = [this](const char* caption) { return new QPushButton(QString::fromUtf8(caption), this); };
    Image2Screen = icon("２画面表示");
    Image4Screen = icon("４画面表示");
    ImagePassword = icon("パスワード\n設定");
    ImageScreenShot = icon("静止画\n保存");
    ImagePrint = icon("印 刷");
    ImageTime = icon("本体設定");
    ImageFind = icon("検 索");
    ImageDL = icon("ファイルを\nコピー");
    ImageDel = icon("ファイルを\n削除");
    ImageFolderSel = icon("ファイルを\n開く");
    ImageComaPre = icon("コマ戻し");
    ImagePlay = icon("再生/一時停止");
    ImageComaNext = icon("コマ送り");
    ImageStop = icon("停止");
    ImageSpeedDown = icon("スロー再生");
    ImageSpeedNone = icon("×1");
    ImageSpeedUp = icon("スピード再生");
    ImageZoom1 = icon("1");
    ImageZoom2 = icon("2");
    ImageZoom3 = icon("3");
    ImageZoom4 = icon("4");
    ImageZoom0 = icon("0");
    LabelPlayTime = new QLabel("00:00:00/00:00:00", this);
    LabelSpeed = new QLabel(QString::fromUtf8("×1   "), this);
    ImageTrack = new TrackBar(this);
    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    Timer1->setSingleShot(true);
    TimerGps = new QTimer(this);
    TimerGps->setInterval(100);
    ImagePlay->setToolTip("再生");

    connect(Timer1, &QTimer::timeout, this, [this] {
        if (player_ && player_->recordingLoaded)
            QMetaObject::invokeMethod(player_, "FormPaint", Qt::QueuedConnection, Q_ARG(int, 0));
    });
    connect(ImageTrack, &TrackBar::DragStarted, this, &TMainForm::SeekDragStarted);
    connect(ImageTrack, &TrackBar::DragFinished, this, &TMainForm::SeekDragFinished);

    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    layoutIndex_ = 3;
    for (int i = 0; i < 4; ++i)
        if (kPresets[i].clientH + 25 <= work.height() && kPresets[i].clientW + 10 <= work.width()) {
            layoutIndex_ = i;
            break;
        }
    ApplyLayout(layoutIndex_);
    LoadSettings();
    EnableControls(false);
}

TMainForm::~TMainForm() {
    LogDebug("TMainForm::~TMainForm() END");
    if (MainForm == this) MainForm = nullptr;
}

void TMainForm::DockPanes(TListControl* list, TPlayControl* player) {
    list_ = list;
    player_ = player;
    list->setParent(PanelList);
    player->setParent(PanelVideo);
    list->FitToPanel();
    player->resize(PanelVideo->size());

    // The list hands the player its recordings and tells the window what changed.
    connect(list, &TListControl::PlayRequested, player, [player](const QString& path, const QString& duration) {
        player->PlayFile(path, duration);
    });
    connect(list, &TListControl::StopRequested, player, &TPlayControl::ImageStopClick);
    connect(list, &TListControl::DummyMediaRequested, player, &TPlayControl::PrepareDummyMedia);
    connect(list, &TListControl::RepaintRequested, player, &TPlayControl::FormPaint, Qt::QueuedConnection);
    connect(list, &TListControl::ControlsEnabled, this, &TMainForm::EnableControls);
    connect(list, &TListControl::GpsViewClearRequested, this, &TMainForm::ClearGpsView);
    connect(list, &TListControl::GraphClearRequested, this, &TMainForm::ClearGraph);
    connect(list, &TListControl::PlayStateChanged, this, &TMainForm::OnPlayStateChanged, Qt::QueuedConnection);
    connect(list, &TListControl::ListFolderChanged, EditPath, &QLineEdit::setText);
    connect(list, &TListControl::ListLoaded, this, [this] {
        EditPath->setToolTip(EditPath->text());
        EditPath->setPlaceholderText(EditPath->text());
    });
    connect(list, &TListControl::FolderSelectEnabled, this, &TMainForm::EnableFolderSelect);

    // The player asks for rows and tells the window where it is.
    player->RowSelected = [list] { return list->SelectedRow() >= 0; };
    player->TrackPosition = [this] { return GetTrackPosition(); };
    connect(player, &TPlayControl::PlayFileStarting, this, [this] {
        TimerGps->stop();
        ClearGraph();
    });
    connect(player, &TPlayControl::PlayHintChanged, ImagePlay, &QWidget::setToolTip);
    connect(player, &TPlayControl::SeekEnabled, ImageTrack, &TrackBar::SetThumbEnabled);
    connect(player, &TPlayControl::TrackScaleChanged, this, [this](qint64 d) { SetTrackScale(d); });
    connect(player, &TPlayControl::TrackPositionChanged, this, &TMainForm::SetTrackPosition);
    connect(player, &TPlayControl::PlayTimeChanged, LabelPlayTime, &QLabel::setText);
    connect(player, &TPlayControl::SpeedChanged, this, &TMainForm::UpdateSpeedButtons);
    connect(player, &TPlayControl::PlayStateChanged, this, &TMainForm::OnPlayStateChanged, Qt::QueuedConnection);
    connect(player, &TPlayControl::FolderSelectRequested, list, &TListControl::EnableFolderSelect);
    connect(player, &TPlayControl::NextFileRequested, list, &TListControl::PlayNextFile);
    connect(player, &TPlayControl::PrevFileRequested, list, &TListControl::PlayPrevFile);

    // Buttons.
    connect(ImageFolderSel, &QPushButton::clicked, list, [list] {
        if (DriveStillPresent()) list->ImageFolderClick();
    });
    connect(ImageDL, &QPushButton::clicked, list, [list] {
        if (DriveStillPresent()) list->ImageDownLoadClick();
    });
    connect(ImageDel, &QPushButton::clicked, list, [list] {
        if (DriveStillPresent()) list->DeleteCheckedFiles();
    });
    connect(ImageFind, &QPushButton::clicked, list, [list] {
        if (DriveStillPresent()) list->ImageFindClick();
    });
    connect(EditPath, &QLineEdit::textChanged, list, [list](const QString& t) { list->Edit2Change(t); });
    auto transport = [this, list, player](QPushButton* b, void (TPlayControl::*fn)(), bool driveCheck,
                                          bool needRow = false) {
        connect(b, &QPushButton::clicked, player, [this, list, player, fn, driveCheck, needRow] {
            if (driveCheck && !DriveStillPresent()) return;
            if (needRow && list->SelectedRow() < 0) return;
            (player->*fn)();
            ImagePlay->setToolTip(player->paused ? "再生" : "一時停止");
        });
    };
    transport(ImageComaPre, &TPlayControl::ImageComaPreClick, true);
    transport(ImagePlay, &TPlayControl::ImagePlayClick, true);
    transport(ImageComaNext, &TPlayControl::ImageComaNextClick, true);
    transport(ImageStop, &TPlayControl::ImageStopClick, false);
    transport(ImageSpeedDown, &TPlayControl::ImageSpeedDownClick, true, true);
    transport(ImageSpeedNone, &TPlayControl::ImageSpeedNoneClick, true, true);
    transport(ImageSpeedUp, &TPlayControl::ImageSpeedUpClick, true, true);
    EditPath->setText(list->listFolder);
}

void TMainForm::SeekDragStarted() {
    if (!player_) return;
    speedTimerRan_ = player_->TimerSpeed->isActive();
    player_->TimerSpeed->stop();
    player_->Timer1->stop();
}

void TMainForm::SeekDragFinished(int thumbLeft) {
    if (!player_) return;
    int64_t p = GetTrackPosition();
    if (thumbLeft >= ImageTrack->Maximum()) p -= 1;
    player_->HandleTrackbar(p);
    if (speedTimerRan_ && player_->speed != 1.0f && !player_->paused) player_->TimerSpeed->start();
    player_->Timer1->start();
}

void TMainForm::EnableFolderSelect(bool enable) {
    ImageFolderSel->setEnabled(enable);
    EditPath->setReadOnly(!enable);
}

void TMainForm::ApplyLayout(int index) {
    const Preset& p = kPresets[index];
    setFixedSize(p.clientW, p.clientH);
    Place(PanelVideo, p.video);
    Place(PanelMap, p.map);
    Place(PanelList, p.list);
    Place(PanelGraph, p.graph);
    Place(EditPath, p.editPath);
    QPushButton* icons[10] = {Image2Screen, Image4Screen, ImagePassword, ImageScreenShot, ImagePrint,
                              ImageTime,    ImageFind,    ImageDL,       ImageDel,        ImageFolderSel};
    for (int i = 0; i < 10; ++i)
        icons[i]->setGeometry(p.icon0.x, p.icon0.y + i * p.iconStep, p.icon0.w, p.icon0.h);
    ImageTrack->setGeometry(p.track.x, p.track.y, p.track.w, p.track.h);
    ImageTrack->SetThumbWidth(p.thumbW);
    Place(LabelPlayTime, p.playTime);
    Place(LabelSpeed, p.speedLabel);
    QPushButton* row[12] = {ImageComaPre, ImagePlay,  ImageComaNext, ImageStop,  ImageSpeedDown, ImageSpeedNone,
                            ImageSpeedUp, ImageZoom1, ImageZoom2,    ImageZoom3, ImageZoom4,     ImageZoom0};
    const int w = p.transport.w / 12;
    for (int i = 0; i < 12; ++i) row[i]->setGeometry(p.transport.x + i * w, p.transport.y, w - 1, p.transport.h);
}

void TMainForm::LoadSettings() {
    IniFile ini;
    ini.Load(Viewer().viewerFolder + "/Icon/view");
    layoutMode_ = ini.ReadString("SYSTEM", "screen", "4") == "2" ? 1 : 2;
    password_ = ReadViewPassword(Viewer().viewerFolder, LoadSecuritySettings());
}

void TMainForm::EnableControls(bool enable) {
    for (QWidget* w : {static_cast<QWidget*>(ImageDel), static_cast<QWidget*>(ImageDL),
                       static_cast<QWidget*>(ImagePrint), static_cast<QWidget*>(ImageScreenShot),
                       static_cast<QWidget*>(Image2Screen), static_cast<QWidget*>(Image4Screen),
                       static_cast<QWidget*>(ImageFind), static_cast<QWidget*>(ImageComaPre),
                       static_cast<QWidget*>(ImagePlay), static_cast<QWidget*>(ImageComaNext),
                       static_cast<QWidget*>(ImageStop), static_cast<QWidget*>(ImageSpeedDown),
                       static_cast<QWidget*>(ImageSpeedNone), static_cast<QWidget*>(ImageSpeedUp),
                       static_cast<QWidget*>(ImageZoom0), static_cast<QWidget*>(ImageZoom1),
                       static_cast<QWidget*>(ImageZoom2)})
        w->setEnabled(enable);
    ImageTrack->SetThumbEnabled(enable);
    ImageZoom3->setEnabled(enable && layoutMode_ == 2);
    ImageZoom4->setEnabled(enable && layoutMode_ == 2);
}

void TMainForm::ClearGpsView() {
    TimerGps->stop();
    if (MapControl) MapControl->ClearCarTrace();
}

void TMainForm::ClearGraph() {
    if (GraphControl) GraphControl->ClearGraph();
}

void TMainForm::SetTrackScale(int64_t duration) {
    if (duration <= 0) return;
    scale_ = double(ImageTrack->Maximum() - ImageTrack->Minimum()) / double(duration);
}

void TMainForm::SetTrackPosition(double fraction) {
    const int lo = ImageTrack->Minimum(), hi = ImageTrack->Maximum();
    ImageTrack->SetThumbLeft(std::min(hi, int(std::trunc(lo + (hi - lo) * fraction))));
}

int64_t TMainForm::GetTrackPosition() const {
    return int64_t(std::trunc(double(ImageTrack->ThumbLeft() - ImageTrack->Minimum()) / scale_));
}

void TMainForm::UpdateSpeedButtons(double f) {
    ImageSpeedDown->setEnabled(f != 1.0 / 16);
    ImageSpeedUp->setEnabled(f != 16);
    for (const SpeedRow& r : kSpeeds)
        if (r.factor == f) LabelSpeed->setText(QString::fromUtf8(r.label));
}

void TMainForm::OnPlayStateChanged(int playing) {
    ImageScreenShot->setEnabled(playing == 0);
    ImagePrint->setEnabled(playing == 0);
    if (playing)
        Timer1->stop();
    else
        Timer1->start();
}

void TMainForm::closeEvent(QCloseEvent* e) {
    if (ProgForm && ProgForm->isVisible()) {
        if (ShowMsg(23) != 1) {
            e->ignore();
            return;
        }
        ProgForm->RequestStop();
        ProcessMessages();
    }
    if (player_) player_->TimerSpeed->stop();
    TimerGps->stop();
    Timer1->stop();
    if (player_) player_->ImageStopClick();
    e->accept();
    QCoreApplication::quit();
}
