// ASF writer: turns interleaved media objects (video frames, audio blocks, telemetry records)
// into one recording file. It allocates nothing and touches no file by itself: every block
// comes from the caller's allocation callback and every byte leaves through the write callback.
#ifndef KAVRI_ASF_MUX_H
#define KAVRI_ASF_MUX_H

#include <cstddef>
#include <cstdint>

enum ASF_MUX_MALLOC_REASON {
    ASF_MUX_MALLOC_REASON_UNKNOWN = 0,
    ASF_MUX_MALLOC_REASON_CONTEXT = 1,
};

// Stores the new block's address, or null, in *ppBlock.
typedef void (*ASF_MUX_MALLOC_CALLBACK)(void** ppBlock, size_t size, ASF_MUX_MALLOC_REASON reason);
typedef void (*ASF_MUX_FREE_CALLBACK)(void* pBlock);
// Returns a file handle or null. The writer always passes the mode "wb".
typedef void* (*ASF_MUX_FOPEN_CALLBACK)(const char* strFileName, const char* strMode);
// Returns 0 on success (the standard library's fclose).
typedef int (*ASF_MUX_FCLOSE_CALLBACK)(void* hFile);
// Returns the number of elements written (the standard library's fwrite); element size is always 1.
typedef size_t (*ASF_MUX_FWRITE_CALLBACK)(const void* pSrc, size_t elementSize, size_t count, void* hFile);
// Returns 0 on success. The writer always seeks from the start of the file (origin 0).
typedef int (*ASF_MUX_FSEEK_CALLBACK)(void* hFile, int64_t offset, int origin);
// Returns the current position, or a negative value on failure.
typedef int64_t (*ASF_MUX_FTELL_CALLBACK)(void* hFile);
// Returns the bytes the file itself holds, without those a buffering write callback still
// holds back, or a negative value on failure.
typedef int64_t (*ASF_MUX_FSIZE_CALLBACK)(void* hFile);

struct ASF_MUXER_GUID {
    uint8_t bytes[16];  // written as stored
};

struct AFX_MUX_FILE_PROPERTIES_OBJECT {
    ASF_MUXER_GUID fileID;
    uint64_t qwCreationDate;    // FILETIME: 100 ns since 1601-01-01
    uint32_t dwDataPacketSize;  // bytes; more than 47 and at most 65535
};

struct STRUCT_TYPE_MUXER_SPECIFIC_DATA_VIDEO {
    uint32_t dwEncodedImageWidth;
    uint32_t dwEncodedImageHeight;
    uint16_t wBitsPerPixelCount;
    uint32_t dwCompressionID;  // FourCC
    uint32_t dwImageSize;
    uint32_t dwCodecSpecificDataLength;
    const uint8_t* pCodecSpecificData;
    uint32_t dwErrorCorrectionDataLength;
    const uint8_t* pErrorCorrectionData;
};

struct STRUCT_TYPE_MUXER_SPECIFIC_DATA_AUDIO {
    uint16_t wCodecID;
    uint16_t wNumberOfChannels;
    uint32_t dwSamplesPerSecond;
    uint32_t dwAverageNumberOfBytesPerSecond;
    uint16_t wBlockAlignment;
    uint16_t wBitsPerSample;
    uint16_t wCodecSpecificDataSize;
    const uint8_t* pCodecSpecificData;
    uint32_t dwErrorCorrectionDataLength;
    const uint8_t* pErrorCorrectionData;
};

struct STRUCT_TYPE_MUXER_SPECIFIC_DATA_BINARY {
    ASF_MUXER_GUID MajorMediaType;
    ASF_MUXER_GUID MediaSubtype;
    uint32_t dwFixedSizeSamples;
    uint32_t dwTemporalCompression;
    uint32_t dwSampleSize;
    ASF_MUXER_GUID FormatType;
    uint32_t dwFormatDataSize;
    const uint8_t* pFormatData;
    uint32_t dwErrorCorrectionDataLength;
    const uint8_t* pErrorCorrectionData;
};

