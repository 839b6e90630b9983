// The map pane in a real web engine: a test page with the token in its title records the calls
// it receives (read back from the page), pages without the token and error pages receive none,
// the flags of the marker calls, the position kept until the page is ready, the call texts under
// a locale with a decimal comma, the program's own page drawing a trace offline, over the tiles
// of its tile service or saying in one line that they cannot be loaded, and the main window's
// picture on every screen while a recording plays. The engine never reaches the network: every
// request leaving this machine is blocked and noted.
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QtCharts/QChartView>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <memory>
#include <utility>

#include <unistd.h>

#include "forms.h"
#include "graph_control.h"
#include "list_control.h"
#include "main_form.h"
#include "map_control.h"
#include "play_control.h"
#include "video_widget.h"
#include "viewer_common.h"
#include "viewer_test_support.h"
#include "viewer_wait.h"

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

// The tile service in the settings while it lives; afterwards none again, as in every test
// (the test support's settings).
struct TileSettings {
    TileSettings(const QVariant& url, const QVariant& attribution) {
        QSettings s("Marvane", "Marvane");
        Put(s, TMapControl::kTileSetting, url);
        Put(s, TMapControl::kAttributionSetting, attribution);
    }
    ~TileSettings() {
        QSettings s("Marvane", "Marvane");
        s.setValue(TMapControl::kTileSetting, QString());
        s.remove(TMapControl::kAttributionSetting);
    }
    static void Put(QSettings& s, const char* key, const QVariant& v) {
        if (v.isValid())
            s.setValue(key, v);
        else
            s.remove(key);
    }
};
const QVariant kUnset;

// Blocks every request of the engine that would leave this machine and notes its address.
class NetworkGuard : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        const QString host = url.host();
        if (url.scheme().startsWith("http") || url.scheme().startsWith("ws")) {
            if (host == "127.0.0.1" || host == "localhost") return;
            info.block(true);
            QMutexLocker lock(&mutex_);
            outside_ << url.toString();
        }
    }
    QStringList TakeOutside() {
        QMutexLocker lock(&mutex_);
        return std::exchange(outside_, {});
    }

private:
    QMutex mutex_;
    QStringList outside_;
};
NetworkGuard* Guard() {
    static NetworkGuard* guard = [] {
        auto* g = new NetworkGuard;
        QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(g);
        return g;
    }();
    return guard;
}

// One pane (and so one page in the engine) for all the tests of the suite; each test starts it
// over and loads the page it needs.
class MapPane : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Guard();
        panel = new QWidget;
        panel->resize(348, 516);
        map = new TMapControl(panel);
        panel->show();
    }
    static void TearDownTestSuite() {
        delete panel;
        panel = nullptr;
        map = nullptr;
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
    void TearDown() override {
        SetDriveProbeForTest(nullptr);
        EXPECT_EQ(Guard()->TakeOutside(), QStringList()) << "requests that would have left this machine";
    }
    // Loads a page and waits for its load and the readiness check.
    void Load(const QString& html) {
        loaded = false;
        auto c = QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [this](bool) { loaded = true; });
        map->NavigateHtml(html);
        ASSERT_TRUE(vt::WaitUntil([this] { return loaded; }));
        QObject::disconnect(c);
        ASSERT_TRUE(vt::WaitUntil(ReadinessChecked));
    }
    // The readiness check that a load starts has run (or none was started).
    static bool ReadinessChecked() { return !map->Timer1->isActive(); }
    QVariant Js(const QString& script) {
        QVariant out;
        bool done = false;
        map->WebBrowser1->page()->runJavaScript(script, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        EXPECT_TRUE(vt::WaitUntil([&] { return done; })) << script.toStdString();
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
    static QWidget* panel;
    static TMapControl* map;
    QObject guard;  // ends the test's connections to the shared pane
    bool loaded = false;
};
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
    loaded = false;
    bool sentBeforeTheCheck = true;
    // Connected after the pane: the page has loaded and the readiness check it starts has not run.
    QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [&](bool) {
        loaded = true;
        sentBeforeTheCheck = map->SetCarPos("35.3", "139.3", 30.0f);
    });
    map->NavigateHtml(kRecorderPage);
    EXPECT_FALSE(map->SetCarPos("35.1", "139.1", 10.0f));
    EXPECT_FALSE(map->SetCarPos("35.2", "139.2", 20.0f));
    EXPECT_FALSE(map->delivered);
    ASSERT_TRUE(vt::WaitUntil([this] { return loaded; }));
    EXPECT_FALSE(sentBeforeTheCheck) << "loaded but not yet checked";
    ASSERT_TRUE(vt::WaitUntil([] { return map->ready; }));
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
    ASSERT_TRUE(vt::WaitUntil([] { return map->ready; }));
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
    ASSERT_TRUE(vt::WaitUntil([this] { return loaded; }));
    EXPECT_FALSE(ok);
    ASSERT_TRUE(vt::WaitUntil(ReadinessChecked));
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
    ASSERT_TRUE(vt::WaitUntil([] { return map->ready; }));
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
    EXPECT_EQ(state["offline"].toBool(), false) << "no service, nothing to say";
    EXPECT_EQ(state["attribution"].toString(), "");
    EXPECT_EQ(state["zoom"].toInt(), 16);

    // What a person sees: the trace in its colour on the plain background.
    QImage shot;
    int traced = 0;
    (void)vt::WaitUntil(
        [&] {
            shot = map->WebBrowser1->grab().toImage();
            traced = 0;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    if (c.red() > 190 && c.green() < 110 && c.blue() < 90) ++traced;
                }
            return traced > 300;
        });
    if (!qEnvironmentVariableIsEmpty("MARVANE_MAP_IMAGE")) shot.save(qEnvironmentVariable("MARVANE_MAP_IMAGE"));
    EXPECT_GT(traced, 300) << "trace pixels in the pane's picture";

    EXPECT_TRUE(map->ClearCarTrace());
    EXPECT_EQ(Js("MapState().points").toInt(), 0);
}

