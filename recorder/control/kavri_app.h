// Kavri's main unit: the start-up, the main loop and the exit paths of the recorder. The state
// it shares with the other units of the recorder is declared in app_state.h.
#ifndef KAVRI_APP_H
#define KAVRI_APP_H

#include <cstdint>

#include "app_state.h"
#include "dr_common.h"
#include "kavri_units.h"

// The rings start-up creates in the control record, in creation order, with their sizes; the
// exit paths free the same ones. qv_buf is never created.
struct ControlRing {
    DrRingBuffer dr_common_t::*ring;
    int32_t size;
};
constexpr int kControlRingCount = 14;
extern const ControlRing kControlRings[kControlRingCount];

// Writes the version file "KavriVer.ini" ("KAVRI_VERSION=02.02.01.03" and a line feed) into the
// root of the card mounted at `mount_point` (a board path), as the second card pass of start-up
// does.
void WriteVersionFile(const char* mount_point);

// Fills `sysinfo` ("  >>> name release") and `releaseinfo` ("     (version)") from uname, at
// most 256 characters each; returns 1.
int GetSystemInfo(char* sysinfo, char* releaseinfo);

// The recorder's main function. Arguments (hexadecimal): host downward and upward queue ids,
// two pass-through values, 1 to apply the card's settings file. Returns the exit status: 0 on
// the ignition and normal paths, 1 after an invalid queue id; does not return after a supply
// loss or in the error halt.
int KavriMain(int argc, char** argv);

#endif
