// The control record of the running process, as far as units below the main program need it:
// the supply check that the long storage scans and the capture thread make.
#ifndef KAVRI_DR_RECORD_H
#define KAVRI_DR_RECORD_H

#include "dr_common.h"

// The record that IsPowerDown looks at (nullptr: none; the supply then counts as present).
void DR_AttachRecord(dr_common_t* record);

// 1 when the supply is lost (PWR_DET_State 0), else 0.
int IsPowerDown();

// Replaces the supply check (tests); nullptr restores the record's.
using DrPowerDownProbe = int (*)();
void DR_SetPowerDownProbe(DrPowerDownProbe probe);

#endif
