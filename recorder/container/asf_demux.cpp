// ASF reader. One call recognises one unit at the start of the caller's buffer; a unit is taken
// whole or not at all. Every length and count read from the file is checked against the object
// or packet that holds it before anything is read, allocated or asked for, so a damaged or
// hostile file ends in ASF_DEMUX_STATE_UNKNOWN instead of an over-read or an endless request.
// Integers are assembled byte by byte and sums of file values are formed in 64 bits, so the
// code behaves the same with a 32-bit size_t.
#include "asf_demux.h"

#include <cstring>

#include "asf_layout.h"

// Parsing state kept between calls behind the context's private pointer. dwPhase picks the parser
// for the next call. The other fields carry packet and index progress from one call to the next,
// since each call sees only one unit.
struct AsfDemuxParseState {
    // One of the kPhase values below. ASF_Demux_Parse dispatches on it, and any other value yields
    // ASF_DEMUX_STATE_UNKNOWN.
    uint32_t dwPhase;
    // Packets finished since the Data Object was read. It is compared with Total Data Packets only
    // when that count is known.
    uint64_t qwPacketsParsed;

    // Length Type Flags of the current packet, split into their fields.
    uint8_t bMultiplePayloads;
    uint8_t bSequenceType;
    uint8_t bPaddingLengthType;
    uint8_t bPacketLengthType;
    // Property Flags of the current packet.
    uint8_t bReplicatedDataLengthType;
    uint8_t bOffsetIntoMediaObjectLengthType;
    uint8_t bMediaObjectNumberLengthType;
    uint8_t bStreamNumberLengthType;

    uint32_t dwPacketLength;   // 0 when absent
    uint32_t dwSequence;       // 0 when absent
    uint32_t dwPaddingLength;  // 0 when absent
    uint32_t dwSendTime;
    uint16_t wDuration;
    uint32_t dwPacketHeaderLength;  // bytes from the packet start to the first payload
    uint32_t dwPayloadsParsed;      // in the current packet
    uint8_t bNumberOfPayloads;      // payload flags bits 0..5
    uint8_t bPayloadLengthType;     // payload flags bits 6..7

    // Simple index entries returned so far. It is reset when a Simple Index Object is read, and
    // the index phase ends once it reaches that object's entry count.
    uint32_t dwIndexEntriesRead;

    // Bounds of the data packets.
    bool bFilePropertiesSeen;
    bool bPacketCountKnown;       // Total Data Packets was not 0
    uint32_t dwPacketSize;        // fixed when the Data Object is read
    // Stays at most dwPacketSize. The header is checked against the packet size and each payload
    // against the room before the padding, so the subtractions in the padding and payload parsers
    // never wrap.
    uint32_t dwPositionInPacket;  // bytes of the current packet taken so far
};

namespace {

// The order a file walks through: header objects, then for each packet its header, payloads and
// padding, then objects after the packets, and the entries of a Simple Index Object. kPhaseObject
// and kPhaseAfterPackets are parsed alike.
enum : uint32_t {
    kPhaseObject = 0,
    kPhasePacketHeader = 1,
    kPhasePayload = 2,
    kPhasePadding = 3,
    kPhaseAfterPackets = 4,
    kPhaseIndex = 5,
};

// Objects that must lie whole in the buffer are never larger than this; neither is a packet.
// A recording's largest such object is 440 bytes and its packets are 3200 bytes.
constexpr uint64_t kMaxWholeObjectSize = 1u << 20;
constexpr uint32_t kMaxPacketSize = 1u << 20;

// Smallest encodings of the repeated records, used to bound counts before walking them.
constexpr uint64_t kCodecEntryMinSize = 8;
// 2 reserved, 2 stream number, 2 name length, 2 data type and 4 data length bytes, before the name
// and data.
constexpr uint64_t kMetadataRecordHeaderSize = 12;
// A 2-byte language index and a 2-byte name length, with an empty name.
constexpr uint64_t kStreamNameMinSize = 4;
// A 16-byte GUID, a 2-byte data size and a 4-byte info length, with empty info.
constexpr uint64_t kExtensionSystemMinSize = 22;

// Little-endian and built from single bytes, so the result depends on neither the host's byte
// order nor the alignment of p.
inline uint16_t Rd16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
inline uint32_t Rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low 32 bits come first in the file.
inline uint64_t Rd64(const uint8_t* p) { return uint64_t(Rd32(p)) | uint64_t(Rd32(p + 4)) << 32; }
// GUID bytes are kept in file order, with no reordering of their fields.
inline void RdGuid(const uint8_t* p, ASF_DEMUXER_GUID* g) { std::memcpy(g->bytes, p, 16); }

// Bytes of a field of length type 0..3 (absent, BYTE, WORD, DWORD).
inline uint32_t LengthTypeSize(uint8_t type) {
    static const uint8_t kSizes[4] = {0, 1, 2, 4};
    // Masking with 3 keeps any flags value inside the table. Type 0 means the field is absent and
    // takes no bytes.
    return kSizes[type & 3];
}

// Reads the field that LengthTypeSize measures; the caller must already have checked that those
// bytes are present. Type 0 yields 0.
inline uint32_t RdLengthType(const uint8_t* p, uint8_t type) {
    switch (type & 3) {
        case 1: return p[0];
        case 2: return Rd16(p);
        case 3: return Rd32(p);
        default: return 0;
    }
}

// Walks the fields of an object that lies whole in the buffer. Every read is bounded by the
// object's end; once a field does not fit, `ok` turns false and reads yield zero.
class Cursor {
public:
    // pos is where reading starts, normally the end of the object's fixed part. It must not exceed
    // size, which WholeObjectSizeOk ensures for every caller here.
    Cursor(const uint8_t* p, uint64_t size, uint64_t pos) : p_(p), size_(size), pos_(pos) {}

    bool ok() const { return ok_; }
    uint64_t pos() const { return pos_; }
    // Written as n <= size_ - pos_ instead of pos_ + n <= size_, so a huge n cannot wrap. pos_
    // never passes size_, so the subtraction never wraps either. Once false, ok_ stays false, so
    // every later field of a broken entry is refused too.
    bool Has(uint64_t n) {
        if (ok_ && n <= size_ - pos_) return true;
        ok_ = false;
        return false;
    }
    // Returns a pointer into the object and advances past the n bytes. Returns null when they do
    // not fit.
    const uint8_t* Take(uint64_t n) {
        if (!Has(n)) return nullptr;
        const uint8_t* at = p_ + pos_;
        pos_ += n;
        return at;
    }
    // A field that does not fit reads as 0. Callers check ok() before using any value.
    uint8_t U8() { const uint8_t* q = Take(1); return q ? q[0] : 0; }
    uint16_t U16() { const uint8_t* q = Take(2); return q ? Rd16(q) : 0; }
    uint32_t U32() { const uint8_t* q = Take(4); return q ? Rd32(q) : 0; }
    uint64_t U64() { const uint8_t* q = Take(8); return q ? Rd64(q) : 0; }
    // The GUID is zeroed when it does not fit, so the caller never sees uninitialised bytes.
    void Guid(ASF_DEMUXER_GUID* g) {
        const uint8_t* q = Take(16);
        if (q) RdGuid(q, g); else std::memset(g, 0, sizeof *g);
    }

private:
    const uint8_t* p_;
    uint64_t size_;
    uint64_t pos_;
    bool ok_ = true;
};

// Obtains blocks through the caller's callback; after the first failure it obtains nothing
// more, so a whole object's copies can be built first and dropped together on failure.
class BlockSource {
public:
    // reason is passed to every allocation this source makes, so all blocks of one object carry
    // the same tag.
    BlockSource(ASF_DEMUX_CONTEXT* c, ASF_DEMUX_MALLOC_REASON reason) : c_(c), reason_(reason) {}
    bool failed() const { return failed_; }

