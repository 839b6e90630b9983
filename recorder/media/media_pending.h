// Stand-ins of the media pipeline that later units replace: text burn-in. Each does the least
// its callers rely on and says what it cannot do.
#ifndef KAVRI_MEDIA_PENDING_H
#define KAVRI_MEDIA_PENDING_H

#include "dr_common.h"
#include "gps_receive.h"  // GpsReceiveThread, which main starts

// ---- Mobile export -------------------------------------------------------------------------

// The export's file choice, batch folders and table files (the mobile unit).
#include "mobile_export.h"


#endif
