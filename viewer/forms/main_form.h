// The viewer's main window, as far as the start-up, the recording list and the player need it:
// the four panels the panes dock into, the folder text, the toolbar and transport buttons, the
// seek bar with its 64-bit position scale, the position and speed texts, the play-state message.
// It is the one place that knows the panes: `DockPanes` connects the list's and the player's
// signals to each other and to the window, and routes the buttons to them.
#ifndef MARVANE_MAIN_FORM_H
#define MARVANE_MAIN_FORM_H

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TListControl;
class TPlayControl;

// The seek bar: a thumb moved along a bar; its left edge runs from `Minimum` to `Maximum`.
class TrackBar : public QWidget {
    Q_OBJECT
public:
    explicit TrackBar(QWidget* parent);
    int ThumbLeft() const { return left_; }
    void SetThumbLeft(int left);
    int Minimum() const { return 0; }
    int Maximum() const { return std::max(0, width() - thumbWidth_); }
    void SetThumbWidth(int w) { thumbWidth_ = w; }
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

class TMainForm : public QWidget {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Docks the list and the player into their panels and connects them (once, at start).
    void DockPanes(TListControl* list, TPlayControl* player);

    void EnableControls(bool enable);
    void ClearGpsView();
    void ClearGraph();
    void SetTrackScale(int64_t duration);
    void SetTrackPosition(double fraction);
    int64_t GetTrackPosition() const;
    void UpdateSpeedButtons(double factor);
    void LoadSettings();
    void OnPlayStateChanged(int playing);
    void EnableFolderSelect(bool enable);  // the folder button and the folder text

    const std::string& Password() const { return password_; }
    int LayoutIndex() const { return layoutIndex_; }

    QWidget* PanelVideo;
    QWidget* PanelMap;
    QWidget* PanelList;
    QWidget* PanelGraph;
    QLineEdit* EditPath;
    QPushButton *Image2Screen, *Image4Screen, *ImagePassword, *ImageScreenShot, *ImagePrint, *ImageTime,
        *ImageFind, *ImageDL, *ImageDel, *ImageFolderSel;
    QPushButton *ImageComaPre, *ImagePlay, *ImageComaNext, *ImageStop, *ImageSpeedDown, *ImageSpeedNone,
        *ImageSpeedUp, *ImageZoom1, *ImageZoom2, *ImageZoom3, *ImageZoom4, *ImageZoom0;
    QLabel* LabelPlayTime;
    QLabel* LabelSpeed;
    TrackBar* ImageTrack;
    QTimer* Timer1;
    QTimer* TimerGps;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void ApplyLayout(int index);
    void SeekDragStarted();
    void SeekDragFinished(int thumbLeft);
    QPointer<TListControl> list_;
    QPointer<TPlayControl> player_;
    bool speedTimerRan_ = false;
    int layoutIndex_ = 3;
    int layoutMode_ = 2;
    std::string password_;
    double scale_ = 1e-13;
};

extern TMainForm* MainForm;

#endif
