// What a user of the viewer waits for on a card of 10,000 recordings laid out as the recorder
// makes them (1,000 to a folder, the folder named by the number's first two digits), the one
// cued first a real recording with its telemetry:
// - viewer start: the viewer started as a whole process (this program with --viewer-start,
//   set up as the viewer's main sets itself up) until its list is painted and the first
//   recording is cued (its telemetry loaded), beside a plain small process that reads the same
//   files' headers (header_read_floor: walk the folders, open, read the first 134 bytes,
//   close), the floor any list of these files pays; both warm (files in the page cache) and cold (caches
//   dropped before each run, which needs root; otherwise said skipped);
// - the list load alone (scan, progress window, sort, rows; ListRefresh) in process beside the
//   same header-read loop in process, warm.
// Runs come in pairs whose order alternates; medians of wall and CPU time and of the pairs'
// ratios are printed. Nothing passes or fails on time.
//
//   list_load_bench [--files N] [--pairs P] [--tiny]
// --tiny: 200 recordings and one pair, a smoke test that checks the list shows every recording.
#include "bench_util.h"
#include "bench_recording.h"
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "forms.h"
#include "graph_control.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "map_control.h"
#include "play_control.h"
#include "recording_header.h"
#include "telemetry_fixture.h"
#include "view_settings.h"
#include "viewer_common.h"
#include "viewer_start.h"

#include <clocale>
#include <unistd.h>

namespace {

// The floor: every file's first bytes, read with plain calls.
int ReadHeaders(const std::string& dataFolder) { return ReadFileHeads(dataFolder, kRecordingHeadBytes); }

// The card: `files` recordings, 1,000 to a folder, a minute apart; the oldest one, which the
// list shows first and cues, a real recording (the recorder's own writer, real pictures and
// telemetry). False when it cannot be written.
bool MakeCard(const QString& card, int files) {
    const QString data = card + "/DATA", viewer = card + "/Viewer";
    QDir().mkpath(viewer + "/Icon");
    // The viewer folder as the recorder unpacks it: the player checks itself on its placeholder.
    QDir().mkpath(viewer + "/FFDShow");
    if (!QFile::copy(BENCH_VIEWER_PACKAGE "/FFDShow/DummyFile.ASF", viewer + "/FFDShow/DummyFile.ASF")) return false;
    const uint64_t start = 133800000000000000ULL;  // 2025
    for (int i = 0; i < files; ++i) {
        const QString folder = data + QString::asprintf("/%02d", i / 1000);
        if (i % 1000 == 0) QDir().mkpath(folder);
        const uint64_t created = start + uint64_t(i) * 600000000ULL;
        if (!WriteBenchRecording(folder + QString::asprintf("/FILE%05d.ASF", i), created)) {
            return false;
        }
    }
    // Real pictures (ffmpeg's test source, coded as the recorder codes them) in place of the
    // fixture's filler video, so that the player can cue it.
    const std::string h264 = (card + "/pictures.h264").toStdString();
    if (RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15", "-frames:v",
                    "900", "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline", "-bf", "0", "-g", "15",
                    "-sc_threshold", "0", "-b:v", "400k", "-x264-params", "aud=1:repeat-headers=1", "-pix_fmt",
                    "yuv420p", "-f", "h264", h264})
            .status != 0) {
        return false;
    }
    const std::vector<uint8_t> stream = ReadBytes(h264);
    std::remove(h264.c_str());
    std::vector<size_t> units;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9)
            units.push_back(i);
    }
    units.push_back(stream.size());
    std::vector<tfx::Object> objects = tfx::LongRecording(60);
    size_t k = 0;
    for (tfx::Object& o : objects) {
        if (o.streamIndex != 0 || k + 1 >= units.size()) continue;
        o.data.assign(reinterpret_cast<const char*>(stream.data() + units[k]), units[k + 1] - units[k]);
        o.key = uint8_t(k % 15 == 0);
        ++k;
    }
    tfx::Written real = tfx::Write(objects);
    const int first = 0;  // the list shows the oldest first and cues it
    const QString path = data + QString::asprintf("/%02d/FILE%05d.ASF", first / 1000, first);
    // Its creation time (File Properties, 24 bytes after the object's size) the oldest's.
    static const uint8_t props[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    auto at = std::search(real.closed.begin(), real.closed.end(), props, props + 16);
    if (at == real.closed.end() || at + 56 > real.closed.end()) return false;
    PutLe(real.closed, size_t(at - real.closed.begin()) + 48, start + uint64_t(first) * 600000000ULL, 8);
    return tfx::WriteFile(path.toStdString(), real.closed);
}

// --viewer-start: the viewer set up as its main sets itself up, on the card's viewer folder,
// until the list is painted and the first recording cued; prints the milliseconds from here
// to the list loaded and to the cue, then ends at once.
int ViewerStartProcess(int argc, char** argv, const QString& card) {
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    SetViewerFolder(card + "/Viewer");
    MyLogModule = new TMyLogModule(Viewer().viewerFolder);
    if (!CreateViewerForms() || !Viewer().accessGranted) _exit(4);  // the card's viewer asks no password
    PlayControl->show();
    ListControl->show();
    double listed = -1;
    QObject::connect(ListControl, &TListControl::ListLoaded, [&] {
        // The rows painted: the list's window drawn now rather than at the next turn.
        ListControl->repaint();
        listed = double(clock.nsecsElapsed()) / 1e6;
    });
    QObject::connect(PlayControl, &TPlayControl::TelemetryLoaded, [&] {
        const double cued = double(clock.nsecsElapsed()) / 1e6;
        std::printf("%.1f %.1f %d\n", listed, cued, ListControl->RowCount());
        std::fflush(stdout);
        _exit(listed >= 0 ? 0 : 1);
    });
    QTimer::singleShot(60000, [] { _exit(3); });
    return app.exec();
}

