// The application state and the flags the main unit shares with run control and the card
// events. The application state (`AppState` of the control record) changes only through
// SetAppState, which logs every change. Main thread only.
#ifndef KAVRI_APP_STATE_H
#define KAVRI_APP_STATE_H

#include "dr_common.h"
#include "sd_func.h"  // SDC_Info_t

// The shared control record and the codec configuration, allocated by KavriMain.
extern dr_common_t* drc;

// Which exit path ends the process (ignition off, supply lost); both 0 at start.
extern int ExitByACC;
extern int ExitByPWR_DET;

// Flags shared with run control and the card events.
extern int first_time_transcode;
extern int skip_microSD_event;
extern int microSD_State;
extern int print_error_state;
extern int AutoRecodeEnable;
// 1: the next file list opens at the newest recording.
extern int SetCursolFirstTime;
// 0: the main loop shows the no-card screen at its next pass in NOSD.
extern int DispNoSD_Done;

// The SD card's and the microSD's summaries.
extern SDC_Info_t sdcinfo;
extern SDC_Info_t micro_sdcinfo;

// Sets the application state of `record`; a change prints "Kavri : AppState old -> new" with
// the states' short names.
void SetAppState(dr_common_t* record, DrState next);
// "init", "idle", "rec", "list", "play", "cfg", "preview", "close", "nosd", "transcode",
// "error"; "?" for any other value.
const char* AppStateName(DrState state);

// true once start-up has created the six queues of the control record (until the exit path
// deletes them).
bool KavriQueuesMade();
void SetKavriQueuesMade(bool made);

#endif
