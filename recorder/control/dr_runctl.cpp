#include "dr_runctl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "asf_demux_thread.h"
#include "board_attr.h"
#include "board_card.h"
#include "board_path.h"
#include "card_path.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "index_file.h"
#include "app_state.h"
#include "control_seams.h"
#include "kavri_units.h"
#include "mem_msg_que.h"

// The source unit that this file's system-log entries name.
constexpr const char* kLogSource = "dr_runctl";

namespace {

using mainunit::App;

// The running App's control record and codec configuration (nullptr without them).
dr_common_t* Record() {
    return mainunit::ControlRecord();
}

codec_config_t* Config() {
    const App* app = mainunit::RunningApp();
    return app != nullptr ? app->codec_config : nullptr;
}

constexpr long kStopPollUs = 100000;
constexpr long kMonitorPollUs = 500000;
constexpr int kCheckStopPolls = 100;
constexpr int kMinPlayableSize = 0x20000;

void ClearInfoWindows() {
    ClearMediaInfo();
    ClearSDCInfo();
    ClearFileList();
}

int StartCodecManager() {
    dr_common_t* drc = Record();
    drc->CM_ALIVE = 1;
    const int rc = StartDetachedThread(Seams().codec_manager, drc);
    if (rc != 0) {
        std::printf("Kavri : Error :: Can not start the codec manager [%d]\n", rc);
        drc->CM_ALIVE = 0;
    }
    return rc;
}

void SetEventWord(dr_byte_t& word, uint8_t value) {
    pthread_mutex_lock(&Record()->event_mutex);
    word = value;
    pthread_mutex_unlock(&Record()->event_mutex);
}

void SetEventWord(dr_flag_t& word, int32_t value) {
    pthread_mutex_lock(&Record()->event_mutex);
    word = value;
    pthread_mutex_unlock(&Record()->event_mutex);
}

// Copies the quality set chosen by the selector switch into the codec configuration.
void SelectQualitySet() {
    KeyPower& keys = mainunit::TheApp().keys;
    GetPortStat(keys, 0);
    codec_config_t& cc = *Config();
    const int sw = keys.SelectSW.load();
    switch (sw) {
        case 2:
            std::printf("Kavri : Param Low is selected\n");
            cc.bps = cc.l_bps;
            cc.fps = cc.enc_fps = static_cast<float>(cc.l_fps);
            cc.gop = cc.l_gop;
            break;
        case 3:
            std::printf("Kavri : Param Mid is selected\n");
            cc.bps = cc.m_bps;
            cc.fps = cc.enc_fps = static_cast<float>(cc.m_fps);
            cc.gop = cc.m_gop;
            break;
        case 1:
            std::printf("Kavri : Param Heigh is selected\n");
            cc.bps = cc.h_bps;
            cc.fps = cc.enc_fps = static_cast<float>(cc.h_fps);
            cc.gop = cc.h_gop;
            break;
        default:
            std::printf("Kavri : SEL SW is unknown state [%d]\n", sw);
            break;
    }
    if (cc.bps != 0 && cc.fps != 0.0f && cc.enc_fps != 0.0f && cc.gop != 0) {
        std::printf("Kavri : SelectParam [%d kbps] [%f fps] [gop = %d]\n", cc.bps,
                    static_cast<double>(cc.fps), static_cast<int>(cc.gop));
    } else {
        cc.bps = 1024;
        cc.fps = cc.enc_fps = 15.0f;
        cc.gop = 1;
    }
}

void RecordLeds() {
    SetLEDS(LED_BLINK_REC, Record()->audio_mute != 0 ? LED_OFF : LED_BLINK_REC);
}

int StartRecording() {
    dr_common_t& drc = *Record();
    if (drc.SDErrorState != 0) {
        std::printf("Kavri : Error :: Can not start recording[%d]\n", drc.SDErrorState.load());
        return -1;
    }
    // Only a card whose summary was read can take a recording. A refused start leaves the
    // state and the LEDs as it found them (in NOSD the unit must still see the card come in).
    if (drc.sdinfo == nullptr || drc.sdinfo->index != 1) {
        std::printf("Kavri : SD CARD IS NOT FOUND !\n");
        return -1;
    }
    const DrState previous = drc.AppState;
    SetAppState(&drc, STATE_REC);
    SetLEDS(LED_ON, LED_ON);
    dr_usleep(500000);

    SetEventWord(drc.GSensorEventFlag, 0);
    drc.RestartRec = 0;
    drc.EncodeStartReady = 0;
    drc.EncodeStart = 0;
    drc.MuxReady = 0;
    SetEventWord(drc.EventFlag, 0);

    if (drc.CM_ALIVE != 0) {
        // Another run owns the media threads; the state stays what that run needs.
        SetAppState(&drc, previous);
        return -ENOENT;
    }

    SelectQualitySet();
    codec_config_t& cc = *Config();
    if (drc.TargetHW != 0) SetCameraMode(drc.CAM_MODE);
    SetCaptureFormat(cc.vfmt);

    drc.SizeOfASF = 0;
    drc.REQ_CLOSE = 0;
    drc.count = static_cast<int32_t>(static_cast<float>(cc.rectime) * cc.enc_fps);
    drc.sec = 999;
    drc.APP_MODE = APP_MODE_RECORD;
    drc.CaptureStart = 0;
    FlushRunRings(RunRings::kAllButExport);
    if (mainunit::TheApp().queues_made) MSG_Clear(drc.VE_QID);

    if (StartCodecManager() != 0) {
        SetAppState(&drc, previous);
        return -1;
    }
    drc.GPSWriteRmcData = 1;
    std::printf("Kavri : Start Recording\n");
    RecordLeds();
    return 0;
}

int StopRecording() {
    dr_common_t& drc = *Record();
    int result = 0;
    if (drc.AppState != STATE_REC) {
        std::printf("Kavri : Recording is not started\n");
    } else {
        SetLEDS(LED_BLINK_200, LED_OFF);
        std::printf("Kavri : Stop Recording\n");
        drc.GPSWriteRmcData = 0;
        if (drc.CM_ALIVE == 0) {
            std::printf("Kavri : Stop Recording [CodecManager is already stopped]\n");
            SetAppState(&drc, STATE_IDLE);
            drc.REQ_AM_CLOSE = 0;
            drc.REQ_VC_CLOSE = 0;
            drc.REQ_VE_CLOSE = 0;
            drc.REQ_AC_CLOSE = 0;
            drc.REQ_AE_CLOSE = 0;
        } else {
            drc.REQ_AM_CLOSE = 1;
            std::printf("Kavri : CM is still alive \n");
            bool unmounted = false;
            while (drc.CM_ALIVE != 0) {
                // The multiplexer unmounts the cards itself after a supply loss; when it has
                // already ended, nobody else will.
                if (!unmounted && drc.PWR_DET_State == 0 && drc.AM_ALIVE == 0) {
                    result = UnmountCardsOnPowerDown(false);
                    unmounted = true;
                }
                dr_usleep(kStopPollUs);
            }
            SetAppState(&drc, STATE_IDLE);
            std::printf("Kavri : Stop Recording[CM is finished]\n");
            drc.REQ_AM_CLOSE = 0;
            drc.REQ_CLOSE = 0;
            drc.REQ_VC_CLOSE = 0;
            drc.REQ_VE_CLOSE = 0;
            drc.REQ_AC_CLOSE = 0;
            drc.REQ_AE_CLOSE = 0;
            FlushRunRings(RunRings::kMedia);
            DrainRunQueues();
        }
        SetCaptureFormat(Config()->vfmt);
    }
    if (drc.PWR_DET_State != 0) {
        SetLEDS(LED_OFF, LED_OFF);
    } else if (drc.PWR_OFF_READY == 0) {
        SetLEDS(LED_BLINK_200, LED_OFF);
    }
    return result;
}

int StartPlayRun(int listnum, bool preview) {
    dr_common_t& drc = *Record();
    drc.MediaInfoReady = 0;
    if (listnum < 0) return -ENOENT;
    // An emptied index (a removed card, no recordings) leaves nothing selected.
    const IndexFileStr* entry = drc.sdinfo != nullptr ? drc.sdinfo->CurrentSelectedIndex : nullptr;
    if (entry == nullptr) return -ENOENT;
    char name[sizeof entry->FileName];
    std::memcpy(name, entry->FileName, sizeof name);
    name[sizeof name - 1] = '\0';
    if (CheckFileSize(name) < kMinPlayableSize) {
        std::printf("Kavri : Selected file size is too small ! [PreView/Play stopped]\n");
        return -EINTR;
    }
    std::snprintf(drc.playback_asf_name, sizeof drc.playback_asf_name, "%s", name);
    if (drc.CM_ALIVE != 0) return -ESRCH;

    ClearInfoWindows();
    drc.VideoOnlyMode = 0;
    drc.DispSize = preview ? 1 : 0;
    Config()->overlay_mode = 1;
    drc.APP_MODE = preview ? APP_MODE_PREVIEW : APP_MODE_PLAYBACK;
    drc.REQ_CLOSE = 0;
    drc.DecodeStart = 0;
    drc.PlaybackStart = 0;
    drc.CaptureStart = 0;
    FlushRunRings(RunRings::kMedia);
    if (StartCodecManager() != 0) return -1;
    std::printf(preview ? "Kavri : Start PreView [%s]\n" : "Kavri : Start Playback [%s]\n",
                drc.playback_asf_name);
    SetAppState(&drc, preview ? STATE_PREVIEW : STATE_PLAY);
    dr_usleep(1000000);
    if (drc.MediaInfoReady != 0 && drc.asfinfo != nullptr) {
        // The reader gives the duration in seconds.
        const MediaInfo& m = *drc.asfinfo;
        std::printf("KaVRI : Get Media Info Succeed\n");
        std::printf("            Video    %ld x %ld \n", static_cast<long>(m.width), static_cast<long>(m.height));
        std::printf("            Bitrate  %ld [kbps]\n", static_cast<long>(m.bitrate / 1000));
        std::printf("            Duration %ld [sec]\n", static_cast<long>(m.duration));
        std::printf("            Avg.Frame Interval %d [msec]\n", m.TimeParFrame);
    }
    return 0;
}

}  // namespace

