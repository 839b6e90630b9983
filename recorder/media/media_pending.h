// Stand-ins of the media pipeline and the mobile export that later units replace: text burn-in,
// the export's file choice, batch folders and table files. Each does the least its callers rely
// on and says what it cannot do.
#ifndef KAVRI_MEDIA_PENDING_H
#define KAVRI_MEDIA_PENDING_H

#include "dr_common.h"
#include "gps_receive.h"  // GpsReceiveThread, which main starts

// ---- Mobile export -------------------------------------------------------------------------

// Now: no export; says so and returns -2 (nothing to convert).
int GetNextTranscodeFile(MobileType tp, char* nextf, const char* path, char* mol, int* rst,
                         int* eventflag, long* tm);
// Now: no batch folder can be made: -1.
int Get3GPSavePath(MobileType tp, char* path);
// Now: no table files are written: -1.
int SaveTableFile(MobileType tp);

// ---- Text burned into pictures -------------------------------------------------------------

// Now: no text burn-in; the session and the face are never made (null), installing refuses
// (-1) and releasing a null session returns -1.
osd_session* osd_init(int w_max, int h_max, int x, int y);
font_type* font_init(int type);
int osd_install_font(osd_session* sess, font_type* font);
int osd_deinit(osd_session* sess);

#endif
