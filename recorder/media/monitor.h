// The live monitor: the camera picture on the unit's screen while the recorder is idle.
// MonitorThread (console prefix "MON : ") captures the camera into dv_buf, following the
// configured vertical flip and horizontal mirror while it runs; VideoDispThread ("DISP : ")
// takes the pictures from dv_buf, burns the monitor's texts in (mode line, clock, camera
// labels, GPS mark) and shows them on the video output below the graphics plane. Both thread
// entries are declared in media_threads.h.
//
// A camera that delivers no picture for 2 seconds, or a capture request that fails, ends the
// recorder (status 1, through BoardExit), so that whatever supervises it starts it again;
// before that the capture thread releases the camera and asks the run to close, and waits (at
// most 2 seconds) until the display thread has released the output. Failures of the display
// only end the display.
#ifndef KAVRI_MONITOR_H
#define KAVRI_MONITOR_H

#include <ctime>
#include <string>

#include "dr_common.h"

// The texts the display thread burns into one picture, by mode; empty texts are not drawn.
struct MonitorTexts {
    std::string mode;     // on the mode line
    std::string clock;    // on the clock placement
    bool labels = false;  // "1 2" and "3 4" (four cameras)
    bool gps = false;     // "GPS"
};
MonitorTexts MonitorTextsFor(const dr_common_t* drc, time_t now);

// `t` as local time, "%Y/%m/%d %H:%M:%S " (with the trailing blank); ends the program
// (status 1) when it cannot be converted.
std::string MyStrTime(time_t t);

#endif
