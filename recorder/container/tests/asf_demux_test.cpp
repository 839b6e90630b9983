// Reader tests: recordings made by the writer read back unit by unit (order, header fields,
// reassembled media objects), the same results under any chunking of the input, hand-built
// files for the cases a recording does not show, and hostile input (damaged lengths, truncation,
// mutation) that must end in a clean refusal with the allocator balanced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "asf_demux.h"
#include "asf_layout.h"
#include "asf_mux.h"
#include "asf_test_support.h"

using namespace asftest;

namespace {

// ---- building files by hand ----------------------------------------------------------------

struct Bytes : std::vector<uint8_t> {
    Bytes& u8(uint32_t v) { push_back(uint8_t(v)); return *this; }
    Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Bytes& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Bytes& guid(const AsfGuidBytes& g) { insert(end(), g.b, g.b + 16); return *this; }
    Bytes& raw(const std::vector<uint8_t>& v) { insert(end(), v.begin(), v.end()); return *this; }
    Bytes& zeros(size_t n) { insert(end(), n, 0); return *this; }
    void put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) (*this)[at + i] = uint8_t(v >> (8 * i)); }
    void put64(size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) (*this)[at + i] = uint8_t(v >> (8 * i)); }
};

// GUID, Object Size (the real size unless given), body.
Bytes Object(const AsfGuidBytes& g, const std::vector<uint8_t>& body, uint64_t size = 0) {
    Bytes o;
    o.guid(g).u64(size ? size : 24 + body.size()).raw(body);
    return o;
}

Bytes HeaderObject() { return Bytes().guid(GUID_ASF_Header_Object).u64(0).u32(6).u8(1).u8(2); }

Bytes FileProperties(uint32_t packetSize, uint64_t packets = 0) {
    Bytes b;
    b.zeros(16).u64(0).u64(0x0123456789ABCDEFull).u64(packets).u64(0).u64(0).u64(0).u32(0);
    b.u32(packetSize).u32(packetSize).u32(0);
    return Object(GUID_ASF_File_Properties_Object, b);
}

Bytes DataObject(uint64_t totalPackets) {
    return Bytes().guid(GUID_ASF_Data_Object).u64(0).zeros(16).u64(totalPackets).u16(0x0101);
}

Bytes SimpleIndex(const std::vector<std::pair<uint32_t, uint16_t>>& entries) {
    Bytes b;
    b.zeros(16).u64(10000000).u32(1).u32(uint32_t(entries.size()));
    for (auto& e : entries) b.u32(e.first).u16(e.second);
    return Object(GUID_ASF_Simple_Index_Object, b);
}

Bytes StreamProperties(const AsfGuidBytes& type, uint16_t streamNumber, const std::vector<uint8_t>& tsd,
                       const std::vector<uint8_t>& ecd) {
    Bytes b;
    b.guid(type).guid(GUID_ASF_No_Error_Correction).u64(0).u32(uint32_t(tsd.size())).u32(uint32_t(ecd.size()));
    b.u16(streamNumber).u32(0).raw(tsd).raw(ecd);
    return Object(GUID_ASF_Stream_Properties_Object, b);
}

Bytes VideoTsd(uint32_t formatDataSize, const std::vector<uint8_t>& codecData) {
    Bytes t;
    t.u32(640).u32(480).u8(2).u16(formatDataSize).u32(formatDataSize).u32(640).u32(480).u16(1).u16(16);
    t.u32(0x34363248).u32(640 * 480 * 3).u32(0).u32(0).u32(0).u32(0).raw(codecData);
    return t;
}

Bytes AudioTsd(uint16_t codecDataSize, const std::vector<uint8_t>& codecData) {
    return Bytes().u16(0x45).u16(1).u32(8000).u32(4000).u16(1).u16(4).u16(codecDataSize).raw(codecData);
}

Bytes BinaryTsd(uint32_t formatDataSize, const std::vector<uint8_t>& formatData) {
    Bytes t;
    t.guid(GUID_ASF_Binary_Media).zeros(16).u32(0).u32(0).u32(0).zeros(16).u32(formatDataSize).raw(formatData);
    return t;
}

struct CodecEntryDesc {
    uint16_t type;
    std::vector<uint16_t> name, description;
    std::vector<uint8_t> information;
};

Bytes CodecList(const std::vector<CodecEntryDesc>& entries, int64_t countOverride = -1) {
    Bytes b;
    b.guid(GUID_ASF_Reserved_2).u32(countOverride >= 0 ? uint32_t(countOverride) : uint32_t(entries.size()));
    for (auto& e : entries) {
        b.u16(e.type).u16(uint32_t(e.name.size()));
        for (uint16_t ch : e.name) b.u16(ch);
        b.u16(uint32_t(e.description.size()));
        for (uint16_t ch : e.description) b.u16(ch);
        b.u16(uint32_t(e.information.size())).raw(e.information);
    }
    return Object(GUID_ASF_Codec_List_Object, b);
}

Bytes Metadata(uint16_t streamNumber, const std::vector<uint8_t>& name, const std::vector<uint8_t>& data) {
    Bytes b;
    b.u16(1).u16(0).u16(streamNumber).u16(uint32_t(name.size())).u16(3).u32(uint32_t(data.size()));
    b.raw(name).raw(data);
    return Object(GUID_ASF_Metadata_Object, b);
}

Bytes ExtendedStreamProperties(uint16_t streamNumber, const std::vector<std::vector<uint8_t>>& names,
                               const std::vector<std::vector<uint8_t>>& systemInfos) {
    Bytes b;
    b.u64(1).u64(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).u32(9).u32(0x0000001B);
    b.u16(streamNumber).u16(0).u64(333333).u16(uint32_t(names.size())).u16(uint32_t(systemInfos.size()));
    for (auto& n : names) b.u16(0).u16(uint32_t(n.size())).raw(n);
    for (auto& s : systemInfos) b.guid(GUID_ASF_Reserved_1).u16(0xFFFF).u32(uint32_t(s.size())).raw(s);
    return Object(GUID_ASF_Extended_Stream_Properties_Object, b);
}

struct PayloadDesc {
    uint8_t stream;  // with bit 7 as the key flag
    uint8_t objectNumber;
    uint32_t offset;
    std::vector<uint8_t> replicated;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> Replicated(uint32_t objectSize, uint32_t pts) { return Bytes().u32(objectSize).u32(pts); }

// A data packet of exactly `packetSize` bytes: property flags 0x5D (replicated length BYTE,
// offset DWORD, object number BYTE, stream BYTE), WORD payload lengths when `multiple`, and
// the free bytes as padding with a BYTE or WORD padding length field.
Bytes Packet(uint32_t packetSize, const std::vector<PayloadDesc>& payloads, bool multiple) {
    size_t used = 11 + (multiple ? 1 : 0);
    for (auto& p : payloads) used += 7 + p.replicated.size() + (multiple ? 2 : 0) + p.data.size();
    size_t free = packetSize - used;
    uint8_t paddingType = 0;
    size_t padding = 0;
    if (free > 0 && free <= 256) { paddingType = 1; padding = free - 1; }
    if (free > 256) { paddingType = 2; padding = free - 2; }
    Bytes b;
    b.u8(0x82).u8(0).u8(0).u8((multiple ? 1 : 0) | paddingType << 3).u8(0x5D);
    if (paddingType == 1) b.u8(uint32_t(padding));
    if (paddingType == 2) b.u16(uint32_t(padding));
    b.u32(0).u16(0);
    if (multiple) b.u8(0x80 | uint32_t(payloads.size()));
    for (auto& p : payloads) {
        b.u8(p.stream).u8(p.objectNumber).u32(p.offset).u8(uint32_t(p.replicated.size())).raw(p.replicated);
        if (multiple) b.u16(uint32_t(p.data.size()));
        b.raw(p.data);
    }
    b.zeros(padding);
    EXPECT_EQ(b.size(), packetSize);
    return b;
}

std::vector<uint8_t> Fill(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// ---- driving the reader --------------------------------------------------------------------

size_t Whole(size_t remaining) { return remaining; }
size_t OneByte(size_t) { return 1; }

std::function<size_t(size_t)> RandomChunks(uint32_t seed, size_t maxChunk = 5000) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, maxChunk](size_t) { return size_t(std::uniform_int_distribution<size_t>(1, maxChunk)(*rng)); };
}

std::vector<int> States(const std::vector<ParsedUnit>& units) {
    std::vector<int> s;
    for (auto& u : units) s.push_back(u.state);
    return s;
}

// 6 7 8 16 17 18 19 9 10 11 12 13, then per packet 1, one or more of 3/4/5 and an optional 1
// for the padding, then 14 and any number of 15.
bool HasRecordingShape(const std::vector<int>& s) {
    const std::vector<int> head = {6, 7, 8, 16, 17, 18, 19, 9, 10, 11, 12, 13};
    if (s.size() < head.size() || !std::equal(head.begin(), head.end(), s.begin())) return false;
    size_t i = head.size();
    auto isPayload = [&](size_t k) { return k < s.size() && s[k] >= 3 && s[k] <= 5; };
    size_t packets = 0;
    while (i < s.size() && s[i] == 1) {
        ++i;
        if (!isPayload(i)) return false;
        while (isPayload(i)) ++i;
        if (i < s.size() && s[i] == 1 && !isPayload(i + 1)) ++i;  // padding
        ++packets;
    }
    if (packets == 0 || i >= s.size() || s[i] != 14) return false;
    for (++i; i < s.size(); ++i)
        if (s[i] != 15) return false;
    return true;
}