    // A zeroed block of `size` bytes; null for size 0 or on failure.
    void* Zeroed(uint64_t size) {
        // Size 0 is not a failure. An empty field is stored as a null pointer with a length of 0.
        if (failed_ || size == 0) return nullptr;
        // Reachable only when size_t is 32 bits. A 64-bit length above SIZE_MAX is refused rather
        // than truncated by the casts below.
        if (size > SIZE_MAX) {
            failed_ = true;
            return nullptr;
        }
        void* block = nullptr;
        // The callback reports success by writing a non-null pointer into block.
        c_->pCallbackMalloc(&block, size_t(size), reason_);
        if (!block) {
            failed_ = true;
            return nullptr;
        }
        // Zeroing makes every pointer inside a new array null. A partly filled array can then be
        // released entry by entry, and Release skips the entries the walk never reached.
        std::memset(block, 0, size_t(size));
        return block;
    }
    uint8_t* Bytes(const uint8_t* src, uint64_t size) {
        auto* block = static_cast<uint8_t*>(Zeroed(size));
        if (block) std::memcpy(block, src, size_t(size));
        return block;
    }
    // `chars` UTF-16LE characters as host integers.
    uint16_t* Utf16(const uint8_t* src, uint64_t chars) {
        // chars is at most 65535 from every caller, so chars * 2 stays small. Each character goes
        // through Rd16, so the host gets native integers whatever its byte order.
        auto* block = static_cast<uint16_t*>(Zeroed(chars * 2));
        if (block)
            for (uint64_t i = 0; i < chars; ++i) block[i] = Rd16(src + 2 * i);
        return block;
    }

private:
    ASF_DEMUX_CONTEXT* c_;
    ASF_DEMUX_MALLOC_REASON reason_;
    bool failed_ = false;
};

// Null blocks are skipped, so freeing an object whose fields were never allocated releases
// nothing.
void Release(ASF_DEMUX_CONTEXT* c, void* block) {
    if (block) c->pCallbackFree(block);
}

// ---- releasing the blocks of the copies --------------------------------------------------------

void FreeCodecList(ASF_DEMUX_CONTEXT* c, STRUCT_ASF_DEMUXER_CODEC_LIST_OBJECT* o) {
    // Entries are released before the array holding them. The count bounds the loop, so it must
    // describe the array that pCodecEntries points to.
    if (o->pCodecEntries) {
        for (uint32_t i = 0; i < o->dwCodecEntriesCount; ++i) {
            Release(c, o->pCodecEntries[i].pUniCodecName);
            Release(c, o->pCodecEntries[i].pUniCodecDescription);
            Release(c, o->pCodecEntries[i].pCodecInformation);
        }
        Release(c, o->pCodecEntries);
    }
    // Clearing the pointer and count means a second call on the same object, such as the one in
    // ASF_Demux_Close, finds nothing left to release.
    o->pCodecEntries = nullptr;
    o->dwCodecEntriesCount = 0;
}

// Releases each record's name and data, then the record array, and clears the count for the same
// reason as FreeCodecList.
void FreeMetadata(ASF_DEMUX_CONTEXT* c, STRUCT_ASF_DEMUXER_METADATA_OBJECT* o) {
    if (o->pDescriptionRecords) {
        for (uint32_t i = 0; i < o->wDescriptionRecordsCount; ++i) {
            Release(c, o->pDescriptionRecords[i].pUniName);
            Release(c, o->pDescriptionRecords[i].pData);
        }
        Release(c, o->pDescriptionRecords);
    }
    o->pDescriptionRecords = nullptr;
    o->wDescriptionRecordsCount = 0;
}

// Releases every stream name and extension info, then both arrays. It clears both counts so a
// later call finds nothing to release.
void FreeExtendedStreamProperties(ASF_DEMUX_CONTEXT* c, STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT* o) {
    if (o->pStreamNames) {
        for (uint32_t i = 0; i < o->wStreamNameCount; ++i) Release(c, o->pStreamNames[i].pUniStreamName);
        Release(c, o->pStreamNames);
    }
    if (o->pPayloadExtensionSystems) {
        for (uint32_t i = 0; i < o->wPayloadExtensionSystemCount; ++i)
            Release(c, o->pPayloadExtensionSystems[i].pExtensionSystemInfo);
        Release(c, o->pPayloadExtensionSystems);
    }
    o->pStreamNames = nullptr;
    o->wStreamNameCount = 0;
    o->pPayloadExtensionSystems = nullptr;
    o->wPayloadExtensionSystemCount = 0;
}

// Only the two copied blocks are owned. The other fields are plain values.
void FreeStreamPropertiesVideo(ASF_DEMUX_CONTEXT* c, STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_VIDEO* o) {
    Release(c, o->typeSpecificDataVideo.fd_pCodecSpecificData);
    Release(c, o->pErrorCorrectionData);
    o->typeSpecificDataVideo.fd_pCodecSpecificData = nullptr;
    o->pErrorCorrectionData = nullptr;
}

void FreeStreamPropertiesAudio(ASF_DEMUX_CONTEXT* c, STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_AUDIO* o) {
    Release(c, o->typeSpecificDataAudio.pCodecSpecificData);
    Release(c, o->pErrorCorrectionData);
    o->typeSpecificDataAudio.pCodecSpecificData = nullptr;
    o->pErrorCorrectionData = nullptr;
}

void FreeStreamPropertiesBinary(ASF_DEMUX_CONTEXT* c, STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_BINARY* o) {
    Release(c, o->typeSpecificDataBinary.pFormatData);
    Release(c, o->pErrorCorrectionData);
    o->typeSpecificDataBinary.pFormatData = nullptr;
    o->pErrorCorrectionData = nullptr;
}

// ---- objects -----------------------------------------------------------------------------

// Results of the object parsers before they are turned into a result code.
struct Outcome {
    ASF_DEMUX_STATE state;
    // Meaningless when state is NEED_MORE_DATA; Finish then leaves the caller's count untouched.
    uint32_t consumed;
};
// Need-more results carry 0 bytes, so nothing is taken until the unit is whole.
constexpr Outcome kNeedMore{ASF_DEMUX_STATE_NEED_MORE_DATA, 0};
// UNKNOWN with a count of 0 refuses the unit and takes nothing.
constexpr Outcome kUnknown{ASF_DEMUX_STATE_UNKNOWN, 0};

// An object that must lie whole in the buffer: its size must be sane before it is asked for.
inline bool WholeObjectSizeOk(uint64_t objectSize, uint64_t ownSize) {
    // The lower bound keeps objectSize - ownSize from wrapping and keeps a Cursor's start inside
    // the object. The upper bound stops a damaged size from making the caller gather an unbounded
    // buffer.
    return objectSize >= ownSize && objectSize <= kMaxWholeObjectSize;
}

template <typename Common>
void ReadStreamPropertiesCommon(const uint8_t* b, Common* o) {
    // Offsets run from the object start: 24 bytes of object header (GUID and size) precede the
    // stream type GUID.
    RdGuid(b + 24, &o->StreamType);
    RdGuid(b + 40, &o->ErrorCorrectionType);
    o->qwTimeOffset = Rd64(b + 56);
    o->dwTypeSpecificDataLength = Rd32(b + 64);
    o->dwErrorCorrectionDataLength = Rd32(b + 68);
    const uint16_t flags = Rd16(b + 72);
    // Flags: bits 0..6 are the stream number, bits 7..14 are reserved and bit 15 marks encryption.
    o->Flags.StreamNumber = flags & 0x7F;
    o->Flags.Reserved = (flags >> 7) & 0xFF;
    o->Flags.EncryptionContentFlag = (flags >> 15) & 1;
    o->Reserved = Rd32(b + 74);
}

// Copies one Stream Properties Object of video, audio or binary type into the context slot for
// that type, freeing the previous copy. Only the common part, the type-specific data and the error
// correction data need be in the buffer.
Outcome ParseStreamProperties(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint64_t objectSize) {
    const uint32_t kCommon = asf::kStreamPropertiesCommonSize;
    if (!WholeObjectSizeOk(objectSize, kCommon)) return kUnknown;
    if (valid < kCommon) return kNeedMore;

    // The stream type can be read only once the common part is present, which the check above
    // ensures.
    const uint8_t* type = b + 24;
    const bool video = AsfGuidEqual(type, GUID_ASF_Video_Media);
    const bool audio = AsfGuidEqual(type, GUID_ASF_Audio_Media);
    const bool binary = AsfGuidEqual(type, GUID_ASF_Binary_Media);
    if (!video && !audio && !binary) {
        // A stream of a type this reader does not carry: taken whole, nothing kept.
        if (valid < objectSize) return kNeedMore;
        // UNKNOWN with the object's full size as the count: the object is passed over rather than
        // refused.
        return Outcome{ASF_DEMUX_STATE_UNKNOWN, uint32_t(objectSize)};
    }

    // Both lengths are 32-bit file values widened to 64 bits, so total cannot overflow even at
    // their largest (twice 2^32 - 1 plus the common part).
    const uint64_t tsdLength = Rd32(b + 64);
    const uint64_t ecdLength = Rd32(b + 68);
    const uint64_t total = kCommon + tsdLength + ecdLength;
    // objectSize is at most 1 MiB here, so a total within it also fits the 32-bit count returned
    // below.
    if (total > objectSize) return kUnknown;
    if (valid < total) return kNeedMore;
    const uint8_t* tsd = b + kCommon;
    const uint8_t* ecd = tsd + tsdLength;

    if (video) {
        // 11 bytes of the image fields, then the 40-byte bitmap header and the codec data.
        if (tsdLength < 51) return kUnknown;
        const uint64_t formatDataSize = Rd32(tsd + 11);
        // formatDataSize covers the 40-byte header plus the codec data. Example: tsdLength 60 and
        // formatDataSize 45 give 11 + 45 = 56 <= 60, so 5 codec bytes are copied from tsd + 51.
        if (formatDataSize < 40 || 11 + formatDataSize > tsdLength) return kUnknown;

        STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_VIDEO o{};
        ReadStreamPropertiesCommon(b, &o);
        auto& v = o.typeSpecificDataVideo;
        v.dwEncodedImageWidth = Rd32(tsd + 0);
        v.dwEncodedImageHeight = Rd32(tsd + 4);
        v.bReservedFlags = tsd[8];
        v.wFormatDataSize = Rd16(tsd + 9);
        v.fd_dwFormatDataSize = uint32_t(formatDataSize);
        v.fd_lImageWidth = Rd32(tsd + 15);
        v.fd_lImageHeight = Rd32(tsd + 19);
        v.fd_wReserved = Rd16(tsd + 23);
        v.fd_wBitsPerPixelCount = Rd16(tsd + 25);
        v.fd_dwCompressionID = Rd32(tsd + 27);
        v.fd_dwImageSize = Rd32(tsd + 31);
        v.fd_HorizontalPixelsPerMeter = Rd32(tsd + 35);
        v.fd_VerticalPixelsPerMeter = Rd32(tsd + 39);
        v.fd_dwColorUsedCount = Rd32(tsd + 43);
        v.fd_dwImportantColorsCount = Rd32(tsd + 47);
        BlockSource blocks(c, ASF_DEMUX_MALLOC_REASON_STREAM_PROPERTIES_VIDEO_SPECIFIC_DATA);
        // A formatDataSize of exactly 40 leaves 0 codec bytes, which gives a null pointer, not a
        // failure.
        v.fd_pCodecSpecificData = blocks.Bytes(tsd + 51, formatDataSize - 40);
        o.pErrorCorrectionData = blocks.Bytes(ecd, ecdLength);
        // Both blocks are requested before checking, because after one failure the source returns
        // null for the rest. The local copy is then freed whole and the context keeps its previous
        // stream.
        if (blocks.failed()) {
            FreeStreamPropertiesVideo(c, &o);
            return kUnknown;
        }
        // The old copy is released only after the new one is complete, so a failure never leaves
        // the slot half replaced.
        FreeStreamPropertiesVideo(c, &c->asfStreamPropertiesObjectVideo);
        c->asfStreamPropertiesObjectVideo = o;
        return Outcome{ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_VIDEO, uint32_t(total)};
    }

    if (audio) {
        // 18 bytes: codec ID, channels, sample rate, byte rate, block alignment, bits per sample
        // and the 2-byte codec data size.
        if (tsdLength < 18) return kUnknown;
        const uint64_t codecDataSize = Rd16(tsd + 16);
        // The codec data size is 16 bits, so 18 + codecDataSize is at most 65553, compared in 64
        // bits.
        if (18 + codecDataSize > tsdLength) return kUnknown;

        STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_AUDIO o{};
        ReadStreamPropertiesCommon(b, &o);
        auto& a = o.typeSpecificDataAudio;
        a.wCodecID = Rd16(tsd + 0);
        a.wNumberOfChannels = Rd16(tsd + 2);
        a.dwSamplesPerSecond = Rd32(tsd + 4);
        a.dwAverageNumberOfBytesPerSecond = Rd32(tsd + 8);
        a.wBlockAlignment = Rd16(tsd + 12);
        a.wBitsPerSample = Rd16(tsd + 14);
        a.wCodecSpecificDataSize = uint16_t(codecDataSize);
        BlockSource blocks(c, ASF_DEMUX_MALLOC_REASON_STREAM_PROPERTIES_AUDIO_SPECIFIC_DATA);
        a.pCodecSpecificData = blocks.Bytes(tsd + 18, codecDataSize);
        o.pErrorCorrectionData = blocks.Bytes(ecd, ecdLength);
        if (blocks.failed()) {
            FreeStreamPropertiesAudio(c, &o);
            return kUnknown;
        }
        FreeStreamPropertiesAudio(c, &c->asfStreamPropertiesObjectAudio);
        c->asfStreamPropertiesObjectAudio = o;
        return Outcome{ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_AUDIO, uint32_t(total)};
    }

    // Binary media: two GUIDs, three 32-bit values, a format GUID and a 4-byte format data size
    // make 64 bytes before the format data.
    if (tsdLength < 64) return kUnknown;
    const uint64_t formatDataSize = Rd32(tsd + 60);
    if (64 + formatDataSize > tsdLength) return kUnknown;

    STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_BINARY o{};
    ReadStreamPropertiesCommon(b, &o);
    auto& d = o.typeSpecificDataBinary;
    RdGuid(tsd + 0, &d.MajorMediaType);
    RdGuid(tsd + 16, &d.MediaSubtype);
    d.dwFixedSizeSamples = Rd32(tsd + 32);
    d.dwTemporalCompression = Rd32(tsd + 36);
    d.dwSampleSize = Rd32(tsd + 40);
    RdGuid(tsd + 44, &d.FormatType);
    d.dwFormatDataSize = uint32_t(formatDataSize);
    BlockSource blocks(c, ASF_DEMUX_MALLOC_REASON_STREAM_PROPERTIES_BINARY_SPECIFIC_DATA);
    d.pFormatData = blocks.Bytes(tsd + 64, formatDataSize);
    o.pErrorCorrectionData = blocks.Bytes(ecd, ecdLength);
    if (blocks.failed()) {
        FreeStreamPropertiesBinary(c, &o);
        return kUnknown;
    }
    FreeStreamPropertiesBinary(c, &c->asfStreamPropertiesObjectBinary);
    c->asfStreamPropertiesObjectBinary = o;
    return Outcome{ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_BINARY, uint32_t(total)};
}

// Walks the codec entries; with `out` null it only checks that they lie inside the object.
// Returns the offset of the last entry's end, or 0 when an entry does not fit.
uint64_t WalkCodecEntries(const uint8_t* b, uint64_t objectSize, uint32_t count,
                          STRUCT_ASF_DEMUXER_CLO_CODEC_ENTRY* out, BlockSource* blocks) {
    // Starts after the object's fixed part, which WholeObjectSizeOk has placed inside the object.
    Cursor cur(b, objectSize, asf::kCodecListOwnSize);
    for (uint32_t i = 0; i < count && cur.ok(); ++i) {
        // Each entry holds a type, a name length in characters, the name, a description length in
        // characters, the description, an information length in bytes and the information. An
        // entry takes at least 8 bytes when all three are empty.
        const uint16_t type = cur.U16();
        const uint16_t nameChars = cur.U16();
        // Name and description lengths count 2-byte characters, hence the doubling, done in 64
        // bits.
        const uint8_t* name = cur.Take(2 * uint64_t(nameChars));
        const uint16_t descriptionChars = cur.U16();
        const uint8_t* description = cur.Take(2 * uint64_t(descriptionChars));
        const uint16_t informationLength = cur.U16();
        const uint8_t* information = cur.Take(informationLength);
        // A field out of bounds stops the walk before anything is written to out, so no partial
        // entry is stored.
        if (!cur.ok()) break;
        if (out) {
            STRUCT_ASF_DEMUXER_CLO_CODEC_ENTRY& e = out[i];
            e.wType = type;
            e.wCodecNameLength = nameChars;
            e.pUniCodecName = blocks->Utf16(name, nameChars);
            e.wCodecDescriptionLength = descriptionChars;
            e.pUniCodecDescription = blocks->Utf16(description, descriptionChars);
            e.wCodecInformationLength = informationLength;
            e.pCodecInformation = blocks->Bytes(information, informationLength);
        }
    }
    // A successful end is never 0 because the fixed part precedes the entries, so 0 can mark
    // failure.
    return cur.ok() ? cur.pos() : 0;
}

// Two passes over the entries. The first, with no output, checks every length against the object
// before anything is allocated. The second fills the zeroed array. The object must lie whole in
// the buffer.
Outcome ParseCodecList(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint64_t objectSize) {
    if (!WholeObjectSizeOk(objectSize, asf::kCodecListOwnSize)) return kUnknown;
    if (valid < objectSize) return kNeedMore;
    const uint32_t count = Rd32(b + 40);
    // Each entry takes at least 8 bytes (four 2-byte fields), so a larger count cannot fit and is
    // refused before walking. For example, 100 bytes of room allow at most 12 entries.
    if (count > (objectSize - asf::kCodecListOwnSize) / kCodecEntryMinSize) return kUnknown;
    const uint64_t end = WalkCodecEntries(b, objectSize, count, nullptr, nullptr);
    if (end == 0) return kUnknown;

    STRUCT_ASF_DEMUXER_CODEC_LIST_OBJECT o{};
    RdGuid(b + 24, &o.Reserved);
    BlockSource blocks(c, ASF_DEMUX_MALLOC_REASON_CODEC_LIST_OBJECT);
    // A count of 0 requests 0 bytes and gets null without a failure, leaving an empty list.
    o.pCodecEntries = static_cast<STRUCT_ASF_DEMUXER_CLO_CODEC_ENTRY*>(
        blocks.Zeroed(uint64_t(count) * sizeof(STRUCT_ASF_DEMUXER_CLO_CODEC_ENTRY)));
    if (o.pCodecEntries) {
        o.dwCodecEntriesCount = count;
        WalkCodecEntries(b, objectSize, count, o.pCodecEntries, &blocks);
    }
    // A failure in either the array or any entry's copies frees the whole local list. The zeroed
    // array lets FreeCodecList skip entries never filled.
    if (blocks.failed()) {
        FreeCodecList(c, &o);
        return kUnknown;
    }
    o.dwCodecEntriesCount = count;
    // The previous list is released only once the new one is complete.
    FreeCodecList(c, &c->asfCodecListObject);
    c->asfCodecListObject = o;
    return Outcome{ASF_DEMUX_STATE_CODEC_LIST_OBJECT, uint32_t(end)};
}

// Same two-pass scheme as WalkCodecEntries, for Metadata description records: a 12-byte header,
// then a name and data whose lengths are in bytes.
uint64_t WalkMetadataRecords(const uint8_t* b, uint64_t objectSize, uint32_t count,
                             STRUCT_ASF_DEMUXER_METADATA_DESCRIPTION_RECORD* out, BlockSource* blocks) {
    Cursor cur(b, objectSize, asf::kMetadataOwnSize);
    for (uint32_t i = 0; i < count && cur.ok(); ++i) {
        cur.U16();  // reserved
        const uint16_t streamNumber = cur.U16();
        const uint16_t nameLength = cur.U16();
        const uint16_t dataType = cur.U16();
        const uint32_t dataLength = cur.U32();
        // The name is taken by byte length and copied below as raw bytes, not converted the way
        // the codec names are.
        const uint8_t* name = cur.Take(nameLength);
        const uint8_t* data = cur.Take(dataLength);
        if (!cur.ok()) break;
        if (out) {
            STRUCT_ASF_DEMUXER_METADATA_DESCRIPTION_RECORD& r = out[i];
            r.wStreamNumber = streamNumber;
            r.wNameLength = nameLength;
            r.wDataType = dataType;
            r.dwDataLength = dataLength;
            r.pUniName = blocks->Bytes(name, nameLength);
            r.pData = blocks->Bytes(data, dataLength);
        }
    }
    return cur.ok() ? cur.pos() : 0;
}

// Checks the records against the object in a first pass, then allocates and fills copies in a
// second. The result replaces the context's metadata copy only when every block was obtained.
Outcome ParseMetadata(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint64_t objectSize) {
    if (!WholeObjectSizeOk(objectSize, asf::kMetadataOwnSize)) return kUnknown;
    if (valid < objectSize) return kNeedMore;
    const uint16_t count = Rd16(b + 24);
    // At least 12 bytes per record. For example, 120 bytes of room allow at most 10 records.
    if (count > (objectSize - asf::kMetadataOwnSize) / kMetadataRecordHeaderSize) return kUnknown;
    const uint64_t end = WalkMetadataRecords(b, objectSize, count, nullptr, nullptr);
    if (end == 0) return kUnknown;

    STRUCT_ASF_DEMUXER_METADATA_OBJECT o{};
    BlockSource blocks(c, ASF_DEMUX_MALLOC_REASON_HEADER_EXTENSION_OBJECT_DATA);
    o.pDescriptionRecords = static_cast<STRUCT_ASF_DEMUXER_METADATA_DESCRIPTION_RECORD*>(
        blocks.Zeroed(uint64_t(count) * sizeof(STRUCT_ASF_DEMUXER_METADATA_DESCRIPTION_RECORD)));
    if (o.pDescriptionRecords) {
        o.wDescriptionRecordsCount = count;
        WalkMetadataRecords(b, objectSize, count, o.pDescriptionRecords, &blocks);
    }
    if (blocks.failed()) {
        FreeMetadata(c, &o);
        return kUnknown;
    }
    o.wDescriptionRecordsCount = count;
    FreeMetadata(c, &c->asfHeaderExtensionMetaDataObject);
    c->asfHeaderExtensionMetaDataObject = o;
    return Outcome{ASF_DEMUX_STATE_HEADER_EXTENSION_METADATA_OBJECT, uint32_t(end)};
}

// Walks the stream names and then the payload extension systems, reading both counts from the
// object itself. Entries are written only when out and the matching array exist, so the checking
// pass passes null.
uint64_t WalkExtendedStreamProperties(const uint8_t* b, uint64_t objectSize,
                                      STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT* out,
                                      BlockSource* blocks) {
    const uint16_t nameCount = Rd16(b + 84);
    const uint16_t systemCount = Rd16(b + 86);
    Cursor cur(b, objectSize, asf::kExtStreamPropsOwnSize);
    for (uint32_t i = 0; i < nameCount && cur.ok(); ++i) {
        const uint16_t language = cur.U16();
        const uint16_t length = cur.U16();
        const uint8_t* name = cur.Take(length);
        // An array is null when its count is 0, so the pointer test guards the writes as well as
        // the out test.
        if (cur.ok() && out && out->pStreamNames) {
            out->pStreamNames[i].wLanguageIDIndex = language;
            out->pStreamNames[i].wStreamNameLength = length;
            out->pStreamNames[i].pUniStreamName = blocks->Bytes(name, length);
        }
    }
    // Extension systems follow the last name. This loop does not start if a name overran.
    for (uint32_t i = 0; i < systemCount && cur.ok(); ++i) {
        ASF_DEMUXER_GUID id;
        cur.Guid(&id);
        const uint16_t dataSize = cur.U16();
        const uint32_t infoLength = cur.U32();
        const uint8_t* info = cur.Take(infoLength);
        if (cur.ok() && out && out->pPayloadExtensionSystems) {
            STRUCT_ASF_DEMUXER_PAYLOAD_EXTENSION_SYSTEMS& s = out->pPayloadExtensionSystems[i];
            s.ExtensionSystemID = id;
            s.wExtensionDataSize = dataSize;
            s.dwExtensionSystemInfoLength = infoLength;
            s.pExtensionSystemInfo = blocks->Bytes(info, infoLength);
        }
    }
    return cur.ok() ? cur.pos() : 0;
}

Outcome ParseExtendedStreamProperties(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint64_t objectSize) {
    if (!WholeObjectSizeOk(objectSize, asf::kExtStreamPropsOwnSize)) return kUnknown;
    if (valid < objectSize) return kNeedMore;

    // Stream numbers 1, 2 and 3 are the only ones with a slot in the context. The same numbers
    // pick payload slots in ParsePayload.
    const uint16_t streamNumber = Rd16(b + 72);
    STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT* slot;
    ASF_DEMUX_STATE state;
    switch (streamNumber) {
        case 1:
            slot = &c->asfExtendedStreamPropertiesObjectVideo;
            state = ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO;
            break;
        case 2:
            slot = &c->asfExtendedStreamPropertiesObjectAudio;
            state = ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_AUDIO;
            break;
        case 3:
            slot = &c->asfExtendedStreamPropertiesObjectBinary;
            state = ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_BINARY;
            break;
        // Any other stream number is refused, with nothing taken.
        default:
            return kUnknown;
    }

    const uint16_t nameCount = Rd16(b + 84);
    const uint16_t systemCount = Rd16(b + 86);
    const uint64_t room = objectSize - asf::kExtStreamPropsOwnSize;
    // Both counts are 16-bit and the constants 64-bit, so the sum cannot overflow. Example: 2
    // names and 1 system need at least 8 + 22 = 30 bytes of room.
    if (nameCount * kStreamNameMinSize + systemCount * kExtensionSystemMinSize > room) return kUnknown;
    // The checking walk runs before allocation, so blocks are requested only once every length is
    // known to fit.
    const uint64_t end = WalkExtendedStreamProperties(b, objectSize, nullptr, nullptr);
    if (end == 0) return kUnknown;

    STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT o{};
    o.qwStartTime = Rd64(b + 24);
    o.qwEndTime = Rd64(b + 32);
    o.dwDataBitrate = Rd32(b + 40);
    o.dwBufferSize = Rd32(b + 44);
    o.dwInitialBufferFullness = Rd32(b + 48);
    o.dwAlternateDataBitrate = Rd32(b + 52);
    o.dwAlternateBufferSize = Rd32(b + 56);
    o.dwAlternateInitialBufferFullness = Rd32(b + 60);
    o.dwMaximumObjectSize = Rd32(b + 64);
    const uint32_t flags = Rd32(b + 68);
    o.Flags.dwReliableFlag = flags & 1;
    o.Flags.dwSeekableFlag = (flags >> 1) & 1;
    o.Flags.dwNoCleanpointsFlag = (flags >> 2) & 1;
    o.Flags.dwResendLiveCleanpointsFlag = (flags >> 3) & 1;
    o.Flags.dwReservedFlags = flags >> 4;
    o.wStreamNumber = streamNumber;
    o.wStreamLanguageIDIndex = Rd16(b + 74);
    o.qwAverageTimePerFrame = Rd64(b + 76);

    BlockSource blocks(c, ASF_DEMUX_MALLOC_REASON_HEADER_EXTENSION_OBJECT_DATA);
    // Null for a count of 0. Each count is set only when its array exists, so a failure path frees
    // only what was obtained.
    o.pStreamNames = static_cast<STRUCT_ASF_DEMUXER_STREAM_NAMES*>(
        blocks.Zeroed(uint64_t(nameCount) * sizeof(STRUCT_ASF_DEMUXER_STREAM_NAMES)));
    if (o.pStreamNames) o.wStreamNameCount = nameCount;
    o.pPayloadExtensionSystems = static_cast<STRUCT_ASF_DEMUXER_PAYLOAD_EXTENSION_SYSTEMS*>(
        blocks.Zeroed(uint64_t(systemCount) * sizeof(STRUCT_ASF_DEMUXER_PAYLOAD_EXTENSION_SYSTEMS)));
    if (o.pPayloadExtensionSystems) o.wPayloadExtensionSystemCount = systemCount;
    // Skipped after a failed allocation, so nothing is copied into a partial object.
    if (!blocks.failed()) WalkExtendedStreamProperties(b, objectSize, &o, &blocks);
    if (blocks.failed()) {
        FreeExtendedStreamProperties(c, &o);
        return kUnknown;
    }
    o.wStreamNameCount = nameCount;
    o.wPayloadExtensionSystemCount = systemCount;
    // Replaces the slot chosen by stream number, releasing the previous copy first.
    FreeExtendedStreamProperties(c, slot);
    *slot = o;
    return Outcome{state, uint32_t(end)};
}

// Recognises the object at b by its GUID and runs the matching parser. Header, File Properties,
// Header Extension, Data and Simple Index objects take only their fixed part; what they contain or
// what follows them comes as separate units. An unrecognised GUID gives UNKNOWN with nothing
// taken.
Outcome ParseObject(ASF_DEMUX_CONTEXT* c, AsfDemuxParseState* s, const uint8_t* b, uint32_t valid) {
    if (valid < asf::kObjectHeaderSize) return kNeedMore;
    // The 64-bit object size is used only by the whole-object parsers and the Header Extension.
    const uint64_t objectSize = Rd64(b + 16);

    if (AsfGuidEqual(b, GUID_ASF_Header_Object)) {
        if (valid < asf::kHeaderObjectOwnSize) return kNeedMore;
        // Only the own part is taken, so the objects the header contains come next as separate
        // units in the object phase.
        c->asfHeaderObject.dwNumberOfHeaderObjects = Rd32(b + 24);
        c->asfHeaderObject.bReserved1 = b[28];
        c->asfHeaderObject.bReserved2 = b[29];
        return Outcome{ASF_DEMUX_STATE_HEADER_OBJECT, asf::kHeaderObjectOwnSize};
    }

    // Must come before the Data Object, because its maximum data packet size becomes the fixed
    // packet size.
    if (AsfGuidEqual(b, GUID_ASF_File_Properties_Object)) {
        if (valid < asf::kFilePropertiesSize) return kNeedMore;
        STRUCT_ASF_DEMUXER_FILE_PROPERTIES_OBJECT& o = c->asfFilePropertiesObject;
        RdGuid(b + 24, &o.FileID);
        o.qwFileSize = Rd64(b + 40);
        o.qwCreationDate = Rd64(b + 48);
        o.qwDataPacketsCount = Rd64(b + 56);
        o.qwPlayDuration = Rd64(b + 64);
        o.qwSendDuration = Rd64(b + 72);
        o.qwPreroll = Rd64(b + 80);
        const uint32_t flags = Rd32(b + 88);
        o.Flags.BroadcastFlag = flags & 1;
        o.Flags.SeekableFlag = (flags >> 1) & 1;
        o.Flags.Reserved = flags >> 2;
        o.dwMinimumDataPacketSize = Rd32(b + 92);
        o.dwMaximumDataPacketSize = Rd32(b + 96);
        o.dwMaximumBitrate = Rd32(b + 100);
        s->bFilePropertiesSeen = true;
        return Outcome{ASF_DEMUX_STATE_FILE_PROPERTIES_OBJECT, asf::kFilePropertiesSize};
    }

    if (AsfGuidEqual(b, GUID_ASF_Header_Extension_Object)) {
        // The extension data must be in the buffer with the object's own part, though only the
        // own part is taken: the objects inside follow as units of their own.
        const uint32_t kOwn = asf::kHeaderExtensionOwnSize;
        if (!WholeObjectSizeOk(objectSize, kOwn)) return kUnknown;
        if (valid < kOwn) return kNeedMore;
        // dataSize must fit in the object. Since WholeObjectSizeOk capped the object at 1 MiB, the
        // buffer is never asked to hold more than that.
        const uint32_t dataSize = Rd32(b + 42);
        if (dataSize > objectSize - kOwn) return kUnknown;
        if (valid < uint64_t(kOwn) + dataSize) return kNeedMore;
        RdGuid(b + 24, &c->asfHeaderExtensionObject.reservedField1);
        c->asfHeaderExtensionObject.wReservedField2 = Rd16(b + 40);
        c->asfHeaderExtensionObject.dwHeaderExtensionDataSize = dataSize;
        // Only the own part is taken, so nested objects such as Metadata and Extended Stream
        // Properties return as units of their own.
        return Outcome{ASF_DEMUX_STATE_HEADER_EXTENSION_OBJECT, kOwn};
    }

    if (AsfGuidEqual(b, GUID_ASF_Stream_Properties_Object)) return ParseStreamProperties(c, b, valid, objectSize);
    if (AsfGuidEqual(b, GUID_ASF_Codec_List_Object)) return ParseCodecList(c, b, valid, objectSize);
    if (AsfGuidEqual(b, GUID_ASF_Metadata_Object)) return ParseMetadata(c, b, valid, objectSize);
    if (AsfGuidEqual(b, GUID_ASF_Extended_Stream_Properties_Object))
        return ParseExtendedStreamProperties(c, b, valid, objectSize);

    if (AsfGuidEqual(b, GUID_ASF_Data_Object)) {
        if (valid < asf::kDataObjectOwnSize) return kNeedMore;
        // Packets are cut by the File Properties packet size: without a sane one there is no
        // telling where a packet ends.
        const uint32_t packetSize = c->asfFilePropertiesObject.dwMaximumDataPacketSize;
        // A Data Object before any File Properties Object is refused, as is a packet size of 0 or
        // above 1 MiB.
        if (!s->bFilePropertiesSeen || packetSize == 0 || packetSize > kMaxPacketSize) return kUnknown;
        RdGuid(b + 24, &c->asfDataObject.FileID);
        c->asfDataObject.qwTotalDataPackets = Rd64(b + 40);
        c->asfDataObject.wReserved = Rd16(b + 48);
        s->dwPacketSize = packetSize;
        // 0 is what a recording that was never closed carries: read packets until the data ends.
        s->bPacketCountKnown = c->asfDataObject.qwTotalDataPackets != 0;
        // The counters restart, so each Data Object begins a fresh packet count.
        s->qwPacketsParsed = 0;
        s->dwPositionInPacket = 0;
        s->dwPhase = kPhasePacketHeader;
        return Outcome{ASF_DEMUX_STATE_DATA_OBJECT, asf::kDataObjectOwnSize};
    }

    if (AsfGuidEqual(b, GUID_ASF_Simple_Index_Object)) {
        if (valid < asf::kSimpleIndexOwnSize) return kNeedMore;
        STRUCT_ASF_SIMPLE_INDEX_OBJECT& o = c->asfSimpleIndexObject;
        RdGuid(b + 24, &o.FileID);
        o.qwIndexEntryTimeInterval = Rd64(b + 40);
        o.dwMaximumPacketCount = Rd32(b + 48);
        o.dwIndexEntriesCount = Rd32(b + 52);
        s->dwIndexEntriesRead = 0;
        // An index with no entries goes straight back to the object phase.
        s->dwPhase = o.dwIndexEntriesCount ? kPhaseIndex : kPhaseObject;
        return Outcome{ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT, asf::kSimpleIndexOwnSize};
    }

    return kUnknown;
}

// ---- data packets ------------------------------------------------------------------------

bool AllPacketsParsed(const ASF_DEMUX_CONTEXT* c, const AsfDemuxParseState* s) {
    // Never true when the count is unknown. Packets then continue until Parse_Data finds the index
    // or a packet header is refused.
    return s->bPacketCountKnown && s->qwPacketsParsed >= c->asfDataObject.qwTotalDataPackets;
}

// Reads one packet header into s. The layout is 3 error correction bytes, length type flags,
// property flags, then packet length, sequence and padding of varying size, a 4-byte send time, a
// 2-byte duration and, with multiple payloads, a payload flags byte.
Outcome ParsePacketHeader(AsfDemuxParseState* s, const uint8_t* b, uint32_t valid) {
    if (valid < 3) return kNeedMore;
    // Accepts only the expected error correction flags byte followed by a 0 byte.
    if (b[0] != asf::kErrorCorrectionFlags || b[1] != 0x00) return kUnknown;
    uint32_t pos = 3;  // the second error correction byte is not looked at
    if (valid < pos + 2) return kNeedMore;
    const uint8_t lengthTypeFlags = b[pos];
    const uint8_t propertyFlags = b[pos + 1];
    pos += 2;
    // Length type flags: bit 0 marks multiple payloads, bits 1-2 give the sequence type, bits 3-4
    // the padding type and bits 5-6 the packet length type.
    const uint8_t multiple = lengthTypeFlags & 1;
    const uint8_t sequenceType = (lengthTypeFlags >> 1) & 3;
    const uint8_t paddingType = (lengthTypeFlags >> 3) & 3;
    const uint8_t packetLengthType = (lengthTypeFlags >> 5) & 3;

    const uint32_t tail = 4 + 2 + (multiple ? 1 : 0);  // send time, duration, payload flags
    // Example: multiple payloads, a WORD packet length, no sequence and BYTE padding give 5 + 2 +
    // 0 + 1 + 7 = 15 bytes. The most possible is 5 + 4 + 4 + 4 + 7 = 24.
    const uint32_t headerLength = pos + LengthTypeSize(packetLengthType) + LengthTypeSize(sequenceType) +
                                  LengthTypeSize(paddingType) + tail;
    if (valid < headerLength) return kNeedMore;
    // The packet length and sequence are stored only. Packets are cut by dwPacketSize.
    const uint32_t packetLength = RdLengthType(b + pos, packetLengthType);
    pos += LengthTypeSize(packetLengthType);
    const uint32_t sequence = RdLengthType(b + pos, sequenceType);
    pos += LengthTypeSize(sequenceType);
    const uint32_t padding = RdLengthType(b + pos, paddingType);
    pos += LengthTypeSize(paddingType);
    const uint32_t sendTime = Rd32(b + pos);
    const uint16_t duration = Rd16(b + pos + 4);
    const uint8_t payloadFlags = multiple ? b[pos + 6] : 0;

    // Checked before the subtraction on the next line, so that subtraction cannot wrap.
    if (headerLength > s->dwPacketSize) return kUnknown;
    // Padding must fit after the header, which keeps the room in ParsePayload from going below 0.
    // Example: with packet 3200 and header 15, padding is at most 3185.
    if (padding > s->dwPacketSize - headerLength) return kUnknown;
    // With multiple payloads, a payload count of 0 is refused.
    if (multiple && (payloadFlags & 0x3F) == 0) return kUnknown;

    s->bMultiplePayloads = multiple;
    s->bSequenceType = sequenceType;
    s->bPaddingLengthType = paddingType;
    s->bPacketLengthType = packetLengthType;
    // Property flags hold two bits each for the replicated data, offset into media object, media
    // object number and stream number length types.
    s->bReplicatedDataLengthType = propertyFlags & 3;
    s->bOffsetIntoMediaObjectLengthType = (propertyFlags >> 2) & 3;
    s->bMediaObjectNumberLengthType = (propertyFlags >> 4) & 3;
    s->bStreamNumberLengthType = (propertyFlags >> 6) & 3;
    s->dwPacketLength = packetLength;
    s->dwSequence = sequence;
    s->dwPaddingLength = padding;
    s->dwSendTime = sendTime;
    s->wDuration = duration;
    s->bNumberOfPayloads = payloadFlags & 0x3F;
    s->bPayloadLengthType = (payloadFlags >> 6) & 3;
    s->dwPacketHeaderLength = headerLength;
    s->dwPayloadsParsed = 0;
    // The header counts as taken, so payload room is measured from here.
    s->dwPositionInPacket = headerLength;
    s->dwPhase = kPhasePayload;
    // SKIPPED: the header bytes are consumed but nothing is reported.
    return Outcome{ASF_DEMUX_STATE_SKIPPED, headerLength};
}

// After a packet's last payload: its padding (with any bytes the payloads left unused, so the
// next packet starts where the packet size says), or the next packet or object.
void FinishPacket(const ASF_DEMUX_CONTEXT* c, AsfDemuxParseState* s) {
    // The packet is counted when its last payload ends, before any padding is read.
    s->qwPacketsParsed++;
    // What is left, the padding plus any room the payloads did not use, is taken as one padding
    // unit.
    if (s->dwPositionInPacket < s->dwPacketSize)
        s->dwPhase = kPhasePadding;
    else
        s->dwPhase = AllPacketsParsed(c, s) ? kPhaseAfterPackets : kPhasePacketHeader;
}

// Reads one payload of the current packet. The fields are a stream byte, media object number,
// offset and replicated length (sizes from the property flags), replicated data, and a payload
// length when there are multiple payloads.
Outcome ParsePayload(ASF_DEMUX_CONTEXT* c, AsfDemuxParseState* s, const uint8_t* b, uint32_t valid) {
    // Bytes this payload may use: up to the padding of the current packet.
    const uint64_t room = uint64_t(s->dwPacketSize) - s->dwPaddingLength - s->dwPositionInPacket;
    // Offset from b, the start of this payload. room bounds it within the packet and valid bounds
    // what may be read now.
    uint64_t pos = 0;
    // A field that would cross the packet's payload area is a broken packet, refused at once;
    // one that is merely not in the buffer yet is asked for.
    auto lacking = [&](uint64_t n) -> const Outcome* {
        // Room is checked first, so a broken packet is refused even when the buffer is short,
        // instead of asking for bytes that could never make it whole.
        if (pos + n > room) return &kUnknown;
        if (pos + n > valid) return &kNeedMore;
        return nullptr;
    };
    auto field = [&](uint8_t type, uint32_t* value) -> const Outcome* {
        const uint32_t size = LengthTypeSize(type);
        if (const Outcome* o = lacking(size)) return o;
        *value = RdLengthType(b + pos, type);
        pos += size;
        return nullptr;
    };

    // The stream byte holds the stream number in bits 0..6 and the key frame flag in bit 7.
    if (const Outcome* o = lacking(1)) return *o;
    const uint8_t streamByte = b[0];
    pos = 1;
    uint32_t objectNumber = 0, offset = 0, replicatedLength = 0;
    if (const Outcome* o = field(s->bMediaObjectNumberLengthType, &objectNumber)) return *o;
    if (const Outcome* o = field(s->bOffsetIntoMediaObjectLengthType, &offset)) return *o;
    if (const Outcome* o = field(s->bReplicatedDataLengthType, &replicatedLength)) return *o;

    // Replicated data: object size and presentation time in its first 8 bytes; whatever else
    // it holds is passed over so the next field is found where it is.
    if (const Outcome* o = lacking(replicatedLength)) return *o;
    uint32_t objectSize = 0, pts = 0;
    // Shorter replicated data is passed over and both values stay 0.
    if (replicatedLength >= 8) {
        objectSize = Rd32(b + pos);
        pts = Rd32(b + pos + 4);
    }
    pos += replicatedLength;

    uint64_t payloadLength;
    // A single payload has no length field; it fills the packet up to the padding.
    if (s->bMultiplePayloads) {
        uint32_t length = 0;
        if (const Outcome* o = field(s->bPayloadLengthType, &length)) return *o;
        payloadLength = length;
    } else {
        payloadLength = room - pos;  // pos <= room: every field above was checked against it
    }
    // Example: with room 3085 and pos 10, a length of 2000 fits and a length of 4000 is refused.
    if (const Outcome* o = lacking(payloadLength)) return *o;

    // taken is at most room, which is below 2^20, so the cast keeps its value.
    const uint32_t taken = uint32_t(pos + payloadLength);
    s->dwPositionInPacket += taken;
    s->dwPayloadsParsed++;
    // FinishPacket then decides whether padding, another packet or the after-packets phase
    // follows.
    if (!s->bMultiplePayloads || s->dwPayloadsParsed >= s->bNumberOfPayloads) FinishPacket(c, s);

    STRUCT_ASF_PAYLOAD* slot;
    ASF_DEMUX_STATE result;
    // Packet progress is already advanced, so a payload of any other stream is passed over without
    // upsetting it.
    switch (streamByte & 0x7F) {
        case 1: slot = &c->asfPayloadVideo; result = ASF_DEMUX_STATE_VIDEO_DATA; break;
        case 2: slot = &c->asfPayloadAudio; result = ASF_DEMUX_STATE_AUDIO_DATA; break;
        case 3: slot = &c->asfPayloadBinary; result = ASF_DEMUX_STATE_BINARY_DATA; break;
        default: return Outcome{ASF_DEMUX_STATE_UNKNOWN, taken};  // taken, not reported
    }
    slot->Info.bStreamNumber = streamByte & 0x7F;
    slot->Info.bKeyFrameBit = (streamByte >> 7) & 1;
    slot->dwMediaObjectNumber = objectNumber;
    slot->dwOffsetIntoMediaObject = offset;
    slot->dwFullSizeOfMediaObject = objectSize;
    slot->dwPayloadSize = uint32_t(payloadLength);
    slot->dwPTS = pts;
    // Points into the caller's buffer, not a copy. It is valid only while those bytes stay where
    // they were passed.
    slot->pAddrInUserBuffer = b + pos;
    return Outcome{result, taken};
}

}  // namespace

