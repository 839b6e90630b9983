// What the media pipeline's callers still include from here: the GPS receiver thread and the
// mobile export.
#ifndef KAVRI_MEDIA_PENDING_H
#define KAVRI_MEDIA_PENDING_H

#include "dr_common.h"
#include "gps_receive.h"  // GpsReceiveThread, which main starts
#include "osd_burnin.h"   // the text burn-in its callers use

// ---- Mobile export -------------------------------------------------------------------------

// The export's file choice, batch folders and table files (the mobile unit).
#include "mobile_export.h"


#endif
