// The playback display manager of playback and preview runs: shows the decoded pictures of
// rv_buf on the video output, each at its recording time stamp from pts_buf, in the display
// window of the run (full screen, or 320 x 240 at the top-left for a preview). Its end is the
// end of the run: it raises REQ_CLOSE whenever it leaves.
#ifndef KAVRI_PLAYBACK_MANAGER_H
#define KAVRI_PLAYBACK_MANAGER_H

#include <cstdint>

#include "dr_common.h"

// Thread entry; `arg` is the control record. Started with PM_ALIVE = 1 and REQ_PM_CLOSE = 0;
// clears PM_ALIVE last.
void* PlaybackManagerThread(void* arg);

// The pacing of one picture: when to queue it and the time stamp it is shown at.
struct PlaybackPace {
    int64_t base_wall_us;   // board wall clock of the first picture's time stamp
    int64_t base_pts_ms;    // the first picture's time stamp
    bool started;
};
struct PaceStep {
    int64_t stamp_us;       // wall clock at which the picture is shown
    int64_t sleep_us;       // how long to wait before queueing it (0: at once)
};
// Picture with time stamp `pts_ms` (the previous one `prev_pts_ms`), the wall clock being
// `now_us`: it is shown at the first picture's wall clock plus its time-stamp distance from
// the first picture, and queued 10 % of its distance to the previous picture before that
// (never more than a second ahead). A picture that is late keeps its time stamp (it is queued
// at once and the pictures after it catch up); one a second or more late (a stall) is shown at
// once and the pictures after it keep their distances from it.
PaceStep NextPace(PlaybackPace* pace, int64_t pts_ms, int64_t prev_pts_ms, int64_t now_us);

#endif
