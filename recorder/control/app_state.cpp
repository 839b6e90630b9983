#include "app_state.h"

#include <cstdio>

#include "board_path.h"

dr_common_t* drc = nullptr;
int ExitByACC = 0;
int ExitByPWR_DET = 0;
int first_time_transcode = 1;
int skip_microSD_event = 0;
int microSD_State = -1;
int print_error_state = 1;
int AutoRecodeEnable = 0;
int SetCursolFirstTime = 1;
int DispNoSD_Done = 1;
SDC_Info_t sdcinfo = {};
SDC_Info_t micro_sdcinfo = {};

namespace {
bool g_queues_made = false;
}  // namespace

const char* AppStateName(DrState state) {
    switch (state) {
        case STATE_ERROR: return "error";
        case STATE_INIT: return "init";
        case STATE_IDLE: return "idle";
        case STATE_REC: return "rec";
        case STATE_LIST: return "list";
        case STATE_PLAY: return "play";
        case STATE_CFG: return "cfg";
        case STATE_PREVIEW: return "preview";
        case STATE_CLOSE: return "close";
        case STATE_NOSD: return "nosd";
        case STATE_TRANSCODE: return "transcode";
    }
    return "?";
}

void SetAppState(dr_common_t* record, DrState next) {
    if (record == nullptr) return;
    const DrState previous = record->AppState.exchange(next);
    if (previous != next) {
        std::printf("Kavri : AppState %s -> %s\n", AppStateName(previous), AppStateName(next));
        BoardNoteAppState(AppStateName(next));
    }
}

bool KavriQueuesMade() {
    return g_queues_made;
}

void SetKavriQueuesMade(bool made) {
    g_queues_made = made;
}
