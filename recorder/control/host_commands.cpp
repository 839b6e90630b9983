// Host commands: what each command number does. A setting's value outside the range its
// settings-file key takes is refused and changes nothing (HostValueInRange).
#include "main_loop.h"

#include <cstdint>
#include <cstdio>

#include "control_seams.h"
#include "dr_hostcmd.h"
#include "dr_keypower.h"
#include "dr_runctl.h"
#include "file_list_menu.h"
#include "host_reports.h"
#include "param_ini.h"

namespace mainunit {
namespace {

// The state is read once on arrival, so an action decides on it even if a call it makes changes
// the state.
struct HostCall {
    int cmd;
    int param;
    DrState state;  // at its arrival
};

using HostAction = void (*)(App&, const HostCall&);

void HostEnd(App& app, const HostCall&) {
    // Stops the live monitor before clearing keep_running.
    StopMonitorIfRunning(app, false);
    app.keep_running = 0;
}

void HostRecord(App& app, const HostCall& c) {
    // The live monitor gives the media threads up first, as for the REC key.
    if (c.param != 0 && c.state == STATE_IDLE) StopMonitorIfRunning(app, false);
    // A stop (param 0), or a start in any state but IDLE, goes straight to RecordCtl.
    RecordCtl(app, c.param);
}

void HostPlayback(App&, const HostCall& c) {
    // The result is dropped, so a refused start (negative selection, short file, run alive) does
    // nothing visible here.
    PlaybackControl(c.param);
}

void HostFileList(App& app, const HostCall& c) {
    // The list replaces the live monitor only: a running recording, export or playback would
    // go on unseen by the ignition and power handling of its state.
    if (c.state == STATE_IDLE || c.state == STATE_LIST || c.state == STATE_NOSD) {
        // Only an opening (param non-zero) stops the monitor; leaving the list does not touch it.
        if (c.param != 0) StopMonitorIfRunning(app, true);
        Seams().file_list_mode(c.param);
    } else {
        std::printf("Kavri : Error :: File list refused in state %d\n", static_cast<int>(c.state));
    }
}

void HostAutoRec(App&, const HostCall& c) { SetAutoRecMode(c.param); }
void HostProtectEV(App&, const HostCall& c) { SetProtectEV(c.param); }
void HostRecStop(App&, const HostCall& c) { SetRecStopTime(c.param); }
// The command number (30..34) itself is passed as the key code.
void HostKey(App& app, const HostCall& c) { KeyInputHandler(app.keys, c.cmd); }
void HostPowerOffDelay(App&, const HostCall& c) { SetPowerOffDelay(c.param); }
void HostPowerResetTimer(App&, const HostCall& c) { SetPowerResetTimer(c.param); }
void HostStatus(App&, const HostCall&) {}  // answered by the acknowledgement
// Only sets video-only; debug action 4 is what clears it.
void HostVideoOnly(App& app, const HostCall&) { app.drc->VideoOnlyMode = 1; }

// Command 53's debug actions, by parameter.
void DebugTranscode(App& app, const HostCall& c) {
    std::printf("Kavri : Transcoding test is selected\n");
    // Runs only from IDLE, and the request flag is set before StartExportRun.
    if (c.state != STATE_IDLE) return;
    StopMonitorIfRunning(app, false);
    app.drc->TranscodeRequest = 1;
    StartExportRun(app);
}

void DebugGpsError(App& app, const HostCall&) {
    dr_common_t* const drc = app.drc;
    // Toggles: any non-zero value becomes 0, and 0 becomes 1.
    drc->GPSReceiveError = drc->GPSReceiveError != 0 ? 0 : 1;
}

void DebugDummyGpsError(App& app, const HostCall&) {
    dr_common_t* const drc = app.drc;
    drc->dummyGPSReceiveError = drc->dummyGPSReceiveError != 0 ? 0 : 1;
    std::printf("Kavri : Set dummyGPSReceiveError=%d\n", drc->dummyGPSReceiveError.load());
}

void DebugVideoOnly(App& app, const HostCall& c) {
    dr_common_t* const drc = app.drc;
    // Listed twice in the table: parameter 3 turns video-only on, parameter 4 turns it off.
    drc->VideoOnlyMode = c.param == 3 ? 1 : 0;
    std::printf("Kavri : Set VideoOnlyMode=%d\n", drc->VideoOnlyMode.load());
}

void DebugGSensorEvent(App& app, const HostCall&) {
    dr_common_t* const drc = app.drc;
    SetEventFlag(drc, drc->GSensorEventFlag, 1);
    std::printf("Kavri : Set GSensorEventFlag = 1\n");
}

// The index is the parameter: 0 export test, 1 GPS error, 2 dummy GPS error, 3 and 4 video-only on
// and off, 5 G-sensor event.
const HostAction kDebugActions[] = {DebugTranscode, DebugGpsError, DebugDummyGpsError,
                                    DebugVideoOnly, DebugVideoOnly, DebugGSensorEvent};

void HostDebug(App& app, const HostCall& c) {
    std::printf("Kavri : Debug Execute Selected [%d] OK\n", c.param);
    constexpr int kCount = static_cast<int>(sizeof kDebugActions / sizeof kDebugActions[0]);
    // Out-of-range parameters such as 6 or -1 still print OK above but do nothing.
    if (c.param >= 0 && c.param < kCount) kDebugActions[c.param](app, c);
}

void HostClockMenu(App& app, const HostCall& c) {
    std::printf("Kavri : Enter Day time settin menu\n");
    // IDLE enters the clock menu with the monitor stopped; CFG leaves it, restarts the monitor and
    // returns to IDLE; any other state only prints.
    if (c.state == STATE_IDLE) {
        StopMonitorIfRunning(app, false);
        SetDayTimeMenu(0, 0);
    } else if (c.state == STATE_CFG) {
        SetDayTimeMenu(0, 1);
        StartMonitorIfStopped(app);
        SetAppState(app.drc, STATE_IDLE);
    }
}

// Commands 76..81, 83..89 and 91: one setting each.
void HostSetting(App&, const HostCall& c) { SetHostSetting(c.cmd, c.param); }

void HostMute(App& app, const HostCall& c) {
    std::printf("Kavri : Set Mute %d\n", c.param);
    // A value outside the AUDIO_MUTE key's range changes nothing.
    if (!HostValueInRange("AUDIO_MUTE", c.param)) return;
    SetMuteFlag(app.keys, app.settings, c.param);
}

void HostNoCard(App& app, const HostCall&) {
    std::printf("Kavri : Set NoSD\n");
    DispMenu(&app.NoCardDisp);
}

void HostShowState(App& app, const HostCall&) { ShowState(app.VersionInfoStr); }
void HostRecordingMode(App&, const HostCall& c) { SetRecordingMode(c.param); }
void HostCaptureFormat(App&, const HostCall& c) { SetCaptureFormat(c.param); }
void HostFrameRate(App&, const HostCall& c) { SetVideoFrameRate(c.param); }
void HostBitRate(App&, const HostCall& c) { SetVideoBitRate(c.param); }
void HostGOP(App&, const HostCall& c) { SetVideoGOP(c.param); }
void HostRecordingTime(App&, const HostCall& c) { SetRecordingTime(c.param); }
void HostFileTable(App&, const HostCall&) { GetAsfFileList(); }
void HostCardInfo(App&, const HostCall&) { GetSDCInfo(); }
void HostFlip(App&, const HostCall& c) { SetVideoFlipMode(c.param); }
void HostMirror(App&, const HostCall& c) { SetVideoMirrorMode(c.param); }
void HostBufferState(App&, const HostCall&) { ShowBufferState(); }
void HostCameraMode(App&, const HostCall& c) { SetCameraMode(c.param); }
void HostMonitorOSD(App&, const HostCall& c) { SetMonitorOSD(c.param); }
void HostRecordOSD(App&, const HostCall& c) { SetRecordOSD(c.param); }
void HostParameters(App&, const HostCall&) { ShowParameters(); }
void HostSave(App& app, const HostCall&) {
    SetEepParam(app.settings, &app.settings.eepd, app.codec_config, app.drc);
}
void HostDefaults(App& app, const HostCall&) {
    SetDefaultEepParam(app.settings, &app.settings.eepd, app.codec_config, app.drc);
}

void HostDispSize(App& app, const HostCall& c) {
    dr_common_t* const drc = app.drc;
    // No range check: the value goes to the control record and, when a codec configuration is
    // attached, to its overlay mode.
    drc->DispSize = c.param;
    if (drc->pCodecCfg != nullptr) drc->pCodecCfg->overlay_mode = c.param;
}

void HostLoadSettings(App& app, const HostCall&) {
    const int rc = load_eeprom_param(app.settings, &app.settings.eepd);
    // On a read error only the code is printed and the settings are not shown.
    if (rc != 0) {
        std::printf("Kavri : EEPROM READ ERROR [%d]\n", rc);
        return;
    }
    ShowEepParam(&app.settings.eepd);
}

void HostDisplayTest(App&, const HostCall&) {
    // The display test with made-up list entries is not part of this unit.
    std::printf("Kavri : Display test is not installed\n");
}

void HostNotInstalled(App&, const HostCall&) { std::printf("Not INstalled\n"); }

// Quality sets: high (60..62), middle (63..65), low (66..68), export (69..71).
using Setter = int (*)(int);
// Order matters because the index is cmd - 60: 64 gives 4, SetVideoBitRateM. The twelve entries
// match commands 60..71.
const Setter kQualitySetters[] = {
    SetVideoFrameRateH, SetVideoBitRateH, SetVideoGOPH, SetVideoFrameRateM, SetVideoBitRateM,
    SetVideoGOPM,       SetVideoFrameRateL, SetVideoBitRateL, SetVideoGOPL, SetVideoFrameRate3,
    SetVideoBitRate3,   SetVideoGOP3,
};

// Reached only through table rows 60..71, so the index stays within the twelve setters.
void HostQualitySet(App&, const HostCall& c) { kQualitySetters[c.cmd - 60](c.param); }

void HostID(App&, const HostCall& c) {
    std::printf("Kavri : Set ID\n");
    // SetID also receives the command number (72..75), which tells the four commands apart.
    SetID(c.cmd, c.param);
}

// One row of the command table; the row whose number equals the command runs.
struct HostCommand {
    int cmd;
    HostAction run;
};

// Numbers not listed do nothing.
const HostCommand kHostCommands[] = {
    {0, HostEnd},              {1, HostShowState},        {2, HostRecordingMode},
    {3, HostCaptureFormat},    {4, HostFrameRate},        {5, HostBitRate},
    {6, HostGOP},              {8, HostRecordingTime},    {9, HostRecord},
    {11, HostDispSize},        {12, HostFileTable},       {13, HostCardInfo},
    {14, HostPlayback},        {17, HostFlip},            {18, HostMirror},
    {19, HostBufferState},     {20, HostFileList},        {21, HostCameraMode},
    {22, HostMonitorOSD},      {23, HostRecordOSD},       {24, HostLoadSettings},
    {25, HostSave},            {26, HostParameters},      {27, HostAutoRec},
    {28, HostProtectEV},       {29, HostRecStop},         {30, HostKey},
    {31, HostKey},             {32, HostKey},             {33, HostKey},
    {34, HostKey},             {36, HostPowerOffDelay},   {37, HostPowerResetTimer},
    {40, HostStatus},          {50, HostDisplayTest},     {51, HostVideoOnly},
    {52, HostNotInstalled},    {53, HostDebug},           {54, HostClockMenu},
    {55, HostDefaults},        {60, HostQualitySet},      {61, HostQualitySet},
    {62, HostQualitySet},      {63, HostQualitySet},      {64, HostQualitySet},
    {65, HostQualitySet},      {66, HostQualitySet},      {67, HostQualitySet},
    {68, HostQualitySet},      {69, HostQualitySet},      {70, HostQualitySet},
    {71, HostQualitySet},      {72, HostID},              {73, HostID},
    {74, HostID},              {75, HostID},              {76, HostSetting},
    {77, HostSetting},         {78, HostSetting},         {79, HostSetting},
    {80, HostSetting},         {81, HostSetting},         {82, HostMute},
    {83, HostSetting},         {84, HostSetting},         {85, HostSetting},
    {86, HostSetting},         {87, HostSetting},         {88, HostSetting},
    {89, HostSetting},         {91, HostSetting},         {99, HostNoCard},
};

}  // namespace

void ExecuteHostCommand(int cmd, int param, App& app) {
    // Needs app.drc set: the state is read through it before any lookup, and several actions write
    // through it.
    const HostCall call{cmd, param, app.drc->AppState.load()};
    // Linear search; the first matching row runs and the search stops there.
    for (const HostCommand& h : kHostCommands) {
        if (h.cmd == cmd) {
            h.run(app, call);
            return;
        }
    }
}

}  // namespace mainunit