std::string SequenceText(const std::vector<ParsedUnit>& units) {
    std::string s;
    for (auto& u : units) s += std::to_string(u.state) + " ";
    return s;
}

// Feeds `file` in one buffer, one unit per call, checking the calling contract on every call:
// a NEED_MORE_DATA result leaves *pConsumed alone, every other result writes it, takes no more
// than the buffer holds and (but for UNKNOWN) takes something.
struct StrictRun {
    std::vector<ParsedUnit> units;
    bool needMoreAtEnd = false;
    size_t taken = 0;
};

StrictRun ParseStrict(ASF_DEMUX_CONTEXT* ctx, const std::vector<uint8_t>& file) {
    StrictRun run;
    for (;;) {
        uint32_t consumed = 0xDEADBEEF;
        const uint8_t* at = file.data() + run.taken;
        uint32_t valid = uint32_t(file.size() - run.taken);
        ASF_DEMUX_STATE st = ASF_Demux_Parse(ctx, valid ? at : nullptr, valid, &consumed);
        if (st == ASF_DEMUX_STATE_NEED_MORE_DATA) {
            EXPECT_EQ(consumed, 0xDEADBEEFu) << "NEED_MORE_DATA wrote the consumed count";
            run.needMoreAtEnd = true;
            return run;
        }
        EXPECT_NE(consumed, 0xDEADBEEFu) << "result " << st << " left the consumed count unwritten";
        EXPECT_LE(consumed, valid);
        if (consumed > valid) return run;
        ParsedUnit u{st, consumed, {}, {}};
        run.units.push_back(u);
        run.taken += consumed;
        if (st == ASF_DEMUX_STATE_UNKNOWN) return run;
        EXPECT_GT(consumed, 0u) << "result " << st << " took nothing";
        if (consumed == 0) return run;
    }
}

StrictRun ParseStrict(const std::vector<uint8_t>& file) {
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(TestDemuxMalloc, TestFree);
    EXPECT_NE(ctx, nullptr);
    StrictRun run = ParseStrict(ctx, file);
    ASF_Demux_Close(ctx);
    return run;
}

// ---- recordings made by the writer -----------------------------------------------------------

struct MediaObject {
    uint32_t stream;  // 0 video, 1 audio, 2 binary
    std::vector<uint8_t> bytes;
    uint32_t pts;
    bool key;
};

struct Recording {
    std::vector<uint8_t> file;
    std::vector<MediaObject> objects;
};

Recording Record(const std::string& name, const std::vector<MediaObject>& objects) {
    Recording r;
    r.objects = objects;
    RecordingSetup setup(name);
    ASF_MUX_CONTEXT* mux = ASF_Mux_Create(&setup.init);
    EXPECT_NE(mux, nullptr);
    if (!mux) return r;
    for (auto& o : objects) {
        ASF_MUX_DATA_INFO info{uint8_t(o.key ? 1 : 0), o.pts};
        EXPECT_EQ(ASF_Mux_WriteData(mux, o.stream, o.bytes.data(), uint32_t(o.bytes.size()), &info), ASF_MUX_OK);
    }
    EXPECT_EQ(ASF_Mux_Close(mux), ASF_MUX_OK);
    r.file = MemFiles()[name].bytes;
    MemFiles().erase(name);
    return r;
}

// About `seconds` of a drive: the identity record, then per 33 ms a picture (a key frame every
// 15, some larger than a packet), the telemetry records up to it and an audio block.
std::vector<MediaObject> DriveObjects(uint32_t seed, double seconds) {
    std::mt19937 rng(seed);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    };
    std::vector<MediaObject> out;
    out.push_back({2, bytes(55), 0, false});
    uint32_t telemetryPts = 0;
    const uint32_t frames = uint32_t(seconds * 30);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t pts = f * 33;
        const bool key = f % 15 == 0;
        const size_t size = key ? 6000 + rng() % 6000 : 200 + rng() % 2500;
        out.push_back({0, bytes(size), pts, key});
        for (; telemetryPts <= pts; telemetryPts += 10) out.push_back({2, bytes(22), telemetryPts, false});
        out.push_back({1, bytes(f % 3 == 2 ? 136 : 132), pts, false});
    }
    return out;
}

const Recording& DriveRecording() {
    static const Recording r = Record("demux_drive.asf", DriveObjects(7, 2.2));
    return r;
}

// One key frame, one audio block, one telemetry record: a header, two packets and an index.
const Recording& SmallRecording() {
    static const Recording r = Record("demux_small.asf", {{2, Fill(55, 1), 0, false},
                                                          {0, Fill(3500, 2), 1200, true},
                                                          {1, Fill(132, 3), 1200, false}});
    return r;
}

// Media objects put back together from the payloads, per stream, checking on the way that every
// piece repeats the object's size, time and key flag and that offsets follow the pieces before.
std::map<uint32_t, std::vector<MediaObject>> Reassemble(const std::vector<ParsedUnit>& units) {
    std::map<uint32_t, std::vector<MediaObject>> streams;
    std::map<uint32_t, uint32_t> objectSize, objectNumber;
    for (auto& u : units) {
        if (u.state < ASF_DEMUX_STATE_VIDEO_DATA || u.state > ASF_DEMUX_STATE_BINARY_DATA) continue;
        const uint32_t stream = u.state - ASF_DEMUX_STATE_VIDEO_DATA;
        EXPECT_EQ(u.payload.Info.bStreamNumber, stream + 1);
        auto& list = streams[stream];
        if (u.payload.dwOffsetIntoMediaObject == 0) {
            EXPECT_TRUE(list.empty() || list.back().bytes.size() == objectSize[stream]) << "object cut short";
            list.push_back({stream, {}, u.payload.dwPTS, u.payload.Info.bKeyFrameBit == 1});
            objectSize[stream] = u.payload.dwFullSizeOfMediaObject;
            objectNumber[stream] = u.payload.dwMediaObjectNumber;
        } else {
            EXPECT_FALSE(list.empty());
            if (list.empty()) continue;
            EXPECT_EQ(u.payload.dwOffsetIntoMediaObject, list.back().bytes.size());
            EXPECT_EQ(u.payload.dwFullSizeOfMediaObject, objectSize[stream]);
            EXPECT_EQ(u.payload.dwPTS, list.back().pts);
            EXPECT_EQ(u.payload.Info.bKeyFrameBit == 1, list.back().key);
            EXPECT_EQ(u.payload.dwMediaObjectNumber, objectNumber[stream]);
        }
        list.back().bytes.insert(list.back().bytes.end(), u.data.begin(), u.data.end());
    }
    return streams;
}

// Everything a unit tells, including the context fields its result fills, as text, so that
// runs can be compared whole.
std::string Describe(const ASF_DEMUX_CONTEXT& c, const ParsedUnit& u) {
    std::ostringstream s;
    s << u.state << '/' << u.consumed;
    switch (u.state) {
        case ASF_DEMUX_STATE_FILE_PROPERTIES_OBJECT:
            s << ' ' << c.asfFilePropertiesObject.qwFileSize << ' ' << c.asfFilePropertiesObject.qwDataPacketsCount
              << ' ' << c.asfFilePropertiesObject.qwPlayDuration << ' ' << c.asfFilePropertiesObject.dwMaximumBitrate;
            break;
        case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_VIDEO:
            s << ' ' << c.asfStreamPropertiesObjectVideo.typeSpecificDataVideo.dwEncodedImageWidth << 'x'
              << c.asfStreamPropertiesObjectVideo.typeSpecificDataVideo.dwEncodedImageHeight;
            break;
        case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_AUDIO:
            s << ' ' << c.asfStreamPropertiesObjectAudio.typeSpecificDataAudio.wBitsPerSample;
            break;
        case ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO:
            s << ' ' << c.asfExtendedStreamPropertiesObjectVideo.qwStartTime << ' '
              << c.asfExtendedStreamPropertiesObjectVideo.qwEndTime << ' '
              << c.asfExtendedStreamPropertiesObjectVideo.dwDataBitrate;
            break;
        case ASF_DEMUX_STATE_DATA_OBJECT: s << ' ' << c.asfDataObject.qwTotalDataPackets; break;
        case ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT: s << ' ' << c.asfSimpleIndexObject.dwIndexEntriesCount; break;
        case ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY:
            s << ' ' << c.asfSimpleIndexObjectEntry.dwPacketNumber << ' ' << c.asfSimpleIndexObjectEntry.wPacketCount;
            break;
        case ASF_DEMUX_STATE_VIDEO_DATA:
        case ASF_DEMUX_STATE_AUDIO_DATA:
        case ASF_DEMUX_STATE_BINARY_DATA: {
            const STRUCT_ASF_PAYLOAD& p = u.payload;
            s << ' ' << int(p.Info.bStreamNumber) << ' ' << int(p.Info.bKeyFrameBit) << ' ' << p.dwMediaObjectNumber
              << ' ' << p.dwOffsetIntoMediaObject << ' ' << p.dwFullSizeOfMediaObject << ' ' << p.dwPayloadSize
              << ' ' << p.dwPTS << ' ' << std::hash<std::string>()(std::string(u.data.begin(), u.data.end()));
            break;
        }
        default: break;
    }
    return s.str();
}