struct ASF_MUX_CODEC_ENTRY {
    uint16_t wType;
    uint16_t wCodecNameLength;  // UTF-16 characters
    const uint16_t* pUniCodecName;
    uint16_t wCodecDescriptionLength;  // UTF-16 characters
    const uint16_t* pUniCodecDescription;
    uint16_t wCodecInformationLength;  // bytes
    const uint8_t* pCodecInformation;
};

struct ASF_MUX_CODEC_LIST_OBJECT {
    uint32_t dwCodecEntriesCount;
    const ASF_MUX_CODEC_ENTRY* pCodecEntries;
};

struct STRUCT_ASF_MUXER_METADATA_DESCRIPTION_RECORD {
    uint16_t wStreamNumber;
    uint16_t wNameLength;  // bytes of the UTF-16LE name, terminating zero included
    uint16_t wDataType;
    uint32_t dwDataLength;
    const uint8_t* pUniName;  // UTF-16LE bytes
    const uint8_t* pData;
};

struct STRUCT_ASF_MUXER_METADATA_OBJECT {
    uint16_t wDescriptionRecordsCount;
    const STRUCT_ASF_MUXER_METADATA_DESCRIPTION_RECORD* pDescriptionRecords;
};

struct STRUCT_ASF_MUXER_STREAM_NAMES {
    uint16_t wLanguageIDIndex;
    uint16_t wStreamNameLength;  // bytes
    const uint8_t* pUniStreamName;
};

struct STRUCT_ASF_MUXER_PAYLOAD_EXTENSION_SYSTEMS {
    ASF_MUXER_GUID ExtensionSystemID;
    uint16_t wExtensionDataSize;
    uint32_t dwExtensionSystemInfoLength;
    const uint8_t* pExtensionSystemInfo;
};

struct STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_FLAGS {
    uint32_t dwReliableFlag : 1;
    uint32_t dwSeekableFlag : 1;
    uint32_t dwNoCleanpointsFlag : 1;
    uint32_t dwResendLiveCleanpointsFlag : 1;
    uint32_t dwReservedFlags : 28;  // not written
};

struct STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_OBJECT {
    uint32_t dwDataBitrate;
    uint32_t dwBufferSize;
    uint32_t dwInitialBufferFullness;
    uint32_t dwAlternateDataBitrate;
    uint32_t dwAlternateBufferSize;
    uint32_t dwAlternateInitialBufferFullness;
    uint32_t dwMaximumObjectSize;
    STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_FLAGS Flags;
    uint16_t wStreamNumber;
    uint16_t wStreamLanguageIDIndex;
    uint64_t qwAverageTimePerFrame;  // 100 ns
    uint16_t wStreamNameCount;
    const STRUCT_ASF_MUXER_STREAM_NAMES* pStreamNames;
    uint16_t wPayloadExtensionSystemCount;
    const STRUCT_ASF_MUXER_PAYLOAD_EXTENSION_SYSTEMS* pPayloadExtensionSystems;
};

// Read only during ASF_Mux_Create; the caller may reuse it, and all it points to, afterwards.
struct ASF_MUX_INIT_STRUCT {
    ASF_MUX_MALLOC_CALLBACK pCallbackMalloc;
    ASF_MUX_FREE_CALLBACK pCallbackFree;
    ASF_MUX_FOPEN_CALLBACK pCallbackFopen;
    ASF_MUX_FCLOSE_CALLBACK pCallbackFclose;
    ASF_MUX_FWRITE_CALLBACK pCallbackFwrite;
    ASF_MUX_FSEEK_CALLBACK pCallbackFseek;
    ASF_MUX_FTELL_CALLBACK pCallbackFtell;
    const char* strFileName;
    AFX_MUX_FILE_PROPERTIES_OBJECT filePropertiesObject;
    STRUCT_TYPE_MUXER_SPECIFIC_DATA_VIDEO typeSpecificDataVideo;
    STRUCT_TYPE_MUXER_SPECIFIC_DATA_AUDIO typeSpecificDataAudio;
    STRUCT_TYPE_MUXER_SPECIFIC_DATA_BINARY typeSpecificDataBinary;
    ASF_MUX_CODEC_LIST_OBJECT codecListObject;
    STRUCT_ASF_MUXER_METADATA_OBJECT asfHeaderExtensionMetaDataObject;
    STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_OBJECT asfExtendedStreamPropertiesObjectVideo;
    STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_OBJECT asfExtendedStreamPropertiesObjectAudio;
    STRUCT_ASF_MUXER_EXTENDED_STREAM_PROPERTIES_OBJECT asfExtendedStreamPropertiesObjectBinary;
    uint64_t qwIndexEntryTimeInterval;    // 100 ns; at least 10,000
    uint32_t dwMaxNumberOfVideoKeyframes;  // capacity of the key-frame table
    // Optional. Asked only after a write failed, to learn which packets reached the file when
    // the write callback buffers (stdio does: a write it took may still be lost at a later
    // flush). Without it, what the write callback reported taken counts as in the file.
    ASF_MUX_FSIZE_CALLBACK pCallbackFsize;
};

