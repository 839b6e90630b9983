// The on-screen display windows: the recorder's menus and status texts, drawn with DirectFB on
// the board's primary display layer (the graphics plane above the video). Eight fixed windows
// (title and notices, clock line, SD card summary, media information, recording list,
// configuration menu, date and time editor, no-card window), each with one draw and one clear
// function. Only the main thread draws.
//
// A set-up that fails (DirectFB, the layer, a font file, a window) is written to the system log
// and leaves the unit without a display: every draw and clear function then returns -1 and
// draws nothing, and the recorder goes on recording.
//
// On boards whose DirectFB system is not the framebuffer itself (the dummy system of a
// simulated board, x11 under Xvfb), every update is also copied into "/dev/fb0", as the
// framebuffer system would show it: the region of the updated window, composed of the
// background and the windows shown so far in their stacking order.
#ifndef KAVRI_OSD_WINDOWS_H
#define KAVRI_OSD_WINDOWS_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "sd_func.h"  // SDC_Info_t

constexpr const char* kOsdFontPath = "/usr/local/font/osd_font.ttf";
constexpr const char* kOsdClockFontPath = "/usr/local/font/osd_clock_font.ttf";

// The title and notice window's data.
typedef struct INITDISP_DATA_t {
    int flag;  // 0 title screen, 1 no card, 2 system error, 3 converting
    char* Title1;
    char* Title2;
    char* Title3;
    char* Title4;
    char* Title5;
    char* VersionInfo;
    char* CompanyInfo;
} INITDISP_DATA_t;

// One row of the recording list.
struct SDC_Files {
    int index;
    uint32_t size;        // bytes
    time_t dt;            // the recording's time
    char file_name[64];
};

// The recording list's five rows as shown.
typedef struct SDC_FileList {
    int valid_file_count;
    int list_count;          // rows shown, up to 5
    SDC_Files* fileinfo[5];
    int selected_row;        // 1..list_count; another value selects none
    int draw_upper_allow;    // an arrow up: more recordings above
    int draw_lower_allow;    // an arrow down: more below
} SDC_FileList;

// The date and time editor's values and selected field (0 year .. 5 second, 6 "[SET DATE]").
typedef struct DATE_DATA_t {
    int nSel;
    int nYear;
    int nMonth;
    int nDay;
    int nHour;
    int nMinute;
    int nSecond;
    char DayWeek[8];
} DATE_DATA_t;

// Sets up DirectFB (with the arguments "test" and "--dfb:disable-module=linux_input,
// no-sighandler", and whatever DFBARGS adds), the background and the eight windows. 0, or -1
// when the display could not be set up (the unit then runs without it).
int OSDInit();
// Releases the windows, the layer, the background and DirectFB. 0 (-1 without a display).
int OSDClose();

// Draw functions (0, or -1 without a display).
int DispMenu(INITDISP_DATA_t* data);   // nullptr: the no-card text
int DispClock(time_t* now);            // nullptr: "--- --- -- --:--:-- ----"
int DispSDCInfo(SDC_Info_t* info);     // nullptr: the no-card summary
int DispFileList(SDC_FileList* list);  // nullptr or no valid file: the background only
int DispSetDate(DATE_DATA_t* date);
int DispNoSD();
int DispConfigMenu();
int DispMediaInfo();

// Clear functions: the window's surface cleared (blue, alpha 0) and shown.
int ClearMenu();
int ClearClock();
int ClearSDCInfo();
int ClearFileList();
int ClearSetDate();
int ClearMediaInfo();
int ClearNoSD();
int ClearConfigMenu();

// ---- Reading back (tests and tools) ---------------------------------------------------------

enum class OsdWindow { kNoSd, kMenuList, kClock, kSdInfo, kMediaInfo, kFileList, kConfigMenu, kSetDate };

// A window's surface as 0xAARRGGBB pixels, row by row; empty without a display.
struct OsdPixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;
    uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};
OsdPixels OsdReadWindow(OsdWindow w);

#endif
