// Diagnostic reports the host controller asks for: the unit's state, the current parameter
// settings, the rings' free space and the SD card summary. Main thread only.
#ifndef KAVRI_HOST_REPORTS_H
#define KAVRI_HOST_REPORTS_H

// The version, the application state, which media threads are alive and the video, recording,
// export and playback parameters. The selector switch's quality set is copied into the codec
// configuration first, as a recording start does; a state of PLAY or REC without a codec
// manager run left alive becomes IDLE. Returns 0.
int ShowState(const char* version);
// The current parameter settings, one line each (after the same quality-set copy). Returns 0.
int ShowParameters();
// The free space of every ring. Returns 0.
int ShowBufferState();
// The SD card summary: mount point, capacity and free space. 0, or -1 without a control
// record or without a card.
int GetSDCInfo();

#endif
