// The player: its play-on decisions and position text over a fake playback layer, and the real
// FFmpeg layer on recordings of the recorder's writer, checked against ffmpeg's own decode.
#include <QAudioFormat>
#include <QDir>
#include <QRandomGenerator>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio_output.h"
#include "ffmpeg_playback.h"
#include "forms.h"
#include "graph_control.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "map_control.h"
#include "play_control.h"
#include "recording_header.h"
#include "telemetry_loader.h"
#include "video_widget.h"
#include "viewer_common.h"
#include "viewer_test_support.h"
#include "viewer_wait.h"

namespace {

// Tests the player's decisions on what plays next and its position text against a fake playback
// layer, then drives the FFmpeg playback layer on generated and damaged recordings and compares
// its pictures and sound with ffmpeg's own decode. Each fixture builds a card folder, starts a
// viewer on it, loads the list with TimerInitTimer and then acts through ListControl, PlayControl
// and MainForm. Times are in 100 ns units, as FrameAt's millisecond conversion by 10000 shows.
// RealPlayer swaps the playback layer factory for one that records every audio sample. Helpers
// rank shown pictures against ffmpeg's frames, read the process's byte count and corrupt a
// recording's data while keeping its header.
constexpr int64_t kSecond = 10000000;

// Three header-only recordings of 40 s, 30 s and 3000 s, with row 0 cued at the start of each
// test.
class FakePlayer : public testing::Test {
protected:
    void SetUp() override {
        // The lengths written in the headers are the same as the fake layer's durations below, so
        // the list and the player agree on each file's length.
        const int64_t lengths[3] = {40 * kSecond, 30 * kSecond, 3000 * kSecond};
        for (int i = 1; i <= 3; ++i)
            vt::WriteHeaderOnly(card.data + QString("/00/FILE%1.ASF").arg(i, 5, 10, QChar('0')),
                                vt::FileTime(2025, 1, 31, 10, i, 0), uint64_t(lengths[i - 1]));
        // The viewer has to exist before ListControl is used, and the list has to be filled before
        // a row can be cued.
        viewer = std::make_unique<vt::Viewer>(card.viewer);
        ListControl->TimerInitTimer();
        ASSERT_EQ(ListControl->RowCount(), 3);
        fake = viewer->fake;
        fake->durations["FILE00001.ASF"] = 40 * kSecond;
        fake->durations["FILE00002.ASF"] = 30 * kSecond;
        fake->durations["FILE00003.ASF"] = 3000 * kSecond;
        ListControl->PlaySelListFiles(true);  // cue row 0 with the durations above
    }
    void TearDown() override { viewer.reset(); }
    // The file name only, so the expectations do not depend on the temporary card path.
    QString Playing() const { return QFileInfo(fake->source).fileName(); }
    vt::Card card;
    std::unique_ptr<vt::Viewer> viewer;
    vt::FakeLayer* fake = nullptr;
};

// Each row starts from row 0 cued and stopped at x1, reaches its "before" state, makes one move
// that crosses a file boundary, and then checks the file, the graph state, the raw playState
// number, the speed timer and the position.
TEST_F(FakePlayer, PlayOnDecisionTable) {
    enum Before { Stopped, Running, Paused, Stepping };
    enum Move { NextRow, StepPastEnd, StepBeforeStart };
    struct Case {
        const char* name;
        Before before;
        float speed;
        Move move;
        GraphState graph;  // after
        int playState;
        bool stepping;
        const char* file;
        int64_t position;
    };
    const Case cases[] = {
        {"running: the next row plays", Running, 1, NextRow, GraphState::Running, 2, false, "FILE00002.ASF", 0},
        {"paused: the next row plays", Paused, 1, NextRow, GraphState::Running, 2, false, "FILE00002.ASF", 0},
        {"stopped: the next row is cued", Stopped, 1, NextRow, GraphState::Stopped, 0, false, "FILE00002.ASF", 0},
        {"step past the end at x1: cued", Paused, 1, StepPastEnd, GraphState::Stopped, 1, false, "FILE00002.ASF", 0},
        {"step past the end at x4: stepping goes on", Stepping, 4, StepPastEnd, GraphState::Paused, 1, true,
         "FILE00002.ASF", 0},
        {"step back before the start: the previous row cued at its end", Paused, 1, StepBeforeStart,
         GraphState::Stopped, 1, false, "FILE00003.ASF", 3000 * kSecond - 2000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListControl->currentRow = 0;
        ListControl->PlaySelListFiles(true);
        PlayControl->ImageStopClick();
        PlayControl->ChangePlaySpeed(1);
        // Running takes one play click and Paused takes a second click on the same button;
        // Stepping starts running and then sets the case's speed.
        if (c.before != Stopped) PlayControl->ImagePlayClick();
        if (c.before == Paused) PlayControl->ImagePlayClick();
        if (c.before == Stepping) PlayControl->ChangePlaySpeed(c.speed);
        ASSERT_EQ(Playing(), "FILE00001.ASF");
        switch (c.move) {
        case NextRow:
            fake->onEnd();  // end of the stream
            break;
        case StepPastEnd:
            // 0.1 s before the 40 s end, so a single forward step goes past it.
            fake->position = 40 * kSecond - 1000000;
            // At a speed other than x1 the speed timer's own tick does the step, so PlayNextFrame
            // stands in for that tick here.
            if (c.before == Stepping)
                PlayControl->PlayNextFrame(false);
            else
                PlayControl->ImageComaNextClick();
            break;
        case StepBeforeStart:
            // 0.1 s after the start, so a step back goes before it; the case expects FILE00003 to
            // be cued 0.2 s before its 3000 s end.
            fake->position = 1000000;
            PlayControl->ImageComaPreClick();
            break;
        }
        EXPECT_EQ(Playing(), c.file);
        EXPECT_EQ(fake->state, c.graph);
        EXPECT_EQ(::Viewer().playState, c.playState);
        EXPECT_EQ(PlayControl->TimerSpeed->isActive(), c.stepping);
        EXPECT_EQ(fake->position, c.position);
        // Whatever the move, neither flag may stay set for the file that is now cued.
        EXPECT_FALSE(PlayControl->atEnd);
        EXPECT_FALSE(PlayControl->keepStepping);
        if (c.move == StepBeforeStart) {
            // The label shows the full 50 minutes even though the position is 0.2 s short of the
            // end, and the thumb is at the far right.
            EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:50:00/00:50:00");
            EXPECT_EQ(MainForm->ImageTrack->ThumbLeft(), MainForm->ImageTrack->Maximum());
        }
        // Resets the speed timer and the speed so that the next case starts from normal play.
        PlayControl->TimerSpeed->stop();
        PlayControl->ChangePlaySpeed(1);
    }
}

// At x0.5 the graph is paused and, as the expected numbers show, each 200 ms tick moves 1000000
// units (0.1 s), which is half of real time.
TEST_F(FakePlayer, SlowPlayPausesTheGraphAndStepsAFractionOfAFramePerTick) {
    PlayControl->ImagePlayClick();
    ASSERT_EQ(fake->state, GraphState::Running);
    PlayControl->ChangePlaySpeed(0.5f);
    EXPECT_EQ(fake->state, GraphState::Paused);
    EXPECT_TRUE(PlayControl->TimerSpeed->isActive());
    EXPECT_EQ(PlayControl->TimerSpeed->interval(), 200);
    EXPECT_FALSE(PlayControl->Timer1->isActive());
    fake->position = 10 * kSecond;
    PlayControl->PlayNextFrame(false);
    EXPECT_EQ(fake->position, 10 * kSecond + 1000000);
    PlayControl->ChangePlaySpeed(1);
    EXPECT_FALSE(PlayControl->TimerSpeed->isActive());
    EXPECT_TRUE(PlayControl->Timer1->isActive());
    EXPECT_EQ(fake->state, GraphState::Running);
    EXPECT_EQ(MainForm->LabelSpeed->text(), QString::fromUtf8("×1   "));
}

// 3000 s is 3e10 units, which does not fit in 32 bits, so both seeking and the label are checked
// at positions past that.
TEST_F(FakePlayer, PositionTextAndSeekingBeyond32Bits) {
    ListControl->PlayNextFile();
    // Two moves forward from row 0 reach row 2.
    ListControl->PlayNextFile();  // FILE00003: 3000 s, more than 2^31 units
    ASSERT_EQ(Playing(), "FILE00003.ASF");
    EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:00:00/00:50:00");
    const int64_t p = 2500 * kSecond;
    PlayControl->HandleTrackbar(p);
    EXPECT_EQ(fake->position, p);
    // Seeking while stopped sets the position and leaves the graph stopped.
    EXPECT_EQ(fake->state, GraphState::Stopped);
    // 3725.4 s minus 2000 s gives 1725.4 s, which is 28 min 45.4 s, so the label reads 00:28:45.
    fake->position = int64_t(3725.4 * kSecond) - 2000 * kSecond;  // inside the recording
    MainForm->SetTrackPosition(double(fake->position) / double(3000 * kSecond));
    PlayControl->ReadMediaPosition();
    EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:28:45/00:50:00");
    fake->position = 3000 * kSecond;
    PlayControl->ReadMediaPosition();
    EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:50:00/00:50:00");
    // The far right of the seek bar is one unit before the end.
    MainForm->SetTrackPosition(1.0);
    // Within 10 ms (kSecond / 100) of the end, so the bar's far right can reach the last moments
    // of a long recording.
    EXPECT_GE(MainForm->GetTrackPosition(), 3000 * kSecond - kSecond / 100);
}

// Each kind of failure shows one message, given by its number, and nothing else.
TEST_F(FakePlayer, MissingOrUnplayableRecordingsShowTheirMessage) {
    // The row stays in the list after the file is removed, so playing it fails on the missing
    // file.
    QFile::remove(card.data + "/00/FILE00002.ASF");
    viewer->shown.clear();
    ListControl->PlayNextFile();
    EXPECT_EQ(viewer->shown, std::vector<int>({21}));
    EXPECT_EQ(Playing(), "DummyFile.ASF") << "the placeholder is shown";
    EXPECT_EQ(ListControl->currentRow, 1) << "the row stays selected";

    viewer->shown.clear();
    // The file is still present, but the fake layer's render returns this code, so only the
    // message it maps to is shown.
    fake->renderResult = kPlayWiringFailed;
    ListControl->PlayNextFile();
    EXPECT_EQ(viewer->shown, std::vector<int>({22}));
    viewer->shown.clear();
    fake->renderResult = kPlayNoSource;
    ListControl->PlayNextFile();
    EXPECT_EQ(viewer->shown, std::vector<int>({7}));
}

// A drive probe that answers false for every path makes the card look removed.
TEST_F(FakePlayer, NothingHappensOnceTheCardIsGone) {
    const int renders = fake->renders;
    SetDriveProbeForTest([](const QString&) { return false; });
    PlayControl->ImagePlayClick();
    EXPECT_FALSE(PlayControl->PlayFile(card.data + "/00/FILE00001.ASF"));
    ListControl->PlayNextFile();
    // Restored before the checks so that later tests see the default probe.
    SetDriveProbeForTest(nullptr);
    // No render call reached the layer while the card was away.
    EXPECT_EQ(fake->renders, renders);
    EXPECT_EQ(fake->state, GraphState::Stopped);
}

// ---- the real layer -----------------------------------------------------------------------

// Keeps every sample the player hands to the sound output.
struct CaptureAudio : AudioOutput {
    std::vector<int16_t>* samples;
    explicit CaptureAudio(std::vector<int16_t>* s) : samples(s) {}
    bool Open(int rate, int channels) override { return rate == 8000 && channels == 1; }
    void Write(const int16_t* s, size_t n) override { samples->insert(samples->end(), s, s + n); }
    void Suspend() override {}
    void Resume() override {}
    void Reset() override {}
    void Close() override {}
};

// ffmpeg's decode of a recording's pictures (BGRA, 320x240) and sound (16-bit, 8 kHz).
std::vector<QByteArray> FfmpegFrames(const QString& path) {
    const QByteArray raw = vt::Run(vt::FfmpegProgram(), {"-v", "error", "-i", path, "-map", "0:v", "-f", "rawvideo",
                                                         "-pix_fmt", "bgra", "-vsync", "passthrough", "-"});
    const int size = 320 * 240 * 4;
    std::vector<QByteArray> frames;
    for (int at = 0; at + size <= raw.size(); at += size) frames.push_back(raw.mid(at, size));
    return frames;
}

// Returns the index of the ffmpeg frame with the smallest sum of squared differences over the
// blue, green and red bytes of every second row, or -1 when there are no frames. On a
// little-endian machine RGB32 stores B, G, R and then a padding byte, the same order as bgra. The
// reference offset uses a 320-pixel stride, so the shown image is expected to be 320 wide.
int BestMatch(const QImage& shown, const std::vector<QByteArray>& frames) {
    const QImage img = shown.convertToFormat(QImage::Format_RGB32);
    int best = -1;
    double bestErr = 1e300;
    for (size_t f = 0; f < frames.size(); ++f) {
        double err = 0;
        const uint8_t* ref = reinterpret_cast<const uint8_t*>(frames[f].constData());
        for (int y = 0; y < img.height(); y += 2) {
            const uint8_t* line = img.constScanLine(y);
            for (int x = 0; x < img.width() * 4; x += 4)
                for (int c = 0; c < 3; ++c) {
                    const double d = double(line[x + c]) - ref[y * 320 * 4 + x + c];
                    err += d * d;
                }
        }
        if (err < bestErr) {
            bestErr = err;
            best = int(f);
        }
    }
    return best;
}

// The frame a position shows: the last one whose time (i * 1000 / 15 ms) is not after it.
int FrameAt(int64_t position) {
    int i = 0;
    while (int64_t((i + 1) * 1000 / 15) * 10000 <= position) ++i;
    return i;
}

class RealPlayer : public testing::Test {
protected:
    void SetUp() override {
        // Saves the factory that was installed so that TearDown can put it back for the other
        // tests.
        saved = PlaybackLayerFactory();
        PlaybackLayerFactory() = [this]() -> std::unique_ptr<PlaybackLayer> {
            return std::make_unique<FfmpegPlayback>(std::make_unique<CaptureAudio>(&sound));
        };
    }
    void TearDown() override {
        // The viewer is declared before sound and so would be destroyed after it; resetting it
        // first means the layer's CaptureAudio never writes into a sound vector that is already
        // gone.
        viewer.reset();
        PlaybackLayerFactory() = saved;
    }
    vt::Card card;
    std::unique_ptr<vt::Viewer> viewer;
    std::vector<int16_t> sound;
    std::function<std::unique_ptr<PlaybackLayer>()> saved;
};

// A 10 s recording at 15 frames per second gives 150 frames. The checks cover the duration from
// ffprobe, the first picture, a seek, and a run of 0.2 s steps, each allowed to be one frame off.
TEST_F(RealPlayer, DurationSeekAndStepsLandOnFfmpegsPictures) {
    const QString rec = card.data + "/00/FILE00001.ASF";
    vt::MakeRecording(rec, vt::FileTime(2025, 1, 31, 10, 0, 0), 10);
    viewer = std::make_unique<vt::Viewer>(card.viewer, true);
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), 1);
    ASSERT_TRUE(PlayControl->recordingLoaded);
    const QString probed = QString(vt::Run(vt::FfprobeProgram(), {"-v", "error", "-show_entries", "format=duration",
                                                                  "-of", "default=nw=1:nk=1", rec}))
                               .trimmed();
    // ffprobe gives the length in seconds as text, and it is rounded to the nearest 100 ns unit
    // here.
    EXPECT_EQ(::Viewer().duration, int64_t(std::llround(probed.toDouble() * kSecond)));
    EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:00:00/00:00:09");

