// The recordings the viewer's benchmarks put on a card: closed one-minute recordings as the list
// sees them (header object with the File Properties, data object, one packet sent at the minute's
// end).
#ifndef KAVRI_BENCH_RECORDING_H
#define KAVRI_BENCH_RECORDING_H

#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recording_header.h"

inline void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A closed one-minute recording created at `creation` (FILETIME); false when it cannot be written.
inline bool WriteBenchRecording(const QString& path, uint64_t creation) {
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
    PutLe(b, 16, kRecordingHeadBytes, 8);
    PutLe(b, 24, 1, 4);
    b[28] = 1;
    b[29] = 2;
    std::memcpy(b.data() + 30, props, 16);
    PutLe(b, 46, 104, 8);
    PutLe(b, 70, kRecordingHeadBytes + dataSize, 8);
    PutLe(b, 78, creation, 8);
    PutLe(b, 86, packets, 8);
    PutLe(b, 94, duration, 8);
    PutLe(b, 102, duration, 8);
    PutLe(b, 122, packet, 4);
    PutLe(b, 126, packet, 4);
    std::memcpy(b.data() + kRecordingHeadBytes, data, 16);
    PutLe(b, kRecordingHeadBytes + 16, dataSize, 8);
    PutLe(b, kRecordingHeadBytes + 40, packets, 8);
    // The packet: error correction data, a padding length word (all of the packet after its
    // header), the send time (the minute's end) and a duration of 0.
    b.resize(kRecordingHeadBytes + dataSize, 0);
    const size_t p = kRecordingHeadBytes + kDataObjectHeadBytes;
    const uint8_t head[5] = {0x82, 0x00, 0x00, 0x10, 0x5D};
    std::memcpy(b.data() + p, head, sizeof head);
    PutLe(b, p + 5, packet - 13, 2);
    PutLe(b, p + 7, duration / 10000, 4);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    return f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size())) == qint64(b.size());
}

// The size of a viewer benchmark's card: --files N recordings, --pairs P timed pairs, or --tiny
// (`tinyFiles` recordings and one pair: a smoke run). False, with the usage printed, on anything
// else.
struct CardBenchSize {
    int files;
    int pairs;
    bool tiny = false;
};
inline bool ParseCardBenchSize(int argc, char** argv, const char* name, int tinyFiles, CardBenchSize* size) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tiny") {
            size->tiny = true;
            size->files = tinyFiles;
            size->pairs = 1;
        } else if (a == "--files" && i + 1 < argc) {
            size->files = std::atoi(argv[++i]);
        } else if (a == "--pairs" && i + 1 < argc) {
            size->pairs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--files N] [--pairs P] [--tiny]\n", name);
            return false;
        }
    }
    return true;
}

#endif
