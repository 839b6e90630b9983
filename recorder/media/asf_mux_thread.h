// The recording multiplexer: turns the outputs of a recording run's threads into ASF recording
// files on the SD card. It reads the coded pictures (`vinfo_buf`, `vbs_buf`), the G.726 sound
// (`abs_buf`) with its capture times (`ainfo_buf`) and the G-sensor and GPS records
// (`gsens_buf`, `rmc_buf`); asks the storage functions for each file's name and length; writes
// each file through the ASF writer with video, sound and telemetry interleaved; ends a file on
// a whole GOP so that the next starts with a key picture; gives event recordings their names;
// and keeps the recording index current. At the end of the run it marks the index closed,
// raises the run's close request and, after a supply loss, unmounts the cards.
//
// A file that cannot be created is removed and never indexed. A file the card stops taking (a
// write, the index appended at its close, the close) keeps what it took: it stays on the card as
// an unfinished file, cut after its last whole packet with its header filled in for those
// packets, and is indexed. Either ends the run with the card marked unusable (SDErrorState).
#ifndef KAVRI_ASF_MUX_THREAD_H
#define KAVRI_ASF_MUX_THREAD_H

#include <cstddef>

#include "asf_mux.h"
#include "dr_common.h"

// Thread entry; `arg` is the control record. Started by the codec manager in record mode with
// AM_ALIVE = 1; clears AM_ALIVE only once REQ_AM_CLOSE is set.
void* AsfMuxThread(void* arg);

// The writer's allocation callback: stores malloc(szLength) through ppAddr.
void CustomMalloc(void** ppAddr, size_t szLength, ASF_MUX_MALLOC_REASON reason);

#endif
