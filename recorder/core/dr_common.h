// Kavri's shared control record `dr_common_t` and codec configuration `codec_config_t`.
//
// `main` allocates both once (`new dr_common_t{}` / `new codec_config_t{}`: zeroed, state
// STATE_INIT), hands the control record to every thread as its start argument and frees them
// at the very end. The records never move and are never copied or written to a file.
//
// Handshake: the words that threads poll across each other (alive flags, close requests,
// start and ready words, state, power and event words, status and counters) are atomics with
// the plain names, so `drc->REQ_CLOSE = 1` and `if (drc->CM_ALIVE)` read as usual; each word
// has one writer at a time:
// - a run-control function sets APP_MODE, clears REQ_CLOSE, sets CM_ALIVE = 1 and starts the
//   codec manager; CM_ALIVE = 1 means a run exists, at most one at a time;
// - the codec manager sets a media thread's alive flag before starting it; the thread clears
//   its own flag as its last act and ends when its close request (or REQ_CLOSE) is set;
// - REQ_CLOSE asks the whole run to end; the codec manager raises the threads' requests in
//   order and finally clears CM_ALIVE.
// event_mutex guards EventFlag and GSensorEventFlag; codec_mutex guards the video decoder.
// Stores that publish data another thread then reads (MediaInfoReady with *asfinfo,
// DecodeInfoReady with the picture size) are sequentially consistent by default.
#ifndef KAVRI_DR_COMMON_H
#define KAVRI_DR_COMMON_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <sys/time.h>

#include "dr_ringbuf.h"
#include "vpu_kit.h"  // vpu_mem_desc

// Application states (field AppState).
enum DrState : int32_t {
    STATE_ERROR = -1,     // not entered by any path
    STATE_INIT = 0,       // start-up
    STATE_IDLE = 1,       // live monitor or nothing; ready for keys
    STATE_REC = 2,        // recording run
    STATE_LIST = 3,       // file list shown
    STATE_PLAY = 4,       // playback run
    STATE_CFG = 5,        // clock-setting menu
    STATE_PREVIEW = 6,    // preview run of the selected list entry
    STATE_CLOSE = 7,      // set by the exit path only
    STATE_NOSD = 8,       // no usable SD card
    STATE_TRANSCODE = 9,  // mobile-export run
};

// Run modes (field APP_MODE), read by the codec manager; any other value runs the monitor.
enum DrRunMode : int32_t {
    APP_MODE_MONITOR = 1,
    APP_MODE_RECORD = 2,
    APP_MODE_PLAYBACK = 4,
    APP_MODE_PREVIEW = 6,
    APP_MODE_TRANSCODE = 9,
};

// Carrier of the inserted microSD card (field MobileInfo).
enum MobileType : int32_t {
    MSD_ERR = -2,  // a carrier folder is missing and cannot be created
    UNKNOWN = -1,  // no carrier folder
    NTT_DOCOMO = 0,
    AU_KDDI = 1,
    SOFTBANK = 2,
};

// Records of other units that the control record points to.
struct SDC_Info;
struct SDC_Files;
struct MediaInfo;
struct osd_session;
struct font_type;
struct FRAME_BUF;

// One instance of the video unit (decoder or encoder): handle, frame-buffer pool and count,
// bitstream buffer.
struct codec_info {
    void* handle;
    FRAME_BUF* FbPool;
    int32_t FbNumber;
    vpu_mem_desc bitstream_buf;
};

using dr_flag_t = std::atomic<int32_t>;
using dr_byte_t = std::atomic<uint8_t>;

static_assert(sizeof(dr_flag_t) == 4 && sizeof(dr_byte_t) == 1, "handshake words keep their width");
static_assert(sizeof(std::atomic<DrState>) == 4, "AppState is a 32-bit word");
static_assert(ATOMIC_INT_LOCK_FREE >= 1, "the tick handler reads AppState; it must not lock");

