#include "kavri_app.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "asf_demux_thread.h"
#include "board_card.h"
#include "board_power.h"
#include "board_shell.h"
#include "card_events.h"
#include "card_path.h"
#include "control_seams.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_ringbuf.h"
#include "dr_runctl.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "dr_hostcmd.h"
#include "main_loop.h"
#include "mem_msg_que.h"
#include "param_ini.h"

// The source unit that this file's system-log entries name.
constexpr const char* kLogSource = "kavri_app";

const ControlRing kControlRings[kControlRingCount] = {
    {&dr_common_t::rv_buf, 4 << 20},    {&dr_common_t::vbs_buf, 4 << 20},
    {&dr_common_t::ra_buf, 512 << 10},  {&dr_common_t::abs_buf, 64 << 10},
    {&dr_common_t::pts_buf, 4 << 10},   {&dr_common_t::dv_buf, 2 << 20},
    {&dr_common_t::fnum_buf, 512},      {&dr_common_t::vinfo_buf, 16 << 10},
    {&dr_common_t::ainfo_buf, 4 << 10}, {&dr_common_t::tvbs_buf, 4 << 20},
    {&dr_common_t::tabs_buf, 64 << 10}, {&dr_common_t::tpts_buf, 4 << 10},
    {&dr_common_t::rmc_buf, 2 << 10},   {&dr_common_t::gsens_buf, 8 << 10},
};

namespace {

using mainunit::App;
using mainunit::CommandLine;

constexpr int kVersion[4] = {2, 2, 1, 3};
constexpr const char* kSdMount1 = "/mnt/mmc0_p1";
constexpr const char* kSdMount2 = "/mnt/mmc0_p2";
constexpr const char* kMicroSdMount = "/mnt/mmc1_p1";
constexpr long kOneSecond = 1000000;
// Card events taken at most while starting.
constexpr int kMaxStartUpEvents = 64;

// How the process leaves.
enum class ExitKind { kNormal, kBadArgument };

CommandLine ParseCommandLine(int argc, char** argv) {
    uint32_t word[5] = {0, 0, 0, 0, 0};
    for (int i = 1; i < argc && i <= 5; ++i) {
        word[i - 1] = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 16));
    }
    CommandLine cl;
    cl.down_qid = static_cast<int>(word[0]);
    cl.up_qid = static_cast<int>(word[1]);
    cl.pass1 = static_cast<int>(word[2]);
    cl.pass2 = static_cast<int>(word[3]);
    cl.ini_flag = static_cast<int>(word[4]);
    cl.bad_queue_id = word[0] == 0xFFFFFFFFu || word[1] == 0xFFFFFFFFu || word[3] == 0xFFFFFFFFu;
    // Without both host queue ids the host channel stays off: queue id 0 belongs to whoever
    // made the system's first queue.
    if (argc < 3) cl.down_qid = cl.up_qid = kNoHostQueue;
    return cl;
}

void PrintHashLine(int count) {
    std::printf("%s\n", std::string(static_cast<size_t>(count), '#').c_str());
}

[[noreturn]] void FatalAllocation(const char* file, int line, const char* function,
                                  const char* text, int number) {
    DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", file, function, line, 1);
    std::printf("%s:%d：%s\n", file, line, function);
    std::printf(text, number);
    SetLED_ERROR(0);
}

void VersionCommand(char* out, size_t size) {
    std::snprintf(out, size, "echo KAVRI_VERSION=%02d.%02d.%02d.%02d > %s/KavriVer.ini ",
                  kVersion[0], kVersion[1], kVersion[2], kVersion[3], kSdMount1);
}

// ---- Card passes of start-up ------------------------------------------------------------

// Reads the card's capacity and recordings and marks a full card. false (after the message)
// when the card is not there; `verinfo` receives the version command.
bool ReadCardSummary(App& app, char (&verinfo)[256]) {
    dr_common_t* const drc = app.drc;
    if (GetSDCap(kSdMount1, &app.sdcinfo) < 0) {
        app.sdcinfo.index = -1;
        std::printf("Kavri : SD CARD IS NOT FOUND !\n");
        return false;
    }
    VersionCommand(verinfo, sizeof verinfo);
    GetFileList(kSdMount1, &app.sdcinfo, verinfo);
    const uint8_t full = isSD_Full() != 0 ? 1 : 0;
    drc->SDErrorState = full;
    drc->SD_Full = full;
    return true;
}

