#include "kavri_app.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include "board_card.h"
#include "board_path.h"
#include "board_power.h"
#include "board_shell.h"
#include "control_seams.h"
#include "dr_hostcmd.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_ringbuf.h"
#include "dr_runctl.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "mem_msg_que.h"
#include "param_ini.h"

namespace {

constexpr int kVersion[4] = {2, 2, 1, 3};
constexpr const char* kSdMount1 = "/mnt/mmc0_p1";
constexpr const char* kSdMount2 = "/mnt/mmc0_p2";
constexpr const char* kMicroSdMount = "/mnt/mmc1_p1";
constexpr const char* kFormatScript = "/usr/local/sbin/formatsd.sh";
constexpr long kOneSecond = 1000000;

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
    codec_config_t* codec_config = nullptr;

    // Texts of the start screen.
    char VersionInfoStr[16] = {};
    char SystemInfoStr[256] = {};
    char SystemReleaseInfoStr[256] = {};
    char Title1[128] = {};
    char Title2[128] = {};
    char VersionInfoDisp[128] = {};
    char CompanyInfoDisp[128] = {};
    INITDISP_DATA_t InitDispInfo = {};
    INITDISP_DATA_t NoCardDisp = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    INITDISP_DATA_t ConvertingDisp = {3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    // What start-up made, so that every exit path releases exactly that.
    bool queue_made[6] = {};
    bool event_mutex_made = false;

    // What the main loop carries from pass to pass.
    int keep_running = 1;
    int power_off_delay = 1;  // cleared by STOP during the recording-stop wait
    KEY_CMD CurCMD = NULL_CMD;
    int hold_timer = 1;  // 1: the next key combination starts the hold timer
};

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

// The version file that card preparation leaves in the card's root.
void WriteVersionFile(const char* mount_point) {
    std::ofstream f(BoardPath(std::string(mount_point) + "/KavriVer.ini"),
                    std::ios::binary | std::ios::trunc);
    char line[64];
    std::snprintf(line, sizeof line, "KAVRI_VERSION=%02d.%02d.%02d.%02d\n", kVersion[0],
                  kVersion[1], kVersion[2], kVersion[3]);
    f << line;
}

void VersionCommand(char* out, size_t size) {
    std::snprintf(out, size, "echo KAVRI_VERSION=%02d.%02d.%02d.%02d > %s/KavriVer.ini ",
                  kVersion[0], kVersion[1], kVersion[2], kVersion[3], kSdMount1);
}

// ---- Card passes of start-up ------------------------------------------------------------

// Reads the card's capacity and recordings and marks a full card. false (after the message)
// when the card is not there; `verinfo` receives the version command.
bool ReadCardSummary(char (&verinfo)[256]) {
    if (GetSDCap(kSdMount1, &sdcinfo) < 0) {
        sdcinfo.index = -1;
        std::printf("Kavri : SD CARD IS NOT FOUND !\n");
        return false;
    }
    VersionCommand(verinfo, sizeof verinfo);
    GetFileList(kSdMount1, &sdcinfo, verinfo);
    const uint8_t full = isSD_Full() != 0 ? 1 : 0;
    drc->SDErrorState = full;
    drc->SD_Full = full;
    return true;
}

// First card pass. false when the ignition went off and the exit path must follow.
bool FirstCardPass(App& app) {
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
    if (sdcinfo.index == 1) {
        std::printf("Kavri : SD Info and Index Info Already Exist.\n");
        return true;
    }
    if (drc->ACC_IN_State == 0) {
        ExitByACC = 1;
        return false;
    }
    const int result = Seams().check_sdc();
    if (result >= 4 && result <= 6) {
        std::printf("Kavri : Read INI File\n");
        ReadINIFile();
    }
    char verinfo[256];
    switch (result & 3) {
        case 1:
            sdcinfo.index = -1;
            std::printf("Kavri : SD CARD Error! (before set parameters)\n");
            drc->SDErrorState = 1;
            drc->SD_Full = 1;
            SetAppState(drc, STATE_NOSD);
            return true;
        case 2:
            std::printf("Kavri : Formatting SD CARD!\n");
            SetLED_Format();
            BoardRun({kFormatScript});
            ReadCardSummary(verinfo);
            return true;
        default:
            ReadCardSummary(verinfo);
            return true;
    }
}

// Second card pass, when the first left no usable card. false when the ignition went off.
bool SecondCardPass(App& app) {
    const int sd = CheckSD(1);
    if (sd == 0 || sd < 0) {
        if (sd == 0) {
            std::printf("Kavri :: DEBUG CheckSD(1) returns 0 sdcinfo.index=%d [Read Only]\n",
                        sdcinfo.index);
            drc->SD_Full = 1;
            drc->SDErrorState = 1;
        } else {
            std::printf("Kavri :: DEBUG CheckSD(1) returns %d sdcinfo.index=%d [No SD]\n", sd,
                        sdcinfo.index);
        }
        SetAppState(drc, STATE_NOSD);
        DispMenu(&app.NoCardDisp);
        DR_SysLog(0, "SD memory card is not found.", __FILE__, __func__, __LINE__, 0);
        return true;
    }
    std::printf("Kavri :: DEBUG else CheckSD(1) sdcinfo.index=%d\n", sdcinfo.index);
    const DrState state = drc->AppState;
    if (state != STATE_INIT && state != STATE_NOSD) return true;
    if (poll_event(0) < 0) {
        std::printf("Kavri :: DEBUG poll_event(0) returns < 0 \n");
        SetAppState(drc, STATE_NOSD);
        return true;
    }
    SetAppState(drc, STATE_IDLE);
    if (sdcinfo.index == 1) return true;
    if (drc->ACC_IN_State == 0) {
        ExitByACC = 1;
        return false;
    }
    char verinfo[256];
    if (!ReadCardSummary(verinfo)) return true;
    std::printf("KavriVer:%s\n", verinfo);
    WriteVersionFile(kSdMount1);
    std::printf("\n");
    return true;
}

// ---- Settings ---------------------------------------------------------------------------

// The settings record from the EEPROM (or its fallback values), the settings file when the
// command line asks for it, and the values derived from the record.
void LoadEepromSettings(App& app) {
    std::printf("##### Set parameters from eeprom\n");
    if (load_eeprom_param(&eepd) != 0) {
        drc->HW_Error = 1;
        std::printf("Error : Can't open EEPROM device for read\n");
        std::printf("Kavri : Use default parameters :: Please check EEPROM !!\n");
        SetFallbackEepParam(&eepd);
    } else {
        std::printf("Load EEPROM\n");
        if (app.cl.ini_flag == 1) {
            if (SetupIniChk(kSetupIniPath, &eepd) == -1) {
                std::printf("Error : Can't open INI file [%s]\n", kSetupIniPath);
            }
        } else {
            std::printf("Use Params from EEPROM :: argv[5] is %d\n", app.cl.ini_flag);
        }
        EepROM_OK = 1;
    }
    DeriveCodecConfig(&eepd, app.codec_config, drc);
    drc->VideoOnlyMode = 1;
    ApplyCameraMode(drc);
}

// The record carries the version of the application that last ran; a new version is stored.
void StampVersion(App& app) {
    const uint32_t current = (static_cast<uint32_t>(kVersion[0]) << 24) |
                             (static_cast<uint32_t>(kVersion[1]) << 16) |
                             (static_cast<uint32_t>(kVersion[2]) << 8) |
                             static_cast<uint32_t>(kVersion[3]);
    if (eepd.app_version == current) return;
    std::printf("Kavri : Debug :: eepd.app_version[0x%08x] nCurrentAppVersion[0x%08x]\n",
                eepd.app_version, current);
    std::printf("Kavri : Debug :: bit rate before saving [%d]\n", eepd.vrate);
    const int saved = SetEepParam(&eepd);
    if (saved == 0) {
        std::printf("Kavri : AppVersion in EEPROM is updated [%s]\n", app.VersionInfoStr);
    } else {
        std::printf("Kavri : Error :: AppVersion in EEPROM could not be updated [%d]\n", saved);
    }
    std::printf("Kavri : Debug :: bit rate after saving [%d]\n", eepd.vrate);
}

// ---- Records, rings, queues, text sessions ------------------------------------------------

void InitRecord(App& app) {
    drc->transcode_3gp_path[0] = '\0';
    drc->transcode_fullpath3gp_fname[0] = '\0';
    sdcinfo.NumOfFiles = 0;
    sdcinfo.EventFiles = 0;
    micro_sdcinfo.diskspace = 0;
    micro_sdcinfo.availablesize = 0;
    micro_sdcinfo.path_name[0] = '\0';
    drc->pCodecCfg = app.codec_config;
    drc->sdinfo = &sdcinfo;
    drc->micro_sdinfo = &micro_sdcinfo;
    sdcinfo.index = -1;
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

// The rings of the control record, in the order of their table.
struct RingSpec {
    DrRingBuffer dr_common_t::*ring;
    int32_t size;
};
constexpr RingSpec kRings[14] = {
    {&dr_common_t::rv_buf, 4 << 20},    {&dr_common_t::vbs_buf, 4 << 20},
    {&dr_common_t::ra_buf, 512 << 10},  {&dr_common_t::abs_buf, 64 << 10},
    {&dr_common_t::pts_buf, 4 << 10},   {&dr_common_t::dv_buf, 2 << 20},
    {&dr_common_t::fnum_buf, 512},      {&dr_common_t::vinfo_buf, 16 << 10},
    {&dr_common_t::ainfo_buf, 4 << 10}, {&dr_common_t::tvbs_buf, 4 << 20},
    {&dr_common_t::tabs_buf, 64 << 10}, {&dr_common_t::tpts_buf, 4 << 10},
    {&dr_common_t::rmc_buf, 2 << 10},   {&dr_common_t::gsens_buf, 8 << 10},
};

// The queue ids of the control record, in the order of their key folders.
constexpr int dr_common_t::*kQueueIds[6] = {&dr_common_t::APP_QID, &dr_common_t::CM_QID,
                                             &dr_common_t::VC_QID,  &dr_common_t::VE_QID,
                                             &dr_common_t::AD_QID,  &dr_common_t::VD_QID};

void CreateRings() {
    for (int i = 0; i < 14; ++i) {
        DrRingBuffer* ring = &(drc->*kRings[i].ring);
        if (DR_InitRingBuffer(ring, kRings[i].size) != 0) {
            FatalAllocation(__FILE__, __LINE__, __func__,
                            "KAVri Error : Failed to init ring bufer [%d]\n", i);
        }
        DR_FlushRingBuffer(ring);
    }
}

void FreeRings() {
    for (const RingSpec& r : kRings) DR_FreeRingBuffer(&(drc->*r.ring));
}

void CreateQueues(App& app) {
    for (int i = 0; i < 6; ++i) {
        const int qid = g_MSG_Create(kMsgQueKeyPaths[i]);
        if (qid < 0) {
            DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", __FILE__, __func__, __LINE__, 1);
            std::printf("Process: Error: failed to create or get MsgQue%d [%d]\n", i + 1, __LINE__);
            SetLED_ERROR(0);
        }
        drc->*kQueueIds[i] = qid;
        app.queue_made[i] = true;
        MSG_Clear(qid);
    }
    SetKavriQueuesMade(true);
}

void DeleteQueues(App& app) {
    SetKavriQueuesMade(false);
    for (int i = 0; i < 6; ++i) {
        if (app.queue_made[i]) g_MSG_Delete(drc->*kQueueIds[i]);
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

void OpenTextSessions() {
    for (const TextSession& s : kTextSessions) {
        osd_session*& session = drc->*s.session;
        font_type*& font = drc->*s.font;
        session = osd_init(s.w, s.h, s.x, s.y);
        font = font_init(7);
        if (session != nullptr && font != nullptr) osd_install_font(session, font);
    }
}

void CloseTextSessions() {
    for (int i = 0; i < 5; ++i) {
        osd_session*& session = drc->*kTextSessions[i].session;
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
        DR_SysLog(DR_ERR_FAILURE, "Failure of opening the file.", __FILE__, __func__, __LINE__, 1);
        return;
    }
    const ssize_t n = ::write(fd, "2\n", 2);
    (void)n;
    ::close(fd);
}

void WaitForRunEnd() {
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
[[noreturn]] void PowerDownAfterSupplyLoss() {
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

// The ignition path and the bad-argument path: cards unmounted, power latch released.
void LeaveCardsAndPower(ExitKind kind) {
    if (ExitByACC != 0) {
        std::printf("Kavri : Umount SD and PWR_CNT->0\n");
        SyncAndLeaveCards();
        std::printf("System shutdown now !\n");
        PowerControl(0);
        ResetBoard();
    } else if (kind == ExitKind::kBadArgument) {
        // Nothing can be commanded without the host's queues: leave in order, with the cards
        // unmounted and the power latch released, but without a reset that would only start
        // the same command line again.
        SetLEDS(LED_OFF, LED_OFF);
        std::printf("Kavri : Umount SD and PWR_CNT->0\n");
        SyncAndLeaveCards();
        PowerControl(0);
    }
}

// Releases what start-up made. Nothing that reads the records may run once they are freed:
// the tick, the key and power threads, the GPS and G-sensor receivers.
void ReleaseRecords(App& app) {
    DeleteQueues(app);
    KeyPowerDetach();
    const bool receivers_ended = WaitForThreadEnd(drc->GPS_ALIVE) && WaitForThreadEnd(drc->GSS_ALIVE);
    if (receivers_ended) {
        param_ini_init(nullptr, nullptr);
        PendingAttach(nullptr, nullptr);
        RunControlAttach(nullptr, nullptr);
        drc->pCodecCfg = nullptr;
        delete app.codec_config;
        app.codec_config = nullptr;
        FreeRings();
    }

    if (app.event_mutex_made) pthread_mutex_destroy(&drc->event_mutex);
    app.event_mutex_made = false;
    DeleteAllIndex();
    ClearClock();
    OSDClose();
    CloseTextSessions();
    std::printf("Kavri : OSD DEINIT DONE ! \n");

    if (receivers_ended) {
        delete drc;
        drc = nullptr;
    } else {
        std::printf("Kavri : a receiver thread is still alive; the control record is kept\n");
    }
}

// The exit paths. Returns the exit status (the supply path never returns).
int ExitPath(App& app, ExitKind kind) {
    drc->REQ_GPS_CLOSE = 1;
    drc->REQ_GSS_CLOSE = 1;
    WaitForRunEnd();
    if (ExitByPWR_DET != 0) PowerDownAfterSupplyLoss();
    LeaveCardsAndPower(kind);

    SetAppState(drc, STATE_IDLE);
    WaitForRunEnd();
    SetAppState(drc, STATE_CLOSE);
    ReleaseRecords(app);

    PrintHashLine(52);
    std::printf("### Brekka Drive Recorder Application End        ###\n");
    PrintHashLine(52);
    return kind == ExitKind::kBadArgument ? 1 : 0;
}

// ---- Main loop: common steps --------------------------------------------------------------

// How a step leaves the pass: go on, or leave the loop for the exit path at once.
enum class Pass { kGoOn, kExit };

int RecordCtl(const App& app, int mode) {
    return RecordControl(app.cl.pass1, app.cl.pass2, mode);
}

int TranscodeCtl(const App& app, int flag) {
    return TranscodeControl(app.cl.pass1, app.cl.pass2, flag);
}

void StopMonitorIfRunning(bool restart_idle_timer) {
    if (drc->MonitorStart == 0) return;
    MonitorControl(0);
    if (restart_idle_timer) GetElapsedTime(1);
}

void StartMonitorIfStopped() {
    if (drc->MonitorStart == 0) MonitorControl(1);
}

void RecordingLeds() {
    SetLEDS(LED_BLINK_REC, drc->audio_mute != 0 ? LED_OFF : LED_BLINK_REC);
}

// The event LED sequence, then the recording LEDs again.
void EventLeds() {
    SetLED_SEQ(2);
    RecordingLeds();
}

// A word guarded by event_mutex.
template <typename Word>
void SetEventFlag(Word& flag, int value) {
    pthread_mutex_lock(&drc->event_mutex);
    flag = static_cast<typename Word::value_type>(value);
    pthread_mutex_unlock(&drc->event_mutex);
}

// A host command received while the ignition-off waits run: acknowledged, not carried out.
void DropHostCommand(const App& app) {
    int cmd = 0;
    int param = 0;
    GetHostCommand(app.cl.down_qid, app.cl.up_qid, &cmd, &param);
}

// Starts the export's next transcoding run from IDLE; a refused start clears the request.
void StartExportRun(App& app) {
    const int rc = TranscodeCtl(app, 1);
    if (rc < 0) {
        std::printf("Kavri : Error :: TranscodeControl returns [%d]\n", rc);
        drc->TranscodeRequest = 0;
    }
}

// ---- Supply and ignition ------------------------------------------------------------------

// The writing thread closes its file and unmounts the cards; one that ended before the supply
// went cannot answer any more (its file is closed, the cards are still mounted).
void WaitForWriterOnSupplyLoss(bool rec) {
    if (rec) drc->REQ_AM_CLOSE = 1;
    else drc->REQ_3GP_CLOSE = 1;
    drc->REQ_CLOSE = 1;
    const dr_flag_t& writer = rec ? drc->AM_ALIVE : drc->TGP_ALIVE;
    while (drc->PWR_OFF_READY == 0) {
        if (writer == 0) {
            UnmountCardsOnPowerDown(true);
            drc->PWR_OFF_READY = 1;
            break;
        }
        dr_usleep(100000);
    }
}

// Supply lost: the supply exit path follows (INIT ignores it).
Pass SupplyLost() {
    switch (drc->AppState.load()) {
        case STATE_REC:
        case STATE_TRANSCODE:
            SetLEDS(LED_BLINK_200, LED_OFF);
            PrintLocalStamp("Kavri : Detect PWR_DET=OFF : Stop Recording immediatly "
                            "[%04d/%02d/%02d %02d:%02d:%02d:%03d]\n");
            WaitForWriterOnSupplyLoss(drc->AppState == STATE_REC);
            SetLEDS(LED_OFF, LED_OFF);
            break;
        case STATE_LIST:
        case STATE_PREVIEW:
        case STATE_PLAY:
            std::printf("Detect PWR_DET=OFF : Stop Recording immediatly\n");
            drc->REQ_AD_CLOSE = 1;
            break;
        case STATE_IDLE:
        case STATE_NOSD:
        case STATE_CFG:
            break;
        default:
            return Pass::kGoOn;
    }
    ExitByPWR_DET = 1;
    return Pass::kExit;
}

// What a wait of the ignition-off sequence saw.
enum class Wait { kTimeUp, kIgnitionBack, kSupplyLost };

// Waits `seconds` with the pass's 100 ms steps, answering host commands without carrying them
// out; `stop_key` also takes key commands, and STOP clears the power-off-delay flag and ends
// the wait.
Wait IgnitionWait(App& app, int seconds, bool stop_key) {
    GetElapsedTime(1);
    while (GetElapsedTime(0) < seconds && (!stop_key || app.power_off_delay != 0)) {
        if (drc->PWR_DET_State == 0) return Wait::kSupplyLost;
        if (drc->ACC_IN_State != 0) {
            std::printf("Detect ACC=ON\n");
            return Wait::kIgnitionBack;
        }
        if (stop_key && CheckButtonState() == STOP_CMD) app.power_off_delay = 0;
        dr_usleep(100000);
        DropHostCommand(app);
    }
    return Wait::kTimeUp;
}

// Stops the recording or the export that the ignition-off sequence ends; the state becomes
// IDLE.
void StopRunForIgnition(App& app, bool rec) {
    if (rec) {
        if (RecordCtl(app, 0) == 0) std::printf("Kavri : Recording Stop\n");
        else std::printf("Kavri : Error :: Could not stop recording\n");
    } else {
        if (TranscodeCtl(app, 0) == 0) std::printf("Kavri : Transcoding Stop\n");
        else std::printf("Kavri : Error :: Could not stop transcoding\n");
    }
    SetAppState(drc, STATE_IDLE);
}

Pass ShutDownByIgnition() {
    ExitByACC = 1;
    return Pass::kExit;
}

// The power-off delay after the stop: the ignition back restarts the recording.
Pass PowerOffDelay(App& app, int seconds) {
    std::printf("Detect ACC=OFF : System will shutdown in %d sec.\n", seconds);
    switch (IgnitionWait(app, seconds, false)) {
        case Wait::kSupplyLost:
            // The recording is closed by now; a supply loss leaves through the supply path.
            return SupplyLost();
        case Wait::kIgnitionBack:
            if (RecordCtl(app, 1) == 0) {
                std::printf("Kavri :Restart recording\n");
                SetAppState(drc, STATE_REC);
                SetCursolFirstTime = 1;
            } else {
                std::printf("Kavri : Error :: Could not restart recording\n");
            }
            app.power_off_delay = 0;
            app.keep_running = 1;
            return Pass::kGoOn;
        case Wait::kTimeUp:
            break;
    }
    return ShutDownByIgnition();
}

// Ignition off during a recording or an export: the recording-stop wait, the stop, the
// power-off delay. kGoOn when the ignition came back (the pass goes on with the card events).
Pass IgnitionOffSequence(App& app) {
    const bool rec = drc->AppState == STATE_REC;
    const int rec_stop = drc->rec_stop;
    std::printf(rec ? "Detect ACC=OFF : Recording will be stopped in %d sec.\n"
                    : "Detect ACC=OFF : Transcoding will be stopped in %d sec.\n",
                rec_stop * 60);
    if (rec_stop != 0) {
        app.power_off_delay = 1;
        switch (IgnitionWait(app, rec_stop * 60, true)) {
            case Wait::kSupplyLost:
                return SupplyLost();
            case Wait::kIgnitionBack:
                app.keep_running = 1;
                return Pass::kGoOn;
            case Wait::kTimeUp:
                break;
        }
    }

    app.keep_running = 0;
    if (drc->ACC_IN_State != 0) {
        app.keep_running = 1;
        return Pass::kGoOn;
    }
    if (drc->PWR_DET_State == 0) return SupplyLost();
    StopRunForIgnition(app, rec);

    if (app.power_off_delay == 0) return ShutDownByIgnition();
    if (drc->ACC_IN_State != 0) {
        app.keep_running = 1;
        return Pass::kGoOn;
    }
    const int delay = drc->PowerOffDelay * 10;
    if (delay != 0) return PowerOffDelay(app, delay);
    std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
    return ShutDownByIgnition();
}

// ---- Key commands -------------------------------------------------------------------------

using Action = void (*)(App&);

// STOP+SEL and STOP+UP act only when held more than 2 s: true when `cmd` is still the key
// command after the hold.
bool HeldLongEnough(KEY_CMD cmd, App& app) {
    if (app.hold_timer != 0) {
        GetElapsedTime(1);
        app.hold_timer = 0;
    }
    while (GetElapsedTime(0) <= 2) {
        GetPortStat(0);
        check_key_stat();
        app.CurCMD = CheckButtonState();
        if (app.CurCMD != cmd) return false;
        dr_usleep(500000);
    }
    return app.CurCMD == cmd;
}

bool TakeOneCardEvent(KEY_CMD, App&) {
    poll_event(0);
    return true;
}

void RestartIdleTimer(App&) {
    GetElapsedTime(1);
}

void StartRecordingByKey(App& app) {
    if (CheckSDStatus() == 0) {
        std::printf("Kavri : SD Card is not exist ###\n");
        return;
    }
    std::printf("Kavri : SD Card is exist ###\n");
    StopMonitorIfRunning(false);
    if (RecordCtl(app, 1) == 0) {
        std::printf("Kavri : Recording Start\n");
        SetCursolFirstTime = 1;
    } else {
        std::printf("Kavri : Error :: Could not start recording\n");
    }
}

void StopRecordingByKey(App& app) {
    if (RecordCtl(app, 0) == 0) {
        std::printf("Kavri : Recording Stop\n");
        StartMonitorIfStopped();
    } else {
        std::printf("Kavri : Error :: Could not stop recording\n");
    }
}

void CloseFileList(App&) {
    Seams().file_list_mode(0);
    std::printf("Kavri : File List Mode Stop\n");
    GetElapsedTime(1);
}

void StopPlaybackByKey(App&) {
    PlaybackStop();
    if (CheckThreadStop() < 0) std::printf("Kavri : Error :: Thread is still alive !\n");
    else std::printf("Kavri : Playback Stop\n");
    Seams().file_list_mode(1);
    std::printf("Kavri : File List Mode Start\n");
    GetElapsedTime(1);
}

void StopPreviewByKey(App&) {
    PreViewStop();
    if (CheckThreadStop() < 0) std::printf("Kavri : Error :: Thread is still alive !\n");
    Seams().file_list_mode(0);
    std::printf("Kavri : File List Mode Stop\n");
    StartMonitorIfStopped();
}

void CloseClockMenu(App&) {
    SetDayTimeMenu(0, 1);
    SetAppState(drc, STATE_IDLE);
    StartMonitorIfStopped();
}

void StopExportByKey(App& app) {
    TranscodeCtl(app, 0);
    std::printf("Kavri : Transcoding Stop\n");
    microSD_State = 1;
}

void OpenFileList(App&) {
    StopMonitorIfRunning(true);
    Seams().file_list_mode(1);
    std::printf("Kavri : File List Mode Start\n");
    if (SetCursolFirstTime != 0) {
        CursorSet(sdcinfo.latestindex);
        SetCursolFirstTime = 0;
    }
}

void PlaySelected(App&) {
    if (FileListSel < 0) return;
    const int rc = PlaybackControl(FileListSel);
    if (rc == 0) std::printf("Kavri : Playback Start\n");
    else std::printf("Kavri : Error :: Could not play file[index=%d] ret=%d\n", FileListSel, rc);
}

void PlaySelectedFromPreview(App& app) {
    PreViewStop();
    if (CheckThreadStop() < 0) {
        std::printf("Kavri : Can not stop preview \n");
        return;
    }
    PlaySelected(app);
}

void NextClockField(App&) { SetDayTimeMenu(0, 0); }
void ClockFieldUp(App&) { SetDayTimeMenu(1, 0); }
void ClockFieldDown(App&) { SetDayTimeMenu(-1, 0); }
void ListCursorUp(App&) { CursorMove(CUR_UP); }
void ListCursorDown(App&) { CursorMove(CUR_DOWN); }

void PreviewCursorUp(App&) {
    PreViewStop();
    CursorMove(CUR_UP);
}

void PreviewCursorDown(App&) {
    PreViewStop();
    CursorMove(CUR_DOWN);
}

void OpenClockMenu(App&) {
    StopMonitorIfRunning(true);
    SetDayTimeMenu(0, 0);
}

void StartExportByKey(App& app) {
    StopMonitorIfRunning(true);
    StartExportRun(app);
}

void MarkEvent(App&) {
    SetEventFlag(drc->EventFlag, 1);
    EventLeds();
}

void NotRecording(App&) {
    std::printf("Kavri : Current State is not REC\n");
}

void ToggleMute(App&) {
    SetAudioMute();
    SetLED_SEQ(drc->audio_mute);
    if (drc->AppState == STATE_REC) RecordingLeds();
}

// What every key command does first: its console line, then a check that may drop it, and
// what it does after the action of the state.
struct KeyCommand {
    KEY_CMD cmd;
    const char* echo;
    bool (*check)(KEY_CMD, App&);  // null: none
    Action after;                  // null: nothing
};

const KeyCommand kKeyCommands[] = {
    {REC_CMD, "REC", TakeOneCardEvent, nullptr},
    {STOP_CMD, "STOP", nullptr, nullptr},
    {SEL_CMD, "SELECT", nullptr, nullptr},
    {UP_CMD, "UP", nullptr, RestartIdleTimer},
    {DOWN_CMD, "DOWN", nullptr, RestartIdleTimer},
    {CFG_CMD, "CFG", HeldLongEnough, nullptr},
    {TRANS_CMD, "TRANSCODE", HeldLongEnough, nullptr},
    {EVENT_CMD, "SET EVENT MODE", nullptr, nullptr},
    {MUTE_CMD, "SET AUDIO MUTE", nullptr, nullptr},
};

// The action of a key command by state; kOtherStates stands for every state not listed for
// the command. A command with no action for the state is ignored.
constexpr DrState kOtherStates = static_cast<DrState>(INT32_MIN);

struct KeyAction {
    KEY_CMD cmd;
    DrState state;
    Action act;
};

const KeyAction kKeyActions[] = {
    {REC_CMD, STATE_IDLE, StartRecordingByKey},
    {STOP_CMD, STATE_REC, StopRecordingByKey},
    {STOP_CMD, STATE_LIST, CloseFileList},
    {STOP_CMD, STATE_PLAY, StopPlaybackByKey},
    {STOP_CMD, STATE_PREVIEW, StopPreviewByKey},
    {STOP_CMD, STATE_CFG, CloseClockMenu},
    {STOP_CMD, STATE_TRANSCODE, StopExportByKey},
    {SEL_CMD, STATE_IDLE, OpenFileList},
    {SEL_CMD, STATE_LIST, PlaySelected},
    {SEL_CMD, STATE_PREVIEW, PlaySelectedFromPreview},
    {SEL_CMD, STATE_CFG, NextClockField},
    {UP_CMD, STATE_LIST, ListCursorUp},
    {UP_CMD, STATE_PREVIEW, PreviewCursorUp},
    {UP_CMD, STATE_CFG, ClockFieldUp},
    {DOWN_CMD, STATE_LIST, ListCursorDown},
    {DOWN_CMD, STATE_PREVIEW, PreviewCursorDown},
    {DOWN_CMD, STATE_CFG, ClockFieldDown},
    {CFG_CMD, STATE_IDLE, OpenClockMenu},
    {TRANS_CMD, STATE_IDLE, StartExportByKey},
    {EVENT_CMD, STATE_REC, MarkEvent},
    {EVENT_CMD, kOtherStates, NotRecording},
    {MUTE_CMD, kOtherStates, ToggleMute},  // produced only in IDLE, REC and NOSD
};

Action KeyActionFor(KEY_CMD cmd, DrState state) {
    Action other = nullptr;
    for (const KeyAction& a : kKeyActions) {
        if (a.cmd != cmd) continue;
        if (a.state == state) return a.act;
        if (a.state == kOtherStates) other = a.act;
    }
    return other;
}

void ExecuteKey(KEY_CMD cmd, App& app) {
    for (const KeyCommand& k : kKeyCommands) {
        if (k.cmd != cmd) continue;
        std::printf("%s\n", k.echo);
        if (k.check != nullptr && !k.check(cmd, app)) return;
        if (const Action act = KeyActionFor(cmd, drc->AppState.load())) act(app);
        if (k.after != nullptr) k.after(app);
        return;
    }
}

// ---- Host commands ------------------------------------------------------------------------

struct HostCall {
    int cmd;
    int param;
    DrState state;  // at its arrival
};

using HostAction = void (*)(App&, const HostCall&);

void HostEnd(App& app, const HostCall&) {
    StopMonitorIfRunning(false);
    app.keep_running = 0;
}

void HostRecord(App& app, const HostCall& c) {
    // The live monitor gives the media threads up first, as for the REC key.
    if (c.param != 0 && c.state == STATE_IDLE) StopMonitorIfRunning(false);
    RecordCtl(app, c.param);
}

void HostPlayback(App&, const HostCall& c) {
    PlaybackControl(c.param);
}

void HostFileList(App&, const HostCall& c) {
    // The list replaces the live monitor only: a running recording, export or playback would
    // go on unseen by the ignition and power handling of its state.
    if (c.state == STATE_IDLE || c.state == STATE_LIST || c.state == STATE_NOSD) {
        if (c.param != 0) StopMonitorIfRunning(true);
        Seams().file_list_mode(c.param);
    } else {
        std::printf("Kavri : Error :: File list refused in state %d\n", static_cast<int>(c.state));
    }
}

void HostAutoRec(App&, const HostCall& c) { SetAutoRecMode(c.param); }
void HostProtectEV(App&, const HostCall& c) { SetProtectEV(c.param); }
void HostRecStop(App&, const HostCall& c) { SetRecStopTime(c.param); }
void HostKey(App&, const HostCall& c) { KeyInputHandler(c.cmd); }
void HostPowerOffDelay(App&, const HostCall& c) { SetPowerOffDelay(c.param); }
void HostPowerResetTimer(App&, const HostCall& c) { SetPowerResetTimer(c.param); }
void HostStatus(App&, const HostCall&) {}  // answered by the acknowledgement
void HostVideoOnly(App&, const HostCall&) { drc->VideoOnlyMode = 1; }

// Command 53's debug actions, by parameter.
void DebugTranscode(App& app, const HostCall& c) {
    std::printf("Kavri : Transcoding test is selected\n");
    if (c.state != STATE_IDLE) return;
    StopMonitorIfRunning(false);
    drc->TranscodeRequest = 1;
    StartExportRun(app);
}

void DebugGpsError(App&, const HostCall&) {
    drc->GPSReceiveError = drc->GPSReceiveError != 0 ? 0 : 1;
}

void DebugDummyGpsError(App&, const HostCall&) {
    drc->dummyGPSReceiveError = drc->dummyGPSReceiveError != 0 ? 0 : 1;
    std::printf("Kavri : Set dummyGPSReceiveError=%d\n", drc->dummyGPSReceiveError.load());
}

void DebugVideoOnly(App&, const HostCall& c) {
    drc->VideoOnlyMode = c.param == 3 ? 1 : 0;
    std::printf("Kavri : Set VideoOnlyMode=%d\n", drc->VideoOnlyMode.load());
}

void DebugGSensorEvent(App&, const HostCall&) {
    SetEventFlag(drc->GSensorEventFlag, 1);
    std::printf("Kavri : Set GSensorEventFlag = 1\n");
}

const HostAction kDebugActions[] = {DebugTranscode, DebugGpsError, DebugDummyGpsError,
                                    DebugVideoOnly, DebugVideoOnly, DebugGSensorEvent};

void HostDebug(App& app, const HostCall& c) {
    std::printf("Kavri : Debug Execute Selected [%d] OK\n", c.param);
    constexpr int kCount = static_cast<int>(sizeof kDebugActions / sizeof kDebugActions[0]);
    if (c.param >= 0 && c.param < kCount) kDebugActions[c.param](app, c);
}

void HostClockMenu(App&, const HostCall& c) {
    std::printf("Kavri : Enter Day time settin menu\n");
    if (c.state == STATE_IDLE) {
        StopMonitorIfRunning(false);
        SetDayTimeMenu(0, 0);
    } else if (c.state == STATE_CFG) {
        SetDayTimeMenu(0, 1);
        StartMonitorIfStopped();
        SetAppState(drc, STATE_IDLE);
    }
}

void HostSysConfig(App&, const HostCall& c) {
    std::printf("Kavri : Set Sys Config\n");
    drc->SysConfig = c.param;
    eepd.sys_config = static_cast<uint8_t>(c.param);
}

void HostMute(App&, const HostCall& c) {
    std::printf("Kavri : Set Mute %d\n", c.param);
    SetMuteFlag(c.param);
}

void HostNoCard(App& app, const HostCall&) {
    std::printf("Kavri : Set NoSD\n");
    DispMenu(&app.NoCardDisp);
}

struct HostCommand {
    int cmd;
    HostAction run;
};

const HostCommand kHostCommands[] = {
    {0, HostEnd},           {9, HostRecord},        {14, HostPlayback},
    {20, HostFileList},     {27, HostAutoRec},      {28, HostProtectEV},
    {29, HostRecStop},      {30, HostKey},          {31, HostKey},
    {32, HostKey},          {33, HostKey},          {34, HostKey},
    {36, HostPowerOffDelay}, {37, HostPowerResetTimer}, {40, HostStatus},
    {51, HostVideoOnly},    {53, HostDebug},        {54, HostClockMenu},
    {78, HostSysConfig},    {82, HostMute},         {99, HostNoCard},
};

void ExecuteHostCommand(int cmd, int param, App& app) {
    const HostCall call{cmd, param, drc->AppState.load()};
    for (const HostCommand& h : kHostCommands) {
        if (h.cmd == cmd) {
            h.run(app, call);
            return;
        }
    }
    std::printf("Kavri : host command %d [%d] is not handled yet\n", cmd, param);
}

// ---- Main loop: the steps of one pass -----------------------------------------------------

bool StateIn(std::initializer_list<DrState> states) {
    const DrState state = drc->AppState;
    return std::find(states.begin(), states.end(), state) != states.end();
}

// A hardware failure halts the unit; a running recording is ended in order first, so that its
// file is closed and indexed.
Pass HaltOnHardwareError(App& app) {
    if (drc->HW_Error == 0) return Pass::kGoOn;
    std::printf("Kavri : Found hardware error ! \n");
    if (drc->AppState == STATE_REC) RecordCtl(app, 0);
    DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", __FILE__, __func__, __LINE__, 0);
    drc->HW_Error = 0;
    SetLED_ERROR(0);
    return Pass::kGoOn;
}

// The ports, then at most one host command.
Pass TakeHostCommand(App& app) {
    GetPortStat(0);
    int cmd = 0;
    int param = 0;
    if (GetHostCommand(app.cl.down_qid, app.cl.up_qid, &cmd, &param) == 1) {
        ExecuteHostCommand(cmd, param, app);
    }
    return Pass::kGoOn;
}

Pass TakeKeyCommand(App& app) {
    app.CurCMD = CheckButtonState();
    if (app.CurCMD != CFG_CMD && app.CurCMD != TRANS_CMD) app.hold_timer = 1;
    if (app.CurCMD != NULL_CMD) ExecuteKey(app.CurCMD, app);
    return Pass::kGoOn;
}

// A media run that ended by itself: rings and queues emptied; a recording or an export leaves
// IDLE, a playback or a preview the file list.
Pass EndOfRun(App&) {
    const DrState state = drc->AppState;
    if (drc->CM_ALIVE != 0 || state == STATE_IDLE || state == STATE_LIST) return Pass::kGoOn;
    FlushRunRings(RunRings::kAllButExport);
    DrainRunQueues();
    if (state == STATE_REC || state == STATE_TRANSCODE) {
        if (state == STATE_REC) {
            // Nothing records any more.
            drc->GPSWriteRmcData = 0;
            SetLEDS(LED_OFF, LED_OFF);
        }
        SetAppState(drc, STATE_IDLE);
    } else if (state == STATE_PLAY || state == STATE_PREVIEW) {
        SetAppState(drc, STATE_LIST);
        DispSDCInfo(&sdcinfo);
        Seams().file_list_mode(1);
    }
    GetElapsedTime(1);
    return Pass::kGoOn;
}

Pass AutoRecording(App& app) {
    if (drc->SD_Full != 0 || drc->auto_rec != 0 || drc->AppState != STATE_IDLE ||
        AutoRecodeEnable != 1 || IsPowerDown() != 0) {
        return Pass::kGoOn;
    }
    StopMonitorIfRunning(false);
    if (RecordCtl(app, 1) == 0) {
        std::printf("Kavri : Start auto recoding ### [%d]\n", 1);
        SetAppState(drc, STATE_REC);
        SetCursolFirstTime = 1;
        AutoRecodeEnable = 0;
    } else {
        std::printf("Kavri : Error :: Can not start recording\n");
    }
    return Pass::kGoOn;
}

// The preview of the selected recording 2 s after the last key in the list.
Pass PreviewAfterIdle(App&) {
    if (drc->AppState != STATE_LIST || GetElapsedTime(0) <= 2 || FileListSel < 0) return Pass::kGoOn;
    if (CheckThreadStop() < 0) {
        std::printf("Kavri : Error :: Thread is still alive !\n");
        GetElapsedTime(1);
    } else if (PreViewControl(FileListSel) < 0) {
        GetElapsedTime(1);
    }
    return Pass::kGoOn;
}

Pass MediaInfoAndClock(App&) {
    if (StateIn({STATE_LIST, STATE_PREVIEW})) drc->MediaInfoReady = 0;
    if (StateIn({STATE_LIST, STATE_PREVIEW, STATE_PLAY, STATE_NOSD, STATE_CFG, STATE_TRANSCODE}) &&
        nTimeUpdate != 0) {
        time_t now = std::time(nullptr);
        DispClock(&now);
        nTimeUpdate = 0;
    }
    return Pass::kGoOn;
}

// The export's next run, when one is requested.
void ContinueExport(App& app) {
    if (drc->microSD_Full != 0) {
        std::printf("Kavri : Error :: microSD is full or ...\n");
        drc->TranscodeRequest = 0;
        microSD_State = -3;
        SetLEDS(LED_OFF, LED_OFF);
        return;
    }
    StopMonitorIfRunning(true);
    const int rc = TranscodeCtl(app, 1);
    if (rc >= 0) {
        DispMenu(&app.ConvertingDisp);
        return;
    }
    if (rc == -4) {
        std::printf("Kavri : Skip Transcoding [%d]\n", rc);
    } else {
        if (rc == -2) std::printf("Kavri : Transcode Finished [%d]\n", rc);
        else std::printf("Kavri : Error :: TranscodeControl returns [%d]\n", rc);
        drc->TranscodeRequest = 0;
    }
    SetLEDS(LED_OFF, LED_OFF);
}

// IDLE: the export, else the live monitor. Only one run at a time: the monitor starts when no
// other run is left.
Pass IdleDuties(App& app) {
    if (drc->AppState != STATE_IDLE) return Pass::kGoOn;
    if (drc->TranscodeRequest != 0 && app.keep_running == 1) ContinueExport(app);
    if (drc->AppState == STATE_IDLE && drc->MonitorStart == 0 && drc->TranscodeRequest == 0 &&
        app.keep_running == 1 && drc->CM_ALIVE == 0) {
        MonitorControl(1);
    }
    return Pass::kGoOn;
}

Pass NoCardScreen(App& app) {
    if (drc->AppState != STATE_NOSD || DispNoSD_Done != 0) return Pass::kGoOn;
    ClearMediaInfo();
    ClearSDCInfo();
    ClearFileList();
    DispMenu(&app.NoCardDisp);
    DispNoSD_Done = 1;
    return Pass::kGoOn;
}

Pass CardErrorReport(App&) {
    if (StateIn({STATE_IDLE, STATE_NOSD}) && drc->SD_Full != 0 && drc->SDErrorState != 0 &&
        print_error_state == 1) {
        std::printf("Kavri : Error : SD Card is [Full] or [Read Only] or [Illegal Partition Type]\n");
        print_error_state = 0;
        SetLEDS(LED_BLINK_100, LED_BLINK_100);
    }
    return Pass::kGoOn;
}

Pass WatchSupply(App&) {
    return drc->PWR_DET_State == 0 ? SupplyLost() : Pass::kGoOn;
}

// Ignition off: IDLE and NOSD shut down at once, REC and TRANSCODE run the ignition-off
// sequence, the other states go on.
Pass WatchIgnition(App& app) {
    if (drc->ACC_IN_State != 0) return Pass::kGoOn;
    if (StateIn({STATE_IDLE, STATE_NOSD})) {
        std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
        return ShutDownByIgnition();
    }
    if (StateIn({STATE_REC, STATE_TRANSCODE})) return IgnitionOffSequence(app);
    return Pass::kGoOn;
}

// One card event every 2 s.
Pass CardEvents(App&) {
    if (nCheckPollEvent != 0) {
        poll_event(0);
        nCheckPollEvent = 0;
    }
    return Pass::kGoOn;
}

// The G-sensor event display, every second while recording.
Pass GSensorEventDisplay(App&) {
    if (nCheckGSSEvent == 0) return Pass::kGoOn;
    if (drc->GSensorEventFlag != 0) {
        SetEventFlag(drc->GSensorEventFlag, 0);
        if (drc->AppState == STATE_REC) EventLeds();
    }
    nCheckGSSEvent = 0;
    return Pass::kGoOn;
}

using Step = Pass (*)(App&);

const Step kPassSteps[] = {
    HaltOnHardwareError, TakeHostCommand, TakeKeyCommand,  EndOfRun,
    AutoRecording,       PreviewAfterIdle, MediaInfoAndClock, IdleDuties,
    NoCardScreen,        CardErrorReport,  WatchSupply,     WatchIgnition,
    CardEvents,          GSensorEventDisplay,
};

// One pass of the main loop. kExit: the exit path follows at once.
Pass RunPass(App& app) {
    for (const Step step : kPassSteps) {
        if (step(app) == Pass::kExit) return Pass::kExit;
    }
    return Pass::kGoOn;
}

void MainLoop(App& app) {
    while (RunPass(app) == Pass::kGoOn && app.keep_running != 0) {
    }
}

// ---- Start-up steps -----------------------------------------------------------------------

// How a start-up step leaves: on to the next, or the exit path now.
enum class Start { kGoOn, kExit, kBadArgument };

Start Greet(App& app) {
    std::printf("Let's hold out today. ENJOY DRIVE ＼(^o^)／ RECORDER !\n");
    first_time_transcode = 1;
    nCheckPollEvent = 0;
    nCheckGSSEvent = 0;
    GetSystemInfo(app.SystemInfoStr, app.SystemReleaseInfoStr);
    std::printf("Kavri : System :: %s\n", app.SystemInfoStr);
    std::printf("Kavri : Release:: %s\n", app.SystemReleaseInfoStr);
    std::snprintf(app.VersionInfoStr, sizeof app.VersionInfoStr, "%d.%d.%d.%d", kVersion[0],
                  kVersion[1], kVersion[2], kVersion[3]);
    std::printf("Kavri : Current Application Version is %s\n", app.VersionInfoStr);
    return Start::kGoOn;
}

// LEDs on, power latched, the two records allocated and handed to the units that use them.
Start PowerUpAndAllocate(App& app) {
    ExitByACC = 0;
    ExitByPWR_DET = 0;
    SetLEDS(LED_ON, LED_ON);
    PowerControl(1);

    app.codec_config = new (std::nothrow) codec_config_t{};
    drc = new (std::nothrow) dr_common_t{};
    if (app.codec_config == nullptr || drc == nullptr) {
        FatalAllocation(__FILE__, __LINE__, __func__, "Fatal Error : Failed to malloc [%d]\n", __LINE__);
    }
    SetAppState(drc, STATE_INIT);
    param_ini_init(drc, app.codec_config);
    PendingAttach(drc, app.codec_config);
    RunControlAttach(drc, app.codec_config);
    KeyPowerAttach(drc);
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
    BtnREC = 0;
    BtnSTOP = 0;
    BtnUP = 0;
    BtnDOWN = 0;
    BtnSEL = 0;
    std::printf("Exec Timer Handler\n");
    dr_timer_handler(0);
    std::printf("Exec Key Event Handler\n");
    StartInputThread(KeyEventHandler);
    drc->PWR_DET_State = 1;
    std::printf("Exec Power Event Handler\n");
    StartInputThread(PowerEventHandler);

    std::printf("Get Port Stat\n");
    GetPortStat(1);
    CheckVideoInput();
    MakeKeyFolders();
    InitRecord(app);
    return Start::kGoOn;
}

// Ignition and supply as the ports report them now.
Start CheckPowerInputs(App&) {
    drc->ACC_IN_State = CurrentACCState.load();
    if (CurrentACCState == 0) {
        ExitByACC = 1;
        return Start::kExit;
    }
    std::printf("Kavri : Debug : CurrentPWR_DETState = %d\n", CurrentPWR_DETState.load());
    drc->PWR_DET_State = CurrentPWR_DETState.load();
    if (CurrentPWR_DETState == 0) {
        ExitByPWR_DET = 1;
        return Start::kExit;
    }
    drc->RsvParam_1 = 1;
    return Start::kGoOn;
}

Start PrepareRecord(App& app) {
    CreateRings();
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
Start TakeQueuedCardEvents(App&) {
    if (CheckSD(2) == 1) {
        skip_microSD_event = 1;
        microSD_State = 0;
        std::printf("Kavri : #### FOUND microSD during INIT sequence\n");
    }
    std::printf("Kavri : Debug :: Poll Event in Init Sequence\n");
    drc->SD_Full = 0;
    drc->SDErrorState = 0;
    print_error_state = 1;
    DeleteAllIndex();
    sdcinfo.index = -1;
    sdcinfo.CurrentSelectedIndex = nullptr;
    sdcinfo.NumOfFiles = 0;
    sdcinfo.EventFiles = 0;
    for (int n = 0; poll_event(0) >= 0; ++n) std::printf("Kavri : polling event[%d]\n", n);
    return Start::kGoOn;
}

Start DetectCamera(App&) {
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
    if (!FirstCardPass(app)) return Start::kExit;
    if (drc->ACC_IN_State == 0) {
        ExitByACC = 1;
        return Start::kExit;
    }
    drc->TranscodeRequest = 0;
    return Start::kGoOn;
}

// The settings record, the version stamp and the banner.
Start LoadSettings(App& app) {
    if (EepROM_OK == 1) {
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
    if (sdcinfo.index < 0) {
        if (!SecondCardPass(app)) return Start::kExit;
    } else {
        SetAppState(drc, STATE_IDLE);
    }
    return Start::kGoOn;
}

// Automatic recording, the receivers, the LEDs off and the text sessions.
Start StartReceivers(App&) {
    AutoRecodeEnable = drc->auto_rec == 0 ? 1 : 0;
    std::printf("#### DEBUG drc->auto_rec=%d AutoRecodeEnable=%d\n", drc->auto_rec.load(),
                AutoRecodeEnable);
    if (drc->VIN_MODE == 1 && (drc->gps_enable != 0 || drc->gsens_enable != 0)) {
        std::printf("Kavri : The system is not support GPS/GSensor\n");
        drc->gps_enable = 0;
        drc->gsens_enable = 0;
    }
    if (drc->gps_enable != 0) {
        drc->REQ_GPS_CLOSE = 0;
        drc->GPS_ALIVE = 1;
        drc->GPSWriteRmcData = 0;
        std::printf("Kavri : Exec GPS Receiver\n");
        if (StartDetachedThread(GpsReceiveThread, drc) != 0) drc->GPS_ALIVE = 0;
    }
    skip_microSD_event = 0;
    SetLEDS(LED_OFF, LED_OFF);
    ShowEepParam(&eepd);
    OpenTextSessions();
    return Start::kGoOn;
}

using StartStep = Start (*)(App&);

const StartStep kStartUp[] = {
    Greet,           PowerUpAndAllocate, ShowStartScreen,      StartInputs,
    CheckPowerInputs, PrepareRecord,     TakeQueuedCardEvents, DetectCamera,
    CheckCard,       LoadSettings,       EnterFirstState,      StartReceivers,
};

}  // namespace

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
    MainLoop(app);
    return ExitPath(app, ExitKind::kNormal);
}
