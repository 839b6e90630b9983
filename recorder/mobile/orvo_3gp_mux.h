// 3GP/3G2 writer: turns a series of compressed samples (MPEG-4 Visual video, AMR-NB sound) into
// one 3GP or 3G2 file for mobile phones. It allocates nothing and touches no file by itself:
// memory comes from the caller's callback pair, and the file leaves as a stream of filled
// output blocks. Sample bytes leave as they arrive; the header is built at Close and leaves
// after them, so the caller stores it in front of the sample bytes.
//
// Each writer keeps its own callbacks and state: several writers may run at once (from
// different threads too), as long as the calls on one writer come from one thread.
#ifndef KAVRI_ORVO_3GP_MUX_H
#define KAVRI_ORVO_3GP_MUX_H

#include <cstddef>
#include <cstdint>

typedef enum {
    ORVO_3GP_OK = 0,
    ORVO_3GP_FAILURE = 1,
} ORVO_3GP_Status;

// The carrier the file is meant for.
typedef enum _Operator : int {
    opDocomo = 0,
    opSoftbank = 1,
    opAU = 2,     // 3G2 file
    opUnknown = 3,  // 3GP file without a carrier text
} Operator3GPP;

typedef enum {
    ORVO_3GP_MUX_Malloc_Reason_UNKNOWN = 0,
    ORVO_3GP_MUX_Malloc_Reason_CONTEXT = 1,  // never passed
} ORVO_3GP_MUX_Malloc_Reason;

// Stores the address of a new block of `size` bytes in *out, or null when there is none.
typedef void (*ORVO_3GP_MUX_Malloc_Callback)(void** out, size_t size, ORVO_3GP_MUX_Malloc_Reason reason);
// Releases a block that the malloc callback gave.
typedef void (*ORVO_3GP_MUX_Free_Callback)(void* block);

// One output block: `size` bytes of room from `begin`.
typedef struct {
    unsigned char* begin;
    size_t size;
} ORVO_3GP_Buffer;

// Hands out an empty output block (fills *buffer).
typedef ORVO_3GP_Status (*ORVO_3GP_GetBufferCB)(ORVO_3GP_Buffer* buffer);
// Takes a block back; its first data_size bytes are the next bytes of the file. The writer
// hands every block it got back exactly once (with 0 bytes when it holds nothing to write).
// On ORVO_3GP_FAILURE the writer keeps the block and fails; the file is then incomplete.
typedef ORVO_3GP_Status (*ORVO_3GP_ReturnBufferCB)(ORVO_3GP_Buffer* buffer, size_t data_size);

// Seconds since 1970-01-01 00:00 UTC: the creation time of the file's header boxes.
typedef int64_t (*ORVO_3GP_MUX_Clock_Callback)(void);

typedef struct {
    ORVO_3GP_MUX_Malloc_Callback pMallocCB;
    ORVO_3GP_MUX_Free_Callback pFreeCB;
    ORVO_3GP_GetBufferCB pGetBufferCB;
    ORVO_3GP_ReturnBufferCB pRetBufferCB;
    uint32_t nTrackCount;        // 1 to 10
    Operator3GPP operator_type;  // opAU gives a 3G2 file, every other value a 3GP file
    ORVO_3GP_MUX_Clock_Callback pClockCB;  // null: the system clock
} ORVO_3GP_MUX_Init_struct;

// Track kinds. The writer also accepts 2 (H.263), 3 (AAC) and 5 (QCELP). Both enumerations
// take any int, so that a value from outside is refused rather than undefined.
typedef enum : int {
    ORVO_3GP_MUX_H264 = 0,
    ORVO_3GP_MUX_MPEG4 = 1,
    ORVO_3GP_MUX_AMR = 4,
} ORVO_3GP_MUX_Stream_type;

enum { ORVO_3GP_MUX_MAX_TRACKS = 10, ORVO_3GP_MUX_ESDS_CAPACITY = 200 };

// One per track, in track order (video first).
typedef struct {
    ORVO_3GP_MUX_Stream_type m_TrackType;
    int m_AvgBitrate;     // bit/s (esds, DoCoMo)
    int m_MaxBitrate;     // bit/s (esds, DoCoMo)
    int m_Width;          // pixels, video
    int m_Height;         // pixels, video
    int m_Profile;        // video: written into the decoder configuration
    int m_Level;
    int m_SampleRate;     // Hz, audio: media time scale and sample entry rate (1 to 65535)
    int m_BitsPerSample;  // audio
    int m_Channels;       // audio
    int ESDS_Len;         // bytes of decoder configuration in pESDS (MPEG-4 and AAC: at most 104)
    unsigned char pESDS[ORVO_3GP_MUX_ESDS_CAPACITY];
    uint32_t m_maxChunkSize;  // bytes: largest chunk of the track (DoCoMo: the esds buffer size)
} ORVO_3GP_MUX_Media_Info;

typedef struct ORVO_3GP_Mux_Context ORVO_3GP_Mux_Context;

// Creates a writer and fetches its first output block. Returns null when the set-up is out of
// range (track count, kind, decoder configuration, sizes), an allocation fails or the first
// block cannot be had; nothing is left allocated then.
ORVO_3GP_Mux_Context* ORVO_3GP_Mux_Create(ORVO_3GP_MUX_Init_struct* init, ORVO_3GP_MUX_Media_Info* info);

// Adds one sample to track `track` (0-based). flag 0 marks a sync sample. time is in ms and
// must not go backwards within a track. The bytes are copied out at once; size 0 is ignored.
// Returns ORVO_3GP_FAILURE, with nothing recorded, for bad arguments, a time that goes
// backwards, a time gap or file too large for the format's 32-bit fields, an allocation
// failure, or a call after Finish; and ORVO_3GP_FAILURE when an output callback fails, after
// which the writer refuses everything but Close.
ORVO_3GP_Status ORVO_3GP_Mux_WriteData(ORVO_3GP_Mux_Context* handle, int track, void* data, int size,
                                       int flag, unsigned int time);

// After the last sample: hands back the pending sample bytes, completes the tables and stores
// the header's size in *header_size. A second call changes nothing and reports the same size.
ORVO_3GP_Status ORVO_3GP_Mux_Finish(ORVO_3GP_Mux_Context* handle, unsigned int* header_size);

// Writes the header (exactly header_size bytes, after all sample bytes), hands back the last
// block and releases the writer. When the header block cannot be allocated it returns
// ORVO_3GP_FAILURE and the writer stays (Close may be called again); in every other case the
// handle is invalid afterwards. Close without a successful Finish writes no header, releases
// the writer and returns ORVO_3GP_FAILURE.
ORVO_3GP_Status ORVO_3GP_Mux_Close(ORVO_3GP_Mux_Context* handle);

#endif
