// ASF writer. Media objects are queued in arrival order; the packetiser plans one fixed-size
// packet at a time over the queue and writes it as soon as no further payload fits. Small
// objects are copied into a one-packet staging buffer; a large object is written straight from
// the caller's buffer and only its unwritten rest (always shorter than a packet) is copied
// before ASF_Mux_WriteData returns.
#include "asf_mux.h"

#include <cstring>

#include "asf_layout.h"

using namespace asf;

namespace {

// Planner costs: the packet header without a padding length field, and a payload's header as
// the first payload (15), as the second (20: it also adds the payload flags byte and the first
// payload's length) and as any later one (17).
constexpr uint32_t kPacketHeaderCost = 11;
constexpr uint32_t kFirstPayloadCost = 15;
constexpr uint32_t kSecondPayloadCost = 20;
constexpr uint32_t kLaterPayloadCost = 17;
// Free bytes needed to start a further payload after the first one, and after a later one.
constexpr uint32_t kRoomAfterFirst = 21;
constexpr uint32_t kRoomAfterLater = 19;

constexpr uint32_t kUnusedPts = 0xFFFFFFFFu;

// The most bytes a buffering write callback is taken to hold back at a failure. A stdio buffer
// holds a few KiB (8 KiB at most with glibc); the writer keeps the totals of the packets within
// this many bytes of the end, to close a failed file for the packets that reached it.
constexpr uint32_t kHeldBackSpan = 64 * 1024;

uint32_t PayloadCost(uint32_t n) {
    return n == 1 ? kFirstPayloadCost : n == 2 ? kSecondPayloadCost : kLaterPayloadCost;
}

const uint8_t ECD[3] = {kErrorCorrectionFlags, 0x00, 0x00};
const uint8_t kZeros[256] = {};

// The writer's own names for the shared GUID table.
const AsfGuidBytes& GUID_Mux_ASF_Header_Object = GUID_ASF_Header_Object;
const AsfGuidBytes& GUID_Mux_ASF_File_Properties_Object = GUID_ASF_File_Properties_Object;
const AsfGuidBytes& GUID_Mux_ASF_Header_Extension_Object = GUID_ASF_Header_Extension_Object;
const AsfGuidBytes& GUID_Mux_ASF_Reserved_1 = GUID_ASF_Reserved_1;
const AsfGuidBytes& GUID_Mux_ASF_Metadata_Object = GUID_ASF_Metadata_Object;
const AsfGuidBytes& GUID_Mux_ASF_Extended_Stream_Properties_Object = GUID_ASF_Extended_Stream_Properties_Object;
const AsfGuidBytes& GUID_Mux_ASF_Stream_Properties_Object = GUID_ASF_Stream_Properties_Object;
const AsfGuidBytes& GUID_Mux_ASF_Video_Media = GUID_ASF_Video_Media;
const AsfGuidBytes& GUID_Mux_ASF_Audio_Media = GUID_ASF_Audio_Media;
const AsfGuidBytes& GUID_Mux_ASF_Binary_Media = GUID_ASF_Binary_Media;
const AsfGuidBytes& GUID_Mux_ASF_No_Error_Correction = GUID_ASF_No_Error_Correction;
const AsfGuidBytes& GUID_Mux_ASF_Audio_Spread = GUID_ASF_Audio_Spread;
const AsfGuidBytes& GUID_Mux_ASF_Codec_List_Object = GUID_ASF_Codec_List_Object;
const AsfGuidBytes& GUID_Mux_ASF_Reserved_2 = GUID_ASF_Reserved_2;
const AsfGuidBytes& GUID_Mux_ASF_Data_Object = GUID_ASF_Data_Object;
const AsfGuidBytes& GUID_Mux_ASF_Simple_Index_Object = GUID_ASF_Simple_Index_Object;

}  // namespace

struct InBufInfo {
    uint32_t streamIndex;     // 0 video, 1 audio, 2 binary
    uint8_t keyFrame;
    uint32_t pts;             // ms
    const uint8_t* data;      // the data still to be written
    uint32_t size;            // bytes at `data`
    uint32_t written;         // bytes of it already written
    uint32_t fullSize;        // the whole media object
    uint32_t offset;          // offset of `data` within the media object
    bool inCallerBuffer;      // `data` lies in the caller's buffer, not in the staging buffer
};

struct KeyFrameIndexEntry {
    uint32_t packetNumber;
    uint16_t packetCount;
    uint32_t pts;  // kUnusedPts marks an unused entry
};

// The values the header gives at the close for the packets written so far.
struct PacketTotals {
    uint64_t end;  // file position after the last packet
    uint64_t packetCount;
    uint32_t greatestTime;
    uint32_t minPts[3];
    uint32_t maxPts[3];
    bool timeSet[3];
};

struct AsfMuxPrivateContext {
    ASF_MUX_MALLOC_CALLBACK pMalloc;
    ASF_MUX_FREE_CALLBACK pFree;
    ASF_MUX_FOPEN_CALLBACK pFopen;
    ASF_MUX_FCLOSE_CALLBACK pFclose;
    ASF_MUX_FWRITE_CALLBACK pFwrite;
    ASF_MUX_FSEEK_CALLBACK pFseek;
    ASF_MUX_FTELL_CALLBACK pFtell;
    ASF_MUX_FSIZE_CALLBACK pFsize;  // may be null

    void* file;
    uint8_t fileID[16];
    uint64_t pos;     // bytes written so far: the write position
    uint64_t taken;   // bytes the write callback took, up to its first failure
    bool failed;      // a callback failed; the file is damaged

