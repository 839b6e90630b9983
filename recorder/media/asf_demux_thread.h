// The recording reader of playback, preview and transcode runs: reads a recording once from
// start to end through the ASF reader and hands its video to vbs_buf (with one presentation
// time per picture in pts_buf) and its sound to abs_buf; fills the media information record.
#ifndef KAVRI_ASF_DEMUX_THREAD_H
#define KAVRI_ASF_DEMUX_THREAD_H

#include <cstddef>
#include <cstdint>

#include "asf_demux.h"
#include "dr_common.h"

enum AudioStd : int32_t { G726 = 0, MP3 = 1, AAC = 2, NotDefinedAudio = 3 };
enum VideoStd : int32_t { H264 = 0, H263 = 1, MPEG4 = 2, NotDefinedVideo = 3 };

// What the reader learnt of the recording being played (the control record's `asfinfo`, owned
// by the main program). Published by MediaInfoReady.
typedef struct MediaInfo {
    char filename[256];
    AudioStd audioformat;
    VideoStd videoformat;
    int32_t bitrate;        // bits per second
    int32_t duration;       // seconds
    uint32_t width;         // pixels
    uint32_t height;
    int32_t TimeParFrame;   // milliseconds per picture
} MediaInfo_t;

// Sizes of the reader's work.
constexpr size_t kDemuxReadBlock = 32768;             // one read, and the first buffer size
constexpr size_t kDemuxBufferGrowth = 16384;
constexpr size_t kDemuxBufferLimit = (1u << 20) + 65536;  // the largest unit the reader takes, and room
constexpr int32_t kDecodeStartVideoBytes = 0x40000;  // video buffered before the decoders start

// Thread entry; `arg` is the control record. Started with AD_ALIVE = 1 and REQ_AD_CLOSE = 0;
// ends by itself at the end of the file (or on REQ_AD_CLOSE), clearing AD_ALIVE last. When no
// video was read at all it raises REQ_CLOSE, which ends the run.
void* AsfDemuxThread(void* arg);

// The reader's allocation callback: malloc, the reason ignored.
void CustomMalloc_Demux(void** ppAddr, size_t szLength, ASF_DEMUX_MALLOC_REASON reason);

#endif
