// The file list (state LIST): five recordings of the index around the selected one, the
// selection moved with UP and DOWN, the selected recording handed to playback or preview.
// Main thread only; works on the SD card summary `sdcinfo` and the selection `FileListSel` of
// the running App (mainunit::TheApp) and on the recording index.
#ifndef KAVRI_FILE_LIST_MENU_H
#define KAVRI_FILE_LIST_MENU_H

#include "osd_windows.h"  // SDC_FileList

enum { CUR_UP = 0, CUR_DOWN = 1 };

// sw non-zero opens the list (counts the index, draws the card summary, the clock and the
// rows, state LIST); 0 leaves it (state IDLE). Both restart the idle timer. Returns 0.
int FileListMode(int sw);
// Fills the five rows around the selected entry. 0, or -1 when the index is empty.
int CreateFileList(SDC_FileList* list);
// CUR_UP: the next newer entry, CUR_DOWN: the next older one (nothing at either end or on an
// empty list); in LIST and PREVIEW redraws and restarts the idle timer. Returns 0.
int CursorMove(int dir);
// Sets FileListSel = pos; in LIST and PREVIEW redraws and restarts the idle timer. Returns 0.
int CursorSet(int pos);
// Prints the recordings of the index (host command 12). Returns 0.
int GetAsfFileList();

#endif
