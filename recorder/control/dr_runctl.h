// Media run control: the functions that start and stop the media runs (monitor, record,
// playback, preview, transcode). Each run is one codec manager thread; a start function
// prepares the control record for its mode, empties the rings, sets CM_ALIVE = 1 and starts
// CodecManager; a stop raises the close requests and waits until CM_ALIVE falls. Also here:
// the camera and picture-size setters, the camera-input probes used at start-up, and the file
// size check made before a playback.
//
// Main thread only. The functions work on the control record and the codec configuration of
// the running App (mainunit::RunningApp); without them they do nothing (as stated).
#ifndef KAVRI_DR_RUNCTL_H
#define KAVRI_DR_RUNCTL_H

#include "dr_common.h"

// Recording run: mode non-zero starts, 0 stops. Start: 0; -1 with a card error or without a
// read card summary; -2 while a run is alive (the state is then left as it was). Stop: 0, or
// the result of the last unmount when the supply failed while the multiplexer had already
// ended and this function unmounted the cards; -1 without a control record.
int RecordControl(int DownQID, int UpQID, int mode);
// Playback or preview run of the selected list entry; `listnum` (FileListSel) only counts by
// its sign. 0; -2 for a negative listnum or no selected entry; -4 when the recording is
// shorter than 128 KiB; -3 while a run is alive.
int PlaybackControl(int listnum);
int PreViewControl(int listnum);
// Live monitor run: flag non-zero starts it, 0 stops it (waiting without limit). Returns 0.
int MonitorControl(int flag);
// Export: flag non-zero starts one transcoding run for the next recording of the batch, 0
// stops the export. Start: 0, or the next-file search's result (-2 nothing left, -3 carrier
// folder full, -4 skipped), or -1 when the microSD is full. Stop: 0.
int TranscodeControl(int DownQID, int UpQID, int flag);
// Waits up to about 50 s for the end of the current run: 1 (state LIST), -1 on time-out.
int CheckThreadStop();
// Ask the playback or preview run to end and return at once (0).
int PlaybackStop();
int PreViewStop();

// 0 = four cameras, 1..4 = that camera (nothing is sent to the driver with a CMOS sensor).
// Returns 1.
int SetCameraMode(int cammode);
// mode non-zero: 352 x 288, 0: 640 x 480. 0, or -1 without a control record.
int SetCaptureFormat(int mode);
// 0 when the video decoder is present, 1 for a CMOS image sensor.
int CheckVideoInputMode();
// Reads the camera driver's inputs into the control record and the video system into the App;
// returns 0.
int CheckVideoInput();
// Size in bytes of the recording `fname` in the data folder of the SD card (at most INT_MAX);
// 0 when it cannot be opened.
int CheckFileSize(const char* fname);

// Copies the quality set chosen by the selector switch into the codec configuration, as a
// recording start does (the diagnostics print the values a recording would use).
void ApplySelectorQualitySet();

// Rings emptied around runs: the eleven media rings; those and the export's time-stamp ring;
// every created ring but the export's time-stamp ring.
enum class RunRings { kMedia, kTranscode, kAllButExport };
void FlushRunRings(RunRings set);
// Empties the run's queues (CM, VC, VE, AD, VD) once start-up has created them.
void DrainRunQueues();

// After a supply loss with no writing thread left to do it: syncs, leaves the cards' folders
// and unmounts the SD card's partitions (with `micro_sd`, also the microSD when it is not
// mounted read-only), reports it and logs it (with a reset when the watchdog is enabled).
// The result of the last unmount.
int UnmountCardsOnPowerDown(bool micro_sd);

#endif
