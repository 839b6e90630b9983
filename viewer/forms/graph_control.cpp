/*
 * A Qt Charts pane that plots a recording's speed and its three G-sensor axes against time, draws
 * a vertical cursor line at the playback time, and pages through time windows. Two button strips
 * zoom it: one on the time axis and one on the G axis. The constructor builds the chart, the axes
 * and the right-hand panel, then calls FitToPanel to lay everything out by one of four size
 * presets, and then InitGraph to set the ranges and create the fixed series. After any change in
 * size or window, FitAxisLabels moves each axis to coarser steps until none of its labels is
 * shortened. SetGraphData fills the curves from telemetry, SetPos moves the cursor and turns the
 * page, and ClearGraph empties the pane. The global GraphControl points at the most recently
 * constructed pane and is reset when that pane is destroyed.
 */
#include "graph_control.h"

#include <QCategoryAxis>
#include <QCoreApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QPushButton>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <exception>

#include "log_module.h"
#include "telemetry_reader.h"
#include "viewer_common.h"

TGraphControl* GraphControl = nullptr;

namespace {

// Pixel sizes for one layout preset, read by FitToPanel; the chart's top is derived from rightTop
// plus the time strip's height.
struct PresetMetrics {
    int fontSize;            // axis labels, points
    int rightTop;            // PanelRight's top
    int xStripW, xStripH;    // time-button strip
    int yStripW, yStripH;    // G-button strip
    int chartLeft, chartHeight;
    int rightWidth;          // PanelRight's width
};
// Four presets, indexed by FitToPanel after clamping to 0..3; preset 0 has the largest fonts and
// panels and preset 3 the smallest.
const PresetMetrics kMetrics[4] = {
    {9, 15, 80, 15, 15, 70, 35, 155, 112},
    {8, 12, 80, 15, 15, 68, 30, 133, 100},
    {7, 9, 80, 15, 15, 68, 22, 102, 88},
    {7, 3, 64, 12, 12, 58, 10, 82, 76},
};

// The speed axis normally spans -2..125 km/h; SetGraphData raises its top to the highest speed
// seen, but never above 200.
constexpr double kSpeedAxisMin = -2, kSpeedAxisTop = 125, kSpeedAxisCap = 200;
constexpr double kGAxisDefault = 1.5, kGStep = 0.5, kGFinest = 0.5, kGCoarsest = 8;

// Steps the axes may take when their labels do not show whole at the preferred one: the speed
// axis's interval (km/h), the G axis's number of ticks, the time axis's label step (ms).
constexpr double kSpeedIntervals[] = {25, 50, 100};
// Tick counts for the G axis, used while its range stays symmetric: 5 ticks on ±1.5 gives -1.5,
// -0.75, 0, 0.75, 1.5.
constexpr int kGTickCounts[] = {5, 3};
// FitAxisLabels moves to the first entry that is larger than the current step and no larger than
// the window.
constexpr int32_t kTimeSteps[] = {1000, 2000, 5000, 10000, 20000, 30000, 60000};

// A label the chart shortened because it did not fit its place.
bool Shortened(const QString& text) { return text.contains(QChar(0x2026)) || text.endsWith("..."); }

// Labels of the time axis: one every `step` ms of the window.
int32_t LabelStep(int32_t window) {
    // The preferred label step for each window. Any window not listed here gets one label every 10
    // s; for example, a 3000 ms window gets labels at each whole second.
    switch (window) {
        case 3000: return 1000;
        case 10000: return 2000;
        case 30000: return 5000;
        default: return 10000;
    }
}

QString TimeText(double ms) {
    // A negative time gives no text, and RelabelTime places no label for an empty text.
    if (ms < 0) return QString();
    try {
        // The millisecond value is truncated to an integer. If MsecToTime throws, the label is
        // simply left out instead of stopping the relabelling.
        return MsecToTime(uint32_t(ms)).toString("hh:mm:ss");
    } catch (const std::exception&) {
        return QString();
    }
}

std::string Msg(const std::exception& e) { return e.what(); }

// The largest font (pixels, up to `maxPx`) in which the label's text fits its rectangle whole.
void FitLabelFont(QLabel* label, int maxPx, const QString& sample = QString()) {
    // The sample lets a label be sized for its widest expected text, so the font does not change
    // as its value changes.
    const QString text = sample.isEmpty() ? label->text() : sample;
    QFont f = label->font();
    // The loop stops at 6 px, so a text that fits at no size is left at 6 px. If maxPx is below 6,
    // the loop never runs and the font is left unchanged.
    for (int px = maxPx; px >= 6; --px) {
        f.setPixelSize(px);
        const QFontMetrics fm(f);
        if (fm.horizontalAdvance(text) <= label->width() && fm.height() <= label->height()) break;
    }
    label->setFont(f);
}

int32_t PageStart(int32_t window, int32_t position) {
    // Rounds a position down to its page by integer division: with a window of 10000 and a
    // position of 23456, the page starts at 20000. A negative position truncates toward zero,
    // giving page 0. The window must not be zero.
    return window * (position / window);
}

const char* const kNoTelemetryText = "この録画には G センサーと GPS の記録がありません。";
const char* const kTelemetryUnreadableText = "この録画の G センサーと GPS の記録を最後まで読み込めませんでした。";

// The label's text colour is set through the palette's WindowText role, and the constructor later
// reads it back from that role.
QLabel* ColourLabel(QWidget* parent, const QString& text, const QColor& colour) {
    auto* l = new QLabel(text, parent);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    return l;
}

}  // namespace

