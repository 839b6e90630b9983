// The units below the main program that its start-up, main loop and exit path call, in one
// include.
#ifndef KAVRI_UNITS_H
#define KAVRI_UNITS_H

#include <cstdint>
#include <ctime>

#include "dr_common.h"
#include "gps_receive.h"
#include "mobile_export.h"
#include "osd_burnin.h"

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

#include "codec_manager.h"

#endif
