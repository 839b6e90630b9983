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
// The queue is the owner's only (mode 0600), as the recorder's other queues.
int poll_event_sysv(notifysdevent_t* send_event);
// Takes one daemon event, prints it and applies it: a file-system panic is logged as fatal
// (with the reboot flag), an unknown type is printed; insertions (1) and removals (2) go to the
// handler the main unit installed. Returns the handler's result (0 for the panic and unknown
// types), or the receive result when nothing was taken (-1 none waiting, -2 no queue). A queue
// that is not available is reported once, until it is there again.
int poll_event(int type);

// The application of an insertion (type 1) or a removal (type 2) of the card mounted at
// `mntdir`; it returns what poll_event returns. Installed by the main unit at start-up; without
// one the event is only printed.
using CardEventHandler = int (*)(int type, const char* mntdir);
void SetCardEventHandler(CardEventHandler handler);

// 1 when the SD card is in its slot ("/sys/bus/mmc/devices" has an entry beginning "mmc0").
int CheckSDStatus();

#endif
