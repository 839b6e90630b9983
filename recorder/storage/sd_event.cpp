#include "sd_event.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "board_card.h"
#include "board_path.h"
#include "dr_syslog.h"

// The source unit that this file's system-log entries name.
constexpr const char* kLogSource = "sd_event";

namespace {

bool g_first_poll = true;
// The missing queue was reported; cleared once it is there again.
bool g_queue_missing_reported = false;

// Set once by the main unit at start-up, before the first event is taken.
CardEventHandler& Handler() {
    static CardEventHandler handler = nullptr;
    return handler;
}

}  // namespace

int CheckSD(int slot) {
    const char* device = slot == 2 ? "/dev/mmcblk1" : "/dev/mmcblk0";
    std::string mounts;
    if (!ReadBoardFile(kMountsPath, &mounts)) return -1;
    int result = -1;
    std::istringstream in(mounts);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 127) line.resize(127);
        if (line.compare(0, std::strlen(device), device) != 0) continue;
        if (line.find("rw,") != std::string::npos) {
            result = 1;
        } else if (line.find("ro,") != std::string::npos) {
            result = 0;
            std::printf("### This SD Card [%s] is Read Only\n", device);
        }
    }
    return result;
}

int poll_event_sysv(notifysdevent_t* send_event) {
    const key_t key = BoardIpcKey(kSdEventKeyPath, 'm');
    if (key == static_cast<key_t>(-1)) return -ENOENT;
    const int qid = ::msgget(key, IPC_CREAT | 0600);
    if (qid < 0) return -ENOENT;

    struct {
        long mtype;
        char text[sizeof(NotifySDEvent) + 1];  // one spare byte tells a longer message
    } msg;
    struct msqid_ds status;
    if (::msgctl(qid, IPC_STAT, &status) != 0) return -1;
    if (g_first_poll) {
        g_first_poll = false;
        // Only the newest of the messages queued before start-up counts.
        while (status.msg_qnum > 1) {
            std::printf("Kavri : DEBUG :: !!! skip event message !!!\n");
            if (::msgrcv(qid, &msg, sizeof msg.text, 1, IPC_NOWAIT | MSG_NOERROR) < 0) break;
            if (::msgctl(qid, IPC_STAT, &status) != 0) return -1;
        }
    }
    if (status.msg_qnum == 0) return -1;
    const ssize_t got = ::msgrcv(qid, &msg, sizeof msg.text, 1, IPC_NOWAIT | MSG_NOERROR);
    if (got != static_cast<ssize_t>(sizeof(NotifySDEvent))) return -1;
    std::memcpy(send_event, msg.text, sizeof(NotifySDEvent));
    return 0;
}

void SetCardEventHandler(CardEventHandler handler) {
    Handler() = handler;
}

int poll_event(int type) {
    (void)type;  // the SysV queue is the only one
    notifysdevent_t ev = {};
    const int rc = poll_event_sysv(&ev);
    if (rc == -ENOENT) {
        // Polled every 2 s: a daemon that is not there is said once, not at every poll.
        if (!g_queue_missing_reported) {
            std::printf("fail to create sysv queue key\n");
            std::printf("Kavri : no card events until %s is there\n", kSdEventKeyPath);
            g_queue_missing_reported = true;
        }
        return rc;
    }
    g_queue_missing_reported = false;
    if (rc < -1) std::printf("error detect %d\n", rc);
    if (rc < 0) return rc;

    ev.devname[63] = ev.slotnum[63] = ev.mntdir[63] = ev.format[63] = '\0';
    std::printf("type   : %ld\n", static_cast<long>(ev.type));
    std::printf("result : %ld\n", static_cast<long>(ev.result));
    std::printf("devname: %s\n", ev.devname);
    std::printf("slotnum: %s\n", ev.slotnum);
    std::printf("mntdir : %s\n", ev.mntdir);
    std::printf("format : %s\n", ev.format);

    const std::string mntdir = ev.mntdir;
    switch (ev.type) {
        case 3:
            std::printf("Kavri : FAT FileSystem Panic ! --> Reboot the system\n");
            DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", kLogSource, __func__, __LINE__, 1);
            return 0;
        case 1:
        case 2:
            if (Handler() != nullptr) return Handler()(ev.type, ev.mntdir);
            std::printf("Kavri : card event on %s is not applied\n", mntdir.c_str());
            return 0;
        default:
            std::printf("Kavri : Unknown Event Detected ! [event type=%ld]\n",
                        static_cast<long>(ev.type));
            return 0;
    }
}

int CheckSDStatus() {
    return BoardDirHasEntryWithPrefix("/sys/bus/mmc/devices", "mmc0") ? 1 : 0;
}

