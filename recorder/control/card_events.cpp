/*
 * Handles card mount and removal events for the SD card's first partition and the microSD.
 * ApplyCardEvent looks up the running App and dispatches by event type and mount path; the second
 * partition is only logged. Insertion of the first partition checks the card, reads the clock and
 * INI files, may format, fills the card summary and moves the state from NOSD or INIT to IDLE.
 * Removal stops any recording or transcoding first, then forgets the index. MicroSD events set
 * microSD_State and TranscodeRequest in the shared control record.
 */
#include "card_events.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app_state.h"
#include "board_shell.h"
#include "control_seams.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_runctl.h"
#include "dr_syslog.h"
#include "dr_time.h"
#include "param_ini.h"

// The source unit that this file's system-log entries name.
constexpr const char* kLogSource = "card_events";

namespace {

constexpr const char* kSdMount1 = "/mnt/mmc0_p1";
constexpr const char* kSdMount2 = "/mnt/mmc0_p2";
constexpr const char* kMicroSdMount = "/mnt/mmc1_p1";
constexpr int kMinFreeMB = 9;

using mainunit::App;

void ShowNoCardText(App& app) {
    DispMenu(&app.NoCardDisp);
}

// The card is not used: its summary says so and the recording is refused.
void MarkCardUnusable(App& app) {
    dr_common_t* const drc = app.drc;
    // Both flags are set, so the card reads as failed and full at once.
    drc->SDErrorState = 1;
    drc->SD_Full = 1;
}

// ---- SD card, first partition ---------------------------------------------------------------

int FirstPartitionInserted(App& app) {
    dr_common_t* const drc = app.drc;
    const DrState state = drc->AppState;
    // Only the no-card and start-up states accept an insertion; any other state means a card is
    // already in use.
    if (state != STATE_NOSD && state != STATE_INIT) {
        std::printf("Kavri : SD CARD IS ALREADY INSERTED !\n");
        return 0;
    }
    std::printf("Kavri : SD CARD IS INSERTED ! [partition1]\n");
    app.sdcinfo.index = 0;
    // From the cases below, CheckSD returns below 0 for no card, 0 for read-only and 1 for
    // read-write.
    const int sd = CheckSD(1);
    if (sd < 0) {
        std::printf("Kavri : No SD !\n");
        app.sdcinfo.index = -1;
        app.print_error_state = 1;
        app.DispNoSD_Done = 0;
        MarkCardUnusable(app);
        return 0;
    }
    // The card check and INI reading run before the read-only branch, so settings may still come
    // from a read-only card. The clock file is read only when sd is 1.
    const int result = CheckCardAndSettings(app, sd == 1);
    if (sd == 0) {
        app.sdcinfo.index = -1;
        app.print_error_state = 1;
        app.DispNoSD_Done = 0;
        std::printf("Kavri : SD CARD IS READ ONLY !\n");
        SetAppState(drc, STATE_NOSD);
        ShowNoCardText(app);
        MarkCardUnusable(app);
        return 0;
    }
    // The low two bits of the check result decide: 1 refuses the card, 2 formats it first, and 0
    // or 3 go straight on.
    switch (result & 3) {
        case 1:
            app.print_error_state = 1;
            app.sdcinfo.index = -1;
            std::printf("Kavri : SD CARD Error! (at poll_event)\n");
            MarkCardUnusable(app);
            return 0;
        case 2:
            std::printf("Kavri : Formatting SD CARD!\n");
            SetLED_Format();
            BoardRun({kFormatScript});
            break;
        default:
            break;
    }
    SetLEDS(LED_ON, LED_ON);
    int prepared = 0;
    // When no capacity can be read, the device drops back to NOSD and shows the no-card screen.
    if (GetSDCap(kSdMount1, &app.sdcinfo) < 0) {
        app.sdcinfo.index = -1;
        app.print_error_state = 1;
        app.DispNoSD_Done = 0;
        std::printf("Kavri : SD CARD IS NOT FOUND !\n");
        SetAppState(drc, STATE_NOSD);
        ShowNoCardText(app);
    } else {
        char verinfo[256] = {};
        // GetFileList is handed a local 256-byte copy of the version command, not the App's own
        // array.
        std::snprintf(verinfo, sizeof verinfo, "%s", app.VersionCommand);
        prepared = GetFileList(kSdMount1, &app.sdcinfo, verinfo);
        const uint8_t full = isSD_Full() != 0 ? 1 : 0;
        drc->SDErrorState = full;
        drc->SD_Full = full;
        // A failed file list caused by the supply going down returns -1 at once with auto-record
        // disabled, skipping the IDLE change and the LED reset below.
        if (prepared < 0 && IsPowerDown() != 0) {
            app.AutoRecodeEnable = 0;
            return -1;
        }
        std::printf("Kavri : Clear NoSD [msd=%d]\n", app.microSD_State);
        ClearMenu();
        SetAppState(drc, STATE_IDLE);
        // AutoRecodeEnable is set to 1 only when the control record's auto_rec is 0.
        if (drc->auto_rec == 0) app.AutoRecodeEnable = 1;
    }
    SetLEDS(LED_OFF, LED_OFF);
    return prepared;
}

// A recording or an export reads and writes the index until its run has ended: the run is
// stopped in order before the index goes.
void StopRunUsingTheCard(App& app) {
    dr_common_t* const drc = app.drc;
    const int pass1 = app.cl.pass1;
    const int pass2 = app.cl.pass2;
    if (drc->AppState == STATE_REC) {
        if (RecordControl(pass1, pass2, 0) == 0) std::printf("Kavri : Recording Stop\n");
        else std::printf("Kavri : Error :: Could not stop recording\n");
    } else if (drc->AppState == STATE_TRANSCODE) {
        // The request is cleared before the stop call, and the state returns to IDLE whether or
        // not the stop succeeded.
        drc->TranscodeRequest = 0;
        if (TranscodeControl(pass1, pass2, 0) == 0) std::printf("Kavri : Transcoding Stop\n");
        else std::printf("Kavri : Error :: Could not stop transcoding\n");
        SetAppState(drc, STATE_IDLE);
    }
}

int FirstPartitionRemoved(App& app) {
    dr_common_t* const drc = app.drc;
    std::printf("Kavri : SD CARD IS REMOVED ! [partition1]\n");
    const DrState state = drc->AppState;
    // Removal during any run that reads the card goes into the system log as a failure.
    if (state == STATE_REC || state == STATE_TRANSCODE || state == STATE_PLAY ||
        state == STATE_PREVIEW) {
        DR_SysLog(DR_ERR_FAILURE, "SD memory card is inadequately removed.", kLogSource, __func__,
                  __LINE__, 1);
    }
    StopRunUsingTheCard(app);
    drc->SDErrorState = 0;
    drc->SD_Full = 0;
    app.print_error_state = 1;
    ForgetSdCard(app);
    char cwd[PATH_MAX];
    std::printf("DEBUG : Current DIR is %s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    // Only a device left in IDLE by the stop above stops the monitor and shows the no-card screen.
    // Other states keep their screen.
    if (drc->AppState == STATE_IDLE) {
        if (drc->MonitorStart != 0) {
            MonitorControl(0);
            GetElapsedTime(1);
        }
        SetAppState(drc, STATE_NOSD);
        std::printf("Kavri : Disp NoSD\n");
        ShowNoCardText(app);
    }
    SetLEDS(LED_OFF, LED_OFF);
    return 0;
}

// ---- microSD ----------------------------------------------------------------------------

int MicroSdInserted(App& app) {
    dr_common_t* const drc = app.drc;
    std::printf("Kavri : microSD CARD IS INSERTED !\n");
    app.nNumOfTranscodeFiles = 0;
    // Outside IDLE the insertion is refused with -EINTR and microSD_State 0.
    if (drc->AppState != STATE_IDLE) {
        app.microSD_State = 0;
        std::printf("Kavri : Debug :: microSD CARD Error (STATE is not IDLE !)\n");
        return -EINTR;
    }
    // The skip flag covers a single event: it is cleared here, so the next insertion is handled
    // normally.
    if (app.skip_microSD_event != 0) {
        app.skip_microSD_event = 0;
        app.microSD_State = 0;
        std::printf("Kavri : Debug :: microSD CARD Error (Inserted during init sequence !)\n");
        return -EIO;
    }
    drc->transcode_3gp_path[0] = '\0';
    drc->transcode_fullpath3gp_fname[0] = '\0';
    if (GetSDCap(kMicroSdMount, &app.micro_sdcinfo) < 0) {
        app.micro_sdcinfo.index = -1;
        std::printf("Kavri : microSD CARD IS NOT FOUND !\n");
        app.microSD_State = -4;
    } else {
        std::printf("Kavri : microSD :: mounted on %s [Capacity=%d Available=%d]\n", kMicroSdMount,
                    app.micro_sdcinfo.diskspace, app.micro_sdcinfo.availablesize);
        // availablesize must exceed kMinFreeMB: 10 passes, 9 gives microSD_State -3 with the size
        // fields zeroed.
        if (app.micro_sdcinfo.availablesize > kMinFreeMB) {
            app.first_time_transcode = 1;
            std::printf("Kavri : microSD CARD IS AVAILABLE  !\n");
            const MobileType carrier = CheckMobileType();
            drc->MobileInfo = carrier;
            switch (carrier) {
                case NTT_DOCOMO:
                    std::printf("Kavri : ### Mobile Carrier Type is NTT_DOCOMO ###\n");
                    break;
                case AU_KDDI:
                    std::printf("Kavri : ### Mobile Carrier Type is AU_KDDI ###\n");
                    break;
                case SOFTBANK:
                    std::printf("Kavri : ### Mobile Carrier Type is SOFTBANK ###\n");
                    break;
                // An unknown carrier gives microSD_State -2 and no transcoding request, and
                // returns before the LEDs are turned off.
                default:
                    std::printf("Kavri : ### Mobile Carrier Type is UNKNOWN ###\n");
                    drc->TranscodeRequest = 0;
                    app.microSD_State = -2;
                    return 0;
            }
            // A successful insertion leaves microSD_State as it was and asks for a transcode only
            // from IDLE.
            if (drc->AppState == STATE_IDLE) drc->TranscodeRequest = 1;
        } else {
            std::printf("Kavri : Not enough free space in the microSD card\n");
            app.micro_sdcinfo.diskspace = 0;
            app.micro_sdcinfo.availablesize = 0;
            drc->transcode_3gp_path[0] = '\0';
            app.microSD_State = -3;
        }
    }
    SetLEDS(LED_OFF, LED_OFF);
    return 0;
}

int MicroSdRemoved(App& app) {
    dr_common_t* const drc = app.drc;
    std::printf("Kavri : microSD CARD IS REMOVED !\n");
    // -1 marks no microSD. The insertion paths above use 0, -2, -3 and -4 for their refusals.
    app.microSD_State = -1;
    drc->microSD_Full = 0;
    if (drc->AppState == STATE_TRANSCODE) {
        DR_SysLog(DR_ERR_FAILURE, "SD memory card is inadequately removed.", kLogSource, __func__,
                  __LINE__, 1);
    }
    drc->TranscodeRequest = 0;
    return 0;
}

}  // namespace

void ForgetSdCard(App& app) {
    // The index is deleted first. Then every pointer into it, the file count and the event-file
    // count in the summary are reset, so the summary describes no card.
    DeleteAllIndex();
    app.sdcinfo.index = -1;
    app.sdcinfo.CurrentSelectedIndex = nullptr;
    app.sdcinfo.MostRecentIndex = nullptr;
    app.sdcinfo.OldestIndex = nullptr;
    app.sdcinfo.NumOfFiles = 0;
    app.sdcinfo.EventFiles = 0;
}

// The check result goes back unchanged, so the caller can test its low bits. For example, 5 reads
// the INI file here and then takes the error case there, because 5 & 3 is 1.
int CheckCardAndSettings(App& app, bool read_write) {
    const int result = Seams().check_sdc();
    if (read_write) {
        const std::string clock_file = FindClockFile();
        if (!clock_file.empty()) {
            std::printf("Kavri : Read TIMESET File\n");
            ReadTimeSetFile(clock_file.c_str());
        }
    }
    if (result >= 4 && result <= 6) {
        std::printf("Kavri : Read INI File\n");
        ReadINIFile(app.settings, app.codec_config, app.drc);
    }
    return result;
}

int ApplyCardEvent(int type, const char* mntdir) {
    App* running = mainunit::RunningApp();
    // Without a running App, a control record or a mount path, the event is ignored and 0 is
    // returned.
    if (running == nullptr || running->drc == nullptr || mntdir == nullptr) return 0;
    App& app = *running;
    const std::string mount = mntdir;
    // Type 1 is an insertion; every other type is handled as a removal.
    if (type == 1) {
        if (mount == kSdMount1) return FirstPartitionInserted(app);
        if (mount == kMicroSdMount) return MicroSdInserted(app);
        if (mount == kSdMount2) {
            std::printf("Kavri : SD CARD IS INSERTED ! [partition2]\n");
            return 0;
        }
        std::printf("Kavri : Unknown Event Detected ! [%s]\n", mntdir);
        return 0;
    }
    if (mount == kSdMount1) return FirstPartitionRemoved(app);
    if (mount == kMicroSdMount) return MicroSdRemoved(app);
    if (mount == kSdMount2) {
        std::printf("Kavri : SD CARD IS REMOVED ! [partition2]\n");
        return 0;
    }
    std::printf("Kavri : Unknown REMOVE Event Detected ! [%s]\n", mntdir);
    SetLEDS(LED_OFF, LED_OFF);
    return 0;
}
