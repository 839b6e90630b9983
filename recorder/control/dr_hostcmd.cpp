#include "dr_hostcmd.h"

#include <cstdint>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>

#include "app_state.h"  // drc
#include "dr_time.h"
#include "mem_msg_que.h"
#include "param_ini.h"

namespace {
constexpr int kAttempts = 10;
constexpr long kAttemptPauseUs = 10000;
constexpr long kAckRetryUs = 100000;
constexpr int kStatusQuery = 40;
constexpr int kStatusAnswer = 41;
}  // namespace

int GetHostCommand(int DownQID, int UpQID, int* command, int* param) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // What arrives: the type word, then the first 60 bytes of the text.
        int32_t words[16] = {};
        if (g_MSG_Recv(DownQID, words, sizeof words, 1, IPC_NOWAIT) != 1) {
            dr_usleep(kAttemptPauseUs);
            continue;
        }
        *command = words[1];
        *param = words[2];

        int32_t ack[16] = {};
        ack[0] = *command == kStatusQuery ? kStatusAnswer : *command;
        for (;;) {
            const int sent = g_MSG_Send(UpQID, ack, sizeof ack, 1, IPC_NOWAIT);
            if (sent == 1) return 1;
            if (sent < 0) return -1;
            dr_usleep(kAckRetryUs);  // the host has not read its answers yet
        }
    }
    return 0;
}

int SendBusyCommand(int DownQID, int UpQID, int cmd) {
    (void)DownQID;
    (void)UpQID;
    (void)cmd;
    return 0;
}

int SetAutoRecMode(int mode) {
    if (drc == nullptr || (mode != 0 && mode != 1)) return -1;
    drc->auto_rec = mode;
    eepd.auto_rec = static_cast<uint8_t>(mode);
    std::printf("Kavri : Set Auto Record : %s\n", mode == 0 ? "ON" : "OFF");
    return 0;
}

int SetProtectEV(int mode) {
    if (drc == nullptr || (mode != 0 && mode != 1)) return -1;
    drc->protect_ev = mode;
    eepd.protect_ev = static_cast<uint8_t>(mode);
    std::printf("Kavri : Set Event File Protection : %s\n", mode == 0 ? "ON" : "OFF");
    return 0;
}

int SetRecStopTime(int minutes) {
    if (drc == nullptr || minutes < 1 || minutes > 90) return -1;
    drc->rec_stop = minutes;
    eepd.rec_stop = static_cast<uint8_t>(minutes);
    std::printf("Kavri : Set Recording Stop Timer : %d [min]\n", minutes);
    return 0;
}

int SetPowerOffDelay(int delay) {
    if (drc == nullptr) return -1;
    drc->PowerOffDelay = delay < 0 ? 0 : delay;
    return delay < 0 ? -1 : 0;
}

int SetPowerResetTimer(int seconds) {
    if (drc == nullptr) return -1;
    drc->PowerRstTimer = seconds < 0 ? 0 : seconds;
    return seconds < 0 ? -1 : 0;
}