// GraphControl is assigned before anything else. If a std::exception stops the construction
// part-way, it is only logged, and the pane is left partly built.
TGraphControl::TGraphControl(QWidget* parent) : QWidget(parent) {
    GraphControl = this;
    try {
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::black);
        setPalette(pal);

        PanelForm = new QWidget(this);
        PanelForm->setAutoFillBackground(true);
        PanelForm->setPalette(pal);

        // The chart has no legend, no margins and a black background, so the plot fills the view
        // with nothing around it.
        chart_ = new QChart;
        chart_->legend()->hide();
        chart_->setBackgroundBrush(Qt::black);
        chart_->setBackgroundRoundness(0);
        chart_->setMargins(QMargins(0, 0, 0, 0));
        chart_->layout()->setContentsMargins(0, 0, 0, 0);
        chart_->setPlotAreaBackgroundVisible(false);
        axisTime_ = new QCategoryAxis;
        // Each time label sits on its category's end value. RelabelTime appends every category
        // with the time value that its label names.
        axisTime_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        axisTime_->setGridLineVisible(false);
        axisTime_->setLabelsColor(QColor(192, 192, 192));
        axisTime_->setLinePenColor(QColor(128, 128, 128));
        axisSpeed_ = new QValueAxis;
        axisSpeed_->setTitleText("速度[km/h]");
        axisG_ = new QValueAxis;
        axisG_->setTitleText("加速度[G]");
        for (QValueAxis* a : {axisSpeed_, axisG_}) {
            a->setLabelsColor(QColor(192, 192, 192));
            a->setTitleBrush(QColor(192, 192, 192));
            a->setGridLineColor(QColor(48, 48, 48));
            a->setLinePenColor(QColor(128, 128, 128));
        }
        chart_->addAxis(axisTime_, Qt::AlignBottom);
        chart_->addAxis(axisSpeed_, Qt::AlignLeft);
        chart_->addAxis(axisG_, Qt::AlignRight);

        // The view is not interactive and has no rubber band, so mouse input does not zoom or
        // scroll the chart.
        ChartSD = new QChartView(chart_, PanelForm);
        ChartSD->setRenderHint(QPainter::Antialiasing, false);
        ChartSD->setRubberBand(QChartView::NoRubberBand);
        ChartSD->setFrameShape(QFrame::NoFrame);
        ChartSD->setBackgroundBrush(Qt::black);
        ChartSD->setInteractive(false);

        PanelRight = new QWidget(PanelForm);
        PanelRight->setAutoFillBackground(true);
        PanelRight->setPalette(pal);
        IdxSpeedVal = ColourLabel(PanelRight, QString(), speedColour);
        QFont bold = IdxSpeedVal->font();
        bold.setBold(true);
        IdxSpeedVal->setFont(bold);
        IdxSpeedVal->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        Label1 = ColourLabel(PanelRight, "km/h", QColor(192, 192, 192));
        IdxLabelSpeed = ColourLabel(PanelRight, "速度", speedColour);
        IdxLabelGZ = ColourLabel(PanelRight, "前後", gzColour);
        IdxLabelGY = ColourLabel(PanelRight, "左右", gyColour);
        IdxLabelGX = ColourLabel(PanelRight, "上下", gxColour);
        // The G colours are the labels' colours.
        gxColour = IdxLabelGX->palette().color(QPalette::WindowText);
        gyColour = IdxLabelGY->palette().color(QPalette::WindowText);
        gzColour = IdxLabelGZ->palette().color(QPalette::WindowText);
        ChkBoxSpeed = new QCheckBox(PanelRight);
        ChkBoxGZ = new QCheckBox(PanelRight);
        ChkBoxGY = new QCheckBox(PanelRight);
        ChkBoxGX = new QCheckBox(PanelRight);
        // These toggles happen before any slot is connected, so the lambdas below do not run yet.
        for (QCheckBox* c : {ChkBoxSpeed, ChkBoxGZ, ChkBoxGY, ChkBoxGX}) c->setChecked(true);

        // Picture buttons: the time strip over the chart's right end, the G strip on the right.
        ImageXZoom = new QWidget(PanelForm);
        ImageYZoom = new QWidget(PanelRight);
        auto button = [](QWidget* strip, const QString& text, const QString& tip, int tag) {
            auto* b = new QPushButton(text, strip);
            b->setToolTip(tip);
            // The tag numbers the buttons 1 to 6 in the order they are created.
            b->setProperty("tag", tag);
            b->setFocusPolicy(Qt::NoFocus);
            b->setStyleSheet("QPushButton { color: #d8d8d8; background: #303030; border: 1px solid #707070;"
                             " padding: 0px; } QPushButton:pressed { background: #606060; }"
                             " QPushButton:disabled { color: #585858; border-color: #404040; }");
            return b;
        };
        // This button starts disabled (see below), because the pane opens at the widest window,
        // index 3.
        ImageXSmall = button(ImageXZoom, "－", "時間幅を広げる", 1);
        // The middle button names the window shown; pressed, it goes back to 60 s.
        ImageXNone = button(ImageXZoom, "60s", "時間幅を 60 秒に戻す", 2);
        ImageXBig = button(ImageXZoom, "＋", "時間幅を狭める", 3);
        ImageYBig = button(ImageYZoom, "＋", "G の目盛りを細かくする", 4);
        ImageYNone = button(ImageYZoom, "=", "G の目盛りを ±1.5 に戻す", 5);
        ImageYSmall = button(ImageYZoom, "－", "G の目盛りを粗くする", 6);
        connect(ImageXSmall, &QPushButton::clicked, this, &TGraphControl::ImageXSmallClick);
        connect(ImageXNone, &QPushButton::clicked, this, &TGraphControl::ImageXNoneClick);
        connect(ImageXBig, &QPushButton::clicked, this, &TGraphControl::ImageXBigClick);
        connect(ImageYBig, &QPushButton::clicked, this, &TGraphControl::ImageYBigClick);
        connect(ImageYNone, &QPushButton::clicked, this, &TGraphControl::ImageYNoneClick);
        connect(ImageYSmall, &QPushButton::clicked, this, &TGraphControl::ImageYSmallClick);
        ImageXSmall->setEnabled(false);

        noTelemetry_ = ColourLabel(PanelForm, kNoTelemetryText, QColor(170, 176, 186));
        noTelemetry_->setAlignment(Qt::AlignCenter);
        noTelemetry_->hide();

        // The pane starts at window index 3, which is also the index that ImageXNoneClick calls
        // the 60 s window.
        windowIndex_ = 3;
        // FitToPanel runs before InitGraph, and its FitAxisLabels sets fitted_. From then on,
        // SetPage refits the labels whenever the window width changes.
        FitToPanel();
        maxSpeed_ = 125.0f;
        cursor = 0;
        InitGraph();

        // These are connected only after InitGraph, because the lambdas use series that InitGraph
        // creates.
        connect(ChkBoxSpeed, &QCheckBox::toggled, this, [this](bool on) { ShowSpeedCurve(on); });
        connect(ChkBoxGX, &QCheckBox::toggled, this, [this](bool on) { seriesGX_->setVisible(on); });
        connect(ChkBoxGY, &QCheckBox::toggled, this, [this](bool on) { seriesGY_->setVisible(on); });
        connect(ChkBoxGZ, &QCheckBox::toggled, this, [this](bool on) { seriesGZ_->setVisible(on); });
    } catch (const std::exception& e) {
        LogError("TGraphControl::TGraphControl ERROR:" + Msg(e));
    }
}

