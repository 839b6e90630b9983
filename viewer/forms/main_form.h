// The viewer's main window: the frame into whose panels the player, the map pane, the recording
// list and the graph pane dock. It picks one of four layout presets from the screen's work area
// (and follows the window's size when a person resizes or maximises it), routes the buttons to
// the panes, keeps the seek bar (positions in 100-ns units), the volume bar, the speed display,
// the GPS and speed tick, the settings file Icon/view, and closes the program in order.
// It is the one place that knows the panes: `DockPanes` connects the list's and the player's
// signals to each other and to the window.
#ifndef MARVANE_MAIN_FORM_H
#define MARVANE_MAIN_FORM_H

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class TListControl;
class TPlayControl;
class TMapControl;
class TGraphControl;

// The seek bar: a groove with a thumb; the thumb's left edge runs from `Minimum` to `Maximum`.
class TrackBar : public QWidget {
    Q_OBJECT
public:
    explicit TrackBar(QWidget* parent);
    int ThumbLeft() const { return left_; }
    void SetThumbLeft(int left);
    int Minimum() const { return 0; }
    int Maximum() const { return std::max(0, width() - thumbWidth_); }
    void SetThumbWidth(int w) { thumbWidth_ = w; }
    int ThumbWidth() const { return thumbWidth_; }
    void SetThumbEnabled(bool e);
    bool ThumbEnabled() const { return thumbEnabled_; }

signals:
    void DragStarted();
    void DragFinished(int thumbLeft);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    int left_ = 0;
    int thumbWidth_ = 13;
    bool thumbEnabled_ = false;
    bool dragging_ = false;
};

// The volume bar: the thumb's left edge runs from 0 to `Maximum() - thumb width / 2` for the
// volumes 0..30.
class VolumeBar : public QWidget {
    Q_OBJECT
public:
    explicit VolumeBar(QWidget* parent);
    void SetThumbWidth(int w) { thumbWidth_ = w; }
    int ThumbLeft() const { return left_; }
    int Maximum() const { return std::max(0, width() - thumbWidth_); }
    void SetVolumePosition(int volume);  // 0..30
    int Volume() const;

signals:
    void VolumeChanged(int volume);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void PlaceAt(int x);
    int left_ = 0;
    int thumbWidth_ = 13;
    bool dragging_ = false;
};

// The folder text: shows the whole path, shortened in the middle when it does not fit, while it
// does not have the focus; edits as a plain line when it has.
class PathEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent* e) override;
};

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The first preset, largest first, whose client area (plus 10 by 25 pixels of frame) fits
    // the work area; -1 when none does.
    static int PresetForWorkArea(const QSize& workArea);
    // The largest preset whose client area fits `client`; the smallest when none does.
    static int PresetForClient(const QSize& client);
    static QSize PresetClientSize(int index);
    // The screen's work area; replaceable for tests.
    static std::function<QRect()>& WorkArea();
    // Called at the start of construction ("TMainForm") and of the form's creation
    // ("FormCreate"); tests make a step fail by throwing from it.
    static std::function<void(const char* step)>& StepHook();

    // Docks the list, the player, the map and the graph into their panels, shown there, and
    // connects them (once, at start; each pane exists once, made by the start-up).
    void DockPanes(TListControl* list, TPlayControl* player, TMapControl* map, TGraphControl* graph);
    // The docked map and graph panes.
    TMapControl* Map() const;
    TGraphControl* Graph() const;

    void EnableControls(bool enable);
    void ClearGpsView();
    void ClearGraph();
    void SetTrackScale(int64_t duration);
    void SetTrackPosition(double fraction);
    int64_t GetTrackPosition() const;
    void SetVolumePosition(int volume);
    void UpdateSpeedButtons(double factor);
    // The view file's layout mode, and its layout mode and version written back; the password in
    // it is read and written by the password's keeper (ViewerPassword) alone.
    void LoadSettings();
    void SaveSettings();
    void OnPlayStateChanged(int playing);
    void EnableFolderSelect(bool enable);  // the folder button and the folder text
    // The still button (save dialog, then the player's still; message 2 or 3) and the print
    // button (message 5 on failure).
    void ImageScreenShotClick();
    void ImagePrintClick();
    const QString& StillFolder() const { return stillFolder_; }
    // The work area changed: a new preset when its width or its height differs from the last one.
    void FormResize();
    // One tick of the GPS and speed display (TimerGps), and its work at position `t` (ms).
    void TimerGpsTimer();
    void GpsTick(int32_t t);
    // The player's telemetry for the current recording has been loaded: the tick starts over.
    void StartGpsView();
    // One tick of the focus timer: the list takes the focus unless something else needs it.
    void TimerFocusTimer();

    int LayoutIndex() const { return layoutIndex_; }
    int LayoutMode() const { return layoutMode_; }  // 1 two cameras, 2 four cameras

    QWidget* PanelMain;  // the preset's client area, centred in the window
    QWidget* PanelVideo;
    QWidget* PanelMap;
    QWidget* PanelList;
    QWidget* PanelGraph;
    PathEdit* EditPath;
    QPushButton *Image2Screen, *Image4Screen, *ImagePassword, *ImageScreenShot, *ImagePrint, *ImageTime,
        *ImageFind, *ImageDL, *ImageDel, *ImageFolderSel;
    QLabel* LabelIcon[10];
    QPushButton *ImageComaPre, *ImagePlay, *ImageComaNext, *ImageStop, *ImageSpeedDown, *ImageSpeedNone,
        *ImageSpeedUp, *ImageZoom1, *ImageZoom2, *ImageZoom3, *ImageZoom4, *ImageZoom0;
    QLabel *LabelComaPre, *LabelPlay, *LabelComaNext, *LabelStop, *LabelSpeedDown, *LabelSpeedUp, *LabelZoom;
    QLabel* LabelPlayTime;
    QLabel* LabelSpeed;
    TrackBar* ImageTrack;
    VolumeBar* ImageVolume;
    QTimer* Timer1;
    QTimer* TimerGps;
    QTimer* TimerFocus;

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void FormCreate(const QRect& work);
    void ApplyLayout(int index);
    void CentrePanel();
    void RefitPanes();
    void SetLayoutMode(int mode);
    void SeekDragStarted();
    void SeekDragFinished(int thumbLeft);

    QPointer<TListControl> list_;
    QPointer<TPlayControl> player_;
    QPointer<TMapControl> map_;
    QPointer<TGraphControl> graph_;
    bool speedTimerRan_ = false;
    int layoutIndex_ = -1;
    int layoutMode_ = 2;
    QSize workArea_;
    double scale_ = 1e-13;
    QString stillFolder_;  // the folder of the last saved still
    bool focusLost_ = false;
    bool controlsEnabled_ = false;  // a recording is shown: EnableControls(true) last
    // GPS display.
    int32_t lastGpsTime_ = -1;
    int32_t lastPosition_ = -1;
    float lastLatitude_ = 0, lastLongitude_ = 0;
};

extern TMainForm* MainForm;

#endif
