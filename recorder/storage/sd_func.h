// Recording storage: where recordings live on the SD card and how they are named, how long the
// next recording file may be, how much of the card is free, and which old recordings are
// deleted to make room. Plain functions over a card summary and the recording index.
//
// Recordings lie on the card's first partition as "<mount>/DATA/<NN>/<name>": the name is
// "FILE%05d.ASF", or "SAVE%05d.ASF" for an event (locked) recording, and NN is the fifth and
// sixth character of the name (FILE01234.ASF lies in DATA/01). File numbers run from 0 to 99999
// and then start again at 0. A recording becomes an event recording by renaming FILE to SAVE.
//
// Paths handed in and out are board paths (as on the board); they are mapped to the simulated
// board only when the files are reached.
//
// None of these functions lock: the multiplexer uses them while recording, the main thread in
// the other states, never both at once.
#ifndef KAVRI_SD_FUNC_H
#define KAVRI_SD_FUNC_H

#include <cstddef>

#include "index_file.h"

constexpr const char* kRecordMount = "/mnt/mmc0_p1";  // the card's first partition
constexpr size_t kSDFilePathSize = 256;              // room for a recording's full path

// While a deletion makes room, each recording it will delete is first set aside: renamed in its
// folder to its name followed by this suffix ("FILE01234.ASF.DEL"), a name no reader takes for
// a recording. A recording found set aside at the card preparation gets its name back.
constexpr const char* kSetAsideSuffix = ".DEL";

// The summary of one card.
typedef struct SDC_Info {
    int index;                          // card state: 1 once GetSDCap succeeded; -1 no usable card
    int latestindex;                    // file number of the newest recording; -1 none
    int oldestindex;                    // file number of the oldest recording
    IndexFileStr* MostRecentIndex;      // newest index entry, null when the index is empty
    IndexFileStr* OldestIndex;          // oldest index entry
    IndexFileStr* CurrentSelectedIndex; // entry selected in the file list
    int NumOfFiles;                     // index entries
    int EventFiles;                     // event ("SAVE") entries
    int diskspace;                      // card size, MB
    int availablesize;                  // free space, MB (blocks available to a user)
    char path_name[256];                // mount point the summary belongs to
} SDC_Info_t;

// Reads the file-system statistics of the mount point `path`; stores the card size and the
// free space in MB, copies `path` into the summary, sets its state to 1 and returns the size.
// -1 when the statistics cannot be read (the summary is left as it was).
int GetSDCap(const char* path, SDC_Info_t* psdinfo);

// Writes the full path of the recording `fname` on the card mounted at `path` into `buf`
// ("<path>/DATA/<NN>/<fname>") and makes sure its folder exists (created 0700 when missing; a
// folder that cannot be created or entered is logged as a failure that resets the board). A
// name that is not a recording name, a path that does not fit `size`, or a link on the card
// in place of the data folder or the recording folder (logged once) leaves `buf` empty, so
// that nothing outside the recording folders is ever reached through it. The working folder
// is never changed.
void MakeSDfilePath(char* buf, const char* path, const char* fname, size_t size = kSDFilePathSize);

// The next free file number after the summary's `latestindex`; does not store it. Numbers of
// locked recordings are skipped; an unlocked index entry with the number is dropped (its file
// is overwritten by the new recording). After 100 locked numbers in a row: 0.
int GetNextIndex(SDC_Info_t* psdinfo);

// Chooses the next recording: writes its name into `path` (14 characters at least), stores its
// number in the summary's `latestindex` and in `nextfileindex`, and returns the planned file
// length in seconds. `bps` is the video bit rate in kbit/s, `rectime` the planned duration in
// seconds (0: continuous mode), `protect_ev` 0 keeps locked recordings (protection on).
// When space is short, continuous mode returns -1 at once; otherwise the oldest deletable
// recordings are deleted from the card and the index until there is room. No recording is
// deleted unless the file can then be made: the recordings the room needs are first all set
// aside (renamed, kSetAsideSuffix) and deleted, oldest first, only once the card took every
// rename. One the card refuses to rename (or then to delete) stays on the card and in the index
// (reported once) with every recording of its pass not yet deleted, and the room is reckoned
// again without it: when the file no longer fits, -1 says the card is full; otherwise the next
// oldest go in its place. One the card would neither delete nor give its name back stays set
// aside and indexed; a later call meets it under that name and tries its deletion again (a
// recording counts as already gone only when the card holds it under neither name).
// Nothing is deleted when even deleting every deletable recording would
// not make room (a file longer than the card can hold). -1 when no room can be made, when the
// free space cannot be read again or the card went read-only, and for a bit rate below 1 or a
// negative duration. `nextfileindex` is written only on success. Files are reached without
// following links on the card.
int GetNextFile(int* nextfileindex, char* path, SDC_Info_t* psdinfo, int bps, int rectime,
                int protect_ev);

// Registers the finished recording `fname` on the card mounted at `path`: its size and
// modification time, the bit rate, picture size and duration as given, locked when the name
// begins with "SAVE"; the entry is added by time and becomes the newest and selected entry of
// the summary. A file that cannot be examined, or that is not a plain file (a link), is not
// added. Returns 0.
int SetFileInfo(const char* path, const char* fname, SDC_Info_t* psdinfo, int BitRate, int PicSize,
                int Duration);

// Gives a recording name its event form ("SAVE" in place of its prefix); renames nothing.
// 0, or -1 (unchanged) for an empty name or one that is not a recording name.
int ChangeEventFname(char* fname);

// The file number of a recording name (the characters from the fifth up to the last four);
// -1 for a name of 8 characters or fewer.
long GetIndexNum(const char* fname);

// 1 when the newest index entry is dated later than the system clock (the card then counts as
// full), else 0.
int isSD_Full();

// The index part of the card preparation: gives recordings that a deletion left set aside (cut
// short by a power cut, or refused by the card both ways) their names back, makes sure the
// index folder exists on the second partition, loads the index file and fills the summary; a
// recording given its name back that the loaded index lacks is indexed as the folder scan
// indexes it, and the index file saved again. When the file is missing or invalid,
// indexes every recording in the folders of the card mounted at `path` (by time, locked for
// "SAVE") and saves the index with "END". 0, or -1 when the supply failed during the scan
// (the index file is then not written, so the next preparation scans again).
int PrepareIndexFile(const char* path, SDC_Info_t* psdinfo);

// The viewer package the board carries, unpacked onto cards that lack the viewer.
constexpr const char* kViewerPackagePath = "/flashapp/ViewerApp.tar";
constexpr int kViewerMinFreeMB = 15;  // the viewer is unpacked only with more free space

// Prepares the card mounted at `path` (the first partition) and fills the summary, whose
// free space (GetSDCap) must be current:
// - creates "DATA" and its folders "00".."99" (0700) when "DATA" is missing;
// - unpacks the viewer package when the card has no viewer folder (any case of "viewer") and
//   more than 15 MB are free, then writes the version file by `verinfo` and syncs;
// - honours the viewer's deletion marker "DATA/FILE_DEL": the index file goes first, then the
//   marker, so that the index is rebuilt;
// - prepares the index (PrepareIndexFile).
// `verinfo` is the version command "echo KAVRI_VERSION=NN.NN.NN.NN > <path>/KavriVer.ini ";
// it is carried out here without a shell, and only in that form.
// Returns what PrepareIndexFile returns: 0, or -1 when the supply failed during a rebuild.
int GetFileList(const char* path, SDC_Info_t* psdinfo, const char* verinfo);

#endif
