// Viewer-wide state and the small helpers every unit of the viewer uses: time and number
// conversions, file size, the card checks and the write probe of the viewer folder.
#ifndef MARVANE_VIEWER_COMMON_H
#define MARVANE_VIEWER_COMMON_H

#include <QString>
#include <QTime>

#include <cstdint>
#include <functional>
#include <string>

// The version text shown in the title and written to the settings file.
extern const char* const kViewerVersion;  // "V04R02"

// State shared by the whole viewer, owned by the start-up.
struct ViewerState {
    QString viewerFolder;     // the viewer's own folder: Icon/, FFDShow/ live under it
    QString cardRoot;         // the root of the card (or folder) the viewer was started for
    bool haveCardDevice = false;
    uint64_t cardDevice = 0;  // st_dev of the card root at start: an unmount changes it
    bool accessGranted = false;
    int playState = 0;        // 0 stopped, 1 paused, 2 running (player)
    int64_t duration = 0;     // length of the cued recording, 100-ns units; 0 when none
};
ViewerState& Viewer();

// Works out the viewer folder and the card root from a start folder: either the viewer folder
// itself or a card root holding the folder "Viewer". The start folder is taken as the system
// resolves it (links and ".." as `cd` follows them), as the current directory is. The card is
// the folder that holds the viewer folder, whatever lies above it: card files are reached from
// there, and nothing outside it is (card_files.h).
void SetViewerFolder(const QString& startFolder);
// The card's data folder, which the list shows at start: the card root's entry "DATA" in any
// case (whatever it is: the list refuses one that is no folder), else the name it would have.
QString CardDataFolder();

// Finds an entry of `dir` by name, ignoring case as the card's file system does; empty when none.
QString FindEntryNoCase(const QString& dir, const QString& name);

// Time of day of a count of milliseconds; 24 hours or more throws std::range_error.
QTime MsecToTime(uint32_t ms);
// "" and "0" give 0; any other text must be a whole number text (C locale), else
// std::invalid_argument is thrown.
double StrToFloatZero(const std::string& text);
// Rounds half to even and formats "%.0f".
std::string RoundToStr(double value);
// Size (low 32 bits) of the file of that name; 0 when there is none (or it is a folder).
int32_t GetFileSizeByName(const QString& path);
// True when the storage that holds `path` answers. For paths on the viewer's card this is
// DriveStillPresent().
bool PathDriveReady(const QString& path);
// True while the viewer's card is still there (its root exists on the device it was on at start).
bool DriveStillPresent();
// Write probe of the viewer folder (Icon/.rd).
bool CheckWritable();

// Test seam: replaces the card check (nullptr restores the real one).
void SetDriveProbeForTest(std::function<bool(const QString& path)> probe);

#endif
