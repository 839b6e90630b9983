// The graph pane: curves drawn from a recording's telemetry and rendered into an image, the gap
// colouring of the speed curve, the speed axis's top, the paging of the time window and the
// limits of the scale buttons.
#include <QImage>
#include <QPushButton>
#include <QChartView>
#include <QCheckBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

#include "graph_control.h"
#include "telemetry_reader.h"

namespace {

void AddGps(TAsfFileInfo& t, int32_t time, const char* speed) {
    auto r = std::make_unique<TGpsInfo>();
    r->time = time;
    r->speed = speed;
    t.gpsList.Add(std::move(r));
}

void AddG(TAsfFileInfo& t, int32_t time, float x, float y, float z) {
    auto r = std::make_unique<TGSensorInfo>();
    r->time = time;
    r->gx = x;
    r->gy = y;
    r->gz = z;
    t.gSensorList.Add(std::move(r));
}

struct Pane {
    QWidget panel;
    TGraphControl* graph;
    Pane() {
        panel.resize(919, 214);  // the graph panel of the largest layout
        graph = new TGraphControl(&panel);
        graph->FitToPanel(0);
        panel.show();
    }
};

// Counts pixels of a colour in a column range of an image, around a row.
int CountColour(const QImage& img, int x0, int x1, int yc, int halfHeight, QRgb colour) {
    int n = 0;
    for (int x = std::max(0, x0); x <= std::min(img.width() - 1, x1); ++x)
        for (int y = std::max(0, yc - halfHeight); y <= std::min(img.height() - 1, yc + halfHeight); ++y)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++n;
    return n;
}

}  // namespace

TEST(GraphPane, AGapOf1801MsOrMoreDrawsTheSegmentIntoItInTheBackgroundColour) {
    Pane p;
    TAsfFileInfo t;
    // 0, 1000: lime; 4000 comes 3000 ms after 1000: gap colour; 5000: lime. A record without a
    // speed is skipped.
    AddGps(t, 0, "60");
    AddGps(t, 1000, "60");
    AddGps(t, 2000, "");
    AddGps(t, 4000, "60");
    AddGps(t, 5000, "60");
    AddGps(t, 6800, "60");   // 1800 ms: still lime
    AddGps(t, 8601, "60");   // 1801 ms: gap
    p.graph->SetGraphData(&t);
    const auto& pts = p.graph->SpeedPoints();
    ASSERT_EQ(pts.size(), 6u);
    const QColor lime(0, 255, 0), gap = p.graph->gapColour;
    const QColor expected[] = {lime, lime, gap, lime, lime, gap};
    for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i].colour, expected[i]) << "point " << i;

    // In the picture: the segment 0..1000 and 4000..5000 show lime at 60 km/h, 1000..4000 none.
    p.graph->ImageXBigClick();  // 30-s window, page 0..30 s
    p.graph->ImageXBigClick();  // 10-s window, page 0..10 s
    const QImage img = p.graph->RenderChart();
    ASSERT_FALSE(img.isNull());
    auto at = [&](double ms) { return p.graph->MapToChart(ms, 60); };
    const int y = int(at(0).y());
    const QRgb limeRgb = qRgb(0, 255, 0);
    EXPECT_GT(CountColour(img, int(at(150).x()), int(at(850).x()), y, 2, limeRgb), 10) << "0 .. 1000 ms";
    EXPECT_EQ(CountColour(img, int(at(1300).x()), int(at(3700).x()), y, 2, limeRgb), 0) << "the gap";
    EXPECT_GT(CountColour(img, int(at(4150).x()), int(at(4850).x()), y, 2, limeRgb), 10) << "4000 .. 5000 ms";
    if (!qEnvironmentVariableIsEmpty("MARVANE_GRAPH_IMAGE")) img.save(qEnvironmentVariable("MARVANE_GRAPH_IMAGE"));

    // The G curves, and the check boxes hide them.
    TAsfFileInfo g;
    for (int i = 0; i < 100; ++i) AddG(g, i * 100, 0.5f, -0.5f, 1.0f);
    p.graph->SetGraphData(&g);
    EXPECT_EQ(p.graph->GPointCount(), 100);
    EXPECT_TRUE(p.graph->SpeedPoints().empty());
    const int red = CountColour(p.graph->RenderChart(), 0, 2000, 0, 100000, qRgb(255, 0, 0));
    EXPECT_GT(red, 50);
    p.graph->ChkBoxGZ->setChecked(false);
    EXPECT_EQ(CountColour(p.graph->RenderChart(), 0, 2000, 0, 100000, qRgb(255, 0, 0)), 0);
}

