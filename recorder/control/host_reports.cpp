#include "host_reports.h"

#include <cstdio>

#include "app_state.h"
#include "dr_ringbuf.h"
#include "dr_runctl.h"

namespace {

const char* StateText(DrState state) {
    switch (state) {
        case STATE_ERROR: return "STATE_ERROR";
        case STATE_INIT: return "STATE_INIT";
        case STATE_IDLE: return "STATE_IDLE";
        case STATE_REC: return "STATE_REC";
        case STATE_LIST: return "STATE_LIST";
        case STATE_PLAY: return "STATE_PLAY";
        case STATE_CFG: return "STATE_CFG";
        case STATE_PREVIEW: return "STATE_PREVIEW";
        case STATE_CLOSE: return "STATE_CLOSE";
        case STATE_NOSD: return "STATE_NOSD";
        case STATE_TRANSCODE: return "STATE_TRANSCODE";
    }
    return "UNKNOWN";
}

const char* Alive(const dr_flag_t& flag) {
    return flag != 0 ? "Thread Alive" : "Thread Inactive";
}

const char* OnOff(int value) { return value != 0 ? "ON" : "OFF"; }

// The text switches hold 0 when the texts are shown.
const char* ShownOrNot(int off) { return off == 0 ? "ON" : "OFF"; }

void PrintHashes() {
    std::printf("##################################################\n");
}

}  // namespace

int ShowState(const char* version) {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr || drc->pCodecCfg == nullptr) return -1;
    ApplySelectorQualitySet();
    const DrState state = drc->AppState;
    if ((state == STATE_PLAY || state == STATE_REC) && drc->CM_ALIVE == 0) {
        SetAppState(drc, STATE_IDLE);
    }
    const codec_config_t& cc = *drc->pCodecCfg;
    std::printf("\n######## Application Version is %s\n", version != nullptr ? version : "");
    std::printf(" Apllication State is [ %s ]\n", StateText(drc->AppState));
    const struct {
        const char* name;
        const dr_flag_t& flag;
    } threads[] = {
        {"Codec Manager", drc->CM_ALIVE},     {"Capture/Encode", drc->VCE_ALIVE},
        {"Audio Capture", drc->AC_ALIVE},     {"Audio Encode", drc->AE_ALIVE},
        {"ASF Multiplex", drc->AM_ALIVE},     {"ASF Demux", drc->AD_ALIVE},
        {"Video Decode", drc->VD_ALIVE},      {"Audio Decode", drc->ADC_ALIVE},
        {"Audio Output", drc->AO_ALIVE},      {"Playback Manager", drc->PM_ALIVE},
        {"Monitor", drc->MON_ALIVE},          {"Display", drc->DISP_ALIVE},
        {"Video Transcode", drc->VT_ALIVE},   {"AMR Encode", drc->ATE_ALIVE},
        {"3GP Multiplex", drc->TGP_ALIVE},    {"GPS Receive", drc->GPS_ALIVE},
        {"G-Sensor Receive", drc->GSS_ALIVE},
    };
    for (const auto& t : threads) std::printf("   %-18s: %s\n", t.name, Alive(t.flag));
    std::printf(" Video      : %u x %u  %d [kbps] %.1f [fps] GOP %u (%u sec) %s\n", cc.width,
                cc.height, cc.bps, static_cast<double>(cc.enc_fps), cc.gop, cc.gopsec,
                cc.vemode != 0 ? "VBR" : "CBR");
    std::printf(" Recording  : mode %d  %d [sec] per file  flip %d mirror %d\n", cc.recmode,
                cc.rectime, cc.flipmode, cc.mirrormode);
    std::printf(" Transcode  : %d [kbps] %d [fps] GOP %u (%u sec)\n", cc.tran_bps, cc.tran_fps,
                cc.tran_gop, cc.tran_gopsec);
    std::printf(" Playback   : %s\n", drc->playback_asf_name);
    std::printf("Current File Size : %d\n", drc->SizeOfASF.load());
    return 0;
}

