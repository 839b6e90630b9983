// The map pane in a real web engine: a test page with the token in its title records the calls
// it receives (read back from the page), pages without the token and error pages receive none,
// the flags of the marker calls, the position kept until the page is ready, the call texts under
// a locale with a decimal comma, and the program's own page drawing a trace offline.
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <memory>

#include <unistd.h>

#include "forms.h"
#include "graph_control.h"
#include "list_control.h"
#include "main_form.h"
#include "map_control.h"
#include "play_control.h"
#include "viewer_common.h"
#include "viewer_test_support.h"

namespace {
// A German locale for the C library (made here: the machine may have none) and for Qt.
struct DecimalComma {
    QTemporaryDir locales;
    bool active = false;
    DecimalComma() {
        const int made =
            QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.filePath("de_DE.UTF-8")});
        qputenv("LOCPATH", locales.path().toUtf8());
        active = made == 0 && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~DecimalComma() {
        QLocale::setDefault(QLocale::c());
        std::setlocale(LC_ALL, "C");
        qunsetenv("LOCPATH");
    }
};

struct LogicPane {
    QWidget panel;
    TMapControl* map;
    QStringList scripts;
    LogicPane() {
        SetDriveProbeForTest([](const QString&) { return true; });
        map = new TMapControl(&panel);
        map->ScriptHook = [this](const QString& s) { scripts << s; };
        map->ready = true;
    }
    ~LogicPane() { SetDriveProbeForTest(nullptr); }
};
}  // namespace

namespace {

const char* const kRecorderPage = R"(<!DOCTYPE html><html><head><title>GoogleMap test</title><script>
window.calls = [];
function CarMarker(lat, lon, course, flag) { window.calls.push([lat, lon, course, flag]); }
function ClearCarTrace() { window.calls.push(['clear']); }
</script></head><body></body></html>)";

// A settings folder of the test's own, so that no tile address of the machine is read.
struct SettingsHome {
    QTemporaryDir dir;
    SettingsHome() { qputenv("XDG_CONFIG_HOME", dir.path().toUtf8()); }
};

// One pane (and so one page in the engine) for all the tests of the suite; each test starts it
// over and loads the page it needs.
class MapPane : public testing::Test {
protected:
    static void SetUpTestSuite() {
        settings = new SettingsHome;
        panel = new QWidget;
        panel->resize(348, 516);
        map = new TMapControl(panel);
        panel->show();
    }
    static void TearDownTestSuite() {
        delete panel;
        panel = nullptr;
        map = nullptr;
        delete settings;
        settings = nullptr;
    }
    void SetUp() override {
        SetDriveProbeForTest([](const QString&) { return true; });
        ASSERT_NE(map->WebBrowser1, nullptr) << "the engine runs (its sandbox is off in the tests)";
        map->Timer1->setInterval(50);  // the readiness check, 2500 ms in the program
        map->ready = false;
        map->markerCounter = 0;
        map->delivered = true;
        map->pendingLatitude.clear();
        map->pendingLongitude.clear();
        map->carPosCalls = 0;
    }
    void TearDown() override { SetDriveProbeForTest(nullptr); }
    // Loads a page and waits for its load and the readiness check.
    void Load(const QString& html) {
        loaded = false;
        auto c = QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [this](bool) { loaded = true; });
        map->NavigateHtml(html);
        ASSERT_TRUE(QTest::qWaitFor([this] { return loaded; }, 20000));
        QObject::disconnect(c);
        QTest::qWait(200);  // past the readiness check
    }
    QVariant Js(const QString& script) {
        QVariant out;
        bool done = false;
        map->WebBrowser1->page()->runJavaScript(script, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000)) << script.toStdString();
        return out;
    }
    // The calls the test page received, one text each: "lat|lon|course|flag" or "clear".
    QStringList Calls() {
        const QJsonArray calls = QJsonDocument::fromJson(Js("JSON.stringify(window.calls)").toString().toUtf8()).array();
        QStringList out;
        for (const auto& c : calls) {
            const QJsonArray a = c.toArray();
            if (a.size() == 1) {
                out << a[0].toString();
                continue;
            }
            out << QString("%1|%2|%3|%4")
                       .arg(a[0].toDouble(), 0, 'g', 15)
                       .arg(a[1].toDouble(), 0, 'g', 15)
                       .arg(a[2].toDouble(), 0, 'g', 15)
                       .arg(a[3].toString());
        }
        return out;
    }
    static SettingsHome* settings;
    static QWidget* panel;
    static TMapControl* map;
    QObject guard;  // ends the test's connections to the shared pane
    bool loaded = false;
};
SettingsHome* MapPane::settings = nullptr;
QWidget* MapPane::panel = nullptr;
TMapControl* MapPane::map = nullptr;

}  // namespace