std::vector<std::string> DescribedRun(const std::vector<uint8_t>& file, const std::function<size_t(size_t)>& chunker) {
    std::vector<std::string> out;
    ParseAll(file, chunker, [&](const ASF_DEMUX_CONTEXT& c, const ParsedUnit& u) { out.push_back(Describe(c, u)); });
    return out;
}

class DemuxTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAlloc(); }
    void TearDown() override { EXPECT_EQ(Alloc().live, 0) << "blocks leaked"; }
};

// ---- recordings --------------------------------------------------------------------------------

TEST_F(DemuxTest, RecordingGivesHeaderObjectsThenPacketsThenIndexInOrder) {
    const Recording& rec = DriveRecording();
    std::vector<ParsedUnit> units = ParseAll(rec.file, Whole);
    EXPECT_TRUE(HasRecordingShape(States(units))) << SequenceText(units).substr(0, 300);

    // Every packet, header to padding, is exactly one packet size, and the file is taken whole.
    size_t total = 0, packetBytes = 0, packets = 0, indexEntries = 0;
    bool inPackets = false;
    for (size_t i = 0; i < units.size(); ++i) {
        const ParsedUnit& u = units[i];
        total += u.consumed;
        if (u.state == ASF_DEMUX_STATE_DATA_OBJECT) inPackets = true;
        if (u.state == ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT) inPackets = false;
        if (u.state == ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY) indexEntries++;
        if (!inPackets || u.state == ASF_DEMUX_STATE_DATA_OBJECT) continue;
        const bool packetStart = u.state == ASF_DEMUX_STATE_SKIPPED && i + 1 < units.size() &&
                                 units[i + 1].state >= ASF_DEMUX_STATE_VIDEO_DATA &&
                                 units[i + 1].state <= ASF_DEMUX_STATE_BINARY_DATA;
        if (packetStart) {
            if (packets) {
                EXPECT_EQ(packetBytes, kPacketSize) << "packet " << packets - 1;
            }
            packets++;
            packetBytes = 0;
        }
        packetBytes += u.consumed;
    }
    EXPECT_EQ(packetBytes, kPacketSize);
    EXPECT_EQ(total, rec.file.size());
    EXPECT_GT(packets, 40u);
    EXPECT_EQ(indexEntries, 2u);  // last picture at 2145 ms: one entry per whole second
}

TEST_F(DemuxTest, HeaderFieldsReadBackEqualTheRecordingSetup) {
    const Recording& rec = DriveRecording();
    RecordingSetup setup("unused");
    std::map<int, int> seen;
    uint64_t packets = 0;
    uint32_t maxPts = 0, maxVideoPts = 0;
    for (auto& o : rec.objects) {
        maxPts = std::max(maxPts, o.pts);
        if (o.stream == 0) maxVideoPts = std::max(maxVideoPts, o.pts);
    }
    ParseAll(rec.file, Whole, [&](const ASF_DEMUX_CONTEXT& c, const ParsedUnit& u) {
        seen[u.state]++;
        switch (u.state) {
            case ASF_DEMUX_STATE_HEADER_OBJECT:
                EXPECT_EQ(c.asfHeaderObject.dwNumberOfHeaderObjects, 6u);
                EXPECT_EQ(c.asfHeaderObject.bReserved1, 1);
                EXPECT_EQ(c.asfHeaderObject.bReserved2, 2);
                break;
            case ASF_DEMUX_STATE_FILE_PROPERTIES_OBJECT: {
                auto& f = c.asfFilePropertiesObject;
                EXPECT_EQ(f.qwFileSize, rec.file.size());
                EXPECT_EQ(f.qwCreationDate, setup.init.filePropertiesObject.qwCreationDate);
                EXPECT_EQ(f.qwPlayDuration, uint64_t(maxPts) * 10000);
                EXPECT_EQ(f.qwSendDuration, f.qwPlayDuration);
                EXPECT_EQ(f.qwPreroll, 0u);
                EXPECT_EQ(f.Flags.BroadcastFlag, 0u);
                EXPECT_EQ(f.Flags.SeekableFlag, 0u);
                EXPECT_EQ(f.dwMinimumDataPacketSize, kPacketSize);
                EXPECT_EQ(f.dwMaximumDataPacketSize, kPacketSize);
                EXPECT_EQ(f.dwMaximumBitrate, setup.init.asfExtendedStreamPropertiesObjectVideo.dwDataBitrate + 32000u);
                packets = f.qwDataPacketsCount;
                break;
            }
            case ASF_DEMUX_STATE_HEADER_EXTENSION_OBJECT:
                EXPECT_EQ(0, std::memcmp(c.asfHeaderExtensionObject.reservedField1.bytes, GUID_ASF_Reserved_1.b, 16));
                EXPECT_EQ(c.asfHeaderExtensionObject.wReservedField2, 6);
                EXPECT_EQ(c.asfHeaderExtensionObject.dwHeaderExtensionDataSize, 394u);
                break;
            case ASF_DEMUX_STATE_HEADER_EXTENSION_METADATA_OBJECT: {
                auto& m = c.asfHeaderExtensionMetaDataObject;
                ASSERT_EQ(m.wDescriptionRecordsCount, 4);
                for (int i = 0; i < 4; ++i) {
                    auto& want = setup.init.asfHeaderExtensionMetaDataObject.pDescriptionRecords[i];
                    auto& got = m.pDescriptionRecords[i];
                    EXPECT_EQ(got.wStreamNumber, want.wStreamNumber);
                    EXPECT_EQ(got.wDataType, want.wDataType);
                    ASSERT_EQ(got.wNameLength, want.wNameLength);
                    ASSERT_EQ(got.dwDataLength, want.dwDataLength);
                    EXPECT_EQ(0, std::memcmp(got.pUniName, want.pUniName, want.wNameLength));
                    EXPECT_EQ(0, std::memcmp(got.pData, want.pData, want.dwDataLength));
                }
                break;
            }
            case ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO:
            case ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_AUDIO:
            case ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_BINARY: {
                const int i = u.state - ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO;
                const auto& want = i == 0 ? setup.init.asfExtendedStreamPropertiesObjectVideo
                                 : i == 1 ? setup.init.asfExtendedStreamPropertiesObjectAudio
                                          : setup.init.asfExtendedStreamPropertiesObjectBinary;
                const auto& got = i == 0 ? c.asfExtendedStreamPropertiesObjectVideo
                                : i == 1 ? c.asfExtendedStreamPropertiesObjectAudio
                                         : c.asfExtendedStreamPropertiesObjectBinary;
                EXPECT_EQ(got.wStreamNumber, i + 1);
                EXPECT_EQ(got.dwDataBitrate, want.dwDataBitrate);
                EXPECT_EQ(got.dwAlternateDataBitrate, want.dwAlternateDataBitrate);
                EXPECT_EQ(got.dwBufferSize, want.dwBufferSize);
                EXPECT_EQ(got.dwAlternateBufferSize, want.dwAlternateBufferSize);
                EXPECT_EQ(got.Flags.dwSeekableFlag, 1u);
                EXPECT_EQ(got.Flags.dwReliableFlag, 0u);
                EXPECT_EQ(got.qwAverageTimePerFrame, want.qwAverageTimePerFrame);
                EXPECT_EQ(got.qwEndTime, uint64_t(maxPts) * 10000);
                EXPECT_EQ(got.qwStartTime, 0u);  // every stream has an object at 0 ms
                EXPECT_EQ(got.wStreamNameCount, 0);
                EXPECT_EQ(got.pStreamNames, nullptr);
                EXPECT_EQ(got.wPayloadExtensionSystemCount, 0);
                break;
            }
            case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_VIDEO: {
                auto& s = c.asfStreamPropertiesObjectVideo;
                auto& v = s.typeSpecificDataVideo;
                auto& want = setup.init.typeSpecificDataVideo;
                EXPECT_EQ(0, std::memcmp(s.StreamType.bytes, GUID_ASF_Video_Media.b, 16));
                EXPECT_EQ(0, std::memcmp(s.ErrorCorrectionType.bytes, GUID_ASF_No_Error_Correction.b, 16));
                EXPECT_EQ(s.Flags.StreamNumber, 1u);
                EXPECT_EQ(s.dwTypeSpecificDataLength, 51u);
                EXPECT_EQ(v.dwEncodedImageWidth, want.dwEncodedImageWidth);
                EXPECT_EQ(v.dwEncodedImageHeight, want.dwEncodedImageHeight);
                EXPECT_EQ(v.fd_lImageWidth, want.dwEncodedImageWidth);
                EXPECT_EQ(v.fd_lImageHeight, want.dwEncodedImageHeight);
                EXPECT_EQ(v.bReservedFlags, 2);
                EXPECT_EQ(v.wFormatDataSize, 40);
                EXPECT_EQ(v.fd_dwFormatDataSize, 40u);
                EXPECT_EQ(v.fd_wReserved, 1);
                EXPECT_EQ(v.fd_wBitsPerPixelCount, want.wBitsPerPixelCount);
                EXPECT_EQ(v.fd_dwCompressionID, want.dwCompressionID);
                EXPECT_EQ(v.fd_dwImageSize, want.dwImageSize);
                EXPECT_EQ(v.fd_pCodecSpecificData, nullptr);
                EXPECT_EQ(s.pErrorCorrectionData, nullptr);
                break;
            }
            case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_AUDIO: {
                auto& s = c.asfStreamPropertiesObjectAudio;
                auto& a = s.typeSpecificDataAudio;
                auto& want = setup.init.typeSpecificDataAudio;
                EXPECT_EQ(0, std::memcmp(s.ErrorCorrectionType.bytes, GUID_ASF_Audio_Spread.b, 16));
                EXPECT_EQ(s.Flags.StreamNumber, 2u);
                EXPECT_EQ(a.wCodecID, want.wCodecID);
                EXPECT_EQ(a.wNumberOfChannels, want.wNumberOfChannels);
                EXPECT_EQ(a.dwSamplesPerSecond, want.dwSamplesPerSecond);
                EXPECT_EQ(a.dwAverageNumberOfBytesPerSecond, want.dwAverageNumberOfBytesPerSecond);
                EXPECT_EQ(a.wBlockAlignment, want.wBlockAlignment);
                EXPECT_EQ(a.wBitsPerSample, want.wBitsPerSample);
                EXPECT_EQ(a.wCodecSpecificDataSize, 0);
                EXPECT_EQ(a.pCodecSpecificData, nullptr);
                const auto& ecd = setup.init.typeSpecificDataAudio;
                ASSERT_EQ(s.dwErrorCorrectionDataLength, ecd.dwErrorCorrectionDataLength);
                EXPECT_EQ(0, std::memcmp(s.pErrorCorrectionData, ecd.pErrorCorrectionData,
                                         ecd.dwErrorCorrectionDataLength));
                break;
            }
            case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_BINARY: {
                auto& s = c.asfStreamPropertiesObjectBinary;
                auto& b = s.typeSpecificDataBinary;
                EXPECT_EQ(s.Flags.StreamNumber, 3u);
                EXPECT_EQ(0, std::memcmp(b.MajorMediaType.bytes, GUID_ASF_Binary_Media.b, 16));
                ASSERT_EQ(b.dwFormatDataSize, 1u);
                EXPECT_EQ(b.pFormatData[0], 0);
                EXPECT_EQ(s.pErrorCorrectionData, nullptr);
                break;
            }
            case ASF_DEMUX_STATE_CODEC_LIST_OBJECT: {
                auto& l = c.asfCodecListObject;
                EXPECT_EQ(0, std::memcmp(l.Reserved.bytes, GUID_ASF_Reserved_2.b, 16));
                ASSERT_EQ(l.dwCodecEntriesCount, 3u);
                for (int i = 0; i < 3; ++i) {
                    auto& want = setup.init.codecListObject.pCodecEntries[i];
                    auto& got = l.pCodecEntries[i];
                    EXPECT_EQ(got.wType, want.wType);
                    ASSERT_EQ(got.wCodecNameLength, 1);
                    EXPECT_EQ(got.pUniCodecName[0], 0);
                    EXPECT_EQ(got.wCodecDescriptionLength, 0);
                    EXPECT_EQ(got.pUniCodecDescription, nullptr);
                    ASSERT_EQ(got.wCodecInformationLength, want.wCodecInformationLength);
                    EXPECT_EQ(0, std::memcmp(got.pCodecInformation, want.pCodecInformation, want.wCodecInformationLength));
                }
                break;
            }
            case ASF_DEMUX_STATE_DATA_OBJECT:
                EXPECT_EQ(c.asfDataObject.qwTotalDataPackets, packets);
                EXPECT_EQ(c.asfDataObject.wReserved, 0x0101);
                EXPECT_EQ(rec.file.size(), 1084 + packets * kPacketSize + 56 + 6 * (maxVideoPts / 1000));
                break;
            case ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT:
                EXPECT_EQ(c.asfSimpleIndexObject.qwIndexEntryTimeInterval, setup.init.qwIndexEntryTimeInterval);
                EXPECT_EQ(c.asfSimpleIndexObject.dwIndexEntriesCount, maxVideoPts / 1000);
                EXPECT_GE(c.asfSimpleIndexObject.dwMaximumPacketCount, 2u);  // key frames exceed a packet
                break;
            case ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY:
                EXPECT_LT(c.asfSimpleIndexObjectEntry.dwPacketNumber, packets);
                EXPECT_GE(c.asfSimpleIndexObjectEntry.wPacketCount, 1);
                break;
            default: break;
        }
    });
    for (int st = 6; st <= 19; ++st) EXPECT_GE(seen[st], 1) << "result " << st << " never came";
    EXPECT_EQ(seen[ASF_DEMUX_STATE_UNKNOWN], 0);
    EXPECT_GE(uint64_t(seen[ASF_DEMUX_STATE_SKIPPED]), packets);
}

