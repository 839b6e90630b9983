// ASF reader: an incremental pull parser. The caller reads the file into a buffer of its own and
// hands it to ASF_Demux_Parse, which recognises exactly one unit at the start of the buffer and
// says how many bytes it took; when the unit is not complete it takes nothing and asks for more.
// It touches no file and allocates only through the caller's callback.
#ifndef KAVRI_ASF_DEMUX_H
#define KAVRI_ASF_DEMUX_H

#include <cstddef>
#include <cstdint>

// Third argument of the allocation callback. It tells the caller which kind of block is asked for:
// the context itself, or a variable-length part copied out of a header object.
enum ASF_DEMUX_MALLOC_REASON {
    ASF_DEMUX_MALLOC_REASON_UNKNOWN = 0,
    ASF_DEMUX_MALLOC_REASON_CONTEXT = 1,
    ASF_DEMUX_MALLOC_REASON_HEADER_EXTENSION_OBJECT_DATA = 2,
    ASF_DEMUX_MALLOC_REASON_STREAM_PROPERTIES_VIDEO_SPECIFIC_DATA = 3,
    ASF_DEMUX_MALLOC_REASON_STREAM_PROPERTIES_AUDIO_SPECIFIC_DATA = 4,
    ASF_DEMUX_MALLOC_REASON_STREAM_PROPERTIES_BINARY_SPECIFIC_DATA = 5,
    ASF_DEMUX_MALLOC_REASON_CODEC_LIST_OBJECT = 6,
};

// The block comes back through ppBlock, not as a return value; ASF_Demux_Create takes a null left
// there as failure.
typedef void (*ASF_DEMUX_MALLOC_CALLBACK)(void** ppBlock, size_t size, ASF_DEMUX_MALLOC_REASON reason);
// Receives the blocks the allocation callback handed out; ASF_Demux_Close passes each of them back
// here.
typedef void (*ASF_DEMUX_FREE_CALLBACK)(void* pBlock);

// What ASF_Demux_Parse recognised at the start of the buffer. Only the three data results have a
// payload record, the ones ASF_Demux_PayloadOf returns.
enum ASF_DEMUX_STATE {
    ASF_DEMUX_STATE_UNKNOWN = 0,
    ASF_DEMUX_STATE_SKIPPED = 1,
    ASF_DEMUX_STATE_NEED_MORE_DATA = 2,
    ASF_DEMUX_STATE_VIDEO_DATA = 3,
    ASF_DEMUX_STATE_AUDIO_DATA = 4,
    ASF_DEMUX_STATE_BINARY_DATA = 5,
    ASF_DEMUX_STATE_HEADER_OBJECT = 6,
    ASF_DEMUX_STATE_FILE_PROPERTIES_OBJECT = 7,
    ASF_DEMUX_STATE_HEADER_EXTENSION_OBJECT = 8,
    ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_VIDEO = 9,
    ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_AUDIO = 10,
    ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_BINARY = 11,
    ASF_DEMUX_STATE_CODEC_LIST_OBJECT = 12,
    ASF_DEMUX_STATE_DATA_OBJECT = 13,
    ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT = 14,
    ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY = 15,
    ASF_DEMUX_STATE_HEADER_EXTENSION_METADATA_OBJECT = 16,
    ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO = 17,
    ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_AUDIO = 18,
    ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_BINARY = 19,
};

// Raw file order: the first three groups are byte-swapped against the textual form, so compare
// byte for byte with tables built like those in asf_layout.cpp.
struct ASF_DEMUXER_GUID {
    uint8_t bytes[16];  // as stored in the file
};

// Files from this recorder's writer carry 6 objects and reserved bytes 1 and 2.
struct STRUCT_ASF_DEMUXER_HEADER_OBJECT {
    uint32_t dwNumberOfHeaderObjects;
    uint8_t bReserved1;
    uint8_t bReserved2;
};