    // patch positions
    uint64_t posFileSize;
    uint64_t posDataPacketsCount;  // followed by Play Duration and Send Duration
    uint64_t posStartTime[3];      // followed by End Time
    uint64_t posDataObject;
    uint64_t dataStart;  // the first packet's position
    uint64_t posDataObjectSize;
    uint64_t posTotalDataPackets;

    uint64_t packetCount;
    uint32_t packetSize;
    // The packets up to the one that completes the first video media object; 0 before then.
    uint64_t firstPicturePackets;

    KeyFrameIndexEntry* keyFrames;
    uint32_t keyFrameCapacity;
    uint32_t keyFrameLast;  // index of the last used entry; reaches the capacity when full
    uint64_t indexInterval;

    uint8_t* staging;
    uint32_t stagingFill;
    uint64_t estimate;  // bytes the queued payloads will take in the next packet

    InBufInfo* queue;
    uint32_t queueCapacity;
    uint32_t queueCount;

    uint8_t mediaObjectNumber[3];
    bool closing;

    uint32_t greatestTime;
    uint32_t minPts[3];
    uint32_t maxPts[3];
    bool timeSet[3];

    // The totals after each of the last packets (after packet n at n % recentCapacity): a
    // file whose writes failed is closed for the packets that reached it, which may be fewer
    // than the write callback took.
    PacketTotals* recent;
    uint32_t recentCapacity;
};

namespace {

typedef AsfMuxPrivateContext Ctx;

// ---- output --------------------------------------------------------------------------------

void RawWrite(Ctx* c, const void* p, size_t n) {
    if (n == 0 || c->failed) return;
    const size_t done = c->pFwrite(p, 1, n, c->file);
    if (done != n) c->failed = true;
    c->taken = c->pos + (done < n ? done : n);
    c->pos += n;
}

// Integers go out least significant byte first whatever the processor's byte order; they are
// gathered in a small buffer so that a packet's headers leave in a few write calls.
struct Out {
    Ctx* c;
    uint8_t buf[256];
    size_t n = 0;
    explicit Out(Ctx* ctx) : c(ctx) {}
    ~Out() { Flush(); }
    void Flush() {
        RawWrite(c, buf, n);
        n = 0;
    }
    // Room for `len` more bytes in the buffer (at most its size), flushing it when full. One
    // check per integer rather than per byte: the headers are most of the writer's own work.
    void Room(size_t len) {
        if (sizeof buf - n < len) Flush();
    }
    void U8(uint8_t v) {
        Room(1);
        buf[n++] = v;
    }
    void U16(uint16_t v) {
        Room(2);
        Put(v, 2);
    }
    void U32(uint32_t v) {
        Room(4);
        Put(v, 4);
    }
    void U64(uint64_t v) {
        Room(8);
        Put(v, 8);
    }
    void Put(uint64_t v, size_t len) {
        for (size_t k = 0; k < len; ++k) buf[n + k] = uint8_t(v >> (8 * k));
        n += len;
    }
    void Bytes(const void* p, size_t len) {
        if (len == 0) return;
        if (len <= sizeof buf - n) {
            std::memcpy(buf + n, p, len);
            n += len;
            return;
        }
        Flush();
        RawWrite(c, p, len);
    }
    void Guid(const AsfGuidBytes& g) { Bytes(g.b, 16); }
    void Guid(const ASF_MUXER_GUID& g) { Bytes(g.bytes, 16); }
    void Zeros(size_t len) {
        while (len) {
            size_t k = len < sizeof kZeros ? len : sizeof kZeros;
            Bytes(kZeros, k);
            len -= k;
        }
    }
    uint64_t Pos() const { return c->pos + n; }
};

void PatchU64(Ctx* c, uint64_t at, const uint64_t* values, int count) {
    if (c->failed) return;
    uint8_t b[32];
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 8; ++k) b[8 * i + k] = uint8_t(values[i] >> (8 * k));
    if (c->pFseek(c->file, int64_t(at), 0) != 0) {
        c->failed = true;
        return;
    }
    if (c->pFwrite(b, 1, size_t(8 * count), c->file) != size_t(8 * count)) c->failed = true;
}

void SeekToEnd(Ctx* c) {
    if (!c->failed && c->pFseek(c->file, int64_t(c->pos), 0) != 0) c->failed = true;
}

// ---- sizes of the header objects -------------------------------------------------------------

uint64_t MetadataSize(const STRUCT_ASF_MUXER_METADATA_OBJECT& m) {
    uint64_t s = kMetadataOwnSize;
    for (uint32_t i = 0; i < m.wDescriptionRecordsCount; ++i)
        s += 12u + uint64_t(m.pDescriptionRecords[i].wNameLength) + m.pDescriptionRecords[i].dwDataLength;
    return s;
}

uint64_t ExtStreamPropsSize(const STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_OBJECT& e) {
    uint64_t s = kExtStreamPropsOwnSize;
    for (uint32_t i = 0; i < e.wStreamNameCount; ++i) s += 4u + uint64_t(e.pStreamNames[i].wStreamNameLength);
    for (uint32_t i = 0; i < e.wPayloadExtensionSystemCount; ++i)
        s += 22u + uint64_t(e.pPayloadExtensionSystems[i].dwExtensionSystemInfoLength);
    return s;
}

uint64_t VideoTypeSpecificLength(const STRUCT_TYPE_MUXER_SPECIFIC_DATA_VIDEO& v) {
    return 51u + uint64_t(v.dwCodecSpecificDataLength);
}
uint64_t AudioTypeSpecificLength(const STRUCT_TYPE_MUXER_SPECIFIC_DATA_AUDIO& a) {
    return 18u + uint64_t(a.wCodecSpecificDataSize);
}
uint64_t BinaryTypeSpecificLength(const STRUCT_TYPE_MUXER_SPECIFIC_DATA_BINARY& b) {
    return 64u + uint64_t(b.dwFormatDataSize);
}