TEST_F(DemuxTest, ObjectsReassembledPerStreamEqualWhatWasWritten) {
    const Recording& rec = DriveRecording();
    auto streams = Reassemble(ParseAll(rec.file, Whole));
    std::map<uint32_t, std::vector<MediaObject>> written;
    for (auto& o : rec.objects) written[o.stream].push_back(o);
    ASSERT_EQ(streams.size(), 3u);
    for (uint32_t s = 0; s < 3; ++s) {
        ASSERT_EQ(streams[s].size(), written[s].size()) << "stream " << s;
        for (size_t i = 0; i < written[s].size(); ++i) {
            EXPECT_EQ(streams[s][i].bytes, written[s][i].bytes) << "stream " << s << " object " << i;
            EXPECT_EQ(streams[s][i].pts, written[s][i].pts) << "stream " << s << " object " << i;
            EXPECT_EQ(streams[s][i].key, written[s][i].key) << "stream " << s << " object " << i;
        }
    }
}

TEST_F(DemuxTest, MediaObjectNumberWrapsAndKeepsMatchingTheObjects) {
    std::vector<MediaObject> objects;
    for (uint32_t i = 0; i < 300; ++i) objects.push_back({1, Fill(132, uint8_t(i)), i * 33, false});
    Recording rec = Record("demux_wrap.asf", objects);
    std::vector<ParsedUnit> units = ParseAll(rec.file, Whole);
    uint32_t index = 0;
    for (auto& u : units) {
        if (u.state != ASF_DEMUX_STATE_AUDIO_DATA || u.payload.dwOffsetIntoMediaObject != 0) continue;
        EXPECT_EQ(u.payload.dwMediaObjectNumber, index % 256);
        EXPECT_EQ(u.payload.dwPTS, index * 33);
        index++;
    }
    EXPECT_EQ(index, 300u);
    EXPECT_EQ(Reassemble(units)[1].size(), 300u);
}

TEST_F(DemuxTest, ChunkingDoesNotChangeAnyResultOrField) {
    const Recording& rec = SmallRecording();
    const std::vector<std::string> whole = DescribedRun(rec.file, Whole);
    ASSERT_GT(whole.size(), 15u);
    EXPECT_EQ(DescribedRun(rec.file, OneByte), whole);
    for (uint32_t seed : {1u, 2u, 3u}) EXPECT_EQ(DescribedRun(rec.file, RandomChunks(seed, 700)), whole) << seed;

    const Recording& drive = DriveRecording();
    const std::vector<std::string> driveWhole = DescribedRun(drive.file, Whole);
    EXPECT_EQ(DescribedRun(drive.file, OneByte), driveWhole);
    for (uint32_t seed : {11u, 12u, 13u, 14u}) EXPECT_EQ(DescribedRun(drive.file, RandomChunks(seed)), driveWhole) << seed;
}

TEST_F(DemuxTest, NeedMoreDataTakesNothingAndLeavesTheStateAlone) {
    // Every strict prefix of every unit is refused without a write of the count, and the unit
    // then parses exactly as it does when the short calls are not made.
    const std::vector<uint8_t>& file = SmallRecording().file;
    const std::vector<ParsedUnit> full = ParseStrict(file).units;
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(TestDemuxMalloc, TestFree);
    ASSERT_NE(ctx, nullptr);
    size_t at = 0;
    for (size_t u = 0; u < full.size(); ++u) {
        for (uint32_t k = 0; k < full[u].consumed; ++k) {
            uint32_t untouched = 0xA5A5A5A5;
            ASSERT_EQ(ASF_Demux_Parse(ctx, file.data() + at, k, &untouched), ASF_DEMUX_STATE_NEED_MORE_DATA)
                << "unit " << u << " prefix " << k;
            ASSERT_EQ(untouched, 0xA5A5A5A5u);
        }
        uint32_t consumed = 0;
        ASSERT_EQ(ASF_Demux_Parse(ctx, file.data() + at, uint32_t(file.size() - at), &consumed), full[u].state);
        ASSERT_EQ(consumed, full[u].consumed);
        at += consumed;
    }
    EXPECT_EQ(at, file.size());
    ASF_Demux_Close(ctx);
}