TEST_F(MapPane, FlagsRunYThenFourNAndStartOverAfterAClear) {
    Load(kRecorderPage);
    ASSERT_TRUE(map->ready);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(map->SetCarPos("35.6812", std::to_string(139 + i), 90.0f));
    EXPECT_TRUE(map->ClearCarTrace());
    EXPECT_TRUE(map->SetCarPos("35.6812", "139.7671", 0.0f));
    EXPECT_TRUE(map->SetCarPos("35.6812", "139.7671", 0.0f));
    const QStringList calls = Calls();
    ASSERT_EQ(calls.size(), 9);
    QStringList flags;
    for (const QString& c : calls) flags << (c == "clear" ? c : c.section('|', 3));
    EXPECT_EQ(flags, (QStringList{"Y", "N", "N", "N", "N", "Y", "clear", "Y", "N"}));
    EXPECT_EQ(calls[1], "35.6812|140|90|N");
    EXPECT_EQ(map->carPosCalls, 8);
}

TEST_F(MapPane, OnlyTheLaterOfTwoEarlyPositionsIsSentOnceReady) {
    map->Timer1->setInterval(1500);
    loaded = false;
    QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [this](bool) { loaded = true; });
    map->NavigateHtml(kRecorderPage);
    EXPECT_FALSE(map->SetCarPos("35.1", "139.1", 10.0f));
    EXPECT_FALSE(map->SetCarPos("35.2", "139.2", 20.0f));
    EXPECT_FALSE(map->delivered);
    ASSERT_TRUE(QTest::qWaitFor([this] { return loaded; }, 20000));
    EXPECT_FALSE(map->SetCarPos("35.3", "139.3", 30.0f)) << "loaded but not yet checked";
    ASSERT_TRUE(QTest::qWaitFor([] { return map->ready; }, 5000));
    EXPECT_TRUE(map->delivered);
    EXPECT_EQ(Calls(), QStringList{"35.3|139.3|30|Y"});
}

TEST_F(MapPane, AClearBeforeTheCheckDropsThePositionWaiting) {
    map->Timer1->setInterval(1500);
    loaded = false;
    QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [this](bool) { loaded = true; });
    map->NavigateHtml(kRecorderPage);
    EXPECT_FALSE(map->SetCarPos("35.1", "139.1", 10.0f));  // the previous recording
    EXPECT_FALSE(map->ClearCarTrace());                     // another recording starts
    ASSERT_TRUE(QTest::qWaitFor([] { return map->ready; }, 20000));
    EXPECT_TRUE(Calls().isEmpty());
}

TEST_F(MapPane, PagesWithoutTheTokenOrErrorPagesReceiveNothing) {
    const QString pages[] = {
        QString(kRecorderPage).replace("GoogleMap test", "another page"),
        QString(kRecorderPage).replace("GoogleMap test", "GOOGLEMAP ERRPAGE"),
    };
    for (const QString& page : pages) {
        Load(page);
        EXPECT_FALSE(map->ready);
        EXPECT_FALSE(map->SetCarPos("35.6812", "139.7671", 1.0f));
        EXPECT_FALSE(map->ClearCarTrace());
        EXPECT_TRUE(Calls().isEmpty());
    }
    // A page that cannot be loaded: the engine's error page.
    loaded = false;
    bool ok = true;
    QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [&](bool r) {
        ok = r;
        loaded = true;
    });
    map->Navigate(QUrl("qrc:/marvane/map/no-such-page.html"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return loaded; }, 20000));
    EXPECT_FALSE(ok);
    QTest::qWait(200);
    EXPECT_FALSE(map->ready);
    EXPECT_FALSE(map->SetCarPos("35.6812", "139.7671", 1.0f));
}

TEST_F(MapPane, ThePageReceivesTheNumbersUnderADecimalCommaLocale) {
    DecimalComma comma;
    // In the engine the page receives the numbers themselves.
    Load(kRecorderPage);
    EXPECT_TRUE(map->SetCarPos("35.6812", "139.7671", 123.5f));
    EXPECT_TRUE(map->SetCarPos("48.1173", "11.5167", 0.0f));
    EXPECT_FALSE(map->SetCarPos("35.6')+alert(1)+('", "139.7", 0.0f));
    EXPECT_TRUE(map->delivered) << "a refused text is not kept for later";
    EXPECT_EQ(Calls(), (QStringList{"35.6812|139.7671|123.5|Y", "48.1173|11.5167|0|N"}));
}