uint64_t CodecListSize(const ASF_MUX_CODEC_LIST_OBJECT& l) {
    uint64_t s = kCodecListOwnSize;
    for (uint32_t i = 0; i < l.dwCodecEntriesCount; ++i) {
        const ASF_MUX_CODEC_ENTRY& e = l.pCodecEntries[i];
        s += 8u + 2u * uint64_t(e.wCodecNameLength) + 2u * uint64_t(e.wCodecDescriptionLength) + e.wCodecInformationLength;
    }
    return s;
}

// ---- header writing --------------------------------------------------------------------------

void WriteAsfHeaderObject(Out& o, uint64_t headerSize) {
    o.Guid(GUID_Mux_ASF_Header_Object);
    o.U64(headerSize);
    o.U32(6);
    o.U8(1);
    o.U8(2);
}

void WriteAsfFilePropertiesObject(Out& o, Ctx* c, const ASF_MUX_INIT_STRUCT& in) {
    o.Guid(GUID_Mux_ASF_File_Properties_Object);
    o.U64(kFilePropertiesSize);
    o.Guid(in.filePropertiesObject.fileID);
    c->posFileSize = o.Pos();
    o.U64(0);
    o.U64(in.filePropertiesObject.qwCreationDate);
    c->posDataPacketsCount = o.Pos();
    o.U64(0);  // Data Packets Count
    o.U64(0);  // Play Duration
    o.U64(0);  // Send Duration
    o.U64(0);  // Preroll
    o.U32(0);  // Flags
    o.U32(in.filePropertiesObject.dwDataPacketSize);
    o.U32(in.filePropertiesObject.dwDataPacketSize);
    o.U32(in.asfExtendedStreamPropertiesObjectVideo.dwDataBitrate +
          in.asfExtendedStreamPropertiesObjectAudio.dwDataBitrate +
          in.asfExtendedStreamPropertiesObjectBinary.dwDataBitrate);
}

void WriteExtendedStreamProperties(Out& o, Ctx* c, int slot, const STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_OBJECT& e) {
    o.Guid(GUID_Mux_ASF_Extended_Stream_Properties_Object);
    o.U64(ExtStreamPropsSize(e));
    c->posStartTime[slot] = o.Pos();
    o.U64(0);  // Start Time
    o.U64(0);  // End Time
    o.U32(e.dwDataBitrate);
    o.U32(e.dwBufferSize);
    o.U32(e.dwInitialBufferFullness);
    o.U32(e.dwAlternateDataBitrate);
    o.U32(e.dwAlternateBufferSize);
    o.U32(e.dwAlternateInitialBufferFullness);
    o.U32(e.dwMaximumObjectSize);
    o.U32(uint32_t(e.Flags.dwReliableFlag) | uint32_t(e.Flags.dwSeekableFlag) << 1 |
          uint32_t(e.Flags.dwNoCleanpointsFlag) << 2 | uint32_t(e.Flags.dwResendLiveCleanpointsFlag) << 3);
    o.U16(e.wStreamNumber);
    o.U16(e.wStreamLanguageIDIndex);
    o.U64(e.qwAverageTimePerFrame);
    o.U16(e.wStreamNameCount);
    o.U16(e.wPayloadExtensionSystemCount);
    for (uint32_t i = 0; i < e.wStreamNameCount; ++i) {
        o.U16(e.pStreamNames[i].wLanguageIDIndex);
        o.U16(e.pStreamNames[i].wStreamNameLength);
        o.Bytes(e.pStreamNames[i].pUniStreamName, e.pStreamNames[i].wStreamNameLength);
    }
    for (uint32_t i = 0; i < e.wPayloadExtensionSystemCount; ++i) {
        const STRUCT_ASF_MUXER_PAYLOAD_EXTENSION_SYSTEMS& x = e.pPayloadExtensionSystems[i];
        o.Guid(x.ExtensionSystemID);
        o.U16(x.wExtensionDataSize);
        o.U32(x.dwExtensionSystemInfoLength);
        o.Bytes(x.pExtensionSystemInfo, x.dwExtensionSystemInfoLength);
    }
}

void WriteAsfHeaderExtensionObject(Out& o, Ctx* c, const ASF_MUX_INIT_STRUCT& in, uint64_t size) {
    o.Guid(GUID_Mux_ASF_Header_Extension_Object);
    o.U64(size);
    o.Guid(GUID_Mux_ASF_Reserved_1);
    o.U16(6);
    o.U32(uint32_t(size - kHeaderExtensionOwnSize));

    const STRUCT_ASF_MUXER_METADATA_OBJECT& m = in.asfHeaderExtensionMetaDataObject;
    o.Guid(GUID_Mux_ASF_Metadata_Object);
    o.U64(MetadataSize(m));
    o.U16(m.wDescriptionRecordsCount);
    for (uint32_t i = 0; i < m.wDescriptionRecordsCount; ++i) {
        const STRUCT_ASF_MUXER_METADATA_DESCRIPTION_RECORD& r = m.pDescriptionRecords[i];
        o.U16(0);
        o.U16(r.wStreamNumber);
        o.U16(r.wNameLength);
        o.U16(r.wDataType);
        o.U32(r.dwDataLength);
        o.Bytes(r.pUniName, r.wNameLength);
        o.Bytes(r.pData, r.dwDataLength);
    }
    WriteExtendedStreamProperties(o, c, 0, in.asfExtendedStreamPropertiesObjectVideo);
    WriteExtendedStreamProperties(o, c, 1, in.asfExtendedStreamPropertiesObjectAudio);
    WriteExtendedStreamProperties(o, c, 2, in.asfExtendedStreamPropertiesObjectBinary);
}

