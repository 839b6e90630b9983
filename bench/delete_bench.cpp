// Deleting checked recordings from the viewer's list, beside what a user would otherwise do:
// `rm` of the same files. A card of N recordings (1,000 to a folder, as the recorder lays them
// out) is listed, every row checked, and the list's delete (confirmed, with its progress
// window) removes them all; the peer is one `rm -f` process given the same N paths (its time
// includes starting it). Each run starts from a freshly written card, listed and checked (not
// timed). Runs come in pairs whose order alternates; medians of the wall time, the time per
// file and the pairs' ratios are printed. Nothing passes or fails on time.
//
//   delete_bench [--files N] [--pairs P] [--tiny]
// --tiny: 100 recordings and one pair, a smoke test that checks every file is gone.
#include "bench_recording.h"
#include "bench_util.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "forms.h"
#include "list_control.h"
#include "ui_seams.h"
#include "viewer_common.h"

namespace {

// The card's recordings, written afresh; their paths, or nothing when one cannot be written.
std::vector<std::string> WriteRecordings(const QString& data, int files) {
    std::vector<std::string> paths;
    const uint64_t start = 133800000000000000ULL;  // 2025
    for (int i = 0; i < files; ++i) {
        const QString folder = data + QString::asprintf("/%02d", i / 1000);
        if (i % 1000 == 0) QDir().mkpath(folder);
        const QString path = folder + QString::asprintf("/FILE%05d.ASF", i);
        if (!WriteBenchRecording(path, start + uint64_t(i) * 600000000ULL)) return {};
        paths.push_back(path.toStdString());
    }
    return paths;
}

int FilesLeft(const QString& data) {
    int n = 0;
    for (const QString& sub : QDir(data).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        n += int(QDir(data + "/" + sub).entryList(QDir::Files).size());
    return n;
}

// The list refilled from the card and every row checked (not timed), then its delete timed:
// milliseconds, or -1 when rows or files were left.
double ListDelete(TListControl& list, const QString& data, int files) {
    list.ListRefresh(list.listFolder);
    if (list.RowCount() != files) {
        std::fprintf(stderr, "the list shows %d rows of %d recordings\n", list.RowCount(), files);
        return -1;
    }
    for (int r = 0; r < list.RowCount(); ++r) list.SetRowChecked(r, true);
    QElapsedTimer t;
    t.start();
    list.DeleteCheckedFiles();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (list.RowCount() != 0 || FilesLeft(data) != 0) {
        std::fprintf(stderr, "after the delete: %d rows, %d files left\n", list.RowCount(), FilesLeft(data));
        return -1;
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    CardBenchSize size{2000, 5};
    if (!ParseCardBenchSize(argc, argv, "delete_bench", 100, &size)) return 2;
    const int files = size.files, pairs = size.pairs;
    const bool tiny = size.tiny;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");

    QTemporaryDir card;
    const QString data = card.filePath("DATA"), viewer = card.filePath("Viewer");
    QDir().mkpath(viewer + "/Icon");
    QDir().mkpath(viewer + "/FFDShow");
    QDir().mkpath(data);
    SetViewerFolder(viewer);
    Viewer().accessGranted = true;
    MessageResponder() = [](int, const QString&) { return 1; };  // "はい" to the confirmation
    TSDDlg dialog;
    TProgForm progress;
    TListControl list;
    list.TimerInit->stop();
    list.resize(348, 425);
    list.show();

    std::vector<double> ours, peer, ratios;
    for (int p = 0; p < pairs; ++p) {
        double tOurs = 0, tPeer = 0;
        for (int k = 0; k < 2; ++k) {
            const bool doOurs = (k == 0) == (p % 2 == 0);
            const std::vector<std::string> paths = WriteRecordings(data, files);
            if (int(paths.size()) != files) {
                std::fprintf(stderr, "cannot write the recordings\n");
                return 1;
            }
            if (doOurs) {
                tOurs = ListDelete(list, data, files);
                if (tOurs < 0) return 1;
            } else {
                std::vector<std::string> args = {"rm", "-f"};
                args.insert(args.end(), paths.begin(), paths.end());
                const ProcCost c = RunProcess(args);
                tPeer = c.wall * 1000;
                if (c.status != 0 || FilesLeft(data) != 0) {
                    std::fprintf(stderr, "rm left files (exit %d)\n", c.status);
                    return 1;
                }
            }
        }
        ours.push_back(tOurs);
        peer.push_back(tPeer);
        ratios.push_back(tOurs / std::max(tPeer, 1e-3));
    }
    std::printf(
        "delete of %d checked recordings: list (confirmed, progress window) median %.1f ms "
        "(%.3f ms a file); rm -f of the same files: median %.1f ms (%.3f ms a file)\n",
        files, Median(ours), Median(ours) / files, Median(peer), Median(peer) / files);
    std::printf("  list / rm: median ratio %.2f over %d alternating pairs%s\n", Median(ratios), pairs,
                tiny ? " (tiny: a smoke run, not a measurement)" : "");

    MessageResponder() = nullptr;
    return 0;
}