TGraphControl::~TGraphControl() {
    // The global is cleared only if it still points at this pane, so destroying an older pane does
    // not clear a newer one.
    if (GraphControl == this) GraphControl = nullptr;
}

void TGraphControl::SetGRange(double min, double max) {
    // The tick count is set again from gTicksIndex_, so the count chosen by FitAxisLabels survives
    // G zooming.
    axisG_->setRange(min, max);
    axisG_->setTickCount(kGTickCounts[gTicksIndex_]);
}

TGraphControl::ShortenedAxes TGraphControl::ShortenedLabels() {
    ShortenedAxes out;
    // Activating the layout first makes the plot area and the label items match the chart's
    // current size before they are measured.
    chart_->layout()->activate();
    const QRectF plot = chart_->plotArea();
    // This walks every graphics item under the chart, depth first. Each visible text item whose
    // text was shortened is assigned by its centre: below the plot area means the time axis, left
    // of it the speed axis, right of it the G axis. Shortened text inside the plot area is
    // ignored.
    for (QGraphicsItem* item : chart_->childItems()) {
        QList<QGraphicsItem*> pending{item};
        while (!pending.isEmpty()) {
            QGraphicsItem* i = pending.takeLast();
            pending += i->childItems();
            auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(i);
            if (!text || !text->isVisible() || !Shortened(text->toPlainText())) continue;
            const QPointF c = chart_->mapFromScene(text->sceneBoundingRect().center());
            if (c.y() > plot.bottom())
                out.time = true;
            else if (c.x() < plot.left())
                out.speed = true;
            else if (c.x() > plot.right())
                out.g = true;
        }
    }
    return out;
}

