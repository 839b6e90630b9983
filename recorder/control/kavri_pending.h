// Functions whose full behaviour comes later. The start-up, the main loop and the exit path
// call them through the names their own units will carry; until those units exist, this unit
// holds the least each caller relies on, and never reports what did not happen: a thread
// that cannot run ends at once and says so.
#ifndef KAVRI_PENDING_H
#define KAVRI_PENDING_H

#include <cstdint>
#include <ctime>

#include "dr_common.h"
#include "media_pending.h"

// ---- Card summary and index --------------------------------------------------------------
// The card check (sdcheck), the card summary, capacity, preparation, index and card-full test
// come from the storage units.

#include "index_file.h"
#include "sd_event.h"
#include "sd_func.h"
#include "sdcheck.h"

// ---- On-screen display ---------------------------------------------------------------------

#include "osd_windows.h"

// ---- File list and clock menu --------------------------------------------------------------

#include "clock_menu.h"
#include "file_list_menu.h"

// ---- Attachment ----------------------------------------------------------------------------

// The control record and codec configuration the functions above work on.
void PendingAttach(dr_common_t* drc, codec_config_t* cc);

#include "codec_manager.h"

#endif
