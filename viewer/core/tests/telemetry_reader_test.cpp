// The telemetry walker on recordings made by the recorder's writer: the golden recording's lists,
// the same payloads as ffprobe sees them, the record rules and the failure codes.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_module.h"
#include "recording_header.h"
#include "telemetry_fixture.h"
#include "telemetry_reader.h"
#include "test_files.h"
#include "viewer_common.h"
#include "viewer_wait.h"

namespace {

// Reads the little-endian 32-bit value whose low byte is at `at`: bytes 10 27 00 00 give 0x2710,
// that is 10000. The caller keeps at + 3 inside `b`, as nothing here checks it.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One expected G-sensor record: the time the walker gives it and the three axes, each compared
// with EXPECT_FLOAT_EQ by ExpectG.
struct G {
    int32_t time;
    float gx, gy, gz;
};
// One expected GPS record. Latitude and longitude are numbers here because the walker keeps them
// as text, which ExpectGps turns back with std::stod and compares within 1e-12; speed stays text
// and must match exactly.
struct Gps {
    int32_t time;
    double latitude, longitude;
    std::string speed;
    float course;
};

// The golden recording's records: the identity record, the malformed G-sensor record, the fix
// with status V and the object over 1024 bytes leave nothing.
const std::vector<G> kGoldenG = {{0, -0.063f, 1.008f, -8.064f},
                                 {10, 0.0f, 8.001f, 0.063f},
                                 {40, -1.008f, -0.126f, 0.126f},
                                 {90, 2.016f, -2.016f, 8.001f},
                                 {100, 0.063f, -8.001f, 4.032f}};
// The second fix lies south and west, so both degrees come out negative; its speed text is "0" and
// its course 0.
const std::vector<Gps> kGoldenGps = {{33, 48.1173, 11.516666666666667, "41.4848", 84.4f},
                                     {66, -33.858333333333333, -151.21, "0", 0.0f}};

// The count is checked with ASSERT first so the loop never indexes past the list; a failed ASSERT
// returns from this helper only, and the calling test carries on.
void ExpectG(const TAsfFileInfo& info, const std::vector<G>& want) {
    ASSERT_EQ(info.gSensorList.Count(), int(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const TGSensorInfo& g = *info.gSensorList.Items(int(i));
        EXPECT_EQ(g.time, want[i].time) << "G-sensor record " << i;
        EXPECT_FLOAT_EQ(g.gx, want[i].gx) << "at " << g.time;
        EXPECT_FLOAT_EQ(g.gy, want[i].gy) << "at " << g.time;
        EXPECT_FLOAT_EQ(g.gz, want[i].gz) << "at " << g.time;
    }
}

// Same shape as ExpectG; the stored degrees are read back with std::stod, which throws on text
// that is not a number rather than failing an expectation.
void ExpectGps(const TAsfFileInfo& info, const std::vector<Gps>& want) {
    ASSERT_EQ(info.gpsList.Count(), int(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const TGpsInfo& g = *info.gpsList.Items(int(i));
        EXPECT_EQ(g.time, want[i].time) << "GPS record " << i;
        EXPECT_NEAR(std::stod(g.latitude), want[i].latitude, 1e-12) << "at " << g.time;
        EXPECT_NEAR(std::stod(g.longitude), want[i].longitude, 1e-12) << "at " << g.time;
        EXPECT_EQ(g.speed, want[i].speed) << "at " << g.time;
        EXPECT_FLOAT_EQ(g.course, want[i].course) << "at " << g.time;
    }
}

// Shares one written golden recording across the suite and gives each test its own temporary
// folder, so the files a test writes vanish with it.
class TelemetryFiles : public ::testing::Test {
protected:
    // Written once for the whole suite; tests only read it and copy it before changing bytes, so
    // one case's damage cannot reach the next.
    static void SetUpTestSuite() { golden_ = new tfx::Written(tfx::Write(tfx::Golden())); }
    static void TearDownTestSuite() {
        delete golden_;
        golden_ = nullptr;
    }
    // The recording as the writer leaves it once closed; golden_->open holds the form that was
    // never closed.
    const std::vector<uint8_t>& Golden() const { return golden_->closed; }
    // Writes `bytes` and walks them.
    int Load(const std::vector<uint8_t>& bytes, TAsfFileInfo& info, const char* name = "rec.asf") {
        // The file name is the caller's choice so LogLines can look for this path in the log.
        const std::string path = dir_.filePath(name).toStdString();
        EXPECT_TRUE(tfx::WriteFile(path, bytes));
        // A fresh walker per call, so no state of one load reaches the next.
        TGetGPSFromASF walker;
        return walker.LoadFile(QString::fromStdString(path), info);
    }
    // The header object's size sits at byte 16 (its low 32 bits are enough here); the data object
    // follows it, and the data object's own fixed header is 50 bytes long, so packets begin 50
    // bytes further on.
    size_t DataStart() const { return size_t(Le32(Golden(), 16)) + 50; }
    // Packets have a fixed length of 3200 bytes; packet 2, for example, starts at DataStart() +
    // 6400.
    size_t PacketAt(size_t k) const { return DataStart() + 3200 * k; }

    QTemporaryDir dir_;
    static tfx::Written* golden_;
};
tfx::Written* TelemetryFiles::golden_ = nullptr;

TEST_F(TelemetryFiles, GoldenRecordingGivesExactlyItsRecords) {
    const std::vector<uint8_t>& file = Golden();
    ASSERT_FALSE(file.empty());
    // The layout the recording is meant to have: four packets; the sentence cut after its first
    // 30 bytes at the end of packet 0; packet 3 a single payload with its long padding.
    ASSERT_EQ(Le32(file, DataStart() - 50 + 40), 4u);
    const std::string bytes(file.begin(), file.end());
    const std::string gps = tfx::kGoldenSplitGps;
    // Found nowhere whole, the sentence must be split across packets, which is the case the walker
    // has to join.
    EXPECT_EQ(bytes.find(gps), std::string::npos);
    EXPECT_EQ(bytes.compare(PacketAt(1) - tfx::kGoldenSplitHead, tfx::kGoldenSplitHead, gps, 0, tfx::kGoldenSplitHead),
              0);
    const size_t last = PacketAt(3);
    // Byte 3 of a packet holds the length type flags: bit 0 marks multiple payloads, and bits 3
    // and 4 equal to 0x10 say the padding length is a WORD.
    EXPECT_EQ(file[last + 3] & 1, 0) << "the last packet holds a single payload";
    ASSERT_EQ(file[last + 3] & 0x18, 0x10) << "a WORD padding length";
    // That WORD sits at bytes 5 and 6, little-endian; at least 3000 of the packet's 3200 bytes are
    // padding.
    EXPECT_GE(file[last + 5] | file[last + 6] << 8, 3000);

    TAsfFileInfo info;
    EXPECT_EQ(Load(file, info), kGpsLoadOk);
    ExpectG(info, kGoldenG);
    ExpectGps(info, kGoldenGps);
    ASSERT_EQ(info.gpsList.Count(), 2);
    // Degrees are kept as text with at most 15 significant digits: 01131.000 is 11 degrees plus 31
    // minutes, 11.51666..., given as "11.5166666666667".
    EXPECT_EQ(info.gpsList.Items(0)->latitude, "48.1173");
    EXPECT_EQ(info.gpsList.Items(0)->longitude, "11.5166666666667");
}

// ffprobe's view of the telemetry stream: every object, whole, with its time. Our walker's lists
// must be what those payloads parse to, so that writer and walker cannot share a misreading.
TEST_F(TelemetryFiles, PayloadsMatchFfprobe) {
    // The build gives ffprobe's path; when it gives none the test is skipped, not failed.
    const QString ffprobe = QString::fromUtf8(MARVANE_TEST_FFPROBE);
    if (ffprobe.isEmpty()) GTEST_SKIP() << "no ffprobe";
    const QString path = dir_.filePath("golden.asf");
    ASSERT_TRUE(tfx::WriteFile(path.toStdString(), Golden()));
    QProcess p;
    // Stream 2 is the telemetry stream, the one whose objects the loop below keeps from
    // tfx::Golden(); -show_data adds each packet's bytes as a hex dump.
    p.start(ffprobe, {"-v", "error", "-select_streams", "2", "-show_packets", "-show_data", "-of", "json", path});
    ASSERT_TRUE(p.waitForFinished(vt::kHangLimitMs));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Output that is not JSON gives an empty array, which then fails the count check below.
    const QJsonArray packets = QJsonDocument::fromJson(p.readAllStandardOutput()).object()["packets"].toArray();

    std::vector<tfx::Object> want;
    for (const tfx::Object& o : tfx::Golden())
        if (o.streamIndex == 2) want.push_back(o);
    // ffprobe must see one packet per telemetry object the writer was given, so an object split
    // across data packets comes back whole.
    ASSERT_EQ(packets.size(), qsizetype(want.size()));

    TGetGPSFromASF parser;
    TAsfFileInfo fromFfprobe;
    for (qsizetype i = 0; i < packets.size(); ++i) {
        const QJsonObject pk = packets[i].toObject();
        // "00000000: 2447 5058 2c46 462c 2447 592c 3130 2c24  $GX,FF,$GY,10,$" lines
        QByteArray hex;
        // Each dump line starts with a 10-character offset column; the next 40 characters hold the
        // hex groups, whose spaces are dropped before decoding.
        for (const QString& line : pk["data"].toString().split('\n', Qt::SkipEmptyParts))
            hex += line.mid(10, 40).remove(' ').toLatin1();
        const QByteArray data = QByteArray::fromHex(hex);
        EXPECT_EQ(data.toStdString(), want[size_t(i)].data) << "object " << i;
        EXPECT_EQ(pk["pts"].toInt(), int(want[size_t(i)].pts)) << "object " << i;
        // Payloads longer than the record capacity are not parsed, matching the walker, which
        // keeps nothing for the object over 1024 bytes.
        if (data.size() <= TGetGPSFromASF::kRecordCapacity)
            parser.ParseToGpsInfo(data.constData(), int(data.size()), fromFfprobe, pk["pts"].toInt());
    }
    TAsfFileInfo walked;
    ASSERT_EQ(Load(Golden(), walked), kGpsLoadOk);
    ExpectG(walked, kGoldenG);
    ExpectGps(walked, kGoldenGps);
    // The lists parsed from ffprobe's payloads and the lists the walker built must agree entry by
    // entry in time and value.
    ASSERT_EQ(fromFfprobe.gSensorList.Count(), walked.gSensorList.Count());
    for (int i = 0; i < walked.gSensorList.Count(); ++i) {
        EXPECT_EQ(fromFfprobe.gSensorList.Items(i)->time, walked.gSensorList.Items(i)->time);
        EXPECT_EQ(fromFfprobe.gSensorList.Items(i)->gz, walked.gSensorList.Items(i)->gz);
    }
    ASSERT_EQ(fromFfprobe.gpsList.Count(), walked.gpsList.Count());
    for (int i = 0; i < walked.gpsList.Count(); ++i) {
        EXPECT_EQ(fromFfprobe.gpsList.Items(i)->time, walked.gpsList.Items(i)->time);
        EXPECT_EQ(fromFfprobe.gpsList.Items(i)->latitude, walked.gpsList.Items(i)->latitude);
    }
}

TEST_F(TelemetryFiles, FailureCodes) {
    using Mutate = std::function<void(std::vector<uint8_t>&)>;
    // Where packets 2 and 3 start; the cases below damage those two packets.
    const size_t p2 = PacketAt(2), p3 = PacketAt(3);
    // Byte offsets of the header object's size field and of the data object's total packet count
    // and data size, each a little-endian field.
    const size_t headerSizeAt = 16, totalPacketsAt = DataStart() - 50 + 40, dataSizeAt = DataStart() - 50 + 16;
    // A copy of packet 3 after it: packet 3 is no longer the last one held.
    auto packet3Twice = [&](std::vector<uint8_t>& b) {
        // Inserts a copy of the 3200 bytes of packet 3 right after it, then raises the packet
        // count by one and the data size by 3200 so the header agrees with the longer data.
        b.insert(b.begin() + long(p3 + 3200), b.begin() + long(p3), b.begin() + long(p3 + 3200));
        PutLe32(b, totalPacketsAt, Le32(b, totalPacketsAt) + 1);
        PutLe32(b, dataSizeAt, Le32(b, dataSizeAt) + 3200);
    };
    struct Case {
        const char* name;
        Mutate mutate;
        int code;
        int gSensors, gps;  // records kept
    };
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, kGpsLoadOk, 5, 2},
        // What the file holds is walked: a copy cut short, counts beyond the data.
        {"truncated in packet 2", [&](std::vector<uint8_t>& b) { b.resize(p2 + 100); }, kGpsLoadOk, 3, 2},
        {"more packets counted than written",
         [&](std::vector<uint8_t>& b) { b.resize(p3 + 3200); PutLe32(b, totalPacketsAt, 5); }, kGpsLoadOk, 5, 2},
        {"Simple Index and zeros behind the count",
         [&](std::vector<uint8_t>& b) {
             // Checks that the byte after the last packet is what this case expects there, so the
             // appended zeros lie behind a following object and not among the packets.
             ASSERT_EQ(b[p3 + 3200], 0x90);
             PutLe32(b, totalPacketsAt, 5);
             PutLe32(b, dataSizeAt, 0);
             b.resize(b.size() + 3200, 0);
         },
         kGpsLoadOk, 5, 2},
        {"packet count 2^64-1",
         [&](std::vector<uint8_t>& b) {
             // Both halves of the 64-bit packet count become all ones; the walker still answers Ok
             // with every record, so it stops at the end of the bytes held, not at the count.
             PutLe32(b, totalPacketsAt, ~0u);
             PutLe32(b, totalPacketsAt + 4, ~0u);
         },
         kGpsLoadOk, 5, 2},
        {"opaque data bit", [&](std::vector<uint8_t>& b) { b[p2] = 0x92; }, kGpsLoadOpaqueData, 3, 2},
        {"error-correction length type", [&](std::vector<uint8_t>& b) { b[p2] = 0xA2; }, kGpsLoadEcLengthType, 3, 2},
        {"error-correction length 3", [&](std::vector<uint8_t>& b) { b[p2] = 0x83; }, kGpsLoadEcData, 3, 2},
        {"first error-correction byte", [&](std::vector<uint8_t>& b) { b[p2 + 1] = 1; }, kGpsLoadEcData, 3, 2},
        {"header size negative", [&](std::vector<uint8_t>& b) { PutLe32(b, headerSizeAt, 0xFFFFFFF0u); },
         kGpsLoadBadLayout, 0, 0},
        {"header size below its own header", [&](std::vector<uint8_t>& b) { PutLe32(b, headerSizeAt, 12); },
         kGpsLoadBadLayout, 0, 0},
        {"header size past the end", [&](std::vector<uint8_t>& b) { PutLe32(b, headerSizeAt, 0x7FFFFFF0u); },
         kGpsLoadShortRead, 0, 0},
        {"padding longer than the packet",
         [&](std::vector<uint8_t>& b) {
             // With packet 3 copied after itself it is no longer the last packet, and a padding
             // length of 0x0FA0 (4000) beyond its 3200 bytes is a layout fault; the records of
             // packets 0 to 2 stay.
             packet3Twice(b);
             b[p3 + 5] = 0xA0;
             b[p3 + 6] = 0x0F;
         },
         kGpsLoadBadLayout, 4, 2},
        {"last packet no packet",
         [&](std::vector<uint8_t>& b) {
             // The same padding on the last packet is no error: the walker takes that packet for
             // no packet, keeps what packets 0 to 2 gave and answers Ok.
             b[p3 + 5] = 0xA0;
             b[p3 + 6] = 0x0F;
         },
         kGpsLoadOk, 4, 2},
        {"payload length past the packet",
         [&](std::vector<uint8_t>& b) {
             // packet 0: 12 header bytes, then the identity payload's 15 bytes before its length
             ASSERT_EQ(b[PacketAt(0) + 3] & 1, 1);
             // The payload length becomes 0xFFFF, past the 3200-byte packet, so the walk fails in
             // packet 0 and keeps nothing.
             b[PacketAt(0) + 27] = 0xFF;
             b[PacketAt(0) + 28] = 0xFF;
         },
         kGpsLoadBadLayout, 0, 0},
        {"payload count past the packet",
         [&](std::vector<uint8_t>& b) { b[p2 + 11] = uint8_t((b[p2 + 11] & 0xC0) | 0x3F); }, kGpsLoadBadLayout, 4,
         2},
        {"replicated data past the packet",
         [&](std::vector<uint8_t>& b) { b[p3 + 13 + 6] = 0xFF; }, kGpsLoadBadLayout, 4, 2},
        {"never closed", [&](std::vector<uint8_t>& b) { b = golden_->open; }, kGpsLoadOk, 4, 2},
        {"never closed, a packet half written",
         [&](std::vector<uint8_t>& b) {
             // The writer's output for a recording never closed; it loads Ok with four G-sensor
             // records, one fewer than the closed form.
             b = golden_->open;
             // 1700 more bytes of 0x82, less than a packet, change neither the code nor the
             // records.
             b.resize(b.size() + 1700, 0x82);
         },
         kGpsLoadOk, 4, 2},
    };
    // Each case damages its own copy of the golden bytes and checks both the code and how many
    // records were kept before the failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Golden();
        c.mutate(bytes);
        TAsfFileInfo info;
        EXPECT_EQ(Load(bytes, info), c.code);
        EXPECT_EQ(info.gSensorList.Count(), c.gSensors);
        EXPECT_EQ(info.gpsList.Count(), c.gps);
    }
    {
        SCOPED_TRACE("missing file");
        TAsfFileInfo info;
        TGetGPSFromASF walker;
        // A path that does not exist fails at open, before any record is read.
        EXPECT_EQ(walker.LoadFile(dir_.filePath("none.asf"), info), kGpsLoadOpenFailed);
    }
    {
        SCOPED_TRACE("misuse");
        TGetGPSFromASF walker;
        // Read and Seek on a walker never opened give kGpsLoadNotOpen.
        EXPECT_EQ(walker.Read(10), kGpsLoadNotOpen);
        EXPECT_EQ(walker.Seek(0), kGpsLoadNotOpen);
        ASSERT_TRUE(tfx::WriteFile(dir_.filePath("a.asf").toStdString(), Golden()));
        // The text from the CR on is not part of the path, so the file opens.
        EXPECT_EQ(walker.Open(dir_.filePath("a.asf") + "\r\nrest"), kGpsLoadOk) << "cut before the CR";
        // A zero-byte read gives kGpsLoadNotOpen even on an open walker.
        EXPECT_EQ(walker.Read(0), kGpsLoadNotOpen);
        // A second Open on a walker already open is refused with the same code.
        EXPECT_EQ(walker.Open(dir_.filePath("a.asf")), kGpsLoadNotOpen);
    }
}