// First card pass. false when the ignition went off and the exit path must follow.
bool FirstCardPass(App& app) {
    dr_common_t* const drc = app.drc;
    const int sd = CheckSD(1);
    if (sd != 1) {
        if (sd == 0) {
            std::printf("Kavri : SD card is read only\n");
            DispMenu(&app.NoCardDisp);
        } else {
            std::printf("Kavri : Can not find SD card\n");
        }
        return true;
    }
    std::printf("Kavri : Found SD Card in mount list\n");
    if (app.sdcinfo.index == 1) {
        std::printf("Kavri : SD Info and Index Info Already Exist.\n");
        return true;
    }
    if (drc->ACC_IN_State == 0) {
        app.ExitByACC = 1;
        return false;
    }
    const int result = CheckCardAndSettings(app, true);
    char verinfo[256];
    switch (result & 3) {
        case 1:
            app.sdcinfo.index = -1;
            std::printf("Kavri : SD CARD Error! (before set parameters)\n");
            drc->SDErrorState = 1;
            drc->SD_Full = 1;
            SetAppState(drc, STATE_NOSD);
            return true;
        case 2:
            std::printf("Kavri : Formatting SD CARD!\n");
            SetLED_Format();
            BoardRun({kFormatScript});
            ReadCardSummary(app, verinfo);
            return true;
        default:
            ReadCardSummary(app, verinfo);
            return true;
    }
}

// Second card pass, when the first left no usable card. false when the ignition went off.
bool SecondCardPass(App& app) {
    dr_common_t* const drc = app.drc;
    const int sd = CheckSD(1);
    if (sd == 0 || sd < 0) {
        if (sd == 0) {
            std::printf("Kavri :: DEBUG CheckSD(1) returns 0 sdcinfo.index=%d [Read Only]\n",
                        app.sdcinfo.index);
            drc->SD_Full = 1;
            drc->SDErrorState = 1;
        } else {
            std::printf("Kavri :: DEBUG CheckSD(1) returns %d sdcinfo.index=%d [No SD]\n", sd,
                        app.sdcinfo.index);
        }
        SetAppState(drc, STATE_NOSD);
        DispMenu(&app.NoCardDisp);
        DR_SysLog(0, "SD memory card is not found.", kLogSource, __func__, __LINE__, 0);
        return true;
    }
    std::printf("Kavri :: DEBUG else CheckSD(1) sdcinfo.index=%d\n", app.sdcinfo.index);
    const DrState state = drc->AppState;
    if (state != STATE_INIT && state != STATE_NOSD) return true;
    if (poll_event(0) < 0) {
        std::printf("Kavri :: DEBUG poll_event(0) returns < 0 \n");
        SetAppState(drc, STATE_NOSD);
        return true;
    }
    SetAppState(drc, STATE_IDLE);
    if (app.sdcinfo.index == 1) return true;
    if (drc->ACC_IN_State == 0) {
        app.ExitByACC = 1;
        return false;
    }
    char verinfo[256];
    if (!ReadCardSummary(app, verinfo)) return true;
    std::printf("KavriVer:%s\n", verinfo);
    WriteVersionFile(kSdMount1);
    std::printf("\n");
    return true;
}

// ---- Settings ---------------------------------------------------------------------------

