// The 3GP writing thread of a conversion run: takes the MPEG-4 pictures of the video
// transcoder (messages on VE_QID, bytes in tvbs_buf, times in tpts_buf) and the AMR frames of
// the sound encoder (tabs_buf), interleaves them by time into one 3GP/3G2 file through the
// writer library and stores it under the name the export chose, header first.
//
// The file is built under a temporary name in its batch folder (kExportTemporary, a name no
// carrier's phone, table file or listing counts): the sample bytes are held in memory up to a
// fixed piece size and go to the temporary file beyond it; at the end the header is put in
// front, the file is forced to the card and only then renamed to its final name (never
// replacing a file of that name). The whole file is bounded by the free space of the microSD
// card at the start of the run. A failed or dropped export removes its temporary file; one
// left by a power cut is removed at the start of the next run, so the card never holds a
// partial export under an export's name.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "amr_codec.h"
#include "board_card.h"
#include "board_clock.h"
#include "board_path.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "dr_common.h"
#include "mobile_threads.h"
#include "mem_msg_que.h"
#include "mobile_export.h"
#include "orvo_3gp_mux.h"
#include "transcode_msg.h"

namespace {

constexpr long kPollUs = 100000;
constexpr long kAudioPollUs = 20000;
constexpr long kStampPollUs = 1000;
constexpr int kBlockSize = 16384;
constexpr int kAmrFrameMs = 20;
constexpr int kMaxEsds = 104;
constexpr int64_t kAudioStallUs = 3000000;  // no progress of the sound chain for this long: none comes
constexpr size_t kWriteChunk = 65536;
constexpr size_t kImagePiece = 4u << 20;  // sample bytes held in memory before they go to the card
constexpr const char* kExportTemporary = "KVEXPORT.TMP";
std::atomic<size_t> g_image_piece{kImagePiece};
std::atomic<int64_t> g_audio_stall_us{kAudioStallUs};
constexpr int kSoftbankNameTries = 60;
constexpr const char* kFatal = "Fatal error is found during Transcoding.";

// Everything one run of the writer works with; owned by the thread.
struct MuxRun {
    dr_common_t* drc = nullptr;
    DrRingBuffer* tvbs_buf = nullptr;
    DrRingBuffer* tpts_buf = nullptr;
    DrRingBuffer* tabs_buf = nullptr;
    DrRingBuffer* ra_buf = nullptr;
    DrRingBuffer* abs_buf = nullptr;

    std::vector<uint8_t> image;       // sample bytes not yet in the temporary file
    std::vector<uint8_t> header;      // the header, handed back at the writer's close
    bool in_header = false;           // the writer's blocks are the header's now
    size_t piece = kImagePiece;       // most sample bytes held in memory
    uint64_t samples = 0;             // sample bytes handed back so far
    uint64_t spilled = 0;             // sample bytes in the temporary file
    uint64_t image_limit = 0;         // the whole file may take at most this
    bool image_overflow = false;
    bool spill_failed = false;
    int dir_fd = -1;                  // the batch folder, while the temporary file exists
    int tmp_fd = -1;
    uint8_t buf_mem[kBlockSize];
    std::vector<uint8_t> VBSBuf;
    uint8_t ABSBuf[kAmrFrameBytes] = {};
    uint8_t silence[kAmrFrameBytes] = {};
    bool have_silence = false;

