// Keys, power inputs and the 100 ms tick.
//
// Two threads turn the board's input events into flags: KeyEventHandler ("/dev/input/event0")
// sets the key flags, PowerEventHandler ("/dev/input/event1") the power words of the control
// record. The tick (SIGALRM, a one-shot 100 ms interval timer re-armed by its handler) sets the
// main loop's periodic flags. GetPortStat reads the key and power port files; PowerControl
// writes the power driver's commands. The threads and the tick only store flags and words.
//
// They work on the KeyPower the main unit hands them and on the control record it holds. Before
// the record is freed, KeyPowerDetach stops the tick and both threads and waits until none of
// them can touch it.
#ifndef KAVRI_DR_KEYPOWER_H
#define KAVRI_DR_KEYPOWER_H

#include <atomic>
#include <cstdint>

#include "dr_common.h"
#include "dr_record.h"  // IsPowerDown
#include "param_ini.h"  // Settings

constexpr const char* kInputPortPath = "/proc/driver/input";

// Key commands: what one pass of the main loop does for the keys.
enum KEY_CMD : int {
    REC_CMD = 0,
    STOP_CMD = 1,
    SEL_CMD = 2,
    UP_CMD = 3,
    DOWN_CMD = 4,
    CFG_CMD = 5,     // STOP + SEL
    TRANS_CMD = 6,   // STOP + UP
    EVENT_CMD = 7,   // EVENT released within 1.5 s
    MUTE_CMD = 8,    // EVENT held 1.5 s (IDLE, REC, NOSD)
    NULL_CMD = 9,
};

// What the key and power threads and the tick share with the main loop. The main unit owns
// one (its App) and hands it to the threads it starts and to the tick.
struct KeyPower {
    // Key flags (set by the key thread, host key commands and port re-reads; cleared by the key
    // handling of the main loop).
    std::atomic<uint8_t> BtnREC{0}, BtnSTOP{0}, BtnSEL{0}, BtnUP{0}, BtnDOWN{0}, BtnEVENT{0};
    // Key port bits 0..4 (STOP, REC/EVENT, SEL, UP, DOWN), the selector switch (1 HIGH, 2 LOW,
    // 3 MID) and power port bits 0..2 (PWR_DET: 1 = supply lost, ACC_IN-N: 1 = ignition on,
    // PWRSW_IN), as last read.
    std::atomic<uint8_t> PushKey{0}, SelectSW{0}, PowerState{0};
    // Ignition on = 1, supply present = 1, as last read from the power port.
    std::atomic<int> CurrentACCState{0}, CurrentPWR_DETState{0};
    // Tick flags of the main loop: clock redraw (400 ms), SD events (2 s), G-sensor display (1 s).
    std::atomic<int> nTimeUpdate{0}, nCheckPollEvent{0}, nCheckGSSEvent{0};

    // The control record the threads and the tick work on (nullptr: they leave it alone).
    std::atomic<dr_common_t*> record{nullptr};

    // The panel's STOP key (PKEY1) was pressed. Whether it acts as REC (bit 0 of SysConfig, in
    // IDLE) or as STOP is decided when the main loop takes it, by the state at that moment: the
    // state at the press may be one the loop is just leaving (a run starting or ending).
    std::atomic<uint8_t> pkey1{0};
    // The tick's counts and stop request; the input threads' stop request and how many still run.
    std::atomic<unsigned> tcount{0};
    std::atomic<unsigned> timer_loop_count{0};
    std::atomic<bool> tick_stopped{false};
    std::atomic<bool> input_stop{false};
    std::atomic<int> input_threads{0};
};

// Starts the tick on `keys` (its record set). One tick runs at a time.
void StartTick(KeyPower& keys);
// Stops the tick and both threads of `keys` and clears its record; returns when none of them
// runs any more.
void KeyPowerDetach(KeyPower& keys);

// Reads both port files; `md` non-zero prints what was read.
void GetPortStat(KeyPower& keys, int md);
// Sets the key flag of every key the key port shows pressed (never clears one). Returns 0.
int check_key_stat(KeyPower& keys);
// Turns the key flags into one key command. The flags it looks at are taken (read and
// cleared in one step), so a press that arrives meanwhile stays for the next call. STOP with
// SEL or UP re-reads the port to see the other key; EVENT is watched on the port for up to
// 1.5 s to tell a press (EVENT_CMD) from a hold (MUTE_CMD in IDLE, REC and NOSD). A press of
// the panel's STOP key is REC when taken in IDLE with bit 0 of SysConfig set, else STOP.
KEY_CMD CheckButtonState(KeyPower& keys);
// Host commands 30..34 press REC, STOP, SELECT, UP, DOWN. 0, or -1 for another number.
int KeyInputHandler(KeyPower& keys, int key);
// Toggles the sound mute (control record and the live settings record) and stores it in the
// EEPROM (read back to check). The read result.
int SetAudioMute(KeyPower& keys, Settings& settings);
// Sets the sound mute to the low byte of `flag` and stores it; on success plays the mute LED
// sequence. The read result.
int SetMuteFlag(KeyPower& keys, Settings& settings, int flag);

// Writes a power command: 1 "1\n" (latch on), 2 "2\n" (reset), other "0\n" (latch off).
// 0, or -1 when the driver cannot be opened.
int PowerControl(int sel);

// The tick's SIGALRM handler (StartTick installs it).
void dr_timer_handler(int sig);

// The input threads (argument: their KeyPower; started detached by StartInputThread).
void* KeyEventHandler(void* arg);
void* PowerEventHandler(void* arg);
// Starts KeyEventHandler or PowerEventHandler on `keys`. 0, or the error number of
// pthread_create.
int StartInputThread(void* (*entry)(void*), KeyPower& keys);

// Starts a detached thread with the tick signal blocked in it, so that the tick's handler
// always runs on the main thread. 0, or the error number of pthread_create.
int StartDetachedThread(void* (*entry)(void*), void* arg);

// Prints `format` with the local date and time (year, month, day, hour, minute, second,
// millisecond) as its seven numbers.
void PrintLocalStamp(const char* format);

#endif
