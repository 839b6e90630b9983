// The codec manager: the thread that owns one media run (record, playback, preview, monitor or
// transcode). The run control starts it with APP_MODE set, CM_ALIVE = 1 and REQ_CLOSE = 0. It
// resets the run's handshake words, starts the media threads of the mode in a fixed order,
// waits for REQ_CLOSE, closes the threads one at a time, tidies up and clears CM_ALIVE.
#ifndef KAVRI_CODEC_MANAGER_H
#define KAVRI_CODEC_MANAGER_H

#include "dr_common.h"

// Thread entry; `arg` is the control record. Returns nullptr (never, after a supply loss made
// PWR_OFF_READY set: it then sleeps for ever once CM_ALIVE is 0).
void* CodecManager(void* arg);

// Initialises codec_mutex of `drc` (the run's record; none with nullptr) and opens the video
// unit: the unit's result when 0 or more, else -1 with "IO system init failed!".
int vpu_SystemInit(dr_common_t* drc);
// Closes the video unit; returns 0.
int vpu_SystemShutdown();
// Writes "1\n" to "/proc/sys/vm/drop_caches": 0, or -1 when it cannot be opened.
int drop_caches();

// The thread entries a run starts, by kind: the media threads themselves unless a test installs
// doubles before its first run. The codec manager also names each thread it starts (CM, VCE,
// AM, AC, AE, ... as their console prefixes) so that top, perf and gdb tell them apart.
using MediaThreadEntry = void* (*)(void*);
struct MediaThreadTable {
    MediaThreadEntry gss, vce, am, ac, ae;       // record
    MediaThreadEntry pm, ad, vd, adc, ao;        // playback and preview
    MediaThreadEntry vt, tgp, ate;               // transcode
    MediaThreadEntry mon, disp;                  // monitor
};
// The media threads themselves.
MediaThreadTable DefaultMediaThreads();
// Installs `table` for the runs that start from now on (a test's doubles); set it before a run
// starts and not while one runs.
void SetMediaThreads(const MediaThreadTable& table);

// Close bounds of the run's threads, in polls of 100 ms.
constexpr int kCloseMuxPolls = 100;
constexpr int kClosePolls = 50;

#endif
