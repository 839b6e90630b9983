/*
 * Keeps the App of the running recorder in an atomic pointer for callers that have none of their
 * own, reads its control record through that pointer, and sets the application state. A state
 * change is logged and reported to the board only when the value actually differs.
 */
#include "app_state.h"

#include <atomic>
#include <cstdio>

#include "board_path.h"

namespace mainunit {

namespace {
std::atomic<App*> g_running{nullptr};
}  // namespace

App* RunningApp() {
    return g_running;
}

void SetRunningApp(App* app) {
    g_running = app;
}

App& TheApp() {
    return *g_running;
}

dr_common_t* ControlRecord() {
    // Loads the pointer once so that the null check and the field read use the same App.
    const App* app = g_running.load();
    return app != nullptr ? app->drc : nullptr;
}

int RunningAppSupplyLost() {
    const dr_common_t* drc = ControlRecord();
    return drc != nullptr && drc->PWR_DET_State == 0 ? 1 : 0;
}

}  // namespace mainunit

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
    // The exchange stores the new state and returns the old one in one step, so a repeated state
    // is neither printed nor passed to BoardNoteAppState.
    const DrState previous = record->AppState.exchange(next);
    if (previous != next) {
        std::printf("Kavri : AppState %s -> %s\n", AppStateName(previous), AppStateName(next));
        BoardNoteAppState(AppStateName(next));
    }
}
