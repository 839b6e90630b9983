// The supply check that units below the main program make (the long storage scans and the
// capture thread), without reaching up to the control record: the main unit installs a check
// on its record at start-up, tests install their own.
#ifndef KAVRI_DR_RECORD_H
#define KAVRI_DR_RECORD_H

#include "dr_common.h"

// 1 when the supply is lost, else 0: the installed check's answer; 0 (the supply present)
// without one.
int IsPowerDown();

// Installs the supply check; nullptr removes it.
using DrPowerDownProbe = int (*)();
void DR_SetPowerDownProbe(DrPowerDownProbe probe);

#endif
