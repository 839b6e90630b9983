// The media threads a codec manager run starts, by mode. Each receives the control record as
// its argument, ends when its own close request is set, and clears its own alive flag as its
// last act.
#ifndef KAVRI_MEDIA_THREADS_H
#define KAVRI_MEDIA_THREADS_H

#include "video_capture_encoder.h"  // VideoCaptureEncoderThread

// Record mode.
void* GssReceiveThread(void* arg);       // G-sensor receiver (REQ_GSS_CLOSE, GSS_ALIVE)
void* AsfMuxThread(void* arg);           // recording multiplexer (REQ_AM_CLOSE, AM_ALIVE)
void* AudioCaptureThread(void* arg);     // sound capture (REQ_AC_CLOSE, AC_ALIVE)
void* AudioEncoderThread(void* arg);     // sound encoder (REQ_AE_CLOSE, AE_ALIVE)

// Playback and preview; the reader and the sound decoder also in transcode mode.
void* PlaybackManagerThread(void* arg);  // (REQ_PM_CLOSE, PM_ALIVE)
void* AsfDemuxThread(void* arg);         // recording reader (REQ_AD_CLOSE, AD_ALIVE)
void* VideoDecoderThread(void* arg);     // (REQ_VD_CLOSE, VD_ALIVE)
void* AudioDecoderThread(void* arg);     // (REQ_ADC_CLOSE, ADC_ALIVE)
void* AudioOutputThread(void* arg);      // (REQ_AO_CLOSE, AO_ALIVE)

// Transcode mode: the mobile export's threads.
#include "mobile_threads.h"

// Monitor mode. Both may be cancelled by the codec manager when they do not close in time;
// they accept the cancellation only while they wait, never while they hold a ring.
void* MonitorThread(void* arg);          // live picture capture (REQ_MON_CLOSE, MON_ALIVE)
void* VideoDispThread(void* arg);        // live picture display (REQ_DISP_CLOSE, DISP_ALIVE)

#endif
