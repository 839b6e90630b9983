// What the recording list and the player read of a recording: the Creation Date (FILETIME at
// file offset 78) of the File Properties Object, which the recorder writes as the first object
// of the header, and the length its data holds. A file counts as a recording when its header
// reads: the header and data objects begin within the file, the packets have one fixed size and
// the date is one a recorder can write. What the header says of the data (its sizes, packet
// count and Play Duration) is not taken on trust: a card pulled during a copy, a damaged card or
// a recording never closed leaves files whose header claims more than they hold. The data held
// is the run of whole packets within the file, the data object and the packet count, up to the
// last one that reads as a packet; its length is the greatest presentation time its last
// packets give. Working it out reads a few packets, never the whole file.
#ifndef MARVANE_RECORDING_HEADER_H
#define MARVANE_RECORDING_HEADER_H

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct RecordingHeader {
    uint64_t creationDate = 0;    // 100-ns units since 1601-01-01
    uint64_t playDuration = 0;    // 100-ns units: the length the data holds
    uint64_t headerDuration = 0;  // 100-ns units: the Play Duration the header gives
    uint64_t firstPacket = 0;     // file offset of the first data packet
    uint64_t dataObjectEnd = 0;   // file offset where the data object ends by its size; 0: not known
    uint32_t packetSize = 0;
    uint64_t packets = 0;         // whole packets held
};

// Bytes read from the start of a file, and the bytes of the data object header.
constexpr size_t kRecordingHeadBytes = 134;
constexpr size_t kDataObjectHeadBytes = 50;

// Random access to a file: the bytes read at `offset` into `buffer` (fewer than `size` at the
// end of the file or on a read error).
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* buffer, size_t size)>;

// The data a file of `fileSize` bytes holds: whole packets of `packetSize` bytes from
// `firstPacket` on, no more than the data object's size (0: not known) and its packet count
// (0: not known) allow, up to the last one that reads as a packet.
struct DataHeld {
    uint64_t packets = 0;
    uint64_t duration = 0;  // 100-ns units: the greatest presentation time of the last packets
};
DataHeld ReadDataHeld(const ReadAt& read, uint64_t fileSize, uint64_t firstPacket, uint32_t packetSize,
                      uint64_t dataObjectSize, uint64_t totalPackets);

// The send time plus duration of the packet in `packet` (`size` bytes), in ms; false when the
// bytes do not read as a packet (error correction data as the recorder writes it, the header
// fields within the packet).
bool PacketEndTime(const uint8_t* packet, size_t size, uint64_t* endMs);

// The header and the data held of a file that passes the checks above; nothing otherwise, with
// the reason in `why` when it is given.
std::optional<RecordingHeader> ReadRecordingHeader(const QString& path, std::string* why = nullptr);
// The same from the regular file open as `fd` (which stays open; its offset is not used).
std::optional<RecordingHeader> ReadRecordingHeaderFrom(int fd, std::string* why = nullptr);
// The same over any random-access reader.
std::optional<RecordingHeader> ExamineRecording(const ReadAt& read, uint64_t fileSize, std::string* why = nullptr);

// "%04d/%02d/%02d %02d:%02d:%02d" of the FILETIME taken as it is (no time-zone conversion);
// nothing for dates outside the years 1601..9999.
std::optional<std::string> FileTimeText(uint64_t filetime);
// "%02d:%02d:%02d" of whole seconds; the hours are not limited to 24.
std::string DurationText(uint64_t duration100ns);

#endif