TEST_F(DemuxTest, PayloadDataIsNeverCopied) {
    const Recording& rec = DriveRecording();
    ParseAll(rec.file, Whole);
    // The context is the largest block; header copies are small and payloads stay in place.
    EXPECT_EQ(Alloc().largest, std::max(sizeof(ASF_DEMUX_CONTEXT), size_t(64)));
    for (int reason : Alloc().reasons) {
        EXPECT_GE(reason, ASF_DEMUX_MALLOC_REASON_CONTEXT);
        EXPECT_LE(reason, ASF_DEMUX_MALLOC_REASON_CODEC_LIST_OBJECT);
    }
}

// ---- hand-built files ------------------------------------------------------------------------

// Header Object, File Properties with the packet size, Data Object with the count, packets.
Bytes PacketFile(uint32_t packetSize, uint64_t total, const std::vector<Bytes>& packets) {
    Bytes f = HeaderObject();
    f.raw(FileProperties(packetSize, total)).raw(DataObject(total));
    for (auto& p : packets) f.raw(p);
    return f;
}

TEST_F(DemuxTest, SinglePayloadExcludesThePaddingWhichFollowsAsItsOwnUnit) {
    Bytes f = PacketFile(200, 1, {Packet(200, {{0x81, 0, 0, Replicated(40, 1234), Fill(40, 9)}}, false)});
    std::vector<ParsedUnit> units = ParseAll(f, Whole);
    ASSERT_EQ(States(units), (std::vector<int>{6, 7, 13, 1, 3, 1}));
    EXPECT_EQ(units[3].consumed, 12u);  // packet header with a BYTE padding length
    EXPECT_EQ(units[4].consumed, 15u + 40u);
    EXPECT_EQ(units[4].payload.dwPayloadSize, 40u);
    EXPECT_EQ(units[4].data, Fill(40, 9));
    EXPECT_EQ(units[4].payload.dwPTS, 1234u);
    EXPECT_EQ(units[4].payload.dwFullSizeOfMediaObject, 40u);
    EXPECT_EQ(units[4].payload.Info.bKeyFrameBit, 1);
    EXPECT_EQ(units[5].consumed, 200u - 12 - 55);
    EXPECT_EQ(ParseStrict(f).taken, f.size());
}

TEST_F(DemuxTest, PacketWithoutPaddingGoesStraightToTheNextPacket) {
    // 11 + 15 + 174 = 200: no free byte, no padding length field, no padding unit.
    Bytes p1 = Packet(200, {{0x02, 0, 0, Replicated(174, 5), Fill(174, 1)}}, false);
    Bytes p2 = Packet(200, {{0x03, 0, 0, Replicated(10, 6), Fill(10, 2)}}, false);
    std::vector<ParsedUnit> units = ParseAll(PacketFile(200, 2, {p1, p2}), Whole);
    EXPECT_EQ(States(units), (std::vector<int>{6, 7, 13, 1, 4, 1, 5, 1}));
}

TEST_F(DemuxTest, ReplicatedDataOfOtherLengthsIsPassedOverWhole) {
    struct Case {
        size_t length;
        uint32_t wantSize, wantPts;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {7, 0, 0}, {8, 500, 77}, {9, 500, 77}, {40, 500, 77}, {255, 500, 77}};
    for (const Case& k : cases) {
        ResetAlloc();
        std::vector<uint8_t> rep = Replicated(500, 77);
        rep.resize(k.length, 0xEE);
        // Two payloads in one packet: the second is only found if the first's replicated bytes
        // were passed over exactly.
        Bytes packet = Packet(600, {{0x01, 4, 100, rep, Fill(30, 1)}, {0x02, 9, 0, Replicated(20, 88), Fill(20, 2)}}, true);
        std::vector<ParsedUnit> units = ParseAll(PacketFile(600, 1, {packet}), Whole);
        ASSERT_EQ(States(units), (std::vector<int>{6, 7, 13, 1, 3, 4, 1})) << "length " << k.length;
        EXPECT_EQ(units[4].payload.dwFullSizeOfMediaObject, k.wantSize) << "length " << k.length;
        EXPECT_EQ(units[4].payload.dwPTS, k.wantPts) << "length " << k.length;
        EXPECT_EQ(units[4].payload.dwMediaObjectNumber, 4u);
        EXPECT_EQ(units[4].payload.dwOffsetIntoMediaObject, 100u);
        EXPECT_EQ(units[4].data, Fill(30, 1)) << "length " << k.length;
        EXPECT_EQ(units[5].data, Fill(20, 2)) << "length " << k.length;
        EXPECT_EQ(units[5].payload.dwPTS, 88u);
    }
}

TEST_F(DemuxTest, PayloadOfAnUnknownStreamIsTakenAndReported) {
    Bytes packet = Packet(300, {{0x05, 0, 0, Replicated(10, 1), Fill(10, 1)}, {0x01, 0, 0, Replicated(10, 2), Fill(10, 2)}}, true);
    Bytes f = PacketFile(300, 1, {packet});
    StrictRun run = ParseStrict(f);
    ASSERT_EQ(States(run.units), (std::vector<int>{6, 7, 13, 1, 0}));
    EXPECT_EQ(run.units.back().consumed, 7u + 8 + 2 + 10);
}

TEST_F(DemuxTest, StreamPropertiesOfAnUnknownTypeAreTakenWhole) {
    Bytes unknown = StreamProperties(GUID_ASF_Reserved_1, 4, Fill(33, 1), Fill(5, 2));
    Bytes f = HeaderObject();
    f.raw(unknown).raw(StreamProperties(GUID_ASF_Audio_Media, 2, AudioTsd(0, {}), {}));
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(TestDemuxMalloc, TestFree);
    StrictRun first = ParseStrict(ctx, f);
    ASSERT_EQ(States(first.units), (std::vector<int>{6, 0}));
    EXPECT_EQ(first.units[1].consumed, unknown.size());
    EXPECT_EQ(Alloc().calls, 2);  // the context only
    // The caller may go on after it: the next object is whole and in place.
    std::vector<uint8_t> rest(f.begin() + long(first.taken), f.end());
    StrictRun second = ParseStrict(ctx, rest);
    EXPECT_EQ(States(second.units), (std::vector<int>{10}));
    ASF_Demux_Close(ctx);
}

TEST_F(DemuxTest, StreamPropertiesBlocksAreCopiedAndReplaced) {
    Bytes video = StreamProperties(GUID_ASF_Video_Media, 1, VideoTsd(40 + 6, Fill(6, 3)), Fill(4, 4));
    Bytes videoPlain = StreamProperties(GUID_ASF_Video_Media, 1, VideoTsd(40, {}), {});
    Bytes audio = StreamProperties(GUID_ASF_Audio_Media, 2, AudioTsd(3, Fill(3, 5)), Fill(8, 6));
    Bytes binary = StreamProperties(GUID_ASF_Binary_Media, 3, BinaryTsd(2, Fill(2, 7)), {});
    Bytes f;
    f.raw(video).raw(audio).raw(binary).raw(video).raw(videoPlain);
    std::vector<long> live;
    ParseAll(f, Whole, [&](const ASF_DEMUX_CONTEXT& c, const ParsedUnit& u) {
        live.push_back(Alloc().live);
        if (u.state == ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_VIDEO && live.size() == 1) {
            auto& v = c.asfStreamPropertiesObjectVideo;
            ASSERT_NE(v.typeSpecificDataVideo.fd_pCodecSpecificData, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(v.typeSpecificDataVideo.fd_pCodecSpecificData,
                                           v.typeSpecificDataVideo.fd_pCodecSpecificData + 6), Fill(6, 3));
            EXPECT_EQ(std::vector<uint8_t>(v.pErrorCorrectionData, v.pErrorCorrectionData + 4), Fill(4, 4));
        }
        if (u.state == ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_AUDIO) {
            auto& a = c.asfStreamPropertiesObjectAudio;
            EXPECT_EQ(std::vector<uint8_t>(a.typeSpecificDataAudio.pCodecSpecificData,
                                           a.typeSpecificDataAudio.pCodecSpecificData + 3), Fill(3, 5));
            EXPECT_EQ(std::vector<uint8_t>(a.pErrorCorrectionData, a.pErrorCorrectionData + 8), Fill(8, 6));
        }
        if (u.state == ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_BINARY) {
            auto& b = c.asfStreamPropertiesObjectBinary;
            EXPECT_EQ(std::vector<uint8_t>(b.typeSpecificDataBinary.pFormatData, b.typeSpecificDataBinary.pFormatData + 2),
                      Fill(2, 7));
            EXPECT_EQ(b.pErrorCorrectionData, nullptr);
        }
        if (live.size() == 5) {
            EXPECT_EQ(c.asfStreamPropertiesObjectVideo.typeSpecificDataVideo.fd_pCodecSpecificData, nullptr);
            EXPECT_EQ(c.asfStreamPropertiesObjectVideo.pErrorCorrectionData, nullptr);
        }
    });
    // context 2, video 2, audio 2, binary 1; the second video replaces the first; the plain
    // video releases both of its blocks.
    EXPECT_EQ(live, (std::vector<long>{4, 6, 7, 7, 5}));
}

