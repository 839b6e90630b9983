// The two values the recording list reads straight from a recording's header: the Creation
// Date (FILETIME at file offset 78) and the Play Duration (100-ns units at offset 94) of the
// File Properties Object, which the recorder writes as the first object of the header. A file
// counts as a recording only when its header agrees with the file: the header and data objects
// lie within the file, the packets fit in it, the date is one a recorder can write and the play
// duration is one the file's size can hold.
#ifndef MARVANE_RECORDING_HEADER_H
#define MARVANE_RECORDING_HEADER_H

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

struct RecordingHeader {
    uint64_t creationDate = 0;  // 100-ns units since 1601-01-01
    uint64_t playDuration = 0;  // 100-ns units
};

// Bytes read from the start of a file, and the bytes of the data object header.
constexpr size_t kRecordingHeadBytes = 134;
constexpr size_t kDataObjectHeadBytes = 50;
// Every second of play takes at least this many bytes of data: far below what the recorder's
// sound alone needs (4000 bytes a second), far above what a damaged header claims.
constexpr uint64_t kMinDataBytesPerSecond = 16;

// Reads the two values of a file that passes the checks above; nothing otherwise, with the reason
// in `why` when it is given.
std::optional<RecordingHeader> ReadRecordingHeader(const QString& path, std::string* why = nullptr);
// The same from the start of the regular file open as `fd` (which stays open).
std::optional<RecordingHeader> ReadRecordingHeaderFrom(int fd, std::string* why = nullptr);
// The same checks on the first `headSize` bytes of a file of `fileSize` bytes and the
// `dataSize` bytes found where its header object ends (nullptr when there were none).
std::optional<RecordingHeader> ParseRecordingHeader(const uint8_t* head, size_t headSize, uint64_t fileSize,
                                                    const uint8_t* data, size_t dataSize, std::string* why = nullptr);

// "%04d/%02d/%02d %02d:%02d:%02d" of the FILETIME taken as it is (no time-zone conversion);
// nothing for dates outside the years 1601..9999.
std::optional<std::string> FileTimeText(uint64_t filetime);
// "%02d:%02d:%02d" of whole seconds; the hours are not limited to 24.
std::string DurationText(uint64_t duration100ns);

#endif
