/*
 * The main window: it builds a black client panel holding ten captioned icon buttons, the
 * transport and camera buttons with a caption row, a seek bar, a volume wedge and a folder path
 * field, and places all of them from one of four fixed pixel presets. The preset is chosen from
 * the screen's work area at start and when that area changes, and from the client size when the
 * window is resized. The constructor runs first (LoadSettings, then FormCreate), then DockPanes
 * takes the list, player, map and graph panes and wires their signals; handlers that run before
 * docking find list_ or player_ null and return. The layout mode is read from and written back to
 * the view settings file, and a 100 ms timer turns the seek position into map and graph updates.
 */
#include "main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QThread>
#include <QTimer>
#include <QTransform>
#include <QTreeWidget>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "forms.h"
#include "graph_control.h"
#include "ini_file.h"
#include "list_control.h"
#include "log_module.h"
#include "picture_layout.h"
#include "play_control.h"
#include "telemetry_reader.h"
#include "ui_seams.h"
#include "view_settings.h"
#include "viewer_common.h"

// Set by the constructor; the destructor clears it only while it still points at that window.
TMainForm* MainForm = nullptr;

namespace {
// A place in client-area pixels. A zero height marks a value whose height the code works out
// itself: caption labels take theirs from their font and line count, and the seek bar takes the
// preset's thumb height.
struct Rect {
    int x, y, w, h;
};
// One layout preset: the client size and every placed control, in pixels of the client area.
struct Preset {
    // PresetForWorkArea and PresetForClient take the first preset that fits, so the presets must
    // stay ordered from largest to smallest.
    int clientW, clientH;
    Rect video, map, list, graph;
    int iconW, iconH;
    // Top edge of each of the ten icon buttons, in the order of the icons array; every icon button
    // sits at x 0 with the preset's icon width and height.
    int iconTop[10];
    Rect editPath;
    Rect track;  // seek bar left, top, width; unused height
    int thumbW, thumbH;
    Rect playTime;
    Rect volume;
    int volumeThumbW;
    // Same order as the row array in ApplyLayout; changing one order without the other puts a
    // button in another button's place.
    Rect buttons[12];  // ImageComaPre .. ImageZoom0
    // Same order as the labels array in ApplyLayout; labelZoom is placed separately because it
    // spans the five camera buttons.
    Rect labels[7];    // LabelComaPre, LabelPlay, LabelComaNext, LabelStop, LabelSpeedDown, LabelSpeed, LabelSpeedUp
    Rect labelZoom;
    int fontPx;
    bool fontBold;
    int iconFontPx;
    bool iconFontBold;
};
// Client sizes 1440×1030, 1200×858, 900×644 and 675×483. Index 3 is the fallback for every lookup
// and the window's minimum size.
const Preset kPresets[4] = {
    {1440, 1030, {164, 7, 919, 688}, {1091, 0, 348, 516}, {1091, 517, 348, 425}, {164, 806, 919, 214},
     156, 94, {0, 95, 190, 284, 379, 474, 569, 664, 758, 853}, {8, 967, 144, 29}, {178, 710, 893, 0}, 13, 23,
     {1099, 948, 323, 14}, {1171, 982, 251, 26}, 13,
     {{172, 746, 72, 28}, {245, 746, 112, 28}, {358, 746, 70, 28}, {428, 746, 70, 28}, {514, 746, 84, 28},
      {599, 746, 98, 28}, {698, 746, 85, 28}, {798, 746, 55, 28}, {854, 746, 53, 28}, {908, 746, 53, 28},
      {962, 746, 55, 28}, {1019, 746, 52, 28}},
     {{172, 778, 72, 0}, {245, 778, 112, 0}, {358, 778, 70, 0}, {428, 778, 70, 0}, {514, 778, 84, 0},
      {599, 778, 95, 0}, {695, 778, 89, 0}},
     {798, 778, 272, 0}, 12, true, 15, true},
    {1200, 858, {137, 6, 766, 573}, {909, 0, 290, 430}, {909, 431, 290, 354}, {137, 672, 766, 178},
     130, 78, {0, 79, 158, 237, 316, 395, 474, 553, 632, 711}, {7, 806, 120, 24}, {148, 592, 744, 0}, 11, 19,
     {916, 790, 269, 12}, {976, 818, 209, 22}, 11,
     {{143, 622, 60, 23}, {204, 622, 93, 23}, {298, 622, 58, 23}, {357, 622, 58, 23}, {428, 622, 70, 23},
      {499, 622, 82, 23}, {582, 622, 71, 23}, {665, 622, 46, 23}, {712, 622, 44, 23}, {757, 622, 44, 23},
      {802, 622, 46, 23}, {849, 622, 43, 23}},
     {{143, 648, 60, 0}, {204, 648, 93, 0}, {298, 648, 58, 0}, {357, 648, 58, 0}, {428, 648, 70, 0},
      {499, 648, 79, 0}, {579, 648, 74, 0}},
     {665, 648, 227, 0}, 12, true, 14, true},
    {900, 644, {103, 5, 575, 430}, {682, 0, 218, 323}, {682, 323, 218, 266}, {103, 504, 575, 134},
     98, 59, {0, 59, 119, 178, 237, 296, 356, 415, 474, 533}, {5, 605, 90, 18}, {111, 444, 558, 0}, 8, 14,
     {687, 593, 202, 9}, {732, 614, 157, 17}, 8,
     {{107, 467, 45, 17}, {153, 467, 70, 17}, {224, 467, 44, 17}, {268, 467, 44, 17}, {321, 467, 53, 17},
      {374, 467, 62, 17}, {437, 467, 53, 17}, {499, 467, 35, 17}, {534, 467, 33, 17}, {568, 467, 33, 17},
      {602, 467, 35, 17}, {637, 467, 32, 17}},
     {{107, 486, 45, 0}, {153, 486, 70, 0}, {224, 486, 44, 0}, {268, 486, 44, 0}, {321, 486, 53, 0},
      {374, 486, 59, 0}, {434, 486, 56, 0}},
     {499, 486, 170, 0}, 10, false, 12, false},
    {675, 483, {77, 4, 431, 323}, {512, 0, 164, 242}, {512, 242, 164, 200}, {77, 378, 431, 101},
     74, 44, {0, 44, 89, 134, 178, 222, 267, 311, 356, 400}, {4, 454, 68, 14}, {83, 333, 419, 0}, 6, 11,
     {515, 445, 152, 7}, {549, 461, 118, 13}, 6,
     {{80, 350, 34, 13}, {115, 350, 53, 13}, {168, 350, 33, 13}, {201, 350, 33, 13}, {241, 350, 40, 13},
      {281, 350, 47, 13}, {328, 350, 40, 13}, {374, 350, 26, 13}, {401, 350, 25, 13}, {426, 350, 25, 13},
      {452, 350, 26, 13}, {478, 350, 24, 13}},
     {{80, 365, 34, 0}, {115, 365, 53, 0}, {168, 365, 33, 0}, {201, 365, 33, 0}, {241, 365, 40, 0},
      {281, 365, 44, 0}, {326, 365, 42, 0}},
     {374, 365, 128, 0}, 8, false, 9, false},
};

// One playback speed: the factor the player reports and the caption LabelSpeed shows for it.
struct SpeedRow {
    double factor;
    const char* label;
};
// Every factor is a power of two, so each is exact as a double and the equality test in
// UpdateSpeedButtons finds its row whenever the player reports one of these same values. All nine
// captions are padded to five characters.
const SpeedRow kSpeeds[] = {{1.0 / 16, "×1/16"}, {1.0 / 8, "×1/8 "}, {1.0 / 4, "×1/4 "}, {1.0 / 2, "×1/2 "},
                            {1, "×1   "},        {2, "×2   "},       {4, "×4   "},       {8, "×8   "},
                            {16, "×16  "}};

// Text colour of enabled labels and colour of enabled thumbs; kDimmed is the text colour of
// disabled labels.
const QColor kCream(255, 251, 240);
const QColor kDimmed(120, 118, 112);

// Applies a preset rectangle unchanged, height included.
void Place(QWidget* w, const Rect& r) { w->setGeometry(r.x, r.y, r.w, r.h); }

// The widest line of `text` in `f`.
int TextWidth(const QFont& f, const QString& text) {
    // Splits on line breaks so a two-line caption is measured by its longest line rather than by
    // the joined text.
    const QFontMetrics fm(f);
    int w = 0;
    for (const QString& line : text.split('\n')) w = std::max(w, fm.horizontalAdvance(line));
    return w;
}

// A font of `px` pixels, made smaller until `text` fits `width` (never below 6 pixels): labels
// show whole at every preset.
QFont FittingFont(QFont f, int px, bool bold, const QString& text, int width) {
    // Tries each size from px down to 7 and returns the first that fits. Example: px 15 with a
    // caption that needs 120 pixels at 15 and gets 100 tries 15, 14, 13 and so on; if nothing down
    // to 7 fits, 6 is returned without checking.
    f.setBold(bold);
    for (; px > 6; --px) {
        f.setPixelSize(px);
        if (TextWidth(f, text) <= width) return f;
    }
    f.setPixelSize(6);
    return f;
}

// One caption of the row under the transport and camera buttons: its label, its place from the
// preset, and every text it shows (the speed display shows each speed in turn).
struct Caption {
    QLabel* label;
    Rect place;
    QStringList texts;
};

// The captions of the row, left to right, in one font size: the preset's, or the largest below
// it at which no caption's text runs into its neighbour's. A caption wider than its place stays
// centred under its button and takes the room its neighbours' texts leave; each label is as
// tall as its lines.
void PlaceCaptionRow(const std::vector<Caption>& row, const QFont& base, int px, bool bold) {
    // Each caption is centred on its place's centre. Two neighbours are clear when the left one's
    // right edge, centre plus half its text width, is at or before the right one's left edge.
    // Example, preset 0: LabelComaPre is centred at 208 and LabelPlay at 301; with text widths 80
    // and 100 the edges are 248 and 251, so they are clear.
    QFont f = base;
    f.setBold(bold);
    std::vector<int> widths(row.size());
    // The loop ends either at the first size where every neighbouring pair is clear or with px at
    // 5 after 6 failed; the std::max below turns that 5 back into 6, and the widths kept are the
    // ones measured at 6.
    for (; px >= 6; --px) {
        f.setPixelSize(px);
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = 0;
            for (const QString& t : row[i].texts) widths[i] = std::max(widths[i], TextWidth(f, t));
        }
        bool clear = true;
        // Only neighbouring pairs are compared, left to right, and the comparison stops at the
        // first overlap.
        for (size_t i = 0; i + 1 < row.size() && clear; ++i) {
            const double rightEnd = row[i].place.x + row[i].place.w / 2.0 + widths[i] / 2.0;
            const double nextStart = row[i + 1].place.x + row[i + 1].place.w / 2.0 - widths[i + 1] / 2.0;
            clear = rightEnd <= nextStart;
        }
        if (clear) break;
    }
    f.setPixelSize(std::max(px, 6));
    for (size_t i = 0; i < row.size(); ++i) {
        const Rect& r = row[i].place;
        // A label is never narrower than its place, so a short caption keeps the full width of its
        // button and centres in it.
        const int w = std::max(r.w, widths[i]);
        row[i].label->setFont(f);
        // Lines are counted from the label's current text, not from its texts list; every text the
        // speed caption shows is a single line.
        const int lines = int(row[i].label->text().count('\n')) + 1;
        // Shifting left by half the width keeps the label centred on its button when it is wider
        // than its place.
        row[i].label->setGeometry(r.x + r.w / 2 - w / 2, r.y, w, QFontMetrics(f).height() * lines);
    }
}