void TGraphControl::FitAxisLabels() {
    fitted_ = true;
    // Every axis starts at its preferred steps and takes coarser ones while its labels do not
    // show whole in the chart's size.
    chart_->resize(ChartSD->size());
    // The steps are reset to their finest values, so a larger panel can go back to finer steps
    // after a smaller one forced coarser ones.
    speedIndex_ = 0;
    gTicksIndex_ = 0;
    timeStep_ = LabelStep(kTimeWindows[windowIndex_]);
    axisSpeed_->setTickInterval(kSpeedIntervals[speedIndex_]);
    axisG_->setTickCount(kGTickCounts[gTicksIndex_]);
    RelabelTime();
    // Each round moves every shortened axis one step coarser, then measures again. The loop stops
    // after a round that changes nothing, when an axis has no coarser step left, or after 8
    // rounds.
    for (int round = 0; round < 8; ++round) {
        const ShortenedAxes cut = ShortenedLabels();
        bool changed = false;
        if (cut.speed && speedIndex_ + 1 < int(std::size(kSpeedIntervals))) {
            axisSpeed_->setTickInterval(kSpeedIntervals[++speedIndex_]);
            changed = true;
        }
        if (cut.g && gTicksIndex_ + 1 < int(std::size(kGTickCounts))) {
            axisG_->setTickCount(kGTickCounts[++gTicksIndex_]);
            changed = true;
        }
        if (cut.time) {
            for (int32_t step : kTimeSteps)
                if (step > timeStep_ && step <= kTimeWindows[windowIndex_]) {
                    timeStep_ = step;
                    RelabelTime();
                    changed = true;
                    break;
                }
        }
        if (!changed) break;
    }
}

void TGraphControl::InitGraph() {
    try {
        // Dynamic ticks are anchored at 0. With an interval of 25 on -2..125, the ticks fall at 0,
        // 25, 50, 75, 100 and 125.
        axisSpeed_->setTickType(QValueAxis::TicksDynamic);
        axisSpeed_->setTickAnchor(0);
        axisSpeed_->setTickInterval(kSpeedIntervals[speedIndex_]);
        axisSpeed_->setLabelFormat("%.0f");
        axisG_->setLabelFormat("%g");
        axisSpeed_->setRange(kSpeedAxisMin, kSpeedAxisTop);
        SetGRange(-kGAxisDefault, kGAxisDefault);
        SetPage(0, kTimeWindows[windowIndex_]);
        // Each fixed series is attached to the time axis and to one vertical axis: the G curves to
        // the G axis, and the cursor to the speed axis.
        auto add = [this](const QColor& colour, int width, QValueAxis* vertical) {
            auto* s = new QLineSeries;
            QPen pen(colour);
            pen.setWidth(width);
            s->setPen(pen);
            chart_->addSeries(s);
            s->attachAxis(axisTime_);
            s->attachAxis(vertical);
            return s;
        };
        seriesGX_ = add(gxColour, 1, axisG_);
        seriesGY_ = add(gyColour, 1, axisG_);
        seriesGZ_ = add(gzColour, 1, axisG_);
        // The cursor series is the last series added, so it is drawn above the G curves;
        // SetGraphData re-adds it after the speed runs for the same reason.
        seriesCursor_ = add(Qt::white, 2, axisSpeed_);
        FitAxisLabels();
        update();
    } catch (const std::exception& e) {
        LogError("TGraphControl::InitGraph ERROR:" + Msg(e));
    }
}

void TGraphControl::FitToPanel() { FitToPanel(preset_); }