// The length the list and the player take from a recording's last packets is the Play Duration
// the writer gives a recording it closed (the greatest time it wrote), for recordings laid out as
// the recorder lays them out; one never closed has the same length.
TEST_F(TelemetryFiles, TheLengthHeldIsTheWritersPlayDuration) {
    // Recordings of 1, 6 and 61 seconds, each checked in its closed and its never-closed form.
    for (int seconds : {1, 6, 61}) {
        SCOPED_TRACE(seconds);
        const tfx::Written w = tfx::Write(tfx::LongRecording(seconds));
        for (const std::vector<uint8_t>* bytes : {&w.closed, &w.open}) {
            // Serves ExamineRecording from memory: nothing from the end on, and a short count when
            // a read runs over the tail.
            const ReadAt read = [bytes](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
                if (offset >= bytes->size()) return 0;
                const size_t n = std::min<size_t>(size, size_t(bytes->size() - offset));
                std::memcpy(buffer, bytes->data() + offset, n);
                return n;
            };
            const std::optional<RecordingHeader> h = ExamineRecording(read, bytes->size());
            ASSERT_TRUE(h.has_value());
            uint64_t written = 0;
            // Play Duration is a 64-bit little-endian field at byte 94 of the closed file; it is
            // taken from the closed form even when the open form is examined, so both must give
            // the writer's closed value.
            for (int i = 0; i < 8; ++i) written |= uint64_t(w.closed[94 + size_t(i)]) << (8 * i);
            // Units are 100 ns: a 6-second recording holds more than 5 × 10,000,000.
            EXPECT_GT(written, uint64_t(seconds - 1) * 10000000);
            EXPECT_EQ(h->playDuration, written);
        }
    }
}