TEST_F(DemuxTest, CodecEntryWithoutNameGetsNoBlock) {
    Bytes list = CodecList({{1, {}, {}, {'H', '2', '6', '4'}}, {2, {0x41, 0x42}, {0x43}, {}}});
    std::vector<ParsedUnit> units = ParseAll(list, Whole, [&](const ASF_DEMUX_CONTEXT& c, const ParsedUnit& u) {
        ASSERT_EQ(u.state, ASF_DEMUX_STATE_CODEC_LIST_OBJECT);
        ASSERT_EQ(c.asfCodecListObject.dwCodecEntriesCount, 2u);
        const auto* e = c.asfCodecListObject.pCodecEntries;
        EXPECT_EQ(e[0].wCodecNameLength, 0);
        EXPECT_EQ(e[0].pUniCodecName, nullptr);
        EXPECT_EQ(e[0].pUniCodecDescription, nullptr);
        ASSERT_NE(e[0].pCodecInformation, nullptr);
        EXPECT_EQ(0, std::memcmp(e[0].pCodecInformation, "H264", 4));
        ASSERT_EQ(e[1].wCodecNameLength, 2);
        EXPECT_EQ(e[1].pUniCodecName[0], 0x41);
        EXPECT_EQ(e[1].pUniCodecName[1], 0x42);
        ASSERT_EQ(e[1].wCodecDescriptionLength, 1);
        EXPECT_EQ(e[1].pUniCodecDescription[0], 0x43);
        EXPECT_EQ(e[1].pCodecInformation, nullptr);
    });
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].consumed, list.size());
    // array, information, name, description
    EXPECT_EQ(std::count(Alloc().reasons.begin(), Alloc().reasons.end(), int(ASF_DEMUX_MALLOC_REASON_CODEC_LIST_OBJECT)), 4);
}

TEST_F(DemuxTest, ExtendedStreamPropertiesCopyNamesAndSystemsIntoTheirSlot) {
    Bytes esp = ExtendedStreamProperties(2, {Fill(6, 1), {}}, {Fill(3, 2)});
    std::vector<ParsedUnit> units = ParseAll(esp, Whole, [&](const ASF_DEMUX_CONTEXT& c, const ParsedUnit&) {
        auto& e = c.asfExtendedStreamPropertiesObjectAudio;
        EXPECT_EQ(e.qwStartTime, 1u);
        EXPECT_EQ(e.qwEndTime, 2u);
        EXPECT_EQ(e.dwMaximumObjectSize, 9u);
        EXPECT_EQ(e.Flags.dwReliableFlag, 1u);
        EXPECT_EQ(e.Flags.dwSeekableFlag, 1u);
        EXPECT_EQ(e.Flags.dwNoCleanpointsFlag, 0u);
        EXPECT_EQ(e.Flags.dwResendLiveCleanpointsFlag, 1u);
        EXPECT_EQ(e.Flags.dwReservedFlags, 1u);
        EXPECT_EQ(e.qwAverageTimePerFrame, 333333u);
        ASSERT_EQ(e.wStreamNameCount, 2);
        EXPECT_EQ(std::vector<uint8_t>(e.pStreamNames[0].pUniStreamName, e.pStreamNames[0].pUniStreamName + 6), Fill(6, 1));
        EXPECT_EQ(e.pStreamNames[1].pUniStreamName, nullptr);
        ASSERT_EQ(e.wPayloadExtensionSystemCount, 1);
        EXPECT_EQ(e.pPayloadExtensionSystems[0].wExtensionDataSize, 0xFFFF);
        EXPECT_EQ(std::vector<uint8_t>(e.pPayloadExtensionSystems[0].pExtensionSystemInfo,
                                       e.pPayloadExtensionSystems[0].pExtensionSystemInfo + 3), Fill(3, 2));
        EXPECT_EQ(c.asfExtendedStreamPropertiesObjectVideo.wStreamNumber, 0);
    });
    ASSERT_EQ(States(units), (std::vector<int>{18}));
    EXPECT_EQ(units[0].consumed, esp.size());

    // A stream number the reader has no slot for: refused whole, nothing taken.
    ResetAlloc();
    StrictRun run = ParseStrict(ExtendedStreamProperties(4, {}, {}));
    ASSERT_EQ(States(run.units), (std::vector<int>{0}));
    EXPECT_EQ(run.units[0].consumed, 0u);
}

TEST_F(DemuxTest, ReplacedArraysReleaseTheirEarlierBlocks) {
    Bytes meta = Metadata(1, Fill(12, 1), Fill(4, 2));
    Bytes codecs = CodecList({{1, {1}, {2}, {3}}});
    Bytes esp = ExtendedStreamProperties(1, {Fill(2, 1)}, {Fill(2, 2)});
    for (const Bytes* object : {&meta, &codecs, &esp}) {
        ResetAlloc();
        Bytes twice;
        twice.raw(*object).raw(*object).raw(*object);
        std::vector<long> live;
        std::vector<ParsedUnit> units =
            ParseAll(twice, Whole, [&](const ASF_DEMUX_CONTEXT&, const ParsedUnit&) { live.push_back(Alloc().live); });
        ASSERT_EQ(units.size(), 3u);
        EXPECT_EQ(live[0], live[1]);
        EXPECT_EQ(live[1], live[2]);
        EXPECT_GT(live[0], 2);
    }
}

TEST_F(DemuxTest, UnclosedRecordingIsReadToItsLastWholePacket) {
    // The file as it lies on the card after a power cut: the fields filled in at close still
    // read 0, there is no index, and the last packet was cut off part way.
    std::vector<MediaObject> objects = DriveObjects(3, 1.0);
    Recording rec = Record("demux_unclosed.asf", objects);
    const std::vector<ParsedUnit> closed = ParseAll(rec.file, Whole);
    uint64_t packets = 0;
    for (size_t i = 0; i + 1 < closed.size(); ++i)
        if (closed[i].state == ASF_DEMUX_STATE_SKIPPED && closed[i + 1].state >= 3 && closed[i + 1].state <= 5) packets++;
    ASSERT_GT(packets, 5u);
    const size_t dataStart = 1034, packetsStart = dataStart + 50;
    const size_t indexStart = packetsStart + size_t(packets) * kPacketSize;

    Bytes open;
    open.raw(std::vector<uint8_t>(rec.file.begin(), rec.file.begin() + long(indexStart)));
    open.put64(70, 0);                 // File Size
    open.put64(86, 0);                 // Data Packets Count
    open.put64(94, 0);                 // Play Duration
    open.put64(102, 0);                // Send Duration
    open.put64(dataStart + 16, 0);     // Data Object Size
    open.put64(dataStart + 40, 0);     // Total Data Packets

    // Ends at a packet boundary: everything up to the index is read, in the same units.
    std::vector<ParsedUnit> units = ParseAll(open, Whole);
    size_t closedPacketUnits = 0;
    while (closedPacketUnits < closed.size() && closed[closedPacketUnits].state != ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT)
        closedPacketUnits++;
    ASSERT_EQ(units.size(), closedPacketUnits);
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].state, closed[i].state) << i;
        EXPECT_EQ(units[i].consumed, closed[i].consumed) << i;
        EXPECT_EQ(units[i].data, closed[i].data) << i;
    }
    EXPECT_EQ(ParseStrict(open).taken, open.size());

    // Cut part way into the last packet: the whole packets before it are all delivered.
    Bytes cut(open);
    cut.resize(indexStart - 1000);
    StrictRun run = ParseStrict(cut);
    EXPECT_TRUE(run.needMoreAtEnd);
    EXPECT_GE(run.taken, indexStart - kPacketSize);
    size_t payloadsBeforeLastPacket = 0, taken = 0;
    for (auto& u : closed) {
        if (taken >= indexStart - kPacketSize) break;
        taken += u.consumed;
        if (u.state >= 3 && u.state <= 5) payloadsBeforeLastPacket++;
    }
    size_t payloads = 0;
    for (auto& u : run.units) payloads += u.state >= 3 && u.state <= 5;
    EXPECT_GE(payloads, payloadsBeforeLastPacket);

    // Closed but with the count lost: the index after the packets is still found.
    Bytes withIndex(open);
    withIndex.raw(std::vector<uint8_t>(rec.file.begin() + long(indexStart), rec.file.end()));
    std::vector<ParsedUnit> all = ParseAll(withIndex, Whole);
    ASSERT_EQ(all.size(), closed.size());
    EXPECT_EQ(States(all), States(closed));
}

TEST_F(DemuxTest, UnclosedRecordingStopsAtBytesThatAreNoPacket) {
    Bytes p = Packet(100, {{0x03, 0, 0, Replicated(20, 1), Fill(20, 1)}}, false);
    Bytes f = PacketFile(100, 0, {p, p});
    f.zeros(100);  // the rest of a cluster that was never written
    StrictRun run = ParseStrict(f);
    EXPECT_EQ(States(run.units), (std::vector<int>{6, 7, 13, 1, 5, 1, 1, 5, 1, 0}));
    EXPECT_EQ(run.units.back().consumed, 0u);
}