    const std::vector<QByteArray> frames = FfmpegFrames(rec);
    ASSERT_EQ(frames.size(), 150u);
    EXPECT_LE(std::abs(BestMatch(PlayControl->Panel9->CurrentImage(), frames) - 0), 1);

    // 5.3 s; the steps that follow go through 5.5, 5.7, 5.9, 5.7, 5.5 and 5.7 s.
    int64_t at = 5 * kSecond + 3000000;
    PlayControl->HandleTrackbar(at);
    EXPECT_LE(std::abs(BestMatch(PlayControl->Panel9->CurrentImage(), frames) - FrameAt(at)), 1) << "seek";
    const bool forward[] = {true, true, true, false, false, true};
    for (bool f : forward) {
        if (f)
            PlayControl->ImageComaNextClick();
        else
            PlayControl->ImageComaPreClick();
        at += f ? 2000000 : -2000000;
        int64_t pos = -1;
        ASSERT_TRUE(PlayControl->Layer()->GetPosition(pos));
        // The reported position must equal the expected time exactly, while the picture may be one
        // frame away.
        EXPECT_EQ(pos, at);
        EXPECT_LE(std::abs(BestMatch(PlayControl->Panel9->CurrentImage(), frames) - FrameAt(at)), 1)
            << (f ? "step forward to " : "step back to ") << at;
    }
    EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:00:05/00:00:09");
}

