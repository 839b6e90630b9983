// The host command channel: a host controller sends one command (number, parameter) at a time
// on its downward SysV queue; each is acknowledged on the upward queue before it is carried
// out. Main thread only.
#ifndef KAVRI_DR_HOSTCMD_H
#define KAVRI_DR_HOSTCMD_H

#include <cstdint>

// Queue id meaning "no host queue": without queue ids on the command line the channel is off.
constexpr int kNoHostQueue = -1;

// Tries up to 10 times, 10 ms apart, to receive one command from DownQID. When one arrives,
// stores its number and parameter, acknowledges it on UpQID (word 0 = the command, 41 for 40)
// and returns 1. 0 when no command came; -1 when the acknowledgement could not be sent (the
// command is then dropped). While the upward queue is full the acknowledgement is retried
// every 100 ms for at most kAckRetries times, so that a host that stops reading its answers
// cannot hold the main loop; a dropped acknowledgement is logged once per stretch of drops.
// With either id negative (channel off) it only waits the same 100 ms and returns 0.
int GetHostCommand(int DownQID, int UpQID, int* command, int* param);
constexpr int kAckRetries = 5;

// The "busy" answer is never sent; returns 0.
int SendBusyCommand(int DownQID, int UpQID, int cmd);

// Setters of live values: the control record, the codec configuration and, where named, the
// running App's live settings record `eepd`; nothing reaches the EEPROM until the record is
// saved. 0, or -1 for a refused value or without a control record (unless stated).
//
// A value a setting's own key of the settings file would not take (outside the range of its
// values, SettingsKeyRange) is refused: the setter returns -1 and changes nothing. The values
// the setters give their own meaning to (0 and less, as stated below) keep it. So the host
// cannot ask for a frame rate, bit rate, GOP or file length the recorder cannot work with.

// True when `value` lies within the range of the settings-file key `key` (its bounds times
// `scale`); otherwise prints the refusal. Keys without a range of numbers take every value.
bool HostValueInRange(const char* key, long value, long scale = 1);

// 0 endless, 1 continuous, 2 one file; another value sets 0 and returns -1.
int SetRecordingMode(int mode);
// Tenths of frames/s (10..300): fps 30, enc_fps p/10, fpsx10 p, gop = whole part of gopsec x
// enc_fps; p <= 0 keeps enc_fps, sets fps 30, recomputes gop and returns -1.
int SetVideoFrameRate(int fpsx10);
// kbit/s (128..2048); p <= 0 sets 2048 and returns -1.
int SetVideoBitRate(int kbps);
// Seconds per GOP (1..60); gop = whole part of p x enc_fps.
int SetVideoGOP(int seconds);
// Seconds per file (5..300); 0: continuous recording (recmode 1); negative: 60 and -1.
int SetRecordingTime(int seconds);
// 0 or 1.
int SetVideoFlipMode(int mode);
int SetVideoMirrorMode(int mode);
// 1 for non-zero, else 0; return 1.
int SetMonitorOSD(int on);
int SetRecordOSD(int on);
// Quality sets (frame rate 1..30, bit rate 128..2048, GOP 1..60 seconds). High and middle: frame rate p <= 0 sets the set's default (30 / 20) and
// returns -1; bit rate p <= 0 sets its default (2048 / 1024) and returns -1. Low: frame rate
// p <= 0 sets 10 and returns -1; bit rate p <= 0 changes nothing and returns -1.
int SetVideoFrameRateH(int fps);
int SetVideoBitRateH(int kbps);
int SetVideoGOPH(int seconds);
int SetVideoFrameRateM(int fps);
int SetVideoBitRateM(int kbps);
int SetVideoGOPM(int seconds);
int SetVideoFrameRateL(int fps);
int SetVideoBitRateL(int kbps);
int SetVideoGOPL(int seconds);
// Export set: frame rate sets tran_fps and tran_gop to p (p <= 0: both 10 and -1); bit rate
// p <= 0 sets 256 and -1; GOP: tran_gopsec = p, tran_gop = tran_fps x p.
int SetVideoFrameRate3(int fps);
int SetVideoBitRate3(int kbps);
int SetVideoGOP3(int seconds);
// The commands that set one setting in the control record and in eepd (76..81, 83..89, 91:
// time zone, date mode, system configuration, mode, log size, GPS, G-sensor, its threshold and
// events, the motion detection's four settings, the mobile file format): announces the command
// ("Kavri : Set GPS %d" and the like), then stores `value` in the width of each record when the
// setting's key takes it. 0; -1 for a refused value, another command or without a record.
int SetHostSetting(int cmd, int value);
// Identity number id1..id4 for commands 72..75 (also eepd), sign-extended.
int SetID(int cmd, int32_t value);

// Automatic recording: 0 on, 1 off (also eepd.auto_rec).
int SetAutoRecMode(int mode);
// Event-file protection: 0 on, 1 off (also eepd.protect_ev).
int SetProtectEV(int mode);
// Recording-stop timer after ignition off, 1..90 minutes (also eepd.rec_stop).
int SetRecStopTime(int minutes);
// Power-off delay after the recording stop, units of 10 s (0..255); a negative value sets 0 (-1).
int SetPowerOffDelay(int delay);
// Wait before the power goes after a supply loss, seconds (0..255); a negative value sets 0 (-1).
int SetPowerResetTimer(int seconds);

#endif
