// Media threads whose full behaviour comes later. The codec manager starts them by their own
// names; until their units exist each one here does the least its run relies on: it says that
// it is not available, ends when its close request comes and clears its alive flag. None of
// them pretends to record, play or convert anything:
#include <cstdio>
#include <pthread.h>
#include <string>

#include "dr_time.h"
#include "media_pending.h"
#include "media_threads.h"

// ---- Record mode --------------------------------------------------------------------------

// ---- Playback, preview, transcode ---------------------------------------------------------

// The transcode mode's threads are the mobile unit's.