// Bit-field placement is up to the compiler, so this struct cannot be laid over the file's DWORD;
// the writer stores that DWORD as 0.
struct STRUCT_ASF_DEMUXER_FILE_PROPERTIES_FLAGS {
    uint32_t BroadcastFlag : 1;
    uint32_t SeekableFlag : 1;
    uint32_t Reserved : 30;
};

// The writer writes the file size, packet count and both durations as 0 and fills them in at the
// close. Durations are in 100 ns units, so a greatest PTS of 1500 ms gives 15,000,000. Minimum and
// maximum packet size are equal, and the maximum bitrate is the sum of the three extended stream
// properties' bitrates.
struct STRUCT_ASF_DEMUXER_FILE_PROPERTIES_OBJECT {
    ASF_DEMUXER_GUID FileID;
    uint64_t qwFileSize;
    uint64_t qwCreationDate;
    uint64_t qwDataPacketsCount;
    uint64_t qwPlayDuration;
    uint64_t qwSendDuration;
    uint64_t qwPreroll;
    STRUCT_ASF_DEMUXER_FILE_PROPERTIES_FLAGS Flags;
    uint32_t dwMinimumDataPacketSize;
    uint32_t dwMaximumDataPacketSize;
    uint32_t dwMaximumBitrate;
};

// The data size is the object size less its 46-byte fixed part; it covers the metadata and
// extended stream properties objects nested inside.
struct STRUCT_ASF_DEMUXER_HEADER_EXTENSION_OBJECT {
    ASF_DEMUXER_GUID reservedField1;
    uint16_t wReservedField2;
    uint32_t dwHeaderExtensionDataSize;
};

// The writer numbers video 1, audio 2 and binary 3 and leaves the other bits clear.
struct STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_FLAGS {
    uint16_t StreamNumber : 7;
    uint16_t Reserved : 8;
    uint16_t EncryptionContentFlag : 1;
};

// The fd_ fields repeat the 40-byte format data block that wFormatDataSize and fd_dwFormatDataSize
// both measure. With 12 codec-specific bytes, both sizes are 52 and the type-specific data is 51 +
// 12 = 63 bytes.
struct STRUCT_TYPE_DEMUXER_SPECIFIC_DATA_VIDEO {
    uint32_t dwEncodedImageWidth;
    uint32_t dwEncodedImageHeight;
    uint8_t bReservedFlags;
    uint16_t wFormatDataSize;
    uint32_t fd_dwFormatDataSize;
    uint32_t fd_lImageWidth;
    uint32_t fd_lImageHeight;
    uint16_t fd_wReserved;
    uint16_t fd_wBitsPerPixelCount;
    uint32_t fd_dwCompressionID;
    uint32_t fd_dwImageSize;
    uint32_t fd_HorizontalPixelsPerMeter;
    uint32_t fd_VerticalPixelsPerMeter;
    uint32_t fd_dwColorUsedCount;
    uint32_t fd_dwImportantColorsCount;
    uint8_t* fd_pCodecSpecificData;  // fd_dwFormatDataSize - 40 bytes, or null
};

// The type-specific data is 18 bytes plus wCodecSpecificDataSize.
struct STRUCT_TYPE_DEMUXER_SPECIFIC_DATA_AUDIO {
    uint16_t wCodecID;
    uint16_t wNumberOfChannels;
    uint32_t dwSamplesPerSecond;
    uint32_t dwAverageNumberOfBytesPerSecond;
    uint16_t wBlockAlignment;
    uint16_t wBitsPerSample;
    uint16_t wCodecSpecificDataSize;
    uint8_t* pCodecSpecificData;  // or null
};

// The type-specific data is 64 bytes plus dwFormatDataSize.
struct STRUCT_TYPE_DEMUXER_SPECIFIC_DATA_BINARY {
    ASF_DEMUXER_GUID MajorMediaType;
    ASF_DEMUXER_GUID MediaSubtype;
    uint32_t dwFixedSizeSamples;
    uint32_t dwTemporalCompression;
    uint32_t dwSampleSize;
    ASF_DEMUXER_GUID FormatType;
    uint32_t dwFormatDataSize;
    uint8_t* pFormatData;  // or null
};

