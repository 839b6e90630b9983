// Key commands: the console line of each, the hold check of STOP+SEL and STOP+UP, and the
// action of each command by state.
#include "main_loop.h"

#include <cstdint>
#include <cstdio>

#include "control_seams.h"
#include "dr_keypower.h"
#include "dr_led.h"
#include "dr_runctl.h"
#include "dr_time.h"

namespace mainunit {
namespace {

using Action = void (*)(App&);

// STOP+SEL and STOP+UP act only when held more than 2 s: true when `cmd` is still the key
// command after the hold.
bool HeldLongEnough(KEY_CMD cmd, App& app) {
    if (app.hold_timer != 0) {
        GetElapsedTime(1);
        app.hold_timer = 0;
    }
    while (GetElapsedTime(0) <= 2) {
        GetPortStat(app.keys, 0);
        check_key_stat(app.keys);
        app.CurCMD = CheckButtonState(app.keys);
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
    StopMonitorIfRunning(app, false);
    if (RecordCtl(app, 1) == 0) {
        std::printf("Kavri : Recording Start\n");
        app.SetCursolFirstTime = 1;
    } else {
        std::printf("Kavri : Error :: Could not start recording\n");
    }
}

void StopRecordingByKey(App& app) {
    if (RecordCtl(app, 0) == 0) {
        std::printf("Kavri : Recording Stop\n");
        StartMonitorIfStopped(app);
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

void StopPreviewByKey(App& app) {
    PreViewStop();
    if (CheckThreadStop() < 0) std::printf("Kavri : Error :: Thread is still alive !\n");
    Seams().file_list_mode(0);
    std::printf("Kavri : File List Mode Stop\n");
    StartMonitorIfStopped(app);
}

void CloseClockMenu(App& app) {
    SetDayTimeMenu(0, 1);
    SetAppState(app.drc, STATE_IDLE);
    StartMonitorIfStopped(app);
}

void StopExportByKey(App& app) {
    TranscodeCtl(app, 0);
    std::printf("Kavri : Transcoding Stop\n");
    app.microSD_State = 1;
}

void OpenFileList(App& app) {
    StopMonitorIfRunning(app, true);
    Seams().file_list_mode(1);
    std::printf("Kavri : File List Mode Start\n");
    if (app.SetCursolFirstTime != 0) {
        CursorSet(app.sdcinfo.latestindex);
        app.SetCursolFirstTime = 0;
    }
}

void PlaySelected(App& app) {
    if (app.FileListSel < 0) return;
    const int rc = PlaybackControl(app.FileListSel);
    if (rc == 0) std::printf("Kavri : Playback Start\n");
    else std::printf("Kavri : Error :: Could not play file[index=%d] ret=%d\n", app.FileListSel, rc);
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

void OpenClockMenu(App& app) {
    StopMonitorIfRunning(app, true);
    SetDayTimeMenu(0, 0);
}

void StartExportByKey(App& app) {
    StopMonitorIfRunning(app, true);
    StartExportRun(app);
}

void MarkEvent(App& app) {
    dr_common_t* const drc = app.drc;
    SetEventFlag(drc, drc->EventFlag, 1);
    EventLeds(app);
}

void NotRecording(App&) {
    std::printf("Kavri : Current State is not REC\n");
}

void ToggleMute(App& app) {
    dr_common_t* const drc = app.drc;
    SetAudioMute(app.keys, app.settings);
    SetLED_SEQ(drc->audio_mute);
    if (drc->AppState == STATE_REC) RecordingLeds(app);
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

}  // namespace

void ExecuteKey(KEY_CMD cmd, App& app) {
    for (const KeyCommand& k : kKeyCommands) {
        if (k.cmd != cmd) continue;
        std::printf("%s\n", k.echo);
        if (k.check != nullptr && !k.check(cmd, app)) return;
        if (const Action act = KeyActionFor(cmd, app.drc->AppState.load())) act(app);
        if (k.after != nullptr) k.after(app);
        return;
    }
}

}  // namespace mainunit