// The line that says a recording has no GPS records leaves the page's zoom buttons free.
TEST_F(MapPane, TheNoGpsLineLeavesTheZoomButtonsFree) {
    map->Navigate(TMapControl::PageUrl());
    ASSERT_TRUE(vt::WaitUntil([] { return map->ready; }));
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

// The tile service as the settings give it: OpenStreetMap's standard tiles with their attribution
// unless another service (with its own attribution) or none is set; only web addresses count.
TEST(MapLogic, TheTileServiceAndItsAttributionFromTheSettings) {
    const QString osm = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
    const QString osmLine = QString::fromUtf8("© OpenStreetMap contributors");
    const struct {
        const char* name;
        QVariant url, attribution;
        QString tiles, line;
    } cases[] = {
        {"nothing set: OpenStreetMap", kUnset, kUnset, osm, osmLine},
        {"set empty: no tiles", QString(), kUnset, "", ""},
        {"not a web address: no tiles", "file:///etc/{z}/{x}/{y}.png", kUnset, "", ""},
        {"another service: no attribution of its own", "https://tiles.example.org/{z}/{x}/{y}.png", kUnset,
         "https://tiles.example.org/{z}/{x}/{y}.png", ""},
        {"another service with its attribution", " https://tiles.example.org/{z}/{x}/{y}.png ", "© Example",
         "https://tiles.example.org/{z}/{x}/{y}.png", "© Example"},
        {"OpenStreetMap set by hand", osm, kUnset, osm, osmLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileSettings set(c.url, c.attribution);
        EXPECT_EQ(TMapControl::TileUrl(), c.tiles);
        EXPECT_EQ(TMapControl::TileUrl().isEmpty() ? QString() : TMapControl::TileAttribution(), c.line);
        const QUrlQuery q(TMapControl::PageUrl());
        EXPECT_EQ(q.queryItemValue("tiles", QUrl::FullyDecoded), c.tiles);
        EXPECT_EQ(q.queryItemValue("attribution", QUrl::FullyDecoded), c.line);
    }
    EXPECT_EQ(TMapControl::TileUrl(), "") << "the tests' own settings: no tiles";
}

// The pixels of the map's picture in the trace's colour.
int TracePixels(const QImage& shot) {
    int traced = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 190 && c.green() < 110 && c.blue() < 90) ++traced;
        }
    return traced;
}