// Fields shared by the three stream properties variants. On the wire the object is 78 bytes plus
// the two lengths, e.g. 78 + 63 + 0 = 141 for the video example. The macro is undefined below, so
// the name stays local to this header.
#define ASF_DEMUXER_STREAM_PROPERTIES_COMMON            \
    ASF_DEMUXER_GUID StreamType;                        \
    ASF_DEMUXER_GUID ErrorCorrectionType;               \
    uint64_t qwTimeOffset;                              \
    uint32_t dwTypeSpecificDataLength;                  \
    uint32_t dwErrorCorrectionDataLength;               \
    STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_FLAGS Flags;   \
    uint32_t Reserved;

// One struct per StreamType; the error correction block holds dwErrorCorrectionDataLength bytes.
// The writer marks audio with audio spread and the other two streams with no error correction.
struct STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_VIDEO {
    ASF_DEMUXER_STREAM_PROPERTIES_COMMON
    STRUCT_TYPE_DEMUXER_SPECIFIC_DATA_VIDEO typeSpecificDataVideo;
    uint8_t* pErrorCorrectionData;  // or null
};

struct STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_AUDIO {
    ASF_DEMUXER_STREAM_PROPERTIES_COMMON
    STRUCT_TYPE_DEMUXER_SPECIFIC_DATA_AUDIO typeSpecificDataAudio;
    uint8_t* pErrorCorrectionData;
};

struct STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_BINARY {
    ASF_DEMUXER_STREAM_PROPERTIES_COMMON
    STRUCT_TYPE_DEMUXER_SPECIFIC_DATA_BINARY typeSpecificDataBinary;
    uint8_t* pErrorCorrectionData;
};

#undef ASF_DEMUXER_STREAM_PROPERTIES_COMMON

// Names and descriptions count UTF-16 units while the information counts bytes. An entry therefore
// takes 8 + 2×name + 2×description + information bytes: lengths 5, 0 and 2 give 20.
struct STRUCT_ASF_DEMUXER_CLO_CODEC_ENTRY {
    uint16_t wType;
    uint16_t wCodecNameLength;  // UTF-16 characters
    uint16_t* pUniCodecName;
    uint16_t wCodecDescriptionLength;  // UTF-16 characters
    uint16_t* pUniCodecDescription;
    uint16_t wCodecInformationLength;  // bytes
    uint8_t* pCodecInformation;
};

// The object is 44 bytes plus its entries; pCodecEntries holds dwCodecEntriesCount of them.
struct STRUCT_ASF_DEMUXER_CODEC_LIST_OBJECT {
    ASF_DEMUXER_GUID Reserved;
    uint32_t dwCodecEntriesCount;
    STRUCT_ASF_DEMUXER_CLO_CODEC_ENTRY* pCodecEntries;
};

// The writer repeats the file properties FileID here, writes the packet total as 0 until the
// close, and writes the reserved word as 0x0101.
struct STRUCT_ASF_DEMUXER_DATA_OBJECT {
    ASF_DEMUXER_GUID FileID;
    uint64_t qwTotalDataPackets;
    uint16_t wReserved;
};

// The writer stores the stream number as its stream index plus one, and sets the top bit for a key
// frame.
struct STRUCT_ASF_PAYLOAD_INFO {
    uint8_t bStreamNumber : 7;
    uint8_t bKeyFrameBit : 1;
};

// A media object split across packets comes back as several payloads. They share the object number
// and the full size, and each has its own offset: a 3000-byte object cut after 1900 bytes gives
// offsets 0 and 1900. On the wire the object number is a byte, so it wraps after 255.
struct STRUCT_ASF_PAYLOAD {
    STRUCT_ASF_PAYLOAD_INFO Info;
    uint32_t dwMediaObjectNumber;
    uint32_t dwOffsetIntoMediaObject;
    uint32_t dwFullSizeOfMediaObject;
    uint32_t dwPayloadSize;
    uint32_t dwPTS;  // ms
    const uint8_t* pAddrInUserBuffer;  // valid while the caller keeps those bytes where they were
};

