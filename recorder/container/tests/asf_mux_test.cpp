// The writer, checked through an independent reading of its output (asf_packet_checker).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "asf_mux.h"
#include "asf_packet_checker.h"
#include "asf_test_support.h"

using namespace asftest;

namespace {

struct Obj {
    uint32_t stream;
    uint32_t size;
    uint32_t pts;
    bool key;
};

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        MemFiles().clear();
        NextFileFaults() = MemFile{};
        FailNextOpen() = false;
        ResetAlloc();
    }
    void TearDown() override { EXPECT_EQ(Alloc().live, 0) << "writer leaked blocks"; }

    // Content of object i: distinct bytes, so that a misplaced piece shows.
    static std::vector<uint8_t> Content(size_t i, uint32_t size) {
        std::vector<uint8_t> v(size);
        for (uint32_t k = 0; k < size; ++k) v[k] = uint8_t(i * 31 + k * 7 + (k >> 8));
        return v;
    }

    struct Written {
        std::vector<uint8_t> file;
        CheckedFile cf;
        std::map<int, std::vector<ReassembledObject>> objects;
        std::vector<std::string> reassemblyErrors;
        std::vector<size_t> packetsAfter;  // packets on disk after each WriteData
    };

    Written Write(const std::vector<Obj>& objs, RecordingSetup* setup = nullptr) {
        RecordingSetup local("rec.asf");
        RecordingSetup& s = setup ? *setup : local;
        ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
        EXPECT_NE(ctx, nullptr);
        Written w;
        if (!ctx) return w;
        const MemFile& mf = MemFiles()[s.fileName];
        for (size_t i = 0; i < objs.size(); ++i) {
            std::vector<uint8_t> data = Content(i, objs[i].size);
            ASF_MUX_DATA_INFO info{uint8_t(objs[i].key ? 1 : 0), objs[i].pts};
            EXPECT_EQ(ASF_Mux_WriteData(ctx, objs[i].stream, data.data(), objs[i].size, &info), ASF_MUX_OK);
            std::memset(data.data(), 0xEE, data.size());  // the caller reuses its buffer at once
            w.packetsAfter.push_back(mf.bytes.size() > 1084 ? (mf.bytes.size() - 1084) / kPacketSize : 0);
        }
        EXPECT_EQ(ASF_Mux_Close(ctx), ASF_MUX_OK);
        w.file = mf.bytes;
        w.cf = CheckAsf(w.file);
        w.objects = Reassemble(w.file, w.cf, &w.reassemblyErrors);
        return w;
    }

    static void ExpectObjectsIntact(const Written& w, const std::vector<Obj>& objs) {
        EXPECT_TRUE(w.cf.errors.empty()) << ::testing::PrintToString(w.cf.errors);
        EXPECT_TRUE(w.reassemblyErrors.empty()) << ::testing::PrintToString(w.reassemblyErrors);
        std::map<int, size_t> next;
        for (size_t i = 0; i < objs.size(); ++i) {
            int stream = int(objs[i].stream) + 1;
            size_t k = next[stream]++;
            auto it = w.objects.find(stream);
            ASSERT_TRUE(it != w.objects.end() && k < it->second.size()) << "object " << i << " missing";
            const ReassembledObject& o = it->second[k];
            EXPECT_EQ(o.pts, objs[i].pts) << "object " << i;
            EXPECT_EQ(o.key, objs[i].key) << "object " << i;
            EXPECT_EQ(o.bytes, Content(i, objs[i].size)) << "object " << i;
        }
        for (const auto& [stream, list] : w.objects) EXPECT_EQ(list.size(), next[stream]) << "stream " << stream;
    }
};

// ---- the header ----------------------------------------------------------------------------

