// Sleeps and elapsed time. All go through the board clock, so a test time scale applies.
#ifndef KAVRI_DR_TIME_H
#define KAVRI_DR_TIME_H

// Sleeps `usec` microseconds; a signal does not shorten the sleep. `usec` 0 makes one
// zero-length wait. Returns 0, or -1 on a failure other than an interruption.
int dr_usleep(long usec);

// The polling wait of the threads: as dr_usleep, but returns at once when `usec` is 0.
int dr_taskwait(long usec);

// One process-wide start time on a monotonic clock. `reset` non-zero stores now as the start
// and returns 0; `reset` 0 returns the whole seconds since the start. A failed clock read
// prints "failed to gettimeofday" and returns -1. Used from the main thread.
int GetElapsedTime(int reset);

#endif
