// The mobile export: the carrier layouts of the microSD card (detection, batch folders, the
// names of the converted files, the order in which recordings are converted) and the carriers'
// table files. The transcoding threads of a conversion run are declared in media_threads.h
// (VideoTranscoderThread, TransMuxThread, AmrAudioEncoderThread) and live in this folder too.
//
// The microSD card is mounted at kMobileMount; every path handed in and out is a board path
// (mapped to the simulated board only when a file is reached).
//
// The export's state belongs to the inserted card (restarted by the restart flag that a card
// insertion raises): the last recording taken, the pass of the source order, the file counter
// and the current batch's table list. The main thread and the 3GP writing thread of a run use
// it in turn; a lock keeps each call whole.
#ifndef KAVRI_MOBILE_EXPORT_H
#define KAVRI_MOBILE_EXPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "dr_common.h"  // MobileType
#include "index_file.h"

constexpr const char* kMobileMount = "/mnt/mmc1_p1";
// Recordings smaller than this are not converted.
constexpr long kMinTranscodeBytes = 131072;
// Source order: locked recordings made within this many seconds before the newest come first.
constexpr long kRecentLockedSeconds = 3600;

// ---- Carrier detection, batch folders, source order ---------------------------------------

// The carrier of the card at kMobileMount: DoCoMo, au, SoftBank by their folders, in this
// order (the first present wins); the folders of its layout are made sure (mode 0700).
// UNKNOWN without a carrier folder; MSD_ERR when a folder cannot be created. Also forgets the
// batch of an earlier card (its table list and folder name).
MobileType CheckMobileType();

// Creates the carrier's next batch folder and writes its board path into `path` (at least 256
// bytes). 0; -1 when the layout's folder cannot be read or the folder cannot be made; -2 when
// no batch folder number is left (the card counts as full).
int Get3GPSavePath(MobileType tp, char* path);

// Chooses the next recording of the index to convert (recent locked ones first, then all
// others, newest first), writes its full path into `nextf` (256 bytes) and its converted
// file's name into `mol` (256 bytes); `eventflag` and `tm` get its lock and time. `path` is
// the recordings' mount point; `*rst` 1 restarts the order and the file counter (the caller
// clears it). 0 chosen; -4 this recording is skipped (unreadable, unsafe name or under
// kMinTranscodeBytes; it is not offered again); -2 none left; -3 the file counter is used up.
int GetNextTranscodeFile(MobileType tp, char* nextf, const char* path, char* mol, int* rst,
                         int* eventflag, long* tm);

// Where the source order continues: the name and time of the entry taken last.
struct TransKey {
    char FileName[14];
    long Time;
};
// The next index entry after `after` (from the newest when null) of pass `pass` (1: locked and
// made within kRecentLockedSeconds before the newest; 0: every other). When the entry taken
// last is no longer in the index, the order continues with the first older entry. Null when
// there is none.
lptIndexFileStr GetTransFile(const TransKey* after, int pass);

// A hexadecimal text as a number; 0 for an empty text. -1 when a character is not a hex digit.
int htoi(const char* text);

// Local time texts of `tm` into `buf` (20 bytes, zeroed first): "%Y%m%d_%H%M%S",
// "%Y:%m:%d %H:%M:%S", "%m%d". 0, or -1 with a message.
int MyStrTimeTitle(long tm, char* buf);
int MyStrTimeTbl(long tm, char* buf);
int MyStrTimeFolder(long tm, char* buf);

// ---- Carrier table files -------------------------------------------------------------------

// One converted file of the current batch.
struct TblFileStr {
    char FileName[16];
    char Title[50];
    int FileSize;
    char Time[20];
};
// The current batch: DoCoMo the folder's own name and the "%m%d" of its day; au the folder's
// board path. Entries in table order (DoCoMo newest conversion first, au in conversion order).
struct TblFileHead {
    char FolderName[50];
    char FolderTitle[50];
    std::vector<TblFileStr> entries;
};

// Adds a converted file to the current batch's list: DoCoMo at the head, au at the tail;
// SoftBank and other carriers keep no list. 0, or -1 without a batch.
int EntryTableFile(MobileType tp, const char* name, int size, long tm);
// Writes the carrier's table files for the current batch (DoCoMo .TBL; au U1_F_00n.MGR).
// SoftBank: 0. Only while the batch folder exists on the card: otherwise nothing is written
// and -1 returned. -2 for another carrier.
int SaveTableFile(MobileType tp);
int SaveTableFileDocomo();
int SaveTableFileAU();
// Registers au batch folder US_S_0nn (n = `off`) in PRIVATE/AU/DF/D_US/US_D_000.MGR.
void MakeFolderMGR(int off);
// The DoCoMo folder serial for the current batch's title.
int GetFolderIndexDocomo();

// A copy of the current batch (tests and the state printout).
TblFileHead CurrentTableHead();

// Sizes of the table formats.
constexpr size_t kTblHeaderSize = 512;
constexpr size_t kTblRecordSize = 256;
constexpr size_t kMgrSize = 9632;
constexpr size_t kMgrHeaderSize = 32;
constexpr size_t kMgrRecordSize = 96;
constexpr int kMgrRecords = 100;
constexpr int kMgrFiles = 10;

#endif
