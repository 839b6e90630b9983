// SD card events: the card daemon's messages, the mount state of a slot and card presence.
#ifndef KAVRI_SD_EVENT_H
#define KAVRI_SD_EVENT_H

#include <cstdint>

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

// The handling of the microSD's insertion (1) and removal (2), installed by the main unit (the
// mobile export); it returns what poll_event returns. Without one they are printed as not
// handled.
using MicroSdEventHandler = int (*)(int type);
void SetMicroSdEventHandler(MicroSdEventHandler handler);

// 1 when the SD card is in its slot ("/sys/bus/mmc/devices" has an entry beginning "mmc0").
int CheckSDStatus();

#endif
