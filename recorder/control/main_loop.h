// The main unit's own header: the main loop with its key commands and host commands, split
// over main_loop.cpp, key_commands.cpp and host_commands.cpp, on the App that KavriMain owns
// (app_state.h). Main thread only.
#ifndef KAVRI_MAIN_LOOP_H
#define KAVRI_MAIN_LOOP_H

#include <pthread.h>

#include "app_state.h"
#include "dr_keypower.h"  // KEY_CMD
#include "kavri_units.h"

namespace mainunit {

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
void StopMonitorIfRunning(App& app, bool restart_idle_timer);
void StartMonitorIfStopped(App& app);
void RecordingLeds(App& app);
// The event LED sequence, then the recording LEDs again.
void EventLeds(App& app);
// Starts the export's next transcoding run from IDLE; a refused start clears the request.
void StartExportRun(App& app);

// A word guarded by event_mutex.
template <typename Word>
void SetEventFlag(dr_common_t* drc, Word& flag, int value) {
    pthread_mutex_lock(&drc->event_mutex);
    flag = static_cast<typename Word::value_type>(value);
    pthread_mutex_unlock(&drc->event_mutex);
}

}  // namespace mainunit

#endif
