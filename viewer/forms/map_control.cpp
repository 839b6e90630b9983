#include "map_control.h"

#include <QCoreApplication>
#include <QLabel>
#include <QSettings>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cmath>
#include <exception>

#include <unistd.h>

#include "log_module.h"
#include "viewer_common.h"

TMapControl* MapControl = nullptr;

const char* const TMapControl::kTileSetting = "map/tileUrl";
const char* const TMapControl::kAttributionSetting = "map/tileAttribution";
const char* const TMapControl::kDefaultTileUrl = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
const char* const TMapControl::kOsmAttribution = "© OpenStreetMap contributors";

namespace {

std::string Msg(const std::exception& e) { return e.what(); }

// The page may load what it shows (its own resources, tiles) but never takes the pane to another
// document: links, forms and script navigations are refused; only what the program loads runs.
class MapPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (!isMainFrame) return false;
        if (type == NavigationTypeTyped || type == NavigationTypeReload) return true;
        LogInfo("TMapControl: navigation refused: " + url.toString().left(200).toStdString());
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

bool FlagSet(const char* name) {
    const QByteArray v = qgetenv(name);
    return !v.isEmpty() && v != "0";
}

}  // namespace

QUrl TMapControl::PageUrl() {
    QUrl url("qrc:/marvane/map/map.html");
    const QString tiles = TileUrl();
    if (!tiles.isEmpty()) {
        QUrlQuery q;
        q.addQueryItem("tiles", QString::fromLatin1(QUrl::toPercentEncoding(tiles)));
        const QString attribution = TileAttribution();
        if (!attribution.isEmpty())
            q.addQueryItem("attribution", QString::fromLatin1(QUrl::toPercentEncoding(attribution)));
        url.setQuery(q);
    }
    return url;
}

QString TMapControl::TileUrl() {
    QSettings s("Marvane", "Marvane");
    if (!s.contains(kTileSetting)) return QString::fromLatin1(kDefaultTileUrl);
    const QString t = s.value(kTileSetting).toString().trimmed();
    // Only web addresses: a tile address never reaches files of this machine.
    if (!t.startsWith("https://", Qt::CaseInsensitive) && !t.startsWith("http://", Qt::CaseInsensitive))
        return QString();
    return t;
}

QString TMapControl::TileAttribution() {
    QSettings s("Marvane", "Marvane");
    if (s.contains(kAttributionSetting)) return s.value(kAttributionSetting).toString().trimmed();
    const QString tiles = TileUrl();
    if (QUrl(tiles).host().compare("tile.openstreetmap.org", Qt::CaseInsensitive) == 0)
        return QString::fromUtf8(kOsmAttribution);
    return QString();
}

bool TMapControl::EngineCanRun() {
    if (geteuid() != 0) return true;
    if (FlagSet("QTWEBENGINE_DISABLE_SANDBOX")) return true;
    if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox")) return true;
    return QCoreApplication::arguments().contains("--no-sandbox");
}

TMapControl::TMapControl(QWidget* parent) : QWidget(parent) {
    MapControl = this;
    Timer1 = new QTimer(this);
    Timer1->setInterval(2500);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TMapControl::Timer1Timer);
    try {
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, QColor(24, 28, 34));
        pal.setColor(QPalette::WindowText, QColor(170, 176, 186));
        setPalette(pal);
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        message_ = new QLabel(this);
        message_->setAlignment(Qt::AlignCenter);
        message_->setWordWrap(true);
        message_->hide();
        if (EngineCanRun()) {
            WebBrowser1 = new QWebEngineView(this);
            auto* page = new MapPage(WebBrowser1);
            WebBrowser1->setPage(page);
            QWebEngineSettings* s = page->settings();
            s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
            s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
            s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
            s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
            s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
            // Tile services ask that the program fetching their tiles names itself.
            QWebEngineProfile* profile = page->profile();
            if (!profile->httpUserAgent().contains(" Marvane/"))
                profile->setHttpUserAgent(profile->httpUserAgent() + " Marvane/" + kViewerVersion);
            WebBrowser1->setContextMenuPolicy(Qt::NoContextMenu);
            v->addWidget(WebBrowser1);
            connect(WebBrowser1, &QWebEngineView::loadFinished, this, &TMapControl::WebBrowser1DocumentComplete);
        } else {
            message_->setText("地図\nこの利用者（root）では地図を表示できません。");
            message_->show();
            LogError("TMapControl::TMapControl ERROR:the web engine does not run as root with its sandbox");
        }
        v->addWidget(message_);
        noGps_ = new QLabel("この録画には GPS の記録がありません。", this);
        noGps_->setAlignment(Qt::AlignCenter);
        noGps_->setWordWrap(true);
        noGps_->setAutoFillBackground(true);
        noGps_->hide();
    } catch (const std::exception& e) {
        LogError("TMapControl::TMapControl ERROR:" + Msg(e));
    }
    try {
        FitToPanel();
        if (WebBrowser1) Navigate(PageUrl());
    } catch (const std::exception& e) {
        LogError("TMapControl::FormCreate ERROR:" + Msg(e));
    }
}

TMapControl::~TMapControl() {
    if (MapControl == this) MapControl = nullptr;
}

