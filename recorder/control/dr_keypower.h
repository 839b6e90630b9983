// Keys, power inputs and the 100 ms tick.
//
// Two threads turn the board's input events into flags: KeyEventHandler ("/dev/input/event0")
// sets the key flags, PowerEventHandler ("/dev/input/event1") the power words of the control
// record. The tick (SIGALRM, a one-shot 100 ms interval timer re-armed by its handler) sets the
// main loop's periodic flags. GetPortStat reads the key and power port files; PowerControl
// writes the power driver's commands. The threads and the tick only store flags and words.
//
// They reach the control record given to KeyPowerAttach. Before the record is freed,
// KeyPowerDetach stops the tick and both threads and waits until none of them can touch it.
#ifndef KAVRI_DR_KEYPOWER_H
#define KAVRI_DR_KEYPOWER_H

#include <atomic>
#include <cstdint>

#include "dr_common.h"

constexpr const char* kInputPortPath = "/proc/driver/input";

// Key flags (set by the key thread, host key commands and port re-reads; cleared by the key
// handling of the main loop).
extern std::atomic<uint8_t> BtnREC, BtnSTOP, BtnSEL, BtnUP, BtnDOWN, BtnEVENT;
// Key port bits 0..4 (STOP, REC/EVENT, SEL, UP, DOWN), the selector switch (1 HIGH, 2 LOW,
// 3 MID) and power port bits 0..2 (PWR_DET: 1 = supply lost, ACC_IN-N: 1 = ignition on,
// PWRSW_IN), as last read.
extern std::atomic<uint8_t> PushKey, SelectSW, PowerState;
// Ignition on = 1, supply present = 1, as last read from the power port.
extern std::atomic<int> CurrentACCState, CurrentPWR_DETState;
// Tick flags of the main loop: clock redraw (400 ms), SD events (2 s), G-sensor display (1 s).
extern std::atomic<int> nTimeUpdate, nCheckPollEvent, nCheckGSSEvent;

// The control record the threads and the tick work on (nullptr detaches after stopping them).
void KeyPowerAttach(dr_common_t* record);
// Stops the tick and both threads; returns when none of them runs any more.
void KeyPowerDetach();

// Reads both port files; `md` non-zero prints what was read.
void GetPortStat(int md);
// Writes a power command: 1 "1\n" (latch on), 2 "2\n" (reset), other "0\n" (latch off).
// 0, or -1 when the driver cannot be opened.
int PowerControl(int sel);
// 1 when the supply is lost (PWR_DET_State 0), else 0.
int IsPowerDown();

// The tick's SIGALRM handler. Called once (with SIGALRM) to start the tick.
void dr_timer_handler(int sig);

// The input threads (argument unused; started detached by StartInputThread).
void* KeyEventHandler(void* arg);
void* PowerEventHandler(void* arg);
// Starts KeyEventHandler or PowerEventHandler. 0, or the error number of pthread_create.
int StartInputThread(void* (*entry)(void*));

// Starts a detached thread with the tick signal blocked in it, so that the tick's handler
// always runs on the main thread. 0, or the error number of pthread_create.
int StartDetachedThread(void* (*entry)(void*), void* arg);

#endif
