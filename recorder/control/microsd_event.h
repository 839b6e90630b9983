// The microSD card's insertion and removal as the mobile export needs them: a card of a mobile
// carrier inserted while the unit is idle raises the export request; a removal ends it.
#ifndef KAVRI_MICROSD_EVENT_H
#define KAVRI_MICROSD_EVENT_H

// `type` 1 inserted, 2 removed. Returns what poll_event returns for it: 0; -4 (-EINTR) when the
// unit is not idle; -5 (-EIO) for the first insertion of a card that was in at start-up.
int MicroSdCardEvent(int type);

#endif