// Recording and codec configuration derived from the settings.
struct codec_config_t {
    uint32_t index;          // unused
    uint32_t src;            // source selector
    char src_name[80];       // test input file name
    uint32_t dst;            // unused
    char dst_name[80];       // test output file name
    uint32_t enc_flag;       // unused
    float fps;               // capture frame rate
    float enc_fps;           // encoding frame rate
    int32_t fpsx10;          // frame rate in tenths
    int32_t vemode;          // rate control: 0 CBR, other VBR
    int32_t bps;             // video bit rate, kbit/s
    int32_t overlay_mode;    // 1 for playback and preview runs
    int32_t overlay;         // overlay on
    int32_t recmode;         // 0 endless, 1 continuous, 2 one file then stop
    int32_t rectime;         // seconds per recording file; 0 = continuous
    int32_t flipmode;
    int32_t mirrormode;
    uint32_t mode;           // coding standard: 2 = H.264
    uint32_t width;
    uint32_t height;
    uint32_t gop;            // pictures between forced key pictures
    uint32_t gopsec;         // GOP length in seconds
    uint32_t frame_count;    // not used
    uint32_t rot_angle;      // not used
    uint32_t out_ratio;      // not used
    uint32_t mirror_angle;   // not used
    char asf_name[80];       // name of the recording being written
    char rec_name[80];
    int32_t vfmt;            // picture size selector (0 = 640 x 480)
    int32_t cammode;         // camera mode copy
    // Quality sets: high, middle, low (selector switch), mobile export.
    int32_t h_fps;
    int32_t h_bps;
    uint32_t h_gop;
    uint32_t h_gopsec;
    int32_t m_fps;
    int32_t m_bps;
    uint32_t m_gop;
    uint32_t m_gopsec;
    int32_t l_fps;
    int32_t l_bps;
    uint32_t l_gop;
    uint32_t l_gopsec;
    int32_t tran_fps;
    int32_t tran_bps;
    uint32_t tran_gop;
    uint32_t tran_gopsec;
};

struct dr_common_t {
    // Header and configuration.
    int32_t sec;                  // marker word (999 recording, 888 codec manager)
    FILE* fp;                     // unused
    char msg[256];                // unused
    codec_config_t* pCodecCfg;

    // Message-queue ids (AC_QID and AE_QID are never created and stay 0).
    int32_t APP_QID;
    int32_t CM_QID;
    int32_t AC_QID;
    int32_t AE_QID;
    int32_t VC_QID;
    int32_t VE_QID;
    int32_t AD_QID;
    int32_t VD_QID;

    // Alive flags.
    dr_flag_t CM_ALIVE;    // codec manager
    dr_flag_t AC_ALIVE;    // audio capture
    dr_flag_t AE_ALIVE;    // audio encoder
    dr_flag_t VC_ALIVE;    // video capture (never started)
    dr_flag_t VE_ALIVE;    // video encoder (never started)
    dr_flag_t AM_ALIVE;    // multiplexer
    dr_flag_t AD_ALIVE;    // ASF reader
    dr_flag_t VD_ALIVE;    // video decoder
    dr_flag_t ADC_ALIVE;   // audio decoder
    dr_flag_t AO_ALIVE;    // audio output
    dr_flag_t PM_ALIVE;    // playback manager
    dr_flag_t MON_ALIVE;   // monitor capture
    dr_flag_t DISP_ALIVE;  // video display
    dr_flag_t VS_ALIVE;    // video scaler (never started)
    dr_flag_t VTE_ALIVE;   // unused
    dr_flag_t ATE_ALIVE;   // AMR encoder
    dr_flag_t TGP_ALIVE;   // 3GP writer
    dr_flag_t GPS_ALIVE;   // GPS receiver
    dr_flag_t VT_ALIVE;    // video transcoder
    dr_flag_t GSS_ALIVE;   // G-sensor receiver