// Plays the first of two 2 s recordings to its end, then compares every sample handed to the sound
// output with ffmpeg's PCM decode of that first file.
TEST_F(RealPlayer, TheEndPlaysTheNextRowAndTheSoundIsWhatWasRecorded) {
    const QString first = card.data + "/00/FILE00001.ASF";
    vt::MakeRecording(first, vt::FileTime(2025, 1, 31, 10, 0, 0), 2);
    vt::MakeRecording(card.data + "/00/FILE00002.ASF", vt::FileTime(2025, 1, 31, 10, 1, 0), 2);
    viewer = std::make_unique<vt::Viewer>(card.viewer, true);
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), 2);
    sound.clear();
    PlayControl->ImagePlayClick();
    ASSERT_EQ(::Viewer().playState, 2);
    // WaitUntil polls and so keeps the event loop running; the move to row 1 happens only when the
    // layer reports the end of the stream.
    ASSERT_TRUE(vt::WaitUntil([] { return ListControl->currentRow == 1; })) << "end of the first recording";
    EXPECT_EQ(::Viewer().playState, 2) << "the next row plays on";
    EXPECT_EQ(PlayControl->Layer()->State(), GraphState::Running);
    EXPECT_TRUE(ListControl->RowPlayedMark(0));

    const QByteArray pcm = vt::Run(vt::FfmpegProgram(), {"-v", "error", "-i", first, "-map", "0:a", "-f", "s16le",
                                                         "-acodec", "pcm_s16le", "-"});
    std::vector<int16_t> want(size_t(pcm.size()) / 2);
    std::memcpy(want.data(), pcm.constData(), want.size() * 2);
    // The samples captured also include the second recording's, so only the first want.size()
    // samples are compared.
    ASSERT_GE(sound.size(), want.size());
    const auto diff = std::mismatch(want.begin(), want.end(), sound.begin());
    EXPECT_TRUE(diff.first == want.end()) << "the first recording's sound, sample by sample; first difference at "
                                          << (diff.first - want.begin()) << " of " << want.size();
    double energy = 0;
    int crossings = 0;
    // The RMS must be above 1000; for a frequency f, the sign changes count about 2f per second.
    // For example, 2 s at 8000 Hz is 16000 samples, and 440 Hz gives about 1760 crossings, so 1760
    // / 2 / 2 s = 440.
    for (size_t i = 1; i < want.size(); ++i) {
        energy += double(sound[i]) * sound[i];
        crossings += (sound[i - 1] < 0) != (sound[i] < 0);
    }
    EXPECT_GT(std::sqrt(energy / double(want.size())), 1000.0) << "not silent";
    EXPECT_NEAR(crossings / 2.0 / (double(want.size()) / 8000.0), 440.0, 20.0) << "the 440 Hz tone";
    PlayControl->ImageStopClick();
}

