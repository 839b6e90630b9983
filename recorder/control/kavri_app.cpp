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
#include <sys/time.h>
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
#include "dr_runctl.h"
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
int SetCursolFirstTime = 1;
int DispNoSD_Done = 1;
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
        RunControlAttach(nullptr, nullptr);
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

// ---- Main loop --------------------------------------------------------------------------

// Values the loop carries from pass to pass.
struct Loop {
    const CommandLine* cl;
    int keep_running = 1;
    int power_off_delay = 1;  // cleared by STOP during the recording-stop wait
};

// How a handler leaves the pass: go on, or leave the loop for the exit path at once.
enum class Pass { kGoOn, kExit };

KEY_CMD CurCMD = NULL_CMD;
int g_hold_timer = 1;  // 1: the next key combination starts the hold timer

INITDISP_DATA_t ConvertingDisp = {3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int RecordCtl(const Loop& lp, int mode) {
    return RecordControl(lp.cl->pass1, lp.cl->pass2, mode);
}

int TranscodeCtl(const Loop& lp, int flag) {
    return TranscodeControl(lp.cl->pass1, lp.cl->pass2, flag);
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

// A host command received while the ignition-off waits run: acknowledged, not carried out.
void DropHostCommand(const Loop& lp) {
    int cmd = 0;
    int param = 0;
    GetHostCommand(lp.cl->down_qid, lp.cl->up_qid, &cmd, &param);
}

// Supply lost. The thread that writes a file closes it and unmounts the cards; then the supply
// exit path follows.
Pass SupplyLost() {
    const DrState state = drc->AppState;
    switch (state) {
        case STATE_REC:
        case STATE_TRANSCODE: {
            const bool rec = state == STATE_REC;
            SetLEDS(LED_BLINK_200, LED_OFF);
            PrintLocalStamp("Kavri : Detect PWR_DET=OFF : Stop Recording immediatly "
                       "[%04d/%02d/%02d %02d:%02d:%02d:%03d]\n");
            if (rec) drc->REQ_AM_CLOSE = 1;
            else drc->REQ_3GP_CLOSE = 1;
            drc->REQ_CLOSE = 1;
            const dr_flag_t& writer = rec ? drc->AM_ALIVE : drc->TGP_ALIVE;
            while (drc->PWR_OFF_READY == 0) {
                // A writer that ended before the supply went cannot answer any more: its file
                // is closed, the cards are still mounted.
                if (writer == 0) {
                    UnmountCardsOnPowerDown(true);
                    drc->PWR_OFF_READY = 1;
                    break;
                }
                dr_usleep(100000);
            }
            SetLEDS(LED_OFF, LED_OFF);
            ExitByPWR_DET = 1;
            return Pass::kExit;
        }
        case STATE_LIST:
        case STATE_PREVIEW:
        case STATE_PLAY:
            std::printf("Detect PWR_DET=OFF : Stop Recording immediatly\n");
            drc->REQ_AD_CLOSE = 1;
            ExitByPWR_DET = 1;
            return Pass::kExit;
        case STATE_IDLE:
        case STATE_NOSD:
        case STATE_CFG:
            ExitByPWR_DET = 1;
            return Pass::kExit;
        default:
            return Pass::kGoOn;
    }
}

// Ignition off during a recording or an export: the recording-stop wait, the stop, the
// power-off delay. kGoOn when the ignition came back (the pass goes on with the card events).
Pass IgnitionOffSequence(Loop& lp) {
    const bool rec = drc->AppState == STATE_REC;
    const int rec_stop = drc->rec_stop;
    std::printf(rec ? "Detect ACC=OFF : Recording will be stopped in %d sec.\n"
                    : "Detect ACC=OFF : Transcoding will be stopped in %d sec.\n",
                rec_stop * 60);
    if (rec_stop != 0) {
        GetElapsedTime(1);
        lp.power_off_delay = 1;
        while (GetElapsedTime(0) < rec_stop * 60 && lp.power_off_delay != 0) {
            if (drc->PWR_DET_State == 0) return SupplyLost();
            if (drc->ACC_IN_State != 0) {
                std::printf("Detect ACC=ON\n");
                lp.keep_running = 1;
                return Pass::kGoOn;
            }
            if (CheckButtonState() == STOP_CMD) lp.power_off_delay = 0;
            dr_usleep(100000);
            DropHostCommand(lp);
        }
    }

    lp.keep_running = 0;
    if (drc->ACC_IN_State != 0) {
        lp.keep_running = 1;
        return Pass::kGoOn;
    }
    if (drc->PWR_DET_State == 0) return SupplyLost();
    if (rec) {
        if (RecordCtl(lp, 0) == 0) std::printf("Kavri : Recording Stop\n");
        else std::printf("Kavri : Error :: Could not stop recording\n");
    } else {
        if (TranscodeCtl(lp, 0) == 0) std::printf("Kavri : Transcoding Stop\n");
        else std::printf("Kavri : Error :: Could not stop transcoding\n");
    }
    drc->AppState = STATE_IDLE;

    if (lp.power_off_delay == 0) {
        ExitByACC = 1;
        return Pass::kExit;
    }
    if (drc->ACC_IN_State != 0) {
        lp.keep_running = 1;
        return Pass::kGoOn;
    }
    const int delay = drc->PowerOffDelay * 10;
    if (delay != 0) {
        std::printf("Detect ACC=OFF : System will shutdown in %d sec.\n", delay);
        GetElapsedTime(1);
        while (GetElapsedTime(0) < delay) {
            // The recording is closed by now; a supply loss leaves through the supply path.
            if (drc->PWR_DET_State == 0) return SupplyLost();
            if (drc->ACC_IN_State != 0) {
                std::printf("Detect ACC=ON\n");
                if (RecordCtl(lp, 1) == 0) {
                    std::printf("Kavri :Restart recording\n");
                    drc->AppState = STATE_REC;
                    SetCursolFirstTime = 1;
                } else {
                    std::printf("Kavri : Error :: Could not restart recording\n");
                }
                lp.power_off_delay = 0;
                lp.keep_running = 1;
                return Pass::kGoOn;
            }
            dr_usleep(100000);
            DropHostCommand(lp);
        }
        ExitByACC = 1;
        return Pass::kExit;
    }
    std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
    ExitByACC = 1;
    return Pass::kExit;
}

// STOP+SEL and STOP+UP act only when held more than 2 s: true when `cmd` is still the key
// command after the hold.
bool HeldLongEnough(KEY_CMD cmd) {
    if (g_hold_timer != 0) {
        GetElapsedTime(1);
        g_hold_timer = 0;
    }
    while (GetElapsedTime(0) <= 2) {
        GetPortStat(0);
        check_key_stat();
        CurCMD = CheckButtonState();
        if (CurCMD != cmd) return false;
        dr_usleep(500000);
    }
    return CurCMD == cmd;
}

void ExecuteKey(KEY_CMD cmd, Loop& lp) {
    switch (cmd) {
        case REC_CMD:
            std::printf("REC\n");
            poll_event(0);
            if (drc->AppState != STATE_IDLE) break;
            if (CheckSDStatus() == 0) {
                std::printf("Kavri : SD Card is not exist ###\n");
                break;
            }
            std::printf("Kavri : SD Card is exist ###\n");
            StopMonitorIfRunning(false);
            if (RecordCtl(lp, 1) == 0) {
                std::printf("Kavri : Recording Start\n");
                SetCursolFirstTime = 1;
            } else {
                std::printf("Kavri : Error :: Could not start recording\n");
            }
            break;

        case STOP_CMD:
            std::printf("STOP\n");
            switch (drc->AppState.load()) {
                case STATE_REC:
                    if (RecordCtl(lp, 0) == 0) {
                        std::printf("Kavri : Recording Stop\n");
                        StartMonitorIfStopped();
                    } else {
                        std::printf("Kavri : Error :: Could not stop recording\n");
                    }
                    break;
                case STATE_LIST:
                    FileListMode(0);
                    std::printf("Kavri : File List Mode Stop\n");
                    GetElapsedTime(1);
                    break;
                case STATE_PLAY:
                    PlaybackStop();
                    if (CheckThreadStop() < 0) std::printf("Kavri : Error :: Thread is still alive !\n");
                    else std::printf("Kavri : Playback Stop\n");
                    FileListMode(1);
                    std::printf("Kavri : File List Mode Start\n");
                    GetElapsedTime(1);
                    break;
                case STATE_PREVIEW:
                    PreViewStop();
                    if (CheckThreadStop() < 0) std::printf("Kavri : Error :: Thread is still alive !\n");
                    FileListMode(0);
                    std::printf("Kavri : File List Mode Stop\n");
                    StartMonitorIfStopped();
                    break;
                case STATE_CFG:
                    SetDayTimeMenu(0, 1);
                    drc->AppState = STATE_IDLE;
                    StartMonitorIfStopped();
                    break;
                case STATE_TRANSCODE:
                    TranscodeCtl(lp, 0);
                    std::printf("Kavri : Transcoding Stop\n");
                    microSD_State = 1;
                    break;
                default:
                    break;
            }
            break;

        case SEL_CMD:
            std::printf("SELECT\n");
            switch (drc->AppState.load()) {
                case STATE_IDLE:
                    StopMonitorIfRunning(true);
                    FileListMode(1);
                    std::printf("Kavri : File List Mode Start\n");
                    if (SetCursolFirstTime != 0) {
                        CursorSet(sdcinfo.latestindex);
                        SetCursolFirstTime = 0;
                    }
                    break;
                case STATE_PREVIEW:
                    PreViewStop();
                    if (CheckThreadStop() < 0) {
                        std::printf("Kavri : Can not stop preview \n");
                        break;
                    }
                    [[fallthrough]];
                case STATE_LIST:
                    if (FileListSel >= 0) {
                        const int rc = PlaybackControl(FileListSel);
                        if (rc == 0) std::printf("Kavri : Playback Start\n");
                        else std::printf("Kavri : Error :: Could not play file[index=%d] ret=%d\n",
                                         FileListSel, rc);
                    }
                    break;
                case STATE_CFG:
                    SetDayTimeMenu(0, 0);
                    break;
                default:
                    break;
            }
            break;

        case UP_CMD:
        case DOWN_CMD: {
            const bool up = cmd == UP_CMD;
            std::printf(up ? "UP\n" : "DOWN\n");
            switch (drc->AppState.load()) {
                case STATE_LIST:
                    CursorMove(up ? CUR_UP : CUR_DOWN);
                    break;
                case STATE_PREVIEW:
                    PreViewStop();
                    CursorMove(up ? CUR_UP : CUR_DOWN);
                    break;
                case STATE_CFG:
                    SetDayTimeMenu(up ? 1 : -1, 0);
                    break;
                default:
                    break;
            }
            GetElapsedTime(1);
            break;
        }

        case CFG_CMD:
            std::printf("CFG\n");
            if (HeldLongEnough(CFG_CMD) && drc->AppState == STATE_IDLE) {
                StopMonitorIfRunning(true);
                SetDayTimeMenu(0, 0);
            }
            break;

        case TRANS_CMD:
            std::printf("TRANSCODE\n");
            if (HeldLongEnough(TRANS_CMD) && drc->AppState == STATE_IDLE) {
                StopMonitorIfRunning(true);
                const int rc = TranscodeCtl(lp, 1);
                if (rc < 0) {
                    std::printf("Kavri : Error :: TranscodeControl returns [%d]\n", rc);
                    drc->TranscodeRequest = 0;
                }
            }
            break;

        case EVENT_CMD:
            std::printf("SET EVENT MODE\n");
            if (drc->AppState != STATE_REC) {
                std::printf("Kavri : Current State is not REC\n");
                break;
            }
            pthread_mutex_lock(&drc->event_mutex);
            drc->EventFlag = 1;
            pthread_mutex_unlock(&drc->event_mutex);
            SetLED_SEQ(2);
            RecordingLeds();
            break;

        case MUTE_CMD:
            std::printf("SET AUDIO MUTE\n");
            SetAudioMute();
            SetLED_SEQ(drc->audio_mute);
            if (drc->AppState == STATE_REC) RecordingLeds();
            break;

        case NULL_CMD:
            break;
    }
}

void ExecuteHostCommand(int cmd, int param, Loop& lp) {
    const DrState state = drc->AppState;
    switch (cmd) {
        case 0:
            StopMonitorIfRunning(false);
            lp.keep_running = 0;
            break;
        case 9:
            // The live monitor gives the media threads up first, as for the REC key.
            if (param != 0 && state == STATE_IDLE) StopMonitorIfRunning(false);
            RecordCtl(lp, param);
            break;
        case 14:
            PlaybackControl(param);
            break;
        case 20:
            // The list replaces the live monitor only: a running recording, export or
            // playback would go on unseen by the ignition and power handling of its state.
            if (state == STATE_IDLE || state == STATE_LIST || state == STATE_NOSD) {
                if (param != 0) StopMonitorIfRunning(true);
                FileListMode(param);
            } else {
                std::printf("Kavri : Error :: File list refused in state %d\n", static_cast<int>(state));
            }
            break;
        case 27:
            SetAutoRecMode(param);
            break;
        case 28:
            SetProtectEV(param);
            break;
        case 29:
            SetRecStopTime(param);
            break;
        case 30: case 31: case 32: case 33: case 34:
            KeyInputHandler(cmd);
            break;
        case 36:
            SetPowerOffDelay(param);
            break;
        case 37:
            SetPowerResetTimer(param);
            break;
        case 40:
            break;  // answered by the acknowledgement
        case 51:
            drc->VideoOnlyMode = 1;
            break;
        case 53:
            std::printf("Kavri : Debug Execute Selected [%d] OK\n", param);
            switch (param) {
                case 0:
                    std::printf("Kavri : Transcoding test is selected\n");
                    if (state == STATE_IDLE) {
                        StopMonitorIfRunning(false);
                        drc->TranscodeRequest = 1;
                        const int rc = TranscodeCtl(lp, 1);
                        if (rc < 0) {
                            std::printf("Kavri : Error :: TranscodeControl returns [%d]\n", rc);
                            drc->TranscodeRequest = 0;
                        }
                    }
                    break;
                case 1:
                    drc->GPSReceiveError = drc->GPSReceiveError != 0 ? 0 : 1;
                    break;
                case 2:
                    drc->dummyGPSReceiveError = drc->dummyGPSReceiveError != 0 ? 0 : 1;
                    std::printf("Kavri : Set dummyGPSReceiveError=%d\n", drc->dummyGPSReceiveError.load());
                    break;
                case 3:
                case 4:
                    drc->VideoOnlyMode = param == 3 ? 1 : 0;
                    std::printf("Kavri : Set VideoOnlyMode=%d\n", drc->VideoOnlyMode.load());
                    break;
                case 5:
                    pthread_mutex_lock(&drc->event_mutex);
                    drc->GSensorEventFlag = 1;
                    pthread_mutex_unlock(&drc->event_mutex);
                    std::printf("Kavri : Set GSensorEventFlag = 1\n");
                    break;
                default:
                    break;
            }
            break;
        case 54:
            std::printf("Kavri : Enter Day time settin menu\n");
            if (state == STATE_IDLE) {
                StopMonitorIfRunning(false);
                SetDayTimeMenu(0, 0);
            } else if (state == STATE_CFG) {
                SetDayTimeMenu(0, 1);
                StartMonitorIfStopped();
                drc->AppState = STATE_IDLE;
            }
            break;
        case 78:
            std::printf("Kavri : Set Sys Config\n");
            drc->SysConfig = param;
            eepd.sys_config = static_cast<uint8_t>(param);
            break;
        case 82:
            std::printf("Kavri : Set Mute %d\n", param);
            SetMuteFlag(param);
            break;
        case 99:
            std::printf("Kavri : Set NoSD\n");
            DispMenu(&NoCardDisp);
            break;
        default:
            std::printf("Kavri : host command %d [%d] is not handled yet\n", cmd, param);
            break;
    }
}

// One pass of the main loop. kExit: the exit path follows at once.
Pass RunPass(Loop& lp) {
    // 1. A hardware failure halts the unit; a running recording is ended in order first, so
    // that its file is closed and indexed.
    if (drc->HW_Error != 0) {
        std::printf("Kavri : Found hardware error ! \n");
        if (drc->AppState == STATE_REC) RecordCtl(lp, 0);
        DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", __FILE__, __func__, __LINE__, 0);
        drc->HW_Error = 0;
        SetLED_ERROR(0);
    }

    // 2., 3. Ports and one host command.
    GetPortStat(0);
    int cmd = 0;
    int param = 0;
    if (GetHostCommand(lp.cl->down_qid, lp.cl->up_qid, &cmd, &param) == 1) {
        ExecuteHostCommand(cmd, param, lp);
    }

    // 4. One key command.
    CurCMD = CheckButtonState();
    if (CurCMD != CFG_CMD && CurCMD != TRANS_CMD) g_hold_timer = 1;
    if (CurCMD != NULL_CMD) ExecuteKey(CurCMD, lp);

    // 5. The end of a media run.
    DrState state = drc->AppState;
    if (drc->CM_ALIVE == 0 && state != STATE_IDLE && state != STATE_LIST) {
        FlushRunRings(RunRings::kAllButExport);
        DrainRunQueues();
        if (state == STATE_REC || state == STATE_TRANSCODE) {
            if (state == STATE_REC) {
                // The run ended by itself: nothing records any more.
                drc->GPSWriteRmcData = 0;
                SetLEDS(LED_OFF, LED_OFF);
            }
            drc->AppState = STATE_IDLE;
        } else if (state == STATE_PLAY || state == STATE_PREVIEW) {
            drc->AppState = STATE_LIST;
            DispSDCInfo(&sdcinfo);
            FileListMode(1);
        }
        GetElapsedTime(1);
    }

    // 6. Automatic recording.
    if (drc->SD_Full == 0 && drc->auto_rec == 0 && drc->AppState == STATE_IDLE &&
        AutoRecodeEnable == 1 && IsPowerDown() == 0) {
        StopMonitorIfRunning(false);
        if (RecordCtl(lp, 1) == 0) {
            std::printf("Kavri : Start auto recoding ### [%d]\n", 1);
            drc->AppState = STATE_REC;
            SetCursolFirstTime = 1;
            AutoRecodeEnable = 0;
        } else {
            std::printf("Kavri : Error :: Can not start recording\n");
        }
    }

    // 7. The preview of the selected recording 2 s after the last key in the list.
    if (drc->AppState == STATE_LIST && GetElapsedTime(0) > 2 && FileListSel >= 0) {
        if (CheckThreadStop() < 0) {
            std::printf("Kavri : Error :: Thread is still alive !\n");
            GetElapsedTime(1);
        } else if (PreViewControl(FileListSel) < 0) {
            GetElapsedTime(1);
        }
    }

    // 8., 9. Media information and the clock.
    state = drc->AppState;
    if (state == STATE_LIST || state == STATE_PREVIEW) drc->MediaInfoReady = 0;
    if ((state == STATE_LIST || state == STATE_PREVIEW || state == STATE_PLAY ||
         state == STATE_NOSD || state == STATE_CFG || state == STATE_TRANSCODE) &&
        nTimeUpdate != 0) {
        time_t now = std::time(nullptr);
        DispClock(&now);
        nTimeUpdate = 0;
    }

    // 10. IDLE: the export, else the live monitor.
    if (state == STATE_IDLE) {
        if (drc->TranscodeRequest != 0 && lp.keep_running == 1) {
            if (drc->microSD_Full != 0) {
                std::printf("Kavri : Error :: microSD is full or ...\n");
                drc->TranscodeRequest = 0;
                microSD_State = -3;
                SetLEDS(LED_OFF, LED_OFF);
            } else {
                StopMonitorIfRunning(true);
                const int rc = TranscodeCtl(lp, 1);
                if (rc >= 0) {
                    DispMenu(&ConvertingDisp);
                } else if (rc == -4) {
                    std::printf("Kavri : Skip Transcoding [%d]\n", rc);
                    SetLEDS(LED_OFF, LED_OFF);
                } else {
                    if (rc == -2) std::printf("Kavri : Transcode Finished [%d]\n", rc);
                    else std::printf("Kavri : Error :: TranscodeControl returns [%d]\n", rc);
                    drc->TranscodeRequest = 0;
                    SetLEDS(LED_OFF, LED_OFF);
                }
            }
        }
        // Only one run at a time: the monitor starts when no other run is left.
        if (drc->AppState == STATE_IDLE && drc->MonitorStart == 0 && drc->TranscodeRequest == 0 &&
            lp.keep_running == 1 && drc->CM_ALIVE == 0) {
            MonitorControl(1);
        }
    }

    // 11., 12. The no-card screen and the card error.
    state = drc->AppState;
    if (state == STATE_NOSD && DispNoSD_Done == 0) {
        ClearMediaInfo();
        ClearSDCInfo();
        ClearFileList();
        DispMenu(&NoCardDisp);
        DispNoSD_Done = 1;
    }
    if ((state == STATE_IDLE || state == STATE_NOSD) && drc->SD_Full != 0 &&
        drc->SDErrorState != 0 && print_error_state == 1) {
        std::printf("Kavri : Error : SD Card is [Full] or [Read Only] or [Illegal Partition Type]\n");
        print_error_state = 0;
        SetLEDS(LED_BLINK_100, LED_BLINK_100);
    }

    // 13. Supply.
    if (drc->PWR_DET_State == 0 && SupplyLost() == Pass::kExit) return Pass::kExit;

    // 14. Ignition.
    if (drc->ACC_IN_State == 0) {
        state = drc->AppState;
        if (state == STATE_IDLE || state == STATE_NOSD) {
            std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
            ExitByACC = 1;
            return Pass::kExit;
        }
        if ((state == STATE_REC || state == STATE_TRANSCODE) &&
            IgnitionOffSequence(lp) == Pass::kExit) {
            return Pass::kExit;
        }
    }

    // 15. One card event every 2 s.
    if (nCheckPollEvent != 0) {
        poll_event(0);
        nCheckPollEvent = 0;
    }

    // 16. The G-sensor event display, every second while recording.
    if (nCheckGSSEvent != 0) {
        if (drc->GSensorEventFlag != 0) {
            pthread_mutex_lock(&drc->event_mutex);
            drc->GSensorEventFlag = 0;
            pthread_mutex_unlock(&drc->event_mutex);
            if (drc->AppState == STATE_REC) {
                SetLED_SEQ(2);
                RecordingLeds();
            }
        }
        nCheckGSSEvent = 0;
    }
    return Pass::kGoOn;
}

void MainLoop(const CommandLine& cl) {
    Loop lp;
    lp.cl = &cl;
    for (;;) {
        if (RunPass(lp) == Pass::kExit) return;
        if (lp.keep_running == 0) return;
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

bool KavriQueuesMade() {
    return g_queue_made[1];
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
    RunControlAttach(drc, codec_config);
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