TEST_F(MuxTest, HeaderOfARecordingHasTheFixedLayout) {
    Written w = Write({});
    ASSERT_EQ(w.file.size(), 1084u);  // header 1034 + Data Object 50, no packet, no index
    EXPECT_TRUE(w.cf.errors.empty()) << ::testing::PrintToString(w.cf.errors);

    struct Expect {
        size_t at;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Expect> table = {
        // Header Object: GUID, size 1034, 6 children, reserved 1 and 2
        {0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C,
             0x0A, 0x04, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1, 2}},
        // File Properties at 30, size 104; File Size 1084 at 70 after close
        {30, {0xA1, 0xDC, 0xAB, 0x8C}}, {46, {104, 0, 0, 0, 0, 0, 0, 0}}, {70, {0x3C, 0x04, 0, 0, 0, 0, 0, 0}},
        // Creation Date at 78 as given; flags 0; packet size 3200 twice; bit rate 2000000+32000
        {78, {0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01}},
        {118, {0, 0, 0, 0, 0x80, 0x0C, 0, 0, 0x80, 0x0C, 0, 0}},
        {130, {0x80, 0x01, 0x1F, 0x00}},
        // Header Extension at 134: size 440, reserved GUID, 6, data size 394
        {134, {0xB5, 0x03, 0xBF, 0x5F}}, {150, {0xB8, 0x01, 0, 0, 0, 0, 0, 0}}, {158, {0x11, 0xD2, 0xD3, 0xAB}},
        {174, {6, 0, 0x8A, 0x01, 0, 0}},
        // Metadata at 180: size 130, 4 records; first record stream 1 "IsVBR" BOOL 1
        {180, {0xEA, 0xCB, 0xF8, 0xC5}}, {196, {130, 0, 0, 0, 0, 0, 0, 0, 4, 0}},
        {206, {0, 0, 1, 0, 12, 0, 2, 0, 2, 0, 0, 0, 'I', 0, 's', 0, 'V', 0, 'B', 0, 'R', 0, 0, 0, 1, 0}},
        // Extended Stream Properties of streams 1, 2, 3 at 310, 398, 486: 88 bytes each
        {310, {0xCB, 0xA5, 0xE6, 0x14}}, {326, {88, 0, 0, 0, 0, 0, 0, 0}},
        {350, {0x80, 0x84, 0x1E, 0x00, 0xE8, 0x03, 0, 0}},  // 2000000 bit/s, buffer 1000
        {378, {2, 0, 0, 0, 1, 0, 0, 0}},                    // seekable; stream 1, language 0
        {386, {0x15, 0x16, 0x05, 0, 0, 0, 0, 0}},           // 333333 (30 fps)
        {398 + 72, {2, 0}}, {486 + 72, {3, 0}},
        // Stream Properties at 574 (video, 129), 703 (audio, 104), 807 (binary, 143)
        {574, {0x91, 0x07, 0xDC, 0xB7}}, {590, {129, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xEF, 0x19, 0xBC}},
        {638, {51, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {652, {0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0, 2, 40, 0, 40, 0, 0, 0}},
        {675, {1, 0, 16, 0, 'H', '2', '6', '4', 0x00, 0x10, 0x0E, 0x00}},
        {703 + 16, {104, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x9E, 0x69, 0xF8}},
        {703 + 40, {0x50, 0xCD, 0xC3, 0xBF}},  // Audio Spread
        {703 + 64, {18, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0, 0}},
        {703 + 78, {0x45, 0, 1, 0, 0x40, 0x1F, 0, 0, 0xA0, 0x0F, 0, 0, 1, 0, 4, 0, 0, 0,
                    0x01, 0x90, 0x01, 0x90, 0x01, 0x01, 0x00, 0x00}},
        {807 + 16, {143, 0, 0, 0, 0, 0, 0, 0, 0xE2, 0x65, 0xFB, 0x3A}},
        {807 + 64, {65, 0, 0, 0, 0, 0, 0, 0, 3, 0}},
        {807 + 78, {0xE2, 0x65, 0xFB, 0x3A}}, {807 + 138, {1, 0, 0, 0, 0}},
        // Codec List at 950: size 84, 3 entries
        {950, {0x40, 0x52, 0xD1, 0x86}}, {966, {84, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x52, 0xD1, 0x86}},
        {990, {3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 0, 'H', '2', '6', '4', 2, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0x45, 0,
               3, 0, 1, 0, 0, 0, 0, 0, 4, 0, 'I', '4', '2', '0'}},
        // Data Object at 1034: size 50, zero File ID, 0 packets, reserved 0x0101
        {1034, {0x36, 0x26, 0xB2, 0x75}}, {1050, {50, 0, 0, 0, 0, 0, 0, 0}},
        {1074, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
    };
    for (const Expect& e : table) {
        ASSERT_LE(e.at + e.bytes.size(), w.file.size());
        std::vector<uint8_t> got(w.file.begin() + long(e.at), w.file.begin() + long(e.at + e.bytes.size()));
        EXPECT_EQ(got, e.bytes) << "at file offset " << e.at;
    }
    std::vector<size_t> childOffsets;
    for (const auto& c : w.cf.headerChildren) childOffsets.push_back(c.pos);
    EXPECT_EQ(childOffsets, (std::vector<size_t>{30, 134, 574, 703, 807, 950}));
    EXPECT_EQ(w.cf.playDuration, 0u);
    EXPECT_FALSE(w.cf.hasIndex);
}

TEST_F(MuxTest, OpenFileKeepsClosingFieldsZeroAndWholePacketsOnDisk) {
    RecordingSetup s("open.asf");
    ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> frame(8000, 0x5A);
    ASF_MUX_DATA_INFO info{1, 40};
    ASSERT_EQ(ASF_Mux_WriteData(ctx, ASF_MUX_STREAM_VIDEO, frame.data(), uint32_t(frame.size()), &info), 0);
    std::vector<uint8_t> onDisk = MemFiles()["open.asf"].bytes;  // what a power cut would leave
    ASSERT_EQ(ASF_Mux_Close(ctx), ASF_MUX_OK);

    ASSERT_EQ(onDisk.size(), 1084u + 2 * kPacketSize);
    CheckedFile cf = CheckAsf(onDisk, false);
    EXPECT_TRUE(cf.errors.empty()) << ::testing::PrintToString(cf.errors);
    EXPECT_EQ(cf.fileSize, 0u);
    EXPECT_EQ(cf.packetsCount, 0u);
    EXPECT_EQ(cf.playDuration, 0u);
    EXPECT_EQ(cf.totalPackets, 0u);
    EXPECT_EQ(cf.dataSize, 0u);
    EXPECT_EQ(cf.espStart[1], 0u);
    EXPECT_EQ(cf.espEnd[1], 0u);
    EXPECT_EQ(cf.packets.size(), 2u);
}

// ---- the packetiser --------------------------------------------------------------------------

TEST_F(MuxTest, OneSmallObjectGivesOnePaddedPacket) {
    Written w = Write({{ASF_MUX_STREAM_BINARY, 100, 7, false}});
    ExpectObjectsIntact(w, {{ASF_MUX_STREAM_BINARY, 100, 7, false}});
    ASSERT_EQ(w.cf.packets.size(), 1u);
    const CheckedPacket& p = w.cf.packets[0];
    EXPECT_EQ(p.lengthTypeFlags, 0x10);  // single payload, WORD padding length
    EXPECT_EQ(p.paddingLength, 3072u);   // 3200 - 11 - 15 - 100 - 2
    ASSERT_EQ(p.payloads.size(), 1u);
    EXPECT_EQ(p.payloads[0].streamByte, 3);
    EXPECT_EQ(p.payloads[0].length, 100u);
    EXPECT_EQ(w.cf.totalPackets, 1u);
    EXPECT_FALSE(w.cf.hasIndex);
    // Start Time per stream (0 for streams without payloads), End Time the greatest time in all.
    EXPECT_EQ(w.cf.espStart[1], 0u);
    EXPECT_EQ(w.cf.espStart[2], 0u);
    EXPECT_EQ(w.cf.espStart[3], 70000u);
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(w.cf.espEnd[s], 70000u);
    EXPECT_EQ(w.cf.playDuration, 70000u);
    EXPECT_EQ(w.cf.sendDuration, 70000u);
}

TEST_F(MuxTest, AudioBlocksFillAPacketExactlyAndTheRestOpensTheNext) {
    std::vector<Obj> objs;
    for (uint32_t i = 0; i < 22; ++i) objs.push_back({ASF_MUX_STREAM_AUDIO, 132, i * 33, false});
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    // Nothing is written until the 22nd block arrives.
    EXPECT_EQ(w.packetsAfter[20], 0u);
    EXPECT_EQ(w.packetsAfter[21], 1u);
    ASSERT_EQ(w.cf.packets.size(), 2u);
    const CheckedPacket& p0 = w.cf.packets[0];
    EXPECT_EQ(p0.lengthTypeFlags, 0x01);  // multiple payloads, no padding
    ASSERT_EQ(p0.payloads.size(), 22u);
    EXPECT_EQ(p0.payloadCountField, 22u);
    for (int i = 0; i < 21; ++i) EXPECT_EQ(p0.payloads[size_t(i)].length, 132u);
    EXPECT_EQ(p0.payloads[21].length, 42u);
    EXPECT_EQ(p0.sendTime, 0u);
    EXPECT_EQ(p0.duration, 21u * 33);
    const CheckedPacket& p1 = w.cf.packets[1];
    ASSERT_EQ(p1.payloads.size(), 1u);
    EXPECT_EQ(p1.payloads[0].offset, 42u);
    EXPECT_EQ(p1.payloads[0].length, 90u);
    EXPECT_EQ(p1.payloads[0].objectSize, 132u);
}

TEST_F(MuxTest, LargeKeyFrameSpreadsOverPacketsAndIsIndexed) {
    std::vector<Obj> objs = {{ASF_MUX_STREAM_AUDIO, 132, 0, false},
                             {ASF_MUX_STREAM_AUDIO, 132, 33, false},
                             {ASF_MUX_STREAM_VIDEO, 10000, 40, true},
                             {ASF_MUX_STREAM_AUDIO, 136, 66, false},
                             {ASF_MUX_STREAM_VIDEO, 1500, 2100, false}};
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    // 10000 bytes: 3200-11-15-132-20-132-17 = 2873 in packet 0, then 3174 per full packet.
    ASSERT_GE(w.cf.packets.size(), 4u);
    const CheckedPacket& p0 = w.cf.packets[0];
    ASSERT_EQ(p0.payloads.size(), 3u);
    EXPECT_EQ(p0.payloads[2].streamByte, 0x81);
    EXPECT_EQ(p0.payloads[2].length, 2873u);
    EXPECT_EQ(p0.paddingLength, 0u);
    for (int k = 1; k <= 2; ++k) {
        const CheckedPacket& p = w.cf.packets[size_t(k)];
        ASSERT_EQ(p.payloads.size(), 1u);
        EXPECT_EQ(p.payloads[0].length, 3174u);
        EXPECT_EQ(p.payloads[0].offset, 2873u + 3174u * uint32_t(k - 1));
        EXPECT_EQ(p.lengthTypeFlags, 0x00);
    }
    // The last 779 bytes waited for the next objects and open packet 3.
    EXPECT_EQ(w.cf.packets[3].payloads[0].offset, 9221u);
    EXPECT_EQ(w.cf.packets[3].payloads[0].length, 779u);
    // Index: video up to 2100 ms, 1 s interval: 2 entries, both the key frame in packets 0..3.
    ASSERT_TRUE(w.cf.hasIndex);
    EXPECT_EQ(w.cf.indexInterval, 10000000u);
    ASSERT_EQ(w.cf.index.size(), 2u);
    for (const auto& e : w.cf.index) {
        EXPECT_EQ(e.packetNumber, 0u);
        EXPECT_EQ(e.packetCount, 4u);
    }
    EXPECT_EQ(w.cf.indexMaxPacketCount, 4u);
}

TEST_F(MuxTest, PieceLeavingOneFreeByteIsShortened) {
    // 3200 - 11 - 15 = 3174 bytes fit a single payload; 3173 would leave one byte free.
    std::vector<Obj> objs = {{ASF_MUX_STREAM_VIDEO, 3173, 0, false}, {ASF_MUX_STREAM_VIDEO, 50, 33, false}};
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    ASSERT_GE(w.cf.packets.size(), 2u);
    const CheckedPacket& p0 = w.cf.packets[0];
    ASSERT_EQ(p0.payloads.size(), 1u);
    EXPECT_EQ(p0.payloads[0].length, 3172u);
    EXPECT_EQ(p0.lengthTypeFlags, 0x08);  // BYTE padding length of 1
    EXPECT_EQ(p0.paddingLength, 1u);
    EXPECT_EQ(w.cf.packets[1].payloads[0].offset, 3172u);
    EXPECT_EQ(w.cf.packets[1].payloads[0].length, 1u);
}

TEST_F(MuxTest, OneByteObjectNeverBecomesAnEmptyPayload) {
    // After two payloads of 3135 bytes in all exactly 19 bytes are free: a further 1-byte object
    // would get a 0-byte piece under the one-free-byte rule; it opens the next packet instead.
    std::vector<Obj> objs = {{ASF_MUX_STREAM_VIDEO, 3000, 0, false},
                             {ASF_MUX_STREAM_BINARY, 135, 0, false},
                             {ASF_MUX_STREAM_BINARY, 1, 10, false},
                             {ASF_MUX_STREAM_BINARY, 20, 20, false}};
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    ASSERT_EQ(w.cf.packets.size(), 2u);
    EXPECT_EQ(w.cf.packets[0].payloads.size(), 2u);
    EXPECT_EQ(w.cf.packets[0].paddingLength, 18u);
    EXPECT_EQ(w.cf.packets[1].payloads[0].length, 1u);
}

TEST_F(MuxTest, TelemetryBurstKeepsToSixtyThreePayloadsAPacket) {
    // A video stall queues 100 Hz G-sensor records back to back: far more than 63 fit a packet.
    std::vector<Obj> objs;
    for (uint32_t i = 0; i < 300; ++i) objs.push_back({ASF_MUX_STREAM_BINARY, 22, i * 10, false});
    objs.push_back({ASF_MUX_STREAM_VIDEO, 5000, 3000, true});
    for (uint32_t i = 0; i < 100; ++i) objs.push_back({ASF_MUX_STREAM_BINARY, 1 + i % 3, 3000 + i * 10, false});
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    size_t most = 0;
    for (const auto& p : w.cf.packets) most = std::max(most, p.payloads.size());
    EXPECT_EQ(most, 63u);
}

TEST_F(MuxTest, MediaObjectNumbersCountPerStreamAndWrap) {
    std::vector<Obj> objs;
    for (uint32_t i = 0; i < 600; ++i) objs.push_back({i % 2 ? ASF_MUX_STREAM_AUDIO : ASF_MUX_STREAM_BINARY, 40, i, false});
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);  // also checks the numbers run on, piece by piece
    std::map<int, std::vector<uint32_t>> numbers;
    for (const auto& p : w.cf.packets)
        for (const auto& pl : p.payloads)
            if (pl.offset == 0) numbers[pl.streamByte & 0x7F].push_back(pl.mediaObjectNumber);
    ASSERT_EQ(numbers[2].size(), 300u);
    EXPECT_EQ(numbers[2][0], 0u);
    EXPECT_EQ(numbers[2][255], 255u);
    EXPECT_EQ(numbers[2][256], 0u);
    EXPECT_EQ(numbers[3][299], 299u % 256);
}

TEST_F(MuxTest, RandomStreamsStayWellFormed) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 30; ++round) {
        SetUp();
        std::vector<Obj> objs;
        uint32_t t = 0;
        int n = 50 + int(rng() % 400);
        for (int i = 0; i < n; ++i) {
            uint32_t kind = rng() % 10;
            uint32_t size = kind < 2 ? 1 + rng() % 12000 : kind < 6 ? 1 + rng() % 200 : 1 + rng() % 40;
            uint32_t stream = kind < 2 ? 0 : kind < 6 ? 1 : 2;
            t += rng() % 40;
            objs.push_back({stream, size, t, stream == 0 && rng() % 3 == 0});
        }
        Written w = Write(objs);
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectObjectsIntact(w, objs);
        for (const auto& p : w.cf.packets) {
            // Free space left where no further payload could start: at most 18 bytes in a
            // multiple-payload packet, 20 in a single-payload one; the last packet is padded.
            if (&p == &w.cf.packets.back()) break;
            uint32_t freeBytes = p.paddingLength + ((p.lengthTypeFlags >> 3 & 3) == 1 ? 1 : (p.lengthTypeFlags >> 3 & 3) == 2 ? 2 : 0);
            if (p.payloads.size() == 63) continue;
            EXPECT_LE(freeBytes, p.payloads.size() > 1 ? 18u : 20u);
        }
        TearDown();
    }
}