void TGraphControl::FitToPanel(int preset) {
    try {
        // An out-of-range preset is clamped rather than rejected; the parameterless overload
        // reapplies the stored preset.
        preset_ = std::clamp(preset, 0, 3);
        const PresetMetrics& m = kMetrics[preset_];
        if (parentWidget()) setGeometry(parentWidget()->rect());
        PanelForm->setGeometry(rect());
        const int w = width();
        // PanelRight and the time strip.
        const int rightLeft = w - m.rightWidth - 11;
        const int stripTop = m.rightTop;
        const int chartTop = stripTop + m.xStripH + 3;
        const int chartWidth = std::max(0, rightLeft - m.chartLeft - 3);
        ChartSD->setGeometry(m.chartLeft, chartTop, chartWidth, m.chartHeight);
        PanelRight->setGeometry(rightLeft, m.rightTop, m.rightWidth, chartTop + m.chartHeight - m.rightTop);
        // The time strip sits right-aligned over the chart's right end, just above it. In preset 0
        // it is at x = 594, 80×15 px, split into button widths of 21, 38 and 21.
        ImageXZoom->setGeometry(m.chartLeft + chartWidth - m.xStripW, stripTop, m.xStripW, m.xStripH);
        const int W = m.xStripW;
        const int w27 = int(W * 0.27), w48 = int(W * 0.48);
        ImageXSmall->setGeometry(0, 0, w27, m.xStripH);
        ImageXNone->setGeometry(w27, 0, w48, m.xStripH);
        ImageXBig->setGeometry(w27 + w48, 0, w27, m.xStripH);
        // The G strip at the left of PanelRight, centred in its height.
        const int H = m.yStripH;
        // In preset 0, with H = 70, the buttons are 18, 31 and 18 px tall, and the strip's top is
        // (173 − 70) / 2 = 51. The larger middle button is ImageYSmall, and ImageYNone sits at the
        // bottom.
        const int h26 = int(H * 0.26), h45 = int(H * 0.45);
        ImageYZoom->setGeometry(0, std::max(0, (PanelRight->height() - H) / 2), m.yStripW, H);
        ImageYBig->setGeometry(0, 0, m.yStripW, h26);
        ImageYSmall->setGeometry(0, h26, m.yStripW, h45);
        ImageYNone->setGeometry(0, h26 + h45, m.yStripW, h26);
        // The speed number, its unit and the four check boxes to the right of the G strip, each
        // text in the largest font that shows it whole.
        const int x = m.yStripW + 4;
        const int inner = m.rightWidth - x;
        // Six rows share PanelRight's height: the speed number takes a little more than one row,
        // and each check box row takes one. In preset 0 the row height is 28, the number is 51 px
        // wide, and the check rows start at y = 36, 64, 92 and 120.
        const int rowH = std::max(12, (PanelRight->height() - 4) / 6);
        const int numberW = inner * 11 / 20;
        IdxSpeedVal->setGeometry(x, 0, numberW, rowH + 6);
        // The speed number is sized for "888", so a three-digit speed fits without the font
        // changing as the value changes.
        FitLabelFont(IdxSpeedVal, rowH + 4, "888");
        Label1->setGeometry(x + numberW + 1, 0, inner - numberW - 1, rowH + 6);
        FitLabelFont(Label1, rowH - 2);
        const std::pair<QCheckBox*, QLabel*> rows[4] = {
            {ChkBoxSpeed, IdxLabelSpeed}, {ChkBoxGZ, IdxLabelGZ}, {ChkBoxGY, IdxLabelGY}, {ChkBoxGX, IdxLabelGX}};
        for (int i = 0; i < 4; ++i) {
            const int y = rowH + 8 + i * rowH;
            rows[i].first->setGeometry(x, y, 16, rowH);
            rows[i].second->setGeometry(x + 18, y, inner - 18, rowH);
            FitLabelFont(rows[i].second, rowH - 2);
        }
        QFont axisFont = axisTime_->labelsFont();
        axisFont.setPointSize(m.fontSize);
        for (QAbstractAxis* a : {static_cast<QAbstractAxis*>(axisTime_), static_cast<QAbstractAxis*>(axisSpeed_),
                                 static_cast<QAbstractAxis*>(axisG_)}) {
            a->setLabelsFont(axisFont);
            a->setTitleFont(axisFont);
        }
        // The no-telemetry notice covers exactly the chart's area and is raised above it.
        noTelemetry_->setGeometry(ChartSD->geometry());
        noTelemetry_->setWordWrap(true);
        noTelemetry_->raise();
        // Label fitting has to run after the fonts change, because a larger font can shorten
        // labels that fit before.
        FitAxisLabels();
    } catch (const std::exception& e) {
        LogError("TGraphControl::FitToPanel ERROR:" + Msg(e));
    }
}