void ApplySelectorQualitySet() {
    if (Config() != nullptr) SelectQualitySet();
}

void FlushRunRings(RunRings set) {
    if (Record() == nullptr) return;
    dr_common_t& d = *Record();
    DrRingBuffer* media[11] = {&d.rv_buf,   &d.ra_buf,   &d.vbs_buf,  &d.abs_buf,
                               &d.pts_buf,  &d.dv_buf,   &d.tvbs_buf, &d.tabs_buf,
                               &d.fnum_buf, &d.vinfo_buf, &d.ainfo_buf};
    for (DrRingBuffer* ring : media) DR_FlushRingBuffer(ring);
    if (set == RunRings::kTranscode) DR_FlushRingBuffer(&d.tpts_buf);
    if (set == RunRings::kAllButExport) {
        DR_FlushRingBuffer(&d.rmc_buf);
        DR_FlushRingBuffer(&d.gsens_buf);
    }
}

void DrainRunQueues() {
    const App* app = mainunit::RunningApp();
    if (app == nullptr || app->drc == nullptr || !app->queues_made) return;
    const dr_common_t& d = *app->drc;
    for (int qid : {d.CM_QID, d.VC_QID, d.VE_QID, d.AD_QID, d.VD_QID}) {
        MSG_Clear(qid);
    }
}

