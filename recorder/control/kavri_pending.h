// Functions whose full behaviour comes later. The start-up, the main loop and the exit path
// call them through the names their own units will carry; until those units exist, this unit
// holds the least each caller relies on, and never reports what did not happen: a display that
// is not there says it is headless, a thread that cannot run ends at once and says so.
//
// The mount probe CheckSD and the card presence probe CheckSDStatus are complete.
#ifndef KAVRI_PENDING_H
#define KAVRI_PENDING_H

#include <cstdint>
#include <ctime>

#include "dr_common.h"

// ---- Card summary and index --------------------------------------------------------------
// The card check (sdcheck), the card summary, capacity, preparation, index and card-full test
// come from the storage units.

#include "index_file.h"
#include "sd_func.h"
#include "sdcheck.h"

// ---- SD card events ------------------------------------------------------------------------

constexpr const char* kSdEventKeyPath = "/usr/local/sbin/notifysdevent_key";

// One message of the card daemon (the text after the type word).
struct NotifySDEvent {
    int32_t type;        // 1 inserted, 2 removed, 3 file-system panic
    int32_t result;
    char devname[64];
    char slotnum[64];
    char mntdir[64];
    char format[64];
};
typedef NotifySDEvent notifysdevent_t;
static_assert(sizeof(NotifySDEvent) == 264, "the daemon's message text is 264 bytes");

// Mount state of slot 1 (SD card, "/dev/mmcblk0") or 2 (microSD, "/dev/mmcblk1"):
// 1 read-write, 0 read-only, -1 not mounted.
int CheckSD(int slot);

// Receives one daemon message: 0, -1 (none, a failed receive or a wrong length), -2 (the key or
// the queue is not available). On its first call drops all but the newest waiting message.
int poll_event_sysv(notifysdevent_t* send_event);
// Takes one daemon event and prints it. Now applied: the file-system panic (fatal log), the
// second partition's and unknown events (printed only). Card insertions and removals are
// printed as not handled yet. 0 when an event was taken, else the receive result.
int poll_event(int type);

// ---- On-screen display ---------------------------------------------------------------------

// The start screen of the menu window.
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

// Now: there is no display; OSDInit says the unit runs headless and every drawing call draws
// nothing and returns -1.
int OSDInit();
int OSDClose();
int DispMenu(INITDISP_DATA_t* data);
int DispClock(time_t* now);
int ClearMenu();
int ClearClock();
int DispSDCInfo(SDC_Info_t* info);
int ClearSDCInfo();
int ClearFileList();
int ClearMediaInfo();

// ---- File list and clock menu --------------------------------------------------------------

// File number of the selected recording of the file list, -1 when none.
extern int FileListSel;
enum { CUR_UP = 0, CUR_DOWN = 1 };

// Now: there is no file list; opening says so, selects nothing (FileListSel = -1) and sets
// state LIST; closing sets IDLE; both restart the idle timer. Returns 0.
int FileListMode(int sw);
// Now: nothing to move over; restarts the idle timer in LIST and PREVIEW. Returns 0.
int CursorMove(int dir);
// Sets FileListSel = pos; restarts the idle timer in LIST and PREVIEW. Returns 0.
int CursorSet(int pos);
// Now: no clock menu; opening says so and sets state CFG, applying changes nothing (the clock
// is never set). Returns 1.
int SetDayTimeMenu(int key, int done);

// ---- Card presence -------------------------------------------------------------------------

// 1 when the SD card is in its slot ("/sys/bus/mmc/devices" has an entry beginning "mmc0").
int CheckSDStatus();

// ---- Mobile export -------------------------------------------------------------------------

// Now: no export; says so and returns -2 (nothing to convert).
int GetNextTranscodeFile(MobileType tp, char* nextf, const char* path, char* mol, int* rst,
                         int* eventflag, long* tm);
// Now: no batch folder can be made: -1.
int Get3GPSavePath(MobileType tp, char* path);
// Now: no table files are written: -1.
int SaveTableFile(MobileType tp);

// ---- Codec manager -------------------------------------------------------------------------
// The thread of one media run, CodecManager, is the media pipeline's (recorder/media).

#include "codec_manager.h"

// ---- Attachment ----------------------------------------------------------------------------

// The control record and codec configuration the functions above work on.
void PendingAttach(dr_common_t* drc, codec_config_t* cc);

// ---- Text burned into pictures -------------------------------------------------------------

// Now: no text burn-in; the session and the face are never made (null), installing refuses
// (-1) and releasing a null session returns -1.
osd_session* osd_init(int w_max, int h_max, int x, int y);
font_type* font_init(int type);
int osd_install_font(osd_session* sess, font_type* font);
int osd_deinit(osd_session* sess);

// ---- GPS receiver --------------------------------------------------------------------------

// Now: no receiver; says so, clears GPS_ALIVE and ends.
void* GpsReceiveThread(void* arg);

#endif