struct ASF_MUX_DATA_INFO {
    uint8_t bKeyFrame;  // bit 0
    uint32_t dwPTS;     // ms
};

struct AsfMuxPrivateContext;

struct ASF_MUX_CONTEXT {
    AsfMuxPrivateContext* pPrivateContext;
};

// Stream indexes of ASF_Mux_WriteData (stream numbers 1, 2, 3 in the file).
enum {
    ASF_MUX_STREAM_VIDEO = 0,
    ASF_MUX_STREAM_AUDIO = 1,
    ASF_MUX_STREAM_BINARY = 2,
};

// Results of ASF_Mux_WriteData and ASF_Mux_Close.
enum {
    ASF_MUX_OK = 0,
    ASF_MUX_QUEUE_FULL = 1,  // the media object was not taken
    ASF_MUX_IO_ERROR = -1,   // a callback failed: the file is damaged and must not be kept as good
    ASF_MUX_INVALID = -2,    // bad arguments: nothing was written
};

// Opens the file and writes the complete header and the Data Object's own part.
// Returns null when an allocation or the open fails, or the set-up is out of range
// (packet size 48..65535, index interval at least 10,000, key-frame capacity at least 1).
ASF_MUX_CONTEXT* ASF_Mux_Create(ASF_MUX_INIT_STRUCT* pInit);

// Queues one media object (stream index 0 video, 1 audio, 2 binary; length at least 1) and
// writes every packet that is complete. The data need stay valid only until the call returns.
// Returns ASF_MUX_OK, ASF_MUX_QUEUE_FULL, ASF_MUX_IO_ERROR or ASF_MUX_INVALID.
int ASF_Mux_WriteData(ASF_MUX_CONTEXT* pContext, uint32_t dwStreamIndex, const void* pData,
                      uint32_t dwLength, const ASF_MUX_DATA_INFO* pInfo);

// What ASF_Mux_Close left in the file.
struct ASF_MUX_CLOSE_INFO {
    // A write failed before the file was complete: it was closed as an unfinished recording. Its
    // header fields describe only the packets up to qwWholeLength (as far as the header could
    // still be written; they keep the zeros of a file never closed when the file holds fewer
    // packets than the writer keeps totals for, see asf_mux.cpp) and no Simple Index follows;
    // the bytes after qwWholeLength, if any, are a cut packet or index that the caller is to
    // cut off once the file is closed.
    bool bUnfinished;
    // The file up to the end of its last data packet that the file holds whole, as the size
    // callback tells after the failure (for a complete file: its whole length).
    uint64_t qwWholeLength;
    uint64_t qwWholePackets;  // data packets within qwWholeLength
    // A video media object (a picture) lies whole within qwWholeLength.
    bool bWholePicture;
};

// Writes the last packet, fills in the header, appends the Simple Index, closes the file and
// releases the handle. When a write failed, the file is closed as an unfinished recording
// instead (see ASF_MUX_CLOSE_INFO). Returns ASF_MUX_OK, or ASF_MUX_IO_ERROR when any write,
// seek, tell or the close failed during the file's life (the handle is released either way).
// `pInfo`, when not null, gets what the file holds.
int ASF_Mux_Close(ASF_MUX_CONTEXT* pContext, ASF_MUX_CLOSE_INFO* pInfo = nullptr);

#endif