// ---- the phases --------------------------------------------------------------------------

static ASF_DEMUX_STATE Finish(Outcome o, uint32_t* pConsumed) {
    // On NEED_MORE_DATA, *pConsumed keeps the caller's value.
    if (o.state != ASF_DEMUX_STATE_NEED_MORE_DATA) *pConsumed = o.consumed;
    return o.state;
}

static ASF_DEMUX_STATE Parse_Header(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint32_t* pConsumed) {
    // Both object phases share this parser. The Data and Simple Index objects move the phase on
    // from here.
    return Finish(ParseObject(c, c->pPrivateContext, b, valid), pConsumed);
}

static ASF_DEMUX_STATE Parse_Data(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint32_t* pConsumed) {
    AsfDemuxParseState* s = c->pPrivateContext;
    // Without a packet count the packets run until the data ends, or until the index that a
    // closed file has after them.
    if (!s->bPacketCountKnown && valid > 0 && b[0] != asf::kErrorCorrectionFlags) {
        // Compares only the bytes present. A partial match on fewer than 16 bytes asks for more
        // rather than mistaking a short buffer for a packet.
        const uint32_t n = valid < 16 ? valid : 16;
        if (std::memcmp(b, GUID_ASF_Simple_Index_Object.b, n) == 0) {
            if (n < 16) return ASF_DEMUX_STATE_NEED_MORE_DATA;
            // The index and any later objects go through the object parser from here on.
            s->dwPhase = kPhaseAfterPackets;
            return Parse_Header(c, b, valid, pConsumed);
        }
    }
    // Anything else is parsed as a packet header, which refuses a first byte other than the error
    // correction flags.
    return Finish(ParsePacketHeader(s, b, valid), pConsumed);
}

