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

// File number of the selected recording of the file list, -1 when none.
extern int FileListSel;
enum { CUR_UP = 0, CUR_DOWN = 1 };

// Now: there is no file list; opening says so, selects nothing (FileListSel = -1) and sets
// state LIST; closing sets IDLE; both restart the idle timer. Returns 0.
int FileListMode(int sw);
// Now: nothing to move over; restarts the idle timer in LIST and PREVIEW. Returns 0.
int CursorMove(int dir);
// Sets FileListSel = pos; restarts the idle timer in LIST and PREVIEW. Returns 0.
int CursorSet(int pos);
// Now: no clock menu; opening says so and sets state CFG, applying changes nothing (the clock
// is never set). Returns 1.
int SetDayTimeMenu(int key, int done);

// ---- Attachment ----------------------------------------------------------------------------

// The control record and codec configuration the functions above work on.
void PendingAttach(dr_common_t* drc, codec_config_t* cc);

#include "codec_manager.h"

#endif
