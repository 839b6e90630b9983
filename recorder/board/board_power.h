// The power driver file "/proc/driver/power". On the board one file both reports the power
// inputs (read: 5 characters) and takes the commands ("1\n" latch on, "0\n" off, "2\n" reset,
// "3\n" video power off). On a simulated board the two directions are kept apart: the state
// file <root>/proc/driver/power, which the simulator replaces, and the command journal
// <root>/proc/driver/power.commands, to which every command is appended. The simulator
// creates both; a missing journal is a driver that cannot be opened.
#ifndef KAVRI_BOARD_POWER_H
#define KAVRI_BOARD_POWER_H

#include <string>

constexpr const char* kPowerDriverPath = "/proc/driver/power";

// Where the power inputs are read.
std::string BoardPowerStatePath();

// Where the commands are written.
std::string BoardPowerCommandPath();

// Opens the command side for writing (without creating it); the descriptor, or -1 with errno.
int BoardOpenPowerCommands();

#endif
