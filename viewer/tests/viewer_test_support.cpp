/*
 * Provides the shared fixtures for the viewer tests. One offscreen QApplication, with its own
 * temporary settings and no map tile address, is created for the whole run, and each test begins
 * with no card folder. Helpers write recordings, either as a hand-built header with one packet or
 * through ffmpeg and the mux tool, and then damage them by rewriting header fields or cutting
 * bytes. A fake playback layer tracks its state in plain fields. Viewer builds every form over
 * fakes and tears them down again, and HomeScope points HOME and XDG_CONFIG_HOME at a temporary
 * folder.
 */
#include "viewer_test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "card_files.h"
#include "forms.h"
#include "list_control.h"
#include "log_module.h"
#include "recording_header.h"
#include "main_form.h"
#include "map_control.h"
#include "play_control.h"
#include "ui_seams.h"
#include "view_password.h"
#include "viewer_common.h"

namespace {
// One QApplication on the offscreen platform for the whole test program.
class QtEnvironment : public testing::Environment {
public:
    // The offscreen platform is set only when the environment names none, so a run can still
    // choose its own platform.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they are static to outlive it.
        static int argc = 1;
        static char name[] = "viewer_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        // Log messages that would raise a dialog are swallowed so that no test blocks on a modal
        // box.
        TMyLogModule::MessageBox() = [](const std::string&, int) {};
        // Settings of the test program's own, never the machine's, and no map tile service in
        // them: no test reaches the network (a test of tiles sets a local address of its own).
        for (QSettings::Format f : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(f, QSettings::UserScope, settings_.path());
        QSettings("Marvane", "Marvane").setValue(TMapControl::kTileSetting, QString());
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication* app_ = nullptr;
    QTemporaryDir settings_;
};
// Registering through a global initializer adds the environment before any test runs; gtest owns
// the pointer and deletes it after TearDown.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new QtEnvironment);

// Each test starts with no card, whatever the test before it started the viewer on: a test that
// sets a viewer folder has its card, the others reach their own files as files of no card.
class NoCardBetweenTests : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        SetCardFilesRoot(QString());
        SetChosenCardFolder(QString());
    }
};
// The lambda runs during static initialization, so the listener is appended before RUN_ALL_TESTS
// starts the first test.
const bool g_noCard = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new NoCardBetweenTests);
    return true;
}();

// Writes v little-endian into b[at..at+7], lowest byte first; the caller keeps at+8 within b.
void PutLe64(QByteArray& b, int at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = char(uint8_t(v >> (8 * i)));
}
}  // namespace

namespace vt {

// timegm reads the fields as UTC. Seconds are shifted by a fixed offset and scaled to
// 100-nanosecond units; 1970-01-01 00:00:00 gives (0 + 11644473600) × 10,000,000 =
// 116444736000000000.
uint64_t FileTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const int64_t unix = int64_t(timegm(&tm));
    return uint64_t(unix + 11644473600LL) * 10000000ULL;
}