static ASF_DEMUX_STATE Parse_Payloads(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint32_t* pConsumed) {
    return Finish(ParsePayload(c, c->pPrivateContext, b, valid), pConsumed);
}

static ASF_DEMUX_STATE Parse_Padding(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint32_t* pConsumed) {
    (void)b;
    AsfDemuxParseState* s = c->pPrivateContext;
    // dwPositionInPacket stays at most dwPacketSize, so this never wraps. Example: packet 3200
    // with the last payload ending at 3100 leaves 100 bytes.
    const uint32_t rest = s->dwPacketSize - s->dwPositionInPacket;
    // Padding is taken whole, like any other unit.
    if (valid < rest) return ASF_DEMUX_STATE_NEED_MORE_DATA;
    s->dwPositionInPacket = s->dwPacketSize;
    s->dwPhase = AllPacketsParsed(c, s) ? kPhaseAfterPackets : kPhasePacketHeader;
    *pConsumed = rest;
    return ASF_DEMUX_STATE_SKIPPED;
}

static ASF_DEMUX_STATE Parse_Index(ASF_DEMUX_CONTEXT* c, const uint8_t* b, uint32_t valid, uint32_t* pConsumed) {
    AsfDemuxParseState* s = c->pPrivateContext;
    // Each entry is a 4-byte packet number followed by a 2-byte packet count.
    if (valid < asf::kSimpleIndexEntrySize) return ASF_DEMUX_STATE_NEED_MORE_DATA;
    // Every call overwrites the single entry slot, so the caller must read it before the next
    // call.
    c->asfSimpleIndexObjectEntry.dwPacketNumber = Rd32(b);
    c->asfSimpleIndexObjectEntry.wPacketCount = Rd16(b + 4);
    s->dwIndexEntriesRead++;
    // Once every entry is read, the object phase takes whatever follows.
    if (s->dwIndexEntriesRead >= c->asfSimpleIndexObject.dwIndexEntriesCount) s->dwPhase = kPhaseObject;
    *pConsumed = asf::kSimpleIndexEntrySize;
    return ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY;
}