int UnmountCardsOnPowerDown(bool micro_sd) {
    BoardSync();
    BoardSync();
    BoardSync();
    BoardChdirRoot();
    int rc = BoardUnmount("/mnt/mmc0_p1");
    std::printf(rc == 0 ? "Kavri : Unmount SD done\n" : "Kavri : Error :: Can not Unmount SD !!\n");
    rc = BoardUnmount("/mnt/mmc0_p2");
    std::printf(rc == 0 ? "Kavri : Unmount SD[Partition 2] done\n"
                        : "Kavri : Error :: Can not Unmount SD [Partition 2]!!\n");
    if (micro_sd && CheckSD(2) != 0) {
        rc = BoardUnmount("/mnt/mmc1_p1");
        std::printf(rc == 0 ? "Kavri : Unmount microSD done\n"
                            : "Kavri : Error :: Can not Unmount microSD !!\n");
    }
    std::printf("Kavri : SD CARD UMOUNT COMPLETED ! (Detect PWR_DET=OFF)\n");
    DR_SysLog(0, "Detect power down during rec stop sequence", kLogSource, __func__, __LINE__, 1);
    return rc;
}

int RecordControl(int DownQID, int UpQID, int mode) {
    (void)DownQID;
    (void)UpQID;
    if (Record() == nullptr || Config() == nullptr) return -1;
    ClearInfoWindows();
    SetCaptureFormat(mainunit::TheApp().settings.VideoMode);
    return mode != 0 ? StartRecording() : StopRecording();
}