// The bytes this process has read so far (holes of sparse files included).
uint64_t BytesRead() {
    const QStringList lines = QString::fromUtf8(vt::ReadBytes("/proc/self/io")).split('\n');
    for (const QString& l : lines)
        if (l.startsWith("rchar:")) return l.mid(6).trimmed().toULongLong();
    return 0;
}

// Recordings a pulled or damaged card leaves, and headers claiming more than their data, played one
// after the other: each row shows the length its data holds (as the list does), the time display
// moves while it plays, and the end of its data ends it as the end of a file does: the next row
// plays on. Two of them are 2 GB files with zeros after their data (closed, and never closed):
// neither is read whole.
TEST_F(RealPlayer, TheEndOfTheDataEndsEachDamagedRecordingAndTheNextRowPlays) {
    const QString source = card.root + "/good.asf";
    vt::MakeRecording(source, vt::FileTime(2025, 1, 31, 9, 0, 0), 2);
    const QByteArray good = vt::ReadBytes(source);
    const vt::Damage damages[] = {vt::Damage::CutInPacketHalfway, vt::Damage::ZerosAfter,
                                  vt::Damage::DurationOf25Hours, vt::Damage::PacketCountAll,
                                  vt::Damage::WithoutIndex, vt::Damage::NeverClosedWithZeros};
    constexpr int kDamaged = int(std::size(damages));
    QStringList paths;
    for (int i = 0; i < kDamaged; ++i) {
        paths << card.data + QString("/00/FILE%1.ASF").arg(i + 1, 5, 10, QChar('0'));
        const uint64_t created = vt::FileTime(2025, 1, 31, 10, i, 0);
        // Each damaged copy gets its own creation time, minutes apart, so the rows list in the
        // same order as paths.
        vt::WriteBytes(paths.back(), vt::WithLe64(vt::Damaged(good, damages[i]), 78, created));
    }
    // Rows 1 and 5 are the ZerosAfter and NeverClosedWithZeros copies, and both are grown to 2 GB.
    for (int grown : {1, kDamaged - 1}) {
        QFile f(paths[grown]);
        ASSERT_TRUE(f.resize(2LL << 30));  // 2 GB, sparse where the file system allows
    }
    // A whole recording after the damaged ones, so the last damaged row also has a next row to
    // play on to.
    vt::MakeRecording(card.data + "/00/FILE00009.ASF", vt::FileTime(2025, 1, 31, 10, 9, 0), 2);
    viewer = std::make_unique<vt::Viewer>(card.viewer, true);
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), kDamaged + 1) << "every recording whose header reads is listed";

    // Every time shown and every place of the seek bar, with the row cued then: what shows for a
    // moment only is not missed however slowly the test runs.
    std::vector<std::pair<int, QString>> timesShown;
    std::vector<std::pair<int, double>> placesShown;
    // The connections are tied to seen, which is destroyed before the vectors that the lambdas
    // capture.
    QObject seen;
    QObject::connect(PlayControl, &TPlayControl::PlayTimeChanged, &seen,
                     [&](const QString& t) { timesShown.emplace_back(ListControl->currentRow, t); });
    QObject::connect(PlayControl, &TPlayControl::TrackPositionChanged, &seen,
                     [&](double f) { placesShown.emplace_back(ListControl->currentRow, f); });
    auto shown = [&](int row, const QString& t) {
        return std::find(timesShown.begin(), timesShown.end(), std::make_pair(row, t)) != timesShown.end();
    };
    // A fraction strictly between 0 and 1 means the bar left the start while this row was cued and
    // had not yet reached the end.
    auto moved = [&](int row) {
        return std::any_of(placesShown.begin(), placesShown.end(),
                           [row](const std::pair<int, double>& p) { return p.first == row && p.second > 0 && p.second < 1; });
    };
    // Bytes read are counted from here so that the 2 GB files would show in the total if they were
    // read whole.
    const uint64_t readBefore = BytesRead();
    PlayControl->ImagePlayClick();
    for (int row = 0; row < kDamaged; ++row) {
        SCOPED_TRACE(vt::DamageName(damages[row]));
        ASSERT_EQ(ListControl->currentRow, row);
        // The expected length comes from the header reader itself, which is the same source the
        // list uses.
        const std::optional<RecordingHeader> h = ReadRecordingHeader(paths[row]);
        ASSERT_TRUE(h.has_value());
        const QString total = QString::fromStdString(DurationText(h->playDuration));
        EXPECT_EQ(::Viewer().duration, int64_t(h->playDuration)) << "the length the data holds";
        EXPECT_EQ(ListControl->fileList.Items(ListControl->RowFileIndex(row))->durationText, total.toStdString());
        EXPECT_TRUE(vt::WaitUntil([&] { return moved(row); })) << "the seek bar moves";
        // The time shows a second for as long as the data holds beyond it: a recording cut just
        // after its first second shows it for a moment that a tick of the display may not meet.
        if (h->playDuration >= kSecond + kSecond / 2) {
            EXPECT_TRUE(vt::WaitUntil([&] { return shown(row, "00:00:01/" + total); }))
                << MainForm->LabelPlayTime->text() << ": the time moves";
        }
        EXPECT_TRUE(vt::WaitUntil([&] { return ListControl->currentRow == row + 1; }))
            << MainForm->LabelPlayTime->text() << ": the end of the data moves on";
        EXPECT_EQ(::Viewer().playState, 2) << "the next row plays on";
    }
    PlayControl->ImageStopClick();
    // 256 MiB is far below one 2 GB file, so neither grown file was read through its zeros.
    EXPECT_LT(BytesRead() - readBefore, 256u << 20);
}

