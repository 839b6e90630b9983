// Shared ground of the viewer's tests: a Qt application on the offscreen platform with settings
// of its own (no map tile service: no test reaches the network), temporary cards, recordings
// made by the recorder's own writer from libx264 H.264 and G.726, header-only recording files, a
// fake playback layer and the set of forms the list and the player need.
#ifndef MARVANE_VIEWER_TEST_SUPPORT_H
#define MARVANE_VIEWER_TEST_SUPPORT_H

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ostream>

#include <QStringList>

#include "playback_layer.h"

// gtest prints Qt texts as UTF-8.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace vt {

// FILETIME of a calendar date and time taken as it is.
uint64_t FileTime(int year, int month, int day, int hour, int minute, int second);

// Writes the smallest file the list takes for a closed recording: a header object holding only
// the File Properties, a data object and one 3200-byte packet whose send time is the play
// duration (up to 2^32 ms), so that the data holds what the header says.
void WriteHeaderOnly(const QString& path, uint64_t creation, uint64_t playDuration);
void WriteBytes(const QString& path, const QByteArray& bytes);
QByteArray ReadBytes(const QString& path);

// Runs a program; its standard output, or throws with its standard error.
QByteArray Run(const QString& program, const QStringList& args);

// A recording written by asf_mux_tool from ffmpeg's testsrc2 (libx264 baseline, 320x240, 15 fps)
// and a 440 Hz tone in G.726. The media are made once per length.
void MakeRecording(const QString& path, uint64_t creation, int seconds);
QString FfmpegProgram();

// Damaged copies of a closed recording of our writer, as cards leave them.
enum class Damage {
    CutInPacketHalfway,     // cut in the middle of the packet at half of the data
    CutAtAQuarter,          // cut after the whole packets of a quarter of the data
    CutAfterFirstPacket,    // only the first packet and a part of the second
    WithoutIndex,           // the Simple Index removed (the file ends with the data)
    ZerosAfter,             // 1 MB of zeros after the Simple Index
    DurationOf25Hours,      // the header's Play Duration (and Send Duration) raised to 25 hours
    PacketCountAll,         // both packet counts raised to 2^64-1
    NeverClosedWithZeros,   // sizes, counts and durations 0 and 200 packets of zeros after the data
};
QByteArray Damaged(const QByteArray& recording, Damage damage);
const char* DamageName(Damage damage);
// Sets the 64-bit little-endian value at `at`.
QByteArray WithLe64(QByteArray bytes, int at, uint64_t value);
QString FfprobeProgram();

// The placeholder recording the build packs into the viewer folder.
QString PackagedPlaceholder();

// A card: root/DATA/00, root/Viewer/Icon, root/Viewer/FFDShow/DummyFile.ASF.
struct Card {
    QTemporaryDir dir;
    QString root, data, viewer;
    Card();
};

// A home folder of the test's own, where the user's standard folders (pictures, documents)
// are looked for; the environment is put back afterwards.
struct HomeScope {
    HomeScope();
    ~HomeScope();
    QTemporaryDir dir;
    QByteArray home, config;
};

// A playback layer that only keeps state.
struct FakeLayer : PlaybackLayer {
    std::map<QString, int64_t> durations;  // default 40 s
    QString source;
    int64_t position = 0, duration = 0;
    GraphState state = GraphState::Stopped;
    int renderResult = kPlayOk;
    int renders = 0;
    std::function<void()> onEnd;

    int Render(const QString& path) override;
    void RemoveSource() override;
    bool HasSource() const override { return !source.isEmpty(); }
    bool TestConnect(const QString&) override { return true; }
    bool GetDuration(int64_t& d) override;
    bool GetPosition(int64_t& p) override;
    int SetPosition(int64_t p) override;
    int Run() override;
    int Pause() override;
    int Stop() override;
    int StopWhenReady() override;
    GraphState State() override { return state; }
    void SetEndOfStreamHandler(std::function<void()> h) override { onEnd = std::move(h); }
    void SetPictureHandler(std::function<void(const QImage&)>) override {}
};

// The forms of a running viewer for the card (its view file's password read first, as the start
// does), the player on a fake layer (or the real one).
// Messages are answered by `answers` (code -> button, 1 by default) and recorded in `shown`.
struct Viewer {
    explicit Viewer(const QString& viewerFolder, bool realLayer = false);
    ~Viewer();
    FakeLayer* fake = nullptr;
    std::vector<int> shown;
    std::vector<QString> shownTexts;
    std::map<int, int> answers;
    QString chosenFolder;  // what the folder dialog answers
    std::function<std::unique_ptr<PlaybackLayer>()> savedFactory;
};

}  // namespace vt

#endif