void WriteStreamPropertiesCommon(Out& o, const AsfGuidBytes& type, const AsfGuidBytes& ecType, uint64_t tsdLength,
                                 uint32_t ecdLength, uint16_t streamNumber) {
    o.Guid(GUID_Mux_ASF_Stream_Properties_Object);
    o.U64(kStreamPropertiesCommonSize + tsdLength + ecdLength);
    o.Guid(type);
    o.Guid(ecType);
    o.U64(0);  // Time Offset
    o.U32(uint32_t(tsdLength));
    o.U32(ecdLength);
    o.U16(uint16_t(streamNumber & 0x7F));
    o.U32(0);
}

void WriteAsfStreamPropertiesObjectVideo(Out& o, const STRUCT_TYPE_MUXER_SPECIFIC_DATA_VIDEO& v) {
    WriteStreamPropertiesCommon(o, GUID_Mux_ASF_Video_Media, GUID_Mux_ASF_No_Error_Correction,
                                VideoTypeSpecificLength(v), v.dwErrorCorrectionDataLength, 1);
    uint32_t formatSize = 40 + v.dwCodecSpecificDataLength;
    o.U32(v.dwEncodedImageWidth);
    o.U32(v.dwEncodedImageHeight);
    o.U8(2);
    o.U16(uint16_t(formatSize));
    o.U32(formatSize);
    o.U32(v.dwEncodedImageWidth);
    o.U32(v.dwEncodedImageHeight);
    o.U16(1);
    o.U16(v.wBitsPerPixelCount);
    o.U32(v.dwCompressionID);
    o.U32(v.dwImageSize);
    o.U32(0);
    o.U32(0);
    o.U32(0);
    o.U32(0);
    o.Bytes(v.pCodecSpecificData, v.dwCodecSpecificDataLength);
    o.Bytes(v.pErrorCorrectionData, v.dwErrorCorrectionDataLength);
}

void WriteAsfStreamPropertiesObjectAudio(Out& o, const STRUCT_TYPE_MUXER_SPECIFIC_DATA_AUDIO& a) {
    WriteStreamPropertiesCommon(o, GUID_Mux_ASF_Audio_Media, GUID_Mux_ASF_Audio_Spread,
                                AudioTypeSpecificLength(a), a.dwErrorCorrectionDataLength, 2);
    o.U16(a.wCodecID);
    o.U16(a.wNumberOfChannels);
    o.U32(a.dwSamplesPerSecond);
    o.U32(a.dwAverageNumberOfBytesPerSecond);
    o.U16(a.wBlockAlignment);
    o.U16(a.wBitsPerSample);
    o.U16(a.wCodecSpecificDataSize);
    o.Bytes(a.pCodecSpecificData, a.wCodecSpecificDataSize);
    o.Bytes(a.pErrorCorrectionData, a.dwErrorCorrectionDataLength);
}

void WriteAsfStreamPropertiesObjectBinary(Out& o, const STRUCT_TYPE_MUXER_SPECIFIC_DATA_BINARY& b) {
    WriteStreamPropertiesCommon(o, GUID_Mux_ASF_Binary_Media, GUID_Mux_ASF_No_Error_Correction,
                                BinaryTypeSpecificLength(b), b.dwErrorCorrectionDataLength, 3);
    o.Guid(b.MajorMediaType);
    o.Guid(b.MediaSubtype);
    o.U32(b.dwFixedSizeSamples);
    o.U32(b.dwTemporalCompression);
    o.U32(b.dwSampleSize);
    o.Guid(b.FormatType);
    o.U32(b.dwFormatDataSize);
    o.Bytes(b.pFormatData, b.dwFormatDataSize);
    o.Bytes(b.pErrorCorrectionData, b.dwErrorCorrectionDataLength);
}

void WriteAsfCodecListObject(Out& o, const ASF_MUX_CODEC_LIST_OBJECT& l) {
    o.Guid(GUID_Mux_ASF_Codec_List_Object);
    o.U64(CodecListSize(l));
    o.Guid(GUID_Mux_ASF_Reserved_2);
    o.U32(l.dwCodecEntriesCount);
    for (uint32_t i = 0; i < l.dwCodecEntriesCount; ++i) {
        const ASF_MUX_CODEC_ENTRY& e = l.pCodecEntries[i];
        o.U16(e.wType);
        o.U16(e.wCodecNameLength);
        for (uint32_t k = 0; k < e.wCodecNameLength; ++k) o.U16(e.pUniCodecName[k]);
        o.U16(e.wCodecDescriptionLength);
        for (uint32_t k = 0; k < e.wCodecDescriptionLength; ++k) o.U16(e.pUniCodecDescription[k]);
        o.U16(e.wCodecInformationLength);
        o.Bytes(e.pCodecInformation, e.wCodecInformationLength);
    }
}

void WriteAsfDataObject(Out& o, Ctx* c) {
    c->posDataObject = o.Pos();
    o.Guid(GUID_Mux_ASF_Data_Object);
    c->posDataObjectSize = o.Pos();
    o.U64(0);
    o.Bytes(c->fileID, 16);
    c->posTotalDataPackets = o.Pos();
    o.U64(0);
    o.U16(0x0101);
}

// ---- the packetiser ------------------------------------------------------------------------

struct PacketPlan {
    bool write;       // a packet is to be written now
    uint32_t n;       // payloads in it, taken from the head of the queue
    uint32_t used;    // bytes the packet header and the payloads take (no padding length field)
    uint32_t pieces[kMaxPayloadsPerPacket];
};

uint32_t Unwritten(const InBufInfo& e) { return e.size - e.written; }

