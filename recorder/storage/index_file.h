// The recording index: every recording on the SD card, newest first, in memory, mirrored in
// the index file so that the card need not be scanned at every start.
//
// One list per process. It has no lock: only one thread uses it at a time (the multiplexer
// during a recording run, the main thread otherwise).
//
// Index file: 8-bit text, one 46-byte line per entry, newest first, then the trailer "START"
// (a recording run has the file open) or "END" (closed in order), without a line feed:
//
//   columns  0-12 name, left-aligned, blank-padded    14-20 size in KB (7 digits)
//            22-31 modification time (10 digits)        33-36 bit rate (4 digits)
//            38    picture size (1 digit)               40-42 duration (3 digits)
//            44    lock                                 45    line feed
//   blanks between the fields; numbers right-aligned and filled with "0" on the left.
//
// A number too large for its field is written as the largest value the field holds (a
// 2097 s file is written "999", never "209"); a negative number keeps its sign inside the
// field ("0-1", which reads back as 0).
//
// The card can be written on any PC, so the index file is outside input: a line whose name is
// not a recording name makes the whole file invalid, and the card is then indexed from its
// folders instead.
#ifndef KAVRI_INDEX_FILE_H
#define KAVRI_INDEX_FILE_H

// One recording.
typedef struct IndexFileStr {
    char FileName[14];   // recording name, 13 characters and a NUL
    int FileSize;        // KB (bytes / 1024, remainder dropped)
    long Time;           // modification time, seconds since 1970
    int BitRate;         // video bit rate, kbit/s
    int PictureSize;     // picture-size code
    int Duration;        // seconds
    int Lock;            // 1 = event recording, kept from deletion while protection is on
    IndexFileStr* prev;  // next newer entry (null for the newest)
    IndexFileStr* next;  // next older entry (null for the oldest)
} IndexFileStr_t, *lptIndexFileStr;

constexpr const char* kIndexMount = "/mnt/mmc0_p2";                // the card's second partition
constexpr const char* kIndexFilePathFormat = "%s/DATA/.INDEXFILE2";  // with kIndexMount
constexpr int kIndexLineLength = 46;

// True for a recording name as the recorder writes it or as a PC may show it: 13 characters,
// the prefix "FILE" or "SAVE" (or "file", "save"), five decimal digits, ".ASF" (or ".asf").
// Only such names are ever turned into paths.
bool IsRecordingName(const char* name);

// The newest and the oldest entry; null when the list is empty.
lptIndexFileStr GetMostRecentIndex();
lptIndexFileStr GetOldestIndex();
// Number of entries; number of entries whose name begins with "SAVE".
int GetNumOfIndex();
int GetNumOfEventIndex();

// The entry from which the next search for a deletable recording starts. When none is
// remembered, the oldest entry becomes the deletion point. Null for an empty list.
lptIndexFileStr GetDeleteIndex();

// Adds a copy of the name and the six numeric fields of `NewIndex`: `add_point` 1 at the old
// end, 2 by time (after the first entry from the old end that is strictly newer, so among
// equal times the entry added last is the newer), any other value at the new end. Returns the
// new entry, or null (nothing changed) when memory runs out or `NewIndex` is null.
lptIndexFileStr AddIndex(lptIndexFileStr NewIndex, int add_point);

// Unlinks and frees one entry. -1 for null; -2 when it is locked and `protect_ev` is 0
// (protection on; nothing changes); 0 when done. The deletion point moves to the deleted
// entry's newer neighbour with `protect_ev` 0 (every older entry is then locked), and back to
// the oldest entry otherwise. Never touches the card.
int DeleteIndex(lptIndexFileStr DelIndex, int protect_ev);

// Looks from the newest entry for the first entry with file number `NewIndex`. 0 when there is
// none; -1 when it is locked; 1 when it was unlocked, in which case it has been dropped from
// the list (its file is overwritten by the new recording of the same name). Dropping it leaves
// the deletion point where it was unless it pointed at that entry.
int IndexLinkSearch(int NewIndex);

// Frees every entry and resets the ends, the deletion point and the counters.
void DeleteAllIndex();

// Writes the whole list and the trailer `StateStr` to the board file `point` (in one write),
// forces the data to the card and syncs. -1 when the file cannot be created (only a plain file
// of the card is written: a link in its place or in place of a folder on its way is not
// followed, and a FIFO, a folder or a file with a second name there is left alone) or a line,
// the trailer or the flush failed (every line is still tried); 0 otherwise.
int SaveIndexFile(const char* point, const char* StateStr);

// Replaces the list by the contents of the board file `point`. 0 when the file is valid (its
// entry lines are followed by a line beginning with "END"; anything after it is ignored);
// -1 when it cannot be opened, or is not a plain file of the card (the list is untouched); -3
// when it is invalid or has no "END" line (the list is left empty). Lines are read up to 99
// characters: a longer one makes the file invalid, and so does a file larger than an entry
// for every file number could make it, which is not read at all.
int LoadIndexFile(const char* point);

#endif
