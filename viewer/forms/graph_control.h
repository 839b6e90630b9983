// The graph pane under the picture: the car's speed and the three G-sensor axes of the recording
// being played as curves over time (Qt Charts), a vertical cursor at the playing position and the
// current speed as a number. The time window (3, 10, 30 or 60 s) pages so that the cursor stays in
// view; picture buttons widen or narrow the time window and the G scale, check boxes hide or show
// each curve.
//
// The speed curve keeps a colour per point: a point reached after a gap of 1801 ms or more
// between GPS records takes the gap colour (the chart's background), so the gap shows as a break.
// Qt Charts draws a series in one colour, so the curve is drawn as one line series per run of
// points of one colour.
#ifndef MARVANE_GRAPH_CONTROL_H
#define MARVANE_GRAPH_CONTROL_H

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <vector>

class QCheckBox;
class QLabel;
class QLineSeries;
class QPushButton;
class QChart;
class QChartView;
class QCategoryAxis;
class QValueAxis;
struct TAsfFileInfo;

class TGraphControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int32_t kTimeWindows[4] = {3000, 10000, 30000, 60000};  // ms
    static constexpr int32_t kGapMs = 1801;  // a GPS gap at least this long breaks the speed curve

    explicit TGraphControl(QWidget* parent = nullptr);
    ~TGraphControl() override;

    void FitToPanel();                   // lays the pane out again for the preset it has
    void FitToPanel(int preset);
    void InitGraph();                    // axis ranges and the curves
    void ClearGraph();                   // empty curves, no speed number, speed axis -2 .. 125
    void SetGraphData(const TAsfFileInfo* telemetry);
    void SetPos(int32_t ms);             // cursor; pages the time window
    void SetSpeedText(const QString& text);
    // The main window says whether the recording has telemetry at all: without it a line of
    // text says so over the chart. When its telemetry could not be read to the end (the curves
    // hold what was read), the line says that instead.
    void SetHasTelemetry(bool has, bool readToTheEnd = true);

    // The buttons (pressed by a person or by tests).
    void ImageXSmallClick();  // wider time window
    void ImageXBigClick();    // narrower time window
    void ImageXNoneClick();   // back to 60 s
    void ImageYBigClick();    // finer G scale
    void ImageYSmallClick();  // coarser G scale
    void ImageYNoneClick();   // G scale back to +-1.5

    // State, for the main window and tests.
    int TimeWindowIndex() const { return windowIndex_; }
    int32_t cursor = 0;          // cursor position, ms
    QString speedText;           // what the speed number shows
    double PageMin() const;      // the bottom axis's range, ms
    double PageMax() const;
    double SpeedAxisMax() const;
    double GAxisMax() const;
    double GAxisMin() const;
    float MaxSpeed() const { return maxSpeed_; }
    // The speed curve as drawn: each point with its colour.
    struct SpeedPoint {
        int32_t time;
        double value;
        QColor colour;
    };
    const std::vector<SpeedPoint>& SpeedPoints() const { return speedPoints_; }
    int GPointCount() const;  // points of one G curve

    // The chart rendered into an image of the chart's size.
    QImage RenderChart();
    // Where a value lands in the chart's plot area (for tests).
    QPointF MapToChart(double ms, double speed) const;

    QColor speedColour{0, 255, 0};
    QColor gapColour{0, 0, 0};
    QColor gxColour{0, 255, 255};
    QColor gyColour{255, 255, 0};
    QColor gzColour{255, 0, 0};

    QWidget* PanelForm;
    QChartView* ChartSD;
    QWidget* PanelRight;
    QLabel* IdxSpeedVal;
    QLabel* Label1;
    QCheckBox *ChkBoxSpeed, *ChkBoxGZ, *ChkBoxGY, *ChkBoxGX;
    QLabel *IdxLabelSpeed, *IdxLabelGZ, *IdxLabelGY, *IdxLabelGX;
    QPushButton *ImageXSmall, *ImageXNone, *ImageXBig;
    QPushButton *ImageYBig, *ImageYNone, *ImageYSmall;
    QWidget* ImageXZoom;  // the strips that hold the two groups of buttons
    QWidget* ImageYZoom;

private:
    struct ShortenedAxes {
        bool speed = false, g = false, time = false;
    };
    // Lays the chart out and tells which axes show a label shortened.
    ShortenedAxes ShortenedLabels();
    // Takes the finest steps of the axes at which every label shows whole.
    void FitAxisLabels();
    void SetPage(double min, double max);
    void SetGRange(double min, double max);
    void RelabelTime();
    void AddSpeedRun(const std::vector<SpeedPoint>& run, int from, int to, const QColor& colour);
    void ClearSeries();
    void ShowSpeedCurve(bool show);

    QChart* chart_;
    QCategoryAxis* axisTime_;
    QValueAxis* axisSpeed_;
    QValueAxis* axisG_;
    std::vector<QLineSeries*> speedSeries_;  // one per run of one colour
    QLineSeries* seriesGX_ = nullptr;
    QLineSeries* seriesGY_ = nullptr;
    QLineSeries* seriesGZ_ = nullptr;
    QLineSeries* seriesCursor_ = nullptr;
    std::vector<SpeedPoint> speedPoints_;
    QLabel* noTelemetry_;
    int windowIndex_ = 3;
    float maxSpeed_ = 125.0f;
    int preset_ = 0;
    int speedIndex_ = 0;      // into the speed axis's intervals
    int gTicksIndex_ = 0;     // into the G axis's tick counts
    int32_t timeStep_ = 0;    // ms between the time axis's labels
    bool fitted_ = false;     // the axes have been fitted once
};

extern TGraphControl* GraphControl;

#endif