// Plans the next packet over the queue in order. A packet is written once no further payload
// fits, when 63 payloads are planned, or, when closing, with whatever the queue holds.
void PlanPacket(const Ctx* c, PacketPlan* plan) {
    const uint32_t P = c->packetSize;
    uint32_t used = kPacketHeaderCost;
    uint32_t n = 1;
    plan->write = false;
    for (uint32_t i = 0; i < c->queueCount; ++i) {
        const InBufInfo& e = c->queue[i];
        uint32_t cost = PayloadCost(n);
        uint32_t room = P - used - cost;
        uint32_t piece = Unwritten(e) < room ? Unwritten(e) : room;
        if (room - piece == 1) piece -= 1;  // a packet never ends with exactly one free byte
        if (piece == 0) {
            // Nothing of this object would fit: it opens the next packet instead of leaving an
            // empty payload here.
            n -= 1;
            plan->write = true;
            break;
        }
        used += cost + piece;
        plan->pieces[n - 1] = piece;
        uint32_t need = n == 1 ? kRoomAfterFirst : kRoomAfterLater;
        if (P - used < need || n == kMaxPayloadsPerPacket) {
            plan->write = true;
            break;
        }
        if (i + 1 == c->queueCount) {
            plan->write = c->closing;
            break;
        }
        n++;
    }
    plan->n = n;
    plan->used = used;
}

// Recomputes the estimate from what is queued: the packet header and every queued payload
// with its planner cost.
void RecomputeEstimate(Ctx* c) {
    uint64_t est = kPacketHeaderCost;
    for (uint32_t i = 0; i < c->queueCount; ++i) est += PayloadCost(i + 1) + Unwritten(c->queue[i]);
    c->estimate = est;
}

// Moves the unwritten data of the staged entries to the front of the staging buffer, in queue
// order, so that the buffer and the estimate describe exactly what is still queued.
void CompactStaging(Ctx* c) {
    uint32_t fill = 0;
    for (uint32_t i = 0; i < c->queueCount; ++i) {
        InBufInfo& e = c->queue[i];
        if (e.inCallerBuffer) continue;
        uint32_t rest = Unwritten(e);
        uint8_t* dst = c->staging + fill;
        if (dst != e.data + e.written) std::memmove(dst, e.data + e.written, rest);
        e.data = dst;
        e.offset += e.written;
        e.size = rest;
        e.written = 0;
        fill += rest;
    }
    c->stagingFill = fill;
    RecomputeEstimate(c);
}

// The entry still in the caller's buffer (always the last one queued) has a rest shorter than a
// packet: copy it into the staging buffer before the caller gets its buffer back.
void HandOverCallerRest(Ctx* c) {
    if (c->queueCount == 0) return;
    InBufInfo& e = c->queue[c->queueCount - 1];
    if (!e.inCallerBuffer) return;
    uint32_t rest = Unwritten(e);
    std::memcpy(c->staging + c->stagingFill, e.data + e.written, rest);
    e.data = c->staging + c->stagingFill;
    e.offset += e.written;
    e.size = rest;
    e.written = 0;
    e.inCallerBuffer = false;
    c->stagingFill += rest;
    RecomputeEstimate(c);
}

void DeleteInBufInfoHeadObject(Ctx* c) {
    if (c->queueCount == 0) return;
    std::memmove(c->queue, c->queue + 1, sizeof(InBufInfo) * (c->queueCount - 1));
    c->queueCount--;
}

void UpdateKeyFrameTable(Ctx* c, uint32_t pts) {
    if (c->keyFrameLast >= c->keyFrameCapacity) return;  // full: later key frames are not recorded
    KeyFrameIndexEntry* t = c->keyFrames;
    uint32_t packet = uint32_t(c->packetCount);
    if (c->keyFrameLast == 0 && t[0].pts == kUnusedPts) {
        t[0] = {packet, 1, pts};
    } else if (t[c->keyFrameLast].pts == pts) {
        if (t[c->keyFrameLast].packetCount < 0xFFFF) t[c->keyFrameLast].packetCount++;
    } else {
        c->keyFrameLast++;
        if (c->keyFrameLast < c->keyFrameCapacity) t[c->keyFrameLast] = {packet, 1, pts};
    }
}

void WritePacketECD(Out& o) { o.Bytes(ECD, sizeof ECD); }