// ---- interface ---------------------------------------------------------------------------

ASF_DEMUX_CONTEXT* ASF_Demux_Create(ASF_DEMUX_MALLOC_CALLBACK pMalloc, ASF_DEMUX_FREE_CALLBACK pFree) {
    // Both callbacks are required, since every block of the copies is obtained and returned
    // through them.
    if (!pMalloc || !pFree) return nullptr;
    void* context = nullptr;
    pMalloc(&context, sizeof(ASF_DEMUX_CONTEXT), ASF_DEMUX_MALLOC_REASON_CONTEXT);
    if (!context) return nullptr;
    void* state = nullptr;
    // The parse state is a second block from the same callback. If it cannot be had, the context
    // is returned so nothing stays held.
    pMalloc(&state, sizeof(AsfDemuxParseState), ASF_DEMUX_MALLOC_REASON_CONTEXT);
    if (!state) {
        pFree(context);
        return nullptr;
    }
    // Zeroing both makes every copy pointer null and every count 0, which the Free functions and
    // Release rely on.
    std::memset(context, 0, sizeof(ASF_DEMUX_CONTEXT));
    std::memset(state, 0, sizeof(AsfDemuxParseState));
    auto* c = static_cast<ASF_DEMUX_CONTEXT*>(context);
    c->pCallbackMalloc = pMalloc;
    c->pCallbackFree = pFree;
    c->pPrivateContext = static_cast<AsfDemuxParseState*>(state);
    // Starts in the object phase, because a file begins with objects.
    c->pPrivateContext->dwPhase = kPhaseObject;
    return c;
}