int PlaybackControl(int listnum) {
    if (Record() == nullptr || Config() == nullptr) return -1;
    return StartPlayRun(listnum, false);
}

int PreViewControl(int listnum) {
    if (Record() == nullptr || Config() == nullptr) return -1;
    return StartPlayRun(listnum, true);
}

int MonitorControl(int flag) {
    if (Record() == nullptr || Config() == nullptr) return 0;
    dr_common_t& drc = *Record();
    ClearInfoWindows();
    if (flag != 0) {
        drc.DispSize = 0;
        Config()->overlay_mode = 0;
        drc.APP_MODE = APP_MODE_MONITOR;
        drc.REQ_CLOSE = 0;
        SetCaptureFormat(0);
        if (StartCodecManager() != 0) return 0;
        std::printf("Kavri : Start Monitor\n");
        drc.MonitorStart = 1;
        SetAppState(&drc, STATE_IDLE);
        dr_usleep(1000000);
    } else {
        drc.REQ_CLOSE = 1;
        if (drc.CM_ALIVE != 0) {
            std::printf("Kavri : Wait until Thread Finishing1\n");
            while (drc.CM_ALIVE != 0) {
                drc.REQ_CLOSE = 1;
                dr_usleep(kMonitorPollUs);
            }
        }
        drc.MonitorStart = 0;
        SetAppState(&drc, STATE_IDLE);
        dr_usleep(1000000);
        std::printf("Kavri : Monitor Stopped\n");
    }
    return 0;
}

