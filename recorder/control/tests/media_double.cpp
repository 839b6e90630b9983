// Test doubles linked into `kavri_double`, Kavri as the end-to-end tests run it on a simulated
// board. They take the place of the units a run needs that are not part of the control side
// (the codec manager and its media threads, the card check, the file list, the export's file
// choice) through the control seams (control_seams.h), which InstallMediaDoubles sets before
// KavriMain runs, so the product's own code is what runs everywhere else.
//
// The codec manager double keeps the run handshake exactly: alive flags set before a thread
// "starts" and cleared by the thread itself, close requests, REQ_CLOSE raised by the writing
// threads when their data ends, PWR_OFF_READY raised by the writer after it closed its file
// and unmounted the cards on a supply loss, CM_ALIVE cleared last, and a parked manager when
// PWR_OFF_READY was set. Its threads write console lines that the tests look for.
//
// The tests steer it through files in <root>/sim/double/:
//   end-run        the current run ends by itself (a one-file recording is complete, a
//                  played file or an export ends); taken when seen
//   hw-error       the capture device of a recording fails: HW_Error is raised; taken
//   stuck-capture  the capture thread does not answer its close request while the file exists
//   recording      the file list holds one recording (FILE00001.ASF) and selects it
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app_state.h"
#include "board_card.h"
#include "board_path.h"
#include "control_seams.h"
#include "dr_common.h"
#include "dr_keypower.h"
#include "dr_time.h"
#include "index_file.h"
#include "kavri_units.h"
#include "media_double.h"