void WritePacket(Ctx* c, const PacketPlan& plan) {
    const uint32_t n = plan.n;
    const uint32_t free = c->packetSize - plan.used;
    const uint32_t padField = free == 0 ? 0 : free < 256 ? 1 : 2;
    uint8_t lengthType = n > 1 ? kLengthTypeMultiplePayloads : 0;
    if (padField == 1) lengthType |= kLengthTypePaddingByte;
    if (padField == 2) lengthType |= kLengthTypePaddingWord;

    uint32_t minPts = c->queue[0].pts, maxPts = c->queue[0].pts;
    for (uint32_t k = 1; k < n; ++k) {
        if (c->queue[k].pts < minPts) minPts = c->queue[k].pts;
        if (c->queue[k].pts > maxPts) maxPts = c->queue[k].pts;
    }

    Out o(c);
    WritePacketECD(o);
    o.U8(lengthType);
    o.U8(kPropertyFlags);
    if (padField == 1) o.U8(uint8_t(free - 1));
    if (padField == 2) o.U16(uint16_t(free - 2));
    o.U32(minPts);
    o.U16(uint16_t(maxPts - minPts));
    if (maxPts > c->greatestTime) c->greatestTime = maxPts;
    if (n > 1) o.U8(uint8_t(kPayloadLengthTypeWord + n));

    for (uint32_t k = 0; k < n; ++k) {
        InBufInfo& e = c->queue[0];
        const uint32_t s = e.streamIndex;
        const uint32_t piece = plan.pieces[k];
        if (!c->timeSet[s]) {
            c->minPts[s] = c->maxPts[s] = e.pts;
            c->timeSet[s] = true;
        } else {
            if (e.pts < c->minPts[s]) c->minPts[s] = e.pts;
            if (e.pts > c->maxPts[s]) c->maxPts[s] = e.pts;
        }
        const bool key = (e.keyFrame & 1) != 0;
        o.U8(uint8_t((s + 1) | (key ? 0x80 : 0)));
        o.U8(c->mediaObjectNumber[s]);
        const bool ends = e.written + piece == e.size;
        if (ends) c->mediaObjectNumber[s]++;
        if (ends && s == ASF_MUX_STREAM_VIDEO && c->firstPicturePackets == 0) {
            c->firstPicturePackets = c->packetCount + 1;
        }
        o.U32(e.offset + e.written);
        o.U8(uint8_t(kReplicatedDataLength));
        o.U32(e.fullSize);
        o.U32(e.pts);
        if (n > 1) o.U16(uint16_t(piece));
        o.Bytes(e.data + e.written, piece);
        if (s == ASF_MUX_STREAM_VIDEO && key) UpdateKeyFrameTable(c, e.pts);
        if (ends)
            DeleteInBufInfoHeadObject(c);
        else
            e.written += piece;
    }
    o.Zeros(free - padField);
    o.Flush();
    c->packetCount++;
}

PacketTotals CurrentTotals(const Ctx* c) {
    PacketTotals t;
    t.end = c->pos;
    t.packetCount = c->packetCount;
    t.greatestTime = c->greatestTime;
    for (int s = 0; s < 3; ++s) {
        t.minPts[s] = c->minPts[s];
        t.maxPts[s] = c->maxPts[s];
        t.timeSet[s] = c->timeSet[s];
    }
    return t;
}

int FlushIfNeed(Ctx* c) {
    PacketPlan plan;
    for (;;) {
        if (c->failed) return ASF_MUX_IO_ERROR;
        if (c->queueCount == 0) {
            c->stagingFill = 0;
            c->estimate = kPacketHeaderCost;
            return ASF_MUX_OK;
        }
        PlanPacket(c, &plan);
        if (!plan.write) {
            HandOverCallerRest(c);
            return ASF_MUX_OK;
        }
        WritePacket(c, plan);
        c->recent[c->packetCount % c->recentCapacity] = CurrentTotals(c);
        CompactStaging(c);
    }
}

// ---- closing ---------------------------------------------------------------------------------

// Fills in the header fields that stay 0 until the close (all but the File Size) for the
// packets `t` describes.
void PatchHeaderFields(Ctx* c, const PacketTotals& t) {
    const uint64_t duration = uint64_t(t.greatestTime) * kHundredNsPerMs;
    const uint64_t counts[3] = {t.packetCount, duration, duration};
    PatchU64(c, c->posDataPacketsCount, counts, 3);
    PatchU64(c, c->posTotalDataPackets, &t.packetCount, 1);
    const uint64_t dataSize = t.end - c->posDataObject;
    PatchU64(c, c->posDataObjectSize, &dataSize, 1);
    uint32_t endTime = 0;
    for (int s = 0; s < 3; ++s)
        if (t.timeSet[s] && t.maxPts[s] > endTime) endTime = t.maxPts[s];
    for (int s = 0; s < 3; ++s) {
        const uint64_t times[2] = {t.timeSet[s] ? uint64_t(t.minPts[s]) * kHundredNsPerMs : 0,
                                   uint64_t(endTime) * kHundredNsPerMs};
        PatchU64(c, c->posStartTime[s], times, 2);
    }
}

void FixHeaders(Ctx* c) {
    if (!c->failed) {
        int64_t told = c->pFtell(c->file);
        if (told < 0 || uint64_t(told) != c->pos) c->failed = true;
    }
    PatchHeaderFields(c, CurrentTotals(c));
    SeekToEnd(c);
}

// The bytes the file holds: what the size callback tells, else what the write callback took.
uint64_t FileHolds(Ctx* c) {
    const int64_t size = c->pFsize ? c->pFsize(c->file) : -1;
    return size >= 0 ? uint64_t(size) : c->taken;
}

// After a failure. The file holds a prefix of what the writer wrote (its writes are sequential;
// only the header is written over, at the close): it is closed for the packets within that
// prefix. The header is filled in for them, with the File Size they end at, so that readers
// take the file as the recording it is up to there; the caller cuts off what follows. The card
// may still take these writes over bytes it holds; when it does not, or when the file holds
// fewer packets than the writer still keeps totals for, the header keeps the zeros of a file
// never closed. Returns the packets kept and where they end.
PacketTotals CloseUnfinished(Ctx* c) {
    // A seek passes on what a buffering write callback still holds, where it still can: the
    // size is asked with nothing held in between.
    c->pFseek(c->file, int64_t(c->pos), 0);
    const uint64_t holds = FileHolds(c);
    const uint64_t fit = holds > c->dataStart ? (holds - c->dataStart) / c->packetSize : 0;
    const uint64_t packets = fit < c->packetCount ? fit : c->packetCount;
    PacketTotals t = {};
    t.end = c->dataStart + packets * c->packetSize;
    t.packetCount = packets;
    const bool known = packets == 0 || c->packetCount - packets < c->recentCapacity;
    if (packets > 0 && known) t = c->recent[packets % c->recentCapacity];
    c->failed = false;
    if (known) {
        PatchHeaderFields(c, t);
        PatchU64(c, c->posFileSize, &t.end, 1);
    }
    c->failed = true;
    return t;
}

