/*
 * Turns each textual GUID into the 16 bytes it occupies in an ASF file, and exposes them as
 * constants shared by the writer and the readers. AsfGuidEqual compares 16 bytes at a pointer with
 * one of them. Guid, HexByte and HexNibble are constexpr, so the conversion needs no parsing at
 * run time.
 */
#include "asf_layout.h"

#include <cstring>

namespace {

// Digits and upper-case letters are tested; anything else is taken as a lower-case letter, so the
// strings must hold hex digits only. 'C' and 'c' both give 12.
constexpr uint8_t HexNibble(char c) {
    return (c >= '0' && c <= '9') ? uint8_t(c - '0')
         : (c >= 'A' && c <= 'F') ? uint8_t(c - 'A' + 10)
         : uint8_t(c - 'a' + 10);
}

// High nibble first: "6C" gives 0x6C.
constexpr uint8_t HexByte(const char* s) { return uint8_t(HexNibble(s[0]) << 4 | HexNibble(s[1])); }

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" to the byte order of the file.
constexpr AsfGuidBytes Guid(const char* s) {
    AsfGuidBytes g{};
    // first group: 4 bytes little-endian
    for (int i = 0; i < 4; ++i) g.b[i] = HexByte(s + 6 - 2 * i);
    // second and third groups: 2 bytes little-endian each
    g.b[4] = HexByte(s + 11);
    // The second group sits at offsets 9 to 12 and the third at 14 to 17; each is swapped, so 668E
    // becomes 8E 66.
    g.b[5] = HexByte(s + 9);
    g.b[6] = HexByte(s + 16);
    g.b[7] = HexByte(s + 14);
    // last eight bytes as written
    g.b[8] = HexByte(s + 19);
    // The dashes at offsets 8, 13, 18 and 23 are never read.
    g.b[9] = HexByte(s + 21);
    for (int i = 0; i < 6; ++i) g.b[10 + i] = HexByte(s + 24 + 2 * i);
    return g;
}

}  // namespace

// p must point at 16 readable bytes in file order.
bool AsfGuidEqual(const uint8_t* p, const AsfGuidBytes& g) { return std::memcmp(p, g.b, 16) == 0; }

// Each argument is a literal and Guid is constexpr, so each constant is constant-initialised. It
// is ready before any dynamic initialisation, including the writer's references to it.
const AsfGuidBytes GUID_ASF_Header_Object = Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
const AsfGuidBytes GUID_ASF_File_Properties_Object = Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
const AsfGuidBytes GUID_ASF_Header_Extension_Object = Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
const AsfGuidBytes GUID_ASF_Reserved_1 = Guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365");
const AsfGuidBytes GUID_ASF_Metadata_Object = Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
const AsfGuidBytes GUID_ASF_Extended_Stream_Properties_Object = Guid("14E6A5CB-C672-4332-8399-A96952065B5A");
const AsfGuidBytes GUID_ASF_Stream_Properties_Object = Guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
const AsfGuidBytes GUID_ASF_Video_Media = Guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
const AsfGuidBytes GUID_ASF_Audio_Media = Guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
const AsfGuidBytes GUID_ASF_Binary_Media = Guid("3AFB65E2-47EF-40F2-AC2C-70A90D71D343");
const AsfGuidBytes GUID_ASF_No_Error_Correction = Guid("20FB5700-5B55-11CF-A8FD-00805F5C442B");
const AsfGuidBytes GUID_ASF_Audio_Spread = Guid("BFC3CD50-618F-11CF-8BB2-00AA00B4E220");
const AsfGuidBytes GUID_ASF_Codec_List_Object = Guid("86D15240-311D-11D0-A3A4-00A0C90348F6");
const AsfGuidBytes GUID_ASF_Reserved_2 = Guid("86D15241-311D-11D0-A3A4-00A0C90348F6");
const AsfGuidBytes GUID_ASF_Data_Object = Guid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
const AsfGuidBytes GUID_ASF_Simple_Index_Object = Guid("33000890-E5B1-11CF-89F4-00A0C90349CB");