namespace {

constexpr long kPollUs = 100000;

std::string ControlFile(const char* name) {
    return BoardRoot() + "/sim/double/" + name;
}

bool Present(const char* name) {
    return ::access(ControlFile(name).c_str(), F_OK) == 0;
}

bool Take(const char* name) {
    return ::unlink(ControlFile(name).c_str()) == 0;
}

void Unmount(const char* prefix, const char* mount, const char* done, const char* error) {
    std::printf("%s%s\n", prefix, BoardUnmount(mount) == 0 ? done : error);
}

// What the writing threads do after a supply loss: cards safe, then PWR_OFF_READY.
void UnmountAfterSupplyLoss(dr_common_t* drc, const char* prefix, bool micro_sd) {
    BoardSync();
    BoardChdirRoot();
    Unmount(prefix, "/mnt/mmc0_p1", "Unmount SD done", "Error :: Can not Unmount SD !!");
    Unmount(prefix, "/mnt/mmc0_p2", "Unmount SD[Partition 2] done",
            "Error :: Can not Unmount SD [Partition 2]!!");
    if (micro_sd && CheckSD(2) != 0) {
        Unmount(prefix, "/mnt/mmc1_p1", "Unmount microSD done", "Error :: Can not Unmount microSD !!");
    }
    std::printf("%sSD CARD UMOUNT COMPLETED ! (Detect PWR_DET=OFF)\n", prefix);
    drc->PWR_OFF_READY = 1;
}

// The recording multiplexer: one file until its close request, or until the file ends by itself.
void* MuxThread(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    std::printf("AM : [double] recording file opened\n");
    while (drc->REQ_AM_CLOSE == 0) {
        if (Take("end-run")) {
            std::printf("AM : [double] one-file recording complete\n");
            break;
        }
        dr_usleep(kPollUs);
    }
    std::printf("AM : [double] recording file closed\n");
    std::printf("AM : [double] index saved [END]\n");
    if (drc->PWR_DET_State == 0) UnmountAfterSupplyLoss(drc, "AM : ", true);
    drc->REQ_CLOSE = 1;
    while (drc->REQ_AM_CLOSE == 0) dr_usleep(1000000);
    std::printf("AM : ASF Multiplex Thread End\n");
    drc->AM_ALIVE = 0;
    return nullptr;
}

// The 3GP writer of an export run.
void* TransMuxThread(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    std::printf("3GP : [double] converting\n");
    bool ended = false;
    while (drc->REQ_3GP_CLOSE == 0 && drc->PWR_DET_State != 0) {
        if (Take("end-run")) {
            std::printf("3GP : [double] 3GP file written\n");
            ended = true;
            break;
        }
        dr_usleep(kPollUs);
    }
    if (drc->PWR_DET_State == 0) {
        std::printf("3GP : [double] unfinished 3GP file dropped\n");
        UnmountAfterSupplyLoss(drc, "3GP : ", true);
        while (drc->REQ_3GP_CLOSE == 0) dr_usleep(kPollUs);
    } else if (!ended) {
        std::printf("3GP : [double] 3GP file closed\n");
    }
    std::printf("3GP : 3GP Mux End\n");
    drc->TGP_ALIVE = 0;
    drc->REQ_CLOSE = 1;
    return nullptr;
}

void StartThread(void* (*entry)(void*), dr_common_t* drc) {
    StartDetachedThread(entry, drc);
}

// Closes one thread of the run: its close request, then its alive flag (the double's other
// threads end as soon as they are asked).
void Close(dr_common_t* drc, dr_flag_t& request, dr_flag_t& alive, const char* name) {
    request = 1;
    if (&alive == &drc->VCE_ALIVE) {
        while (Present("stuck-capture")) dr_usleep(kPollUs);
    }
    alive = 0;
    std::printf("CM : Close %s OK \n", name);
}

void WaitCleared(const dr_flag_t& alive) {
    while (alive != 0) dr_usleep(kPollUs);
}

// The codec manager: one run of the mode the record asks for.
void* CodecManagerDouble(void* arg) {
    dr_common_t* drc = static_cast<dr_common_t*>(arg);
    const int mode = drc->APP_MODE;
    std::printf("CM : [double] Codec Manager Thread Start [MODE=%d]\n", mode);
    for (dr_flag_t* request : {&drc->REQ_VC_CLOSE, &drc->REQ_VE_CLOSE, &drc->REQ_AC_CLOSE,
                               &drc->REQ_AE_CLOSE, &drc->REQ_AM_CLOSE, &drc->REQ_3GP_CLOSE,
                               &drc->REQ_VT_CLOSE, &drc->REQ_VCE_CLOSE, &drc->REQ_AD_CLOSE,
                               &drc->REQ_ADC_CLOSE, &drc->REQ_VD_CLOSE, &drc->REQ_AO_CLOSE,
                               &drc->REQ_PM_CLOSE, &drc->REQ_GSS_CLOSE, &drc->REQ_MON_CLOSE,
                               &drc->REQ_DISP_CLOSE}) {
        *request = 0;
    }
    const bool play = mode == APP_MODE_PLAYBACK || mode == APP_MODE_PREVIEW;
    switch (mode) {
        case APP_MODE_RECORD:
            drc->AC_ALIVE = drc->AE_ALIVE = drc->VCE_ALIVE = drc->AM_ALIVE = 1;
            StartThread(MuxThread, drc);
            break;
        case APP_MODE_PLAYBACK:
        case APP_MODE_PREVIEW:
            drc->PM_ALIVE = drc->AD_ALIVE = drc->VD_ALIVE = 1;
            break;
        case APP_MODE_TRANSCODE:
            drc->AD_ALIVE = drc->VT_ALIVE = drc->TGP_ALIVE = 1;
            StartThread(TransMuxThread, drc);
            break;
        default:
            drc->MON_ALIVE = drc->DISP_ALIVE = 1;
            break;
    }
    while (drc->REQ_CLOSE == 0) {
        if (mode == APP_MODE_RECORD && Take("hw-error")) {
            std::printf("VCE : [double] capture device cannot be opened\n");
            drc->HW_Error = 1;
        }
        if (play && Take("end-run")) {
            std::printf("AD : [double] end of the file\n");
            drc->REQ_CLOSE = 1;
        }
        dr_usleep(kPollUs);
    }
    std::printf("CM : Get Close Request \n");
    switch (mode) {
        case APP_MODE_RECORD:
            drc->REQ_AM_CLOSE = 1;
            WaitCleared(drc->AM_ALIVE);
            std::printf("CM : Close ASFMuxThread OK \n");
            Close(drc, drc->REQ_VCE_CLOSE, drc->VCE_ALIVE, "VideoCaptureEncoderThread");
            Close(drc, drc->REQ_AE_CLOSE, drc->AE_ALIVE, "AudioEncoderThread");
            Close(drc, drc->REQ_AC_CLOSE, drc->AC_ALIVE, "AudioCaptureThread");
            break;
        case APP_MODE_PLAYBACK:
        case APP_MODE_PREVIEW:
            Close(drc, drc->REQ_AD_CLOSE, drc->AD_ALIVE, "ASFDemuxThread");
            Close(drc, drc->REQ_VD_CLOSE, drc->VD_ALIVE, "VideDecoderThread");
            Close(drc, drc->REQ_PM_CLOSE, drc->PM_ALIVE, "PlaybackManagerThread");
            break;
        case APP_MODE_TRANSCODE:
            Close(drc, drc->REQ_AD_CLOSE, drc->AD_ALIVE, "ASFDemuxThread");
            Close(drc, drc->REQ_VT_CLOSE, drc->VT_ALIVE, "VideoTranscoderThread");
            drc->REQ_3GP_CLOSE = 1;
            WaitCleared(drc->TGP_ALIVE);
            std::printf("CM : Close TransMuxThread(3GPMux) OK \n");
            break;
        default:
            Close(drc, drc->REQ_DISP_CLOSE, drc->DISP_ALIVE, "VideoDispThread");
            Close(drc, drc->REQ_MON_CLOSE, drc->MON_ALIVE, "MonitorThread");
            break;
    }
    std::printf("CM : Codec Manager Thread End \n");
    const int park = drc->PWR_OFF_READY;
    drc->CM_ALIVE = 0;
    while (park != 0) dr_usleep(500000);
    return nullptr;
}

// The card check: a card without a settings file that needs nothing.
int CheckSDCDouble() {
    std::printf("SDFunc : [double] card checked: usable\n");
    return 0;
}

// The file list: the product's list, then the double's one recording when there is one.
int FileListModeDouble(int sw) {
    static IndexFileStr entry = {"FILE00001.ASF", 128, 0, 2048, 0, 60, 0, nullptr, nullptr};
    const int rc = FileListMode(sw);
    mainunit::App& app = mainunit::TheApp();
    dr_common_t* drc = app.drc;
    if (sw != 0 && drc != nullptr && drc->sdinfo != nullptr && Present("recording")) {
        drc->sdinfo->CurrentSelectedIndex = &entry;
        app.FileListSel = 1;
        std::printf("Kavri : [double] file list: FILE00001.ASF selected\n");
    }
    return rc;
}

// The export's file choice: one recording per export batch.
int GetNextTranscodeFileDouble(MobileType tp, char* nextf, const char* path, char* mol, int* rst,
                               int* eventflag, long* tm) {
    static std::atomic<int> calls{0};
    (void)tp;
    (void)rst;
    if (calls.fetch_add(1) % 2 != 0) return -2;
    std::snprintf(nextf, 256, "%s/DATA/00/FILE00001.ASF", path);
    std::snprintf(mol, 256, "MOL001.3GP");
    *eventflag = 0;
    *tm = 0;
    return 0;
}

// The export's folder on the microSD.
int Get3GPSavePathDouble(MobileType tp, char* path) {
    (void)tp;
    std::snprintf(path, 256, "/mnt/mmc1_p1/EXPORT");
    return 0;
}

}  // namespace

void InstallMediaDoubles() {
    InstallControlSeams({CodecManagerDouble, CheckSDCDouble, FileListModeDouble,
                         GetNextTranscodeFileDouble, Get3GPSavePathDouble});
}