// Seeking in recordings without their index (removed, or cut short before it) lands on the
// pictures ffmpeg decodes there, as in a whole recording.
TEST_F(RealPlayer, SeekingWithoutAnIndexLandsOnFfmpegsPictures) {
    const QString source = card.root + "/good.asf";
    vt::MakeRecording(source, vt::FileTime(2025, 1, 31, 9, 0, 0), 10);
    const std::vector<QByteArray> frames = FfmpegFrames(source);
    ASSERT_EQ(frames.size(), 150u);
    const QByteArray good = vt::ReadBytes(source);
    // The copy without its index keeps the header's creation time as it is, while the cut copy is
    // given one 10 minutes later.
    vt::WriteBytes(card.data + "/00/FILE00001.ASF", vt::Damaged(good, vt::Damage::WithoutIndex));
    vt::WriteBytes(card.data + "/00/FILE00002.ASF", vt::WithLe64(vt::Damaged(good, vt::Damage::CutInPacketHalfway), 78,
                                                                 vt::FileTime(2025, 1, 31, 10, 0, 0)));
    viewer = std::make_unique<vt::Viewer>(card.viewer, true);
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        // Selecting the row is enough to load it; no play click is made, and seeks are tried while
        // stopped.
        ListControl->ListView1->setCurrentItem(ListControl->ListView1->topLevelItem(row));
        ASSERT_EQ(ListControl->currentRow, row);
        ASSERT_TRUE(PlayControl->recordingLoaded);
        // The seeks go back and forth (3.3 s, 1 s, 4.5 s) so that a seek that only moves forward
        // would fail.
        for (int64_t at : {int64_t(3 * kSecond + 3000000), int64_t(1 * kSecond), int64_t(4 * kSecond + 5000000)}) {
            PlayControl->HandleTrackbar(at);
            EXPECT_LE(std::abs(BestMatch(PlayControl->Panel9->CurrentImage(), frames) - FrameAt(at)), 1) << at;
        }
    }
}