// Pictures of the icon buttons that the style has only in small sizes, drawn at the size the
// largest preset needs and scaled down for the others.
QIcon TwoPicturesIcon() {
    // Drawn as a white rounded frame holding two dark panes side by side, at 128 pixels so that
    // smaller presets only scale it down.
    QPixmap pm(128, 128);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(20, 20, 20), 6));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(8, 8, 112, 112), 18, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 20, 20));
    p.drawRoundedRect(QRectF(24, 36, 36, 56), 5, 5);
    p.drawRoundedRect(QRectF(68, 36, 36, 56), 5, 5);
    return QIcon(pm);
}

// The gear is built as paths: a disc joined with eight teeth, then a central hole cut out, so a
// single outline stroke draws the whole shape.
QIcon SettingsIcon() {
    QPixmap pm(128, 128);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath gear;
    gear.addEllipse(QPointF(64, 64), 42, 42);
    for (int i = 0; i < 8; ++i) {
        QPainterPath tooth;
        // Each tooth spans 58 to 32 pixels above the centre and so overlaps the disc of radius 42;
        // the union merges them into one outline instead of leaving separate pieces.
        tooth.addRoundedRect(QRectF(-11, -58, 22, 26), 4, 4);
        gear = gear.united(QTransform().translate(64, 64).rotate(45.0 * i).map(tooth));
    }
    QPainterPath hole;
    hole.addEllipse(QPointF(64, 64), 17, 17);
    gear = gear.subtracted(hole);
    p.setPen(QPen(QColor(40, 40, 40), 5));
    p.setBrush(QColor(225, 225, 225));
    p.drawPath(gear);
    return QIcon(pm);
}

// The disabled WindowText colour is set separately so that a label greys out together with the
// button it sits on.
void SetColours(QWidget* w, const QColor& text) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Active, QPalette::WindowText, text);
    pal.setColor(QPalette::Inactive, QPalette::WindowText, text);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, kDimmed);
    w->setPalette(pal);
}
}  // namespace

// ---- TrackBar -----------------------------------------------------------------------------

TrackBar::TrackBar(QWidget* parent) : QWidget(parent) {}

// Clamped into the bar's Minimum to Maximum range, so a mouse dragged past either end leaves the
// thumb at that end.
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
    // Groove thickness from the bar height with integer steps; example: height 23 gives 23/8 = 2,
    // times 7 = 14, divided by 3 = 4 pixels. It is never thinner than 2.
    const int groove = std::max(2, height() / 8 * 7 / 3);
    p.fillRect(QRect(0, (height() - groove) / 2, width(), groove), QColor(90, 90, 90));
    p.fillRect(QRect(left_, 0, thumbWidth_, height()), thumbEnabled_ ? kCream : QColor(110, 110, 110));
}

void TrackBar::mousePressEvent(QMouseEvent* e) {
    // With the thumb disabled or no duration known no drag begins, so DragStarted and DragFinished
    // are only ever emitted as a pair.
    if (!thumbEnabled_ || Viewer().duration <= 0) return;
    dragging_ = true;
    emit DragStarted();
    // The thumb's left edge jumps to where the press landed, before any movement.
    SetThumbLeft(int(e->position().x()));
}

