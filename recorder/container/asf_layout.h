// Layout constants of a recording file: the ASF object GUIDs and the fixed values that the
// writer produces and the readers (the recorder's reader, the viewer's offset readers) rely on.
#ifndef KAVRI_ASF_LAYOUT_H
#define KAVRI_ASF_LAYOUT_H

#include <cstdint>

// A GUID as it lies in the file: first group and the next two groups little-endian, the last
// eight bytes as written.
struct AsfGuidBytes {
    uint8_t b[16];
};

bool AsfGuidEqual(const uint8_t* p, const AsfGuidBytes& g);

extern const AsfGuidBytes GUID_ASF_Header_Object;
extern const AsfGuidBytes GUID_ASF_File_Properties_Object;
extern const AsfGuidBytes GUID_ASF_Header_Extension_Object;
extern const AsfGuidBytes GUID_ASF_Reserved_1;
extern const AsfGuidBytes GUID_ASF_Metadata_Object;
extern const AsfGuidBytes GUID_ASF_Extended_Stream_Properties_Object;
extern const AsfGuidBytes GUID_ASF_Stream_Properties_Object;
extern const AsfGuidBytes GUID_ASF_Video_Media;
extern const AsfGuidBytes GUID_ASF_Audio_Media;
extern const AsfGuidBytes GUID_ASF_Binary_Media;
extern const AsfGuidBytes GUID_ASF_No_Error_Correction;
extern const AsfGuidBytes GUID_ASF_Audio_Spread;
extern const AsfGuidBytes GUID_ASF_Codec_List_Object;
extern const AsfGuidBytes GUID_ASF_Reserved_2;
extern const AsfGuidBytes GUID_ASF_Data_Object;
extern const AsfGuidBytes GUID_ASF_Simple_Index_Object;

namespace asf {

// Object sizes of the fixed parts.
constexpr uint32_t kObjectHeaderSize = 24;          // GUID + QWORD size
constexpr uint32_t kHeaderObjectOwnSize = 30;
constexpr uint32_t kFilePropertiesSize = 104;
constexpr uint32_t kHeaderExtensionOwnSize = 46;
constexpr uint32_t kStreamPropertiesCommonSize = 78;
constexpr uint32_t kCodecListOwnSize = 44;
constexpr uint32_t kMetadataOwnSize = 26;
constexpr uint32_t kExtStreamPropsOwnSize = 88;
constexpr uint32_t kDataObjectOwnSize = 50;
constexpr uint32_t kSimpleIndexOwnSize = 56;
constexpr uint32_t kSimpleIndexEntrySize = 6;

// File offsets the viewer reads straight from a recording.
constexpr uint32_t kOffsetHeaderObjectSize = 16;
constexpr uint32_t kOffsetCreationDate = 78;
constexpr uint32_t kOffsetPlayDuration = 94;

// Data packets.
constexpr uint8_t kErrorCorrectionFlags = 0x82;      // present, length type 0, 2 data bytes
constexpr uint8_t kPropertyFlags = 0x5D;             // rep. data BYTE, offset DWORD, MON BYTE, stream BYTE
constexpr uint8_t kLengthTypeMultiplePayloads = 0x01;
constexpr uint8_t kLengthTypePaddingByte = 0x08;
constexpr uint8_t kLengthTypePaddingWord = 0x10;
constexpr uint8_t kPayloadLengthTypeWord = 0x80;
constexpr uint32_t kMaxPayloadsPerPacket = 63;       // 6-bit payload count
constexpr uint32_t kReplicatedDataLength = 8;        // object size + presentation time

constexpr uint64_t kHundredNsPerMs = 10000;

}  // namespace asf

#endif