TEST_F(DemuxTest, SimpleIndexWithoutEntriesEndsTheIndex) {
    Bytes f = PacketFile(100, 1, {Packet(100, {{0x81, 0, 0, Replicated(20, 1), Fill(20, 1)}}, false)});
    f.raw(SimpleIndex({}));
    StrictRun run = ParseStrict(f);
    EXPECT_EQ(States(run.units), (std::vector<int>{6, 7, 13, 1, 3, 1, 14}));
    EXPECT_TRUE(run.needMoreAtEnd);
    EXPECT_EQ(run.taken, f.size());

    // What follows is read as an object, not as an index entry.
    Bytes more(f);
    more.raw(HeaderObject());
    EXPECT_EQ(States(ParseStrict(more).units), (std::vector<int>{6, 7, 13, 1, 3, 1, 14, 6}));

    Bytes two(PacketFile(100, 1, {Packet(100, {{0x81, 0, 0, Replicated(20, 1), Fill(20, 1)}}, false)}));
    two.raw(SimpleIndex({{0, 1}, {7, 3}}));
    std::vector<std::string> described = DescribedRun(two, Whole);
    EXPECT_EQ(described.back(), "15/6 7 3");
}

TEST_F(DemuxTest, OtherObjectsAreReportedWithoutBeingTaken) {
    // A padding object: valid in other files, not handled here.
    const AsfGuidBytes padding = {{0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                                   0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}};
    Bytes f = HeaderObject();
    f.raw(Object(padding, Bytes().zeros(10)));
    StrictRun run = ParseStrict(f);
    ASSERT_EQ(States(run.units), (std::vector<int>{6, 0}));
    EXPECT_EQ(run.units[1].consumed, 0u);
}

TEST_F(DemuxTest, AllocationFailureTakesNothingAndLeaksNothing) {
    // Fail each allocation in turn: the object being copied is refused with nothing taken and
    // nothing kept; offered again with memory available, it and the rest read as usual.
    const std::vector<uint8_t>& file = SmallRecording().file;
    ResetAlloc();
    const std::vector<int> want = States(ParseAll(file, Whole));
    const long calls = Alloc().calls;
    ASSERT_GE(calls, 20);
    for (long failAt = 0; failAt < calls; ++failAt) {
        ResetAlloc();
        Alloc().failAt = failAt;
        ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(TestDemuxMalloc, TestFree);
        if (failAt < 2) {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(Alloc().live, 0);
            continue;
        }
        ASSERT_NE(ctx, nullptr);
        size_t at = 0;
        int refusals = 0;
        std::vector<int> states;
        while (at < file.size()) {
            uint32_t consumed = 0xDEADBEEF;
            const long liveBefore = Alloc().live;
            ASF_DEMUX_STATE st = ASF_Demux_Parse(ctx, file.data() + at, uint32_t(file.size() - at), &consumed);
            if (st == ASF_DEMUX_STATE_UNKNOWN) {
                EXPECT_EQ(consumed, 0u);
                EXPECT_LE(Alloc().live, liveBefore) << "blocks of the refused object kept";
                ASSERT_EQ(++refusals, 1) << "failAt " << failAt;
                continue;
            }
            ASSERT_NE(st, ASF_DEMUX_STATE_NEED_MORE_DATA);
            states.push_back(st);
            at += consumed;
        }
        EXPECT_EQ(refusals, 1) << "failAt " << failAt;
        EXPECT_EQ(states, want) << "failAt " << failAt;
        ASF_Demux_Close(ctx);
        EXPECT_EQ(Alloc().live, 0) << "failAt " << failAt;
    }
}

// ---- hostile input ---------------------------------------------------------------------------

// The header objects of a recording with one object changed, as a file the reader is given.
struct HostileCase {
    const char* name;
    std::function<Bytes()> build;
    std::vector<int> states;  // results up to and including the refusal
};

Bytes WithHeader(const Bytes& object) {
    Bytes f = HeaderObject();
    f.raw(object);
    return f;
}

Bytes PatchedAt(Bytes b, size_t at, uint32_t value) {
    b.put32(at, value);
    return b;
}

Bytes PatchedAt64(Bytes b, size_t at, uint64_t value) {
    b.put64(at, value);
    return b;
}

std::vector<HostileCase> HostileCases() {
    const uint64_t kHuge = uint64_t(1) << 63;
    const Bytes video = StreamProperties(GUID_ASF_Video_Media, 1, VideoTsd(40, {}), {});
    const Bytes audio = StreamProperties(GUID_ASF_Audio_Media, 2, AudioTsd(0, {}), {});
    const Bytes binary = StreamProperties(GUID_ASF_Binary_Media, 3, BinaryTsd(1, {0}), {});
    const Bytes codecs = CodecList({{1, {0}, {}, {'H', '2', '6', '4'}}});
    const Bytes meta = Metadata(1, Fill(12, 1), Fill(2, 1));
    const Bytes esp = ExtendedStreamProperties(1, {Fill(4, 1)}, {Fill(4, 2)});
    const Bytes inner = Metadata(1, {}, {});
    Bytes extension = Bytes().guid(GUID_ASF_Header_Extension_Object).u64(46 + inner.size()).guid(GUID_ASF_Reserved_1);
    extension.u16(6).u32(uint32_t(inner.size())).raw(inner);
    const Bytes single = Packet(200, {{0x01, 0, 0, Replicated(40, 1), Fill(40, 1)}}, false);
    const Bytes multi = Packet(200, {{0x01, 0, 0, Replicated(40, 1), Fill(40, 1)}, {0x02, 0, 0, Replicated(4, 1), Fill(4, 1)}}, true);
    auto packets = [](const Bytes& p) { return [p] { return PacketFile(200, 1, {p}); }; };
    auto patchedPacket = [](Bytes p, size_t at, uint8_t v) {
        p[at] = v;
        return [p] { return PacketFile(200, 1, {p}); };
    };
    const size_t tsd = 78;  // type-specific data offset in a Stream Properties Object
    return {
        {"codec count overflowing 32 bits", [=] { return WithHeader(PatchedAt(codecs, 40, 0x0AAAAAABu)); }, {6, 0}},
        {"codec count beyond the object", [=] { return WithHeader(PatchedAt(codecs, 40, 2)); }, {6, 0}},
        {"codec information beyond the object", [=] { Bytes c = codecs; c[44 + 2 + 2 + 2 + 2] = 200; return WithHeader(c); }, {6, 0}},
        {"codec list of 2^63 bytes", [=] { return WithHeader(PatchedAt64(codecs, 16, kHuge)); }, {6, 0}},
        {"codec list of 0 bytes", [=] { return WithHeader(PatchedAt64(codecs, 16, 0)); }, {6, 0}},
        {"video format data size 0", [=] { return WithHeader(PatchedAt(video, tsd + 11, 0)); }, {6, 0}},
        {"video format data size 39", [=] { return WithHeader(PatchedAt(video, tsd + 11, 39)); }, {6, 0}},
        {"video format data beyond the type data", [=] { return WithHeader(PatchedAt(video, tsd + 11, 41)); }, {6, 0}},
        {"video format data size 2^32-1", [=] { return WithHeader(PatchedAt(video, tsd + 11, 0xFFFFFFFFu)); }, {6, 0}},
        {"video type data shorter than its fields", [=] {
             return WithHeader(StreamProperties(GUID_ASF_Video_Media, 1, Bytes().zeros(20), {}));
         }, {6, 0}},
        {"audio codec data beyond the type data", [=] { Bytes a = audio; a[tsd + 16] = 1; return WithHeader(a); }, {6, 0}},
        {"binary format data beyond the type data", [=] { return WithHeader(PatchedAt(binary, tsd + 60, 2)); }, {6, 0}},
        {"binary format data size 2^32-1", [=] { return WithHeader(PatchedAt(binary, tsd + 60, 0xFFFFFFFFu)); }, {6, 0}},
        {"type data beyond the object", [=] { return WithHeader(PatchedAt(audio, 64, 0xFFFFFFF0u)); }, {6, 0}},
        {"error correction beyond the object", [=] { return WithHeader(PatchedAt(audio, 68, 0x7FFFFFFFu)); }, {6, 0}},
        {"stream properties of 2^63 bytes", [=] { return WithHeader(PatchedAt64(audio, 16, kHuge)); }, {6, 0}},
        {"unknown stream type of 2^63 bytes", [=] {
             return WithHeader(PatchedAt64(StreamProperties(GUID_ASF_Reserved_1, 4, {}, {}), 16, kHuge));
         }, {6, 0}},
        {"metadata of 2^63 bytes", [=] { return WithHeader(PatchedAt64(meta, 16, kHuge)); }, {6, 0}},
        {"metadata of 10 bytes", [=] { return WithHeader(PatchedAt64(meta, 16, 10)); }, {6, 0}},
        {"metadata count beyond the object", [=] { Bytes m = meta; m[24] = 0xFF; m[25] = 0xFF; return WithHeader(m); }, {6, 0}},
        {"metadata data beyond the object", [=] { return WithHeader(PatchedAt(meta, 34, 0xFFFFFFFFu)); }, {6, 0}},
        {"extended properties of 2^63 bytes", [=] { return WithHeader(PatchedAt64(esp, 16, kHuge)); }, {6, 0}},
        {"extended properties name beyond the object", [=] { Bytes e = esp; e[90] = 0xFF; return WithHeader(e); }, {6, 0}},
        {"extended properties system info beyond the object", [=] {
             return WithHeader(PatchedAt(esp, 88 + 8 + 18, 0x10000000u));
         }, {6, 0}},
        {"extended properties counts beyond the object", [=] { Bytes e = esp; e[86] = 0xFF; e[87] = 0xFF; return WithHeader(e); }, {6, 0}},
        {"header extension of 2^63 bytes", [=] { return WithHeader(PatchedAt64(extension, 16, kHuge)); }, {6, 0}},
        {"header extension of 0 bytes", [=] { return WithHeader(PatchedAt64(extension, 16, 0)); }, {6, 0}},
        {"header extension data beyond the object", [=] { return WithHeader(PatchedAt(extension, 42, 0xFFFFFF00u)); }, {6, 0}},
        {"data object before file properties", [=] { return WithHeader(DataObject(1)); }, {6, 0}},
        {"packet size 0", [=] { return PacketFile(0, 1, {}); }, {6, 7, 0}},
        {"packet size 2^32-1", [=] { return PacketFile(0xFFFFFFFFu, 1, {}); }, {6, 7, 0}},
        {"packet size smaller than a packet header", [=] {
             return PacketFile(8, 1, {Bytes().u8(0x82).u8(0).u8(0).u8(0).u8(0x5D).zeros(6)});
         }, {6, 7, 13, 0}},
        {"packet not starting with 82 00", patchedPacket(single, 1, 0x01), {6, 7, 13, 0}},
        {"padding beyond the packet", [=] { Bytes p = single; p[5] = 0xFF; return PacketFile(200, 1, {p}); }, {6, 7, 13, 0}},
        {"WORD padding beyond the packet", [=] {
             Bytes p = single;
             p[3] = 0x10;  // WORD padding: the field now also takes the send time's first byte
             p[5] = 0xF0;
             p[6] = 0xF0;
             return PacketFile(200, 1, {p});
         }, {6, 7, 13, 0}},
        {"multiple payloads, count 0", patchedPacket(multi, 12, 0x80), {6, 7, 13, 0}},
        {"payload length beyond the packet", [=] {
             Bytes p = multi;
             p[28] = 0xFF;  // first payload's WORD length (header 13, payload header 15)
             p[29] = 0x00;
             return PacketFile(200, 1, {p});
         }, {6, 7, 13, 1, 0}},
        {"second payload length beyond the packet", [=] {
             Bytes p = multi;
             p[13 + 17 + 40 + 15] = 0x90;
             return PacketFile(200, 1, {p});
         }, {6, 7, 13, 1, 3, 0}},
        {"payloads beyond the count", patchedPacket(multi, 12, 0x80 | 63), {6, 7, 13, 1, 3, 4, 0}},
        {"replicated length beyond the packet", [=] { Bytes p = single; p[12 + 6] = 0xFF; return PacketFile(200, 1, {p}); }, {6, 7, 13, 1, 0}},
        {"replicated length DWORD 2^32-1", [=] {
             Bytes p = single;
             p[4] = 0x5F;  // replicated data length as a DWORD
             p.put32(12 + 6, 0xFFFFFFFFu);
             return PacketFile(200, 1, {p});
         }, {6, 7, 13, 1, 0}},
        {"single payload: no room left after the padding", [=] {
             Bytes p = single;
             p[5] = 200 - 12 - 10;  // the payload header no longer fits
             return PacketFile(200, 1, {p});
         }, {6, 7, 13, 1, 0}},
        {"object of 2^63 bytes after the packets", [=] {
             Bytes f = PacketFile(200, 1, {single});
             f.raw(PatchedAt64(SimpleIndex({}), 16, kHuge)).raw(PatchedAt64(codecs, 16, kHuge));
             return f;
         }, {6, 7, 13, 1, 3, 1, 14, 0}},
        {"good packets", packets(single), {6, 7, 13, 1, 3, 1}},
    };
}

