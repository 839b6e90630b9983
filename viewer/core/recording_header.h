// The two values the recording list reads straight from a recording's header: the Creation
// Date (FILETIME at file offset 78) and the Play Duration (100-ns units at offset 94) of the
// File Properties Object, which the recorder writes as the first object of the header.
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

// Reads the two values after checking that the file is long enough and that its first object is
// an ASF Header Object whose first child is the File Properties Object; nothing otherwise.
std::optional<RecordingHeader> ReadRecordingHeader(const QString& path);
std::optional<RecordingHeader> ParseRecordingHeader(const uint8_t* bytes, size_t size);

// "%04d/%02d/%02d %02d:%02d:%02d" of the FILETIME taken as it is (no time-zone conversion);
// nothing for dates outside the years 1601..9999.
std::optional<std::string> FileTimeText(uint64_t filetime);
// "%02d:%02d:%02d" of whole seconds; the hours are not limited to 24.
std::string DurationText(uint64_t duration100ns);

#endif
