/*
 * Builds and moves the five-row file list over the recording index, a linked list whose prev links
 * lead to newer recordings and whose next links lead to older ones. FileListMode counts the index
 * and draws the first screen. CursorMove steps CurrentSelectedIndex one link and redraws. Every
 * redraw goes through CreateFileList, which rebuilds the window around the selected entry in
 * file-static rows before DispFileList draws them. The row pointers placed in the list point into
 * flist, so they hold only until the next fill. GetAsfFileList prints the whole index for the
 * host.
 */
#include "file_list_menu.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app_state.h"
#include "dr_time.h"
#include "index_file.h"
#include "sd_func.h"


namespace {

constexpr int kRows = 5;

// Shared by every redraw: CreateFileList refills it and the same object is drawn, so a failed fill
// leaves its counts at zero.
SDC_FileList create_list;
// Storage behind list->fileinfo; row i is rewritten on each fill.
SDC_Files flist[kRows];
int valid_file_num = 0;

// Entries on one side of `e` (prev: newer, next: older), at most `limit`.
int CountSide(const IndexFileStr* e, bool newer, int limit) {
    // Counts links from e toward one end, not e itself; with two newer entries and limit 4 the
    // result is 2, which tells how far the window may reach that way.
    int n = 0;
    for (const IndexFileStr* p = newer ? e->prev : e->next; p != nullptr && n < limit;
         p = newer ? p->prev : p->next) {
        ++n;
    }
    return n;
}

IndexFileStr* Newer(IndexFileStr* e, int steps) {
    while (e != nullptr && steps-- > 0 && e->prev != nullptr) e = e->prev;
    return e;
}

bool InListState() {
    // Without a control record the state counts as INIT, so nothing is redrawn.
    const dr_common_t* drc = mainunit::ControlRecord();
    const DrState state = drc != nullptr ? drc->AppState.load() : STATE_INIT;
    return state == STATE_LIST || state == STATE_PREVIEW;
}

void RedrawRows() {
    // A failed fill (empty index) draws nothing here, unlike FileListMode, which draws the empty
    // list.
    if (CreateFileList(&create_list) == 0) DispFileList(&create_list);
}

}  // namespace

int CreateFileList(SDC_FileList* list) {
    mainunit::App& app = mainunit::TheApp();
    list->draw_upper_allow = list->draw_lower_allow = 0;
    list->list_count = 0;
    list->selected_row = 0;
    const int n = app.sdcinfo.NumOfFiles;
    if (n < 0) {
        list->valid_file_count = 0;
        return -1;
    }
    list->valid_file_count = n;
    // A positive count with no most-recent entry is also treated as empty.
    if (n == 0 || GetMostRecentIndex() == nullptr) {
        std::printf("index_count_valid == 0\n");
        list->valid_file_count = 0;
        return -1;
    }
    IndexFileStr* selected = app.sdcinfo.CurrentSelectedIndex;
    // The first fill selects the newest entry and stores it in the App, so later moves start from
    // there.
    if (selected == nullptr) selected = app.sdcinfo.CurrentSelectedIndex = GetMostRecentIndex();
    const int b = CountSide(selected, true, 4);
    const int a = CountSide(selected, false, 4);

    IndexFileStr* start = GetMostRecentIndex();
    int rows = n;
    // With more than five entries the window keeps the selection in view. With at least three
    // newer entries it starts two above (selection in row 3). With fewer than three older ones it
    // is pushed up so the last row is the oldest: b = 4, a = 1 gives start = Newer(selected, 3),
    // selection in row 4. Since n > 5, b and a cannot both be below 3.
    if (n > kRows) {
        rows = kRows;
        if (b >= 3) {
            start = Newer(selected, 2);
            list->draw_upper_allow = 1;
        }
        if (a >= 3) {
            list->draw_lower_allow = 1;
        } else {
            start = Newer(selected, 4 - a);  // the window ends at the oldest entry
        }
    }
    IndexFileStr* e = start;
    for (int i = 0; i < rows; ++i) {
        // An index shorter than NumOfFiles ends the fill early, but the fill still succeeds with
        // the rows made so far.
        if (e == nullptr) {
            std::printf("Debug : lpIdx is NULL [%d]\n", i);
            return 0;
        }
        SDC_Files& row = flist[i];
        row.index = i;
        row.size = static_cast<uint32_t>(e->FileSize) * 1024u;  // the index counts KB
        row.dt = static_cast<time_t>(e->Time);
        std::snprintf(row.file_name, sizeof row.file_name, "%s", e->FileName);
        list->fileinfo[i] = &row;
        list->list_count = i + 1;
        // selected_row is 1-based; 0 means the selection is outside the window.
        if (e == selected) list->selected_row = i + 1;
        e = e->next;
    }
    return 0;
}