    // Close requests.
    dr_flag_t REQ_CLOSE;   // the whole run
    dr_flag_t REQ_VC_CLOSE;
    dr_flag_t REQ_VE_CLOSE;
    dr_flag_t REQ_AC_CLOSE;
    dr_flag_t REQ_AE_CLOSE;
    dr_flag_t REQ_AM_CLOSE;
    dr_flag_t REQ_AD_CLOSE;
    dr_flag_t REQ_VD_CLOSE;
    dr_flag_t REQ_ADC_CLOSE;
    dr_flag_t REQ_AO_CLOSE;
    dr_flag_t REQ_PM_CLOSE;
    dr_flag_t REQ_MON_CLOSE;
    dr_flag_t REQ_DISP_CLOSE;
    dr_flag_t REQ_VS_CLOSE;
    dr_flag_t REQ_VTE_CLOSE;
    dr_flag_t REQ_ATE_CLOSE;
    dr_flag_t REQ_3GP_CLOSE;
    dr_flag_t REQ_GPS_CLOSE;
    dr_flag_t REQ_VT_CLOSE;
    dr_flag_t REQ_GSS_CLOSE;
    dr_flag_t VCE_ALIVE;       // capture-and-encode thread
    dr_flag_t REQ_VCE_CLOSE;

    // Run control.
    dr_flag_t count;           // frames per recording file
    dr_flag_t CaptureStart;
    dr_flag_t EncodeStart;
    dr_flag_t DecodeStart;
    dr_flag_t PlaybackStart;
    dr_flag_t APP_MODE;        // DrRunMode
    dr_flag_t DispSize;        // 1 = preview (small picture)
    dr_flag_t MonitorStart;

    // Ring buffers (qv_buf is never created).
    DrRingBuffer ra_buf;
    DrRingBuffer rv_buf;
    DrRingBuffer dv_buf;
    DrRingBuffer vbs_buf;
    DrRingBuffer abs_buf;
    DrRingBuffer pts_buf;
    DrRingBuffer qv_buf;
    DrRingBuffer tvbs_buf;
    DrRingBuffer tabs_buf;
    DrRingBuffer tpts_buf;
    DrRingBuffer fnum_buf;
    DrRingBuffer vinfo_buf;
    DrRingBuffer ainfo_buf;
    DrRingBuffer rmc_buf;
    DrRingBuffer gsens_buf;

    // Playback, media information and state.
    dr_flag_t nCapVideoOut;
    char playback_asf_name[256];
    char playback_fullpath_fname[256];
    char application_path_name[256];
    SDC_Info* sdinfo;
    SDC_Files* sdfile;
    dr_flag_t MediaInfoReady;  // publishes *asfinfo
    MediaInfo* asfinfo;
    dr_flag_t DecodeInfoReady;
    dr_flag_t EncodeStartReady;
    dr_flag_t VideoOnlyMode;
    dr_flag_t SizeOfASF;
    std::atomic<DrState> AppState;

    // Settings copies.
    dr_flag_t SysConfig;       // bit 0: in IDLE the STOP key acts as REC
    dr_flag_t TargetHW;
    dr_flag_t HW_ENV;          // unused
    dr_flag_t CAM_MODE;        // 0 = four cameras, 1..4 = that camera
    dr_flag_t vin_std;
    dr_flag_t vout_std;
    dr_flag_t mon_osd;
    dr_flag_t rec_osd;
    dr_flag_t auto_rec;        // 0 = automatic recording on
    dr_flag_t protect_ev;      // 0 = event-file protection on
    dr_flag_t date_mode;
    dr_flag_t rec_stop;        // minutes after ignition off
    dr_flag_t InputVideoNum;
    dr_flag_t VideoInputStatus[4];

    // Events and power.
    pthread_mutex_t event_mutex;
    dr_flag_t EventFlag;
    dr_flag_t EventActive;
    dr_flag_t PWR_DET_State;   // 1 = supply present
    dr_flag_t ACC_IN_State;    // 1 = ignition on
    dr_flag_t PWRSW_IN_State;
    dr_flag_t PowerOffDelay;   // units of 10 s
    dr_flag_t PowerRstTimer;   // seconds
    dr_flag_t PWR_OFF_READY;
    dr_flag_t VIN_MODE;        // 1 = CMOS image sensor, 0 = video decoder
    std::atomic<MobileType> MobileInfo;

