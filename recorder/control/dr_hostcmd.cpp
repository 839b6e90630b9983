#include "dr_hostcmd.h"

#include <cstdint>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>

#include "app_state.h"  // mainunit::ControlRecord
#include "dr_time.h"
#include "eep_fields.h"
#include "mem_msg_que.h"
#include "param_ini.h"

namespace {
constexpr int kAttempts = 10;
constexpr long kAttemptPauseUs = 10000;
constexpr long kAckRetryUs = 100000;
constexpr int kStatusQuery = 40;
constexpr int kStatusAnswer = 41;
}  // namespace

int GetHostCommand(int DownQID, int UpQID, int* command, int* param) {
    if (DownQID < 0 || UpQID < 0) {
        // No host queues were named: the channel is off (queue id 0 belongs to whoever made
        // the first queue of the system). The pass keeps its pace.
        static bool told = false;
        if (!told) {
            std::printf("Kavri : No host queue ids given; the host command channel is off\n");
            told = true;
        }
        dr_usleep(kAttempts * kAttemptPauseUs);
        return 0;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // What arrives: the type word, then the first 60 bytes of the text.
        int32_t words[16] = {};
        if (g_MSG_Recv(DownQID, words, sizeof words, 1, IPC_NOWAIT) != 1) {
            dr_usleep(kAttemptPauseUs);
            continue;
        }
        *command = words[1];
        *param = words[2];

        int32_t ack[16] = {};
        ack[0] = *command == kStatusQuery ? kStatusAnswer : *command;
        static bool dropping = false;  // acknowledgements are being dropped
        for (int tries = 0;; ++tries) {
            const int sent = g_MSG_Send(UpQID, ack, sizeof ack, 1, IPC_NOWAIT);
            if (sent == 1) {
                if (dropping) std::printf("Kavri : Host acknowledgements are sent again\n");
                dropping = false;
                return 1;
            }
            if (sent < 0 || tries >= kAckRetries) {
                if (!dropping) {
                    std::printf("Kavri : Error :: Host command %d dropped: its acknowledgement "
                                "cannot be sent%s\n",
                                *command, sent < 0 ? "" : " (the host's queue stays full)");
                }
                dropping = true;
                return -1;
            }
            dr_usleep(kAckRetryUs);  // the host has not read its answers yet
        }
    }
    return 0;
}

int SendBusyCommand(int DownQID, int UpQID, int cmd) {
    (void)DownQID;
    (void)UpQID;
    (void)cmd;
    return 0;
}

bool HostValueInRange(const char* key, long value, long scale) {
    long min = 0;
    long max = 0;
    if (!SettingsKeyRange(key, &min, &max)) return true;
    if (value >= min * scale && value <= max * scale) return true;
    std::printf("Kavri : Error :: %s %ld refused: out of range [%ld..%ld]\n", key, value, min * scale,
                max * scale);
    return false;
}

namespace {

// Stores a value the host gave into the setting's live copy and into the running App's live
// settings record, each in its own width. false when the copy's record is not at hand.
bool StoreSetting(const EepField& field, int64_t value) {
    mainunit::App* const app = mainunit::RunningApp();
    dr_common_t* const drc = app != nullptr ? app->drc : nullptr;
    const EepLive live{drc != nullptr ? drc->pCodecCfg : nullptr, drc};
    if (!HasLiveCopy(field, live)) return false;
    field.set(live, value);
    SetEepField(reinterpret_cast<uint8_t*>(&app->settings.eepd), field, value);
    return true;
}

bool StoreSetting(const char* name, int64_t value) {
    const EepField* field = FindEepField(name);
    return field != nullptr && StoreSetting(*field, value);
}

// The commands that set one setting of the record: each announces itself (with the value
// where the text takes it) and stores a value its settings-file key takes.
struct HostSetting {
    int cmd;
    const char* field;
    const char* message;
};

const HostSetting kHostSettings[] = {
    {76, "timezone", "Kavri : Set Timezone [%d]\n"},
    {77, "date_mode", "Kavri : Set Date Mode\n"},
    {78, "sys_config", "Kavri : Set Sys Config\n"},
    {79, "mode", "Kavri : Set Mode\n"},
    {80, "max_log_size", "Kavri : Set Max Log Size\n"},
    {81, "gps_enable", "Kavri : Set GPS %d\n"},
    {83, "gss_enable", "Kavri : Set GSS %d\n"},
    {84, "gss_threshold", "Kavri : Set G Sensor Event Threshold %d\n"},
    {85, "gss_eventenable", "Kavri : Set G Sensor Event Enable %d\n"},
    {86, "motion_detect_enable", "Kavri : Set Motion Detect Enable %d\n"},
    {87, "motion_detect_threshold", "Kavri : Set Motion Detect Threshold %d\n"},
    {88, "motion_detect_mode", "Kavri : Set Motion Detect Mode %d\n"},
    {89, "motion_detect_eventenable", "Kavri : Set Motion Detect Event Enable %d\n"},
    {91, "mobile_file_fmt", "Kavri : Set Multiplex file type %d\n"},
};

}  // namespace

