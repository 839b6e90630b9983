#include "kavri_pending.h"

#include <cstdio>

#include "app_state.h"
#include "dr_time.h"

namespace {

dr_common_t* g_drc = nullptr;
codec_config_t* g_cc = nullptr;

}  // namespace

void PendingAttach(dr_common_t* drc, codec_config_t* cc) {
    g_drc = drc;
    g_cc = cc;
}

// ---- File list and clock menu --------------------------------------------------------------

int FileListSel = -1;

int FileListMode(int sw) {
    GetElapsedTime(1);
    if (sw != 0) {
        std::printf("Kavri : there is no file list on this unit yet; nothing can be selected\n");
        FileListSel = -1;
        if (g_drc != nullptr) SetAppState(g_drc, STATE_LIST);
    } else if (g_drc != nullptr) {
        SetAppState(g_drc, STATE_IDLE);
    }
    return 0;
}

namespace {
void RestartIdleTimerInList() {
    if (g_drc == nullptr) return;
    const DrState state = g_drc->AppState;
    if (state == STATE_LIST || state == STATE_PREVIEW) GetElapsedTime(1);
}
}  // namespace

int CursorMove(int dir) {
    (void)dir;
    RestartIdleTimerInList();
    return 0;
}

int CursorSet(int pos) {
    FileListSel = pos;
    RestartIdleTimerInList();
    return 0;
}

int SetDayTimeMenu(int key, int done) {
    (void)key;
    if (g_drc == nullptr) return 1;
    if (g_drc->AppState != STATE_CFG) {
        std::printf("Kavri : there is no clock menu on this unit yet; the clock cannot be set\n");
        SetAppState(g_drc, STATE_CFG);
    } else if (done != 0) {
        std::printf("Kavri : clock menu closed; the clock was not changed\n");
    }
    return 1;
}