void TrackBar::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) SetThumbLeft(int(e->position().x()));
}

void TrackBar::mouseReleaseEvent(QMouseEvent* e) {
    if (!dragging_) return;
    SetThumbLeft(int(e->position().x()));
    dragging_ = false;
    // Reports the clamped left edge, the same value the thumb is drawn at.
    emit DragFinished(left_);
}

// ---- VolumeBar ----------------------------------------------------------------------------

VolumeBar::VolumeBar(QWidget* parent) : QWidget(parent) { setToolTip("音量"); }

void VolumeBar::SetVolumePosition(int volume) {
    // Volume 0 to 30 maps linearly onto 0 to span, where span is Maximum less half the thumb.
    // Example: with a span of 240, volume 15 puts the thumb at 120.
    volume = std::clamp(volume, 0, 30);
    left_ = volume * (Maximum() - thumbWidth_ / 2) / 30;
    update();
}

int VolumeBar::Volume() const {
    // The nearest step, so that a thumb placed for a volume reads back as that volume.
    const int span = Maximum() - thumbWidth_ / 2;
    // The added half span rounds to the nearest step. Example: span 240 and thumb at 120 give
    // (3600 + 120) / 240 = 15. A span of zero, such as before the bar has a width, reads as volume
    // 0.
    return span > 0 ? std::clamp((left_ * 30 + span / 2) / span, 0, 30) : 0;
}

void VolumeBar::PlaceAt(int x) {
    // The inner std::max keeps the upper bound from going negative on a very narrow bar, so x
    // never lands left of 0.
    left_ = std::clamp(x, 0, std::max(0, Maximum() - thumbWidth_ / 2));
    update();
}

void VolumeBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A triangle that rises from bottom left to top right, showing volume growing towards the
    // right.
    const QPolygon wedge({QPoint(0, height() - 2), QPoint(width() - 1, 1), QPoint(width() - 1, height() - 2)});
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 70, 70));
    p.drawPolygon(wedge);
    p.fillRect(QRect(left_, 0, thumbWidth_, height()), isEnabled() ? kCream : QColor(110, 110, 110));
}

// A press starts a drag at once, without the enabled and duration checks the seek bar makes.
void VolumeBar::mousePressEvent(QMouseEvent* e) {
    dragging_ = true;
    PlaceAt(int(e->position().x()));
}

void VolumeBar::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) PlaceAt(int(e->position().x()));
}

void VolumeBar::mouseReleaseEvent(QMouseEvent* e) {
    if (!dragging_) return;
    PlaceAt(int(e->position().x()));
    dragging_ = false;
    // The volume goes out only on release, once per drag, not at each move.
    emit VolumeChanged(Volume());
}

// ---- PathEdit -----------------------------------------------------------------------------

void PathEdit::paintEvent(QPaintEvent* e) {
    // Focused, it edits like a plain line edit; unfocused, it draws the frame itself and elides
    // the path in the middle, so both the drive and the last folder of a long path stay visible.
    if (hasFocus()) {
        QLineEdit::paintEvent(e);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame opt;
    initStyleOption(&opt);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &opt, &p, this);
    const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this).adjusted(2, 0, -2, 0);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width()));
}

// ---- TMainForm ----------------------------------------------------------------------------

std::function<QRect()>& TMainForm::WorkArea() {
    // A replaceable function kept in a static: assigning to the returned reference changes what
    // every later call returns. By default it gives the primary screen's available area, or
    // 800×600 when there is no screen.
    static std::function<QRect()> area = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    };
    return area;
}

// A 10-pixel width and 25-pixel height margin leave room for the window frame. Example: a 1366×728
// work area rejects 1450×1055 and 1210×883 and takes preset 2, since 910×669 fits. -1 means no
// preset fits.
int TMainForm::PresetForWorkArea(const QSize& work) {
    for (int i = 0; i < 4; ++i)
        if (kPresets[i].clientH + 25 <= work.height() && kPresets[i].clientW + 10 <= work.width()) return i;
    return -1;
}

// No frame margin here, because the size given is already the client size; when nothing fits, the
// smallest preset is used.
int TMainForm::PresetForClient(const QSize& client) {
    for (int i = 0; i < 4; ++i)
        if (kPresets[i].clientH <= client.height() && kPresets[i].clientW <= client.width()) return i;
    return 3;
}

// Out-of-range indexes are clamped, so -1 gives the largest preset.
QSize TMainForm::PresetClientSize(int index) {
    const Preset& p = kPresets[std::clamp(index, 0, 3)];
    return QSize(p.clientW, p.clientH);
}