TEST_F(MapPane, OurPageLoadsOfflineAndDrawsATrace) {
    ASSERT_EQ(TMapControl::TileUrl(), "");
    EXPECT_EQ(TMapControl::PageUrl(), QUrl("qrc:/marvane/map/map.html"));
    map->Navigate(TMapControl::PageUrl());  // what the pane loads when it is created
    ASSERT_TRUE(QTest::qWaitFor([] { return map->ready; }, 20000));
    EXPECT_TRUE(map->ClearCarTrace());
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        const double a = i * 2 * M_PI / n;
        const std::string lat = std::to_string(35.6812 + 0.004 * std::sin(a));
        const std::string lon = std::to_string(139.7671 + 0.006 * std::sin(2 * a) / 2 + 0.002 * i / n);
        ASSERT_TRUE(map->SetCarPos(lat, lon, float(i * 360 / n)));
    }
    const QVariantMap state = Js("MapState()").toMap();
    EXPECT_EQ(state["points"].toInt(), n);
    EXPECT_TRUE(state["marker"].toBool());
    EXPECT_EQ(state["tiles"].toBool(), false);
    EXPECT_EQ(state["zoom"].toInt(), 16);

    // What a person sees: the trace in its colour on the plain background.
    QImage shot;
    int traced = 0;
    (void)QTest::qWaitFor(
        [&] {
            shot = map->WebBrowser1->grab().toImage();
            traced = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    if (c.red() > 190 && c.green() < 110 && c.blue() < 90) ++traced;
                }
            return traced > 300;
        },
        15000);
    if (!qEnvironmentVariableIsEmpty("MARVANE_MAP_IMAGE")) shot.save(qEnvironmentVariable("MARVANE_MAP_IMAGE"));
    EXPECT_GT(traced, 300) << "trace pixels in the pane's picture";

    EXPECT_TRUE(map->ClearCarTrace());
    EXPECT_EQ(Js("MapState().points").toInt(), 0);
}

// The line that says a recording has no GPS records leaves the page's zoom buttons free.
TEST_F(MapPane, TheNoGpsLineLeavesTheZoomButtonsFree) {
    map->Navigate(TMapControl::PageUrl());
    ASSERT_TRUE(QTest::qWaitFor([] { return map->ready; }, 20000));
    map->SetHasTelemetry(false);
    QLabel* line = nullptr;
    for (QLabel* l : map->findChildren<QLabel*>())
        if (l->text().contains("GPS") && l->isVisible()) line = l;
    ASSERT_NE(line, nullptr);
    const QVariantList r =
        Js("(function(){var r=document.querySelector('.leaflet-control-zoom').getBoundingClientRect();"
           "return [r.left,r.top,r.width,r.height];})()")
            .toList();
    ASSERT_EQ(r.size(), 4);
    const QRect zoom = QRectF(r[0].toDouble(), r[1].toDouble(), r[2].toDouble(), r[3].toDouble())
                           .toAlignedRect()
                           .translated(map->WebBrowser1->mapTo(map, QPoint(0, 0)));
    EXPECT_GT(zoom.height(), 20) << "the page's zoom buttons";
    EXPECT_FALSE(line->geometry().intersects(zoom))
        << "line " << line->geometry().y() << ".." << line->geometry().bottom() << ", zoom " << zoom.y() << ".."
        << zoom.bottom();
    map->SetHasTelemetry(true);
    EXPECT_FALSE(line->isVisible());
}

