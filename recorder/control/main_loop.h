// The main unit's own header: what KavriMain owns and hands down (App), and the main loop
// with its key commands and host commands, split over main_loop.cpp, key_commands.cpp and
// host_commands.cpp. Main thread only.
#ifndef KAVRI_MAIN_LOOP_H
#define KAVRI_MAIN_LOOP_H

#include <pthread.h>

#include "app_state.h"
#include "dr_keypower.h"  // KEY_CMD
#include "kavri_units.h"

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
    codec_config_t* codec_config = nullptr;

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

    // What start-up made, so that every exit path releases exactly that.
    bool queue_made[6] = {};
    bool event_mutex_made = false;

    // What the main loop carries from pass to pass.
    int keep_running = 1;
    int power_off_delay = 1;  // cleared by STOP during the recording-stop wait
    KEY_CMD CurCMD = NULL_CMD;
    int hold_timer = 1;  // 1: the next key combination starts the hold timer
};

// How a step leaves the pass: go on, or leave the loop for the exit path at once.
enum class Pass { kGoOn, kExit };

// Passes of the main loop until one ends in the exit path or keep-running falls to 0.
void MainLoop(App& app);
// One key command, by the key-command table and the state.
void ExecuteKey(KEY_CMD cmd, App& app);
// One host command, by the host-command table.
void ExecuteHostCommand(int cmd, int param, App& app);

// Steps shared by the loop, the keys and the host commands.
int RecordCtl(const App& app, int mode);
int TranscodeCtl(const App& app, int flag);
void StopMonitorIfRunning(bool restart_idle_timer);
void StartMonitorIfStopped();
void RecordingLeds();
// The event LED sequence, then the recording LEDs again.
void EventLeds();
// Starts the export's next transcoding run from IDLE; a refused start clears the request.
void StartExportRun(App& app);

// A word guarded by event_mutex.
template <typename Word>
void SetEventFlag(Word& flag, int value) {
    pthread_mutex_lock(&drc->event_mutex);
    flag = static_cast<typename Word::value_type>(value);
    pthread_mutex_unlock(&drc->event_mutex);
}

}  // namespace mainunit

#endif