int TranscodeControl(int DownQID, int UpQID, int flag) {
    (void)DownQID;
    (void)UpQID;
    if (Record() == nullptr || Config() == nullptr) return -1;
    App& app = mainunit::TheApp();
    dr_common_t& drc = *app.drc;
    SDC_Info_t* micro = drc.micro_sdinfo;
    if (micro != nullptr && GetSDCap("/mnt/mmc1_p1", micro) >= 0 && flag != 0 &&
        micro->availablesize <= 9) {
        std::printf("Kavri : Not enough free space in the microSD card\n");
        micro->diskspace = 0;
        micro->availablesize = 0;
        std::printf("Kavri : Stop transcoding [microSD full]\n");
        app.microSD_State = -3;
        SaveTableFile(drc.MobileInfo);
        return -1;
    }
    if (drc.transcode_3gp_path[0] == '\0' &&
        Seams().get_3gp_save_path(drc.MobileInfo, drc.transcode_3gp_path) < 0) {
        std::printf("3GP : Error to get 3gp output folder\n");
        drc.microSD_Full = 1;
        app.microSD_State = -5;
    }

    if (flag != 0) {
        int event = 0;
        const int result = Seams().get_next_transcode_file(drc.MobileInfo, drc.transcode_fullpathasf_fname,
                                                "/mnt/mmc0_p1", drc.transcode_3gp_name,
                                                &app.first_time_transcode, &event, &drc.transcode_time);
        if (result == -4) {
            std::printf("Kavri : The file to be transcoded is too small -> Skip this file\n");
            drc.MonitorStart = 0;
            SetAppState(&drc, STATE_IDLE);
            app.first_time_transcode = 0;
            return result;
        }
        if (result < 0) {
            if (result == -2) {
                std::printf("Kavri : File to be transcoded is not found !\n");
                app.microSD_State = 0;
            } else if (result == -3) {
                std::printf("Kavri : Number of files in a folder of microSD is full !\n");
                app.microSD_State = -3;
            } else {
                std::printf("Kavri : GetNextTranscodeFile returns %d \n", result);
                app.microSD_State = -3;
            }
            SetAppState(&drc, STATE_IDLE);
            drc.MonitorStart = 0;
            drc.TranscodeRequest = 0;
            ClearMenu();
            SaveTableFile(drc.MobileInfo);
            return result;
        }
        app.first_time_transcode = 0;
        SetLEDS(LED_OFF, event != 0 ? LED_BLINK_200 : LED_ON);
        FlushRunRings(RunRings::kTranscode);
        DrainRunQueues();
        drc.DispSize = 0;
        Config()->overlay_mode = 0;
        drc.APP_MODE = APP_MODE_TRANSCODE;
        drc.REQ_CLOSE = 0;
        drc.TranscodeComplete = 0;
        if (StartCodecManager() != 0) return -1;
        std::printf("Kavri : Start Transcoding [%s] :: total_transcoded_files=%d\n",
                    drc.transcode_fullpathasf_fname, app.nNumOfTranscodeFiles);
        SetAppState(&drc, STATE_TRANSCODE);
        ++app.nNumOfTranscodeFiles;
        dr_usleep(1000);
        return result;
    }

    drc.RsvParam_1 = 0;
    drc.REQ_CLOSE = 1;
    if (drc.CM_ALIVE != 0) {
        std::printf("Kavri : Wait until Thread Finishing1\n");
        while (drc.CM_ALIVE != 0) {
            drc.REQ_CLOSE = 1;
            dr_usleep(kMonitorPollUs);
        }
    }
    SaveTableFile(drc.MobileInfo);
    drc.TranscodeRequest = 0;
    drc.transcode_3gp_path[0] = '\0';
    drc.transcode_fullpath3gp_fname[0] = '\0';
    drc.MonitorStart = 0;
    SetAppState(&drc, STATE_IDLE);
    ClearMenu();
    dr_usleep(1000000);
    std::printf("Kavri : Stop Transcoding\n");
    SetLEDS(LED_OFF, LED_OFF);
    drc.RsvParam_1 = 1;
    return 0;
}

int CheckThreadStop() {
    dr_common_t* drc = Record();
    if (drc == nullptr) return -1;
    std::printf("Kavri : Check Thread Stop\n");
    for (int i = 0; i < kCheckStopPolls && drc->CM_ALIVE != 0; ++i) dr_usleep(kMonitorPollUs);
    if (drc->CM_ALIVE != 0) {
        std::printf("Kavri : Check Thread Stop Exit [CM is ALIVE]\n");
        return -1;
    }
    FlushRunRings(RunRings::kMedia);
    DrainRunQueues();
    std::printf("Kavri : All Thread Stopped\n");
    SetAppState(drc, STATE_LIST);
    return 1;
}

int PlaybackStop() {
    std::printf("Kavri : Playback Stopped\n");
    if (dr_common_t* drc = Record()) drc->REQ_CLOSE = 1;
    return 0;
}

int PreViewStop() {
    std::printf("Kavri : PreView Stopped\n");
    if (dr_common_t* drc = Record()) drc->REQ_CLOSE = 1;
    return 0;
}