// ---- closing: header fields and the index ----------------------------------------------------

TEST_F(MuxTest, LongRecordingDurationsDoNotWrap) {
    std::vector<Obj> objs = {{ASF_MUX_STREAM_BINARY, 55, 0, false},
                             {ASF_MUX_STREAM_VIDEO, 900, 120, true},
                             {ASF_MUX_STREAM_AUDIO, 132, 200, false},
                             {ASF_MUX_STREAM_VIDEO, 900, 600000, false}};
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    EXPECT_EQ(w.cf.playDuration, 6000000000ull);
    EXPECT_EQ(w.cf.sendDuration, 6000000000ull);
    EXPECT_EQ(w.cf.espStart[1], 1200000u);
    EXPECT_EQ(w.cf.espStart[2], 2000000u);
    EXPECT_EQ(w.cf.espStart[3], 0u);
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(w.cf.espEnd[s], 6000000000ull);
    EXPECT_EQ(w.cf.fileSize, w.file.size());
    EXPECT_EQ(w.cf.dataSize, 50u + uint64_t(kPacketSize) * w.cf.totalPackets);
    ASSERT_EQ(w.cf.index.size(), 600u);
}

TEST_F(MuxTest, IndexNamesTheLatestStoredKeyFrame) {
    struct Case {
        const char* name;
        uint32_t capacity;
        std::vector<std::pair<uint32_t, bool>> frames;  // pts, key
        std::vector<uint32_t> expectFramePerEntry;      // index into frames, per entry
    };
    const std::vector<Case> cases = {
        {"key frames each second", 1000, {{0, true}, {500, false}, {1000, true}, {1500, false}, {2000, true}, {3400, false}}, {0, 2, 4}},
        {"first key frame late", 1000, {{0, false}, {1500, true}, {2600, false}}, {1, 1}},
        {"table full keeps the last stored", 3, {{0, true}, {1000, true}, {2000, true}, {3000, true}, {4000, true}, {5200, false}}, {0, 1, 2, 2, 2}},
        {"video shorter than the interval", 1000, {{0, true}, {999, false}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        RecordingSetup s("idx.asf");
        s.init.dwMaxNumberOfVideoKeyframes = c.capacity;
        std::vector<Obj> objs;
        for (const auto& [pts, key] : c.frames) objs.push_back({ASF_MUX_STREAM_VIDEO, 4000, pts, key});
        Written w = Write(objs, &s);
        ExpectObjectsIntact(w, objs);
        ASSERT_TRUE(w.cf.hasIndex);
        ASSERT_EQ(w.cf.index.size(), c.expectFramePerEntry.size());
        // Where each frame starts, found independently from the payloads.
        std::map<uint32_t, std::pair<uint32_t, uint16_t>> frameAt;  // pts -> first packet, packet count
        for (size_t k = 0; k < w.cf.packets.size(); ++k)
            for (const auto& pl : w.cf.packets[k].payloads)
                if ((pl.streamByte & 0x7F) == 1) {
                    auto& fa = frameAt[pl.pts];
                    if (pl.offset == 0) fa = {uint32_t(k), 0};
                    fa.second++;
                }
        uint16_t most = 0;
        for (size_t i = 0; i < c.expectFramePerEntry.size(); ++i) {
            uint32_t pts = c.frames[c.expectFramePerEntry[i]].first;
            EXPECT_EQ(w.cf.index[i].packetNumber, frameAt[pts].first) << "entry " << i;
            EXPECT_EQ(w.cf.index[i].packetCount, frameAt[pts].second) << "entry " << i;
        }
        for (size_t i = 0; i < c.frames.size() && i < c.capacity; ++i)
            if (c.frames[i].second) most = std::max(most, frameAt[c.frames[i].first].second);
        EXPECT_EQ(w.cf.indexMaxPacketCount, most);
        TearDown();
    }
}

TEST_F(MuxTest, NoKeyFrameMeansNoIndex) {
    std::vector<Obj> objs = {{ASF_MUX_STREAM_VIDEO, 3000, 0, false}, {ASF_MUX_STREAM_VIDEO, 3000, 5000, false}};
    Written w = Write(objs);
    ExpectObjectsIntact(w, objs);
    EXPECT_FALSE(w.cf.hasIndex);
    EXPECT_EQ(w.cf.fileSize, 1084u + w.cf.totalPackets * kPacketSize);
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(MuxTest, EveryFailedAllocationLeavesNothingBehind) {
    for (long failAt = 0; failAt < 5; ++failAt) {
        SetUp();
        Alloc().failAt = failAt;
        RecordingSetup s("alloc.asf");
        ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
        if (Alloc().calls > failAt) {
            EXPECT_EQ(ctx, nullptr) << "allocation " << failAt;
            EXPECT_EQ(Alloc().live, 0);
            EXPECT_EQ(MemFiles().count("alloc.asf"), 0u) << "no file is created when memory is short";
        }
        if (ctx) {
            EXPECT_EQ(ASF_Mux_Close(ctx), ASF_MUX_OK);
        }
        TearDown();
    }
    // Every block is obtained with the context reason.
    SetUp();
    RecordingSetup s("r.asf");
    ASF_Mux_Close(ASF_Mux_Create(&s.init));
    for (int r : Alloc().reasons) EXPECT_EQ(r, ASF_MUX_MALLOC_REASON_CONTEXT);
}

TEST_F(MuxTest, FailedOpenAndOutOfRangeSetupGiveNull) {
    RecordingSetup s("x.asf");
    FailNextOpen() = true;
    EXPECT_EQ(ASF_Mux_Create(&s.init), nullptr);
    for (uint32_t size : {0u, 47u, 65536u}) {
        RecordingSetup bad("bad.asf");
        bad.init.filePropertiesObject.dwDataPacketSize = size;
        EXPECT_EQ(ASF_Mux_Create(&bad.init), nullptr) << size;
    }
    RecordingSetup bad("bad.asf");
    bad.init.qwIndexEntryTimeInterval = 9999;
    EXPECT_EQ(ASF_Mux_Create(&bad.init), nullptr);
    EXPECT_EQ(Alloc().live, 0);
}

TEST_F(MuxTest, WriteFailuresReachTheCaller) {
    // A card that fills up after `budget` bytes: the header, a packet, the index or the patch.
    std::vector<Obj> objs;
    for (uint32_t i = 0; i < 40; ++i) objs.push_back({i % 4 == 0 ? 0u : 1u, i % 4 == 0 ? 5000u : 132u, i * 33, i % 8 == 0});
    for (int64_t budget : {int64_t(0), int64_t(100), int64_t(1083), int64_t(1084 + 3200 * 2 + 17), int64_t(1084 + 3200 * 10)}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        SetUp();
        NextFileFaults().writeBudget = budget;
        RecordingSetup s("full.asf");
        ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
        if (budget < 1084) {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_FALSE(MemFiles()["full.asf"].open) << "the file is closed again";
            TearDown();
            continue;
        }
        ASSERT_NE(ctx, nullptr);
        bool reported = false;
        for (size_t i = 0; i < objs.size(); ++i) {
            std::vector<uint8_t> data(objs[i].size, uint8_t(i));
            ASF_MUX_DATA_INFO info{uint8_t(objs[i].key), objs[i].pts};
            int r = ASF_Mux_WriteData(ctx, objs[i].stream, data.data(), objs[i].size, &info);
            if (r == ASF_MUX_IO_ERROR) reported = true;
            if (reported) {
                EXPECT_EQ(r, ASF_MUX_IO_ERROR) << "stays failed";
            }
        }
        EXPECT_EQ(ASF_Mux_Close(ctx), ASF_MUX_IO_ERROR);
        EXPECT_FALSE(MemFiles()["full.asf"].open);
        TearDown();
    }
}

// A file the card stops taking is closed as an unfinished recording: its header describes the
// packets the file holds whole (when the card still takes writes over what it holds), no index
// follows, and the close tells where those packets end, for the caller to cut off the rest, and
// whether they hold a whole picture.
// What the file holds is what the size callback tells: a write callback that buffers may have
// lost bytes that earlier writes reported taken.
TEST_F(MuxTest, AFailedFileIsClosedForItsWholePackets) {
    std::vector<Obj> objs;  // pictures of 5000 bytes, every other one a key picture, with sound
    for (uint32_t i = 0; i < 160; ++i) {
        objs.push_back({i % 4 == 0 ? 0u : 1u, i % 4 == 0 ? 5000u : 132u, i * 33, i % 8 == 0});
    }
    struct Case {
        int64_t budget;     // bytes the card takes
        bool header_taken;  // it still takes writes over bytes the file holds
        int64_t held_back;  // bytes taken by earlier writes that are lost at the failure
        bool size_callback;
        uint64_t whole;      // packets the file holds whole
        bool header_filled;  // the header describes them
    };
    auto run = [&](const Case& c, ASF_MUX_CLOSE_INFO* info) {
        SetUp();
        (c.header_taken ? NextFileFaults().sizeLimit : NextFileFaults().writeBudget) = c.budget;
        NextFileFaults().heldBack = c.held_back;
        RecordingSetup s("full.asf");
        if (!c.size_callback) s.init.pCallbackFsize = nullptr;
        ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
        EXPECT_NE(ctx, nullptr);
        for (size_t i = 0; ctx != nullptr && i < objs.size(); ++i) {
            std::vector<uint8_t> data(objs[i].size, uint8_t(i));
            ASF_MUX_DATA_INFO d{uint8_t(objs[i].key), objs[i].pts};
            ASF_Mux_WriteData(ctx, objs[i].stream, data.data(), objs[i].size, &d);
        }
        const int rc = ASF_Mux_Close(ctx, info);
        std::vector<uint8_t> bytes = MemFiles()["full.asf"].bytes;
        TearDown();
        EXPECT_EQ(rc, c.budget < 0 ? ASF_MUX_OK : ASF_MUX_IO_ERROR);
        return bytes;
    };
    ASF_MUX_CLOSE_INFO complete{};
    const std::vector<uint8_t> whole_file = run({-1, true, 0, true, 0, true}, &complete);
    EXPECT_FALSE(complete.bUnfinished);
    EXPECT_TRUE(complete.bWholePicture);
    EXPECT_EQ(complete.qwWholeLength, whole_file.size());
    const uint64_t packets = complete.qwWholePackets;
    ASSERT_GT(packets, 45u);
    const int64_t P = kPacketSize;
    const int64_t data_end = 1084 + P * int64_t(packets);

    const Case cases[] = {
        {1084 + 17, true, 0, true, 0, true},
        {1084 + P + 17, true, 0, true, 1, true},  // a part of the first picture
        {1084 + P * 2 + 17, true, 0, true, 2, true},
        {1084 + P * 3, true, 0, true, 3, true},
        {data_end + 20, true, 0, true, packets, true},  // all packets, not the index
        {1084 + P * 2 + 17, false, 0, true, 2, false},
        {1084 + P * 2 + 17, true, 0, false, 2, true},  // without a size callback: what was taken
        // A buffer's worth lost: the file ends inside the third packet though four were taken.
        {1084 + P * 4 + 17, true, P + 100, true, 2, true},
        {data_end - 30, true, 4096, true, packets - 2, true},
        // More lost than the writer keeps totals for (64 KiB): cut, the header left unfilled.
        {1084 + P * 45 + 17, true, 70000, true, 23, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("budget " + std::to_string(c.budget) + (c.header_taken ? "" : ", header not taken") +
                     ", held back " + std::to_string(c.held_back) + (c.size_callback ? "" : ", no size callback"));
        ASF_MUX_CLOSE_INFO info{};
        const std::vector<uint8_t> bytes = run(c, &info);
        EXPECT_TRUE(info.bUnfinished);
        EXPECT_EQ(info.qwWholePackets, c.whole);
        ASSERT_EQ(info.qwWholeLength, 1084 + kPacketSize * c.whole);
        ASSERT_GE(bytes.size(), info.qwWholeLength);
        const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + int64_t(info.qwWholeLength));
        const CheckedFile cf = CheckAsf(kept, c.header_filled);
        EXPECT_TRUE(cf.errors.empty()) << (cf.errors.empty() ? "" : cf.errors[0]);
        EXPECT_FALSE(cf.hasIndex);
        ASSERT_EQ(cf.packets.size(), c.whole);
        bool picture = false;  // a picture's last piece in the packets kept
        for (const CheckedPacket& p : cf.packets) {
            for (const CheckedPayload& pl : p.payloads) {
                picture |= (pl.streamByte & 0x7F) == 1 && pl.offset + pl.length == pl.objectSize;
            }
        }
        EXPECT_EQ(info.bWholePicture, picture);
        if (c.header_filled) {
            // The header's counts and times are those of the packets kept, as read from them.
            EXPECT_EQ(cf.totalPackets, c.whole);
            uint64_t end = 0;
            std::map<int, uint64_t> first;
            for (const CheckedPacket& p : cf.packets) {
                end = std::max<uint64_t>(end, uint64_t(p.sendTime) + p.duration);
                for (const CheckedPayload& pl : p.payloads) {
                    const int stream = pl.streamByte & 0x7F;
                    if (!first.count(stream) || pl.pts < first[stream]) first[stream] = pl.pts;
                }
            }
            EXPECT_EQ(cf.playDuration, end * 10000);
            EXPECT_EQ(cf.sendDuration, end * 10000);
            for (int stream = 1; stream <= 3; ++stream) {
                EXPECT_EQ(cf.espStart.at(stream), first.count(stream) ? first[stream] * 10000 : 0) << stream;
                EXPECT_EQ(cf.espEnd.at(stream), end * 10000) << stream;
            }
        } else {
            EXPECT_EQ(cf.totalPackets, 0u);  // the zeros of a file never closed
            EXPECT_EQ(cf.playDuration, 0u);
            EXPECT_EQ(cf.fileSize, 0u);
        }
    }
}

TEST_F(MuxTest, SeekTellAndCloseFailuresAtCloseReachTheCaller) {
    for (int which = 0; which < 3; ++which) {
        SetUp();
        RecordingSetup s("f.asf");
        ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
        ASSERT_NE(ctx, nullptr);
        std::vector<uint8_t> data(500, 1);
        ASF_MUX_DATA_INFO info{1, 0};
        ASSERT_EQ(ASF_Mux_WriteData(ctx, 0, data.data(), 500, &info), ASF_MUX_OK);
        MemFile& f = MemFiles()["f.asf"];
        (which == 0 ? f.failSeek : which == 1 ? f.failTell : f.failClose) = true;
        EXPECT_EQ(ASF_Mux_Close(ctx), ASF_MUX_IO_ERROR) << which;
        EXPECT_FALSE(f.open);
        TearDown();
    }
}

TEST_F(MuxTest, RejectsEmptyObjectsAndUnknownStreams) {
    RecordingSetup s("r.asf");
    ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&s.init);
    ASSERT_NE(ctx, nullptr);
    uint8_t b[4] = {1, 2, 3, 4};
    ASF_MUX_DATA_INFO info{0, 0};
    EXPECT_EQ(ASF_Mux_WriteData(ctx, 0, b, 0, &info), ASF_MUX_INVALID);
    EXPECT_EQ(ASF_Mux_WriteData(ctx, 3, b, 4, &info), ASF_MUX_INVALID);
    EXPECT_EQ(ASF_Mux_WriteData(ctx, 0, nullptr, 4, &info), ASF_MUX_INVALID);
    EXPECT_EQ(ASF_Mux_Close(ctx), ASF_MUX_OK);
    CheckedFile cf = CheckAsf(MemFiles()["r.asf"].bytes);
    EXPECT_TRUE(cf.errors.empty());
    EXPECT_EQ(cf.totalPackets, 0u);
}

}  // namespace