// Builds every widget and connection before LoadSettings and FormCreate, because FormCreate lays
// out and enables widgets that must already exist. A failure in either step is logged and ends in
// a termination request rather than an exception leaving the constructor.
TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    MainForm = this;
    LogDebug("TMainForm::TMainForm() START");
    setWindowTitle(QString("Marvane II  ") + kViewerVersion);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    // The window's WindowText colours are set as well, so text that takes the window palette shows
    // cream on the black background.
    SetColours(this, kCream);

    PanelMain = new QWidget(this);
    PanelVideo = new QWidget(PanelMain);
    PanelMap = new QWidget(PanelMain);
    PanelList = new QWidget(PanelMain);
    PanelGraph = new QWidget(PanelMain);
    EditPath = new PathEdit(PanelMain);

    // Ten icon buttons, each with its caption to the right of its picture.
    const char* captions[10] = {"２画面表示", "４画面表示", "パスワード\n設定", "静止画\n保存", "印 刷",
                                "本体設定",   "検 索",      "ファイルを\nコピー", "ファイルを\n削除", "ファイルを\n開く"};
    const QIcon pictures[10] = {TwoPicturesIcon(),
                                style()->standardIcon(QStyle::SP_FileDialogListView),
                                style()->standardIcon(QStyle::SP_DialogApplyButton),
                                style()->standardIcon(QStyle::SP_DialogSaveButton),
                                style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                SettingsIcon(),
                                style()->standardIcon(QStyle::SP_FileDialogContentsView),
                                style()->standardIcon(QStyle::SP_DialogSaveButton),
                                style()->standardIcon(QStyle::SP_TrashIcon),
                                style()->standardIcon(QStyle::SP_DialogOpenButton)};
    QPushButton** icons[10] = {&Image2Screen, &Image4Screen, &ImagePassword, &ImageScreenShot, &ImagePrint,
                               &ImageTime,    &ImageFind,    &ImageDL,       &ImageDel,        &ImageFolderSel};
    // Each caption is a child QLabel lying over its button and transparent to the mouse, so clicks
    // reach the button. Its accessible name is the caption with the line breaks removed.
    for (int i = 0; i < 10; ++i) {
        auto* b = new QPushButton(PanelMain);
        b->setIcon(pictures[i]);
        b->setAccessibleName(QString::fromUtf8(captions[i]).replace('\n', ""));
        LabelIcon[i] = new QLabel(QString::fromUtf8(captions[i]), b);
        LabelIcon[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
        LabelIcon[i]->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
        SetColours(LabelIcon[i], kCream);
        *icons[i] = b;
    }

    // Transport and camera buttons with their captions below them.
    auto transportButton = [this](QStyle::StandardPixmap picture, const QString& tip) {
        // Icon-only buttons; the tooltip carries the name because the caption below may be far
        // from the pointer.
        auto* b = new QPushButton(PanelMain);
        b->setIcon(style()->standardIcon(picture));
        b->setToolTip(tip);
        return b;
    };
    ImageComaPre = transportButton(QStyle::SP_MediaSkipBackward, "コマ戻し");
    ImagePlay = transportButton(QStyle::SP_MediaPlay, "再生");
    ImageComaNext = transportButton(QStyle::SP_MediaSkipForward, "コマ送り");
    ImageStop = transportButton(QStyle::SP_MediaStop, "停止");
    ImageSpeedDown = transportButton(QStyle::SP_MediaSeekBackward, "スロー再生");
    // The speed in force shows under this button (LabelSpeed), so its face names what it does
    // rather than a speed of its own.
    ImageSpeedNone = new QPushButton("等速", PanelMain);
    // Its face text is fitted to the button in ApplyLayout, as are the camera buttons' digits.
    ImageSpeedNone->setToolTip("通常の速度（×1）に戻す");
    ImageSpeedUp = transportButton(QStyle::SP_MediaSeekForward, "スピード再生");
    ImageZoom1 = new QPushButton("1", PanelMain);
    ImageZoom2 = new QPushButton("2", PanelMain);
    ImageZoom3 = new QPushButton("3", PanelMain);
    ImageZoom4 = new QPushButton("4", PanelMain);
    ImageZoom0 = new QPushButton("全", PanelMain);
    ImageZoom0->setToolTip("全カメラ");
    for (int i = 0; i < 4; ++i)
        QList<QPushButton*>({ImageZoom1, ImageZoom2, ImageZoom3, ImageZoom4})[i]->setToolTip(
            QString("カメラ%1 を拡大").arg(i + 1));
    // Captions are top-aligned and horizontally centred, matching the centring PlaceCaptionRow
    // gives their geometry.
    auto caption = [this](const char* text) {
        auto* l = new QLabel(QString::fromUtf8(text), PanelMain);
        l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        SetColours(l, kCream);
        return l;
    };
    LabelComaPre = caption("コマ戻し");
    LabelPlay = caption("再生/一時停止");
    LabelComaNext = caption("コマ送り");
    LabelStop = caption("停止");
    LabelSpeedDown = caption("スロー再生");
    LabelSpeed = caption("×1   ");
    LabelSpeedUp = caption("スピード再生");
    LabelZoom = caption("画面拡大");
    // The starting text has the same shape as the sample ApplyLayout measures, so the fitted font
    // holds any position text of that shape.
    LabelPlayTime = new QLabel("00:00:00/00:00:00", PanelMain);
    LabelPlayTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SetColours(LabelPlayTime, kCream);
    ImageTrack = new TrackBar(PanelMain);
    ImageVolume = new VolumeBar(PanelMain);

    // Single-shot: every start() asks for one player repaint 100 ms later, and a start while it is
    // pending moves the repaint later instead of adding a second.
    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    Timer1->setSingleShot(true);
    // Repeating; while running it feeds the seek position to GpsTick every 100 ms.
    TimerGps = new QTimer(this);
    TimerGps->setInterval(100);
    // Every 2.5 s TimerFocusTimer may hand the keyboard focus back to the list.
    TimerFocus = new QTimer(this);
    TimerFocus->setInterval(2500);
    connect(Timer1, &QTimer::timeout, this, [this] {
        // Queued by name, so the repaint runs after the current event finishes, and only while a
        // recording is loaded.
        if (player_ && player_->recordingLoaded)
            QMetaObject::invokeMethod(player_, "FormPaint", Qt::QueuedConnection, Q_ARG(int, 0));
    });
    connect(TimerGps, &QTimer::timeout, this, &TMainForm::TimerGpsTimer);
    connect(TimerFocus, &QTimer::timeout, this, &TMainForm::TimerFocusTimer);
    connect(ImageTrack, &TrackBar::DragStarted, this, &TMainForm::SeekDragStarted);
    connect(ImageTrack, &TrackBar::DragFinished, this, &TMainForm::SeekDragFinished);

    // Layout, camera, still and print buttons.
    auto layoutButton = [this](QPushButton* b, std::function<int()> mode) {
        connect(b, &QPushButton::clicked, this, [this, mode] {
            if (!list_ || list_->SelectedRow() < 0) return;
            const int m = mode();
            // Mode 1 is the two-camera picture; any other mode is the four-camera picture.
            if (player_) player_->ShowChanel(m == 1 ? kLayoutTwoCameras : kLayoutFourCameras);
            SetLayoutMode(m);
        });
    };
    layoutButton(Image2Screen, [] { return 1; });
    layoutButton(Image4Screen, [] { return 2; });
    layoutButton(ImageZoom0, [this] { return layoutMode_; });
    const QList<QPushButton*> cameras{ImageZoom1, ImageZoom2, ImageZoom3, ImageZoom4};
    for (int camera = 0; camera < 4; ++camera)
        connect(cameras[camera], &QPushButton::clicked, this, [this, camera] {
            if (!list_ || list_->SelectedRow() < 0) return;
            if (camera >= 2 && layoutMode_ == 1) return;  // the two-camera picture has no cameras 3 and 4
            if (player_) player_->ShowChanel(kLayoutCamera1 + camera);
            // Schedules a repaint after the camera change.
            Timer1->start();
        });
    connect(ImageScreenShot, &QPushButton::clicked, this, &TMainForm::ImageScreenShotClick);
    connect(ImagePrint, &QPushButton::clicked, this, &TMainForm::ImagePrintClick);

    // Stored before settings and layout so that FormResize can later tell whether the work area
    // really changed.
    const QRect work = WorkArea()();
    workArea_ = work.size();
    try {
        if (StepHook()) StepHook()("TMainForm");
        LoadSettings();
    } catch (const std::exception& e) {
        LogAlert(std::string("ビューワ初期化に失敗しました。【ｴﾗｰ番号：2002】 エラー:") + e.what(), LOG_ERROR);
        RequestTerminate();
    }
    // A separate try, so the window is still laid out when LoadSettings threw and termination has
    // only been requested.
    try {
        FormCreate(work);
    } catch (const std::exception& e) {
        LogAlert(std::string("アプリ初期化に失敗しました。【ｴﾗｰ番号：2001】 エラー:") + e.what(), LOG_ERROR);
        RequestTerminate();
    }
    // A change of the screen's available area, such as a new resolution or a moved taskbar, may
    // move the window to another preset.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { FormResize(); });
    TimerFocus->start();
}

TMapControl* TMainForm::Map() const { return map_; }
TGraphControl* TMainForm::Graph() const { return graph_; }

// Empty by default; when set, it is called with the name of each start step ("TMainForm",
// "FormCreate") before that step runs.
std::function<void(const char* step)>& TMainForm::StepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void TMainForm::FormCreate(const QRect& work) {
    if (StepHook()) StepHook()("FormCreate");
    // When no preset fits, the error is shown (skipped while a MessageResponder is set) and
    // termination is requested, but layout goes on with the smallest preset so the window is still
    // complete.
    layoutIndex_ = PresetForWorkArea(workArea_);
    if (layoutIndex_ < 0) {
        const QString text = "対応解像度未対応です！解像度を大きくしてお願いします。";
        LogError(text.toStdString());
        if (!MessageResponder()) QMessageBox::critical(nullptr, "Error", text);
        RequestTerminate();
        layoutIndex_ = 3;
    }
    // The window may not shrink below the smallest preset.
    setMinimumSize(PresetClientSize(3));
    ApplyLayout(layoutIndex_);
    resize(PresetClientSize(layoutIndex_));
    const QSize frame = PresetClientSize(layoutIndex_);
    // Centred horizontally. Vertically it sits at the top of the work area while it is shorter
    // than that area, otherwise it is centred; example: frame 483 in a work area 400 high gives y
    // = work.y − 41.
    move(work.x() + (work.width() - frame.width()) / 2,
         work.y() + (frame.height() < work.height() ? 0 : (work.height() - frame.height()) / 2));
    // Full volume until DockPanes reads the player's own volume.
    SetVolumePosition(30);
    // Playback and file controls stay off until the list reports a recording through
    // ControlsEnabled.
    EnableControls(false);
    // Writes the layout mode and viewer version back straight away.
    SaveSettings();
}

