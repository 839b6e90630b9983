// Test support for the container: an in-memory file and a counting allocator behind the
// writer's and reader's callbacks, the set-up a recording uses, and a reader driver.
#ifndef KAVRI_ASF_TEST_SUPPORT_H
#define KAVRI_ASF_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "asf_demux.h"
#include "asf_mux.h"
#include "recording_profile.h"

namespace asftest {

// ---- in-memory files ---------------------------------------------------------------------
// Files opened through MemFopen live in a table keyed by name until MemFiles().clear().
struct MemFile {
    std::vector<uint8_t> bytes;
    int64_t pos = 0;
    bool open = false;
    int opens = 0;
    int closes = 0;
    // Fault injection: a write fails once this many more bytes would be exceeded (-1: never);
    // seek and tell fail when the flags are set; fclose fails when failClose is set.
    int64_t writeBudget = -1;
    // A full card: the file does not grow beyond this many bytes (-1: no limit); a write is
    // taken up to there, writes over bytes it holds still are.
    int64_t sizeLimit = -1;
    // A write callback that buffers, as stdio does: when a write fails, this many bytes before
    // the failure, which earlier writes reported taken, are lost with it (MemFsize tells).
    int64_t heldBack = 0;
    bool failSeek = false;
    bool failTell = false;
    bool failClose = false;
    size_t writeCalls = 0;
};

std::map<std::string, MemFile>& MemFiles();
// Faults applied to the next file that MemFopen creates.
MemFile& NextFileFaults();
bool& FailNextOpen();

void* MemFopen(const char* name, const char* mode);
int MemFclose(void* h);
size_t MemFwrite(const void* p, size_t size, size_t count, void* h);
int MemFseek(void* h, int64_t offset, int origin);
int64_t MemFtell(void* h);
int64_t MemFsize(void* h);

// ---- counting allocator ------------------------------------------------------------------
struct AllocStats {
    long live = 0;       // blocks obtained and not yet released
    long calls = 0;      // allocation calls so far
    long failAt = -1;    // the allocation call with this number (from 0) yields null
    size_t largest = 0;  // largest request seen
    size_t limit = 64u << 20;  // requests above this yield null
    std::vector<int> reasons;  // reason of every call
};
AllocStats& Alloc();
void ResetAlloc();
void TestMalloc(void** pp, size_t size, ASF_MUX_MALLOC_REASON reason);
void TestDemuxMalloc(void** pp, size_t size, ASF_DEMUX_MALLOC_REASON reason);
void TestFree(void* p);

// ---- the set-up of a recording -------------------------------------------------------------
// The recorder's recording profile (recording_profile.h) for H264 video of the given size, bit
// rate and frame rate, on the in-memory files and the counting allocator above, with a fixed
// creation date.
struct RecordingSetup {
    RecordingSetup(const std::string& fileName, uint32_t width = 640, uint32_t height = 480,
                   uint32_t videoBitrate = 2000000, uint32_t frameRate = 30);
    RecordingSetup(const RecordingSetup&) = delete;
    RecordingSetup& operator=(const RecordingSetup&) = delete;

    ASF_MUX_INIT_STRUCT init{};
    std::string fileName;
};

constexpr uint32_t kPacketSize = kRecordingPacketSize;

// ---- driving the reader ------------------------------------------------------------------
struct ParsedUnit {
    ASF_DEMUX_STATE state;
    uint32_t consumed;
    // for payload results: a copy of the payload record and its data
    STRUCT_ASF_PAYLOAD payload{};
    std::vector<uint8_t> data;
};

// Splits `file` into chunks of the sizes `chunker` returns (called with the bytes still to feed)
// and drives the reader the way the playback reader does: keep unparsed bytes, append, parse.
// Stops at the end of the input (NEED_MORE_DATA with nothing left to feed) or at UNKNOWN.
// `onContext`, when given, is called after each unit with the context.
std::vector<ParsedUnit> ParseAll(const std::vector<uint8_t>& file,
                                 const std::function<size_t(size_t remaining)>& chunker,
                                 const std::function<void(const ASF_DEMUX_CONTEXT&, const ParsedUnit&)>& onContext = {});

// Little-endian readers for checking bytes in tests.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

}  // namespace asftest

#endif