// The settings record from the EEPROM (or its fallback values), the settings file when the
// command line asks for it, and the values derived from the record.
void LoadEepromSettings(App& app) {
    dr_common_t* const drc = app.drc;
    Settings& settings = app.settings;
    Eep_data& eepd = settings.eepd;
    std::printf("##### Set parameters from eeprom\n");
    if (load_eeprom_param(settings, &eepd) != 0) {
        drc->HW_Error = 1;
        std::printf("Error : Can't open EEPROM device for read\n");
        std::printf("Kavri : Use default parameters :: Please check EEPROM !!\n");
        SetFallbackEepParam(&eepd);
    } else {
        std::printf("Load EEPROM\n");
        if (app.cl.ini_flag == 1) {
            if (SetupIniChk(settings, kSetupIniPath, &eepd) == -1) {
                std::printf("Error : Can't open INI file [%s]\n", kSetupIniPath);
            }
        } else {
            std::printf("Use Params from EEPROM :: argv[5] is %d\n", app.cl.ini_flag);
        }
        settings.EepROM_OK = 1;
    }
    DeriveCodecConfig(&eepd, app.codec_config, drc);
    drc->VideoOnlyMode = 1;
    ApplyCameraMode(settings, drc);
}

// The record carries the version of the application that last ran; a new version is stored.
void StampVersion(App& app) {
    const uint32_t current = (static_cast<uint32_t>(kVersion[0]) << 24) |
                             (static_cast<uint32_t>(kVersion[1]) << 16) |
                             (static_cast<uint32_t>(kVersion[2]) << 8) |
                             static_cast<uint32_t>(kVersion[3]);
    Eep_data& eepd = app.settings.eepd;
    if (eepd.app_version == current) return;
    std::printf("Kavri : Debug :: eepd.app_version[0x%08x] nCurrentAppVersion[0x%08x]\n",
                eepd.app_version, current);
    std::printf("Kavri : Debug :: bit rate before saving [%d]\n", eepd.vrate);
    const int saved = SetEepParam(app.settings, &eepd, app.codec_config, app.drc);
    if (saved == 0) {
        std::printf("Kavri : AppVersion in EEPROM is updated [%s]\n", app.VersionInfoStr);
    } else {
        std::printf("Kavri : Error :: AppVersion in EEPROM could not be updated [%d]\n", saved);
    }
    std::printf("Kavri : Debug :: bit rate after saving [%d]\n", eepd.vrate);
}

// ---- Records, rings, queues, text sessions ------------------------------------------------

void InitRecord(App& app) {
    dr_common_t* const drc = app.drc;
    drc->transcode_3gp_path[0] = '\0';
    drc->transcode_fullpath3gp_fname[0] = '\0';
    app.sdcinfo.NumOfFiles = 0;
    app.sdcinfo.EventFiles = 0;
    app.micro_sdcinfo.diskspace = 0;
    app.micro_sdcinfo.availablesize = 0;
    app.micro_sdcinfo.path_name[0] = '\0';
    app.mediainfo.bitrate = 0;
    app.mediainfo.duration = 0;
    drc->asfinfo = &app.mediainfo;
    drc->pCodecCfg = app.codec_config;
    drc->sdinfo = &app.sdcinfo;
    drc->micro_sdinfo = &app.micro_sdcinfo;
    app.sdcinfo.index = -1;
    drc->TargetHW = 1;
    drc->PWR_OFF_READY = 0;
    drc->GPSReceiveError = 0;
    drc->GSensorError = 0;
    drc->SD_Full = 0;
    drc->microSD_Full = 0;
    drc->SDErrorState = 0;
    drc->MuxReady = 0;
    drc->FatalError = 0;
    drc->RestartRec = 0;
    drc->HW_Error = 0;
}

// The queue ids of the control record, in the order of their key folders.
constexpr int dr_common_t::*kQueueIds[6] = {&dr_common_t::APP_QID, &dr_common_t::CM_QID,
                                             &dr_common_t::VC_QID,  &dr_common_t::VE_QID,
                                             &dr_common_t::AD_QID,  &dr_common_t::VD_QID};

void CreateRings(App& app) {
    for (int i = 0; i < kControlRingCount; ++i) {
        DrRingBuffer* ring = &(app.drc->*kControlRings[i].ring);
        if (DR_InitRingBuffer(ring, kControlRings[i].size) != 0) {
            FatalAllocation(kLogSource, __LINE__, __func__,
                            "KAVri Error : Failed to init ring bufer [%d]\n", i);
        }
        DR_FlushRingBuffer(ring);
    }
}