// The program's page with a tile service that cannot be reached (offline): the tiles are asked
// for, a line says they cannot be loaded, the attribution shows, and the trace is drawn. Once for
// a local address where nothing answers and once for the default service, whose requests the
// guard blocks before they leave this machine.
TEST_F(MapPane, TilesThatCannotBeLoadedAreSaidInOneLineAndTheTraceStays) {
    const struct {
        const char* name;
        QVariant url;
        const char* host;
        QString line;
    } cases[] = {
        {"nothing answers", "http://127.0.0.1:9/tiles/{z}/{x}/{y}.png", nullptr, ""},
        {"the default service, blocked", kUnset, "tile.openstreetmap.org",
         QString::fromUtf8("© OpenStreetMap contributors")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileSettings set(c.url, kUnset);
        loaded = false;
        auto conn =
            QObject::connect(map->WebBrowser1, &QWebEngineView::loadFinished, &guard, [this](bool) { loaded = true; });
        map->Navigate(TMapControl::PageUrl());
        ASSERT_TRUE(vt::WaitUntil([] { return map->ready; }));
        QObject::disconnect(conn);
        ASSERT_TRUE(map->ClearCarTrace());
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(map->SetCarPos("35.68", std::to_string(139.76 + i * 0.0005), 90));
        EXPECT_TRUE(vt::WaitUntil([this] { return Js("MapState().offline").toBool(); }))
            << "the line that says so";
        const QVariantMap state = Js("MapState()").toMap();
        EXPECT_TRUE(state["tiles"].toBool());
        EXPECT_GT(state["tileErrors"].toInt(), 0) << "the tiles were asked for";
        EXPECT_EQ(state["tileLoads"].toInt(), 0);
        EXPECT_EQ(state["points"].toInt(), 20);
        EXPECT_EQ(state["attribution"].toString(), c.line);
        const QVariantMap line = Js("(function () { var e = document.querySelector('.tiles-offline');"
                                    " var r = e.getBoundingClientRect(); return { text: e.textContent,"
                                    " height: r.height, lineHeight: parseFloat(getComputedStyle(e).lineHeight)"
                                    " || 16, width: r.width }; })()")
                                     .toMap();
        EXPECT_EQ(line["text"].toString(), QString::fromUtf8("地図を読み込めません（オフライン）"));
        EXPECT_LT(line["height"].toDouble(), 2 * line["lineHeight"].toDouble()) << "one line";
        EXPECT_GT(line["width"].toDouble(), 0);
        const QStringList outside = Guard()->TakeOutside();
        if (c.host) {
            EXPECT_FALSE(outside.isEmpty()) << "the default service's tiles were asked for (and blocked)";
            for (const QString& u : outside) EXPECT_EQ(QUrl(u).host(), c.host) << u;
        }
        QImage shot;
        EXPECT_TRUE(vt::WaitUntil(
            [&] {
                shot = map->WebBrowser1->grab().toImage();
                return TracePixels(shot) > 20;
            }))
            << "the trace in its colour";
        const QString dir = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty()) shot.save(dir + "/map-offline-" + QString(c.host ? "default" : "local") + ".png");
    }
}

namespace {
// Pixels of `shot` inside `area` whose colour lies within `tolerance` of one of `colours`.
int PixelsOf(const QImage& shot, const QRect& area, std::initializer_list<QColor> colours, int tolerance) {
    int n = 0;
    const QRect r = area.intersected(shot.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            for (const QColor& want : colours)
                if (std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
                    std::abs(c.blue() - want.blue()) <= tolerance) {
                    ++n;
                    break;
                }
        }
    return n;
}

// Where `w` lies in the main window's picture.
QRect InWindow(const QWidget* w) { return QRect(w->mapTo(MainForm, QPoint(0, 0)), w->size()); }
}  // namespace

