// The map pane: the car's position and its trace on a map page that belongs to the program.
// The page (a Qt resource, never a file from the card) draws the map with Leaflet over the tiles
// of the tile service in the viewer's settings (OpenStreetMap's standard tiles unless another
// service, or none, is set), with that service's attribution on the map. Where the tiles cannot
// be loaded (offline) a line on the map says so, and the trace lies on a plain background with a
// scale. It defines the two script functions the pane calls: CarMarker(latitude, longitude,
// course, flag) and ClearCarTrace(). No object of the program is exposed to the page.
//
// The pane decides when the page is ready (2.5 s after it reported that it loaded, when its title
// holds the token "GOOGLEMAP"; an error page never is), builds the calls from numbers only, and
// keeps the last position that could not be delivered until the page is ready.
#ifndef MARVANE_MAP_CONTROL_H
#define MARVANE_MAP_CONTROL_H

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QTimer;
class QWebEngineView;
class QWebEnginePage;

class TMapControl : public QWidget {
    Q_OBJECT
public:
    explicit TMapControl(QWidget* parent = nullptr);
    ~TMapControl() override;

    // The map page inside the program, with the tile service as its parameters.
    static QUrl PageUrl();
    // The tile service, in the viewer's settings (QSettings "Marvane"/"Marvane"):
    // - map/tileUrl: the tile address, a template such as https://host/{z}/{x}/{y}.png. Not set:
    //   kDefaultTileUrl; set empty (or to anything but a web address): no tiles.
    // - map/tileAttribution: the line the map shows for the tiles. Not set: kOsmAttribution for
    //   OpenStreetMap's tiles, none for others.
    static const char* const kTileSetting;         // "map/tileUrl"
    static const char* const kAttributionSetting;  // "map/tileAttribution"
    static const char* const kDefaultTileUrl;      // https://tile.openstreetmap.org/{z}/{x}/{y}.png
    static const char* const kOsmAttribution;      // "© OpenStreetMap contributors"
    static QString TileUrl();
    static QString TileAttribution();

    // True when the web engine can run in this process. Chromium refuses to run as root unless its
    // sandbox is switched off (QTWEBENGINE_DISABLE_SANDBOX=1 or --no-sandbox in
    // QTWEBENGINE_CHROMIUM_FLAGS) and then ends the whole process; the pane then shows a line of
    // text in place of the map and is never ready.
    static bool EngineCanRun();

    void FitToPanel();
    // Moves the car marker; true when the call was made (the page is ready and the card answers).
    // Positions that are no finite numbers in range are refused (false) and not kept.
    bool SetCarPos(const std::string& latitude, const std::string& longitude, float course);
    // Clears the trace on the page; the marker counter starts over and a position still waiting
    // for the page is dropped. True when the call was made.
    bool ClearCarTrace();
    // Runs a script in the page: false when the card no longer answers, the page is not ready,
    // or there is no page.
    bool ExecScript(const QString& script);
    // Without GPS records a line of text says so over the map; when the recording's telemetry
    // could not be read to the end, the line says that instead.
    void SetHasTelemetry(bool has, bool readToTheEnd = true);

    // Loads a page (the program's own at creation; tests load pages of their own).
    void Navigate(const QUrl& url);
    void NavigateHtml(const QString& html);

    // The call text of a marker position; empty when a value is no finite number in range.
    static QString CarMarkerCall(const std::string& latitude, const std::string& longitude, float course,
                                 bool first);
    // A number as the page receives it: C locale, up to 15 significant digits.
    static QString NumberText(double value);

    // Handlers of the page's events (the engine's signals call them).
    void WebBrowser1DocumentComplete(bool ok);
    void Timer1Timer();

    QWebEngineView* WebBrowser1 = nullptr;  // null when the engine cannot run here
    QTimer* Timer1;                          // 2500 ms after a page loaded, one tick

    // State.
    bool ready = false;
    int markerCounter = 0;    // 0..4: the flag is 'Y' when it is 0
    bool delivered = true;    // the last marker position reached the page
    std::string pendingLatitude, pendingLongitude;
    float pendingCourse = 0;
    int carPosCalls = 0;      // marker calls made
    std::string lastLatitude, lastLongitude;  // texts of the last position delivered
    // Replaces running scripts in the page (tests of the pane's logic without a page).
    std::function<void(const QString&)> ScriptHook;

private:
    QString PageTitle() const;
    void PlaceNoGpsLine();
    QLabel* message_ = nullptr;
    QLabel* noGps_ = nullptr;
    bool loadedOk_ = false;
};

extern TMapControl* MapControl;

#endif
