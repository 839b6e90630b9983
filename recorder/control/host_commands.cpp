// Host commands: what each command number does.
#include "main_loop.h"

#include <cstdint>
#include <cstdio>

#include "control_seams.h"
#include "dr_hostcmd.h"
#include "dr_keypower.h"
#include "dr_runctl.h"
#include "param_ini.h"

namespace mainunit {
namespace {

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

}  // namespace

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

}  // namespace mainunit