TEST(GraphPane, TheSpeedAxisTopFollowsTheFastestRecordUpTo200) {
    const struct {
        const char* speed;
        double top;
    } cases[] = {{"90", 125}, {"150", 150}, {"250", 200}, {"125.4", 125}, {"149.6", 150}};
    for (const auto& c : cases) {
        Pane p;
        TAsfFileInfo t;
        AddGps(t, 0, "10");
        AddGps(t, 1000, c.speed);
        AddGps(t, 2000, "20");
        p.graph->SetGraphData(&t);
        EXPECT_EQ(p.graph->SpeedAxisMax(), c.top) << c.speed;
        p.graph->ClearGraph();
        EXPECT_EQ(p.graph->SpeedAxisMax(), 125) << "cleared";
        EXPECT_TRUE(p.graph->SpeedPoints().empty());
        EXPECT_EQ(p.graph->MaxSpeed(), 125.0f);
    }
}

TEST(GraphPane, TheTenSecondWindowPagesWithTheCursor) {
    Pane p;
    TGraphControl& g = *p.graph;
    EXPECT_EQ(g.TimeWindowIndex(), 3);
    EXPECT_EQ(g.PageMin(), 0);
    EXPECT_EQ(g.PageMax(), 60000);
    g.ImageXBigClick();
    g.ImageXBigClick();
    ASSERT_EQ(g.TimeWindowIndex(), 1);
    const struct {
        int32_t pos;
        double min, max;
    } steps[] = {{25000, 20000, 30000}, {30000, 20000, 30000}, {30100, 30000, 40000}, {9000, 0, 10000}};
    for (const auto& s : steps) {
        g.SetPos(s.pos);
        EXPECT_EQ(g.PageMin(), s.min) << s.pos;
        EXPECT_EQ(g.PageMax(), s.max) << s.pos;
        EXPECT_EQ(g.cursor, s.pos);
    }
    g.SetPos(30000);
    g.ImageXSmallClick();  // wider: 30 s, the page that holds the cursor at its end
    EXPECT_EQ(g.TimeWindowIndex(), 2);
    EXPECT_EQ(g.PageMin(), 0);
    EXPECT_EQ(g.PageMax(), 30000);
    g.ImageXNoneClick();
    EXPECT_EQ(g.TimeWindowIndex(), 3);
    EXPECT_EQ(g.PageMax(), 60000);

    // Just past the 60-s mark the page stays 0 .. 60 s for 100 ms.
    g.SetPos(60050);
    EXPECT_EQ(g.PageMin(), 0);
    g.SetPos(60100);
    EXPECT_EQ(g.PageMin(), 60000);
    EXPECT_EQ(g.PageMax(), 120000);
}