    // Mobile export.
    char transcode_asf_name[256];  // not used
    char transcode_fullpathasf_fname[256];
    char transcode_3gp_path[256];
    char transcode_3gp_name[256];
    char transcode_fullpath3gp_fname[256];
    dr_flag_t transcode_event;     // unused
    long transcode_time;
    codec_info dec_info;
    codec_info enc_info;
    pthread_mutex_t codec_mutex;
    dr_flag_t SizeOf3GP;
    dr_flag_t TranscodeRequest;
    SDC_Info* micro_sdinfo;
    dr_flag_t TranscodeComplete;

    // Identity, settings and status. The identity numbers are set only by host commands on
    // the main thread and read when a recording file is made.
    int64_t id1;
    int64_t id2;
    int64_t id3;
    int64_t id4;
    dr_byte_t timezone;
    dr_byte_t mode;
    dr_byte_t gps_enable;
    std::atomic<uint16_t> max_log_size;
    dr_flag_t GPSWriteRmcData;
    dr_flag_t GPSReceiveDataValid;
    dr_byte_t audio_mute;
    dr_flag_t GPSReceiveError;
    dr_flag_t dummyGPSReceiveError;
    dr_byte_t gsens_enable;
    dr_flag_t GSensorEventThreshold;
    dr_byte_t GSensorEventFlag;
    dr_byte_t GSensorEventEnable;
    dr_flag_t GSensorError;
    dr_flag_t GSensorDataValid;
    std::atomic<int8_t> gss_offset_x;
    std::atomic<int8_t> gss_offset_y;
    std::atomic<int8_t> gss_offset_z;
    dr_byte_t SDErrorState;
    dr_byte_t SD_Full;
    dr_byte_t microSD_Full;
    dr_flag_t MuxReady;
    dr_flag_t FatalError;
    dr_flag_t RestartRec;
    dr_flag_t HW_Error;
    struct timeval RecStartTime;
    struct timeval AudioRecStartTime;
    dr_byte_t MobileFileFormat;
    dr_byte_t MotionDetectEnable;
    dr_flag_t MotionDetectThreshold;
    dr_byte_t MotionDetectMode;
    dr_byte_t MotionDetectEvent;
    dr_byte_t MotionDetectEventEnable;

    // Wait counters (diagnostic; cleared by the codec manager at each run).
    dr_flag_t VC_rvbuf_W_wait;
    dr_flag_t VE_rvbuf_R_wait;
    dr_flag_t VC_VCQ_W_wait;
    dr_flag_t VE_VCQ_R_wait;
    dr_flag_t AC_rabuf_W_wait;
    dr_flag_t AE_rabuf_R_wait;
    dr_flag_t VE_vbsbuf_W_wait;
    dr_flag_t AM_vbsbuf_R_wait;
    dr_flag_t VE_VEQ_W_wait;
    dr_flag_t AM_VEQ_R_wait;
    dr_flag_t AE_absbuf_W_wait;
    dr_flag_t AM_absbuf_R_wait;

    // Reserved words; RsvParam_1 = 1 lets the key thread deliver keys.
    dr_flag_t RsvParam_1;
    dr_flag_t RsvParam_2;
    dr_flag_t RsvParam_3;
    dr_flag_t RsvParam_4;
    dr_flag_t RsvParam_5;
    dr_flag_t RsvParam_6;
    dr_flag_t RsvParam_7;
    dr_flag_t RsvParam_8;
    dr_flag_t RsvParam_9;

    dr_flag_t DemuxedAudioBitRate;

    // Text sessions burned into pictures.
    osd_session* osd_caption;
    font_type* font_caption;
    osd_session* osd_qvga_caption;
    font_type* font_qvga_caption;
    osd_session* osd_time_right;
    font_type* font_time_right;
    osd_session* osd_time_left;
    font_type* font_time_left;
    osd_session* osd_camno;
    font_type* font_camno;
};

#endif
