#include "kavri_app.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "board_card.h"
#include "board_path.h"
#include "board_power.h"
#include "board_shell.h"
#include "dr_hostcmd.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_ringbuf.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "mem_msg_que.h"
#include "param_ini.h"

dr_common_t* drc = nullptr;
int ExitByACC = 0;
int ExitByPWR_DET = 0;
int first_time_transcode = 1;
int skip_microSD_event = 0;
int microSD_State = -1;
int print_error_state = 1;
int AutoRecodeEnable = 0;
SDC_Info_t sdcinfo = {};
SDC_Info_t micro_sdcinfo = {};

namespace {

constexpr int kVersion[4] = {2, 2, 1, 3};
constexpr const char* kSdMount1 = "/mnt/mmc0_p1";
constexpr const char* kSdMount2 = "/mnt/mmc0_p2";
constexpr const char* kMicroSdMount = "/mnt/mmc1_p1";
constexpr const char* kFormatScript = "/usr/local/sbin/formatsd.sh";
constexpr long kOneSecond = 1000000;

codec_config_t* codec_config = nullptr;

char VersionInfoStr[16];
char SystemInfoStr[256];
char SystemReleaseInfoStr[256];
char Title1[128];
char Title2[128];
char VersionInfoDisp[128];
char CompanyInfoDisp[128];
INITDISP_DATA_t InitDispInfo = {};
INITDISP_DATA_t NoCardDisp = {1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// What start-up made, so that every exit path releases exactly that.
bool g_queue_made[6] = {};
bool g_event_mutex_made = false;

// The command line: five hexadecimal words.
struct CommandLine {
    int down_qid = 0;
    int up_qid = 0;
    int pass1 = 0;
    int pass2 = 0;
    int ini_flag = 0;
    bool bad_queue_id = false;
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

// Card preparation after a usable (or freshly formatted) card was found.
void PrepareCard() {
    if (GetSDCap(kSdMount1, &sdcinfo) < 0) {
        sdcinfo.index = -1;
        std::printf("Kavri : SD CARD IS NOT FOUND !\n");
        return;
    }
    char verinfo[256];
    VersionCommand(verinfo, sizeof verinfo);
    GetFileList(kSdMount1, &sdcinfo, verinfo);
    const uint8_t full = isSD_Full() != 0 ? 1 : 0;
    drc->SDErrorState = full;
    drc->SD_Full = full;
}

// First card pass. false when the ignition went off and the exit path must follow.
bool FirstCardPass() {
    const int sd = CheckSD(1);
    if (sd == 1) {
        std::printf("Kavri : Found SD Card in mount list\n");
        if (sdcinfo.index == 1) {
            std::printf("Kavri : SD Info and Index Info Already Exist.\n");
            return true;
        }
        if (drc->ACC_IN_State == 0) {
            ExitByACC = 1;
            return false;
        }
        const int result = CheckSDC();
        if (result >= 4 && result <= 6) {
            std::printf("Kavri : Read INI File\n");
            ReadINIFile();
        }
        switch (result & 3) {
            case 1:
                sdcinfo.index = -1;
                std::printf("Kavri : SD CARD Error! (before set parameters)\n");
                drc->SDErrorState = 1;
                drc->SD_Full = 1;
                drc->AppState = STATE_NOSD;
                return true;
            case 2:
                std::printf("Kavri : Formatting SD CARD!\n");
                SetLED_Format();
                BoardRun({kFormatScript});
                PrepareCard();
                return true;
            default:
                PrepareCard();
                return true;
        }
    }
    if (sd == 0) {
        std::printf("Kavri : SD card is read only\n");
        DispMenu(&NoCardDisp);
    } else {
        std::printf("Kavri : Can not find SD card\n");
    }
    return true;
}

// Second card pass, when the first left no usable card. false when the ignition went off.
bool SecondCardPass() {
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
        drc->AppState = STATE_NOSD;
        DispMenu(&NoCardDisp);
        DR_SysLog(0, "SD memory card is not found.", __FILE__, __func__, __LINE__, 0);
        return true;
    }
    std::printf("Kavri :: DEBUG else CheckSD(1) sdcinfo.index=%d\n", sdcinfo.index);
    const DrState state = drc->AppState;
    if (state != STATE_INIT && state != STATE_NOSD) return true;
    if (poll_event(0) < 0) {
        std::printf("Kavri :: DEBUG poll_event(0) returns < 0 \n");
        drc->AppState = STATE_NOSD;
        return true;
    }
    drc->AppState = STATE_IDLE;
    if (sdcinfo.index == 1) return true;
    if (drc->ACC_IN_State == 0) {
        ExitByACC = 1;
        return false;
    }
    if (GetSDCap(kSdMount1, &sdcinfo) < 0) {
        sdcinfo.index = -1;
        std::printf("Kavri : SD CARD IS NOT FOUND !\n");
        return true;
    }
    char verinfo[256];
    VersionCommand(verinfo, sizeof verinfo);
    GetFileList(kSdMount1, &sdcinfo, verinfo);
    const uint8_t full = isSD_Full() != 0 ? 1 : 0;
    drc->SDErrorState = full;
    drc->SD_Full = full;
    std::printf("KavriVer:%s\n", verinfo);
    WriteVersionFile(kSdMount1);
    std::printf("\n");
    return true;
}

// Start-up steps 20 to 23: the settings record, the derived values, the version stamp.
void LoadSettings(int ini_flag) {
    if (EepROM_OK == 1) {
        // The settings file was applied during the card pass, which derived everything.
        std::printf("##### EepROM_OK is 1\n");
    } else {
        std::printf("##### Set parameters from eeprom\n");
        if (load_eeprom_param(&eepd) != 0) {
            drc->HW_Error = 1;
            std::printf("Error : Can't open EEPROM device for read\n");
            std::printf("Kavri : Use default parameters :: Please check EEPROM !!\n");
            SetFallbackEepParam(&eepd);
        } else {
            std::printf("Load EEPROM\n");
            if (ini_flag == 1) {
                if (SetupIniChk(kSetupIniPath, &eepd) == -1) {
                    std::printf("Error : Can't open INI file [%s]\n", kSetupIniPath);
                }
            } else {
                std::printf("Use Params from EEPROM :: argv[5] is %d\n", ini_flag);
            }
            EepROM_OK = 1;
        }
        DeriveCodecConfig(&eepd, codec_config, drc);
        drc->VideoOnlyMode = 1;
        ApplyCameraMode(drc);
    }

    const uint32_t current = (static_cast<uint32_t>(kVersion[0]) << 24) |
                             (static_cast<uint32_t>(kVersion[1]) << 16) |
                             (static_cast<uint32_t>(kVersion[2]) << 8) |
                             static_cast<uint32_t>(kVersion[3]);
    if (eepd.app_version != current) {
        std::printf("Kavri : Debug :: eepd.app_version[0x%08x] nCurrentAppVersion[0x%08x]\n",
                    eepd.app_version, current);
        std::printf("Kavri : Debug :: bit rate before saving [%d]\n", eepd.vrate);
        const int saved = SetEepParam(&eepd);
        if (saved == 0) {
            std::printf("Kavri : AppVersion in EEPROM is updated [%s]\n", VersionInfoStr);
        } else {
            std::printf("Kavri : Error :: AppVersion in EEPROM could not be updated [%d]\n", saved);
        }
        std::printf("Kavri : Debug :: bit rate after saving [%d]\n", eepd.vrate);
    }
}

void OpenTextSessions() {
    struct Session {
        osd_session** session;
        font_type** font;
        int w, h, x, y;
    };
    const Session table[5] = {
        {&drc->osd_caption, &drc->font_caption, 640, 480, 160, 440},
        {&drc->osd_qvga_caption, &drc->font_qvga_caption, 320, 240, 40, 220},
        {&drc->osd_time_right, &drc->font_time_right, 640, 480, 365, 5},
        {&drc->osd_time_left, &drc->font_time_left, 640, 480, 45, 5},
        {&drc->osd_camno, &drc->font_camno, 640, 480, 300, 220},
    };
    for (const Session& s : table) {
        *s.session = osd_init(s.w, s.h, s.x, s.y);
        *s.font = font_init(7);
        if (*s.session != nullptr && *s.font != nullptr) osd_install_font(*s.session, *s.font);
    }
}

void CloseTextSessions() {
    osd_session** sessions[5] = {&drc->osd_caption, &drc->osd_qvga_caption, &drc->osd_time_right,
                                 &drc->osd_time_left, &drc->osd_camno};
    for (int i = 0; i < 5; ++i) {
        if (*sessions[i] != nullptr) osd_deinit(*sessions[i]);
        *sessions[i] = nullptr;
        if (i == 1) dr_usleep(kOneSecond);
    }
}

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

// The exit paths. Returns the exit status (the supply path never returns).
int ExitPath(ExitKind kind) {
    drc->REQ_GPS_CLOSE = 1;
    drc->REQ_GSS_CLOSE = 1;
    WaitForRunEnd();

    if (ExitByPWR_DET != 0) {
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

    // The normal path.
    drc->AppState = STATE_IDLE;
    WaitForRunEnd();
    drc->AppState = STATE_CLOSE;
    int* qids[6] = {&drc->APP_QID, &drc->CM_QID, &drc->VC_QID,
                    &drc->VE_QID, &drc->AD_QID, &drc->VD_QID};
    for (int i = 0; i < 6; ++i) {
        if (g_queue_made[i]) g_MSG_Delete(*qids[i]);
        g_queue_made[i] = false;
    }

    // Nothing that reads the records may run once they are freed: the tick, the key and power
    // threads, the GPS and G-sensor receivers.
    KeyPowerDetach();
    const bool receivers_ended = WaitForThreadEnd(drc->GPS_ALIVE) && WaitForThreadEnd(drc->GSS_ALIVE);

    DrRingBuffer* rings[14] = {&drc->rv_buf,   &drc->vbs_buf,   &drc->ra_buf,   &drc->abs_buf,
                               &drc->pts_buf,  &drc->dv_buf,    &drc->fnum_buf, &drc->vinfo_buf,
                               &drc->ainfo_buf, &drc->tvbs_buf, &drc->tabs_buf, &drc->tpts_buf,
                               &drc->rmc_buf,  &drc->gsens_buf};
    if (receivers_ended) {
        param_ini_init(nullptr, nullptr);
        PendingAttach(nullptr, nullptr);
        drc->pCodecCfg = nullptr;
        delete codec_config;
        codec_config = nullptr;
        for (DrRingBuffer* ring : rings) DR_FreeRingBuffer(ring);
    }

    if (g_event_mutex_made) pthread_mutex_destroy(&drc->event_mutex);
    g_event_mutex_made = false;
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

    PrintHashLine(52);
    std::printf("### Brekka Drive Recorder Application End        ###\n");
    PrintHashLine(52);
    return kind == ExitKind::kBadArgument ? 1 : 0;
}

void ExecuteHostCommand(int cmd, int param, int* keep_running) {
    switch (cmd) {
        case 0:
            // No live monitor runs yet; the loop ends after this pass.
            *keep_running = 0;
            break;
        case 40:
            break;  // answered by the acknowledgement
        default:
            std::printf("Kavri : host command %d [%d] is not handled yet\n", cmd, param);
            break;
    }
}

void MainLoop(const CommandLine& cl) {
    int keep_running = 1;
    for (;;) {
        if (drc->HW_Error != 0) {
            std::printf("Kavri : Found hardware error ! \n");
            DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", __FILE__, __func__, __LINE__, 0);
            drc->HW_Error = 0;
            SetLED_ERROR(0);
        }
        GetPortStat(0);

        int cmd = 0;
        int param = 0;
        if (GetHostCommand(cl.down_qid, cl.up_qid, &cmd, &param) == 1) {
            ExecuteHostCommand(cmd, param, &keep_running);
        }

        const DrState state = drc->AppState;
        if ((state == STATE_IDLE || state == STATE_NOSD) && drc->SD_Full != 0 &&
            drc->SDErrorState != 0 && print_error_state == 1) {
            std::printf(
                "Kavri : Error : SD Card is [Full] or [Read Only] or [Illegal Partition Type]\n");
            print_error_state = 0;
            SetLEDS(LED_BLINK_100, LED_BLINK_100);
        }

        if (drc->PWR_DET_State == 0 && state != STATE_INIT) {
            if (state == STATE_LIST || state == STATE_PREVIEW || state == STATE_PLAY) {
                std::printf("Detect PWR_DET=OFF : Stop Recording immediatly\n");
                drc->REQ_AD_CLOSE = 1;
            }
            ExitByPWR_DET = 1;
            return;
        }

        if (drc->ACC_IN_State == 0 && (state == STATE_IDLE || state == STATE_NOSD)) {
            std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
            ExitByACC = 1;
            return;
        }

        if (nCheckPollEvent != 0) {
            poll_event(0);
            nCheckPollEvent = 0;
        }
        if (keep_running == 0) return;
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

void InitRecord() {
    drc->transcode_3gp_path[0] = '\0';
    drc->transcode_fullpath3gp_fname[0] = '\0';
    sdcinfo.NumOfFiles = 0;
    sdcinfo.EventFiles = 0;
    micro_sdcinfo.diskspace = 0;
    micro_sdcinfo.availablesize = 0;
    micro_sdcinfo.path_name[0] = '\0';
    drc->pCodecCfg = codec_config;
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

void CreateRings() {
    struct Ring {
        DrRingBuffer* ring;
        int32_t size;
    };
    const Ring rings[14] = {
        {&drc->rv_buf, 4 << 20},   {&drc->vbs_buf, 4 << 20},  {&drc->ra_buf, 512 << 10},
        {&drc->abs_buf, 64 << 10}, {&drc->pts_buf, 4 << 10},  {&drc->dv_buf, 2 << 20},
        {&drc->fnum_buf, 512},     {&drc->vinfo_buf, 16 << 10}, {&drc->ainfo_buf, 4 << 10},
        {&drc->tvbs_buf, 4 << 20}, {&drc->tabs_buf, 64 << 10}, {&drc->tpts_buf, 4 << 10},
        {&drc->rmc_buf, 2 << 10},  {&drc->gsens_buf, 8 << 10},
    };
    for (int i = 0; i < 14; ++i) {
        if (DR_InitRingBuffer(rings[i].ring, rings[i].size) != 0) {
            FatalAllocation(__FILE__, __LINE__, __func__,
                            "KAVri Error : Failed to init ring bufer [%d]\n", i);
        }
        DR_FlushRingBuffer(rings[i].ring);
    }
}

void CreateQueues() {
    int* qids[6] = {&drc->APP_QID, &drc->CM_QID, &drc->VC_QID,
                    &drc->VE_QID, &drc->AD_QID, &drc->VD_QID};
    for (int i = 0; i < 6; ++i) {
        const int qid = g_MSG_Create(kMsgQueKeyPaths[i]);
        if (qid < 0) {
            DR_SysLog(DR_ERR_FAILURE, "Failure of memory allocation.", __FILE__, __func__, __LINE__, 1);
            std::printf("Process: Error: failed to create or get MsgQue%d [%d]\n", i + 1, __LINE__);
            SetLED_ERROR(0);
        }
        *qids[i] = qid;
        g_queue_made[i] = true;
        MSG_Clear(qid);
    }
}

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

int MSG_Clear(int qid) {
    int last = 0;
    int32_t words[16];
    while (g_MSG_Recv(qid, words, sizeof words, 1, IPC_NOWAIT) >= 0) {
        last = words[0];
    }
    return last;
}

int KavriMain(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const CommandLine cl = ParseCommandLine(argc, argv);

    // Greeting, system and version.
    std::printf("Let's hold out today. ENJOY DRIVE ＼(^o^)／ RECORDER !\n");
    first_time_transcode = 1;
    nCheckPollEvent = 0;
    nCheckGSSEvent = 0;
    GetSystemInfo(SystemInfoStr, SystemReleaseInfoStr);
    std::printf("Kavri : System :: %s\n", SystemInfoStr);
    std::printf("Kavri : Release:: %s\n", SystemReleaseInfoStr);
    std::snprintf(VersionInfoStr, sizeof VersionInfoStr, "%d.%d.%d.%d", kVersion[0], kVersion[1],
                  kVersion[2], kVersion[3]);
    std::printf("Kavri : Current Application Version is %s\n", VersionInfoStr);

    // LEDs on, power latched.
    ExitByACC = 0;
    ExitByPWR_DET = 0;
    SetLEDS(LED_ON, LED_ON);
    PowerControl(1);

    // The two records.
    codec_config = new (std::nothrow) codec_config_t{};
    drc = new (std::nothrow) dr_common_t{};
    if (codec_config == nullptr || drc == nullptr) {
        FatalAllocation(__FILE__, __LINE__, __func__, "Fatal Error : Failed to malloc [%d]\n", __LINE__);
    }
    drc->AppState = STATE_INIT;
    param_ini_init(drc, codec_config);
    PendingAttach(drc, codec_config);
    KeyPowerAttach(drc);

    // Display and start screen.
    std::printf("OSD INIT\n");
    OSDInit();
    std::printf("Kavri : System :: %s\n", SystemInfoStr);
    std::printf("Kavri : Release:: %s\n", SystemReleaseInfoStr);
    std::snprintf(Title1, sizeof Title1, "%sTarvik", std::string(17, ' ').c_str());
    std::snprintf(Title2, sizeof Title2, "      Drive Recorder Application");
    std::snprintf(VersionInfoDisp, sizeof VersionInfoDisp, "               (%s)", VersionInfoStr);
    std::snprintf(CompanyInfoDisp, sizeof CompanyInfoDisp, "        Brekka Co.LTD.");
    InitDispInfo = {0, Title1, Title2, SystemInfoStr, SystemReleaseInfoStr, nullptr,
                    VersionInfoDisp, CompanyInfoDisp};
    DispMenu(&InitDispInfo);
    time_t now = std::time(nullptr);
    DispClock(&now);

    // Tick and input threads.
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
    InitRecord();

    // Ignition and supply as the ports report them now.
    drc->ACC_IN_State = CurrentACCState.load();
    if (CurrentACCState == 0) {
        ExitByACC = 1;
        return ExitPath(ExitKind::kNormal);
    }
    std::printf("Kavri : Debug : CurrentPWR_DETState = %d\n", CurrentPWR_DETState.load());
    drc->PWR_DET_State = CurrentPWR_DETState.load();
    if (CurrentPWR_DETState == 0) {
        ExitByPWR_DET = 1;
        return ExitPath(ExitKind::kNormal);
    }
    drc->RsvParam_1 = 1;

    CreateRings();
    CreateQueues();

    pthread_mutex_init(&drc->event_mutex, nullptr);
    g_event_mutex_made = true;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
        const size_t n = std::min(std::strlen(cwd), sizeof drc->application_path_name - 1);
        std::memcpy(drc->application_path_name, cwd, n);
        drc->application_path_name[n] = '\0';
    }
    drc->MobileInfo = UNKNOWN;
    dr_usleep(kOneSecond);

    if (CheckSD(2) == 1) {
        skip_microSD_event = 1;
        microSD_State = 0;
        std::printf("Kavri : #### FOUND microSD during INIT sequence\n");
    }

    // The card daemon's events queued so far; any "nothing" or "unavailable" answer ends this.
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

    if (CheckVideoInputMode() != 0) {
        std::printf("Kavri : Found CMOS Image Sensor\n");
        drc->VIN_MODE = 1;
    } else {
        std::printf("Kavri : Found Video Decoder\n");
        drc->VIN_MODE = 0;
    }

    if (!FirstCardPass()) return ExitPath(ExitKind::kNormal);
    if (drc->ACC_IN_State == 0) {
        ExitByACC = 1;
        return ExitPath(ExitKind::kNormal);
    }
    drc->TranscodeRequest = 0;

    LoadSettings(cl.ini_flag);

    PrintHashLine(55);
    std::printf("### Brekka Drive Recorder Application Ver %s    \n", VersionInfoStr);
    PrintHashLine(55);

    if (cl.bad_queue_id) {
        std::printf("Kavri : Error: Application can not get MasgQue ID\n");
        return ExitPath(ExitKind::kBadArgument);
    }

    for (int i = 0; i < 3; ++i) dr_usleep(kOneSecond);
    ClearMenu();
    std::printf("OSD_CLOSE\n");

    if (sdcinfo.index < 0) {
        if (!SecondCardPass()) return ExitPath(ExitKind::kNormal);
    } else {
        drc->AppState = STATE_IDLE;
    }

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

    MainLoop(cl);
    return ExitPath(ExitKind::kNormal);
}
