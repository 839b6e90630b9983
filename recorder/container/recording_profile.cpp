#include "recording_profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "asf_layout.h"

namespace {

// Error-correction data of the audio stream (audio spread: span 1, 400-byte packets and chunks).
const uint8_t kAudioSpread[8] = {0x01, 0x90, 0x01, 0x90, 0x01, 0x01, 0x00, 0x00};
const uint8_t kBinaryFormatData[1] = {0};
const uint16_t kEmptyName[1] = {0};
const uint8_t kInfoH264[4] = {'H', '2', '6', '4'};
const uint8_t kInfoG726[2] = {0x45, 0x00};
const uint8_t kInfoI420[4] = {'I', '4', '2', '0'};
const ASF_MUX_CODEC_ENTRY kCodecEntries[3] = {
    {1, 1, kEmptyName, 0, nullptr, 4, kInfoH264},
    {2, 1, kEmptyName, 0, nullptr, 2, kInfoG726},
    {3, 1, kEmptyName, 0, nullptr, 4, kInfoI420},
};
// Metadata: IsVBR (a BOOL) on every stream, true for the video; NTSC (a DWORD 1) on the video.
const uint8_t kNameIsVBR[12] = {'I', 0, 's', 0, 'V', 0, 'B', 0, 'R', 0, 0, 0};
const uint8_t kNameNTSC[10] = {'N', 0, 'T', 0, 'S', 0, 'C', 0, 0, 0};
const uint8_t kBoolTrue[2] = {1, 0};
const uint8_t kBoolFalse[2] = {0, 0};
const uint8_t kDwordOne[4] = {1, 0, 0, 0};
const STRUCT_ASF_MUXER_METADATA_DESCRIPTION_RECORD kMetadata[4] = {
    {kRecordingVideoStream, sizeof kNameIsVBR, 2, 2, kNameIsVBR, kBoolTrue},
    {kRecordingAudioStream, sizeof kNameIsVBR, 2, 2, kNameIsVBR, kBoolFalse},
    {kRecordingBinaryStream, sizeof kNameIsVBR, 2, 2, kNameIsVBR, kBoolFalse},
    {kRecordingVideoStream, sizeof kNameNTSC, 3, 4, kNameNTSC, kDwordOne},
};

}  // namespace

void FillRecordingProfile(ASF_MUX_INIT_STRUCT* init, uint32_t width, uint32_t height,
                          uint32_t video_bitrate, double frame_rate) {
    ASF_MUX_INIT_STRUCT& m = *init;
    m.filePropertiesObject.dwDataPacketSize = kRecordingPacketSize;

    auto& video = m.typeSpecificDataVideo;
    video.dwEncodedImageWidth = width;
    video.dwEncodedImageHeight = height;
    video.wBitsPerPixelCount = 16;
    video.dwCompressionID = 'H' | ('2' << 8) | ('6' << 16) | ('4' << 24);
    video.dwImageSize = width * 3 * height;

    auto& audio = m.typeSpecificDataAudio;
    audio.wCodecID = 0x0045;  // G.726
    audio.wNumberOfChannels = 1;
    audio.dwSamplesPerSecond = 8000;
    audio.dwAverageNumberOfBytesPerSecond = kRecordingAudioBitrate / 8;
    audio.wBlockAlignment = 1;
    audio.wBitsPerSample = 4;
    audio.dwErrorCorrectionDataLength = sizeof kAudioSpread;
    audio.pErrorCorrectionData = kAudioSpread;

    std::memcpy(m.typeSpecificDataBinary.MajorMediaType.bytes, GUID_ASF_Binary_Media.b, 16);
    m.typeSpecificDataBinary.dwFormatDataSize = sizeof kBinaryFormatData;
    m.typeSpecificDataBinary.pFormatData = kBinaryFormatData;

    m.codecListObject.dwCodecEntriesCount = 3;
    m.codecListObject.pCodecEntries = kCodecEntries;
    m.asfHeaderExtensionMetaDataObject.wDescriptionRecordsCount = 4;
    m.asfHeaderExtensionMetaDataObject.pDescriptionRecords = kMetadata;

    auto& v = m.asfExtendedStreamPropertiesObjectVideo;
    v.dwDataBitrate = v.dwAlternateDataBitrate = video_bitrate;
    v.dwBufferSize = v.dwAlternateBufferSize = kRecordingVideoBufferMs;
    v.Flags.dwSeekableFlag = 1;
    v.wStreamNumber = kRecordingVideoStream;
    v.qwAverageTimePerFrame = frame_rate > 0 ? static_cast<uint64_t>(10000000.0 / frame_rate) : 0;
    auto& a = m.asfExtendedStreamPropertiesObjectAudio;
    a.dwDataBitrate = a.dwAlternateDataBitrate = kRecordingAudioBitrate;
    a.dwBufferSize = a.dwAlternateBufferSize = kRecordingAudioBufferMs;
    a.Flags.dwSeekableFlag = 1;
    a.wStreamNumber = kRecordingAudioStream;
    auto& b = m.asfExtendedStreamPropertiesObjectBinary;
    b.dwBufferSize = b.dwAlternateBufferSize = kRecordingBinaryBufferMs;
    b.Flags.dwSeekableFlag = 1;
    b.wStreamNumber = kRecordingBinaryStream;

    m.qwIndexEntryTimeInterval = kRecordingIndexInterval;
    m.dwMaxNumberOfVideoKeyframes = kRecordingMaxKeyFrames;
}

void RecordingMalloc(void** ppAddr, size_t size, ASF_MUX_MALLOC_REASON reason) {
    (void)reason;
    *ppAddr = std::malloc(size);
}
void RecordingFree(void* p) { std::free(p); }
void* RecordingFopen(const char* name, const char* mode) { return std::fopen(name, mode); }
int RecordingFclose(void* f) { return std::fclose(static_cast<FILE*>(f)); }
size_t RecordingFwrite(const void* p, size_t size, size_t count, void* f) {
    return std::fwrite(p, size, count, static_cast<FILE*>(f));
}
int RecordingFseek(void* f, int64_t offset, int origin) {
    return ::fseeko(static_cast<FILE*>(f), static_cast<off_t>(offset), origin);
}
int64_t RecordingFtell(void* f) { return static_cast<int64_t>(::ftello(static_cast<FILE*>(f))); }
int64_t RecordingFsize(void* f) {
    struct stat st;
    if (::fstat(::fileno(static_cast<FILE*>(f)), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void UseRecordingStdio(ASF_MUX_INIT_STRUCT* init) {
    init->pCallbackMalloc = RecordingMalloc;
    init->pCallbackFree = RecordingFree;
    init->pCallbackFopen = RecordingFopen;
    init->pCallbackFclose = RecordingFclose;
    init->pCallbackFwrite = RecordingFwrite;
    init->pCallbackFseek = RecordingFseek;
    init->pCallbackFtell = RecordingFtell;
    init->pCallbackFsize = RecordingFsize;
}
