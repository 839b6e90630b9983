// The host command channel: a host controller sends one command (number, parameter) at a time
// on its downward SysV queue; each is acknowledged on the upward queue before it is carried
// out. Main thread only.
#ifndef KAVRI_DR_HOSTCMD_H
#define KAVRI_DR_HOSTCMD_H

// Tries up to 10 times, 10 ms apart, to receive one command from DownQID. When one arrives,
// stores its number and parameter, acknowledges it on UpQID (word 0 = the command, 41 for 40;
// retried every 100 ms while that queue is full) and returns 1. 0 when no command came; -1
// when the acknowledgement could not be sent (the command is then dropped).
int GetHostCommand(int DownQID, int UpQID, int* command, int* param);

// The "busy" answer is never sent; returns 0.
int SendBusyCommand(int DownQID, int UpQID, int cmd);

// Setters of live values (the settings record `eepd` too where named); nothing reaches the
// EEPROM until the record is saved. 0, or -1 for a refused value or without a control record.
// Automatic recording: 0 on, 1 off (also eepd.auto_rec).
int SetAutoRecMode(int mode);
// Event-file protection: 0 on, 1 off (also eepd.protect_ev).
int SetProtectEV(int mode);
// Recording-stop timer after ignition off, 1..90 minutes (also eepd.rec_stop).
int SetRecStopTime(int minutes);
// Power-off delay after the recording stop, units of 10 s; a negative value sets 0 (-1).
int SetPowerOffDelay(int delay);
// Wait before the power goes after a supply loss, seconds; a negative value sets 0 (-1).
int SetPowerResetTimer(int seconds);

#endif