int FileListMode(int sw) {
    mainunit::App& app = mainunit::TheApp();
    if (sw != 0) {
        // Each opening recounts the index, so recordings made since the last opening appear.
        app.sdcinfo.NumOfFiles = GetNumOfIndex();
        app.sdcinfo.EventFiles = GetNumOfEventIndex();
        valid_file_num = app.sdcinfo.NumOfFiles;
        std::printf("Debug :NumOfFiles=%d EventFiles=%d valid_file_num=%d\n", app.sdcinfo.NumOfFiles,
                    app.sdcinfo.EventFiles, valid_file_num);
        DispSDCInfo(&app.sdcinfo);
        time_t now = std::time(nullptr);
        DispClock(&now);
        if (CreateFileList(&create_list) == 0) {
            DispFileList(&create_list);
        } else {
            std::printf("No ASF file found in the SD Card\n");
            DispFileList(&create_list);
            // A negative selection makes PlaybackControl and PreViewControl refuse with -2.
            app.FileListSel = -1;
        }
        GetElapsedTime(1);
        if (app.drc != nullptr) SetAppState(app.drc, STATE_LIST);
    } else {
        GetElapsedTime(1);
        if (app.drc != nullptr) SetAppState(app.drc, STATE_IDLE);
    }
    return 0;
}

int CursorMove(int dir) {
    mainunit::App& app = mainunit::TheApp();
    IndexFileStr* selected = app.sdcinfo.CurrentSelectedIndex;
    if (selected == nullptr || app.sdcinfo.NumOfFiles <= 0) return 0;  // an empty list: nothing
    // At either end the selection stays, but the print, the redraw and the timer restart below
    // still happen.
    IndexFileStr* to = dir == CUR_UP ? selected->prev : selected->next;
    if (to != nullptr) {
        app.sdcinfo.CurrentSelectedIndex = to;
        // FileListSel takes the index number of the file name; playback only looks at its sign.
        app.FileListSel = static_cast<int>(GetIndexNum(to->FileName));
    }
    std::printf("DEBUG : FileListSel = %d\n", app.FileListSel);
    if (InListState()) {
        RedrawRows();
        GetElapsedTime(1);
    }
    return 0;
}

int CursorSet(int pos) {
    mainunit::App& app = mainunit::TheApp();
    // The redraw places the window by CurrentSelectedIndex, which stays as it was; pos reaches
    // only FileListSel.
    app.FileListSel = pos;
    if (InListState()) {
        RedrawRows();
        GetElapsedTime(1);
    }
    return 0;
}

int GetAsfFileList() {
    mainunit::App& app = mainunit::TheApp();
    // An index below 1 is taken to mean no card.
    if (app.sdcinfo.index < 1) {
        std::printf("Can not find SD card !\n");
        return 0;
    }
    std::printf("ASF File List in %s\n", kRecordMount);
    int total = 0;
    const IndexFileStr* latest = nullptr;
    for (const IndexFileStr* e = GetMostRecentIndex(); e != nullptr; e = e->next) {
        const time_t t = static_cast<time_t>(e->Time);
        // Preset with a line end; 32 bytes cover the 26 that ctime_r needs.
        char when[32] = "?\n";
        ctime_r(&t, when);
        std::printf("Index=%ld %s size=%d time=%s", GetIndexNum(e->FileName), e->FileName,
                    e->FileSize, when);
        if (GetIndexNum(e->FileName) == app.sdcinfo.latestindex) latest = e;
        ++total;
    }
    if (total > 0) {
        // Falls back to the newest entry when no entry matches latestindex.
        const IndexFileStr* shown = latest != nullptr ? latest : GetMostRecentIndex();
        const time_t t = static_cast<time_t>(shown->Time);
        char when[32] = "?\n";
        ctime_r(&t, when);
        std::printf("\nTotal %d Files : Latest File is %s:%s\n", total, shown->FileName, when);
    }
    return 0;
}