void FreeRings(App& app) {
    for (const ControlRing& r : kControlRings) DR_FreeRingBuffer(&(app.drc->*r.ring));
}

void CreateQueues(App& app) {
    for (int i = 0; i < 6; ++i) {
        const int qid = g_MSG_Create(kMsgQueKeyPaths[i]);
        if (qid < 0) {
            DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", kLogSource, __func__, __LINE__, 1);
            std::printf("Process: Error: failed to create or get MsgQue%d [%d]\n", i + 1, __LINE__);
            SetLED_ERROR(0);
        }
        app.drc->*kQueueIds[i] = qid;
        app.queue_made[i] = true;
        MSG_Clear(qid);
    }
    app.queues_made = true;
}

void DeleteQueues(App& app) {
    app.queues_made = false;
    for (int i = 0; i < 6; ++i) {
        if (app.queue_made[i]) g_MSG_Delete(app.drc->*kQueueIds[i]);
        app.queue_made[i] = false;
    }
}

void MakeKeyFolders() {
    for (const char* path : kMsgQueKeyPaths) {
        const int rc = g_MSG_MakeKeyDir(path);
        if (rc != 0) std::printf("Kavri : Error : key folder %s refused [%d]\n", path, rc);
    }
    const int rc = g_MSG_MakeKeyDir(kPrintQueKeyPath);
    if (rc != 0) std::printf("Kavri : Error : key folder %s refused [%d]\n", kPrintQueKeyPath, rc);
}

// The text burn-in sessions: caption (VGA and QVGA), time right and left, camera number.
struct TextSession {
    osd_session* dr_common_t::*session;
    font_type* dr_common_t::*font;
    int w, h, x, y;
};
constexpr TextSession kTextSessions[5] = {
    {&dr_common_t::osd_caption, &dr_common_t::font_caption, 640, 480, 160, 440},
    {&dr_common_t::osd_qvga_caption, &dr_common_t::font_qvga_caption, 320, 240, 40, 220},
    {&dr_common_t::osd_time_right, &dr_common_t::font_time_right, 640, 480, 365, 5},
    {&dr_common_t::osd_time_left, &dr_common_t::font_time_left, 640, 480, 45, 5},
    {&dr_common_t::osd_camno, &dr_common_t::font_camno, 640, 480, 300, 220},
};

void OpenTextSessions(App& app) {
    dr_common_t* const drc = app.drc;
    for (const TextSession& s : kTextSessions) {
        osd_session*& session = drc->*s.session;
        font_type*& font = drc->*s.font;
        session = osd_init(s.w, s.h, s.x, s.y);
        font = font_init(7);
        if (session != nullptr && font != nullptr) osd_install_font(session, font);
    }
}

void CloseTextSessions(App& app) {
    for (int i = 0; i < 5; ++i) {
        osd_session*& session = app.drc->*kTextSessions[i].session;
        if (session != nullptr) osd_deinit(session);
        session = nullptr;
        if (i == 1) dr_usleep(kOneSecond);
    }
}

// ---- Exit paths -------------------------------------------------------------------------

// The card daemon's unmounts of the first partition and the microSD, as both exit paths do.
void UnmountCards() {
    if (CheckSD(1) != 0) {
        std::printf("Kavri : Umount SD\n");
        if (BoardUnmount(kSdMount1) == 0) std::printf("Kavri : Unmount SD done\n");
        else std::printf("Kavri : Error :: Can not Unmount SD !!\n");
        if (BoardUnmount(kSdMount2) == 0) std::printf("Kavri : Unmount SD[Partition 2] done\n");
        else std::printf("Kavri : Error :: Can not Unmount SD [Partition 2]!!\n");
    }
    if (CheckSD(2) != 0) {
        std::printf("Kavri : Umount microSD\n");
        if (BoardUnmount(kMicroSdMount) == 0) std::printf("Kavri : Unmount microSD done\n");
        else std::printf("Kavri : Error :: Can not Unmount microSD !!\n");
    }
}

void SyncAndLeaveCards() {
    BoardSync();
    BoardSync();
    BoardSync();
    BoardChdirRoot();
    UnmountCards();
}

