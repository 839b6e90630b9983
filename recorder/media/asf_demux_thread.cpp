/*
 * Reads one recording from start to end through the ASF parser on its own thread and feeds three
 * ring buffers of the shared control record: video payload bytes go to vbs_buf, one 4-byte time
 * stamp per new picture goes to pts_buf, and sound bytes go to abs_buf. AsfDemuxThread builds a
 * DemuxRun from the record, and Run picks the source path and sets up the parser, buffer and file.
 * ReadLoop reads blocks and hands each parser result to Act, which passes payloads to process_vbs
 * or process_abs and copies stream properties into the record. Every wait for ring-buffer room
 * rechecks REQ_AD_CLOSE and REQ_CLOSE. When Run returns, the thread releases what it holds and
 * clears AD_ALIVE.
 */
#include "asf_demux_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "card_path.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "sd_func.h"

namespace {

// Opens a recording for reading on its card, without following links; null when it cannot be had.
FILE* OpenRecording(const char* board_path) {
    // A negative descriptor means the card open failed; once fdopen succeeds the FILE owns the
    // descriptor, so fclose closes it, and on failure it is closed here instead.
    const int fd = CardOpen(board_path, O_RDONLY);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

constexpr const char* kUnit = "AsfDemuxThread";
constexpr long kRingWaitUs = 10000;
constexpr long kPtsWaitUs = 100000;
constexpr long kCloseWaitUs = 100000;

// Everything one run of the reader works with; owned by the thread.
struct DemuxRun {
    dr_common_t* drc = nullptr;
    DrRingBuffer* vbs_buf = nullptr;
    DrRingBuffer* abs_buf = nullptr;
    DrRingBuffer* pts_buf = nullptr;
    MediaInfo* asfinfo = nullptr;      // may be absent; then nothing is published in it
    // Counts only bytes that DR_WriteRingBuffer reported written, and is compared with
    // kDecodeStartVideoBytes to raise DecodeStart.
    int32_t nDEMUXED_VIDEO_DATA_LEN = 0;
    int dec_not_start = 1;
    // Counts changes of video time stamp between payloads, so a picture split over several
    // payloads counts once; it is printed at thread end.
    int nFrameCount = 0;
    ASF_DEMUX_CONTEXT* pContext = nullptr;
    int64_t PrevPTS = -1;             // the last time stamp written into pts_buf in this run
    int64_t prev_payload_pts = -1;    // the previous video payload's time stamp
    int64_t video_total = 0;          // video payload bytes seen
    uint8_t* curBuf = nullptr;
    size_t buf_size = kDemuxReadBlock;
    // The first `held` bytes of curBuf are read but not yet consumed by the parser; buf_size is
    // its capacity.
    size_t held = 0;
    bool first_read = true;
    FILE* fp = nullptr;
};

void SysLog(const char* message, int line) {
    DR_SysLog(0, message, kUnit, kUnit, line, 0);
}

bool Closing(const dr_common_t* drc) {
    return drc->REQ_AD_CLOSE != 0 || drc->REQ_CLOSE != 0;
}

// One polling pause, with yields between two waits; callers recheck the close flags after each
// pause.
void RingWaitStep() {
    dr_taskwait(kRingWaitUs);
    sched_yield();
    dr_taskwait(kRingWaitUs);
    sched_yield();
}

// One video payload. false: leave the read loop.
bool process_vbs(DemuxRun& r, const uint8_t* ptr, uint32_t size, uint32_t pts) {
    dr_common_t* drc = r.drc;
    // The payload is counted even on the way out, so a run that met any video is not treated as
    // empty at thread end, which would raise REQ_CLOSE.
    const auto leave = [&] {
        r.video_total += size;
        std::printf("EXIT_DEMUX\n");
        return false;
    };
    if (drc->REQ_AD_CLOSE != 0) return leave();
    int32_t written = 0;
    if (drc->REQ_CLOSE == 0) {
        bool skip = false;
        // The payload is written whole or not at all; for example, a 5000-byte payload waits while
        // only 3000 bytes are free.
        while (DR_GetRingBufferWriteAvailable(r.vbs_buf) < static_cast<int32_t>(size)) {
            RingWaitStep();
            if (drc->REQ_AD_CLOSE != 0) return leave();
            if (drc->REQ_CLOSE != 0) {
                skip = true;
                break;
            }
        }
        if (!skip) {
            written = DR_WriteRingBuffer(r.vbs_buf, ptr, static_cast<int32_t>(size));
            if (written > 0) r.nDEMUXED_VIDEO_DATA_LEN += written;
            // PrevPTS starts at -1 and a widened uint32 stamp can never equal it, so the run's
            // first video payload always adds an entry.
            if (static_cast<int64_t>(pts) != r.PrevPTS) {
                // One entry per picture, after its first payload's bytes.
                while (DR_GetRingBufferWriteAvailable(r.pts_buf) < 4 && drc->REQ_AD_CLOSE == 0) {
                    sched_yield();
                    dr_taskwait(kPtsWaitUs);
                }
                // If REQ_AD_CLOSE came during the wait, no entry is written, but PrevPTS still
                // moves on.
                if (drc->REQ_AD_CLOSE == 0) DR_WriteRingBuffer(r.pts_buf, &pts, 4);
                r.PrevPTS = pts;
            }
            // Raised once: with 0x40000, DecodeStart is set when the written total first passes
            // 262144 bytes.
            if (r.dec_not_start != 0 && r.nDEMUXED_VIDEO_DATA_LEN > kDecodeStartVideoBytes) {
                drc->DecodeStart = 1;
                r.dec_not_start = 0;
                std::printf("AD : Demuxed Video Data is ready !\n");
            }
        }
    }
    // REQ_CLOSE skips the write above and then ends reading here.
    if (Closing(drc)) return leave();
    r.video_total += size;
    // A failed ring write ends reading as well.
    if (written < 0) {
        std::printf("EXIT_DEMUX\n");
        return false;
    }
    if (static_cast<int64_t>(pts) != r.prev_payload_pts) ++r.nFrameCount;
    r.prev_payload_pts = pts;
    return true;
}

// One sound payload. false: leave the read loop.
bool process_abs(DemuxRun& r, const uint8_t* ptr, uint32_t size) {
    dr_common_t* drc = r.drc;
    // REQ_CLOSE or VideoOnlyMode drops the sound; the return below then ends the loop only for
    // REQ_CLOSE.
    if (drc->REQ_AD_CLOSE != 0) return false;
    if (drc->REQ_CLOSE == 0 && drc->VideoOnlyMode == 0) {
        bool skip = false;
        while (DR_GetRingBufferWriteAvailable(r.abs_buf) < static_cast<int32_t>(size)) {
            RingWaitStep();
            if (drc->REQ_AD_CLOSE != 0) return false;
            if (drc->REQ_CLOSE != 0 || drc->VideoOnlyMode != 0) {
                skip = true;
                break;
            }
        }
        if (!skip) {
            const int32_t written = DR_WriteRingBuffer(r.abs_buf, ptr, static_cast<int32_t>(size));
            if (Closing(drc) || written < 0) return false;
        }
    }
    return drc->REQ_CLOSE == 0;
}

// Acts on one reader result. false: leave the read loop.
bool Act(DemuxRun& r, ASF_DEMUX_STATE state) {
    ASF_DEMUX_CONTEXT* c = r.pContext;
    switch (state) {
        // Any parser result the reader cannot place ends the run.
        case ASF_DEMUX_STATE_UNKNOWN:
            std::printf("state=%d\n", static_cast<int>(state));
            return false;
        case ASF_DEMUX_STATE_VIDEO_DATA:
            return process_vbs(r, c->asfPayloadVideo.pAddrInUserBuffer, c->asfPayloadVideo.dwPayloadSize,
                               c->asfPayloadVideo.dwPTS);
        case ASF_DEMUX_STATE_AUDIO_DATA:
            return process_abs(r, c->asfPayloadAudio.pAddrInUserBuffer, c->asfPayloadAudio.dwPayloadSize);
        case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_VIDEO:
            if (r.asfinfo != nullptr) {
                r.asfinfo->width = c->asfStreamPropertiesObjectVideo.typeSpecificDataVideo.dwEncodedImageWidth;
                r.asfinfo->height = c->asfStreamPropertiesObjectVideo.typeSpecificDataVideo.dwEncodedImageHeight;
            }
            return true;
        case ASF_DEMUX_STATE_STREAM_PROPERTIES_OBJECT_AUDIO:
            // A wBitsPerSample of 2 gives DemuxedAudioBitRate 2; any other value gives 4.
            if (c->asfStreamPropertiesObjectAudio.typeSpecificDataAudio.wBitsPerSample == 2) {
                std::printf("AD : Demuxed audio bitrate is 16kbps\n");
                r.drc->DemuxedAudioBitRate = 2;
            } else {
                std::printf("AD : Demuxed audio bitrate is 32kbps\n");
                r.drc->DemuxedAudioBitRate = 4;
            }
            return true;
        case ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO: {
            const STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT& e = c->asfExtendedStreamPropertiesObjectVideo;
            if (r.asfinfo != nullptr) {
                r.asfinfo->bitrate = static_cast<int32_t>(e.dwDataBitrate);
                // The times are in 100 ns units and each is truncated to ms first: start 0 and end
                // 600000000 give 60000 ms, so 60 s, plus 1 gives 61.
                r.asfinfo->duration =
                    static_cast<int32_t>((e.qwEndTime / 10000 - e.qwStartTime / 10000) / 1000 + 1);
                // For example, an average of 333333 (100 ns units) gives 33 ms per picture.
                r.asfinfo->TimeParFrame = static_cast<int32_t>(e.qwAverageTimePerFrame / 10000);
                // MediaInfoReady is raised only when there is a record to publish into.
                r.drc->MediaInfoReady = 1;
            }
            return true;
        }
        default:
            return true;
    }
}

void ReadLoop(DemuxRun& r) {
    dr_common_t* drc = r.drc;
    for (;;) {
        if (drc->REQ_AD_CLOSE != 0) return;
        // The read never overruns the buffer: with buf_size 32768 and 10000 held, it asks for
        // 22768 bytes.
        const size_t want = std::min(r.buf_size - r.held, kDemuxReadBlock);
        const size_t got = std::fread(r.curBuf + r.held, 1, want, r.fp);
        // An empty read ends the run; so does a first read shorter than one block, so a file under
        // kDemuxReadBlock bytes is never parsed.
        if (got == 0 || (r.first_read && got < kDemuxReadBlock)) {
            std::printf("\nAD : Found End Of ASF File (Demuxed Video Data = %d)\n", r.nDEMUXED_VIDEO_DATA_LEN);
            return;
        }
        r.held += got;
        for (;;) {
            uint32_t consumed = 0;
            const ASF_DEMUX_STATE state =
                ASF_Demux_Parse(r.pContext, r.curBuf, static_cast<uint32_t>(r.held), &consumed);
            // The held bytes stay in place and the next read appends to them.
            if (state == ASF_DEMUX_STATE_NEED_MORE_DATA) break;
            if (!Act(r, state)) return;
            // Clamping keeps memmove inside the held bytes whatever the parser reports.
            if (consumed > r.held) consumed = static_cast<uint32_t>(r.held);
            std::memmove(r.curBuf, r.curBuf + consumed, r.held - consumed);
            r.held -= consumed;
        }
        r.first_read = false;
        // A full buffer after parsing means the parser still waits for a unit bigger than the
        // buffer; it grows by 16384 bytes at a time (32768, 49152, and so on) up to 1114112.
        if (r.held == r.buf_size) {
            // A unit larger than any the reader takes cannot come: the file is not a recording.
            const size_t grown = r.buf_size + kDemuxBufferGrowth;
            if (grown > kDemuxBufferLimit) {
                std::printf("AD : Unit too large to read [buffer=%zu]\n", r.buf_size);
                SysLog("Failure of accessing the file.", __LINE__);
                return;
            }
            // On failure the old block stays in r.curBuf and is freed at thread end.
            uint8_t* bigger = static_cast<uint8_t*>(std::realloc(r.curBuf, grown));
            if (bigger == nullptr) {
                std::printf("Cant allocate buffer with size=%u\n", static_cast<unsigned>(grown));
                SysLog("Failure of memory allocation.", __LINE__);
                return;
            }
            r.curBuf = bigger;
            r.buf_size = grown;
        }
    }
}

void Run(DemuxRun& r) {
    dr_common_t* drc = r.drc;
    const char* source = drc->playback_fullpath_fname;
    const bool transcode = drc->APP_MODE == APP_MODE_TRANSCODE;
    // Outside transcode mode, the playback path is rebuilt from the card mount and the recording
    // name before it is opened.
    if (!transcode) {
        if (r.asfinfo != nullptr) {
            std::snprintf(r.asfinfo->filename, sizeof r.asfinfo->filename, "%s", drc->playback_asf_name);
        }
        // kRecordMount is used when there is no card record.
        const char* mount = drc->sdinfo != nullptr ? drc->sdinfo->path_name : kRecordMount;
        MakeSDfilePath(drc->playback_fullpath_fname, mount, drc->playback_asf_name,
                       sizeof drc->playback_fullpath_fname);
    } else {
        source = drc->transcode_fullpathasf_fname;
    }

    // Each early return leaves partial state; AsfDemuxThread releases only what was created, since
    // it checks fp and pContext and free of null does nothing.
    r.pContext = ASF_Demux_Create(CustomMalloc_Demux, std::free);
    if (r.pContext == nullptr) {
        std::printf("Cant create context!\n");
        SysLog("Failure of initialization.", __LINE__);
        return;
    }
    r.curBuf = static_cast<uint8_t*>(std::malloc(r.buf_size));
    if (r.curBuf == nullptr) {
        std::printf("Cant allocate buffer\n");
        SysLog("Failure of memory allocation.", __LINE__);
        return;
    }
    // An empty path is not opened and counts as a failed open.
    r.fp = source[0] != '\0' ? OpenRecording(source) : nullptr;
    if (r.fp == nullptr) {
        // In transcode mode a failed open is only printed, not written to the system log.
        if (transcode) {
            std::printf("AD : Can not open input filename! [%s] \n", source);
        } else {
            std::printf("AD : Can not open input filename! [%s]\n", source);
            SysLog("Failure of accessing the file.", __LINE__);
        }
        return;
    }
    std::printf("AD : Input file [%s] is opened \n", source);
    if (transcode) std::printf("AD : Transcode %s to %s\n", source, drc->transcode_3gp_name);
    ReadLoop(r);
}

}  // namespace

// The reason is ignored; a failed malloc hands back null.
void CustomMalloc_Demux(void** ppAddr, size_t szLength, ASF_DEMUX_MALLOC_REASON reason) {
    (void)reason;
    *ppAddr = std::malloc(szLength);
}

void* AsfDemuxThread(void* arg) {
    pthread_setname_np(pthread_self(), "AD");
    DemuxRun r;
    r.drc = static_cast<dr_common_t*>(arg);
    dr_common_t* drc = r.drc;
    r.vbs_buf = &drc->vbs_buf;
    r.abs_buf = &drc->abs_buf;
    r.pts_buf = &drc->pts_buf;
    r.asfinfo = drc->asfinfo;
    std::printf("AD : ASF Demultiplex Thread Start (%s) ###\n", drc->playback_asf_name);
    // Only pts_buf is flushed here, so no stamps from an earlier run stay ahead of this run's
    // pictures.
    DR_FlushRingBuffer(r.pts_buf);

    Run(r);

    std::printf("####### ASF Demux : Decoding reaches to endpoint ! [%d]\n", r.nFrameCount);
    if (r.fp != nullptr) std::fclose(r.fp);
    std::printf("AD : Close file\n");
    std::free(r.curBuf);
    std::printf("AD : free curBuf\n");
    if (r.pContext != nullptr) ASF_Demux_Close(r.pContext);
    std::printf("AD : ASF_Demux_Close\n");

    // When no video payload was met, the thread raises REQ_CLOSE and then waits for REQ_AD_CLOSE
    // before it clears AD_ALIVE.
    if (r.video_total == 0) {
        drc->REQ_CLOSE = 1;
        while (drc->REQ_AD_CLOSE == 0) {
            dr_taskwait(kCloseWaitUs);
            sched_yield();
        }
    } else if (r.dec_not_start != 0 && r.nDEMUXED_VIDEO_DATA_LEN > 0) {
        // A short recording: the decoders start on what there is.
        drc->DecodeStart = 1;
        r.dec_not_start = 0;
        std::printf("AD : Demuxed Video Data is ready !\n");
    }
    // AD_ALIVE is cleared after every write to the record, so the owner sees the thread as alive
    // until it has finished with the record.
    drc->AD_ALIVE = 0;
    std::printf("AD : ASF Demultiplex Thread End \n");
    return nullptr;
}