// The interval is in 100 ns units. The writer writes one six-byte entry per interval up to the
// last video PTS: 1 s intervals and a last PTS of 9500 ms give 9 entries, a 56 + 54 = 110-byte
// object.
struct STRUCT_ASF_SIMPLE_INDEX_OBJECT {
    ASF_DEMUXER_GUID FileID;
    uint64_t qwIndexEntryTimeInterval;
    uint32_t dwMaximumPacketCount;
    uint32_t dwIndexEntriesCount;
};

// From the writer: the packet of the latest recorded key frame at or before the entry's time (else
// the first one), and the packet count it kept for that key frame.
struct STRUCT_ASF_DEMUXER_SIMPLE_INDEX_ENTRY {
    uint32_t dwPacketNumber;
    uint16_t wPacketCount;
};

// A record takes 12 bytes plus its name and data; the name length is in bytes, unlike the codec
// list's.
struct STRUCT_ASF_DEMUXER_METADATA_DESCRIPTION_RECORD {
    uint16_t wStreamNumber;
    uint16_t wNameLength;  // bytes
    uint16_t wDataType;
    uint32_t dwDataLength;
    uint8_t* pUniName;
    uint8_t* pData;
};

// The object is 26 bytes plus its records.
struct STRUCT_ASF_DEMUXER_METADATA_OBJECT {
    uint16_t wDescriptionRecordsCount;
    STRUCT_ASF_DEMUXER_METADATA_DESCRIPTION_RECORD* pDescriptionRecords;
};

// Each name takes 4 bytes plus its length.
struct STRUCT_ASF_DEMUXER_STREAM_NAMES {
    uint16_t wLanguageIDIndex;
    uint16_t wStreamNameLength;  // bytes
    uint8_t* pUniStreamName;
};

// Each system takes 22 bytes plus its information length.
struct STRUCT_ASF_DEMUXER_PAYLOAD_EXTENSION_SYSTEMS {
    ASF_DEMUXER_GUID ExtensionSystemID;
    uint16_t wExtensionDataSize;
    uint32_t dwExtensionSystemInfoLength;
    uint8_t* pExtensionSystemInfo;
};

// The writer packs these into bits 0 to 3 of the flags DWORD, in this order.
struct STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_FLAGS {
    uint32_t dwReliableFlag : 1;
    uint32_t dwSeekableFlag : 1;
    uint32_t dwNoCleanpointsFlag : 1;
    uint32_t dwResendLiveCleanpointsFlag : 1;
    uint32_t dwReservedFlags : 28;
};

// The object is 88 bytes plus its names and systems. The writer fills start and end time at the
// close, both ×10,000: the stream's smallest PTS and the greatest PTS of all streams. Both stay 0
// in a file never closed.
struct STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT {
    uint64_t qwStartTime;  // 100 ns
    uint64_t qwEndTime;    // 100 ns
    uint32_t dwDataBitrate;
    uint32_t dwBufferSize;
    uint32_t dwInitialBufferFullness;
    uint32_t dwAlternateDataBitrate;
    uint32_t dwAlternateBufferSize;
    uint32_t dwAlternateInitialBufferFullness;
    uint32_t dwMaximumObjectSize;
    STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_FLAGS Flags;
    uint16_t wStreamNumber;
    uint16_t wStreamLanguageIDIndex;
    uint64_t qwAverageTimePerFrame;  // 100 ns
    uint16_t wStreamNameCount;
    STRUCT_ASF_DEMUXER_STREAM_NAMES* pStreamNames;
    uint16_t wPayloadExtensionSystemCount;
    STRUCT_ASF_DEMUXER_PAYLOAD_EXTENSION_SYSTEMS* pPayloadExtensionSystems;
};