bool DropCaches() {
    ::sync();
    FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("3", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--viewer-start") == 0) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return ViewerStartProcess(argc, argv, QString::fromLocal8Bit(argv[2]));
    }
    CardBenchSize size{10000, 7};
    if (!ParseCardBenchSize(argc, argv, "list_load_bench", 200, &size)) return 2;
    const int files = size.files, pairs = size.pairs;
    const bool tiny = size.tiny;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir card;
    const QString data = card.filePath("DATA"), viewer = card.filePath("Viewer");
    if (!MakeCard(card.path(), files)) {
        std::fprintf(stderr, "cannot write the recordings or the viewer folder\n");
        return 1;
    }

    // Viewer start to the list painted and the first recording cued, as whole processes.
    const std::string self = SelfPath(), cardPath = card.path().toStdString();
    const std::string floorTool = self.substr(0, self.rfind('/') + 1) + "header_read_floor";
    const std::string out = card.filePath("viewer-start.txt").toStdString();
    int rc = 0;
    for (const bool cold : {false, true}) {
        if (cold && tiny) {
            std::printf("viewer start, cold cache: skipped in the smoke run\n");
            continue;
        }
        if (cold && !DropCaches()) {
            std::printf("viewer start, cold cache: skipped (dropping the caches needs root)\n");
            continue;
        }
        std::vector<double> listMs, cueMs;
        auto start = [&] {
            if (cold) DropCaches();
            const ProcCost c = RunProcess({self, "--viewer-start", cardPath}, out, out + ".err");
            double l = 0, q = 0;
            int rows = 0;
            if (FILE* f = std::fopen(out.c_str(), "r")) {
                if (std::fscanf(f, "%lf %lf %d", &l, &q, &rows) != 3) rows = -1;
                std::fclose(f);
            }
            listMs.push_back(l);
            cueMs.push_back(q);
            if (rows != files) {
                std::fprintf(stderr, "the viewer listed %d of %d recordings (exit %d)\n", rows, files, c.status);
                if (FILE* e = std::fopen((out + ".err").c_str(), "r")) {
                    char line[512];
                    while (std::fgets(line, sizeof line, e)) std::fputs(line, stderr);
                    std::fclose(e);
                }
                ProcCost failed = c;
                failed.status = 1;
                return failed;
            }
            return c;
        };
        auto floor = [&] {
            if (cold) DropCaches();
            return RunProcess({floorTool, data.toStdString(), std::to_string(kRecordingHeadBytes)});
        };
        const PairedCosts p = RunPairs(pairs, start, floor);
        if (!p.failed.empty()) {
            std::fprintf(stderr, "a run of %s failed\n", p.failed.c_str());
            return 1;
        }
        std::printf("viewer start to list painted and first recording cued, %d recordings, %s cache:\n", files,
                    cold ? "cold" : "warm");
        PrintPairs(stdout, "viewer start vs header-read floor", "floor", p);
        std::printf("  %-34s inside the viewer: list loaded at %.0f ms, first recording cued at %.0f ms (medians)\n",
                    "", Median(listMs), Median(cueMs));
    }

    SetViewerFolder(viewer);
    Viewer().accessGranted = true;
    TProgForm progress;
    TListControl list;
    list.TimerInit->stop();
    list.resize(348, 425);
    list.show();

    std::vector<double> ratios, listTimes, floorTimes;
    for (int p = 0; p < pairs; ++p) {
        double tList = 0, tFloor = 0;
        for (int k = 0; k < 2; ++k) {
            const bool doList = (k == 0) == (p % 2 == 0);
            QElapsedTimer t;
            t.start();
            if (doList) {
                list.ListRefresh(list.listFolder);
                tList = double(t.nsecsElapsed()) / 1e6;
                if (list.RowCount() != files) {
                    std::fprintf(stderr, "the list shows %d rows of %d recordings\n", list.RowCount(), files);
                    return 1;
                }
            } else {
                const int n = ReadHeaders(data.toStdString());
                tFloor = double(t.nsecsElapsed()) / 1e6;
                if (n != files) {
                    std::fprintf(stderr, "the header loop read %d of %d files\n", n, files);
                    return 1;
                }
            }
        }
        listTimes.push_back(tList);
        floorTimes.push_back(tFloor);
        ratios.push_back(tList / std::max(tFloor, 1e-3));
    }
    std::printf("list load alone (ListRefresh, in process, warm) of %d recordings: median %.1f ms; plain "
                "header-read loop: median %.1f ms\n", files, Median(listTimes), Median(floorTimes));
    std::printf("  list load / header-read loop: median ratio %.2f over %d alternating pairs%s\n", Median(ratios),
                pairs, tiny ? " (tiny: a smoke run, not a measurement)" : "");
    return rc;
}