void TGraphControl::SetHasTelemetry(bool has, bool readToTheEnd) {
    // Cases: with data read to the end, the notice is hidden. Without data but read to the end, it
    // says the recording has no G-sensor or GPS record. If reading stopped early, it says the
    // record could not be read to the end, whether or not there is data.
    noTelemetry_->setText(readToTheEnd ? kNoTelemetryText : kTelemetryUnreadableText);
    noTelemetry_->setVisible(!has || !readToTheEnd);
}

void TGraphControl::ClearSeries() {
    // The speed runs are created afresh for each set of data, so they are deleted. The four fixed
    // series are only emptied, and any not yet created are skipped.
    for (QLineSeries* s : speedSeries_) {
        chart_->removeSeries(s);
        delete s;
    }
    speedSeries_.clear();
    speedPoints_.clear();
    for (QLineSeries* s : {seriesGX_, seriesGY_, seriesGZ_, seriesCursor_})
        if (s) s->clear();
}

void TGraphControl::ClearGraph() {
    try {
        ClearSeries();
        speedText.clear();
        IdxSpeedVal->clear();
        // The speed labels are refitted only if the axis had been raised above 125, because only
        // then does resetting its range change them.
        const bool wasHigher = axisSpeed_->max() > kSpeedAxisTop;
        axisSpeed_->setRange(kSpeedAxisMin, kSpeedAxisTop);
        maxSpeed_ = 125.0f;
        if (wasHigher) FitAxisLabels();
    } catch (const std::exception& e) {
        LogError("TGraphControl::ClearGraph ERROR:" + Msg(e));
    }
}

void TGraphControl::AddSpeedRun(const std::vector<SpeedPoint>& points, int from, int to, const QColor& colour) {
    auto* s = new QLineSeries;
    QPen pen(colour);
    pen.setWidth(1);
    s->setPen(pen);
    QList<QPointF> list;
    // The series covers points from..to inclusive, so the caller must keep 0 ≤ from ≤ to <
    // points.size().
    list.reserve(to - from + 1);
    for (int i = from; i <= to; ++i) list.append(QPointF(points[size_t(i)].time, points[size_t(i)].value));
    s->replace(list);
    chart_->addSeries(s);
    s->attachAxis(axisTime_);
    s->attachAxis(axisSpeed_);
    // A new run takes the check box's state, so a speed curve hidden by the user stays hidden when
    // new data arrives.
    s->setVisible(ChkBoxSpeed->isChecked());
    speedSeries_.push_back(s);
}

void TGraphControl::ShowSpeedCurve(bool show) {
    for (QLineSeries* s : speedSeries_) s->setVisible(show);
}

void TGraphControl::SetGraphData(const TAsfFileInfo* telemetry) {
    // A null telemetry pointer leaves the pane as it was. maxSpeed_ is not reset here, only in
    // ClearGraph, so the axis top reflects the highest speed since the last ClearGraph.
    if (!telemetry) return;
    try {
        ClearSeries();
        // Speed: a point after a gap of kGapMs or more takes the gap colour; the segment that
        // ends in a point is drawn in that point's colour.
        int32_t previous = 0;
        for (int i = 0; i < telemetry->gpsList.Count(); ++i) {
            const TGpsInfo& r = *telemetry->gpsList.Items(i);
            if (r.speed.empty()) continue;
            double v;
            try {
                v = StrToFloatZero(RoundToStr(StrToFloatZero(r.speed)));
            } catch (const std::exception&) {
                continue;  // a speed that is no number draws nothing
            }
            if (v > maxSpeed_) maxSpeed_ = float(v);
            // The difference is taken in 64 bits. Because previous starts at 0, a first point at
            // or after kGapMs is also coloured as a gap.
            const bool gap = int64_t(r.time) - previous >= kGapMs;
            speedPoints_.push_back({r.time, v, gap ? gapColour : speedColour});
            previous = r.time;
        }
        // One series per run of segments of one colour (a run shares its end points).
        const int n = int(speedPoints_.size());
        if (n == 1) AddSpeedRun(speedPoints_, 0, 0, speedPoints_[0].colour);
        // Segment i runs from point i−1 to point i, so point 0's colour is never used. For colours
        // S, S, G, S, S this makes three series: points 0–1 in S, 1–2 in G, and 2–4 in S. With no
        // points, nothing is drawn.
        for (int start = 1; start < n;) {
            const QColor c = speedPoints_[size_t(start)].colour;
            int end = start;
            while (end + 1 < n && speedPoints_[size_t(end + 1)].colour == c) ++end;
            AddSpeedRun(speedPoints_, start - 1, end, c);
            start = end + 1;
        }
        // G: the three axes.
        QList<QPointF> gx, gy, gz;
        const int m = telemetry->gSensorList.Count();
        gx.reserve(m);
        gy.reserve(m);
        gz.reserve(m);
        for (int i = 0; i < m; ++i) {
            const TGSensorInfo& g = *telemetry->gSensorList.Items(i);
            gx.append(QPointF(g.time, g.gx));
            gy.append(QPointF(g.time, g.gy));
            gz.append(QPointF(g.time, g.gz));
        }
        seriesGX_->replace(gx);
        seriesGY_->replace(gy);
        seriesGZ_->replace(gz);
        // For example, a top speed of 143 gives a speed axis of -2..143, and 260 gives -2..200.
        // The labels are then refitted, because the speed axis's range has changed.
        if (maxSpeed_ > 125.0f) {
            axisSpeed_->setMax(std::min<double>(maxSpeed_, kSpeedAxisCap));
            FitAxisLabels();
        }
        // The cursor stays on top of the curves.
        chart_->removeSeries(seriesCursor_);
        chart_->addSeries(seriesCursor_);
        seriesCursor_->attachAxis(axisTime_);
        seriesCursor_->attachAxis(axisSpeed_);
    } catch (const std::exception& e) {
        LogError("TGraphControl::SetGraphData ERROR:" + Msg(e));
    }
}

