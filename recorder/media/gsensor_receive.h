// The G-sensor receiver thread of a recording run: programs the sensor's offsets and event
// threshold, keeps the newest sample until the recording's first capture, then collects the
// driver's records into a local queue, raises the event flags when the driver marks a sample
// as over the threshold (events enabled), and passes the records on to the recording
// multiplexer through `gsens_buf`. Started by the codec manager when `gsens_enable` is set;
// ends on `REQ_GSS_CLOSE`.
#ifndef KAVRI_GSENSOR_RECEIVE_H
#define KAVRI_GSENSOR_RECEIVE_H

#include "dr_common.h"
#include "telemetry_records.h"

constexpr int kGssLocalRecords = 320;  // one slot stays free: 319 records at most
constexpr int kGssWindowSamples = 6;   // samples of one event window
constexpr int kGssReadsPerTurn = 20;
// The threshold byte sent while events are disabled: the largest, so the driver marks no
// sample.
constexpr int kGssThresholdEventsOff = 255;

// The receiver's state, owned by its thread.
struct GssReceiver {
    dr_common_t* drc = nullptr;
    int fd = -1;
    gsensor_buffer local[kGssLocalRecords] = {};  // gss_localbuff
    int in = 0;                                   // next slot to fill
    int out = 0;                                  // next record to pass on
    int window_count = 0;                         // samples of the open window
    bool window_hit = false;                      // one of them was over the threshold
    bool full_logged = false;
};

// The offsets as the driver takes them: "%02x %02x %02x" of the three bytes.
int FormatGssOffsets(char* buf, size_t size, int8_t x, int8_t y, int8_t z);

// Writes the offsets, opens the sensor and sends the threshold; the handle, or a negated error
// number when the sensor does not open.
int gss_open(dr_common_t* drc);
void gss_close(int fd);

// Passes one record on: 16 when written, 0 when closing or when gsens_buf is full.
int put_gss(GssReceiver& gss, const gsensor_buffer& rec);

// One sample through the event window: when a window of six closes and one of its samples was
// over the threshold, EventFlag and GSensorEventFlag are raised (events enabled only).
void GssEventWindow(GssReceiver& gss, const gsensor_buffer& rec);

void* GssReceiveThread(void* arg);

#endif