// A failed walk leaves one Debug line naming the file and the code; a malformed record one
// Error line.
TEST_F(TelemetryFiles, LogLines) {
    // The log is written to Icon/Log.log under the viewer folder, so a temporary viewer folder
    // with an Icon folder is made first.
    QTemporaryDir viewer;
    QDir().mkpath(viewer.filePath("Icon"));
    SetViewerFolder(viewer.path());
    std::vector<uint8_t> bytes = Golden();
    // Setting the opaque data bit of packet 2 makes the load fail, which the Debug line must
    // report.
    bytes[PacketAt(2)] = 0x92;
    const QString path = dir_.filePath("cut.asf");
    {
        TMyLogModule log(viewer.path());
        // The global log module points at this local log only for the load and is cleared before
        // the log is closed and destroyed at the end of the block.
        MyLogModule = &log;
        TAsfFileInfo info;
        EXPECT_EQ(Load(bytes, info, "cut.asf"), kGpsLoadOpaqueData);
        MyLogModule = nullptr;
        // Closed before the file is read back below.
        log.CloseLog();
    }
    QFile file(viewer.filePath("Icon/Log.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string text = file.readAll().toStdString();
    // The Debug line carries the full path and the walker's numeric code, ended by CR LF.
    EXPECT_NE(text.find(" [Debug]  <GPS> File:" + path.toStdString() + " Error:12\r\n"), std::string::npos) << text;
    // This Error line comes from the golden recording's malformed G-sensor record, whose axis text
    // is not hexadecimal.
    EXPECT_NE(text.find("TGetGPSFromASF::ParseToGpsInfo ERROR:'ZZ' is not a valid integer value"), std::string::npos)
        << text;
}

// ---- one record ------------------------------------------------------------------------------

struct ParseCase {
    const char* text;
    bool result;
    int gps, gSensors;  // records made
};

// Each case uses a fresh parser and record and time 7; the result says whether the text was taken,
// the counts how many records it made.
TEST(TelemetryRecord, ParseTable) {
    const ParseCase cases[] = {
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r", true, 1, 0},
        {"$GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r", false, 0, 0},
        {"$GPRMC,,V,,,,,,,,,", false, 0, 0},
        {"$GPRMC,1,A,2,N", false, 0, 0},                                // five fields
        {"$GPRMC,123519,A,4807.038,N,01131.000,E", false, 0, 0},        // seven
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4", false, 0, 0},  // eight
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4", true, 1, 0},
        {"$GPRMC,123519,A,4807.038,,01131.000,E,022.4,084.4,230394", false, 0, 0},  // no N/S
        {"$GPRMC,123519,A,4807.038,N,01131.000,,022.4,084.4,230394", false, 0, 0},  // no E/W
        {"$GPRMC,123519,A,48O7.038,N,01131.000,E,022.4,084.4,230394", false, 0, 0},  // not a number
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,fast,084.4,230394", false, 0, 0},
        {"$GPRMC,123519,A,inf,N,01131.000,E,022.4,084.4,230394", false, 0, 0},
        {"$GX,FF,$GY,10,$GZ,80\r\n", true, 0, 1},
        {"$GX,ZZ,$GY,10,$GZ,80\r\n", false, 0, 0},
        {"$GX,FF,$GY,10,$GZ\r\n", false, 0, 0},
        {"$GX,FF,$GY,,$GZ,80\r\n", false, 0, 0},
        {"$ID1,12345678,$ID2,23456789,$ID3,34567890,$ID4,45678901", true, 0, 0},
        {"hello", false, 0, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        TGetGPSFromASF parser;
        TAsfFileInfo info;
        // For RMC sentences, status V, fewer than nine fields, a missing hemisphere or a degree or
        // speed field that is not a finite number gives false; the identity record gives true but
        // no record.
        EXPECT_EQ(parser.ParseToGpsInfo(c.text, int(std::strlen(c.text)), info, 7), c.result);
        EXPECT_EQ(info.gpsList.Count(), c.gps);
        EXPECT_EQ(info.gSensorList.Count(), c.gSensors);
    }
}

TEST(TelemetryRecord, Values) {
    TGetGPSFromASF parser;
    TAsfFileInfo info;
    // Every record parsed here gets time 1234.
    auto parse = [&](const std::string& s) { return parser.ParseToGpsInfo(s.data(), int(s.size()), info, 1234); };
    const std::string base = "$GPRMC,123519,A,4807.038,N,01131.000,E,";
    // 4807.038 N is 48 degrees plus 7.038 minutes, 48 + 0.1173 = 48.1173; speed 022.4 knots times
    // 1.852 gives "41.4848".
    ASSERT_TRUE(parse(base + "022.4,084.4,230394,003.1,W*6A\r"));
    // Empty speed and course fields are accepted: speed stays empty text and course 0.
    ASSERT_TRUE(parse("$GPRMC,123519,A,4807.038,S,01131.000,W,,,230394,,\r"));
    ASSERT_TRUE(parse(base + "0,0,230394"));
    ASSERT_TRUE(parse(base + "0.0,359.9,230394"));
    // Axes are signed hexadecimal bytes times 0.063: FF is -1, giving -0.063; 10 is 16, giving
    // 1.008; 80 is -128, giving -8.064.
    ASSERT_TRUE(parse("$GX,FF,$GY,10,$GZ,80\r\n"));
    // 7f is 127, giving 8.001; only the low byte of 1FF counts, so it reads as FF, -0.063.
    ASSERT_TRUE(parse("$GX,7f,$GY,1FF,$GZ,0\r\n"));
    ASSERT_EQ(info.gpsList.Count(), 4);
    const TGpsInfo& a = *info.gpsList.Items(0);
    EXPECT_EQ(a.time, 1234);
    EXPECT_EQ(a.latitude, "48.1173");
    EXPECT_EQ(a.longitude, "11.5166666666667");
    EXPECT_EQ(a.speed, "41.4848");
    EXPECT_FLOAT_EQ(a.course, 84.4f);
    const TGpsInfo& sw = *info.gpsList.Items(1);
    EXPECT_EQ(sw.latitude, "-48.1173");
    EXPECT_EQ(sw.longitude, "-11.5166666666667");
    EXPECT_EQ(sw.speed, "");
    EXPECT_EQ(sw.course, 0.0f);
    EXPECT_EQ(info.gpsList.Items(2)->speed, "");
    EXPECT_EQ(info.gpsList.Items(3)->speed, "0");
    EXPECT_FLOAT_EQ(info.gpsList.Items(3)->course, 359.9f);
    ASSERT_EQ(info.gSensorList.Count(), 2);
    const TGSensorInfo& g = *info.gSensorList.Items(0);
    EXPECT_FLOAT_EQ(g.gx, -0.063f);
    EXPECT_FLOAT_EQ(g.gy, 1.008f);
    EXPECT_FLOAT_EQ(g.gz, -8.064f);
    EXPECT_FLOAT_EQ(info.gSensorList.Items(1)->gx, 127 * 0.063f);
    EXPECT_FLOAT_EQ(info.gSensorList.Items(1)->gy, -0.063f) << "the low byte of 1FF";
    EXPECT_FLOAT_EQ(info.gSensorList.Items(1)->gz, 0.0f);
}

TEST(TelemetryRecord, CommaTextAndNumberText) {
    using V = std::vector<std::string>;
    // Splits exactly `n` bytes, or the whole C string when no length is given.
    auto split = [](const char* s, int n = -1) { return SplitCommaText(s, n < 0 ? int(std::strlen(s)) : n); };
    EXPECT_EQ(split("a,b,,c"), (V{"a", "b", "", "c"}));
    // Blanks, tabs and line ends also separate fields, and runs of them give no empty fields.
    EXPECT_EQ(split("  a b\tc\r\n"), (V{"a", "b", "c"}));
    // Inside quotes a comma is text and a doubled quote is one quote.
    EXPECT_EQ(split("a,\"b,\"\"c\",d"), (V{"a", "b,\"c", "d"}));
    EXPECT_EQ(split("a,"), (V{"a", ""}));
    // A trailing comma yields an empty last field, unless only a line end follows it.
    EXPECT_EQ(split("a,\r"), (V{"a"}));
    EXPECT_EQ(split(",a"), (V{"", "a"}));
    // A zero byte ends the text even within the given length.
    EXPECT_EQ(split("a,b\0c,d", 7), (V{"a", "b"}));
    EXPECT_EQ(split("a,bcd", 3), (V{"a", "b"})) << "exactly the given bytes";
    // An unclosed quote keeps the text after it.
    EXPECT_EQ(split("\"open", 5), (V{"open"}));

    // Gives at most 15 significant digits and switches to exponent form below 0.0001 and for large
    // values, with an upper-case E and no plus sign or leading zeros: 0.00001 is "1E-5".
    EXPECT_EQ(FloatToStrGeneral(0.0L), "0");
    EXPECT_EQ(FloatToStrGeneral(-0.5L), "-0.5");
    EXPECT_EQ(FloatToStrGeneral(0.0001L), "0.0001");
    EXPECT_EQ(FloatToStrGeneral(0.00001L), "1E-5");
    EXPECT_EQ(FloatToStrGeneral(1e20L), "1E20");
    EXPECT_EQ(FloatToStrGeneral(2.0L / 3.0L), "0.666666666666667");
}

}  // namespace