void TGraphControl::SetPos(int32_t t) {
    try {
        seriesCursor_->clear();
        cursor = t;
        // The page changes only when the cursor leaves the shown range. The new page is the one
        // containing the time, at the current window.
        if (t < PageMin() || t > PageMax()) {
            // A time from 60000 to 60099 picks its page as if it were 59999. With a 60000 ms
            // window, t = 60050 keeps the page at 0–60000.
            const int32_t shown = (t > 59999 && t < 60100) ? 59999 : t;
            const int32_t w = kTimeWindows[windowIndex_];
            const int32_t start = PageStart(w, shown);
            SetPage(start, double(start) + w);
        }
        // The cursor is a vertical line from 200 down to -100 on the speed axis, which reaches
        // past both ends of the speed axis's largest range, -2..200.
        seriesCursor_->append(t, 200);
        seriesCursor_->append(t, -100);
    } catch (const std::exception& e) {
        LogError("TGraphControl::SetPos ERROR:" + Msg(e));
    }
}

void TGraphControl::SetSpeedText(const QString& text) {
    // An unchanged text is skipped, so repeated calls with the same speed do not repaint the
    // label.
    if (text == speedText) return;
    speedText = text;
    IdxSpeedVal->setText(text);
}

double TGraphControl::PageMin() const { return axisTime_->min(); }
double TGraphControl::PageMax() const { return axisTime_->max(); }
double TGraphControl::SpeedAxisMax() const { return axisSpeed_->max(); }
double TGraphControl::GAxisMax() const { return axisG_->max(); }
double TGraphControl::GAxisMin() const { return axisG_->min(); }
// Returns 0 when the G series has not been created.
int TGraphControl::GPointCount() const { return seriesGX_ ? seriesGX_->count() : 0; }

void TGraphControl::SetPage(double min, double max) {
    // The widths are rounded before comparing, so floating-point noise does not count as a change
    // of window. A full refit runs only for a real change in width, and only after the first fit.
    const bool windowChanged = std::lround(max - min) != std::lround(axisTime_->max() - axisTime_->min());
    axisTime_->setRange(min, max);
    if (windowChanged && fitted_)
        FitAxisLabels();
    else
        RelabelTime();
}

void TGraphControl::RelabelTime() {
    // Category labels are keyed by their text, so all old labels are removed before the page's
    // labels are built again.
    for (const QString& l : axisTime_->categoriesLabels()) axisTime_->remove(l);
    const double min = axisTime_->min(), max = axisTime_->max();
    // The step is never finer than the window's preferred step, even if timeStep_ is left over
    // from another window.
    const int32_t step = std::max(timeStep_, LabelStep(kTimeWindows[windowIndex_]));
    axisTime_->setStartValue(min);
    // For example, on the page 20000–30000 with a step of 2000, labels go at 20000, 22000, and so
    // on up to 30000, which is six labels. A text already on the axis is not added twice.
    for (double v = std::ceil(min / step) * step; v <= max; v += step) {
        const QString text = TimeText(v);
        if (!text.isEmpty() && !axisTime_->categoriesLabels().contains(text)) axisTime_->append(text, v);
    }
    // The range read before the rebuild is applied again, so the page stays min..max.
    axisTime_->setRange(min, max);
}