// Overwrites every data packet of a recording with bytes that are no packets; its header (and so
// its row in the list, with its date and length) stays whole.
void DamageData(const QString& path) {
    // The first data byte is the 64-bit little-endian value at byte 16 plus 50. The end is a count
    // read 40 bytes after that value, times 3200, and is capped at the file size.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray b = f.readAll();
    auto le64 = [&](int at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
        return v;
    };
    const int dataAt = int(le64(16)) + 50;
    const int end = std::min<qsizetype>(b.size(), dataAt + qsizetype(le64(int(le64(16)) + 40)) * 3200);
    // At least one whole 3200-byte span has to be overwritten for the data to be damaged.
    ASSERT_GT(end, dataAt + 3200);
    // A fixed seed makes the junk bytes the same on every run.
    QRandomGenerator junk(37);
    for (int i = dataAt; i < end; ++i) b[i] = char(junk.bounded(256));
    ASSERT_TRUE(f.seek(0));
    ASSERT_EQ(f.write(b), b.size());
}

// Any pixel with a gray level above 24 counts as not black, which allows for slight noise in a
// cleared area.
bool AllBlack(const QImage& img) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qGray(img.pixel(x, y)) > 24) return false;
    return true;
}

// The graph, the speed figure and the time display of the window as a person reads them.
struct Panes {
    int speedRuns, gPoints;
    QString speed, time;
};
Panes PanesNow() {
    // The number of speed runs and G points, with the speed and time labels, read as shown.
    TGraphControl* g = MainForm->Graph();
    return {int(g->SpeedPoints().size()), g->GPointCount(), g->IdxSpeedVal->text(), MainForm->LabelPlayTime->text()};
}