int ShowParameters() {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr || drc->pCodecCfg == nullptr) return -1;
    ApplySelectorQualitySet();
    const codec_config_t& cc = *drc->pCodecCfg;
    PrintHashes();
    std::printf("           Current Parameter Settings\n");
    PrintHashes();
    std::printf("     Video Bit Rate      : %d [kbps]\n", cc.bps);
    std::printf("     Rate Control        : %s\n", cc.vemode != 0 ? "VBR" : "CBR");
    std::printf("     Frame Rate          : %.1f [fps]\n", static_cast<double>(cc.enc_fps));
    std::printf("     GOP                 : %u (%u [sec])\n", cc.gop, cc.gopsec);
    std::printf("     Recording Mode      : %d\n", cc.recmode);
    std::printf("     Recording Duration  : %d [sec]\n", cc.rectime);
    std::printf("     Camera Mode         : %s\n", drc->CAM_MODE == 0 ? "4 Cam mode" : "Single Cam");
    std::printf("     Monitor OSD         : %s\n", ShownOrNot(drc->mon_osd));
    std::printf("     Flip                : %d\n", cc.flipmode);
    std::printf("     Mirror              : %d\n", cc.mirrormode);
    std::printf("     Record OSD          : %s\n", ShownOrNot(drc->rec_osd));
    std::printf("     Auto Record         : %s\n", drc->auto_rec == 0 ? "ON" : "OFF");
    std::printf("     Event File Protect  : %s\n", drc->protect_ev == 0 ? "ON" : "OFF");
    std::printf("     Recording Stop Timer: %d [min]\n", drc->rec_stop.load());
    std::printf("     SysConfig           : %d\n", drc->SysConfig.load());
    std::printf("     GPS                 : %s\n", OnOff(drc->gps_enable));
    std::printf("     Mute                : %s\n", OnOff(drc->audio_mute));
    std::printf("     PowerOffDelay       : %d [x10sec]\n", drc->PowerOffDelay.load());
    std::printf("     PowerRstTimer       : %d [sec]\n", drc->PowerRstTimer.load());
    std::printf("     G-Sensor            : %s\n", OnOff(drc->gsens_enable));
    std::printf("     G-Sensor Event      : %s\n", OnOff(drc->GSensorEventEnable));
    std::printf("     G-Sensor Threshold  : %d\n", drc->GSensorEventThreshold.load());
    std::printf("     Mobile File Format  : %d\n", static_cast<int>(drc->MobileFileFormat));
    std::printf("     Motion Detect       : %s mode %d threshold %d event %s\n",
                OnOff(drc->MotionDetectEnable), static_cast<int>(drc->MotionDetectMode),
                drc->MotionDetectThreshold.load(), OnOff(drc->MotionDetectEventEnable));
    std::printf("     High Set            : %d [kbps] %d [fps] GOP %u (%u [sec])\n", cc.h_bps,
                cc.h_fps, cc.h_gop, cc.h_gopsec);
    std::printf("     Middle Set          : %d [kbps] %d [fps] GOP %u (%u [sec])\n", cc.m_bps,
                cc.m_fps, cc.m_gop, cc.m_gopsec);
    std::printf("     Low Set             : %d [kbps] %d [fps] GOP %u (%u [sec])\n", cc.l_bps,
                cc.l_fps, cc.l_gop, cc.l_gopsec);
    std::printf("     Export Set          : %d [kbps] %d [fps] GOP %u (%u [sec])\n",
                cc.tran_bps, cc.tran_fps, cc.tran_gop, cc.tran_gopsec);
    std::printf("     ID                  : %lld %lld %lld %lld\n",
                static_cast<long long>(drc->id1), static_cast<long long>(drc->id2),
                static_cast<long long>(drc->id3), static_cast<long long>(drc->id4));
    std::printf("     Timezone            : %d\n", static_cast<int>(drc->timezone));
    std::printf("     Date Mode           : %d\n", drc->date_mode.load());
    std::printf("     Mode                : %d\n", static_cast<int>(drc->mode));
    std::printf("     Max Log Size        : %d\n", static_cast<int>(drc->max_log_size));
    std::printf("     Video Only Mode     : %d\n", drc->VideoOnlyMode.load());
    PrintHashes();
    return 0;
}

int ShowBufferState() {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr) return -1;
    std::printf("\n######## Current RingBuffer Status #######\n");
    const struct {
        const char* name;
        DrRingBuffer* ring;
    } rings[] = {
        {"ra_buf", &drc->ra_buf},       {"rv_buf", &drc->rv_buf},
        {"dv_buf", &drc->dv_buf},       {"vbs_buf", &drc->vbs_buf},
        {"abs_buf", &drc->abs_buf},     {"pts_buf", &drc->pts_buf},
        {"tvbs_buf", &drc->tvbs_buf},   {"tabs_buf", &drc->tabs_buf},
        {"tpts_buf", &drc->tpts_buf},   {"fnum_buf", &drc->fnum_buf},
        {"vinfo_buf", &drc->vinfo_buf}, {"ainfo_buf", &drc->ainfo_buf},
        {"rmc_buf", &drc->rmc_buf},     {"gsens_buf", &drc->gsens_buf},
    };
    for (const auto& r : rings) {
        std::printf("   %-10s: %d / %d [bytes free]\n", r.name,
                    DR_GetRingBufferWriteAvailable(r.ring), r.ring->bufferSize);
    }
    return 0;
}

int GetSDCInfo() {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr) return -1;
    const SDC_Info_t& sdcinfo = mainunit::TheApp().sdcinfo;
    if (sdcinfo.index < 1) {
        std::printf("SD CARD IS NOT FOUND !\n");
        return -1;
    }
    std::printf("\n############### SD Card Information ##############\n");
    std::printf("SD Card is mounted on %s\n", sdcinfo.path_name);
    std::printf("Capacity is %d[MByte] Available is %d[MByte]\n", sdcinfo.diskspace,
                sdcinfo.availablesize);
    PrintHashes();
    return 0;
}