// The middle time button names the time window the chart shows, whichever button set it.
TEST(GraphPane, TheMiddleTimeButtonNamesTheWindowShown) {
    Pane p;
    TGraphControl& g = *p.graph;
    g.SetPos(25000);
    const struct {
        void (TGraphControl::*click)();
        const char* text;
    } steps[] = {{nullptr, "60s"},
                 {&TGraphControl::ImageXBigClick, "30s"},
                 {&TGraphControl::ImageXBigClick, "10s"},
                 {&TGraphControl::ImageXBigClick, "3s"},
                 {&TGraphControl::ImageXSmallClick, "10s"},
                 {&TGraphControl::ImageXNoneClick, "60s"}};
    for (const auto& s : steps) {
        if (s.click) (g.*s.click)();
        EXPECT_EQ(g.ImageXNone->text(), s.text);
        EXPECT_EQ(QString("%1s").arg((g.PageMax() - g.PageMin()) / 1000), s.text);
    }
}

TEST(GraphPane, ScaleButtonsStopAtTheirLimits) {
    Pane p;
    TGraphControl& g = *p.graph;
    EXPECT_FALSE(g.ImageXSmall->isEnabled()) << "already the widest window";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(g.ImageXBig->isEnabled());
        g.ImageXBigClick();
    }
    EXPECT_EQ(g.TimeWindowIndex(), 0);
    EXPECT_EQ(g.PageMax() - g.PageMin(), 3000);
    EXPECT_FALSE(g.ImageXBig->isEnabled());
    EXPECT_TRUE(g.ImageXSmall->isEnabled());
    g.ImageXBigClick();
    EXPECT_EQ(g.TimeWindowIndex(), 0);

    // Finer: 1.5 -> 1.0 -> 0.5, then the button is off.
    g.ImageYBigClick();
    g.ImageYBigClick();
    EXPECT_EQ(g.GAxisMax(), 0.5);
    EXPECT_EQ(g.GAxisMin(), -0.5);
    EXPECT_FALSE(g.ImageYBig->isEnabled());
    g.ImageYBigClick();
    EXPECT_EQ(g.GAxisMax(), 0.5);
    // Coarser up to 8.
    for (int i = 0; i < 20; ++i) g.ImageYSmallClick();
    EXPECT_EQ(g.GAxisMax(), 8);
    EXPECT_EQ(g.GAxisMin(), -8);
    EXPECT_FALSE(g.ImageYSmall->isEnabled());
    EXPECT_TRUE(g.ImageYBig->isEnabled());
    g.ImageYNoneClick();
    EXPECT_EQ(g.GAxisMax(), 1.5);
    EXPECT_TRUE(g.ImageYSmall->isEnabled());
    EXPECT_TRUE(g.ImageYBig->isEnabled());
}

TEST(GraphPane, PresetsPlaceTheChartAndTheSpeedNumberShowsOnlyChanges) {
    const struct {
        int preset, w, h, chartLeft, chartHeight, top;
    } presets[] = {{0, 919, 214, 35, 155, 33}, {1, 766, 178, 30, 133, 30}, {2, 575, 134, 22, 102, 27},
                   {3, 431, 100, 10, 82, 18}};
    for (const auto& c : presets) {
        QWidget panel;
        panel.resize(c.w, c.h);
        auto* g = new TGraphControl(&panel);
        g->FitToPanel(c.preset);
        const QRect chart = g->ChartSD->geometry();
        EXPECT_EQ(chart.left(), c.chartLeft) << c.preset;
        EXPECT_EQ(chart.top(), c.top) << c.preset;
        EXPECT_EQ(chart.height(), c.chartHeight) << c.preset;
        EXPECT_LE(chart.bottom(), c.h) << c.preset;
        EXPECT_EQ(g->ChartSD->geometry().right() + 1 + 3, g->PanelRight->geometry().left()) << c.preset;
        EXPECT_EQ(g->ImageXZoom->geometry().right(), chart.right()) << "time buttons over the chart's end";
        EXPECT_LE(g->PanelRight->geometry().right(), c.w) << c.preset;
    }
    Pane p;
    p.graph->SetSpeedText("42");
    EXPECT_EQ(p.graph->IdxSpeedVal->text(), "42");
    p.graph->SetSpeedText("");
    EXPECT_EQ(p.graph->IdxSpeedVal->text(), "");
}