void CreatSimpleIndex(Ctx* c) {
    if (c->keyFrameCapacity == 0 || c->keyFrames[0].pts == kUnusedPts) return;
    const uint32_t stored = c->keyFrameLast < c->keyFrameCapacity ? c->keyFrameLast + 1 : c->keyFrameCapacity;
    const uint64_t intervalMs = c->indexInterval / kHundredNsPerMs;
    const uint32_t videoMax = c->timeSet[ASF_MUX_STREAM_VIDEO] ? c->maxPts[ASF_MUX_STREAM_VIDEO] : 0;
    const uint32_t count = uint32_t(videoMax / intervalMs);
    uint16_t maxPacketCount = 0;
    for (uint32_t i = 0; i < stored; ++i)
        if (c->keyFrames[i].packetCount > maxPacketCount) maxPacketCount = c->keyFrames[i].packetCount;

    Out o(c);
    o.Guid(GUID_Mux_ASF_Simple_Index_Object);
    o.U64(kSimpleIndexOwnSize + uint64_t(kSimpleIndexEntrySize) * count);
    o.Bytes(c->fileID, 16);
    o.U64(c->indexInterval);
    o.U32(maxPacketCount);
    o.U32(count);
    uint32_t j = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t t = uint64_t(i) * intervalMs;
        while (j + 1 < stored && c->keyFrames[j + 1].pts <= t) ++j;
        o.U32(c->keyFrames[j].packetNumber);
        o.U16(c->keyFrames[j].packetCount);
    }
}

void ReleaseAll(Ctx* c, ASF_MUX_CONTEXT* h) {
    ASF_MUX_FREE_CALLBACK pFree = c->pFree;
    if (c->queue) pFree(c->queue);
    if (c->staging) pFree(c->staging);
    if (c->keyFrames) pFree(c->keyFrames);
    if (c->recent) pFree(c->recent);
    pFree(c);
    pFree(h);
}

void* Obtain(ASF_MUX_MALLOC_CALLBACK m, size_t size) {
    void* p = nullptr;
    m(&p, size, ASF_MUX_MALLOC_REASON_CONTEXT);
    return p;
}

bool SetupInRange(const ASF_MUX_INIT_STRUCT* in) {
    if (!in || !in->pCallbackMalloc || !in->pCallbackFree || !in->pCallbackFopen || !in->pCallbackFclose ||
        !in->pCallbackFwrite || !in->pCallbackFseek || !in->pCallbackFtell || !in->strFileName)
        return false;
    const uint32_t P = in->filePropertiesObject.dwDataPacketSize;
    if (P < 48 || P > 65535) return false;
    if (in->qwIndexEntryTimeInterval < kHundredNsPerMs) return false;
    if (in->typeSpecificDataVideo.dwCodecSpecificDataLength > 0xFFFFu - 40u) return false;  // WORD format size
    // Every size the header carries in a DWORD must fit one.
    const uint64_t dwordMax = 0xFFFFFFFFu;
    const uint64_t ext = MetadataSize(in->asfHeaderExtensionMetaDataObject) +
                         ExtStreamPropsSize(in->asfExtendedStreamPropertiesObjectVideo) +
                         ExtStreamPropsSize(in->asfExtendedStreamPropertiesObjectAudio) +
                         ExtStreamPropsSize(in->asfExtendedStreamPropertiesObjectBinary);
    if (ext > dwordMax) return false;
    if (BinaryTypeSpecificLength(in->typeSpecificDataBinary) > dwordMax) return false;
    if (VideoTypeSpecificLength(in->typeSpecificDataVideo) > dwordMax) return false;
    return true;
}

}  // namespace

