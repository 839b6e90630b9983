// The card daemon's events as the main unit applies them (poll_event hands insertions and
// removals here): the SD card's first partition inserted (check, clock-setting and settings
// files, format, preparation, NOSD -> IDLE) or removed (a running recording or export stopped
// first, then the index cleared, IDLE -> NOSD), the microSD of a mobile phone inserted (the
// export request) or removed, the second partition printed only. Main thread only.
#ifndef KAVRI_CARD_EVENTS_H
#define KAVRI_CARD_EVENTS_H

#include "app_state.h"  // mainunit::App

// The board's card format script.
constexpr const char* kFormatScript = "/usr/local/sbin/formatsd.sh";

// Applies an insertion (`type` 1) or a removal (2) of the card mounted at `mntdir` to the
// running App (mainunit::RunningApp; nothing without one). Returns
// what poll_event returns for it: 0; the preparation's result for a good first-partition
// insertion (-1 when the supply failed during it); -4 (-EINTR) for a microSD inserted when the
// unit is not idle; -5 (-EIO) for the first insertion of a microSD that was in at start-up.
int ApplyCardEvent(int type, const char* mntdir);

// The card check of an SD card just found (start-up and insertion): CheckSDC, then on a
// read-write card the clock-setting file (applied and deleted; a malformed one is reported and
// left), then the settings file when the check found it (applied to the App's settings and live
// values). Returns the check's result.
int CheckCardAndSettings(mainunit::App& app, bool read_write);

// No SD card: the index emptied and the card summary without entries or pointers into it
// (state word -1, no files).
void ForgetSdCard(mainunit::App& app);

#endif