namespace {
// Unlike PageStart, a cursor exactly on a page boundary stays on the earlier page, at its right
// end. With w = 10000 and c = 20000 this gives 10000, not 20000. A cursor at 0 or below gives page
// 0.
int32_t PageAfterWindowChange(int32_t w, int32_t c) { return c > 0 ? w * ((c - 1) / w) : 0; }
}  // namespace

void TGraphControl::ImageXSmallClick() {
    try {
        // Widening raises the window index up to 3; the button is disabled once index 3 is
        // reached.
        if (windowIndex_ >= 3) return;
        ++windowIndex_;
        ImageXBig->setEnabled(true);
        if (windowIndex_ > 2) ImageXSmall->setEnabled(false);
        const int32_t w = kTimeWindows[windowIndex_];
        const int32_t start = PageAfterWindowChange(w, cursor);
        SetPage(start, double(start) + w);
        // The middle button shows the current window in whole seconds.
        ImageXNone->setText(QString("%1s").arg(w / 1000));
    } catch (const std::exception& e) {
        LogError("TGraphControl::ImageXSmallClick ERROR:" + Msg(e));
    }
}

void TGraphControl::ImageXBigClick() {
    try {
        // Narrowing lowers the window index down to 0; the button is disabled at index 0.
        if (windowIndex_ <= 0) return;
        --windowIndex_;
        ImageXSmall->setEnabled(true);
        if (windowIndex_ < 1) ImageXBig->setEnabled(false);
        const int32_t w = kTimeWindows[windowIndex_];
        const int32_t start = PageAfterWindowChange(w, cursor);
        SetPage(start, double(start) + w);
        ImageXNone->setText(QString("%1s").arg(w / 1000));
    } catch (const std::exception& e) {
        LogError("TGraphControl::ImageXBigClick ERROR:" + Msg(e));
    }
}

void TGraphControl::ImageXNoneClick() {
    try {
        ImageXSmall->setEnabled(false);
        ImageXBig->setEnabled(true);
        windowIndex_ = 3;
        // A negative cursor is clamped to 0 here; the page is then the 60 s page that contains the
        // cursor.
        const int32_t start = PageStart(60000, std::max(0, cursor));
        SetPage(start, double(start) + 60000);
        ImageXNone->setText("60s");
    } catch (const std::exception& e) {
        LogError("TGraphControl::ImageXNoneClick ERROR:" + Msg(e));
    }
}

void TGraphControl::ImageYBigClick() {
    try {
        // Each press moves both ends of the G range 0.5 toward zero: ±1.5 becomes ±1.0, then ±0.5.
        // The button is then disabled. These steps assume the range is symmetric.
        if (axisG_->max() > kGFinest) SetGRange(axisG_->min() + kGStep, axisG_->max() - kGStep);
        ImageYSmall->setEnabled(true);
        if (axisG_->max() <= kGFinest) ImageYBig->setEnabled(false);
    } catch (const std::exception& e) {
        LogError("TGraphControl::ImageYBigClick ERROR:" + Msg(e));
    }
}

void TGraphControl::ImageYSmallClick() {
    try {
        // Each press moves both ends of the G range 0.5 outward, from ±1.5 up to ±8, where the
        // button is disabled.
        if (axisG_->max() < kGCoarsest) SetGRange(axisG_->min() - kGStep, axisG_->max() + kGStep);
        ImageYBig->setEnabled(true);
        if (axisG_->max() >= kGCoarsest) ImageYSmall->setEnabled(false);
    } catch (const std::exception& e) {
        LogError("TGraphControl::ImageYSmallClick ERROR:" + Msg(e));
    }
}

void TGraphControl::ImageYNoneClick() {
    try {
        ImageYBig->setEnabled(true);
        ImageYSmall->setEnabled(true);
        // Both G buttons are enabled again, because ±1.5 lies between the finest and the coarsest
        // range.
        SetGRange(-kGAxisDefault, kGAxisDefault);
    } catch (const std::exception& e) {
        LogError("TGraphControl::ImageYNoneClick ERROR:" + Msg(e));
    }
}

QImage TGraphControl::RenderChart() {
    // Let the chart lay out what changed (axis ranges, labels) before painting it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // The image has the view's size and a black fill, so any area the chart does not paint stays
    // black.
    QImage image(ChartSD->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    ChartSD->render(&p);
    return image;
}

QPointF TGraphControl::MapToChart(double ms, double speed) const {
    // The cursor series is attached to the time axis and the speed axis, so it maps a time and a
    // speed value to a point in the chart's coordinates.
    return chart_->mapToPosition(QPointF(ms, speed), seriesCursor_);
}
