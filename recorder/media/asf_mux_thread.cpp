#include "asf_mux_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "audio_capture.h"
#include "board_card.h"
#include "board_clock.h"
#include "board_path.h"
#include "board_wallclock.h"
#include "card_path.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "recording_profile.h"
#include "sd_event.h"  // CheckSD
#include "sd_func.h"
#include "telemetry_records.h"
#include "video_capture_encoder.h"  // video_info_t

namespace {

constexpr const char* kUnit = "AsfMuxThread";
constexpr const uint32_t* kAplen = kRecordingAudioPacketLengths;  // audio packets: 33, 33, 34 ms
constexpr int kVideoInfoSize = static_cast<int>(sizeof(video_info_t));
constexpr int kGssRecordSize = static_cast<int>(sizeof(gsensor_buffer));
constexpr int kGpsRecordSize = static_cast<int>(sizeof(gps_buffer));
// At a stop, what was encoded before the stop is written for at most this long (board time).
constexpr int64_t kStopDrainUs = 2000000;

// A recording is never opened over a file already on the card: new files are created
// exclusively. `t_file_existed` tells the writer's caller that the open met such a file, which
// must then be left alone.
thread_local bool t_file_existed = false;
// The file is reached on the card without following links.
void* FopenNewRecording(const char* name, const char* mode) {
    const bool create = mode[0] == 'w';
    const int fd = create ? CardOpen(name, O_WRONLY | O_CREAT | O_EXCL, 0666) : CardOpen(name, O_RDONLY);
    t_file_existed = fd < 0 && errno == EEXIST;
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, create ? "wb" : "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

double Seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

struct timeval ToTimeval(uint32_t sec, uint32_t usec) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

// The state of one multiplexer thread (times in ms from the start of the current file). The
// thread owns it from start to end; it lives on the heap, as it holds a picture's bytes.
struct MuxState {
    explicit MuxState(dr_common_t* record)
        : drc(record), codec_config(record->pCodecCfg), sdcinfo(record->sdinfo) {}

    dr_common_t* drc;
    codec_config_t* codec_config;
    SDC_Info_t* sdcinfo;

    uint32_t dwVPTS = 0;          // PTS of the current picture
    uint32_t DFrameNum = 0;       // FrameTime of the file's first picture
    uint32_t dwAPTS = 0;          // PTS of the last audio packet taken
    uint32_t AudioPTS = 0;        // PTS of the next audio packet
    uint32_t dwDPTS = 0;          // time of the next telemetry step
    int nFrameCount = 0;          // pictures written to the current file
    int nTotalFrameNumber = 0;    // pictures planned for the current file
    uint32_t audio_data_packet = 0;         // audio packets taken since the thread started
    uint32_t nTotalAmountAudioPackets = 0;  // audio packets written since the thread started
    uint32_t nCurrentVideoIdealFrameNum = 0;  // FrameTime of the last picture record read
    int GetFirstKeyFrame = 0;     // pictures are skipped until a key picture
    int ContinuouesEncoding = 0;  // the next file's first picture record is already at hand
    int MuxIDEnable = 0;          // the file's identity record is still to be written
    int nAdjustAudio = 0;         // audio packets to insert (< 0) or drop (> 0)
    int nAdjustGss = 0;           // G-sensor alignment step of the file start
    int PassRMC = 0;              // a GPS record is held for a later picture
    int Running = 0;
    int RecMode = 0;
    int RecordTime = 0;           // planned length of the current file, s (the setting stays as it is)
    // What the run is encoded with: the video bit rate (kbit/s), the frame rate, the pictures
    // from one key picture to the next and the picture size. The encoder takes them when the
    // run starts and keeps them to the end, whatever the host sets meanwhile (that applies from
    // the next run): every file is planned, ended, described and indexed with what it is
    // encoded with, and its GPS sentences are paired at that frame rate.
    int run_bps = 0;
    float run_fps = 0;
    uint32_t run_gop = 1;  // 1 also for a setting of 0
    int run_vfmt = 0;
    struct timeval CurrentFrameTime = {};
    struct timeval CurrentAudioTime = {};
    struct timeval CurrentGssTime = {};

    uint8_t VBSBuf[1024 * 1024];  // one picture
    uint8_t ABSBuf[20480];        // one audio packet
    char IDBuf[kIdentityTextSize] = {};
    int IDLen = 0;
    char gsens_char[kGSensorTextSize] = {};
    int gsens_len = 0;
    gps_buffer gpsbuf = {};
    video_info_t vinfo = {};      // the picture record at hand
    uint8_t last_video_key = 1;   // key flag of the picture written last
    bool gss_dead_logged = false;
    bool gss_dry = false;

    ASF_MUX_INIT_STRUCT muxInitStruct = {};
    ASF_MUX_CONTEXT* pContext = nullptr;
    bool write_failed = false;    // the card failed to take a write of the current file
    char index_path[256] = {};
    std::string asf_path;          // the open file's path on this machine
    // The stop: the pictures whose records were waiting when it came are still written, within
    // kStopDrainUs; after a supply loss nothing is.
    bool stop_seen = false;
    bool stop_drain = false;
    int stop_pictures = 0;
    int64_t stop_deadline_us = 0;

    bool CloseRequested() const { return drc->REQ_AM_CLOSE != 0; }

    // The close request as the interleaving sees it. A stop (not a supply loss) lets the pictures
    // already encoded when it came be written first, each with its sound, within kStopDrainUs.
    void NoteStop() {
        if (stop_seen || !CloseRequested()) return;
        stop_seen = true;
        stop_deadline_us = BoardMonotonicUs() + kStopDrainUs;
        stop_pictures = drc->PWR_DET_State == 0 ? 0 : DR_GetRingBufferReadAvailable(&drc->vinfo_buf) / kVideoInfoSize;
        stop_drain = stop_pictures > 0;
        if (stop_drain) std::printf("AM : Stop : %d encoded pictures are written first\n", stop_pictures);
    }
    // True once nothing more may be written: the close request came with nothing to drain, or the
    // drain's time is up.
    bool StopNow() {
        if (!CloseRequested()) return false;
        NoteStop();
        return !stop_drain || BoardMonotonicUs() >= stop_deadline_us;
    }
    // True once no further picture may be taken: as StopNow, or every picture waiting at the stop
    // has been taken. The picture at hand is still written.
    bool TakeNoMore() {
        if (!CloseRequested()) return false;
        NoteStop();
        return StopNow() || stop_pictures <= 0;
    }

    void FillInitStruct() {
        muxInitStruct = ASF_MUX_INIT_STRUCT{};
        FillRecordingProfile(&muxInitStruct, codec_config->width, codec_config->height,
                             static_cast<uint32_t>(run_bps) * 1000, run_fps);
        UseRecordingStdio(&muxInitStruct);
        muxInitStruct.pCallbackFopen = FopenNewRecording;
        muxInitStruct.pCallbackMalloc = CustomMalloc;
    }

    void WriteObject(uint32_t stream, const void* data, uint32_t len, uint8_t key, uint32_t pts) {
        if (pContext == nullptr || write_failed || len == 0) return;
        const ASF_MUX_DATA_INFO info = {key, pts};
        const int rc = ASF_Mux_WriteData(pContext, stream, data, len, &info);
        if (rc == ASF_MUX_IO_ERROR) {
            std::printf("AM : Error :: the card did not take the recording [%s]\n", codec_config->asf_name);
            write_failed = true;
        } else if (rc != ASF_MUX_OK) {
            std::printf("AM : Error :: ASF_Mux_WriteData() returns %d\n", rc);
        }
    }

    // Reads and drops `len` bytes of vbs_buf (a picture that is not recorded). False when the
    // close request came first.
    bool SkipVideoBytes(uint32_t len) {
        while (len > 0) {
            const int avail = DR_GetRingBufferReadAvailable(&drc->vbs_buf);
            if (avail <= 0) {
                if (StopNow()) return false;
                dr_taskwait(10000);
                continue;
            }
            const uint32_t n = std::min<uint32_t>(len, std::min<uint32_t>(static_cast<uint32_t>(avail), sizeof VBSBuf));
            DR_ReadRingBuffer(&drc->vbs_buf, VBSBuf, static_cast<int32_t>(n));
            len -= n;
        }
        return true;
    }

    // Takes the next picture record. 1 when a picture is at hand (dwVPTS is its PTS), 0 when none
    // (nothing there yet, or a predicted picture skipped before the file's first key picture).
    int getVideoInfo() {
        if (ContinuouesEncoding != 0) {
            // The record read at the end of the previous file; its bytes are still in vbs_buf.
            if (vinfo.KeyFrame != 0) {
                DFrameNum = vinfo.FrameTime;
                GetFirstKeyFrame = 0;
                std::printf("AM : ContinuouesEncoding DFrameNum=%d\n", static_cast<int>(DFrameNum));
                return 1;
            }
            // A carried predicted picture cannot open a file: skipped like any before a key picture.
            ContinuouesEncoding = 0;
            SkipVideoBytes(vinfo.DataLength);
            return 0;
        }
        if (DR_GetRingBufferReadAvailable(&drc->vinfo_buf) < kVideoInfoSize) {
            dr_taskwait(200000);
            drc->AM_VEQ_R_wait++;
            return 0;
        }
        DR_ReadRingBuffer(&drc->vinfo_buf, &vinfo, kVideoInfoSize);
        if (stop_seen && stop_pictures > 0) --stop_pictures;
        nCurrentVideoIdealFrameNum = vinfo.FrameTime;
        CurrentFrameTime = ToTimeval(vinfo.CaptureTime.tv_sec, vinfo.CaptureTime.tv_usec);
        drc->RecStartTime = CurrentFrameTime;
        if (GetFirstKeyFrame != 0) {
            if (vinfo.KeyFrame == 0) {
                SkipVideoBytes(vinfo.DataLength);
                return 0;
            }
            DFrameNum = vinfo.FrameTime;
            GetFirstKeyFrame = 0;
        }
        dwVPTS = static_cast<uint32_t>((static_cast<uint64_t>(vinfo.FrameTime - DFrameNum) * 1000) / 30);
        return 1;
    }

    // Takes the bytes of the picture record at hand. 0 when they are in VBSBuf; -1 when they are
    // not all there yet (try again); -2 when the picture cannot be held (its bytes are dropped).
    int getVideoData() {
        const uint32_t len = vinfo.DataLength;
        const int avail = DR_GetRingBufferReadAvailable(&drc->vbs_buf);
        if (static_cast<uint32_t>(avail) < len) {
            std::printf("AM : Error Can not get Video BS : read_size=%d data_len=%d\n", avail, static_cast<int>(len));
            drc->AM_vbsbuf_R_wait++;
            return -1;
        }
        ContinuouesEncoding = 0;
        if (len > sizeof VBSBuf || len == 0) {
            std::printf("AM : Error :: picture of %u bytes dropped\n", len);
            SkipVideoBytes(len);
            return -2;
        }
        DR_ReadRingBuffer(&drc->vbs_buf, VBSBuf, static_cast<int32_t>(len));
        drc->SizeOfASF += static_cast<int32_t>(len);
        return 0;
    }

    // Takes one picture into VBSBuf: 1, or 0 when the close request came first. A failed data read
    // is retried on its own, so records and bytes never go out of step.
    int TakePicture() {
        bool have_record = false;
        while (have_record ? !StopNow() : !TakeNoMore()) {
            if (!have_record) {
                if (getVideoInfo() != 1) continue;
                have_record = true;
            }
            const int rc = getVideoData();
            if (rc == 0) return 1;
            if (rc == -2) {
                have_record = false;
                continue;
            }
            std::printf("AM : getVideoData()=%d\n", rc);
            dr_taskwait(10000);
        }
        return 0;
    }

    // The next audio capture time into CurrentAudioTime. False when the close request came first.
    bool getAudioInfo() {
        while (DR_GetRingBufferReadAvailable(&drc->ainfo_buf) < static_cast<int>(sizeof(audio_time_t))) {
            if (StopNow()) return false;
            dr_taskwait(10000);
        }
        audio_time_t t;
        DR_ReadRingBuffer(&drc->ainfo_buf, &t, sizeof t);
        CurrentAudioTime = ToTimeval(t.tv_sec, t.tv_usec);
        return true;
    }

    // Takes the next audio packet. 1 with a packet in ABSBuf (`pts`, `len`); 0 when none is ready;
    // 2 when a packet was dropped for the alignment (nothing to write).
    int getAudioData(uint32_t* pts, uint32_t* len) {
        const uint32_t L = kAplen[audio_data_packet % 3];
        if (nAdjustAudio < 0) {
            std::memset(ABSBuf, 0, L);
            *pts = AudioPTS;
            *len = L;
            AudioPTS += L / 4;
            audio_data_packet++;
            nAdjustAudio++;
            std::printf("AM : Debug :: Add dummy audio packet\n");
            return 1;
        }
        if (DR_GetRingBufferReadAvailable(&drc->abs_buf) < static_cast<int>(L)) {
            dr_taskwait(100000);
            drc->AM_absbuf_R_wait++;
            return 0;
        }
        if (audio_data_packet % 3 == 0 && !getAudioInfo()) return 0;
        DR_ReadRingBuffer(&drc->abs_buf, ABSBuf, static_cast<int32_t>(L));
        audio_data_packet++;
        if (nAdjustAudio > 0) {
            nAdjustAudio--;
            std::printf("AM : Debug :: Remove audio packet\n");
            return 2;
        }
        *pts = AudioPTS;
        *len = L;
        AudioPTS += L / 4;
        drc->SizeOfASF += static_cast<int32_t>(L);
        return 1;
    }

    void WriteAudioPacket(uint32_t pts, uint32_t len) {
        WriteObject(ASF_MUX_STREAM_AUDIO, ABSBuf, len, 1, pts);
        dwAPTS = pts;
        nTotalAmountAudioPackets++;
    }

    // One G-sensor step. 1 with a new text in gsens_char; 2 when the previous text stands for this
    // step by the alignment; 0 when there is no record.
    int Get_GSS() {
        if (drc->gsens_enable == 0 || drc->GSS_ALIVE == 0) {
            if (!gss_dead_logged) {
                gss_dead_logged = true;
                std::printf("AM : G Sensor Thread is not alive !\n");
            }
            return 0;
        }
        if (nAdjustGss < 0) {
            nAdjustGss++;
            return 2;
        }
        gsensor_buffer rec;
        if (nAdjustGss > 0) {
            bool any = false;
            const double frame = Seconds(CurrentFrameTime);
            while (DR_GetRingBufferReadAvailable(&drc->gsens_buf) >= kGssRecordSize) {
                DR_ReadRingBuffer(&drc->gsens_buf, &rec, kGssRecordSize);
                any = true;
                const double t = Seconds(ToTimeval(static_cast<uint32_t>(rec.time.tv_sec),
                                                   static_cast<uint32_t>(rec.time.tv_usec)));
                if (frame - t < 0.005) break;
            }
            nAdjustGss--;
            if (!any) return 2;
        } else {
            if (DR_GetRingBufferReadAvailable(&drc->gsens_buf) < kGssRecordSize) return 0;
            DR_ReadRingBuffer(&drc->gsens_buf, &rec, kGssRecordSize);
        }
        gsens_len = FormatGSensorRecord(gsens_char, sizeof gsens_char, rec);
        CurrentGssTime = ToTimeval(static_cast<uint32_t>(rec.time.tv_sec), static_cast<uint32_t>(rec.time.tv_usec));
        return 1;
    }

    void LogGssTimestamp(const char* prefix) {
        std::printf("AM : %sTimestamp Video=[%10.03f] GSS=[%10.03f] Diff=[%2.03f]\n", prefix,
                    Seconds(CurrentFrameTime), Seconds(CurrentGssTime),
                    Seconds(CurrentFrameTime) - Seconds(CurrentGssTime));
    }

    // The telemetry of the pass up to the current picture.
    void WriteTelemetry(bool first_file) {
        if (dwDPTS > dwVPTS) return;
        if (MuxIDEnable != 0) {
            WriteObject(ASF_MUX_STREAM_BINARY, IDBuf, static_cast<uint32_t>(IDLen), 1, dwDPTS);
            MuxIDEnable = 0;
            if (first_file && drc->gsens_enable != 0) LogGssTimestamp("");
        }
        if (drc->gsens_enable == 0) {
            dwDPTS = (dwDPTS / 1000 + 1) * 1000;
            return;
        }
        for (; dwDPTS <= dwVPTS; dwDPTS += 10) {
            const int rc = Get_GSS();
            if (rc == 0) {
                // One line for each stretch without records, not one for every 10 ms of it.
                if (!gss_dry) {
                    std::printf("AM: No G sensor data!! (dwDPTS:%d) Previous data has been used instead.\n",
                                static_cast<int>(dwDPTS));
                }
                gss_dry = true;
            } else if (rc == 1) {
                gss_dry = false;
            }
            // Before the first record of the run there is no text to repeat: nothing is written.
            if (gsens_len > 0) {
                WriteObject(ASF_MUX_STREAM_BINARY, gsens_char, static_cast<uint32_t>(gsens_len), 1, dwDPTS);
            }
            if (dwDPTS == 0) LogGssTimestamp("(Muxed) ");
        }
    }

    // The GPS step after a picture.
    void WriteGps() {
        if (drc->GPSWriteRmcData == 0 || drc->gps_enable == 0) return;
        if (PassRMC == 0) {
            if (DR_GetRingBufferReadAvailable(&drc->rmc_buf) < kGpsRecordSize) return;
            DR_ReadRingBuffer(&drc->rmc_buf, &gpsbuf, kGpsRecordSize);
        }
        const double received = Seconds(ToTimeval(static_cast<uint32_t>(gpsbuf.time.tv_sec),
                                                  static_cast<uint32_t>(gpsbuf.time.tv_usec)));
        const double d = Seconds(CurrentFrameTime) - received;
        const double fps = run_fps > 0 ? run_fps : 30.0;
        if (d < -0.5 / fps) {
            PassRMC = 1;
            return;
        }
        const size_t len = GpsRecordLength(gpsbuf);
        if (len > 0) WriteObject(ASF_MUX_STREAM_BINARY, gpsbuf.text, static_cast<uint32_t>(len), last_video_key, dwVPTS);
        PassRMC = 0;
    }

    // Takes the event flag under its mutex: true when an event was pending.
    bool TakeEvent() {
        pthread_mutex_lock(&drc->event_mutex);
        const bool ev = drc->EventFlag != 0;
        if (ev) drc->EventFlag = 0;
        pthread_mutex_unlock(&drc->event_mutex);
        return ev;
    }

    bool RenameRecording(const char* from, const char* to) {
        if (std::strcmp(from, to) == 0) return true;
        // Both names are in one folder of the card, reached without following links.
        const char* from_name = std::strrchr(from, '/');
        const char* to_name = std::strrchr(to, '/');
        const bool one_folder = from_name != nullptr && to_name != nullptr && from_name - from == to_name - to &&
                                std::strncmp(from, to, static_cast<size_t>(from_name - from)) == 0;
        const int dir = one_folder ? CardOpenFolder(std::string(from, from_name)) : -1;
        if (dir >= 0) {
            const int renamed = ::renameat(dir, from_name + 1, dir, to_name + 1);
            ::close(dir);
            if (renamed == 0) return true;
        }
        std::printf("AM : Can not rename file [%s to %s]\n", from, to);
        return false;
    }

    // The summary follows the index after entries were replaced.
    void RefreshSummary() {
        sdcinfo->MostRecentIndex = GetMostRecentIndex();
        sdcinfo->OldestIndex = GetOldestIndex();
        sdcinfo->CurrentSelectedIndex = sdcinfo->MostRecentIndex;
        sdcinfo->NumOfFiles = GetNumOfIndex();
        sdcinfo->EventFiles = GetNumOfEventIndex();
    }

    // Gives the newest indexed recording (the one before the current file) its event name. The
    // index changes only together with the card: when the rename fails, the entry stays as it was.
    void MarkPreviousRecording(bool at_close) {
        IndexFileStr* entry = GetMostRecentIndex();
        if (entry == nullptr) return;
        std::printf("Debug : Previous File is %s should be change EVENT FILE\n", entry->FileName);
        IndexFileStr original = *entry;
        original.prev = original.next = nullptr;
        IndexFileStr locked = original;
        if (ChangeEventFname(locked.FileName) != 0) return;
        locked.Lock = 1;
        char from[kSDFilePathSize];
        char to[kSDFilePathSize];
        MakeSDfilePath(from, kRecordMount, original.FileName);
        MakeSDfilePath(to, kRecordMount, locked.FileName);
        if (from[0] == '\0' || to[0] == '\0') return;

        if (at_close) std::printf("Debug : DeleteIndex [%s]\n", original.FileName);
        const int rc = DeleteIndex(entry, drc->protect_ev);
        if (rc != 0) {
            std::printf("AM : DeleteIndex() returns %d\n", rc);
            return;
        }
        if (!RenameRecording(from, to)) {
            AddIndex(&original, 2);
            RefreshSummary();
            return;
        }
        if (at_close) std::printf("Debug : AddIndex [%s]\n", locked.FileName);
        AddIndex(&locked, 2);
        RefreshSummary();
    }

    // Removes a file that could not be created whole; the run then ends with the card marked
    // unusable.
    void DiscardFailedFile(const char* what) {
        std::printf("AM : Error :: %s [%s]; the file is removed\n", what, codec_config->asf_name);
        DR_SysLog(0, "Failure of accessing the file.", kUnit, kUnit, __LINE__, 0);
        if (codec_config->asf_name[0] != '\0') CardUnlink(codec_config->asf_name);
        drc->SDErrorState = 1;
        Running = 0;
    }

    // The card stopped taking the file inside a packet (or its index): the file is cut after its
    // last whole packet, where the writer closed it, so that no reader meets a packet cut short.
    // It is cut once closed, so that nothing stdio still held can land after the cut.
    void CutAfterWholePackets(uint64_t length) {
        const int fd = CardOpen(codec_config->asf_name, O_WRONLY | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) > length) {
            if (::ftruncate(fd, static_cast<off_t>(length)) == 0) {
                std::printf("AM : %s cut after its last whole packet (%lld bytes)\n", codec_config->asf_name,
                            static_cast<long long>(length));
            } else {
                std::printf("AM : Error :: %s could not be cut after its last whole packet\n",
                            codec_config->asf_name);
            }
        }
        if (fd >= 0) ::close(fd);
    }

    // Closes the current file and indexes it. False when the card failed to take it: what it
    // took stays as an unfinished recording, cut after its last whole packet and with its header
    // filled in for those packets, and is indexed like any other (a file whose whole packets hold
    // no whole picture is removed); the run ends with the card marked unusable.
    bool CloseFile(char* name, bool first_file) {
        std::printf("AM : ASF_Mux_Close\n");
        ASF_MUX_CLOSE_INFO closed = {};
        const int rc = ASF_Mux_Close(pContext, &closed);
        pContext = nullptr;
        std::printf("AM : ASF_Mux_Closed\n");
        if (rc != ASF_MUX_OK) write_failed = true;
        if (drc->EventActive > 0) drc->EventActive--;

        if (write_failed && (nFrameCount == 0 || (closed.bUnfinished && !closed.bWholePicture))) {
            // Not one picture reached the writer, or not one whole picture the card: nothing a
            // player could show.
            DiscardFailedFile("the card did not take the recording");
            return false;
        }
        if (closed.bUnfinished && closed.qwWholePackets > 0) CutAfterWholePackets(closed.qwWholeLength);
        if (write_failed) {
            std::printf("AM : Error :: the card did not take the recording [%s]; it is kept unfinished\n",
                        codec_config->asf_name);
            DR_SysLog(0, "Failure of accessing the file.", kUnit, kUnit, __LINE__, 0);
        }
        if (TakeEvent()) {
            char event_name[sizeof codec_config->rec_name];
            std::snprintf(event_name, sizeof event_name, "%s", name);
            if (ChangeEventFname(event_name) == 0) {
                char to[kSDFilePathSize];
                MakeSDfilePath(to, sdcinfo->path_name, event_name);
                if (to[0] != '\0' && RenameRecording(codec_config->asf_name, to)) {
                    std::snprintf(name, sizeof codec_config->rec_name, "%s", event_name);
                }
            }
            drc->EventActive = 1;
            if (!first_file) MarkPreviousRecording(true);
            std::printf("Debug : ### EVENT FILE %s OK ###\n", name);
        }
        std::printf("AM : GetSDCap() \n");
        GetSDCap(kRecordMount, sdcinfo);
        std::printf("AM : GetSDCap() done.\n");
        std::printf("AM : SetFileInfo() \n");
        SetFileInfo(kRecordMount, name, sdcinfo, run_bps, run_vfmt,
                    static_cast<int>((static_cast<uint64_t>(dwVPTS) + 500) / 1000));
        const bool ok = !write_failed;
        if (!ok) {
            drc->SDErrorState = 1;
            Running = 0;
        }
        std::printf("AM : Recorded Total Frame Count = %d [PTS = %d]\n", nFrameCount, static_cast<int>(dwVPTS));
        if (RecMode == 2 || CloseRequested()) {
            std::printf("AM : Get Close Request\n");
            Running = 0;
        }
        std::printf("AM : DEBUG VideoInfo[%d/%d][PTS=%d (%d)]\n", nFrameCount, nTotalFrameNumber,
                    static_cast<int>(dwVPTS), static_cast<int>(nCurrentVideoIdealFrameNum));
        std::printf("AM : DEBUG AudioInfo[PTS=%d (%d)]\n", static_cast<int>(dwAPTS),
                    static_cast<int>(nTotalAmountAudioPackets));
        std::printf("AM : Start Timestamp Video=[%10.03f] Audio=[%10.03f] Diff=[%2.03f]\n", Seconds(CurrentFrameTime),
                    Seconds(CurrentAudioTime), Seconds(CurrentFrameTime) - Seconds(CurrentAudioTime));
        return ok;
    }

    // The file end: the next picture's record is read and carried into the next file, and this
    // file's sound is padded up to it.
    void EndOfFile() {
        std::printf("AM : Amendment for Audio Data (Current VPTS=%d APTS=%d)\n", static_cast<int>(dwVPTS),
                    static_cast<int>(dwAPTS));
        const uint32_t V = dwVPTS;
        bool have_next = false;
        while (!TakeNoMore()) {
            const int rc = getVideoInfo();
            if (rc == 1) {
                have_next = true;
                break;
            }
            std::printf("AM : getVideoInfo() returns %d\n", rc);
            dr_taskwait(30000);
        }
        if (have_next) {
            ContinuouesEncoding = 1;
            const uint32_t N = dwVPTS;
            const bool padding = !(static_cast<int64_t>(N) - V <= 34 ||
                                   nTotalAmountAudioPackets >= nCurrentVideoIdealFrameNum);
            if (padding) {
                const int64_t s = N % 100 == 0 ? 34 : 33;
                while (static_cast<int64_t>(N) - s > static_cast<int64_t>(dwAPTS) && !StopNow() &&
                       !write_failed) {
                    uint32_t pts = 0;
                    uint32_t len = 0;
                    const int rc = getAudioData(&pts, &len);
                    if (rc == 1) {
                        WriteAudioPacket(pts, len);
                        std::printf("AM : Write additional audio VPTS=%d APTS=%d\n", static_cast<int>(N),
                                    static_cast<int>(dwAPTS));
                    } else if (rc == 0) {
                        dr_taskwait(10000);
                    }
                }
            }
        }
        std::printf("AM : Amendment for Audio Data (Current VPTS=%d APTS=%d)\n", static_cast<int>(dwVPTS),
                    static_cast<int>(dwAPTS));
    }

    // Interleaves the current file until it ends. True for a regular end (GOP boundary at the
    // planned length), false when a close request or a failed write ended it.
    bool Interleave(bool first_file, uint32_t LastPTS, uint32_t g) {
        for (;;) {
            if ((dwVPTS >= LastPTS && nFrameCount % static_cast<int>(g) == 0) || nFrameCount >= nTotalFrameNumber) {
                return true;
            }
            if (write_failed) return false;
            if (TakePicture() == 0) return false;
            WriteTelemetry(first_file);
            while (dwAPTS < dwVPTS) {
                if (StopNow()) return false;
                uint32_t pts = 0;
                uint32_t len = 0;
                const int rc = getAudioData(&pts, &len);
                if (rc == 1) {
                    WriteAudioPacket(pts, len);
                } else if (rc == 0) {
                    dr_taskwait(100000);
                }
            }
            if (StopNow()) return false;
            last_video_key = vinfo.KeyFrame != 0 ? 1 : 0;
            WriteObject(ASF_MUX_STREAM_VIDEO, VBSBuf, vinfo.DataLength, last_video_key, dwVPTS);
            nFrameCount++;
            WriteGps();
            dr_taskwait(1000);
            if (TakeNoMore()) return false;
        }
    }

    // One recording file. False when the run is to end at once (card full, failed file).
    bool RecordOneFile(bool first_file) {
        const struct timeval start = drc->RecStartTime;
        muxInitStruct.filePropertiesObject.qwCreationDate =
            static_cast<uint64_t>(start.tv_sec) * 10000000ull + 116444736000000000ull +
            static_cast<uint64_t>(start.tv_usec) * 10ull;
        dwAPTS = dwDPTS = dwVPTS = 0;
        nFrameCount = 0;
        drc->SizeOfASF = 0;
        GetFirstKeyFrame = 1;
        MuxIDEnable = 1;
        write_failed = false;
        // The setting is read once per file: the host may change it meanwhile (for the next file).
        const int rectime_setting = __atomic_load_n(&codec_config->rectime, __ATOMIC_RELAXED);
        std::printf("AM : Debug :: CreationDate = %lld  [CaptureTime is %10.3f]\n",
                    static_cast<long long>(muxInitStruct.filePropertiesObject.qwCreationDate), Seconds(start));

        char name[sizeof codec_config->rec_name] = {};
        int fileno = 0;
        const int rt = GetNextFile(&fileno, name, sdcinfo, run_bps, RecMode == 1 ? 0 : rectime_setting,
                                   drc->protect_ev);
        if (rt < 0) {
            drc->SD_Full = 1;
            drc->SDErrorState = 1;
            drc->REQ_CLOSE = 1;
            std::printf("AM : SD Card is Full\n");
            return false;
        }
        RecordTime = rt;

        if (TakeEvent()) {
            ChangeEventFname(name);
            std::printf("Debug : Event File Name is %s\n", name);
            drc->EventActive = 2;
            if (!first_file) MarkPreviousRecording(false);
        } else if (drc->EventActive != 0) {
            ChangeEventFname(name);
        }

        std::snprintf(codec_config->rec_name, sizeof codec_config->rec_name, "%s", name);
        MakeSDfilePath(codec_config->asf_name, sdcinfo->path_name, name, sizeof codec_config->asf_name);

        const uint32_t g = run_gop;
        int n = static_cast<int>(run_fps * static_cast<float>(RecordTime));
        if (g > 1 && static_cast<int64_t>(g) > n) {
            n = static_cast<int>(g);
        } else if (g > 1) {
            n = static_cast<int>((static_cast<uint32_t>(n) + g - 1) / g * g);
        }
        drc->count = n;
        nTotalFrameNumber = n;
        AudioPTS = 0;
        std::printf("AM : Next File is %s\n", codec_config->asf_name);
        std::printf("AM : Record Time is %d [sec] FrameNum=%d TimePerFrame=%d\n", RecordTime, n,
                    run_fps > 0 ? static_cast<int>(1000.0f / run_fps) : 0);

        asf_path = BoardPath(codec_config->asf_name);
        muxInitStruct.strFileName = asf_path.c_str();
        pContext = codec_config->asf_name[0] != '\0' ? ASF_Mux_Create(&muxInitStruct) : nullptr;
        if (pContext == nullptr) {
            std::printf("AM : Error! Can't create context!\n");
            DR_SysLog(0, "Failure of initialization.", kUnit, kUnit, __LINE__, 0);
            if (t_file_existed) {
                // Someone else's file: it stays; the run ends as for an unusable card.
                std::printf("AM : Error :: %s is already on the card\n", codec_config->asf_name);
                drc->SDErrorState = 1;
                Running = 0;
            } else {
                DiscardFailedFile("the recording cannot be created");
            }
            return false;
        }

        const uint32_t LastPTS = static_cast<uint32_t>(RecordTime) * 1000;
        std::printf("AM : Last PTS = %d dwVPTS = %d\n", static_cast<int>(LastPTS), static_cast<int>(dwVPTS));
        std::printf("AM : FrameCount = %d TotalFrame=%d GOP = %d\n", nFrameCount, nTotalFrameNumber, static_cast<int>(g));

        if (first_file) {
            CurrentFrameTime = drc->RecStartTime;
            CurrentAudioTime = drc->AudioRecStartTime;
        }
        const double d = Seconds(CurrentFrameTime) - Seconds(CurrentAudioTime);
        std::printf("AM : Timestamp Video=[%10.03f] Audio=[%10.03f] Diff=[%2.03f]\n", Seconds(CurrentFrameTime),
                    Seconds(CurrentAudioTime), d);
        nAdjustAudio = d > 0.1 ? 3 : (d < -0.1 ? -3 : 0);
        if (nAdjustAudio != 0) std::printf("AM : Adjust audio data %d [packet]\n", nAdjustAudio);

        if (drc->gsens_enable != 0) {
            const double dg = Seconds(CurrentFrameTime) - Seconds(CurrentGssTime);
            LogGssTimestamp("");
            nAdjustGss = dg >= 0.005 ? 1 : -1;
        }

        drc->MuxReady = 1;
        if (Interleave(first_file, LastPTS, g) && !write_failed) EndOfFile();
        return CloseFile(name, first_file);
    }

    void UnmountAfterSupplyLoss() {
        BoardSync();
        BoardChdirRoot();
        if (BoardUnmount("/mnt/mmc0_p1") == 0) std::printf("AM : Unmount SD done\n");
        else std::printf("AM : Error :: Can not Unmount SD !!\n");
        if (BoardUnmount("/mnt/mmc0_p2") == 0) std::printf("AM : Unmount SD[Partition 2] done\n");
        else std::printf("AM : Error :: Can not Unmount SD [Partition 2]!!\n");
        struct timeval now = {};
        BoardWallClock(&now);
        const time_t secs = now.tv_sec;
        struct tm lt = {};
        localtime_r(&secs, &lt);
        std::printf("AM : SD CARD UMOUNT COMPLETED ! (Detect PWR_DET=OFF) [%04d/%02d/%02d %02d:%02d:%02d:%03d]\n",
                    lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                    static_cast<int>(now.tv_usec / 1000));
        if (CheckSD(2) != 0) {
            std::printf("AM : Umount microSD\n");
            if (BoardUnmount("/mnt/mmc1_p1") == 0) std::printf("AM : Unmount microSD done\n");
            else std::printf("AM : Error :: Can not Unmount microSD !!\n");
        }
        drc->PWR_OFF_READY = 1;
    }
    void Run() {
        pthread_setname_np(pthread_self(), "AM");
        std::printf("AM : ASF Mux       Thread Start [ppid=%d tid=%ld] ###\n", static_cast<int>(::getpid()),
                    static_cast<long>(::syscall(SYS_gettid)));

        IDLen = FormatIdentityRecord(IDBuf, sizeof IDBuf, drc->id1, drc->id2, drc->id3, drc->id4);
        drc->EventActive = 0;
        nTotalAmountAudioPackets = 0;
        nCurrentVideoIdealFrameNum = 0;
        nAdjustAudio = 0;
        nAdjustGss = 0;
        CurrentFrameTime = CurrentAudioTime = CurrentGssTime = {};
        gpsbuf = gps_buffer{};
        std::snprintf(gpsbuf.text, sizeof gpsbuf.text, "%s", kGpsPlaceholderText);
        gss_dead_logged = false;
        gss_dry = false;
        last_video_key = 1;
        pContext = nullptr;
        RecMode = codec_config->recmode;
        run_bps = __atomic_load_n(&codec_config->bps, __ATOMIC_RELAXED);
        __atomic_load(&codec_config->enc_fps, &run_fps, __ATOMIC_RELAXED);
        const uint32_t gop = __atomic_load_n(&codec_config->gop, __ATOMIC_RELAXED);
        run_gop = gop > 1 ? gop : 1;
        run_vfmt = __atomic_load_n(&codec_config->vfmt, __ATOMIC_RELAXED);

        std::snprintf(index_path, sizeof index_path, kIndexFilePathFormat, kIndexMount);
        SaveIndexFile(index_path, "START");

        FillInitStruct();
        std::memset(gsens_char, 0, sizeof gsens_char);
        gsens_len = 0;
        ContinuouesEncoding = 0;

        const int vbs_needed = run_bps * 1000 / 40;
        while (!CloseRequested()) {
            if (drc->CaptureStart != 0 && DR_GetRingBufferReadAvailable(&drc->abs_buf) >= 1000 &&
                DR_GetRingBufferReadAvailable(&drc->vbs_buf) >= vbs_needed) {
                break;
            }
            dr_taskwait(60000);
        }

        audio_data_packet = 0;
        Running = sdcinfo != nullptr ? 1 : 0;
        bool first_file = true;
        while (Running != 0 && !CloseRequested()) {
            if (!RecordOneFile(first_file)) break;
            first_file = false;
        }

        std::printf("AM : Debug :: EXIT_LOOP\n");
        if (pContext != nullptr) {
            ASF_Mux_Close(pContext);
            pContext = nullptr;
        }
        std::printf("AM : Debug :: Close Mux Proc\n");
        std::printf("AM : ####### Encoding reaches to endpoint ! [%d]\n", nFrameCount);
        SaveIndexFile(index_path, "END");
        std::printf("AM : SaveIndexFile() done !\n");
        if (drc->PWR_DET_State == 0) UnmountAfterSupplyLoss();

        drc->REQ_CLOSE = 1;
        while (!CloseRequested()) dr_taskwait(1000000);
        std::printf("AM : ASF Multiplex Thread End\n");
        std::fflush(stdout);
        drc->AM_ALIVE = 0;
    }
};

}  // namespace

void CustomMalloc(void** ppAddr, size_t szLength, ASF_MUX_MALLOC_REASON reason) {
    (void)reason;
    *ppAddr = std::malloc(szLength);
}

void* AsfMuxThread(void* arg) {
    auto state = std::make_unique<MuxState>(static_cast<dr_common_t*>(arg));
    state->Run();
    return nullptr;
}
