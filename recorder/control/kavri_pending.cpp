#include "kavri_pending.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "board_attr.h"
#include "board_card.h"
#include "board_path.h"
#include "dr_syslog.h"
#include "param_ini.h"

int VideoMode = 0;

namespace {

dr_common_t* g_drc = nullptr;
codec_config_t* g_cc = nullptr;

// The video system the camera driver reports: 0 NTSC, 1 PAL, -1 other.
int VideoSystem = -1;

bool ReadBoardFile(const char* board_path, std::string* out) {
    std::ifstream f(BoardPath(board_path), std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

bool g_first_poll = true;

}  // namespace

void PendingAttach(dr_common_t* drc, codec_config_t* cc) {
    g_drc = drc;
    g_cc = cc;
}

// ---- Card summary and index --------------------------------------------------------------

int GetSDCap(const char* path, SDC_Info_t* psdinfo) {
    BoardFsStat st;
    if (path == nullptr || psdinfo == nullptr || BoardStatfs(path, &st) != 0) {
        std::printf("SDFunc : statfs() returns error [%s]\n", path != nullptr ? path : "");
        return -1;
    }
    const uint64_t per_block = st.block_size / 1000;
    psdinfo->diskspace = static_cast<int>(static_cast<uint32_t>(st.blocks * per_block / 1024) >> 10);
    psdinfo->availablesize =
        static_cast<int>(static_cast<uint32_t>(st.blocks_available * per_block / 1024) >> 10);
    std::snprintf(psdinfo->path_name, sizeof psdinfo->path_name, "%s", path);
    psdinfo->index = 1;
    return psdinfo->diskspace;
}

int CheckSDC() {
    std::printf("SDFunc : the card check is not available; the card is not used\n");
    return 1;
}

int GetFileList(const char* path, SDC_Info_t* psdinfo, const char* verinfo) {
    (void)psdinfo;
    (void)verinfo;
    std::printf("SDFunc : card preparation is not available; %s is left as it is\n",
                path != nullptr ? path : "");
    return 0;
}

int isSD_Full() {
    return 0;
}

void DeleteAllIndex() {}

// ---- SD card events ------------------------------------------------------------------------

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
    const key_t key = ::ftok(BoardPath(kSdEventKeyPath).c_str(), 'm');
    if (key == static_cast<key_t>(-1)) return -ENOENT;
    const int qid = ::msgget(key, IPC_CREAT | 0666);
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

int poll_event(int type) {
    (void)type;  // the SysV queue is the only one
    notifysdevent_t ev = {};
    const int rc = poll_event_sysv(&ev);
    if (rc == -ENOENT) std::printf("fail to create sysv queue key\n");
    else if (rc < -1) std::printf("error detect %d\n", rc);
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
            DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", __FILE__, __func__, __LINE__, 1);
            return 0;
        case 1:
            if (mntdir == "/mnt/mmc0_p2") {
                std::printf("Kavri : SD CARD IS INSERTED ! [partition2]\n");
            } else if (mntdir == "/mnt/mmc0_p1" || mntdir == "/mnt/mmc1_p1") {
                std::printf("Kavri : card insertion on %s is not handled yet\n", mntdir.c_str());
            } else {
                std::printf("Kavri : Unknown Event Detected ! [%s]\n", mntdir.c_str());
            }
            return 0;
        case 2:
            if (mntdir == "/mnt/mmc0_p2") {
                std::printf("Kavri : SD CARD IS REMOVED ! [partition2]\n");
            } else if (mntdir == "/mnt/mmc0_p1" || mntdir == "/mnt/mmc1_p1") {
                std::printf("Kavri : card removal on %s is not handled yet\n", mntdir.c_str());
            } else {
                std::printf("Kavri : Unknown REMOVE Event Detected ! [%s]\n", mntdir.c_str());
            }
            return 0;
        default:
            std::printf("Kavri : Unknown Event Detected ! [event type=%ld]\n",
                        static_cast<long>(ev.type));
            return 0;
    }
}

// ---- On-screen display ---------------------------------------------------------------------

int OSDInit() {
    std::printf("DISP : no on-screen display on this unit; running headless\n");
    return -1;
}

int OSDClose() { return -1; }
int DispMenu(INITDISP_DATA_t* data) { (void)data; return -1; }
int DispClock(time_t* now) { (void)now; return -1; }
int ClearMenu() { return -1; }
int ClearClock() { return -1; }

// ---- Camera inputs and run control ---------------------------------------------------------

int CheckVideoInputMode() {
    DIR* dir = ::opendir(BoardPath("/proc/driver/video_decoder/1").c_str());
    if (dir == nullptr) return 1;
    int result = 1;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "param", 5) == 0) {
            result = 0;
            break;
        }
    }
    ::closedir(dir);
    return result;
}