void WriteHeaderOnly(const QString& path, uint64_t creation, uint64_t playDuration) {
    static const uint8_t header[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static const uint8_t props[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    static const uint8_t data[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // The file is 134 header bytes plus a 50-byte data head and one 3200-byte packet, 3384 bytes
    // in all; Damaged reads these same offsets back.
    constexpr uint64_t kPacket = 3200, kHeader = 134, kDataHead = 50;
    const uint64_t packets = 1;
    const uint64_t dataSize = kDataHead + packets * kPacket;
    QByteArray b(int(kHeader + dataSize), '\0');
    std::memcpy(b.data(), header, 16);
    // Offset 16 holds the header length, which Damaged uses to find the data head.
    PutLe64(b, 16, kHeader);
    b[24] = 1;
    b[28] = 1;
    b[29] = 2;
    std::memcpy(b.data() + 30, props, 16);
    PutLe64(b, 46, 104);
    PutLe64(b, 70, kHeader + dataSize);
    PutLe64(b, 78, creation);
    PutLe64(b, 86, packets);
    // Both duration fields get the same value; Damaged's 25-hour case overwrites these two
    // offsets, 94 and 102.
    PutLe64(b, 94, playDuration);
    PutLe64(b, 102, playDuration);
    // The 32-bit packet size, 3200, is written twice, at 122 and at 126.
    for (int i = 0; i < 4; ++i) b[122 + i] = b[126 + i] = char(uint8_t(kPacket >> (8 * i)));
    std::memcpy(b.data() + kHeader, data, 16);
    // The data head stores its own size at +16 and the packet count at +40, the offsets Damaged
    // reads and zeroes.
    PutLe64(b, int(kHeader) + 16, dataSize);
    PutLe64(b, int(kHeader) + 40, packets);
    b[int(kHeader) + 48] = 1;
    b[int(kHeader) + 49] = 1;
    // The one packet: a single video payload of 4 bytes sent at the end of the play duration
    // (the length the data holds), the rest padding.
    const int p = int(kHeader + kDataHead);
    // 100-nanosecond units become milliseconds: a playDuration of 100,000,000 gives endMs 10000,
    // stored little-endian twice in the packet.
    const uint32_t endMs = uint32_t(playDuration / 10000);
    const uint8_t packet[28] = {0x82, 0x00, 0x00, 0x10, 0x5D, 0x60, 0x0C, uint8_t(endMs), uint8_t(endMs >> 8),
                                uint8_t(endMs >> 16), uint8_t(endMs >> 24), 0, 0, 0x81, 0, 0, 0, 0, 0, 8, 4, 0, 0,
                                0, uint8_t(endMs), uint8_t(endMs >> 8), uint8_t(endMs >> 16), uint8_t(endMs >> 24)};
    // Ties the packet's stored padding length (bytes 0x60, 0x0C) to the packet size, so changing
    // kPacket or the packet bytes fails to compile.
    static_assert(kPacket - sizeof packet - 4 == 0x0C60, "padding of the one packet");
    std::memcpy(b.data() + p, packet, sizeof packet);
    WriteBytes(path, b);
}

// Creates missing parent folders first. A failed open or a short write throws, so a test never
// runs on a partial file.
void WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Returns an empty array when the file cannot be opened, which looks the same as an empty file.
QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Throws, with the command line and its stderr, on a timeout of 120 seconds, a crash or a nonzero
// exit code; otherwise returns stdout.
QByteArray Run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error((program + " " + args.join(' ')).toStdString() + ": " +
                                 p.readAllStandardError().toStdString());
    return p.readAllStandardOutput();
}

QString FfmpegProgram() { return MARVANE_TEST_FFMPEG; }
QString FfprobeProgram() { return MARVANE_TEST_FFPROBE; }
QString PackagedPlaceholder() { return MARVANE_TEST_PLACEHOLDER; }

// The function-static folder caches the generated streams by length, so ffmpeg runs once per
// distinct seconds value across the whole test run.
void MakeRecording(const QString& path, uint64_t creation, int seconds) {
    static QTemporaryDir media;
    const QString v = media.filePath(QString("v%1.h264").arg(seconds));
    const QString a = media.filePath(QString("a%1.g726").arg(seconds));
    // Only the video file is checked; both streams are made together.
    if (!QFile::exists(v)) {
        // 15 fps with a key frame every 15 frames and no B-frames gives one key frame per second
        // of video.
        Run(FfmpegProgram(), {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15", "-t",
                              QString::number(seconds), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt",
                              "yuv420p", "-preset", "veryfast", "-b:v", "400k", "-g", "15", "-bf", "0",
                              "-x264-params", "aud=1:keyint=15:min-keyint=15:scenecut=0", "-f", "h264", v});
        Run(FfmpegProgram(), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t",
                              QString::number(seconds), "-c:a", "g726", "-b:a", "32k", "-ar", "8000", "-ac", "1",
                              "-f", "g726", a});
    }
    QDir().mkpath(QFileInfo(path).path());
    // Each call muxes anew with its own creation time, so recordings of equal length still differ
    // in their creation time.
    Run(MARVANE_TEST_MUX_TOOL, {"--video", v, "--audio", a, "--fps", "15", "--width", "320", "--height", "240",
                                "--bitrate", "400000", "--out", path, "--creation-date", QString::number(creation)});
}

// Takes bytes by value and returns the altered copy, leaving the caller's array unchanged.
QByteArray WithLe64(QByteArray bytes, int at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = char(uint8_t(value >> (8 * i)));
    return bytes;
}

namespace {
uint64_t Le64At(const QByteArray& b, int at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
    return v;
}
}  // namespace

// Finds the packets from the header: with header 134 and data size 50 + 10 × 3200, dataEnd is
// 32184, first is 184 and there are 10 packets. The count assumes 3200-byte packets.
QByteArray Damaged(const QByteArray& rec, Damage damage) {
    const int header = int(Le64At(rec, 16));
    const int dataEnd = header + int(Le64At(rec, header + 16));
    const int first = header + 50;
    const int packets = (dataEnd - first) / 3200;
    switch (damage) {
    // With 10 packets this cuts at 184 + 5 × 3200 + 1600 = 17784, midway through the sixth packet.
    case Damage::CutInPacketHalfway: return rec.left(first + packets / 2 * 3200 + 1600);
    case Damage::CutAtAQuarter: return rec.left(first + packets / 4 * 3200);
    case Damage::CutAfterFirstPacket: return rec.left(first + 3200 + 100);
    // Keeps the header and data, dropping every byte after the data's end.
    case Damage::WithoutIndex: return rec.left(dataEnd);
    case Damage::ZerosAfter: return rec + QByteArray(1 << 20, '\0');
    case Damage::DurationOf25Hours:
        return WithLe64(WithLe64(rec, 94, 25ULL * 3600 * 10000000), 102, 25ULL * 3600 * 10000000);
    // Sets both packet counts, the header's and the data head's, to the maximum value.
    case Damage::PacketCountAll: return WithLe64(WithLe64(rec, 86, ~0ULL), header + 40, ~0ULL);
    case Damage::NeverClosedWithZeros: {
        QByteArray b = rec.left(dataEnd);
        // Zeroes the size, packet count and duration fields that are written when the data is
        // finished, then appends 200 packets of zeros.
        for (int at : {70, 86, 94, 102, header + 16, header + 40}) b = WithLe64(b, at, 0);
        return b + QByteArray(200 * 3200, '\0');
    }
    }
    // Reached only for a value outside the enum.
    return rec;
}

const char* DamageName(Damage damage) {
    switch (damage) {
    case Damage::CutInPacketHalfway: return "cut in a packet halfway";
    case Damage::CutAtAQuarter: return "cut at a quarter";
    case Damage::CutAfterFirstPacket: return "cut after the first packet";
    case Damage::WithoutIndex: return "without its index";
    case Damage::ZerosAfter: return "zeros after the index";
    case Damage::DurationOf25Hours: return "duration of 25 hours";
    case Damage::PacketCountAll: return "packet count 2^64-1";
    case Damage::NeverClosedWithZeros: return "never closed, zeros after the data";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// Lays out a card in a temporary folder: DATA/00 for recordings and a Viewer folder holding Icon
// and FFDShow, with the packaged placeholder copied into FFDShow.
Card::Card() {
    root = dir.path();
    data = root + "/DATA";
    viewer = root + "/Viewer";
    QDir().mkpath(data + "/00");
    QDir().mkpath(viewer + "/Icon");
    QDir().mkpath(viewer + "/FFDShow");
    QFile::copy(PackagedPlaceholder(), viewer + "/FFDShow/DummyFile.ASF");
}

// ---- FakeLayer ----------------------------------------------------------------------------

int FakeLayer::Render(const QString& path) {
    // Counted before any check, so a test sees failed renders too.
    ++renders;
    // A failing result leaves the previous source and state untouched. kPlayWiringFailed still
    // loads the file.
    if (renderResult != kPlayOk && renderResult != kPlayWiringFailed) return renderResult;
    source = path;
    const auto it = durations.find(QFileInfo(path).fileName());
    // The duration comes from the map keyed by file name, or 400000000 when the name is absent.
    duration = it == durations.end() ? 400000000 : it->second;
    position = 0;
    state = GraphState::Stopped;
    return renderResult;
}
void FakeLayer::RemoveSource() {
    source.clear();
    duration = position = 0;
    state = GraphState::Stopped;
}
bool FakeLayer::GetDuration(int64_t& d) {
    if (source.isEmpty()) return false;
    d = duration;
    return true;
}
bool FakeLayer::GetPosition(int64_t& p) {
    if (source.isEmpty()) return false;
    p = position;
    return true;
}
int FakeLayer::SetPosition(int64_t p) {
    // Like the other calls, this fails with kPlayFail until a render has loaded a source.
    if (source.isEmpty()) return kPlayFail;
    // Clamped to the loaded length: with duration 400000000, −5 becomes 0 and 500000000 becomes
    // 400000000.
    position = std::clamp<int64_t>(p, 0, duration);
    return kPlayOk;
}
int FakeLayer::Run() {
    if (source.isEmpty()) return kPlayFail;
    state = GraphState::Running;
    return kPlayOk;
}
int FakeLayer::Pause() {
    if (source.isEmpty()) return kPlayFail;
    state = GraphState::Paused;
    return kPlayOk;
}
int FakeLayer::Stop() {
    if (source.isEmpty()) return kPlayFail;
    state = GraphState::Stopped;
    return kPlayOk;
}
int FakeLayer::StopWhenReady() { return Stop(); }

// ---- Viewer -------------------------------------------------------------------------------

Viewer::Viewer(const QString& viewerFolder, bool realLayer) {
    // Refers to the global ::Viewer() state, not this class. Access is granted and the play state
    // reset so that a test starts from a known state.
    ResetTerminateForTest();
    SetViewerFolder(viewerFolder);
    ::Viewer().accessGranted = true;
    ::Viewer().playState = 0;
    ::Viewer().duration = 0;
    // Records every message code and text in order and answers from the answers map, or with 1 for
    // a code that has no entry.
    MessageResponder() = [this](int code, const QString& text) {
        shown.push_back(code);
        shownTexts.push_back(text);
        const auto it = answers.find(code);
        return it == answers.end() ? 1 : it->second;
    };
    FolderChooser() = [this](const QString&, const QString&) { return chosenFolder; };
    // Kept so the destructor can restore the factory for the next test.
    savedFactory = PlaybackLayerFactory();
    if (!realLayer) {
        // fake points at the last layer made, which its unique_ptr owner frees; it stays valid
        // only while that layer lives.
        PlaybackLayerFactory() = [this]() -> std::unique_ptr<PlaybackLayer> {
            auto layer = std::make_unique<FakeLayer>();
            fake = layer.get();
            return layer;
        };
    }
    // The start reads the view file's password before the forms are made.
    ViewerPassword().Load(viewerFolder, LoadSecuritySettings());
    // Each form is reached afterwards through its global pointer. The panes need MainForm's
    // panels, so MainForm is made first and DockPanes runs last.
    new TMainForm;
    new TSDDlg(MainForm);
    new TProgForm;
    new TFormSearch(MainForm);
    new TPlayControl(MainForm->PanelVideo);
    new TListControl(MainForm->PanelList);
    new TMapControl(MainForm->PanelMap);
    new TGraphControl(MainForm->PanelGraph);
    MainForm->DockPanes(ListControl, PlayControl, MapControl, GraphControl);
    // Stopped so the list's start-up timer cannot fire on its own during a test.
    ListControl->TimerInit->stop();
}

Viewer::~Viewer() {
    // Deleted in reverse order of creation, so the panes and dialogs go before the MainForm whose
    // panels they were given.
    delete GraphControl;
    delete MapControl;
    delete ListControl;
    delete PlayControl;
    delete FormSearch;
    delete ProgForm;
    delete SDDlg;
    delete MainForm;
    MessageResponder() = nullptr;
    PlaybackLayerFactory() = savedFactory;
    // Clears the drive probe in case a test set one, so it does not reach the next test.
    SetDriveProbeForTest(nullptr);
}

// Saves the current values before pointing them into the temporary folder; qgetenv returns an
// empty array for an unset variable.
HomeScope::HomeScope() : home(qgetenv("HOME")), config(qgetenv("XDG_CONFIG_HOME")) {
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", dir.filePath(".config").toLocal8Bit());
}

HomeScope::~HomeScope() {
    qputenv("HOME", home);
    // An empty saved value is restored as unset. HOME, by contrast, is always put back, empty if
    // it was unset.
    if (config.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", config);
}

}  // namespace vt
