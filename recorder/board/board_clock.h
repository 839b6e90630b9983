// Board time: one monotonic clock and one sleep that every wait of Kavri goes through.
// A time scale lets tests run holds of seconds fast: with scale k, board time runs k times
// faster than real time, so a sleep of s board seconds takes s / k real seconds and the board
// clock advances k seconds per real second. The scale is 1 on the board; on a PC it comes from
// KAVRI_TIME_SCALE (a whole number from 1 to 1000) or BoardSetTimeScale.
#ifndef KAVRI_BOARD_CLOCK_H
#define KAVRI_BOARD_CLOCK_H

#include <cstdint>

constexpr const char* kBoardTimeScaleEnv = "KAVRI_TIME_SCALE";

// Sets the scale; values above 1000 are taken as 1. 0 drops what was set, so that the scale
// is taken from KAVRI_TIME_SCALE again.
void BoardSetTimeScale(unsigned scale);
unsigned BoardTimeScale();

// Board time on a monotonic clock, in microseconds (scaled). -1 when the clock cannot be read.
int64_t BoardMonotonicUs();

// Sleeps `usec` microseconds of board time. A signal does not shorten the sleep: it resumes
// for the time that is left. `usec` <= 0 makes one zero-length wait. Returns 0, or -1 on a
// failure other than an interruption. Safe to call from any number of threads at once.
int BoardSleepUs(int64_t usec);

#endif