int SetCameraMode(int cammode) {
    dr_common_t* drc = Record();
    codec_config_t* cc = Config();
    if (drc == nullptr) return 1;
    if (drc->VIN_MODE != 0) {
        drc->CAM_MODE = 1;
        if (cc != nullptr) cc->cammode = 1;
        return 1;
    }
    char command[16];
    if (cammode == 0) {
        std::snprintf(command, sizeof command, "4:0\n");
    } else if (cammode >= 1 && cammode <= 4) {
        std::snprintf(command, sizeof command, "1:%d\n", cammode);
    } else {
        std::printf("Kavri : Error Cam Mode [%d]\n", cammode);
        return 1;
    }
    BoardWriteAttribute("/proc/driver/camera/video_mode", command);
    drc->CAM_MODE = cammode;
    if (cc != nullptr) cc->cammode = cammode;
    return 1;
}

int SetCaptureFormat(int mode) {
    codec_config_t* cc = Config();
    if (Record() == nullptr || cc == nullptr) return -1;
    cc->width = mode != 0 ? 352 : 640;
    cc->height = mode != 0 ? 288 : 480;
    mainunit::TheApp().settings.VideoMode = mode;
    cc->vfmt = mode;
    return 0;
}

int CheckVideoInputMode() {
    // A video decoder announces itself with its parameter files; without them the camera is
    // the CMOS image sensor.
    return BoardDirHasEntryWithPrefix("/proc/driver/video_decoder/1", "param") ? 0 : 1;
}

int CheckVideoInput() {
    std::string text;
    int inputs = 0;
    if (ReadBoardFile("/proc/driver/camera/maxdevices", &text) && !text.empty()) {
        inputs = text[0] - '0';
    }
    std::printf("Kavri : Found %d Video Input\n", inputs);

    int status[4] = {0, 0, 0, 0};
    if (ReadBoardFile("/proc/driver/camera/video_input_status", &text)) {
        std::sscanf(text.substr(0, 31).c_str(), "%d %d %d %d", &status[0], &status[1],
                    &status[2], &status[3]);
    }
    std::printf("Kavri : Video Input is %d %d %d %d\n", status[0], status[1], status[2], status[3]);

    text.clear();
    ReadBoardFile("/proc/driver/camera/video_format", &text);
    int system = -1;
    if (text.compare(0, 4, "NTSC") == 0) {
        system = 0;
        std::printf("Kavri : Video System is NTSC\n");
    } else if (text.compare(0, 3, "PAL") == 0) {
        system = 1;
        std::printf("Kavri : Video System is PAL\n");
    } else {
        std::printf("Kavri : Video System is INVALID\n");
    }
    if (App* app = mainunit::RunningApp()) app->VideoSystem = system;

    if (dr_common_t* drc = Record()) {
        drc->InputVideoNum = inputs >= 1 && inputs <= 4 ? inputs : 0;
        for (int i = 0; i < 4; ++i) {
            if (status[i] >= -1 && status[i] <= 1) drc->VideoInputStatus[i] = status[i];
        }
    }
    return 0;
}

int CheckFileSize(const char* fname) {
    const dr_common_t* drc = Record();
    if (drc == nullptr || drc->sdinfo == nullptr || fname == nullptr) return 0;
    const std::string name = fname;
    const std::string folder = std::string(drc->sdinfo->path_name) + "/DATA/" +
                               (name.size() >= 6 ? name.substr(4, 2) : std::string());
    const std::string path = folder + "/" + name;
    std::printf("#####  Enter CheckSDfilePath() \n");
    std::printf("#####  Enter CheckSDfilePath() %s \n", folder.c_str());
    std::printf("#####  Enter CheckSDfilePath() (%s) \n", path.c_str());
    int size = 0;
    // The recording is reached on the card without following links, and only as a plain file.
    const int fd = CardOpenFile(path, O_RDONLY);
    struct stat st;
    if (fd >= 0) {
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            size = st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);
        }
        ::close(fd);
    }
    std::printf("Debug : CheckFileSize(%s) is %d\n", name.c_str(), size);
    return size;
}