// The reset command, written straight to the power driver.
void ResetBoard() {
    std::printf("Kavri : Reset System (set 2 -> power)\n");
    const int fd = BoardOpenPowerCommands();
    if (fd < 0) {
        std::printf("Kavri : Can not open /proc/driver/power\n");
        DR_SysLog(DR_ERR_FAILURE, "Failure of opening the file.", kLogSource, __func__, __LINE__, 1);
        return;
    }
    const ssize_t n = ::write(fd, "2\n", 2);
    (void)n;
    ::close(fd);
}

void WaitForRunEnd(App& app) {
    dr_common_t* const drc = app.drc;
    if (drc->CM_ALIVE == 0) return;
    drc->REQ_CLOSE = 1;
    while (drc->CM_ALIVE != 0) dr_usleep(kOneSecond);
}

// Waits a bounded time for a thread that was asked to end; false when it still runs.
bool WaitForThreadEnd(const dr_flag_t& alive) {
    for (int i = 0; i < 50 && alive != 0; ++i) dr_usleep(100000);
    return alive == 0;
}

// After a supply loss: the cards left safe, the supply's grace time, then the power goes.
[[noreturn]] void PowerDownAfterSupplyLoss(App& app) {
    dr_common_t* const drc = app.drc;
    if (drc->PWR_OFF_READY == 0) SyncAndLeaveCards();
    const int seconds = drc->PowerRstTimer;
    std::printf("Exit by detect PWR_DET off after %d[sec] later.\n", seconds);
    GetElapsedTime(1);
    while (GetElapsedTime(0) < seconds) dr_usleep(500000);
    std::printf("System shutdown now !\n");
    PowerControl(0);
    ResetBoard();
    for (;;) dr_usleep(100000);  // until the supply drops
}

// The ignition path: cards unmounted, power latch released. A bad queue id on the command
// line only ends Kavri: the cards stay mounted and the latch holds, so that a host that named a
// wrong queue cannot switch the board off.
void LeaveCardsAndPower(App& app, ExitKind kind) {
    if (app.ExitByACC != 0) {
        std::printf("Kavri : Umount SD and PWR_CNT->0\n");
        SyncAndLeaveCards();
        std::printf("System shutdown now !\n");
        PowerControl(0);
        ResetBoard();
    } else if (kind == ExitKind::kBadArgument) {
        SetLEDS(LED_OFF, LED_OFF);
    }
}

// Releases what start-up made. Nothing that reads the records may run once they are freed:
// the tick, the key and power threads, the GPS and G-sensor receivers.
void ReleaseRecords(App& app) {
    SetCardEventHandler(nullptr);
    DeleteQueues(app);
    KeyPowerDetach(app.keys);
    DR_SetPowerDownProbe(nullptr);
    const bool receivers_ended = WaitForThreadEnd(app.drc->GPS_ALIVE) && WaitForThreadEnd(app.drc->GSS_ALIVE);
    if (receivers_ended) {
        app.drc->pCodecCfg = nullptr;
        delete app.codec_config;
        app.codec_config = nullptr;
        FreeRings(app);
    }

    if (app.event_mutex_made) pthread_mutex_destroy(&app.drc->event_mutex);
    app.event_mutex_made = false;
    DeleteAllIndex();
    ClearClock();
    OSDClose();
    CloseTextSessions(app);
    std::printf("Kavri : OSD DEINIT DONE ! \n");

    if (receivers_ended) {
        delete app.drc;
        app.drc = nullptr;
    } else {
        std::printf("Kavri : a receiver thread is still alive; the control record is kept\n");
    }
}

// The exit paths. Returns the exit status (the supply path never returns).
int ExitPath(App& app, ExitKind kind) {
    dr_common_t* const drc = app.drc;
    drc->REQ_GPS_CLOSE = 1;
    drc->REQ_GSS_CLOSE = 1;
    WaitForRunEnd(app);
    if (app.ExitByPWR_DET != 0) PowerDownAfterSupplyLoss(app);
    LeaveCardsAndPower(app, kind);

    SetAppState(drc, STATE_IDLE);
    WaitForRunEnd(app);
    SetAppState(drc, STATE_CLOSE);
    ReleaseRecords(app);

    PrintHashLine(52);
    std::printf("### Brekka Drive Recorder Application End        ###\n");
    PrintHashLine(52);
    return kind == ExitKind::kBadArgument ? 1 : 0;
}