// A recording with GPS and G-sensor records playing in the viewer: the graph gets its curves and
// its cursor moves, the map draws the car's trace. Paused, the window then goes onto the screens
// of the four presets and three common screens; on each, the window's own picture shows the
// video, the curves and the car on the map, and is saved as main-<screen>.png (in
// MARVANE_SCREENSHOT_DIR when it is set).
TEST(MapPlayback, ARecordingPlayingMovesTheCursorAndDrawsTheTraceOnEveryScreen) {
    Guard();
    QTemporaryDir shots;
    QString dir = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = shots.path();
    QDir().mkpath(dir);
    vt::Card card;
    vt::MakeRecording(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 8);
    const auto savedArea = TMainForm::WorkArea();
    vt::Viewer viewer(card.viewer, /*realLayer=*/true);
    MainForm->show();
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), 1);
    TMapControl* map = MainForm->Map();
    TGraphControl* graph = MainForm->Graph();
    ASSERT_NE(map->WebBrowser1, nullptr);
    map->Timer1->setInterval(50);
    ASSERT_TRUE(vt::WaitUntil([&] { return map->ready; }));
    ASSERT_TRUE(vt::WaitUntil([&] { return !graph->SpeedPoints().empty(); })) << "telemetry drawn";
    EXPECT_GT(graph->GPointCount(), 50);
    MainForm->ImagePlay->click();
    auto mapPoints = [&] {
        QVariant out;
        bool done = false;
        map->WebBrowser1->page()->runJavaScript("MapState().points", [&](const QVariant& v) {
            out = v;
            done = true;
        });
        (void)vt::WaitUntil([&] { return done; });
        return out.toInt();
    };
    ASSERT_TRUE(vt::WaitUntil([&] { return graph->cursor > 4000 && mapPoints() >= 3; }))
        << "cursor " << graph->cursor << ", trace " << mapPoints();
    EXPECT_GE(graph->PageMin(), 0);
    EXPECT_LE(graph->cursor, graph->PageMax());
    EXPECT_FALSE(graph->speedText.isEmpty());
    MainForm->ImagePlay->click();  // paused

    const QSize screens[] = {{1450, 1055}, {1210, 883}, {910, 669}, {685, 508}, {1366, 768}, {1600, 900}, {800, 600}};
    const QColor marker(0x1a, 0x4f, 0xd0);    // the car's outline and arrow
    const QColor mapGround(0xec, 0xe9, 0xdf);  // the page's plain background
    const QColor scaleLine(0x77, 0x77, 0x77);  // the scale's outline
    for (const QSize& screen : screens) {
        SCOPED_TRACE(QString("%1x%2").arg(screen.width()).arg(screen.height()).toStdString());
        TMainForm::WorkArea() = [screen] { return QRect(QPoint(0, 0), screen); };
        MainForm->FormResize();
        EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(MainForm->geometry()));
        // The panes draw at their new sizes, the map page last: the video covers most of its
        // panel, the curves show in the graph's place, the map's ground fills most of the map's
        // place, its scale sits in the bottom left corner and the car in its middle half (the
        // page keeps the car in the middle as it is resized).
        QImage shot;
        int video = 0, curves = 0, ground = 0, scale = 0, car = 0;
        const QRect panel = InWindow(PlayControl->Panel9), mapPlace = InWindow(MainForm->PanelMap);
        const QRect mapCorner(mapPlace.left(), mapPlace.bottom() - 40, 160, 40);
        const QRect mapMiddle = mapPlace.adjusted(mapPlace.width() / 4, mapPlace.height() / 4, -mapPlace.width() / 4,
                                                  -mapPlace.height() / 4);
        const auto area = [](const QRect& r) { return r.width() * r.height(); };
        const bool shown = vt::WaitUntil(
            [&] {
                shot = MainForm->grab().toImage();
                video = area(panel) - PixelsOf(shot, panel, {Qt::black}, 24);
                curves = PixelsOf(shot, InWindow(MainForm->PanelGraph), {graph->gxColour, graph->gyColour, graph->gzColour}, 40);
                ground = PixelsOf(shot, mapPlace, {mapGround}, 6);
                scale = PixelsOf(shot, mapCorner, {scaleLine}, 20);
                car = PixelsOf(shot, mapMiddle, {marker}, 40);
                return video > area(panel) / 2 && curves > 30 && ground > area(mapPlace) / 2 && scale > 40 && car > 20;
            });
        EXPECT_TRUE(shown) << "video " << video << " of " << area(panel) << ", curves " << curves << ", map ground "
                           << ground << " of " << area(mapPlace) << ", scale " << scale << ", car in the middle " << car << " pixels";
        EXPECT_TRUE(shot.save(QDir(dir).filePath(QString("main-%1x%2.png").arg(screen.width()).arg(screen.height()))));
    }
    TMainForm::WorkArea() = savedArea;
    PlayControl->ImageStopClick();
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