// A recording whose header reads well but whose data cannot be decoded, cued after a playing
// one: the picture area is cleared, the time display and the graph show nothing of the other
// recording, and the user is told once that it cannot be played, the log saying why.
TEST_F(RealPlayer, ARecordingThatCannotBeDecodedShowsNothingOfTheOneBefore) {
    const QString good = card.data + "/00/FILE00001.ASF", bad = card.data + "/00/FILE00002.ASF";
    vt::MakeRecording(good, vt::FileTime(2025, 1, 31, 10, 0, 0), 4);
    vt::MakeRecording(bad, vt::FileTime(2025, 1, 31, 10, 1, 0), 4);
    DamageData(bad);
    // The log has to be installed before the viewer starts so that the reason for the failure is
    // written to Log.log.
    TMyLogModule log(card.viewer);
    MyLogModule = &log;
    viewer = std::make_unique<vt::Viewer>(card.viewer, true);
    ListControl->TimerInitTimer();
    ASSERT_EQ(ListControl->RowCount(), 2);
    // The good recording's telemetry has to be drawn first, so that clearing it afterwards can be
    // checked.
    ASSERT_TRUE(vt::WaitUntil([] { return !MainForm->Graph()->SpeedPoints().empty(); }));
    PlayControl->ImagePlayClick();
    // At least one second is shown, so a picture from the good recording is on screen.
    ASSERT_TRUE(vt::WaitUntil([] { return PanesNow().time.startsWith("00:00:01"); }));
    ASSERT_FALSE(AllBlack(PlayControl->Panel9->CurrentImage()));

    viewer->shown.clear();
    ListControl->ListView1->setCurrentItem(ListControl->ListView1->topLevelItem(1));
    ASSERT_EQ(ListControl->currentRow, 1);
    // The loader's answers to every request so far are in and handled (a late one would draw the
    // other recording's telemetry), and nothing runs that would move the seek bar or the time.
    vt::Drain(PlayControl->LoaderForTest()->WorkerForTest());
    QCoreApplication::processEvents();
    EXPECT_FALSE(PlayControl->TimerSpeed->isActive()) << "the seek bar is not moved";
    EXPECT_EQ(viewer->shown, std::vector<int>({22})) << "told once";
    EXPECT_TRUE(AllBlack(PlayControl->Panel9->CurrentImage())) << "no picture of the other recording";
    const Panes p = PanesNow();
    EXPECT_EQ(p.time, "00:00:00/00:00:00");
    EXPECT_EQ(p.speedRuns, 0);
    EXPECT_EQ(p.gPoints, 0);
    EXPECT_EQ(p.speed, "");
    EXPECT_EQ(MainForm->ImageTrack->ThumbLeft(), 0) << "the seek bar stands";
    EXPECT_FALSE(MainForm->ImageTrack->ThumbEnabled());
    EXPECT_EQ(::Viewer().playState, 0);
    const QString logText = QString::fromUtf8(vt::ReadBytes(card.viewer + "/Icon/Log.log"));
    EXPECT_TRUE(logText.contains("cannot be decoded") && logText.contains("FILE00002.ASF")) << logText;
    if (!qEnvironmentVariableIsEmpty("MARVANE_SCREENSHOT_DIR"))
        MainForm->grab().save(qEnvironmentVariable("MARVANE_SCREENSHOT_DIR") + "/undecodable-after-another.png");
    // The viewer has to go while log still exists: log is local to the test body and is destroyed
    // before TearDown runs.
    viewer.reset();
    MyLogModule = nullptr;
}