// ---- Start-up steps -----------------------------------------------------------------------

// How a start-up step leaves: on to the next, or the exit path now.
enum class Start { kGoOn, kExit, kBadArgument };

Start Greet(App& app) {
    std::printf("Let's hold out today. ENJOY DRIVE ＼(^o^)／ RECORDER !\n");
    app.first_time_transcode = 1;
    app.keys.nCheckPollEvent = 0;
    app.keys.nCheckGSSEvent = 0;
    GetSystemInfo(app.SystemInfoStr, app.SystemReleaseInfoStr);
    std::printf("Kavri : System :: %s\n", app.SystemInfoStr);
    std::printf("Kavri : Release:: %s\n", app.SystemReleaseInfoStr);
    std::snprintf(app.VersionInfoStr, sizeof app.VersionInfoStr, "%d.%d.%d.%d", kVersion[0],
                  kVersion[1], kVersion[2], kVersion[3]);
    std::printf("Kavri : Current Application Version is %s\n", app.VersionInfoStr);
    VersionCommand(app.VersionCommand, sizeof app.VersionCommand);
    return Start::kGoOn;
}

// LEDs on, power latched, the two records allocated; the settings select the camera through run
// control.
Start PowerUpAndAllocate(App& app) {
    app.ExitByACC = 0;
    app.ExitByPWR_DET = 0;
    SetLEDS(LED_ON, LED_ON);
    PowerControl(1);

    app.codec_config = new (std::nothrow) codec_config_t{};
    app.drc = new (std::nothrow) dr_common_t{};
    if (app.codec_config == nullptr || app.drc == nullptr) {
        FatalAllocation(kLogSource, __LINE__, __func__, "Fatal Error : Failed to malloc [%d]\n", __LINE__);
    }
    SetAppState(app.drc, STATE_INIT);
    app.settings.set_camera_mode = SetCameraMode;
    app.keys.record = app.drc;
    DR_SetPowerDownProbe(mainunit::RunningAppSupplyLost);
    return Start::kGoOn;
}

Start ShowStartScreen(App& app) {
    std::printf("OSD INIT\n");
    OSDInit();
    std::printf("Kavri : System :: %s\n", app.SystemInfoStr);
    std::printf("Kavri : Release:: %s\n", app.SystemReleaseInfoStr);
    std::snprintf(app.Title1, sizeof app.Title1, "%sTarvik", std::string(17, ' ').c_str());
    std::snprintf(app.Title2, sizeof app.Title2, "      Drive Recorder Application");
    std::snprintf(app.VersionInfoDisp, sizeof app.VersionInfoDisp, "               (%s)",
                  app.VersionInfoStr);
    std::snprintf(app.CompanyInfoDisp, sizeof app.CompanyInfoDisp, "        Brekka Co.LTD.");
    app.InitDispInfo = {0, app.Title1, app.Title2, app.SystemInfoStr, app.SystemReleaseInfoStr,
                        nullptr, app.VersionInfoDisp, app.CompanyInfoDisp};
    DispMenu(&app.InitDispInfo);
    time_t now = std::time(nullptr);
    DispClock(&now);
    return Start::kGoOn;
}

// The tick, the key and power threads, the ports and the camera inputs.
Start StartInputs(App& app) {
    app.keys.BtnREC = 0;
    app.keys.BtnSTOP = 0;
    app.keys.BtnUP = 0;
    app.keys.BtnDOWN = 0;
    app.keys.BtnSEL = 0;
    std::printf("Exec Timer Handler\n");
    StartTick(app.keys);
    std::printf("Exec Key Event Handler\n");
    StartInputThread(KeyEventHandler, app.keys);
    app.drc->PWR_DET_State = 1;
    std::printf("Exec Power Event Handler\n");
    StartInputThread(PowerEventHandler, app.keys);

    std::printf("Get Port Stat\n");
    GetPortStat(app.keys, 1);
    CheckVideoInput();
    MakeKeyFolders();
    InitRecord(app);
    return Start::kGoOn;
}