ASF_MUX_CONTEXT* ASF_Mux_Create(ASF_MUX_INIT_STRUCT* in) {
    if (!SetupInRange(in)) return nullptr;

    auto* h = static_cast<ASF_MUX_CONTEXT*>(Obtain(in->pCallbackMalloc, sizeof(ASF_MUX_CONTEXT)));
    if (!h) return nullptr;
    h->pPrivateContext = nullptr;
    auto* c = static_cast<Ctx*>(Obtain(in->pCallbackMalloc, sizeof(Ctx)));
    if (!c) {
        in->pCallbackFree(h);
        return nullptr;
    }
    std::memset(static_cast<void*>(c), 0, sizeof(Ctx));
    c->pMalloc = in->pCallbackMalloc;
    c->pFree = in->pCallbackFree;
    c->pFopen = in->pCallbackFopen;
    c->pFclose = in->pCallbackFclose;
    c->pFwrite = in->pCallbackFwrite;
    c->pFseek = in->pCallbackFseek;
    c->pFtell = in->pCallbackFtell;
    c->pFsize = in->pCallbackFsize;
    std::memcpy(c->fileID, in->filePropertiesObject.fileID.bytes, 16);
    c->packetSize = in->filePropertiesObject.dwDataPacketSize;

    // The fixed-size blocks first, so that a failed allocation leaves no file behind.
    c->keyFrameCapacity = in->dwMaxNumberOfVideoKeyframes;
    c->indexInterval = in->qwIndexEntryTimeInterval;
    c->queueCapacity = ((c->packetSize - 11) >> 4) + 2;
    const uint64_t tableBytes = uint64_t(c->keyFrameCapacity) * sizeof(KeyFrameIndexEntry);
    if (tableBytes > SIZE_MAX) {
        ReleaseAll(c, h);
        return nullptr;
    }
    if (c->keyFrameCapacity)
        c->keyFrames = static_cast<KeyFrameIndexEntry*>(Obtain(c->pMalloc, size_t(tableBytes)));
    c->staging = static_cast<uint8_t*>(Obtain(c->pMalloc, c->packetSize));
    c->queue = static_cast<InBufInfo*>(Obtain(c->pMalloc, sizeof(InBufInfo) * c->queueCapacity));
    c->recentCapacity = kHeldBackSpan / c->packetSize + 2;
    c->recent = static_cast<PacketTotals*>(Obtain(c->pMalloc, sizeof(PacketTotals) * c->recentCapacity));
    if ((c->keyFrameCapacity && !c->keyFrames) || !c->staging || !c->queue || !c->recent) {
        ReleaseAll(c, h);
        return nullptr;
    }
    if (c->keyFrames) std::memset(static_cast<void*>(c->keyFrames), 0xFF, size_t(tableBytes));

    c->file = c->pFopen(in->strFileName, "wb");
    if (!c->file) {
        ReleaseAll(c, h);
        return nullptr;
    }

    const uint64_t extSize = kHeaderExtensionOwnSize + MetadataSize(in->asfHeaderExtensionMetaDataObject) +
                             ExtStreamPropsSize(in->asfExtendedStreamPropertiesObjectVideo) +
                             ExtStreamPropsSize(in->asfExtendedStreamPropertiesObjectAudio) +
                             ExtStreamPropsSize(in->asfExtendedStreamPropertiesObjectBinary);
    const auto& v = in->typeSpecificDataVideo;
    const auto& a = in->typeSpecificDataAudio;
    const auto& b = in->typeSpecificDataBinary;
    const uint64_t headerSize =
        kHeaderObjectOwnSize + kFilePropertiesSize + extSize +
        (kStreamPropertiesCommonSize + VideoTypeSpecificLength(v) + v.dwErrorCorrectionDataLength) +
        (kStreamPropertiesCommonSize + AudioTypeSpecificLength(a) + a.dwErrorCorrectionDataLength) +
        (kStreamPropertiesCommonSize + BinaryTypeSpecificLength(b) + b.dwErrorCorrectionDataLength) +
        CodecListSize(in->codecListObject);
    {
        Out o(c);
        WriteAsfHeaderObject(o, headerSize);
        WriteAsfFilePropertiesObject(o, c, *in);
        WriteAsfHeaderExtensionObject(o, c, *in, extSize);
        WriteAsfStreamPropertiesObjectVideo(o, v);
        WriteAsfStreamPropertiesObjectAudio(o, a);
        WriteAsfStreamPropertiesObjectBinary(o, b);
        WriteAsfCodecListObject(o, in->codecListObject);
        WriteAsfDataObject(o, c);
    }
    if (c->failed || c->posDataObject != headerSize) {
        c->pFclose(c->file);
        ReleaseAll(c, h);
        return nullptr;
    }

    c->estimate = kPacketHeaderCost;
    c->dataStart = c->pos;
    h->pPrivateContext = c;
    return h;
}

int ASF_Mux_WriteData(ASF_MUX_CONTEXT* h, uint32_t streamIndex, const void* pData, uint32_t length,
                      const ASF_MUX_DATA_INFO* info) {
    if (!h || !h->pPrivateContext || !pData || !info || length == 0 || streamIndex > ASF_MUX_STREAM_BINARY)
        return ASF_MUX_INVALID;
    Ctx* c = h->pPrivateContext;
    if (c->failed) return ASF_MUX_IO_ERROR;
    if (c->queueCount >= c->queueCapacity) return ASF_MUX_QUEUE_FULL;

    InBufInfo& e = c->queue[c->queueCount];
    e.streamIndex = streamIndex;
    e.keyFrame = info->bKeyFrame;
    e.pts = info->dwPTS;
    e.size = length;
    e.fullSize = length;
    e.written = 0;
    e.offset = 0;

    uint32_t cost;
    if (c->queueCount == 0) {
        c->estimate = kPacketHeaderCost;
        cost = kFirstPayloadCost;
    } else {
        cost = c->queueCount == 1 ? kSecondPayloadCost : kLaterPayloadCost;
    }
    const uint64_t room = c->estimate + cost <= c->packetSize ? c->packetSize - (c->estimate + cost) : 0;
    if (length > room) {
        e.data = static_cast<const uint8_t*>(pData);
        e.inCallerBuffer = true;
    } else {
        std::memcpy(c->staging + c->stagingFill, pData, length);
        e.data = c->staging + c->stagingFill;
        e.inCallerBuffer = false;
        c->stagingFill += length;
        c->estimate += cost + length;
    }
    c->queueCount++;
    return FlushIfNeed(c);
}

int ASF_Mux_Close(ASF_MUX_CONTEXT* h, ASF_MUX_CLOSE_INFO* info) {
    if (!h) return ASF_MUX_INVALID;
    Ctx* c = h->pPrivateContext;
    if (!c) {
        // nothing was opened behind this handle
        return ASF_MUX_INVALID;
    }
    c->closing = true;
    FlushIfNeed(c);
    FixHeaders(c);
    CreatSimpleIndex(c);
    const uint64_t fileSize = c->pos;
    PatchU64(c, c->posFileSize, &fileSize, 1);
    SeekToEnd(c);
    const bool unfinished = c->failed;
    const PacketTotals kept = unfinished ? CloseUnfinished(c) : CurrentTotals(c);
    if (c->pFclose(c->file) != 0) c->failed = true;
    const int result = c->failed ? ASF_MUX_IO_ERROR : ASF_MUX_OK;
    if (info) {
        info->bUnfinished = unfinished;
        info->qwWholeLength = unfinished ? kept.end : fileSize;
        info->qwWholePackets = kept.packetCount;
        info->bWholePicture = c->firstPicturePackets != 0 && kept.packetCount >= c->firstPicturePackets;
    }
    ReleaseAll(c, h);
    return result;
}
