// The functions from the units below that run control and the main loop call through this
// table: the codec manager, the card check, the file list and the export's file choice. They
// are the real functions unless a test build installs its own at start-up, before KavriMain
// runs (tests/media_double.cpp).
#ifndef KAVRI_CONTROL_SEAMS_H
#define KAVRI_CONTROL_SEAMS_H

#include "kavri_units.h"  // the declarations of the real functions

struct ControlSeams {
    void* (*codec_manager)(void* arg);
    int (*check_sdc)();
    int (*file_list_mode)(int sw);
    int (*get_next_transcode_file)(MobileType tp, char* nextf, const char* path, char* mol,
                                   int* rst, int* eventflag, long* tm);
    int (*get_3gp_save_path)(MobileType tp, char* path);
};

// The real functions.
ControlSeams DefaultControlSeams();
// The functions in use.
const ControlSeams& Seams();
// Replaces the functions in use (main thread, before KavriMain).
void InstallControlSeams(const ControlSeams& seams);

#endif