// Ignition and supply as the ports report them now.
Start CheckPowerInputs(App& app) {
    dr_common_t* const drc = app.drc;
    drc->ACC_IN_State = app.keys.CurrentACCState.load();
    if (app.keys.CurrentACCState == 0) {
        app.ExitByACC = 1;
        return Start::kExit;
    }
    std::printf("Kavri : Debug : CurrentPWR_DETState = %d\n", app.keys.CurrentPWR_DETState.load());
    drc->PWR_DET_State = app.keys.CurrentPWR_DETState.load();
    if (app.keys.CurrentPWR_DETState == 0) {
        app.ExitByPWR_DET = 1;
        return Start::kExit;
    }
    drc->RsvParam_1 = 1;
    return Start::kGoOn;
}

Start PrepareRecord(App& app) {
    dr_common_t* const drc = app.drc;
    CreateRings(app);
    CreateQueues(app);
    pthread_mutex_init(&drc->event_mutex, nullptr);
    app.event_mutex_made = true;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
        const size_t n = std::min(std::strlen(cwd), sizeof drc->application_path_name - 1);
        std::memcpy(drc->application_path_name, cwd, n);
        drc->application_path_name[n] = '\0';
    }
    drc->MobileInfo = UNKNOWN;
    dr_usleep(kOneSecond);
    return Start::kGoOn;
}

// The microSD, and the card daemon's events queued so far; any "nothing" or "unavailable"
// answer ends them.
Start TakeQueuedCardEvents(App& app) {
    dr_common_t* const drc = app.drc;
    if (CheckSD(2) == 1) {
        app.skip_microSD_event = 1;
        app.microSD_State = 0;
        std::printf("Kavri : #### FOUND microSD during INIT sequence\n");
    }
    std::printf("Kavri : Debug :: Poll Event in Init Sequence\n");
    drc->SD_Full = 0;
    drc->SDErrorState = 0;
    app.print_error_state = 1;
    ForgetSdCard(app);
    SetCardEventHandler(ApplyCardEvent);
    // Until the queue is empty (-1) or not there at all (-2); an event refused on its own
    // (a microSD while starting) does not end the drain. A daemon that never stops sending
    // cannot hold the start-up for ever.
    for (int n = 0; n < kMaxStartUpEvents; ++n) {
        const int rc = poll_event(0);
        if (rc == -1 || rc == -ENOENT) break;
        std::printf("Kavri : polling event[%d]\n", n);
    }
    return Start::kGoOn;
}

Start DetectCamera(App& app) {
    dr_common_t* const drc = app.drc;
    if (CheckVideoInputMode() != 0) {
        std::printf("Kavri : Found CMOS Image Sensor\n");
        drc->VIN_MODE = 1;
    } else {
        std::printf("Kavri : Found Video Decoder\n");
        drc->VIN_MODE = 0;
    }
    return Start::kGoOn;
}

Start CheckCard(App& app) {
    dr_common_t* const drc = app.drc;
    if (!FirstCardPass(app)) return Start::kExit;
    if (drc->ACC_IN_State == 0) {
        app.ExitByACC = 1;
        return Start::kExit;
    }
    drc->TranscodeRequest = 0;
    return Start::kGoOn;
}

// The settings record, the version stamp and the banner.
Start LoadSettings(App& app) {
    if (app.settings.EepROM_OK == 1) {
        // The settings file was applied during the card pass, which derived everything.
        std::printf("##### EepROM_OK is 1\n");
    } else {
        LoadEepromSettings(app);
    }
    StampVersion(app);
    PrintHashLine(55);
    std::printf("### Brekka Drive Recorder Application Ver %s    \n", app.VersionInfoStr);
    PrintHashLine(55);
    if (app.cl.bad_queue_id) {
        std::printf("Kavri : Error: Application can not get MasgQue ID\n");
        return Start::kBadArgument;
    }
    return Start::kGoOn;
}