TMainForm::~TMainForm() {
    // The folder field loses its focus while the window's children go: nothing answers its
    // signals any more.
    EditPath->disconnect();
    LogDebug("TMainForm::~TMainForm() END");
    if (MainForm == this) MainForm = nullptr;
}

// Must come after construction; list and player must not be null, since both are used without
// checks, while map and graph may be null. Before this call every handler that needs a pane
// returns early.
void TMainForm::DockPanes(TListControl* list, TPlayControl* player, TMapControl* map, TGraphControl* graph) {
    list_ = list;
    player_ = player;
    map_ = map;
    graph_ = graph;
    list->setParent(PanelList);
    player->setParent(PanelVideo);
    if (map) map->setParent(PanelMap);
    if (graph) graph->setParent(PanelGraph);
    // A docked pane shows with the window, whether the window shows already or later.
    for (QWidget* pane : {static_cast<QWidget*>(list), static_cast<QWidget*>(player), static_cast<QWidget*>(map),
                          static_cast<QWidget*>(graph)})
        if (pane) pane->show();
    RefitPanes();
    // The volume bar now shows the player's volume instead of the constructor's 30.
    SetVolumePosition(player->GetVolume());
    player->ShowChanel(layoutMode_ == 1 ? kLayoutTwoCameras : kLayoutFourCameras);
    connect(player, &TPlayControl::VolumeRead, this, &TMainForm::SetVolumePosition);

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
    // QLineEdit::setText also clears the modified flag, so a folder set by the list is never
    // reverted by the editingFinished handler below.
    connect(list, &TListControl::ListFolderChanged, EditPath, &QLineEdit::setText);
    connect(list, &TListControl::ListLoaded, this, [this] {
        EditPath->setToolTip(EditPath->text());
        EditPath->setPlaceholderText(EditPath->text());
    });
    connect(list, &TListControl::FolderSelectEnabled, this, &TMainForm::EnableFolderSelect);

    // The player asks for rows and tells the window where it is.
    player->RowSelected = [list] { return list->SelectedRow() >= 0; };
    player->TrackPosition = [this] { return GetTrackPosition(); };
    // Another recording is cued: its graph and its trace start empty.
    connect(player, &TPlayControl::PlayFileStarting, this, [this] {
        TimerGps->stop();
        ClearGraph();
        if (map_) map_->ClearCarTrace();
    });
    // No recording is cued any more (none left, or it cannot be played): the graph, the speed
    // figure and the map show none, and no line says that "this recording" lacks telemetry.
    connect(player, &TPlayControl::RecordingCleared, this, [this] {
        TimerGps->stop();
        lastGpsTime_ = -1;
        lastPosition_ = -1;
        ClearGraph();
        if (graph_) graph_->SetHasTelemetry(true);
        if (map_) {
            map_->ClearCarTrace();
            map_->SetHasTelemetry(true);
        }
    });
    connect(player, &TPlayControl::PlayHintChanged, ImagePlay, &QWidget::setToolTip);
    connect(player, &TPlayControl::SeekEnabled, ImageTrack, &TrackBar::SetThumbEnabled);
    connect(player, &TPlayControl::TrackScaleChanged, this, [this](qint64 d) { SetTrackScale(d); });
    connect(player, &TPlayControl::TrackPositionChanged, this, &TMainForm::SetTrackPosition);
    connect(player, &TPlayControl::PlayTimeChanged, LabelPlayTime, &QLabel::setText);
    connect(player, &TPlayControl::SpeedChanged, this, &TMainForm::UpdateSpeedButtons);
    connect(player, &TPlayControl::PlayStateChanged, this, &TMainForm::OnPlayStateChanged, Qt::QueuedConnection);
    connect(player, &TPlayControl::TelemetryLoaded, this, &TMainForm::StartGpsView);
    // The player drives stepping through the list, for example at the end of a recording.
    connect(player, &TPlayControl::FolderSelectRequested, list, &TListControl::EnableFolderSelect);
    connect(player, &TPlayControl::NextFileRequested, list, &TListControl::PlayNextFile);
    connect(player, &TPlayControl::PrevFileRequested, list, &TListControl::PlayPrevFile);
    connect(ImageVolume, &VolumeBar::VolumeChanged, player, &TPlayControl::SetVolume);

    // Buttons.
    connect(ImageFolderSel, &QPushButton::clicked, list, [list] {
        // Each file action first checks that the card is still there.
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
    // A typed folder is taken when the entry is confirmed with Enter, not at every keystroke.
    connect(EditPath, &QLineEdit::returnPressed, list, [this, list] {
        // The flag is cleared before the folder is taken because editingFinished follows Enter,
        // and with the flag still set that handler would put the old folder back.
        EditPath->setModified(false);
        list->Edit2Change(EditPath->text());
    });
    // Left without Enter: the field shows the folder listed again.
    connect(EditPath, &QLineEdit::editingFinished, this, [this] {
        // Runs when the field loses focus or after Enter; only text typed and not confirmed is
        // replaced, by the folder the list holds.
        if (!EditPath->isModified() || !list_) return;
        EditPath->setText(list_->listFolder);
        EditPath->setModified(false);
    });
    // driveCheck needs the card present, needRow needs a selected row, and focusList moves the
    // keyboard focus to the list before the player acts.
    auto transport = [this, list, player](QPushButton* b, void (TPlayControl::*fn)(), bool driveCheck,
                                          bool needRow, bool focusList) {
        connect(b, &QPushButton::clicked, player, [this, list, player, fn, driveCheck, needRow, focusList] {
            if (driveCheck && !DriveStillPresent()) return;
            if (needRow && list->SelectedRow() < 0) return;
            if (focusList) list->ListView1->setFocus();
            (player->*fn)();
            // Set after the call, so the tooltip follows the paused state that call left.
            ImagePlay->setToolTip(player->paused ? "再生" : "一時停止");
        });
    };
    transport(ImageComaPre, &TPlayControl::ImageComaPreClick, true, false, true);
    transport(ImagePlay, &TPlayControl::ImagePlayClick, true, false, true);
    transport(ImageComaNext, &TPlayControl::ImageComaNextClick, true, false, true);
    // Stop has no checks, so playback can be stopped even after the card has gone.
    transport(ImageStop, &TPlayControl::ImageStopClick, false, false, false);
    transport(ImageSpeedDown, &TPlayControl::ImageSpeedDownClick, true, true, false);
    transport(ImageSpeedNone, &TPlayControl::ImageSpeedNoneClick, true, true, false);
    transport(ImageSpeedUp, &TPlayControl::ImageSpeedUpClick, true, true, false);
    // The field starts with the folder the list already holds.
    EditPath->setText(list->listFolder);
}

// ---- layout -------------------------------------------------------------------------------

void TMainForm::ApplyLayout(int index) {
    // Fonts are set from the preset before geometry, because several widths below are measured
    // with those fonts.
    layoutIndex_ = index;
    const Preset& p = kPresets[index];
    QFont f = font();
    f.setPixelSize(p.fontPx);
    f.setBold(p.fontBold);
    PanelMain->setFont(f);
    // The panel keeps the preset's exact size; a larger window only gains margins, which
    // CentrePanel spreads evenly.
    PanelMain->setFixedSize(p.clientW, p.clientH);
    Place(PanelVideo, p.video);
    Place(PanelMap, p.map);
    Place(PanelList, p.list);
    Place(PanelGraph, p.graph);
    Place(EditPath, p.editPath);
    // Sized so that a typical card path fits the field less 8 pixels, starting at three fifths of
    // the field height and never below 7; example: preset 0's 29-pixel field starts at 17.
    EditPath->setFont(FittingFont(f, std::max(7, p.editPath.h * 3 / 5), false, "/media/user/CARD/DATA",
                                  p.editPath.w - 8));
    QPushButton* icons[10] = {Image2Screen, Image4Screen, ImagePassword, ImageScreenShot, ImagePrint,
                              ImageTime,    ImageFind,    ImageDL,       ImageDel,        ImageFolderSel};
    for (int i = 0; i < 10; ++i) {
        icons[i]->setGeometry(0, p.iconTop[i], p.iconW, p.iconH);
        // The picture takes the left 38.93% of the button. Example, preset 0: left = 60, side =
        // min(54, 86) = 54, padding (60 − 54) / 2 = 3, so the picture is centred in its zone.
        const int left = int(p.iconW * 0.3893);
        const int side = std::min(left - 6, p.iconH - 8);
        icons[i]->setIconSize(QSize(side, side));
        icons[i]->setStyleSheet(
            QString("QPushButton { text-align: left; padding-left: %1px; background: #202020;"
                    " border: 1px solid #3a3a3a; } QPushButton:hover { background: #2c2c2c; }"
                    " QPushButton:pressed { background: #3a3a3a; }"
                    " QLabel { color: #fffbf0; } QLabel:disabled { color: #78766f; }")
                .arg(std::max(0, (left - side) / 2)));
        // Captions are fitted into the width right of the picture, less 2 pixels.
        QFont cf = FittingFont(f, p.iconFontPx, p.iconFontBold, LabelIcon[i]->text(), p.iconW - left - 2);
        LabelIcon[i]->setFont(cf);
        LabelIcon[i]->setGeometry(left, 0, p.iconW - left, p.iconH);
    }
    const int thumbH = p.thumbH;
    // The bar is as tall as the thumb; the preset's track height is not used.
    ImageTrack->setGeometry(p.track.x, p.track.y, p.track.w, thumbH);
    ImageTrack->SetThumbWidth(p.thumbW);
    ImageVolume->setGeometry(p.volume.x, p.volume.y, p.volume.w, p.volume.h);
    ImageVolume->SetThumbWidth(p.volumeThumbW);
    QPushButton* row[12] = {ImageComaPre, ImagePlay,  ImageComaNext, ImageStop,  ImageSpeedDown, ImageSpeedNone,
                            ImageSpeedUp, ImageZoom1, ImageZoom2,    ImageZoom3, ImageZoom4,     ImageZoom0};
    for (int i = 0; i < 12; ++i) {
        Place(row[i], p.buttons[i]);
        // Icon side is the button height less 6, at least 8; example: a 28-pixel button gets
        // 22-pixel icons.
        const int side = std::max(8, p.buttons[i].h - 6);
        row[i]->setIconSize(QSize(side, side));
        // Only text buttons (等速, the digits, 全) have text to fit; for icon-only buttons an empty
        // text fits at the first size.
        row[i]->setFont(FittingFont(f, std::max(7, p.buttons[i].h - 6), false, row[i]->text(), p.buttons[i].w - 4));
    }
    QLabel* labels[7] = {LabelComaPre, LabelPlay, LabelComaNext, LabelStop, LabelSpeedDown, LabelSpeed, LabelSpeedUp};
    std::vector<Caption> captions;
    for (int i = 0; i < 7; ++i) {
        QStringList texts{labels[i]->text()};
        // The speed caption is measured with every speed text, so the row keeps its spacing
        // whatever speed is shown later.
        if (labels[i] == LabelSpeed)
            for (const SpeedRow& r : kSpeeds) texts << QString::fromUtf8(r.label);
        captions.push_back({labels[i], p.labels[i], texts});
    }
    captions.push_back({LabelZoom, p.labelZoom, {LabelZoom->text()}});
    PlaceCaptionRow(captions, font(), p.fontPx, p.fontBold);
    // The position text keeps the preset's place, tall enough for its font.
    LabelPlayTime->setFont(FittingFont(f, std::max(p.fontPx, p.playTime.h), p.fontBold, "00:00:00/00:00:00",
                                       p.playTime.w));
    const int textH = QFontMetrics(LabelPlayTime->font()).height();
    // Bottom-aligned in the preset's place, so a smaller font keeps the text on the same baseline
    // area.
    LabelPlayTime->setGeometry(p.playTime.x, p.playTime.y + p.playTime.h - textH, p.playTime.w, textH);
    CentrePanel();
}

void TMainForm::CentrePanel() {
    // Never a negative offset: a window narrower than the panel shows its left or top edge and
    // clips the rest.
    PanelMain->move(std::max(0, (width() - PanelMain->width()) / 2), std::max(0, (height() - PanelMain->height()) / 2));
}

// Each pane re-fits to the panel it was docked in; a pane not yet docked is skipped.
void TMainForm::RefitPanes() {
    if (player_) player_->ResizeView();
    if (list_) list_->FitToPanel();
    if (map_) map_->FitToPanel();
    if (graph_) graph_->FitToPanel(LayoutIndex());
}

// The layout changes only when the client size crosses into another preset. The seek position and
// volume are read before ApplyLayout and put back after it, because the bars change width and the
// same pixel offset would mean another value.
void TMainForm::resizeEvent(QResizeEvent*) {
    const int index = PresetForClient(size());
    if (index != layoutIndex_) {
        // Read with the old scale_, before the bar is resized.
        const int64_t position = GetTrackPosition();
        const int volume = ImageVolume->Volume();
        ApplyLayout(index);
        // Recomputes scale_ for the new bar width; the position returns as a fraction of the
        // duration, so it lands at the same time.
        SetTrackScale(Viewer().duration);
        if (Viewer().duration > 0) SetTrackPosition(double(position) / double(Viewer().duration));
        ImageVolume->SetVolumePosition(volume);
        RefitPanes();
    }
    CentrePanel();
}

// Follows a change of the screen's available area, not a resize by the user.
void TMainForm::FormResize() {
    try {
        const QRect work = WorkArea()();
        if (work.size() == workArea_) return;  // only when both are as before does the preset stay
        workArea_ = work.size();
        const int index = PresetForWorkArea(workArea_);
        if (index < 0) return;  // the window keeps its preset; a person can still resize it
        // A maximised or full-screen window keeps its size; a normal one is resized to the new
        // preset and re-placed as at start.
        if (!isMaximized() && !isFullScreen()) {
            resize(PresetClientSize(index));
            const QSize frame = PresetClientSize(index);
            move(work.x() + (work.width() - frame.width()) / 2,
                 work.y() + (frame.height() < work.height() ? 0 : (work.height() - frame.height()) / 2));
        }
        // The resize above may already have switched the preset through resizeEvent, in which case
        // this step is skipped.
        if (index != layoutIndex_) {
            ApplyLayout(index);
            RefitPanes();
        }
    } catch (const std::exception& e) {
        LogAlert(std::string("アプリ初期化に失敗しました。【ｴﾗｰ番号：2001】 エラー:") + e.what(), LOG_ERROR);
        RequestTerminate();
    }
}

// ---- settings -----------------------------------------------------------------------------

void TMainForm::LoadSettings() {
    // A view file over the size limit is not parsed; the throw reaches the constructor's handler,
    // which requests termination.
    if (ViewFileTooLarge(Viewer().viewerFolder))
        throw std::runtime_error("the view file is larger than " + std::to_string(kMaxViewFileBytes) + " bytes");
    IniFile ini;
    ini.Load(Viewer().viewerFolder + "/Icon/view");
    // Only "2" selects the two-camera mode (1); any other value, including the default "4",
    // selects four cameras (2).
    layoutMode_ = ini.ReadString("SYSTEM", "screen", "4") == "2" ? 1 : 2;
}

void TMainForm::SaveSettings() {
    try {
        // The Icon folder is found without regard to case; when it is missing nothing is written
        // and nothing is shown.
        const QString icon = FindEntryNoCase(Viewer().viewerFolder, "Icon");
        if (icon.isEmpty() || !QFileInfo(icon).isDir()) return;
        if (ViewFileTooLarge(Viewer().viewerFolder)) return;  // refused: left as it is
        const QString path = icon + "/view";
        IniFile ini;
        ini.Load(path);
        // p_m stays as the password's keeper (ViewerPassword) wrote it.
        ini.WriteString("SYSTEM", "screen", layoutMode_ == 1 ? "2" : "4");
        // Each save also records the viewer version in the file.
        ini.WriteString("VIEWER_VER", "version", kViewerVersion);
        // A failed write is logged and reported by message.
        if (!ini.Save(path)) {
            LogError("TMainForm::SaveSettings ERROR:cannot write " + path.toStdString());
            ShowMsg(kMsgViewNotWritten);
        }
    } catch (const std::exception& e) {
        LogError(e.what());
    }
}

// Cameras 3 and 4 are enabled only in four-camera mode and only while camera 1 is, which follows
// EnableControls.
void TMainForm::SetLayoutMode(int mode) {
    layoutMode_ = mode;
    const bool four = mode == 2;
    ImageZoom3->setEnabled(four && ImageZoom1->isEnabled());
    ImageZoom4->setEnabled(four && ImageZoom1->isEnabled());
    SaveSettings();
    Timer1->start();
}

// ---- controls -----------------------------------------------------------------------------

void TMainForm::EnableControls(bool enable) {
    // Remembered so that OnPlayStateChanged does not enable still and print while controls are
    // off.
    controlsEnabled_ = enable;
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
    // Cameras 3 and 4 also depend on the layout mode, as in SetLayoutMode.
    ImageZoom3->setEnabled(enable && layoutMode_ == 2);
    ImageZoom4->setEnabled(enable && layoutMode_ == 2);
}

void TMainForm::EnableFolderSelect(bool enable) {
    ImageFolderSel->setEnabled(enable);
    // The folder button and the typed path are enabled and disabled together.
    EditPath->setReadOnly(!enable);
}

void TMainForm::ClearGpsView() {
    TimerGps->stop();
    if (map_) map_->ClearCarTrace();
}

void TMainForm::ClearGraph() {
    if (graph_) graph_->ClearGraph();
}

// scale_ is thumb pixels per unit of duration; a zero or negative duration keeps the previous
// scale. Example: a range of 880 pixels over a duration of 8,800,000 gives 0.0001.
void TMainForm::SetTrackScale(int64_t duration) {
    if (duration <= 0) return;
    scale_ = double(ImageTrack->Maximum() - ImageTrack->Minimum()) / double(duration);
}

void TMainForm::SetTrackPosition(double fraction) {
    const int lo = ImageTrack->Minimum(), hi = ImageTrack->Maximum();
    // fraction runs from 0 to 1; the result is truncated and capped at Maximum so rounding can
    // never pass the end.
    ImageTrack->SetThumbLeft(std::min(hi, int(std::trunc(lo + (hi - lo) * fraction))));
}

// The inverse of the scale; continuing the example, a thumb 440 pixels from Minimum reads
// 4,400,000.
int64_t TMainForm::GetTrackPosition() const {
    return int64_t(std::trunc(double(ImageTrack->ThumbLeft() - ImageTrack->Minimum()) / scale_));
}

void TMainForm::SetVolumePosition(int volume) { ImageVolume->SetVolumePosition(volume); }

// The slower and faster buttons turn off at the ends of the range, ×1/16 and ×16; the caption
// changes only when the factor matches a row.
void TMainForm::UpdateSpeedButtons(double f) {
    ImageSpeedDown->setEnabled(f != 1.0 / 16);
    ImageSpeedUp->setEnabled(f != 16);
    for (const SpeedRow& r : kSpeeds)
        if (r.factor == f) LabelSpeed->setText(QString::fromUtf8(r.label));
}

// Non-zero while playing: the pending repaint is cancelled. Zero otherwise: one repaint is
// scheduled.
void TMainForm::OnPlayStateChanged(int playing) {
    // A still or a print needs a recording shown: a stop that comes after the list emptied (the
    // playing row deleted) leaves both off.
    ImageScreenShot->setEnabled(playing == 0 && controlsEnabled_);
    ImagePrint->setEnabled(playing == 0 && controlsEnabled_);
    if (playing)
        Timer1->stop();
    else
        Timer1->start();
}

// The proposed name goes in the folder last chosen, or the default still folder the first time. An
// empty answer from the chooser, or no chooser set, cancels; the chosen folder is kept for the
// next still. Message 2 is shown on success and 3 on failure.
void TMainForm::ImageScreenShotClick() {
    try {
        if (!ImageScreenShot->isEnabled() || !player_ || !list_) return;
        // No still is saved while playState is 2 or while no row is selected.
        if (Viewer().playState == 2 || list_->SelectedRow() < 0) return;
        QString name;
        if (!list_->GetScreeshotFileName(name)) return;
        const QString proposed = QDir(stillFolder_.isEmpty() ? DefaultStillFolder() : stillFolder_).filePath(name);
        const QString chosen = StillFileChooser() ? StillFileChooser()(proposed) : QString();
        if (chosen.isEmpty()) return;
        stillFolder_ = QFileInfo(chosen).absolutePath();
        ShowMsg(player_->SaveBMP(chosen, layoutMode_, false) ? 2 : 3);
    } catch (const std::exception& e) {
        LogError(e.what());
    }
}

void TMainForm::ImagePrintClick() {
    try {
        if (!DriveStillPresent()) return;
        if (!ImagePrint->isEnabled() || !player_ || !list_ || list_->SelectedRow() < 0) return;
        QString name;
        // The name is passed even when GetScreeshotFileName returns false; with the print flag set
        // SaveBMP prints, and message 5 reports a failure.
        list_->GetScreeshotFileName(name);
        if (!player_->SaveBMP(name, layoutMode_, true)) ShowMsg(5);
    } catch (const std::exception& e) {
        LogError(e.what());
    }
}

// On reactivation after losing activation, the volume bar re-reads the player's volume while a
// recording is loaded. focusLost_ stays set when the card is missing at that moment, so a later
// activation tries again.
void TMainForm::changeEvent(QEvent* e) {
    if (e->type() == QEvent::ActivationChange) {
        if (!isActiveWindow()) {
            focusLost_ = true;
        } else if (DriveStillPresent()) {
            if (player_ && player_->recordingLoaded && focusLost_) SetVolumePosition(player_->GetVolume());
            focusLost_ = false;
        }
    }
    QWidget::changeEvent(e);
}

// Speed playback and player repaints pause during a drag; whether the speed timer was running is
// kept for SeekDragFinished.
void TMainForm::SeekDragStarted() {
    if (!player_) return;
    speedTimerRan_ = player_->TimerSpeed->isActive();
    player_->TimerSpeed->stop();
    player_->Timer1->stop();
}

void TMainForm::SeekDragFinished(int thumbLeft) {
    if (!player_) return;
    int64_t p = GetTrackPosition();
    // A thumb at the right end seeks one unit before the end, so the seek lands inside the
    // recording rather than at its end.
    if (thumbLeft >= ImageTrack->Maximum()) p -= 1;
    player_->HandleTrackbar(p);
    // Speed playback resumes only if it ran before the drag, the speed is not ×1 and the player is
    // not paused; repaints always resume.
    if (speedTimerRan_ && player_->speed != 1.0f && !player_->paused) player_->TimerSpeed->start();
    player_->Timer1->start();
}

void TMainForm::keyReleaseEvent(QKeyEvent* e) {
    // Up and Down released anywhere in the window bring the focus back to the list so the keys
    // step its rows.
    if ((e->key() == Qt::Key_Up || e->key() == Qt::Key_Down) && list_) list_->ListView1->setFocus();
    QWidget::keyReleaseEvent(e);
}

// Every 2.5 s, returns the focus to the list unless the window is hidden, a path is being typed, a
// dialog is open, or the list is disabled or already focused.
void TMainForm::TimerFocusTimer() {
    if (!list_ || !isVisible()) return;
    // A folder being typed keeps the focus until it is confirmed.
    if (!EditPath->isReadOnly() && (EditPath->hasFocus() || EditPath->isModified())) return;
    // Each dialog pointer may be null when that dialog has not been created.
    for (QWidget* w : {static_cast<QWidget*>(PassWordInput), static_cast<QWidget*>(SDDlg),
                       static_cast<QWidget*>(PWChange), static_cast<QWidget*>(FormSearch),
                       static_cast<QWidget*>(TimeSet)})
        if (w && w->isVisible()) return;
    if (!list_->ListView1->isEnabled() || list_->ListView1->hasFocus()) return;
    list_->ListView1->setFocus();
}

// ---- GPS and speed ------------------------------------------------------------------------

void TMainForm::StartGpsView() {
    // Reset so that the first tick after loading updates the graph and searches the GPS list.
    lastGpsTime_ = -1;
    lastPosition_ = -1;
    // The graph counts GPS and G-sensor records; the map counts only GPS records.
    const bool has = player_ && (player_->Telemetry().gpsList.Count() > 0 || player_->Telemetry().gSensorList.Count() > 0);
    // A load that failed says so where the telemetry shows; the curves keep what was read.
    const bool whole = !player_ || player_->Telemetry().loaded;
    if (map_) map_->SetHasTelemetry(player_ && player_->Telemetry().gpsList.Count() > 0, whole);
    if (graph_) graph_->SetHasTelemetry(has, whole);
    if (graph_ && player_) graph_->SetGraphData(&player_->Telemetry());
    TimerGps->start();
}

void TMainForm::TimerGpsTimer() {
    // The seek position is divided by 10000 and clamped into int32 for GpsTick.
    const int64_t t = GetTrackPosition() / 10000;
    GpsTick(int32_t(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX)));
}

void TMainForm::GpsTick(int32_t t) {
    if (!player_) return;
    try {
        TAsfFileInfo& info = player_->Telemetry();
        // A tick at the same position as the last does nothing, so a paused recording costs no
        // work.
        if (t == lastPosition_ || !info.loaded) return;
        if (graph_) graph_->SetPos(t);
        lastPosition_ = t;
        if (info.gpsList.Count() == 0) return;
        const int32_t L = lastGpsTime_;
        // Skips the search while t is within 999 after the last shown GPS time. Example: last
        // 5000, t 5800 skips; t 6000 or t 4900 searches.
        if (L != -1 && t >= L && int64_t(t) - L <= 999) return;
        // A record matches when its time lies in [t − 999, t].
        auto matches = [&](int i) {
            const int64_t d = int64_t(t) - info.gpsList.Items(i)->time;
            return d >= 0 && d < 1000;
        };
        const int n = info.gpsList.Count();
        // The search starts at the cursor and runs forward, then backward, so playing on finds its
        // record near the cursor.
        const int cursor = std::clamp(info.gpsCursor, 0, n);
        int found = -1;
        for (int i = cursor; i < n && found < 0; ++i)
            if (matches(i)) found = i;
        for (int i = cursor - 1; i >= 0 && found < 0; --i)
            if (matches(i)) found = i;
        if (found < 0) {
            // With no match, the speed text is cleared only when t went back or is more than 1800
            // past the last shown time. Example: last 5000, t 7000 clears; t 6500 keeps it.
            if (L != -1 && (t < L || int64_t(t) - L > 1800) && graph_) graph_->SetSpeedText(QString());
            return;
        }
        const TGpsInfo& r = *info.gpsList.Items(found);
        lastGpsTime_ = r.time;
        // An empty speed field shows an empty text; otherwise the value is rounded to a string.
        const std::string speed = r.speed.empty() ? std::string() : RoundToStr(StrToFloatZero(r.speed));
        if (graph_) graph_->SetSpeedText(QString::fromStdString(speed));
        const double latitude = StrToFloatZero(r.latitude), longitude = StrToFloatZero(r.longitude);
        // Standing still: below speed 2, latitude within 0.0005 and longitude within 0.001 of the
        // last placed point. The speed text and lastGpsTime_ are already updated; the cursor and
        // the last point are not.
        if (StrToFloatZero(r.speed) < 2 && std::fabs(latitude - lastLatitude_) < 0.0005 &&
            std::fabs(longitude - lastLongitude_) < 0.001)
            return;  // a car standing still: the marker stays
        // The cursor moves past this record only when the map takes the position.
        if (map_ && map_->SetCarPos(r.latitude, r.longitude, r.course)) info.gpsCursor = found + 1;
        lastLatitude_ = float(latitude);
        lastLongitude_ = float(longitude);
    } catch (const std::exception& e) {
        LogError(e.what());
    }
}

// ---- closing ------------------------------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* e) {
    // While a progress window is shown, closing asks first and goes on only on answer 1; the
    // progress is told to stop and pending events run so it can wind down before the player stops.
    if (ProgForm && ProgForm->isVisible()) {
        if (ShowMsg(23) != 1) {
            e->ignore();
            return;
        }
        ProgForm->RequestStop();
        ProcessMessages();
    }
    // The timers stop before the player does, so no tick reaches a player that is stopping; then
    // the application quits.
    if (player_) player_->TimerSpeed->stop();
    TimerGps->stop();
    TimerFocus->stop();
    Timer1->stop();
    if (player_) player_->ImageStopClick();
    e->accept();
    QCoreApplication::quit();
}
