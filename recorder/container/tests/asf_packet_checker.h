// An independent reading of a recording for the writer's tests, written from the public ASF
// layout with none of the reader library's code: it walks the objects by GUID and size, reads
// every data packet with whatever length types its flags declare, and notes every rule a
// packet breaks.
#ifndef KAVRI_ASF_PACKET_CHECKER_H
#define KAVRI_ASF_PACKET_CHECKER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace asftest {

struct CheckedPayload {
    uint8_t streamByte;
    uint32_t mediaObjectNumber;
    uint32_t offset;
    uint32_t objectSize;
    uint32_t pts;
    uint32_t length;
    size_t dataPos;  // file offset of the payload data
};

struct CheckedPacket {
    size_t pos;
    uint8_t lengthTypeFlags;
    uint32_t paddingLength;
    uint32_t sendTime;
    uint16_t duration;
    uint32_t payloadCountField;  // from the payload flags (0 for a single payload)
    std::vector<CheckedPayload> payloads;
};

struct CheckedObject {
    std::string name;  // "header", "file_properties", ... or "unknown"
    size_t pos;
    uint64_t size;
};

struct CheckedIndexEntry {
    uint32_t packetNumber;
    uint16_t packetCount;
};

struct CheckedFile {
    std::vector<std::string> errors;  // empty for a well-formed recording
    std::vector<CheckedObject> headerChildren;
    uint64_t headerSize = 0;
    uint32_t headerObjectCount = 0;
    // file properties
    uint64_t fileSize = 0, creationDate = 0, packetsCount = 0, playDuration = 0, sendDuration = 0, preroll = 0;
    uint32_t flags = 0, minPacketSize = 0, maxPacketSize = 0, maxBitrate = 0;
    // extended stream properties by stream number
    std::map<int, uint64_t> espStart, espEnd;
    // data object
    size_t dataPos = 0;
    uint64_t dataSize = 0, totalPackets = 0;
    std::vector<CheckedPacket> packets;
    // simple index
    bool hasIndex = false;
    uint64_t indexSize = 0, indexInterval = 0;
    uint32_t indexMaxPacketCount = 0;
    std::vector<CheckedIndexEntry> index;
};

// Reads `f`; `expectClosed` false accepts the zero fields of a file never closed and reads
// packets to the end of the bytes.
CheckedFile CheckAsf(const std::vector<uint8_t>& f, bool expectClosed = true);

struct ReassembledObject {
    uint32_t pts;
    bool key;
    std::vector<uint8_t> bytes;
};

// Media objects per stream number, rebuilt from the payloads; notes broken pieces in `errors`.
std::map<int, std::vector<ReassembledObject>> Reassemble(const std::vector<uint8_t>& f, const CheckedFile& cf,
                                                         std::vector<std::string>* errors);

}  // namespace asftest

#endif
