// The recording profile: the writer set-up every recording of the recorder carries (packet
// size, the three streams with their formats, buffer sizes and bit rates, the codec list and
// metadata, the index interval), shared by the recording multiplexer and by the container's
// tests and tools, and the writer callbacks over the standard library's files and memory.
#ifndef KAVRI_RECORDING_PROFILE_H
#define KAVRI_RECORDING_PROFILE_H

#include <cstddef>
#include <cstdint>

#include "asf_mux.h"

// Data packets of 3200 bytes.
constexpr uint32_t kRecordingPacketSize = 3200;
// ASF stream numbers of the stream indexes ASF_MUX_STREAM_VIDEO, _AUDIO and _BINARY.
constexpr uint16_t kRecordingVideoStream = 1;
constexpr uint16_t kRecordingAudioStream = 2;
constexpr uint16_t kRecordingBinaryStream = 3;
// G.726 at 32 kbit/s (4 bytes per ms), cut into packets of 132, 132 and 136 bytes (33, 33 and
// 34 ms): the three carry one 400-byte block of 100 ms.
constexpr uint32_t kRecordingAudioBitrate = 32000;
constexpr uint32_t kRecordingAudioPacketLengths[3] = {132, 132, 136};
constexpr uint32_t kRecordingAudioBytesPerMs = 4;
// Stream buffer sizes (ms) of the extended stream properties.
constexpr uint32_t kRecordingVideoBufferMs = 1000;
constexpr uint32_t kRecordingAudioBufferMs = 2000;
constexpr uint32_t kRecordingBinaryBufferMs = 1000;
// One index entry a second; room for 1000 key pictures.
constexpr uint64_t kRecordingIndexInterval = 10000000;
constexpr uint32_t kRecordingMaxKeyFrames = 1000;

// Fills `init` with the profile for H.264 pictures of width x height at `video_bitrate` bit/s
// and `frame_rate` pictures a second (0 or less: no average picture time). The file name, the
// creation date and the callbacks are left for the caller; what `init` points to is constant
// and lives as long as the program.
void FillRecordingProfile(ASF_MUX_INIT_STRUCT* init, uint32_t width, uint32_t height,
                          uint32_t video_bitrate, double frame_rate);

// Writer callbacks over the standard library: malloc, free, fopen, fclose, fwrite, fseeko,
// ftello (names are opened as given), and the file's size as fstat gives it (what stdio passed
// on to the file).
void RecordingMalloc(void** ppAddr, size_t size, ASF_MUX_MALLOC_REASON reason);
void RecordingFree(void* p);
void* RecordingFopen(const char* name, const char* mode);
int RecordingFclose(void* f);
size_t RecordingFwrite(const void* p, size_t size, size_t count, void* f);
int RecordingFseek(void* f, int64_t offset, int origin);
int64_t RecordingFtell(void* f);
int64_t RecordingFsize(void* f);
// Points all eight callbacks of `init` at the ones above.
void UseRecordingStdio(ASF_MUX_INIT_STRUCT* init);

#endif
