// Kavri's main unit: the start-up, the main loop and the exit paths of the recorder, and the
// state the main unit shares with the other units of the recorder.
#ifndef KAVRI_APP_H
#define KAVRI_APP_H

#include "dr_common.h"
#include "kavri_pending.h"
#include "mem_msg_que.h"  // MSG_Clear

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

// Fills `sysinfo` ("  >>> name release") and `releaseinfo` ("     (version)") from uname, at
// most 256 characters each; returns 1.
int GetSystemInfo(char* sysinfo, char* releaseinfo);

// true once start-up has created the six queues of the control record (until the exit path
// deletes them).
bool KavriQueuesMade();

// The recorder's main function. Arguments (hexadecimal): host downward and upward queue ids,
// two pass-through values, 1 to apply the card's settings file. Returns the exit status: 0 on
// the ignition and normal paths, 1 after an invalid queue id; does not return after a supply
// loss or in the error halt.
int KavriMain(int argc, char** argv);

#endif