ASF_DEMUX_STATE ASF_Demux_Parse(ASF_DEMUX_CONTEXT* pContext, const uint8_t* pBuffer, uint32_t dwValid,
                                uint32_t* pConsumed) {
    // pConsumed is not written here, since it may itself be null.
    if (!pContext || !pContext->pPrivateContext || !pConsumed) return ASF_DEMUX_STATE_UNKNOWN;
    // A null buffer with 0 valid bytes counts as a request for more data. With bytes claimed, it
    // is refused with 0 taken.
    if (!pBuffer) {
        if (dwValid) {
            *pConsumed = 0;
            return ASF_DEMUX_STATE_UNKNOWN;
        }
        return ASF_DEMUX_STATE_NEED_MORE_DATA;
    }
    // Each phase parser recognises at most one unit and moves the phase on itself.
    switch (pContext->pPrivateContext->dwPhase) {
        case kPhaseObject:
        case kPhaseAfterPackets: return Parse_Header(pContext, pBuffer, dwValid, pConsumed);
        case kPhasePacketHeader: return Parse_Data(pContext, pBuffer, dwValid, pConsumed);
        case kPhasePayload: return Parse_Payloads(pContext, pBuffer, dwValid, pConsumed);
        case kPhasePadding: return Parse_Padding(pContext, pBuffer, dwValid, pConsumed);
        case kPhaseIndex: return Parse_Index(pContext, pBuffer, dwValid, pConsumed);
        // A phase value outside the enum is refused.
        default: *pConsumed = 0; return ASF_DEMUX_STATE_UNKNOWN;
    }
}

void ASF_Demux_Close(ASF_DEMUX_CONTEXT* pContext) {
    if (!pContext) return;
    ASF_DEMUX_CONTEXT* c = pContext;
    // Every owned copy is released before the parse state and the context.
    FreeExtendedStreamProperties(c, &c->asfExtendedStreamPropertiesObjectVideo);
    FreeExtendedStreamProperties(c, &c->asfExtendedStreamPropertiesObjectAudio);
    FreeExtendedStreamProperties(c, &c->asfExtendedStreamPropertiesObjectBinary);
    FreeMetadata(c, &c->asfHeaderExtensionMetaDataObject);
    FreeStreamPropertiesVideo(c, &c->asfStreamPropertiesObjectVideo);
    FreeStreamPropertiesAudio(c, &c->asfStreamPropertiesObjectAudio);
    FreeStreamPropertiesBinary(c, &c->asfStreamPropertiesObjectBinary);
    FreeCodecList(c, &c->asfCodecListObject);
    Release(c, c->pPrivateContext);
    // The free callback is read out before the context that holds it is released.
    ASF_DEMUX_FREE_CALLBACK pFree = c->pCallbackFree;
    pFree(c);
}