TEST_F(MapPane, ATileAddressFromTheSettingsIsUsedAndItsFailureLeavesTheTrace) {
    {
        QSettings s("Marvane", "Marvane");
        s.setValue(TMapControl::kTileSetting, "file:///etc/{z}/{x}/{y}.png");
    }
    EXPECT_EQ(TMapControl::TileUrl(), "") << "only web addresses";
    {
        QSettings s("Marvane", "Marvane");
        s.setValue(TMapControl::kTileSetting, "http://127.0.0.1:9/tiles/{z}/{x}/{y}.png");
    }
    ASSERT_EQ(TMapControl::TileUrl(), "http://127.0.0.1:9/tiles/{z}/{x}/{y}.png");
    loaded = false;
    QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [this](bool) { loaded = true; });
    map->Navigate(TMapControl::PageUrl());
    ASSERT_TRUE(QTest::qWaitFor([] { return map->ready; }, 20000));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(map->SetCarPos("35.68", std::to_string(139.76 + i * 0.0005), 90));
    EXPECT_TRUE(QTest::qWaitFor([this] { return Js("MapState().tileErrors").toInt() > 0; }, 10000))
        << "the tiles were asked for (and nothing answers there)";
    const QVariantMap state = Js("MapState()").toMap();
    EXPECT_TRUE(state["tiles"].toBool());
    EXPECT_EQ(state["points"].toInt(), 20);
    QSettings("Marvane", "Marvane").remove(TMapControl::kTileSetting);
}

// A recording with GPS and G-sensor records playing in the viewer: the graph gets its curves and
// its cursor moves, the map draws the car's trace. MARVANE_SCREENSHOT_DIR keeps pictures of the
// window, the graph and the map.
TEST(MapPlayback, ARecordingPlayingMovesTheCursorAndDrawsTheTrace) {
    SettingsHome settings;
    vt::Card card;
    vt::MakeRecording(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 8);
    vt::Viewer viewer(card.viewer, /*realLayer=*/true);
    MainForm->show();
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), 1);
    TMapControl* map = MainForm->Map();
    TGraphControl* graph = MainForm->Graph();
    ASSERT_NE(map->WebBrowser1, nullptr);
    map->Timer1->setInterval(50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return map->ready; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !graph->SpeedPoints().empty(); }, 20000)) << "telemetry drawn";
    EXPECT_GT(graph->GPointCount(), 50);
    MainForm->ImagePlay->click();
    auto mapPoints = [&] {
        QVariant out;
        bool done = false;
        map->WebBrowser1->page()->runJavaScript("MapState().points", [&](const QVariant& v) {
            out = v;
            done = true;
        });
        (void)QTest::qWaitFor([&] { return done; }, 5000);
        return out.toInt();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return graph->cursor > 4000 && mapPoints() >= 3; }, 30000))
        << "cursor " << graph->cursor << ", trace " << mapPoints();
    EXPECT_GE(graph->PageMin(), 0);
    EXPECT_LE(graph->cursor, graph->PageMax());
    EXPECT_FALSE(graph->speedText.isEmpty());
    const QString dir = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QTest::qWait(1500);
        MainForm->grab().save(dir + "/marvane-playing.png");
        graph->grab().save(dir + "/marvane-graph.png");
        map->grab().save(dir + "/marvane-map.png");
    }
    PlayControl->ImageStopClick();
}

// With MARVANE_SCREENSHOT_DIR set: the main window on the screens of the four presets and on
// three common screens, a recording with GPS and G-sensor records paused after some seconds of
// playing, saved as main-<screen>.png.
TEST(MapPlayback, TheWindowOnEveryScreen) {
    const QString dir = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "MARVANE_SCREENSHOT_DIR not set";
    SettingsHome settings;
    vt::Card card;
    vt::MakeRecording(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 8);
    const QSize screens[] = {{1450, 1055}, {1210, 883}, {910, 669}, {685, 508}, {1366, 768}, {1600, 900}, {800, 600}};
    const auto savedArea = TMainForm::WorkArea();
    for (const QSize& screen : screens) {
        SCOPED_TRACE(screen.width());
        TMainForm::WorkArea() = [screen] { return QRect(QPoint(0, 0), screen); };
        vt::Viewer viewer(card.viewer, /*realLayer=*/true);
        MainForm->show();
        ListControl->TimerInitTimer();
        ASSERT_EQ(ListControl->RowCount(), 1);
        TMapControl* map = MainForm->Map();
        TGraphControl* graph = MainForm->Graph();
        map->Timer1->setInterval(50);
        ASSERT_TRUE(QTest::qWaitFor([&] { return map->ready && !graph->SpeedPoints().empty(); }, 20000));
        MainForm->ImagePlay->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return graph->cursor > 5000 && map->carPosCalls >= 3; }, 30000));
        MainForm->ImagePlay->click();
        QTest::qWait(800);  // the page draws the last marker; only the picture waits for it
        EXPECT_TRUE(MainForm->grab().save(
            QDir(dir).filePath(QString("main-%1x%2.png").arg(screen.width()).arg(screen.height()))));
        PlayControl->ImageStopClick();
    }
    TMainForm::WorkArea() = savedArea;
}