int SetHostSetting(int cmd, int value) {
    for (const HostSetting& h : kHostSettings) {
        if (h.cmd != cmd) continue;
        std::printf(h.message, value);
        const EepField* field = FindEepField(h.field);
        if (field == nullptr) return -1;
        if (field->key != nullptr && !HostValueInRange(field->key, value)) return -1;
        return StoreSetting(*field, value) ? 0 : -1;
    }
    return -1;
}

int SetAutoRecMode(int mode) {
    if (mode != 0 && mode != 1) return -1;
    if (!StoreSetting("auto_rec", mode)) return -1;  // no running unit
    std::printf("Kavri : Set Auto Record : %s\n", mode == 0 ? "ON" : "OFF");
    return 0;
}

int SetProtectEV(int mode) {
    if (mode != 0 && mode != 1) return -1;
    if (!StoreSetting("protect_ev", mode)) return -1;  // no running unit
    std::printf("Kavri : Set Event File Protection : %s\n", mode == 0 ? "ON" : "OFF");
    return 0;
}

// 0 is refused here, though the settings file takes it.
int SetRecStopTime(int minutes) {
    if (minutes < 1 || minutes > 90) return -1;
    if (!StoreSetting("rec_stop", minutes)) return -1;  // no running unit
    std::printf("Kavri : Set Recording Stop Timer : %d [min]\n", minutes);
    return 0;
}

int SetPowerOffDelay(int delay) {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr || (delay >= 0 && !HostValueInRange("PWROFF_DELAY", delay))) return -1;
    drc->PowerOffDelay = delay < 0 ? 0 : delay;
    return delay < 0 ? -1 : 0;
}

int SetPowerResetTimer(int seconds) {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr || (seconds >= 0 && !HostValueInRange("PWR_RST_TIMER", seconds))) return -1;
    drc->PowerRstTimer = seconds < 0 ? 0 : seconds;
    return seconds < 0 ? -1 : 0;
}

// ---- Codec configuration setters ------------------------------------------------------------

namespace {

codec_config_t* LiveConfig() {
    dr_common_t* const drc = mainunit::ControlRecord();
    return drc != nullptr ? drc->pCodecCfg : nullptr;
}

// Whole part of seconds x fps, held within what a GOP length can take.
uint32_t WholeProduct(uint32_t seconds, float fps) {
    const double product = static_cast<double>(seconds) * static_cast<double>(fps);
    if (!(product > 0.0)) return 0;
    if (product >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(product);
}

// One quality set of the selector switch.
struct QualitySet {
    int32_t codec_config_t::*fps;
    int32_t codec_config_t::*bps;
    uint32_t codec_config_t::*gop;
    uint32_t codec_config_t::*gopsec;
    int32_t default_fps;
    int32_t default_bps;  // 0: a refused bit rate changes nothing
    // The settings-file keys of the set, whose ranges the host's values must keep to.
    const char* fps_key;
    const char* bps_key;
    const char* gop_key;
};

constexpr QualitySet kHigh{&codec_config_t::h_fps, &codec_config_t::h_bps, &codec_config_t::h_gop,
                           &codec_config_t::h_gopsec, 30, 2048, "VIDEO_FRATE_H", "VIDEO_BITRATE_H",
                           "GOP_NUM_H"};
constexpr QualitySet kMiddle{&codec_config_t::m_fps, &codec_config_t::m_bps,
                             &codec_config_t::m_gop, &codec_config_t::m_gopsec, 20, 1024,
                             "VIDEO_FRATE_M", "VIDEO_BITRATE_M", "GOP_NUM_M"};
constexpr QualitySet kLow{&codec_config_t::l_fps, &codec_config_t::l_bps, &codec_config_t::l_gop,
                          &codec_config_t::l_gopsec, 10, 0, "VIDEO_FRATE_L", "VIDEO_BITRATE_L",
                          "GOP_NUM_L"};

int SetSetFrameRate(const QualitySet& q, int fps) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (fps > 0 && !HostValueInRange(q.fps_key, fps))) return -1;
    cc->*q.fps = fps > 0 ? fps : q.default_fps;
    cc->*q.gop = static_cast<uint32_t>(cc->*q.fps) * (cc->*q.gopsec);
    return fps > 0 ? 0 : -1;
}

int SetSetBitRate(const QualitySet& q, int kbps) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (kbps > 0 && !HostValueInRange(q.bps_key, kbps))) return -1;
    if (kbps > 0) {
        cc->*q.bps = kbps;
        return 0;
    }
    if (q.default_bps != 0) cc->*q.bps = q.default_bps;
    return -1;
}

// A negative GOP length would wrap to a GOP without key pictures: refused.
int SetSetGOP(const QualitySet& q, int seconds) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || seconds < 0 || !HostValueInRange(q.gop_key, seconds)) return -1;
    cc->*q.gopsec = static_cast<uint32_t>(seconds);
    cc->*q.gop = static_cast<uint32_t>(cc->*q.fps) * static_cast<uint32_t>(seconds);
    return 0;
}

}  // namespace

