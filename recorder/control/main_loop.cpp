// The main loop: the steps of one pass, the supply and ignition handling, and the steps the
// key and host commands share.
#include "main_loop.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "control_seams.h"
#include "dr_hostcmd.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_runctl.h"
#include "dr_syslog.h"
#include "dr_time.h"

// The source unit that this file's system-log entries name.
constexpr const char* kLogSource = "main_loop";

namespace mainunit {

int RecordCtl(const App& app, int mode) {
    return RecordControl(app.cl.pass1, app.cl.pass2, mode);
}

int TranscodeCtl(const App& app, int flag) {
    return TranscodeControl(app.cl.pass1, app.cl.pass2, flag);
}

void StopMonitorIfRunning(App& app, bool restart_idle_timer) {
    if (app.drc->MonitorStart == 0) return;
    MonitorControl(0);
    if (restart_idle_timer) GetElapsedTime(1);
}

void StartMonitorIfStopped(App& app) {
    if (app.drc->MonitorStart == 0) MonitorControl(1);
}

void RecordingLeds(App& app) {
    SetLEDS(LED_BLINK_REC, app.drc->audio_mute != 0 ? LED_OFF : LED_BLINK_REC);
}

// The event LED sequence, then the recording LEDs again.
void EventLeds(App& app) {
    SetLED_SEQ(2);
    RecordingLeds(app);
}

// Starts the export's next transcoding run from IDLE; a refused start clears the request.
void StartExportRun(App& app) {
    const int rc = TranscodeCtl(app, 1);
    if (rc < 0) {
        std::printf("Kavri : Error :: TranscodeControl returns [%d]\n", rc);
        app.drc->TranscodeRequest = 0;
    }
}

namespace {

// A host command received while the ignition-off waits run: acknowledged, not carried out.
void DropHostCommand(const App& app) {
    int cmd = 0;
    int param = 0;
    GetHostCommand(app.cl.down_qid, app.cl.up_qid, &cmd, &param);
}

// ---- Supply and ignition ------------------------------------------------------------------

// The writing thread closes its file and unmounts the cards; one that ended before the supply
// went cannot answer any more (its file is closed, the cards are still mounted).
void WaitForWriterOnSupplyLoss(App& app, bool rec) {
    dr_common_t* const drc = app.drc;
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
Pass SupplyLost(App& app) {
    dr_common_t* const drc = app.drc;
    switch (drc->AppState.load()) {
        case STATE_REC:
        case STATE_TRANSCODE:
            SetLEDS(LED_BLINK_200, LED_OFF);
            PrintLocalStamp("Kavri : Detect PWR_DET=OFF : Stop Recording immediatly "
                            "[%04d/%02d/%02d %02d:%02d:%02d:%03d]\n");
            WaitForWriterOnSupplyLoss(app, drc->AppState == STATE_REC);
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
    app.ExitByPWR_DET = 1;
    return Pass::kExit;
}

// What a wait of the ignition-off sequence saw.
enum class Wait { kTimeUp, kIgnitionBack, kSupplyLost };

// Waits `seconds` with the pass's 100 ms steps, answering host commands without carrying them
// out; `stop_key` also takes key commands, and STOP clears the power-off-delay flag and ends
// the wait.
Wait IgnitionWait(App& app, int seconds, bool stop_key) {
    dr_common_t* const drc = app.drc;
    GetElapsedTime(1);
    while (GetElapsedTime(0) < seconds && (!stop_key || app.power_off_delay != 0)) {
        if (drc->PWR_DET_State == 0) return Wait::kSupplyLost;
        if (drc->ACC_IN_State != 0) {
            std::printf("Detect ACC=ON\n");
            return Wait::kIgnitionBack;
        }
        if (stop_key && CheckButtonState(app.keys) == STOP_CMD) app.power_off_delay = 0;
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
    SetAppState(app.drc, STATE_IDLE);
}

Pass ShutDownByIgnition(App& app) {
    app.ExitByACC = 1;
    return Pass::kExit;
}

// The power-off delay after the stop: the ignition back restarts the recording.
Pass PowerOffDelay(App& app, int seconds) {
    std::printf("Detect ACC=OFF : System will shutdown in %d sec.\n", seconds);
    switch (IgnitionWait(app, seconds, false)) {
        case Wait::kSupplyLost:
            // The recording is closed by now; a supply loss leaves through the supply path.
            return SupplyLost(app);
        case Wait::kIgnitionBack:
            if (RecordCtl(app, 1) == 0) {
                std::printf("Kavri :Restart recording\n");
                SetAppState(app.drc, STATE_REC);
                app.SetCursolFirstTime = 1;
            } else {
                std::printf("Kavri : Error :: Could not restart recording\n");
            }
            app.power_off_delay = 0;
            app.keep_running = 1;
            return Pass::kGoOn;
        case Wait::kTimeUp:
            break;
    }
    return ShutDownByIgnition(app);
}

// Ignition off during a recording or an export: the recording-stop wait, the stop, the
// power-off delay. kGoOn when the ignition came back (the pass goes on with the card events).
Pass IgnitionOffSequence(App& app) {
    dr_common_t* const drc = app.drc;
    const bool rec = drc->AppState == STATE_REC;
    const int rec_stop = drc->rec_stop;
    std::printf(rec ? "Detect ACC=OFF : Recording will be stopped in %d sec.\n"
                    : "Detect ACC=OFF : Transcoding will be stopped in %d sec.\n",
                rec_stop * 60);
    if (rec_stop != 0) {
        app.power_off_delay = 1;
        switch (IgnitionWait(app, rec_stop * 60, true)) {
            case Wait::kSupplyLost:
                return SupplyLost(app);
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
    if (drc->PWR_DET_State == 0) return SupplyLost(app);
    StopRunForIgnition(app, rec);

    if (app.power_off_delay == 0) return ShutDownByIgnition(app);
    if (drc->ACC_IN_State != 0) {
        app.keep_running = 1;
        return Pass::kGoOn;
    }
    const int delay = drc->PowerOffDelay * 10;
    if (delay != 0) return PowerOffDelay(app, delay);
    std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
    return ShutDownByIgnition(app);
}

// ---- Main loop: the steps of one pass -----------------------------------------------------

bool StateIn(App& app, std::initializer_list<DrState> states) {
    const DrState state = app.drc->AppState;
    return std::find(states.begin(), states.end(), state) != states.end();
}

// A hardware failure halts the unit; a running recording is ended in order first, so that its
// file is closed and indexed.
Pass HaltOnHardwareError(App& app) {
    dr_common_t* const drc = app.drc;
    if (drc->HW_Error == 0) return Pass::kGoOn;
    std::printf("Kavri : Found hardware error ! \n");
    if (drc->AppState == STATE_REC) RecordCtl(app, 0);
    DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", kLogSource, __func__, __LINE__, 0);
    drc->HW_Error = 0;
    SetLED_ERROR(0);
    return Pass::kGoOn;
}

// The ports, then at most one host command.
Pass TakeHostCommand(App& app) {
    GetPortStat(app.keys, 0);
    int cmd = 0;
    int param = 0;
    if (GetHostCommand(app.cl.down_qid, app.cl.up_qid, &cmd, &param) == 1) {
        ExecuteHostCommand(cmd, param, app);
    }
    return Pass::kGoOn;
}

Pass TakeKeyCommand(App& app) {
    app.CurCMD = CheckButtonState(app.keys);
    if (app.CurCMD != CFG_CMD && app.CurCMD != TRANS_CMD) app.hold_timer = 1;
    if (app.CurCMD != NULL_CMD) ExecuteKey(app.CurCMD, app);
    return Pass::kGoOn;
}

// A media run that ended by itself: rings and queues emptied; a recording or an export leaves
// IDLE, a playback or a preview the file list.
Pass EndOfRun(App& app) {
    dr_common_t* const drc = app.drc;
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
        DispSDCInfo(&app.sdcinfo);
        Seams().file_list_mode(1);
    }
    GetElapsedTime(1);
    return Pass::kGoOn;
}

Pass AutoRecording(App& app) {
    dr_common_t* const drc = app.drc;
    if (drc->SD_Full != 0 || drc->auto_rec != 0 || drc->AppState != STATE_IDLE ||
        app.AutoRecodeEnable != 1 || IsPowerDown() != 0) {
        return Pass::kGoOn;
    }
    StopMonitorIfRunning(app, false);
    if (RecordCtl(app, 1) == 0) {
        std::printf("Kavri : Start auto recoding ### [%d]\n", 1);
        SetAppState(drc, STATE_REC);
        app.SetCursolFirstTime = 1;
        app.AutoRecodeEnable = 0;
    } else {
        std::printf("Kavri : Error :: Can not start recording\n");
    }
    return Pass::kGoOn;
}

// The preview of the selected recording 2 s after the last key in the list.
Pass PreviewAfterIdle(App& app) {
    if (app.drc->AppState != STATE_LIST || GetElapsedTime(0) <= 2 || app.FileListSel < 0) return Pass::kGoOn;
    if (CheckThreadStop() < 0) {
        std::printf("Kavri : Error :: Thread is still alive !\n");
        GetElapsedTime(1);
    } else if (PreViewControl(app.FileListSel) < 0) {
        GetElapsedTime(1);
    }
    return Pass::kGoOn;
}

Pass MediaInfoAndClock(App& app) {
    if (StateIn(app, {STATE_LIST, STATE_PREVIEW})) app.drc->MediaInfoReady = 0;
    if (StateIn(app, {STATE_LIST, STATE_PREVIEW, STATE_PLAY, STATE_NOSD, STATE_CFG, STATE_TRANSCODE}) &&
        app.keys.nTimeUpdate != 0) {
        time_t now = std::time(nullptr);
        DispClock(&now);
        app.keys.nTimeUpdate = 0;
    }
    return Pass::kGoOn;
}

// The export's next run, when one is requested.
void ContinueExport(App& app) {
    dr_common_t* const drc = app.drc;
    if (drc->microSD_Full != 0) {
        std::printf("Kavri : Error :: microSD is full or ...\n");
        drc->TranscodeRequest = 0;
        app.microSD_State = -3;
        SetLEDS(LED_OFF, LED_OFF);
        return;
    }
    StopMonitorIfRunning(app, true);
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
    dr_common_t* const drc = app.drc;
    if (drc->AppState != STATE_IDLE) return Pass::kGoOn;
    if (drc->TranscodeRequest != 0 && app.keep_running == 1) ContinueExport(app);
    if (drc->AppState == STATE_IDLE && drc->MonitorStart == 0 && drc->TranscodeRequest == 0 &&
        app.keep_running == 1 && drc->CM_ALIVE == 0) {
        MonitorControl(1);
    }
    return Pass::kGoOn;
}

Pass NoCardScreen(App& app) {
    if (app.drc->AppState != STATE_NOSD || app.DispNoSD_Done != 0) return Pass::kGoOn;
    ClearMediaInfo();
    ClearSDCInfo();
    ClearFileList();
    DispMenu(&app.NoCardDisp);
    app.DispNoSD_Done = 1;
    return Pass::kGoOn;
}

Pass CardErrorReport(App& app) {
    dr_common_t* const drc = app.drc;
    if (StateIn(app, {STATE_IDLE, STATE_NOSD}) && drc->SD_Full != 0 && drc->SDErrorState != 0 &&
        app.print_error_state == 1) {
        std::printf("Kavri : Error : SD Card is [Full] or [Read Only] or [Illegal Partition Type]\n");
        app.print_error_state = 0;
        SetLEDS(LED_BLINK_100, LED_BLINK_100);
    }
    return Pass::kGoOn;
}

Pass WatchSupply(App& app) {
    return app.drc->PWR_DET_State == 0 ? SupplyLost(app) : Pass::kGoOn;
}

// Ignition off: IDLE and NOSD shut down at once, REC and TRANSCODE run the ignition-off
// sequence, the other states go on.
Pass WatchIgnition(App& app) {
    if (app.drc->ACC_IN_State != 0) return Pass::kGoOn;
    if (StateIn(app, {STATE_IDLE, STATE_NOSD})) {
        std::printf("Detect ACC=OFF : The system will shutdown immediately\n");
        return ShutDownByIgnition(app);
    }
    if (StateIn(app, {STATE_REC, STATE_TRANSCODE})) return IgnitionOffSequence(app);
    return Pass::kGoOn;
}

// One card event every 2 s.
Pass CardEvents(App& app) {
    if (app.keys.nCheckPollEvent != 0) {
        poll_event(0);
        app.keys.nCheckPollEvent = 0;
    }
    return Pass::kGoOn;
}

// The G-sensor event display, every second while recording.
Pass GSensorEventDisplay(App& app) {
    dr_common_t* const drc = app.drc;
    if (app.keys.nCheckGSSEvent == 0) return Pass::kGoOn;
    if (drc->GSensorEventFlag != 0) {
        SetEventFlag(drc, drc->GSensorEventFlag, 0);
        if (drc->AppState == STATE_REC) EventLeds(app);
    }
    app.keys.nCheckGSSEvent = 0;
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


}  // namespace

void MainLoop(App& app) {
    while (RunPass(app) == Pass::kGoOn && app.keep_running != 0) {
    }
}

}  // namespace mainunit
