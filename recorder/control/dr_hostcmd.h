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

#endif