int SetRecordingMode(int mode) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr) return -1;
    const bool ok = mode >= 0 && mode <= 2;
    cc->recmode = ok ? mode : 0;
    return ok ? 0 : -1;
}

int SetVideoFrameRate(int fpsx10) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (fpsx10 > 0 && !HostValueInRange("VIDEO_FRATE", fpsx10, 10))) return -1;
    cc->fps = 30.0f;
    if (fpsx10 > 0) {
        cc->enc_fps = static_cast<float>(fpsx10) / 10.0f;
        cc->fpsx10 = fpsx10;
    }
    cc->gop = WholeProduct(cc->gopsec, cc->enc_fps);
    return fpsx10 > 0 ? 0 : -1;
}

int SetVideoBitRate(int kbps) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (kbps > 0 && !HostValueInRange("VIDEO_BITRATE", kbps))) return -1;
    // The recording threads take it when a run starts; a run under way keeps its rate.
    __atomic_store_n(&cc->bps, kbps > 0 ? kbps : 2048, __ATOMIC_RELAXED);
    return kbps > 0 ? 0 : -1;
}

int SetVideoGOP(int seconds) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || seconds < 0 || !HostValueInRange("GOP_NUM", seconds)) return -1;
    cc->gopsec = static_cast<uint32_t>(seconds);
    cc->gop = WholeProduct(cc->gopsec, cc->enc_fps);
    return 0;
}

int SetRecordingTime(int seconds) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (seconds > 0 && !HostValueInRange("REC_DURATION", seconds))) return -1;
    if (seconds < 0) {
        __atomic_store_n(&cc->rectime, 60, __ATOMIC_RELAXED);  // the multiplexer reads it at each file
        return -1;
    }
    __atomic_store_n(&cc->rectime, seconds, __ATOMIC_RELAXED);
    if (seconds == 0) cc->recmode = 1;  // one file until the card is full
    return 0;
}

int SetVideoFlipMode(int mode) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || !HostValueInRange("FLIP", mode)) return -1;
    __atomic_store_n(&cc->flipmode, mode, __ATOMIC_RELAXED);  // the monitor reads it at each picture
    return 0;
}

int SetVideoMirrorMode(int mode) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || !HostValueInRange("MIRROR", mode)) return -1;
    __atomic_store_n(&cc->mirrormode, mode, __ATOMIC_RELAXED);  // the monitor reads it at each picture
    return 0;
}

int SetMonitorOSD(int on) {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr) return -1;
    drc->mon_osd = on != 0 ? 1 : 0;
    return 1;
}

int SetRecordOSD(int on) {
    dr_common_t* const drc = mainunit::ControlRecord();
    if (drc == nullptr) return -1;
    drc->rec_osd = on != 0 ? 1 : 0;
    return 1;
}

int SetVideoFrameRateH(int fps) { return SetSetFrameRate(kHigh, fps); }
int SetVideoBitRateH(int kbps) { return SetSetBitRate(kHigh, kbps); }
int SetVideoGOPH(int seconds) { return SetSetGOP(kHigh, seconds); }
int SetVideoFrameRateM(int fps) { return SetSetFrameRate(kMiddle, fps); }
int SetVideoBitRateM(int kbps) { return SetSetBitRate(kMiddle, kbps); }
int SetVideoGOPM(int seconds) { return SetSetGOP(kMiddle, seconds); }
int SetVideoFrameRateL(int fps) { return SetSetFrameRate(kLow, fps); }
int SetVideoBitRateL(int kbps) { return SetSetBitRate(kLow, kbps); }
int SetVideoGOPL(int seconds) { return SetSetGOP(kLow, seconds); }

int SetVideoFrameRate3(int fps) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (fps > 0 && !HostValueInRange("VIDEO_FRATE_3GP", fps))) return -1;
    const int32_t value = fps > 0 ? fps : 10;
    cc->tran_fps = value;
    cc->tran_gop = static_cast<uint32_t>(value);
    return fps > 0 ? 0 : -1;
}

int SetVideoBitRate3(int kbps) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || (kbps > 0 && !HostValueInRange("VIDEO_BITRATE_3GP", kbps))) return -1;
    cc->tran_bps = kbps > 0 ? kbps : 256;
    return kbps > 0 ? 0 : -1;
}

int SetVideoGOP3(int seconds) {
    codec_config_t* cc = LiveConfig();
    if (cc == nullptr || seconds < 0 || !HostValueInRange("GOP_NUM_3GP", seconds)) return -1;
    cc->tran_gopsec = static_cast<uint32_t>(seconds);
    cc->tran_gop = static_cast<uint32_t>(cc->tran_fps) * static_cast<uint32_t>(seconds);
    return 0;
}

int SetID(int cmd, int32_t value) {
    static const char* const kIds[] = {"id1", "id2", "id3", "id4"};
    if (cmd < 72 || cmd > 75) return -1;
    return StoreSetting(kIds[cmd - 72], value) ? 0 : -1;  // sign-extended
}