int CheckVideoInput() {
    std::string text;
    int inputs = 0;
    if (ReadBoardFile("/proc/driver/camera/maxdevices", &text) && !text.empty()) {
        inputs = text[0] - '0';
    }
    std::printf("Kavri : Found %d Video Input\n", inputs);

    int status[4] = {0, 0, 0, 0};
    if (ReadBoardFile("/proc/driver/camera/video_input_status", &text)) {
        std::sscanf(text.substr(0, 31).c_str(), "%d %d %d %d", &status[0], &status[1],
                    &status[2], &status[3]);
    }
    std::printf("Kavri : Video Input is %d %d %d %d\n", status[0], status[1], status[2], status[3]);

    text.clear();
    ReadBoardFile("/proc/driver/camera/video_format", &text);
    if (text.compare(0, 4, "NTSC") == 0) {
        VideoSystem = 0;
        std::printf("Kavri : Video System is NTSC\n");
    } else if (text.compare(0, 3, "PAL") == 0) {
        VideoSystem = 1;
        std::printf("Kavri : Video System is PAL\n");
    } else {
        VideoSystem = -1;
        std::printf("Kavri : Video System is INVALID\n");
    }

    if (g_drc != nullptr) {
        g_drc->InputVideoNum = inputs >= 1 && inputs <= 4 ? inputs : 0;
        for (int i = 0; i < 4; ++i) {
            if (status[i] >= -1 && status[i] <= 1) g_drc->VideoInputStatus[i] = status[i];
        }
    }
    return 0;
}

int SetCameraMode(int cammode) {
    if (g_drc == nullptr) return 1;
    if (g_drc->VIN_MODE != 0) {
        g_drc->CAM_MODE = 1;
        if (g_cc != nullptr) g_cc->cammode = 1;
        return 1;
    }
    char command[16];
    if (cammode == 0) {
        std::snprintf(command, sizeof command, "4:0\n");
    } else if (cammode >= 1 && cammode <= 4) {
        std::snprintf(command, sizeof command, "1:%d\n", cammode);
    } else {
        std::printf("Kavri : Error Cam Mode [%d]\n", cammode);
        return 1;
    }
    BoardWriteAttribute("/proc/driver/camera/video_mode", command);
    g_drc->CAM_MODE = cammode;
    if (g_cc != nullptr) g_cc->cammode = cammode;
    return 1;
}

// ---- Text burned into pictures -------------------------------------------------------------

osd_session* osd_init(int w_max, int h_max, int x, int y) {
    (void)w_max;
    (void)h_max;
    (void)x;
    (void)y;
    return nullptr;
}

font_type* font_init(int type) {
    (void)type;
    return nullptr;
}

int osd_install_font(osd_session* sess, font_type* font) {
    (void)sess;
    (void)font;
    return -1;
}

int osd_deinit(osd_session* sess) {
    (void)sess;
    return -1;
}

// ---- GPS receiver --------------------------------------------------------------------------

void* GpsReceiveThread(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    std::printf("GPS : no GPS receiver support yet; the receiver is not read\n");
    if (drc != nullptr) drc->GPS_ALIVE = 0;
    return nullptr;
}
