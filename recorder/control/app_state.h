// The main unit's state: what KavriMain owns from start-up to the exit path (App) and hands
// down to the units of the recorder control, and the application state's setter. The
// application state (`AppState` of the control record) changes only through SetAppState, which
// logs every change.
#ifndef KAVRI_APP_STATE_H
#define KAVRI_APP_STATE_H

#include "dr_common.h"
#include "dr_keypower.h"  // KeyPower, KEY_CMD
#include "osd_windows.h"  // INITDISP_DATA_t
#include "param_ini.h"    // Settings
#include "sd_func.h"      // SDC_Info_t
#include "asf_demux_thread.h"  // MediaInfo

namespace mainunit {

// The command line: five hexadecimal words.
struct CommandLine {
    int down_qid = 0;
    int up_qid = 0;
    int pass1 = 0;
    int pass2 = 0;
    int ini_flag = 0;
    bool bad_queue_id = false;
};

// What the main unit keeps from start-up to the exit path; KavriMain owns it and hands it down.
struct App {
    CommandLine cl;

    // The shared control record and the codec configuration, allocated at start-up.
    dr_common_t* drc = nullptr;
    codec_config_t* codec_config = nullptr;
    // The settings: the live settings record and what the settings code keeps with it.
    Settings settings;
    // The media information the recording reader fills during a playback or preview.
    MediaInfo mediainfo = {};

    // What the key and power threads and the tick share with the main loop.
    KeyPower keys;

    // Which exit path ends the process (ignition off, supply lost); both 0 at start.
    int ExitByACC = 0;
    int ExitByPWR_DET = 0;

    // Flags shared by the main loop, run control and the card events.
    int first_time_transcode = 1;
    int skip_microSD_event = 0;
    int microSD_State = -1;
    int print_error_state = 1;
    int AutoRecodeEnable = 0;
    // 1: the next file list opens at the newest recording.
    int SetCursolFirstTime = 1;
    // 0: the main loop shows the no-card screen at its next pass in NOSD.
    int DispNoSD_Done = 1;

    // The SD card's and the microSD's summaries.
    SDC_Info_t sdcinfo = {};
    SDC_Info_t micro_sdcinfo = {};

    // Transcoding runs started since the last microSD insertion.
    int nNumOfTranscodeFiles = 0;
    // The video system the camera driver reports: 0 NTSC, 1 PAL, -1 other.
    int VideoSystem = -1;
    // File number of the selected recording of the file list, -1 when none.
    int FileListSel = -1;

    // Texts of the start screen.
    char VersionInfoStr[16] = {};
    char SystemInfoStr[256] = {};
    char SystemReleaseInfoStr[256] = {};
    char Title1[128] = {};
    char Title2[128] = {};
    char VersionInfoDisp[128] = {};
    char CompanyInfoDisp[128] = {};
    // The shell text of the version file that card preparation writes.
    char VersionCommand[256] = {};
    INITDISP_DATA_t InitDispInfo = {};
    INITDISP_DATA_t NoCardDisp = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    INITDISP_DATA_t ConvertingDisp = {3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    // What start-up made, so that every exit path releases exactly that. queues_made: all six
    // queues of the control record exist.
    bool queue_made[6] = {};
    bool queues_made = false;
    bool event_mutex_made = false;

    // What the main loop carries from pass to pass.
    int keep_running = 1;
    int power_off_delay = 1;  // cleared by STOP during the recording-stop wait
    KEY_CMD CurCMD = NULL_CMD;
    int hold_timer = 1;  // 1: the next key combination starts the hold timer
};

// The App of the running recorder, for the units that the card daemon's events, the host
// channel and the control seams call without one: KavriMain's from its start to its end (a
// test sets its own). nullptr when none runs. Main thread only.
App* RunningApp();
void SetRunningApp(App* app);
// The running App; one must run.
App& TheApp();
// The running App's control record; nullptr when none runs or it has none yet.
dr_common_t* ControlRecord();
// 1 when the running App's control record shows the supply lost (PWR_DET_State 0), else 0:
// the supply check that start-up installs for IsPowerDown. Any thread.
int RunningAppSupplyLost();

}  // namespace mainunit

// Sets the application state of `record`; a change prints "Kavri : AppState old -> new" with
// the states' short names.
void SetAppState(dr_common_t* record, DrState next);
// "init", "idle", "rec", "list", "play", "cfg", "preview", "close", "nosd", "transcode",
// "error"; "?" for any other value.
const char* AppStateName(DrState state);

#endif