TEST_F(DemuxTest, HostileLengthsAreRefusedNeverAskedFor) {
    for (const HostileCase& k : HostileCases()) {
        ResetAlloc();
        Bytes f = k.build();
        StrictRun run = ParseStrict(f);
        EXPECT_EQ(States(run.units), k.states) << k.name;
        if (!run.units.empty() && run.units.back().state == ASF_DEMUX_STATE_UNKNOWN) {
            EXPECT_EQ(run.units.back().consumed, 0u) << k.name;
        }
        EXPECT_LE(Alloc().largest, std::max(sizeof(ASF_DEMUX_CONTEXT), size_t(64))) << k.name;
        EXPECT_EQ(Alloc().live, 0) << k.name;
        // The same under one-byte feeding: the refusal comes without asking for the bytes.
        ResetAlloc();
        EXPECT_EQ(States(ParseAll(f, OneByte)), k.states) << k.name << " (one byte at a time)";
        EXPECT_EQ(Alloc().live, 0) << k.name;
    }
}

TEST_F(DemuxTest, LargestObjectThatMustBeWholeIsBounded) {
    // A metadata object that claims a megabyte more than the cap is refused at once; one at the
    // cap is waited for, since it could be real.
    Bytes over = Metadata(1, {}, {});
    over.put64(16, (uint64_t(1) << 20) + 1);
    EXPECT_EQ(States(ParseStrict(over).units), (std::vector<int>{0}));
    Bytes at = Metadata(1, {}, {});
    at.put64(16, uint64_t(1) << 20);
    StrictRun run = ParseStrict(at);
    EXPECT_TRUE(run.units.empty());
    EXPECT_TRUE(run.needMoreAtEnd);
}

TEST_F(DemuxTest, TruncationAtEveryOffsetGivesAPrefixOfTheResults) {
    const std::vector<uint8_t>& file = SmallRecording().file;
    const std::vector<ParsedUnit> full = ParseStrict(file).units;
    ASSERT_EQ(full.back().state, ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY);
    for (size_t n = 0; n < file.size(); ++n) {
        ResetAlloc();
        std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
        StrictRun run = ParseStrict(cut);
        ASSERT_TRUE(run.needMoreAtEnd) << "cut at " << n;
        ASSERT_LE(run.units.size(), full.size());
        for (size_t i = 0; i < run.units.size(); ++i) {
            ASSERT_EQ(run.units[i].state, full[i].state) << "cut at " << n;
            ASSERT_EQ(run.units[i].consumed, full[i].consumed) << "cut at " << n;
        }
        ASSERT_EQ(Alloc().live, 0);
    }
}

TEST_F(DemuxTest, SeededMutationsNeverBreakTheContract) {
    const std::vector<uint8_t>& base = SmallRecording().file;
    std::mt19937 rng(20240611);
    size_t refused = 0;
    for (int round = 0; round < 3000; ++round) {
        ResetAlloc();
        std::vector<uint8_t> f = base;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % f.size();
            switch (rng() % 5) {
                case 0: f[at] ^= uint8_t(1u << (rng() % 8)); break;
                case 1: f[at] = uint8_t(rng()); break;
                case 2:  // a 32-bit field set to an extreme
                    for (size_t i = 0; i < 4 && at + i < f.size(); ++i) f[at + i] = (rng() & 1) ? 0xFF : 0x00;
                    break;
                case 3: f.resize(at + 1); break;
                default: f.insert(f.begin() + long(at), uint8_t(rng())); break;
            }
        }
        StrictRun run = ParseStrict(f);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
        refused += !run.units.empty() && run.units.back().state == ASF_DEMUX_STATE_UNKNOWN;
        ASSERT_LE(Alloc().largest, size_t(8) << 20) << "round " << round;
        ASSERT_EQ(Alloc().live, 0) << "round " << round;
        // Chunked feeding reaches the same results.
        if (round % 10 == 0) {
            std::vector<int> chunked = States(ParseAll(f, RandomChunks(uint32_t(round), 300)));
            ASSERT_EQ(chunked, States(run.units)) << "round " << round;
        }
    }
    EXPECT_GT(refused, 100u);
}

TEST_F(DemuxTest, ArgumentsOutsideTheContractAreRefused) {
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(TestDemuxMalloc, TestFree);
    ASSERT_NE(ctx, nullptr);
    uint32_t consumed = 7;
    EXPECT_EQ(ASF_Demux_Parse(ctx, nullptr, 0, &consumed), ASF_DEMUX_STATE_NEED_MORE_DATA);
    EXPECT_EQ(consumed, 7u);
    EXPECT_EQ(ASF_Demux_Parse(ctx, nullptr, 10, &consumed), ASF_DEMUX_STATE_UNKNOWN);
    EXPECT_EQ(consumed, 0u);
    const uint8_t byte = 0;
    EXPECT_EQ(ASF_Demux_Parse(nullptr, &byte, 1, &consumed), ASF_DEMUX_STATE_UNKNOWN);
    EXPECT_EQ(ASF_Demux_Parse(ctx, &byte, 1, nullptr), ASF_DEMUX_STATE_UNKNOWN);
    ASF_Demux_Close(ctx);
    ASF_Demux_Close(nullptr);
    EXPECT_EQ(ASF_Demux_Create(nullptr, TestFree), nullptr);
}

}  // namespace