// The start screen stays 3 s; then IDLE with a usable card, else the second card pass.
Start EnterFirstState(App& app) {
    for (int i = 0; i < 3; ++i) dr_usleep(kOneSecond);
    ClearMenu();
    std::printf("OSD_CLOSE\n");
    if (app.sdcinfo.index < 0) {
        if (!SecondCardPass(app)) return Start::kExit;
    } else {
        SetAppState(app.drc, STATE_IDLE);
    }
    return Start::kGoOn;
}

// Automatic recording, the receivers, the LEDs off and the text sessions.
Start StartReceivers(App& app) {
    app.AutoRecodeEnable = app.drc->auto_rec == 0 ? 1 : 0;
    std::printf("#### DEBUG drc->auto_rec=%d AutoRecodeEnable=%d\n", app.drc->auto_rec.load(),
                app.AutoRecodeEnable);
    if (app.drc->VIN_MODE == 1 && (app.drc->gps_enable != 0 || app.drc->gsens_enable != 0)) {
        std::printf("Kavri : The system is not support GPS/GSensor\n");
        app.drc->gps_enable = 0;
        app.drc->gsens_enable = 0;
    }
    if (app.drc->gps_enable != 0) {
        app.drc->REQ_GPS_CLOSE = 0;
        app.drc->GPS_ALIVE = 1;
        app.drc->GPSWriteRmcData = 0;
        std::printf("Kavri : Exec GPS Receiver\n");
        if (StartDetachedThread(GpsReceiveThread, app.drc) != 0) app.drc->GPS_ALIVE = 0;
    }
    app.skip_microSD_event = 0;
    SetLEDS(LED_OFF, LED_OFF);
    ShowEepParam(&app.settings.eepd);
    OpenTextSessions(app);
    return Start::kGoOn;
}

using StartStep = Start (*)(App&);

const StartStep kStartUp[] = {
    Greet,           PowerUpAndAllocate, ShowStartScreen,      StartInputs,
    CheckPowerInputs, PrepareRecord,     TakeQueuedCardEvents, DetectCamera,
    CheckCard,       LoadSettings,       EnterFirstState,      StartReceivers,
};

int Run(App& app) {
    for (const StartStep step : kStartUp) {
        switch (step(app)) {
            case Start::kGoOn:
                continue;
            case Start::kExit:
                return ExitPath(app, ExitKind::kNormal);
            case Start::kBadArgument:
                return ExitPath(app, ExitKind::kBadArgument);
        }
    }
    mainunit::MainLoop(app);
    return ExitPath(app, ExitKind::kNormal);
}

}  // namespace

void WriteVersionFile(const char* mount_point) {
    // Replaced only as a plain file of the card: a link, a FIFO or a second name a PC left
    // there is refused (and logged) as it is.
    const int fd = CardOpenFile(std::string(mount_point) + "/KavriVer.ini",
                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "KAVRI_VERSION=%02d.%02d.%02d.%02d\n",
                                kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
    if (::write(fd, line, static_cast<size_t>(n)) != n) {
        std::printf("Kavri : %s/KavriVer.ini could not be written\n", mount_point);
    }
    ::close(fd);
}

int GetSystemInfo(char* sysinfo, char* releaseinfo) {
    std::printf("GetHostInfo\n");
    struct utsname name = {};
    if (::uname(&name) != 0) std::printf("failed to uname()\n");
    std::printf("GetHostInfo OK\n");
    std::printf("%s\n", name.sysname);
    std::snprintf(sysinfo, 256, "  >>> %s %s", name.sysname, name.release);
    const char* version = std::strlen(name.version) > 11 ? name.version + 11 : "";
    std::snprintf(releaseinfo, 256, "     (%s)", version);
    return 1;
}

int KavriMain(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    App app;
    app.cl = ParseCommandLine(argc, argv);
    // The units that the card daemon's events, the host channel and the control seams call
    // find the state here.
    mainunit::SetRunningApp(&app);
    const int status = Run(app);
    mainunit::SetRunningApp(nullptr);
    return status;
}