// Deleting recordings: when every row goes, and when the cued row goes while another stays, the
// graph's curves, the speed figure, the map's marker and the time display of the deleted
// recording go with it.
TEST(DeletedRecordings, LeaveNothingOfThemOnScreen) {
    struct Case {
        const char* name;
        bool all;
        const char* time;  // the time display afterwards
    };
    // Deleting every row leaves 00:00:00/00:00:00. Deleting only the cued row leaves the 40 s
    // header-only row cued at its start.
    for (const Case c : {Case{"every row", true, "00:00:00/00:00:00"}, Case{"the cued row", false, "00:00:00/00:00:40"}}) {
        SCOPED_TRACE(c.name);
        vt::Card card;
        vt::MakeRecording(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 4);
        vt::WriteHeaderOnly(card.data + "/00/FILE00002.ASF", vt::FileTime(2025, 1, 31, 10, 1, 0), 40ULL * 10000000);
        vt::Viewer viewer(card.viewer);
        QStringList scripts;
        // Records every script sent to the map instead of running it; ready lets scripts be sent
        // without a loaded page.
        MainForm->Map()->ScriptHook = [&](const QString& s) { scripts << s; };
        MainForm->Map()->ready = true;
        ListControl->TimerInitTimer();
        ASSERT_EQ(ListControl->RowCount(), 2);
        ASSERT_TRUE(vt::WaitUntil([] { return MainForm->TimerGps->isActive(); })) << "telemetry in";
        // Moves telemetry to 2500 so that a car marker and a speed are shown before the delete.
        MainForm->GpsTick(2500);
        const Panes before = PanesNow();
        ASSERT_GT(before.speedRuns, 0);
        ASSERT_GT(before.gPoints, 0);
        ASSERT_FALSE(before.speed.isEmpty());
        ASSERT_EQ(before.time, "00:00:00/00:00:03");
        ASSERT_TRUE(scripts.join(' ').contains("CarMarker("));
        const QString shots = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
        const QString shot = shots + "/deleted-" + QString(c.all ? "every-row" : "cued-row");
        if (!shots.isEmpty()) MainForm->grab().save(shot + "-before.png");

        // Only scripts sent from the delete onward are checked.
        scripts.clear();
        ListControl->SetRowChecked(0, true);
        if (c.all) ListControl->SetRowChecked(1, true);
        ListControl->DeleteCheckedFiles();
        // The loader's answers to every request so far are in and handled: a late one would draw
        // the deleted recording's telemetry again.
        vt::Drain(PlayControl->LoaderForTest()->WorkerForTest());
        QCoreApplication::processEvents();
        ASSERT_EQ(ListControl->RowCount(), c.all ? 0 : 1);
        const Panes after = PanesNow();
        EXPECT_EQ(after.speedRuns, 0);
        EXPECT_EQ(after.gPoints, 0);
        EXPECT_EQ(after.speed, "");
        EXPECT_EQ(after.time, c.time);
        EXPECT_TRUE(scripts.contains("ClearCarTrace()")) << scripts.join(", ");
        EXPECT_FALSE(scripts.join(' ').contains("CarMarker(")) << scripts.join(", ");
        if (c.all) {
            EXPECT_FALSE(MainForm->TimerGps->isActive()) << "no GPS tick without a recording";
        }
        if (!shots.isEmpty()) MainForm->grab().save(shot + "-after.png");
    }
}

// Uses the layer directly, without a viewer. Foreign bytes and a missing path both give
// kPlayNoSource, and data with no picture gives kPlayNoPicture. No source is left after any of
// these failures, while the packaged placeholder still renders and has a length.
TEST(RealLayer, ForeignMissingAndUndecodableFilesLeaveNoSource) {
    QTemporaryDir dir;
    vt::WriteBytes(dir.filePath("x.asf"), QByteArray(5000, 'x'));
    FfmpegPlayback layer(std::make_unique<QtAudioOutput>());
    EXPECT_EQ(layer.Render(dir.filePath("x.asf")), kPlayNoSource);
    EXPECT_EQ(layer.Render(dir.filePath("none.asf")), kPlayNoSource);
    EXPECT_FALSE(layer.HasSource());
    // A whole header before data that holds no picture.
    vt::MakeRecording(dir.filePath("damaged.asf"), vt::FileTime(2025, 1, 31, 10, 0, 0), 2);
    DamageData(dir.filePath("damaged.asf"));
    EXPECT_EQ(layer.Render(dir.filePath("damaged.asf")), kPlayNoPicture);
    EXPECT_FALSE(layer.HasSource());
    EXPECT_EQ(layer.Render(vt::PackagedPlaceholder()), kPlayOk);
    int64_t d = 0;
    EXPECT_TRUE(layer.GetDuration(d));
    EXPECT_GT(d, 0);
}

}  // namespace