// Parse state kept between ASF_Demux_Parse calls; callers reach it only through pPrivateContext.
struct AsfDemuxParseState;

// Holds the caller's callbacks, one copy of each recognised object, and one payload record and one
// extended stream properties record per media type. Pointers in the copies refer to blocks the
// context owns until ASF_Demux_Close.
struct ASF_DEMUX_CONTEXT {
    ASF_DEMUX_MALLOC_CALLBACK pCallbackMalloc;
    ASF_DEMUX_FREE_CALLBACK pCallbackFree;
    STRUCT_ASF_DEMUXER_HEADER_OBJECT asfHeaderObject;
    STRUCT_ASF_DEMUXER_FILE_PROPERTIES_OBJECT asfFilePropertiesObject;
    STRUCT_ASF_DEMUXER_HEADER_EXTENSION_OBJECT asfHeaderExtensionObject;
    STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_VIDEO asfStreamPropertiesObjectVideo;
    STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_AUDIO asfStreamPropertiesObjectAudio;
    STRUCT_ASF_DEMUXER_STREAM_PROPERTIES_OBJECT_BINARY asfStreamPropertiesObjectBinary;
    STRUCT_ASF_DEMUXER_CODEC_LIST_OBJECT asfCodecListObject;
    STRUCT_ASF_DEMUXER_DATA_OBJECT asfDataObject;
    STRUCT_ASF_PAYLOAD asfPayloadVideo;
    STRUCT_ASF_PAYLOAD asfPayloadAudio;
    STRUCT_ASF_PAYLOAD asfPayloadBinary;
    STRUCT_ASF_SIMPLE_INDEX_OBJECT asfSimpleIndexObject;
    STRUCT_ASF_DEMUXER_SIMPLE_INDEX_ENTRY asfSimpleIndexObjectEntry;
    STRUCT_ASF_DEMUXER_METADATA_OBJECT asfHeaderExtensionMetaDataObject;
    STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT asfExtendedStreamPropertiesObjectVideo;
    STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT asfExtendedStreamPropertiesObjectAudio;
    STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT asfExtendedStreamPropertiesObjectBinary;
    AsfDemuxParseState* pPrivateContext;
};

// Returns a zeroed context (phase: start of file), or null when an allocation yields null.
ASF_DEMUX_CONTEXT* ASF_Demux_Create(ASF_DEMUX_MALLOC_CALLBACK pMalloc, ASF_DEMUX_FREE_CALLBACK pFree);

// Recognises one unit at pBuffer[0]. On ASF_DEMUX_STATE_NEED_MORE_DATA nothing was taken and
// *pConsumed is not written. Otherwise *pConsumed tells how many bytes the unit took (0 for an
// UNKNOWN result that took nothing).
ASF_DEMUX_STATE ASF_Demux_Parse(ASF_DEMUX_CONTEXT* pContext, const uint8_t* pBuffer, uint32_t dwValid,
                                uint32_t* pConsumed);

// The payload record that a payload result (video, audio, binary data) has just filled; null
// for any other result.
inline const STRUCT_ASF_PAYLOAD* ASF_Demux_PayloadOf(const ASF_DEMUX_CONTEXT* pContext, ASF_DEMUX_STATE state) {
    // Any other state falls through to null, NEED_MORE_DATA and UNKNOWN included, so check the
    // result before dereferencing.
    return state == ASF_DEMUX_STATE_VIDEO_DATA    ? &pContext->asfPayloadVideo
           : state == ASF_DEMUX_STATE_AUDIO_DATA  ? &pContext->asfPayloadAudio
           : state == ASF_DEMUX_STATE_BINARY_DATA ? &pContext->asfPayloadBinary
                                                  : nullptr;
}

// Releases every block the context's copies point to, the parse state and the context.
void ASF_Demux_Close(ASF_DEMUX_CONTEXT* pContext);

#endif
