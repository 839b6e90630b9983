// The viewer's first list load (scan, progress window, sort, rows) of a card of 10,000 recordings
// beside a plain loop that reads the same files' headers (walk the folders, open, read the first
// 134 bytes, close): the floor that any list load of these files has to pay. Runs are
// interleaved in pairs, the order alternating, and the median of the pairs' ratios is printed;
// nothing passes or fails on time.
//
//   list_load_bench [--files N] [--pairs P] [--tiny]
// --tiny: 200 recordings and one pair, a smoke test that checks the list shows every recording.
#include "bench_util.h"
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
#include "list_control.h"
#include "recording_header.h"
#include "viewer_common.h"

namespace {

void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A closed one-minute recording as the list sees it: header object with the File Properties,
// data object, and the packets the duration needs (zero-filled, sparse).
bool WriteRecording(const QString& path, uint64_t creation) {
    static const uint8_t header[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static const uint8_t props[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    static const uint8_t data[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    const uint64_t duration = 60ULL * 10000000, packet = 3200, packets = 1;
    const uint64_t dataSize = kDataObjectHeadBytes + packets * packet;
    std::vector<uint8_t> b(kRecordingHeadBytes + kDataObjectHeadBytes, 0);
    std::memcpy(b.data(), header, 16);
    Put(b, 16, kRecordingHeadBytes, 8);
    Put(b, 24, 1, 4);
    b[28] = 1;
    b[29] = 2;
    std::memcpy(b.data() + 30, props, 16);
    Put(b, 46, 104, 8);
    Put(b, 70, kRecordingHeadBytes + dataSize, 8);
    Put(b, 78, creation, 8);
    Put(b, 86, packets, 8);
    Put(b, 94, duration, 8);
    Put(b, 102, duration, 8);
    Put(b, 122, packet, 4);
    Put(b, 126, packet, 4);
    std::memcpy(b.data() + kRecordingHeadBytes, data, 16);
    Put(b, kRecordingHeadBytes + 16, dataSize, 8);
    Put(b, kRecordingHeadBytes + 40, packets, 8);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    if (f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size())) != qint64(b.size())) return false;
    return f.resize(qint64(kRecordingHeadBytes + dataSize));
}

// The floor: every file's first bytes, read with plain calls.
int ReadHeaders(const std::string& dataFolder) {
    int n = 0;
    char buf[kRecordingHeadBytes];
    for (const auto& e : std::filesystem::recursive_directory_iterator(dataFolder)) {
        if (!e.is_regular_file()) continue;
        FILE* f = std::fopen(e.path().c_str(), "rb");
        if (!f) continue;
        if (std::fread(buf, 1, sizeof buf, f) == sizeof buf) ++n;
        std::fclose(f);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000, pairs = 7;
    bool tiny = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tiny") {
            tiny = true;
            files = 200;
            pairs = 1;
        } else if (a == "--files" && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else if (a == "--pairs" && i + 1 < argc) {
            pairs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: list_load_bench [--files N] [--pairs P] [--tiny]\n");
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir card;
    const QString data = card.filePath("DATA"), viewer = card.filePath("Viewer");
    QDir().mkpath(viewer + "/Icon");
    const uint64_t start = 133800000000000000ULL;  // 2025
    for (int i = 0; i < files; ++i) {
        const QString folder = data + QString::asprintf("/%02d", i / 100);
        if (i % 100 == 0) QDir().mkpath(folder);
        if (!WriteRecording(folder + QString::asprintf("/FILE%05d.ASF", i + 1), start + uint64_t(i) * 600000000ULL)) {
            std::fprintf(stderr, "cannot write the recordings\n");
            return 1;
        }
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
    std::printf("list load of %d recordings: median %.1f ms; plain header-read loop: median %.1f ms\n", files,
                Median(listTimes), Median(floorTimes));
    std::printf("list load / header-read loop: median ratio %.2f over %d interleaved pairs%s\n", Median(ratios),
                pairs, tiny ? " (tiny: a smoke run, not a measurement)" : "");
    return 0;
}