    int VPTS = 0;
    int APTS = 0;
    int next_data_len = 0;
    int bNextKeyFrame = 0;
    int audio_data_packet = 0;
    int silent_frames = 0;
    bool with_sound = false;
    bool power_steps_done = false;
    std::chrono::steady_clock::time_point started;
};

// The writer's callbacks carry no context: the run of the thread that calls them.
thread_local MuxRun* t_run = nullptr;

void Malloc_CB(void** out, size_t size, ORVO_3GP_MUX_Malloc_Reason) { *out = std::malloc(size); }
void Free_CB(void* block) { std::free(block); }

ORVO_3GP_Status GetBufferCB(ORVO_3GP_Buffer* buffer) {
    buffer->begin = t_run->buf_mem;
    buffer->size = kBlockSize;
    return ORVO_3GP_OK;
}

bool SpillImage(MuxRun& r);

ORVO_3GP_Status ReturnBufferCB(ORVO_3GP_Buffer* buffer, size_t data_size) {
    MuxRun& r = *t_run;
    if (data_size > buffer->size) return ORVO_3GP_FAILURE;
    if (r.samples + r.header.size() + data_size > r.image_limit) {
        r.image_overflow = true;
        return ORVO_3GP_FAILURE;
    }
    if (r.in_header) {
        r.header.insert(r.header.end(), buffer->begin, buffer->begin + data_size);
        return ORVO_3GP_OK;
    }
    if (!r.image.empty() && r.image.size() + data_size > r.piece && !SpillImage(r)) return ORVO_3GP_FAILURE;
    r.image.insert(r.image.end(), buffer->begin, buffer->begin + data_size);
    r.samples += data_size;
    return ORVO_3GP_OK;
}

void SysLog(int line) { DR_SysLog(0, kFatal, "3gpMuxThread", "TransMuxThread", line, 0); }

bool Closing(const dr_common_t* drc) { return drc->REQ_3GP_CLOSE != 0 || drc->REQ_CLOSE != 0; }

// One frame message: its kind; -4 at the end condition (no message, the reader and the
// transcoder gone, the video ring empty); -1 when none is there now (after a 100 ms sleep).
int getMP4VideoInfo(MuxRun& r) {
    dr_common_t* drc = r.drc;
    int32_t words[16] = {};
    if (g_MSG_Recv(drc->VE_QID, words, sizeof words, 1, IPC_NOWAIT) == 1) {
        r.bNextKeyFrame = words[1];
        r.next_data_len = words[2];
        if (words[1] > 2 || words[1] < 0) {
            std::printf("3GP : Error Illegal Video Info [%d]\n", words[1]);
            // Its bytes are passed over, so that the next message's bytes start in step.
            const int skip = std::min(std::max(words[2], 0), DR_GetRingBufferReadAvailable(r.tvbs_buf));
            std::vector<uint8_t> drop(static_cast<size_t>(skip));
            DR_ReadRingBuffer(r.tvbs_buf, drop.data(), skip);
            return -1;
        }
        return words[1];
    }
    if (drc->AD_ALIVE == 0 && drc->VT_ALIVE == 0 && DR_GetRingBufferReadAvailable(r.tvbs_buf) == 0) {
        std::printf("3GP : Found Exit Condition\n");
        return -4;
    }
    dr_taskwait(kPollUs);
    return -1;
}

// The bytes of the frame just announced, and for a picture its time (it is in tpts_buf before
// the message is sent; a late one is waited for). false: the frame is not used.
bool getMP4VideoData(MuxRun& r, bool picture) {
    if (picture) {
        while (DR_GetRingBufferReadAvailable(r.tpts_buf) < 4) {
            if (r.drc->VT_ALIVE == 0 && DR_GetRingBufferReadAvailable(r.tpts_buf) < 4) return false;
            dr_taskwait(kStampPollUs);
        }
        int32_t stamp = 0;
        DR_ReadRingBuffer(r.tpts_buf, &stamp, 4);
        r.VPTS = stamp;
    }
    const int avail = DR_GetRingBufferReadAvailable(r.tvbs_buf);
    if (r.next_data_len <= 0 || r.next_data_len > kTransMaxFrame || avail < r.next_data_len) {
        std::printf("3GP : Error Can not get Video BS : read_size=%d data_len=%d\n", avail, r.next_data_len);
        // Whatever the message announced is skipped, so that the next frame starts in step.
        if (r.next_data_len > 0) {
            std::vector<uint8_t> drop(static_cast<size_t>(std::min(avail, r.next_data_len)));
            DR_ReadRingBuffer(r.tvbs_buf, drop.data(), static_cast<int32_t>(drop.size()));
        }
        return false;
    }
    r.VBSBuf.resize(static_cast<size_t>(r.next_data_len));
    DR_ReadRingBuffer(r.tvbs_buf, r.VBSBuf.data(), r.next_data_len);
    return true;
}

// The supply was lost: the cards are unmounted and the main program may power off.
void PowerLossSteps(MuxRun& r) {
    if (r.power_steps_done) return;
    r.power_steps_done = true;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm lt;
    const time_t now = tv.tv_sec;
    ::localtime_r(&now, &lt);
    std::printf("3GP : Detect PWR_DET=OFF [%04d/%02d/%02d %02d:%02d:%02d:%03ld]\n", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    std::printf(BoardUnmount("/mnt/mmc0_p1") == 0 ? "3GP : Unmount SD done\n" : "3GP : Error :: Can not Unmount SD !!\n");
    std::printf(BoardUnmount("/mnt/mmc0_p2") == 0 ? "3GP : Unmount SD[Partition 2] done\n"
                                                  : "3GP : Error :: Can not Unmount SD [Partition 2]!!\n");
    std::printf(BoardUnmount(kMobileMount) == 0 ? "3GP : Unmount microSD done\n"
                                                : "3GP : Error :: Can not Unmount microSD !!\n");
    r.drc->PWR_OFF_READY = 1;
}

bool SupplyLost(const MuxRun& r) { return r.drc->PWR_DET_State == 0; }

// Whether sound may still reach tabs_buf: the reader still runs, the sound decoder or the AMR
// encoder has a block to work on, or (the reader ended) either has not ended yet. A chain
// whose rings have not moved for the stall time (kAudioStallUs unless set) counts as having
// nothing (a recording without sound).
struct AudioWatch {
    int32_t levels[3] = {-1, -1, -1};
    int64_t stall_us = g_audio_stall_us.load();
    int64_t since = 0;
};

bool AudioMayCome(MuxRun& r, AudioWatch& w) {
    dr_common_t* drc = r.drc;
    const int32_t abs_level = DR_GetRingBufferReadAvailable(r.abs_buf);
    const int32_t ra_level = DR_GetRingBufferReadAvailable(r.ra_buf);
    const int32_t tabs_level = DR_GetRingBufferReadAvailable(r.tabs_buf);
    const int64_t now = BoardMonotonicUs();
    if (abs_level != w.levels[0] || ra_level != w.levels[1] || tabs_level != w.levels[2]) {
        w.levels[0] = abs_level;
        w.levels[1] = ra_level;
        w.levels[2] = tabs_level;
        w.since = now;
    }
    if (tabs_level >= kAmrFrameBytes) return true;
    if (ra_level >= 3200 && drc->ATE_ALIVE == 1) return true;
    if (abs_level >= 1600 && drc->ADC_ALIVE == 1 && drc->DecodeStart != 0) return true;
    const bool moving = now - w.since < w.stall_us;
    if (drc->AD_ALIVE == 1) return moving;
    // The reader has ended: the sound decoder works through what it left and ends, then the
    // AMR encoder through the last PCM and ends.
    if (drc->DecodeStart != 0 && (drc->ADC_ALIVE == 1 || drc->ATE_ALIVE == 1)) return moving;
    return false;
}

void WriteAudioFrame(MuxRun& r, ORVO_3GP_Mux_Context* mux, uint8_t* frame) {
    if (ORVO_3GP_Mux_WriteData(mux, 1, frame, kAmrFrameBytes, 0, static_cast<unsigned>(r.APTS)) == ORVO_3GP_OK) {
        r.APTS += kAmrFrameMs;
    } else {
        std::printf("3GP : Muxing error\n");
        SysLog(__LINE__);
        r.APTS += kAmrFrameMs;  // the slot stays empty rather than shifting later sound
    }
}

// Sound up to `until` (ms): the AMR frames that are there; when the chain has truly nothing
// more for now, silent frames when `pad` is set, so that the sound keeps its place in time.
void FillAudio(MuxRun& r, ORVO_3GP_Mux_Context* mux, int until, bool pad) {
    dr_common_t* drc = r.drc;
    AudioWatch watch;
    bool skipping = false;
    while (!Closing(drc) && r.with_sound && r.APTS < until) {
        if (!skipping && DR_GetRingBufferReadAvailable(r.tabs_buf) >= kAmrFrameBytes) {
            DR_ReadRingBuffer(r.tabs_buf, r.ABSBuf, kAmrFrameBytes);
            ++r.audio_data_packet;
            WriteAudioFrame(r, mux, r.ABSBuf);
            continue;
        }
        if (!skipping && AudioMayCome(r, watch)) {
            dr_taskwait(kAudioPollUs);
            continue;
        }
        if (!skipping) {
            // A block may be between two rings this instant: look once more.
            dr_taskwait(kAudioPollUs);
            if (DR_GetRingBufferReadAvailable(r.tabs_buf) >= kAmrFrameBytes || AudioMayCome(r, watch)) continue;
        }
        if (!pad) break;
        if (!skipping) {
            std::printf("3GP : Debug :: Skip Audio\n");
            skipping = true;
        }
        if (!r.have_silence) break;
        ++r.silent_frames;
        WriteAudioFrame(r, mux, r.silence);
    }
}

// Makes one silent AMR frame for the gaps of the sound track.
void MakeSilence(MuxRun& r) {
    std::vector<uint8_t> instance(amr_enc_instance_size());
    amr_encoder enc = amr_enc_create(instance.data());
    if (enc == nullptr) return;
    const int16_t zeros[kAmrFrameSamples] = {};
    r.have_silence = amr_encode(enc, zeros, r.silence) == kAmrFrameBytes;
    amr_enc_close(enc);
}

Operator3GPP OperatorOf(MobileType tp) {
    switch (tp) {
        case NTT_DOCOMO: std::printf("3GP : Carrier Type is NTT_DOCOMO\n"); return opDocomo;
        case AU_KDDI: std::printf("3GP : Carrier Type is AU_KDDI\n"); return opAU;
        case SOFTBANK: std::printf("3GP : Carrier Type is SOFTBANK\n"); return opSoftbank;
        default: std::printf("3GP : Carrier Type is Unknown\n"); return opUnknown;
    }
}

// Writes all of `data` at `offset`, watching the supply between pieces. 0; -1 on a write
// failure; -2 when the supply went.
int WriteAt(MuxRun& r, int fd, const uint8_t* data, size_t size, uint64_t offset, size_t* written) {
    *written = 0;
    while (*written < size) {
        if (SupplyLost(r)) return -2;
        const size_t piece = std::min(kWriteChunk, size - *written);
        const ssize_t n = ::pwrite(fd, data + *written, piece, static_cast<off_t>(offset + *written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        *written += static_cast<size_t>(n);
    }
    return 0;
}

bool ReadAt(int fd, uint8_t* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Folder(const MuxRun& r) { return r.drc->transcode_3gp_path; }
std::string TemporaryPath(const MuxRun& r) { return Folder(r) + "/" + kExportTemporary; }

// The batch folder, made when the control has not made it yet. false (reported) when there is none.
bool EnsureFolder(MuxRun& r) {
    dr_common_t* drc = r.drc;
    if (drc->transcode_3gp_path[0] != '\0') return true;
    if (Get3GPSavePath(drc->MobileInfo, drc->transcode_3gp_path) >= 0) return true;
    std::printf("3GP : Error to get 3gp output folder\n");
    drc->microSD_Full = 1;
    SysLog(__LINE__);
    return false;
}

// Creates the temporary file in the batch folder (one left there before is replaced).
bool OpenTemporary(MuxRun& r) {
    if (r.tmp_fd >= 0) return true;
    if (!EnsureFolder(r)) return false;
    if (BoardReadOnlyPath(Folder(r))) {
        errno = EROFS;  // a write-protected card takes nothing
    } else {
        r.dir_fd = ::open(BoardPath(Folder(r)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (r.dir_fd >= 0) {
        ::unlinkat(r.dir_fd, kExportTemporary, 0);
        r.tmp_fd = ::openat(r.dir_fd, kExportTemporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (r.tmp_fd >= 0) return true;
    std::printf("3GP : Error :: File open failed [%s]\n", TemporaryPath(r).c_str());
    r.drc->microSD_Full = 1;
    SysLog(__LINE__);
    if (r.dir_fd >= 0) ::close(r.dir_fd);
    r.dir_fd = -1;
    return false;
}

// Removes the temporary file: the export is not kept.
void DropTemporary(MuxRun& r) {
    if (r.tmp_fd >= 0) ::close(r.tmp_fd);
    r.tmp_fd = -1;
    if (r.dir_fd >= 0) {
        ::unlinkat(r.dir_fd, kExportTemporary, 0);
        ::close(r.dir_fd);
    }
    r.dir_fd = -1;
}

// Moves the sample bytes held in memory to the end of the temporary file.
bool SpillImage(MuxRun& r) {
    if (r.spill_failed) return false;
    size_t written = 0;
    const int rc = OpenTemporary(r) ? WriteAt(r, r.tmp_fd, r.image.data(), r.image.size(), r.spilled, &written) : -3;
    if (rc != 0) {
        if (rc == -1) {
            std::printf("3GP : Error :: Write data failed [%s][ret=%d]\n", TemporaryPath(r).c_str(),
                        static_cast<int>(r.spilled + written));
            r.drc->microSD_Full = 1;
            SysLog(__LINE__);
        }
        r.spill_failed = true;
        return false;
    }
    r.spilled += r.image.size();
    r.image.clear();
    return true;
}

// Every temporary file of the card's batch folders: left by an export that a power cut or a
// card removal interrupted.
void RemoveLeftTemporaries(MobileType carrier) {
    std::string layout;
    switch (carrier) {
        case NTT_DOCOMO: layout = std::string(kMobileMount) + "/SD_VIDEO"; break;
        case AU_KDDI: layout = std::string(kMobileMount) + "/PRIVATE/AU/DF/D_US"; break;
        case SOFTBANK: layout = std::string(kMobileMount) + "/PRIVATE/MYFOLDER/MY items/Videos"; break;
        default: return;
    }
    const int fd = ::open(BoardPath(layout).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        if (::unlinkat(sub, kExportTemporary, 0) == 0) {
            std::printf("3GP : an unfinished export removed [%s/%s/%s]\n", layout.c_str(), e->d_name, kExportTemporary);
        }
        ::close(sub);
    }
    ::closedir(d);
}

// Renames within one folder, never replacing a file (EEXIST then).
int RenameNoReplace(int dir_fd, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    struct stat st;
    if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dir_fd, from, dir_fd, to);
}

// Gives the finished temporary file its name, never replacing a file. SoftBank names are the
// recording's second: two recordings of one second take the next free second. The name in the
// control record follows. 0; -1 on a failure; -3 when the name is taken.
int PlaceFile(MuxRun& r) {
    dr_common_t* drc = r.drc;
    const int tries = drc->MobileInfo == SOFTBANK ? kSoftbankNameTries : 1;
    for (int k = 0; k < tries; ++k) {
        if (k > 0) {
            char title[20];
            MyStrTimeTitle(drc->transcode_time + k, title);
            std::snprintf(drc->transcode_3gp_name, sizeof drc->transcode_3gp_name, "%s.3GP", title);
        }
        const std::string path = Folder(r) + "/" + drc->transcode_3gp_name;
        std::printf("3GP : Open %s \n", path.c_str());
        if (RenameNoReplace(r.dir_fd, kExportTemporary, drc->transcode_3gp_name) == 0) return 0;
        if (errno != EEXIST) {
            std::printf("3GP : Error :: File open failed [%s]\n", path.c_str());
            return -1;
        }
        std::printf("3GP : Error :: File exists, not replaced [%s]\n", path.c_str());
    }
    return -3;
}

// All samples are still in memory: the header, then the samples, into the temporary file.
// `done` counts the bytes written. 0, or WriteAt's failure.
int WriteHeaderAndSamples(MuxRun& r, uint64_t* done) {
    size_t written = 0;
    int rc = WriteAt(r, r.tmp_fd, r.header.data(), r.header.size(), 0, &written);
    *done = written;
    if (rc == 0) {
        rc = WriteAt(r, r.tmp_fd, r.image.data(), r.image.size(), r.header.size(), &written);
        *done += written;
    }
    return rc;
}

// The samples so far open the temporary file: the rest follows them, then all of them move up
// by the header's size, from the end down, a piece at a time, and the header goes in front.
// `done` counts the bytes moved and the header's. 0, or a failure as WriteAt's.
int PutHeaderInFront(MuxRun& r, uint64_t* done) {
    const int fd = r.tmp_fd;
    const uint64_t H = r.header.size();
    size_t written = 0;
    int rc = WriteAt(r, fd, r.image.data(), r.image.size(), r.spilled, &written);
    r.spilled += written;
    r.image.resize(r.piece);
    for (uint64_t end = r.samples; rc == 0 && end > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.piece, end));
        if (!ReadAt(fd, r.image.data(), n, end - n)) return -1;
        rc = WriteAt(r, fd, r.image.data(), n, end - n + H, &written);
        *done += written;
        end -= n;
    }
    if (rc == 0) {
        rc = WriteAt(r, fd, r.header.data(), r.header.size(), 0, &written);
        *done += written;
    }
    return rc;
}

// The file is not kept: why, on the console and in the log.
void ReportNotStored(MuxRun& r, int rc, uint64_t done) {
    dr_common_t* drc = r.drc;
    const std::string path = Folder(r) + "/" + drc->transcode_3gp_name;
    if (rc == -2) {
        std::printf("3GP : supply lost while writing: [%s] not kept\n", path.c_str());
    } else if (rc == -3) {
        SysLog(__LINE__);
    } else {
        std::printf("3GP : Error :: Write data failed [%s][ret=%d]\n", path.c_str(), static_cast<int>(done));
        drc->microSD_Full = 1;
        SysLog(__LINE__);
    }
}

// Stores the file: header, then samples, in the temporary file, forced to the card, then
// renamed to its name. true when the file is complete under its name.
bool StoreFile(MuxRun& r) {
    if (!OpenTemporary(r)) return false;
    const int fd = r.tmp_fd;
    uint64_t done = 0;
    int rc = r.spilled == 0 ? WriteHeaderAndSamples(r, &done) : PutHeaderInFront(r, &done);
    if (rc == 0 && ::fsync(fd) != 0) rc = -1;
    if (::close(fd) != 0 && rc == 0) rc = -1;
    r.tmp_fd = -1;
    if (rc == 0) rc = PlaceFile(r);
    if (rc == 0) {
        ::fsync(r.dir_fd);  // the new name reaches the card
        ::close(r.dir_fd);
        r.dir_fd = -1;
        return true;
    }
    DropTemporary(r);
    ReportNotStored(r, rc, done);
    return false;
}

// The writer's description of the two tracks, its callbacks, and the writer once made.
struct MuxTracks {
    ORVO_3GP_MUX_Media_Info info[2] = {};
    ORVO_3GP_MUX_Init_struct init = {};
    ORVO_3GP_Mux_Context* mux = nullptr;
};

// MPEG-4 pictures of 320x240 at the export's bit rate, and 8 kHz AMR sound when the export has it.
void DescribeTracks(const MuxRun& r, MuxTracks& t) {
    const dr_common_t* drc = r.drc;
    const codec_config_t* cc = drc->pCodecCfg;
    const int bps = cc != nullptr ? cc->tran_bps * 1000 : 0;

    ORVO_3GP_MUX_Media_Info* info = t.info;
    info[0].m_TrackType = ORVO_3GP_MUX_MPEG4;
    info[0].m_AvgBitrate = info[0].m_MaxBitrate = bps;
    info[0].m_Width = 320;
    info[0].m_Height = 240;
    info[0].m_Profile = 0;
    info[0].m_Level = 1;
    info[0].m_SampleRate = 10;
    info[0].m_maxChunkSize = 20000;
    info[1].m_TrackType = ORVO_3GP_MUX_AMR;
    info[1].m_AvgBitrate = info[1].m_MaxBitrate = 16000;
    info[1].m_SampleRate = 8000;
    info[1].m_BitsPerSample = 16;
    info[1].m_Channels = 1;
    info[1].m_maxChunkSize = 5000;
    ORVO_3GP_MUX_Init_struct& init = t.init;
    init.pMallocCB = Malloc_CB;
    init.pFreeCB = Free_CB;
    init.pGetBufferCB = GetBufferCB;
    init.pRetBufferCB = ReturnBufferCB;
    init.nTrackCount = r.with_sound ? 2 : 1;
    init.operator_type = OperatorOf(drc->MobileInfo);
}

// The image may take what the card can take; the silent frame for the sound's gaps is made and
// what an interrupted export left is removed.
void PrepareImage(MuxRun& r) {
    BoardFsStat st;
    r.image_limit = BoardStatfs(kMobileMount, &st) == 0 ? st.block_size * st.blocks_available : (64u << 20);
    r.piece = g_image_piece.load();
    r.image.reserve(r.piece);
    if (r.with_sound) MakeSilence(r);
    RemoveLeftTemporaries(r.drc->MobileInfo);
}

// Stream headers first; pictures before them are dropped. true when the header came (the
// writer is made from it then, t.mux stays null when it could not be).
bool FindHeaders(MuxRun& r, MuxTracks& t) {
    while (!Closing(r.drc) && !SupplyLost(r)) {
        const int kind = getMP4VideoInfo(r);
        if (kind == -4) return false;
        if (kind == kTransKindHeader) {
            if (!getMP4VideoData(r, false)) continue;
            if (r.next_data_len > kMaxEsds) {
                std::printf("3GP : Error :: header data too long [%d]\n", r.next_data_len);
                return false;
            }
            t.info[0].ESDS_Len = r.next_data_len;
            std::memcpy(t.info[0].pESDS, r.VBSBuf.data(), static_cast<size_t>(r.next_data_len));
            std::printf("3GP : Get Video Header Data\n");
            t.mux = ORVO_3GP_Mux_Create(&t.init, t.info);
            return true;
        }
        if (kind == kTransKindP || kind == kTransKindI) getMP4VideoData(r, true);
    }
    return false;
}

// The supply went during the run: the unfinished file is dropped.
void AbandonOnSupplyLoss(MuxRun& r, ORVO_3GP_Mux_Context* mux) {
    if (mux != nullptr) ORVO_3GP_Mux_Close(mux);
    DropTemporary(r);
    PowerLossSteps(r);
}

// One picture announced as `kind` into the writer. true when its bytes were there (it counts
// then, even when the writer refused it).
bool WritePicture(MuxRun& r, ORVO_3GP_Mux_Context* mux, int kind) {
    if (!getMP4VideoData(r, true)) return false;
    const int flag = kind == kTransKindI ? 0 : 1;
    if (ORVO_3GP_Mux_WriteData(mux, 0, r.VBSBuf.data(), r.next_data_len, flag, static_cast<unsigned>(r.VPTS)) ==
        ORVO_3GP_OK) {
        std::printf("*");
        std::fflush(stdout);
    } else {
        std::printf("3GP : Muxing error\n");
        SysLog(__LINE__);
    }
    return true;
}

// The pictures, each followed by the sound up to its time, until the stream ends, a close is
// asked for, the supply goes or the file cannot grow. The number of pictures written.
int WriteStream(MuxRun& r, ORVO_3GP_Mux_Context* mux) {
    int count = 0;
    bool more = true;
    r.APTS = 0;
    while (more && !Closing(r.drc) && !SupplyLost(r)) {
        const int kind = getMP4VideoInfo(r);
        if (kind == kTransKindP || kind == kTransKindI) {
            if (WritePicture(r, mux, kind)) ++count;
        } else if (kind == -4) {
            std::printf("3GP : Found the end of processing\n");
            more = false;
        } else {
            continue;
        }
        // Up to the picture's time, gaps filled; after the last picture, the rest of the
        // sound as far as it goes.
        if (more) FillAudio(r, mux, r.VPTS, true);
        else FillAudio(r, mux, INT_MAX, false);
        if (r.image_overflow) {
            std::printf("3GP : Error :: the file would not fit on the microSD card\n");
            break;
        }
        if (r.spill_failed) break;
    }
    std::printf("\n");
    return count;
}

// Finishes and closes the writer, which hands back the header. true when the file is complete
// and long enough to be kept.
bool CloseWriter(MuxRun& r, ORVO_3GP_Mux_Context* mux, int count) {
    dr_common_t* drc = r.drc;
    bool store = true;
    if (count <= 9) {
        std::printf("3GP : 3GP too small size of transcoding[nCount=%d]\n", count);
        store = false;
    }
    unsigned header_size = 0;
    const bool finished = ORVO_3GP_Mux_Finish(mux, &header_size) == ORVO_3GP_OK;
    std::printf("3GP : 3GP_Mux_Finish\n");
    r.in_header = true;
    bool closed = finished && ORVO_3GP_Mux_Close(mux) == ORVO_3GP_OK;
    if (finished && !closed) closed = ORVO_3GP_Mux_Close(mux) == ORVO_3GP_OK;  // its header block, once more
    if (!finished) ORVO_3GP_Mux_Close(mux);
    std::printf("3GP : Debug :: MuxComplete=%d REQ_3GP_CLOSE%d REQ_CLOSE=%d \n", closed ? 1 : 0,
                static_cast<int>(drc->REQ_3GP_CLOSE), static_cast<int>(drc->REQ_CLOSE));
    std::printf("3GP : Debug hp=%d (wp-hp)=%d ################\n", static_cast<int>(r.samples),
                static_cast<int>(r.header.size()));
    if (!closed || r.image_overflow || r.spill_failed || r.header.size() != header_size) {
        std::printf("3GP : Error :: the file could not be completed: nothing stored\n");
        if (r.image_overflow) drc->microSD_Full = 1;
        store = false;
    }
    return store;
}

// Stores the file under its name and enters it in the carrier's table; the run's time ends the
// log.
void KeepFile(MuxRun& r) {
    dr_common_t* drc = r.drc;
    if (!StoreFile(r)) {
        if (SupplyLost(r)) PowerLossSteps(r);
        return;
    }
    const uint64_t file_size = r.samples + r.header.size();
    std::printf("Table :: EntryTableFile [%s]\n", drc->transcode_3gp_name);
    if (EntryTableFile(drc->MobileInfo, drc->transcode_3gp_name, static_cast<int>(file_size),
                       drc->transcode_time) < 0) {
        std::printf("3GP : Error :: EntryTableFile [%s]\n", drc->transcode_3gp_name);
        SysLog(__LINE__);
    }
    if (SupplyLost(r)) PowerLossSteps(r);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - r.started).count();
    std::printf("3GP : ###########################\n");
    std::printf("3GP : Transcode time is %d [sec]\n", static_cast<int>(seconds));
    std::printf("3GP : ###########################\n");
}

void Run(MuxRun& r) {
    r.with_sound = r.drc->VideoOnlyMode == 0;
    std::printf(r.with_sound ? "3GP : 3GP Mux Start [A/V]\n" : "3GP : 3GP Mux Start [Video only]\n");
    MuxTracks t;
    DescribeTracks(r, t);
    PrepareImage(r);
    const bool headers = FindHeaders(r, t);
    if (SupplyLost(r)) {
        AbandonOnSupplyLoss(r, t.mux);
        return;
    }
    if (!headers) {
        std::printf("3GP : Error :: Can not find header data !!\n");
        return;
    }
    if (t.mux == nullptr) {
        std::printf("3GP : Error :: Can not create mux object.\n");
        SysLog(__LINE__);
        return;
    }
    std::printf("3GP : ORVO_3GP_Mux_Create done\n");

    const int count = WriteStream(r, t.mux);
    if (SupplyLost(r)) {
        AbandonOnSupplyLoss(r, t.mux);
        return;
    }
    if (!CloseWriter(r, t.mux, count)) {
        DropTemporary(r);
        return;
    }
    KeepFile(r);
}

}  // namespace

void TransMuxSetImagePiece(size_t bytes) { g_image_piece = bytes > 0 ? bytes : kImagePiece; }

void TransMuxSetAudioStall(int64_t board_us) { g_audio_stall_us = board_us > 0 ? board_us : kAudioStallUs; }

void* TransMuxThread(void* arg) {
    pthread_setname_np(pthread_self(), "3GP");
    MuxRun* r = new MuxRun;
    r->drc = static_cast<dr_common_t*>(arg);
    dr_common_t* drc = r->drc;
    r->tvbs_buf = &drc->tvbs_buf;
    r->tpts_buf = &drc->tpts_buf;
    r->tabs_buf = &drc->tabs_buf;
    r->ra_buf = &drc->ra_buf;
    r->abs_buf = &drc->abs_buf;
    r->started = std::chrono::steady_clock::now();
    t_run = r;
    Run(*r);
    if (SupplyLost(*r)) {
        PowerLossSteps(*r);
        // The main program powers off; this run ends when it is closed.
        while (drc->REQ_3GP_CLOSE == 0) dr_taskwait(kPollUs);
    }
    DropTemporary(*r);
    t_run = nullptr;
    delete r;
#ifdef __GLIBC__
    // The reader and the transcoder have ended: what the run's threads freed goes back to the
    // system instead of staying with the allocator until the next run.
    ::malloc_trim(0);
#endif
    std::printf("3GP : 3GP Mux End\n");
    drc->TGP_ALIVE = 0;
    std::printf("3GP : Set REQ_CLOSE=1\n");
    drc->REQ_CLOSE = 1;
    return nullptr;
}