void TMapControl::FitToPanel() {
    if (parentWidget()) setGeometry(parentWidget()->rect());
    PlaceNoGpsLine();
}

// The no-GPS line across the middle: the page keeps its controls in its corners.
void TMapControl::PlaceNoGpsLine() {
    if (!noGps_) return;
    const int h = std::min(height(), noGps_->heightForWidth(width()) + 4);
    noGps_->setGeometry(0, (height() - h) / 2, width(), h);
}

void TMapControl::SetHasTelemetry(bool has, bool readToTheEnd) {
    if (!noGps_) return;
    noGps_->setText(readToTheEnd ? "この録画には GPS の記録がありません。" : "この録画の GPS の記録を読み込めませんでした。");
    PlaceNoGpsLine();
    noGps_->setVisible(!has || !readToTheEnd);
    noGps_->raise();
}

void TMapControl::Navigate(const QUrl& url) {
    if (!WebBrowser1) return;
    ready = false;
    Timer1->stop();
    WebBrowser1->load(url);
}

void TMapControl::NavigateHtml(const QString& html) {
    if (!WebBrowser1) return;
    ready = false;
    Timer1->stop();
    WebBrowser1->setHtml(html);
}

QString TMapControl::PageTitle() const { return WebBrowser1 ? WebBrowser1->page()->title() : QString(); }

void TMapControl::WebBrowser1DocumentComplete(bool ok) {
    try {
        ready = false;
        loadedOk_ = ok;
        const QString name = PageTitle().toUpper();
        if (ok && !name.contains("ERRPAGE")) {
            Timer1->start();
            LogInfo("WebBrowser1DocumentComplete: IsMapLoadEnd = true LocationName:" + name.toStdString());
        } else {
            Timer1->stop();
            LogInfo("WebBrowser1DocumentComplete: IsMapLoadEnd = false LocationName:" + name.toStdString());
        }
    } catch (const std::exception& e) {
        LogError("TMapControl::WebBrowser1DocumentComplete ERROR:" + Msg(e));
    }
}

void TMapControl::Timer1Timer() {
    Timer1->stop();
    const QString name = PageTitle().toUpper();
    if (loadedOk_ && name.contains("GOOGLEMAP")) {
        ready = true;
        if (!delivered) SetCarPos(pendingLatitude, pendingLongitude, pendingCourse);
        LogInfo("Timer1Timer: IsMapLoadEnd = true LocationName:" + name.toStdString());
    } else {
        ready = false;
        LogInfo("Timer1Timer: IsMapLoadEnd = false LocationName:" + name.toStdString());
    }
}

bool TMapControl::ExecScript(const QString& script) {
    try {
        if (!DriveStillPresent()) return false;
        if (!ready) return false;
        if (ScriptHook) {
            ScriptHook(script);
            return true;
        }
        if (!WebBrowser1) return false;
        WebBrowser1->page()->runJavaScript(script);
        return true;
    } catch (const std::exception& e) {
        LogError("TMapControl::ExecScript ERROR:" + Msg(e));
        return false;
    }
}

QString TMapControl::NumberText(double value) {
    if (value == 0) return "0";
    return QString::number(value, 'g', 15);
}

QString TMapControl::CarMarkerCall(const std::string& latitude, const std::string& longitude, float course,
                                   bool first) {
    bool okLat = false, okLon = false;
    const double lat = QString::fromLatin1(latitude.c_str()).trimmed().toDouble(&okLat);
    const double lon = QString::fromLatin1(longitude.c_str()).trimmed().toDouble(&okLon);
    if (!okLat || !okLon || !std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 ||
        std::fabs(lon) > 180 || !std::isfinite(course))
        return QString();
    return "CarMarker(" + NumberText(lat) + ", " + NumberText(lon) + "," + NumberText(double(course)) + ", '" +
           (first ? "Y" : "N") + "')";
}

bool TMapControl::SetCarPos(const std::string& latitude, const std::string& longitude, float course) {
    try {
        const QString call = CarMarkerCall(latitude, longitude, course, markerCounter == 0);
        if (call.isEmpty()) {
            LogError("TMapControl::SetCarPos ERROR:not a position");
            return false;
        }
        if (ExecScript(call)) {
            delivered = true;
            pendingLatitude.clear();
            pendingLongitude.clear();
            if (++markerCounter > 4) markerCounter = 0;
            ++carPosCalls;
            lastLatitude = latitude;
            lastLongitude = longitude;
            return true;
        }
        delivered = false;
        pendingLatitude = latitude;
        pendingLongitude = longitude;
        pendingCourse = course;
        return false;
    } catch (const std::exception& e) {
        LogError("TMapControl::SetCarPos ERROR:" + Msg(e));
        return false;
    }
}

bool TMapControl::ClearCarTrace() {
    try {
        markerCounter = 0;
        // A position of the recording before the clear is never sent after it.
        delivered = true;
        pendingLatitude.clear();
        pendingLongitude.clear();
        pendingCourse = 0;
        return ExecScript("ClearCarTrace()");
    } catch (const std::exception& e) {
        LogError("TMapControl::ClearCarTrace ERROR:" + Msg(e));
        return false;
    }
}