// ---- the pane's logic without a web engine (also run under the sanitizers) --------------------


TEST(MapLogic, CallTextsCarryNumbersOnlyUnderADecimalCommaLocale) {
    DecimalComma comma;
    if (comma.active) {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        EXPECT_STREQ(probe, "1,5") << "the C library writes a decimal comma now";
    }
    const struct {
        const char *lat, *lon;
        float course;
        bool first;
        const char* text;
    } cases[] = {
        {"35.6812", "139.7671", 123.5f, true, "CarMarker(35.6812, 139.7671,123.5, 'Y')"},
        {"48.1173", "11.5167", 0.0f, false, "CarMarker(48.1173, 11.5167,0, 'N')"},
        {"-33.8688", "-151.2093", 84.4f, true, "CarMarker(-33.8688, -151.2093,84.4000015258789, 'Y')"},
        {"35.68123450", " 139.7671 ", 359.9f, false, "CarMarker(35.6812345, 139.7671,359.899993896484, 'N')"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TMapControl::CarMarkerCall(c.lat, c.lon, c.course, c.first), c.text) << c.text;
    // Texts that are no position never become a call.
    const char* const bad[] = {"", "abc", "35,6812", "nan", "inf", "1e400", "191", "35.6')+alert(1)+('"};
    for (const char* b : bad) {
        EXPECT_TRUE(TMapControl::CarMarkerCall(b, "139.7", 0, true).isEmpty()) << b;
        EXPECT_TRUE(TMapControl::CarMarkerCall("35.6", b, 0, true).isEmpty()) << b;
    }
    EXPECT_TRUE(TMapControl::CarMarkerCall("35.6", "139.7", std::nanf(""), true).isEmpty());
    EXPECT_TRUE(TMapControl::CarMarkerCall("35.6", "181", 0, true).isEmpty());

}

TEST(MapLogic, FlagsPendingPositionsAndTheCardGone) {
    LogicPane p;
    TMapControl& m = *p.map;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(m.SetCarPos("35.5", "139.5", 1.0f));
    EXPECT_TRUE(m.ClearCarTrace());
    EXPECT_TRUE(m.SetCarPos("35.5", "139.5", 1.0f));
    QStringList flags;
    for (const QString& s : p.scripts) flags << (s.startsWith("CarMarker") ? s.section('\'', 1, 1) : s);
    EXPECT_EQ(flags, (QStringList{"Y", "N", "N", "N", "N", "Y", "ClearCarTrace()", "Y"}));
    EXPECT_EQ(p.scripts[0], "CarMarker(35.5, 139.5,1, 'Y')");

    // Not ready: the last position waits; a clear drops it.
    p.scripts.clear();
    m.ready = false;
    EXPECT_FALSE(m.SetCarPos("35.6", "139.6", 2.0f));
    EXPECT_FALSE(m.SetCarPos("35.7", "139.7", 3.0f));
    EXPECT_FALSE(m.delivered);
    EXPECT_EQ(m.pendingLatitude, "35.7");
    EXPECT_FALSE(m.ClearCarTrace());
    EXPECT_TRUE(m.delivered);
    EXPECT_TRUE(m.pendingLatitude.empty());
    // A text that is no position is refused and not kept.
    m.ready = true;
    EXPECT_FALSE(m.SetCarPos("35.6')+alert(1)+('", "139.7", 0.0f));
    EXPECT_TRUE(m.delivered);
    // The card gone: nothing runs, the position waits.
    SetDriveProbeForTest([](const QString&) { return false; });
    EXPECT_FALSE(m.SetCarPos("35.8", "139.8", 4.0f));
    EXPECT_EQ(m.pendingLatitude, "35.8");
    EXPECT_FALSE(m.ClearCarTrace());
    EXPECT_TRUE(p.scripts.isEmpty());
}

TEST(MapLogic, AsRootWithTheEngineSandboxOnThereIsNoEngineAndNoCall) {
    if (geteuid() != 0 || TMapControl::EngineCanRun()) GTEST_SKIP() << "only as root with the sandbox on";
    SetDriveProbeForTest([](const QString&) { return true; });
    QWidget panel;
    auto* map = new TMapControl(&panel);
    EXPECT_EQ(map->WebBrowser1, nullptr);
    map->ready = true;
    EXPECT_FALSE(map->ExecScript("ClearCarTrace()"));
    EXPECT_FALSE(map->SetCarPos("35.5", "139.5", 1.0f));
    SetDriveProbeForTest(nullptr);
}
