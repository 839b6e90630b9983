// Board wall clock: the time of day as the board's devices stamp it (camera buffers, sound
// blocks). It runs at the board time scale of board_clock.h: it starts at the real time of day
// and then advances with board time, so that a test running k times faster sees stamps k times
// further apart, consistent with the board's sleeps. With scale 1 it is the time of day.
#ifndef KAVRI_BOARD_WALLCLOCK_H
#define KAVRI_BOARD_WALLCLOCK_H

#include <cstdint>
#include <sys/time.h>

// Microseconds since the epoch on the board wall clock; -1 when a clock cannot be read.
int64_t BoardWallClockUs();

// The wall-clock time of a board monotonic instant (BoardMonotonicUs), in microseconds.
int64_t BoardWallClockAt(int64_t monotonic_us);

// As a time value; 0, or -1 when a clock cannot be read (the value is then zeroed).
int BoardWallClock(struct timeval* tv);

#endif
