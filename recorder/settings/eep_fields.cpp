/*
 * Describes every named field of the stored settings record as one table row: its offset, size and
 * signedness in Eep_data, its default and fallback, the range its bytes can hold, its
 * settings-file key, getter and setter lambdas for its live copy, its use bits, an optional extra
 * derivation and its print form. The EEP, CC, DRC and NONE macros assemble each row, and Derives,
 * Shown, Hex and SameLine adjust a finished row. The lookups scan the table linearly and return
 * the first match. GetEepField and SetEepField move a field's value between an int64_t and its
 * little-endian bytes in an image.
 */
#include "eep_fields.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Only V carries a number; the three markers leave the value at 0 and differ in `how` alone.
constexpr EepValue kKeep{EepInit::kKeep, 0};
constexpr EepValue kLive{EepInit::kLive, 0};
constexpr EepValue kSensor{EepInit::kSensor, 0};
constexpr EepValue V(int64_t value) { return {EepInit::kValue, value}; }

// Either reading of `size` bytes: from the signed minimum to the unsigned maximum.
constexpr int64_t ByteMin(size_t size) {
    // The range covers both the signed and the unsigned reading of the bytes: a 1-byte field gives
    // -128 to 255 and a 2-byte field -32768 to 65535. Eight bytes or more take the int64_t limits,
    // because the shifts would otherwise reach bit 63 or 64.
    return size >= 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (8 * size - 1));
}
constexpr int64_t ByteMax(size_t size) {
    // For size 4 this is (1 << 32) - 1 = 4294967295, which still fits in int64_t.
    return size >= 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (8 * size)) - 1;
}

// The type a live value is stored as (the value of an atomic word).
template <typename T>
struct Plain {
    using type = T;
};
// Strips std::atomic so that the setter converts to the underlying type, and the plain assignment
// then stores into the atomic member.
template <typename T>
struct Plain<std::atomic<T>> {
    using type = T;
};

// Short aliases keep the table rows narrow; kEvery means derive, rebuild and reset together.
constexpr uint8_t kDerive = kEepDerive;
constexpr uint8_t kRebuild = kEepRebuild;
constexpr uint8_t kReset = kEepReset;
constexpr uint8_t kEvery = kEepEveryUse;

// The live copy: the codec configuration's field `f`, the control record's field `f`, or none.
#define CC(f)                                                                                \
    EepLiveIn::kCodecConfig, [](const EepLive& l) { return static_cast<int64_t>(l.cc->f); }, \
        [](const EepLive& l, int64_t v) {                                                    \
            l.cc->f = static_cast<Plain<decltype(codec_config_t::f)>::type>(v);              \
        }
// Works like CC but reads and writes through `drc`; both lambdas dereference the pointer, so
// callers check HasLiveCopy first.
#define DRC(f)                                                                                 \
    EepLiveIn::kControlRecord, [](const EepLive& l) { return static_cast<int64_t>(l.drc->f); }, \
        [](const EepLive& l, int64_t v) {                                                      \
            l.drc->f = static_cast<Plain<decltype(dr_common_t::f)>::type>(v);                  \
        }
// A row without a live copy: get and set are null, and HasLiveCopy reports false for it.
#define NONE EepLiveIn::kNone, nullptr, nullptr

// The default label column, also passed explicitly where Shown keeps the width and changes only
// the label.
constexpr int kLabelWidth = 16;

// name, default, fallback, settings-file key, live copy, what the copy takes part in.
#define EEP(f, def, fb, key, live, uses)                                                      \
    EepField {                                                                                \
        #f, offsetof(Eep_data, f), sizeof(Eep_data::f),                                       \
            std::is_signed<decltype(Eep_data::f)>::value, def, fb,                            \
            ByteMin(sizeof(Eep_data::f)), ByteMax(sizeof(Eep_data::f)), key, live, uses,      \
            nullptr, #f, kLabelWidth, EepShow::kNumber                                        \
    }

// A field from which DeriveCodecConfig derives more than its copy.
constexpr EepField Derives(EepField f, void (*derive)(const Eep_data&, const EepLive&)) {
    // Each modifier takes the row by value and returns the changed copy, so the calls nest around
    // EEP inside the constant table.
    f.derive = derive;
    return f;
}
// A field that ShowEepParam prints under another label or in a wider column.
constexpr EepField Shown(EepField f, const char* label, int width) {
    f.label = label;
    f.label_width = width;
    return f;
}
constexpr EepField Hex(EepField f) {
    f.show = EepShow::kHex;
    return f;
}
// Printed after the field before, on its line.
constexpr EepField SameLine(EepField f) {
    f.show = EepShow::kSameLine;
    return f;
}

// ---- What the derivation adds to the plain copies -------------------------------------------

void FramesInTenths(const Eep_data& e, const EepLive& l) { l.cc->fpsx10 = e.frate * 10; }
// The product is formed in uint32_t: a frame rate of 30 and a GOP of 2 seconds give gop = 60
// frames.
void GopFrames(const Eep_data& e, const EepLive& l) {
    l.cc->gop = static_cast<uint32_t>(e.frate) * e.gopn;
}
void PictureSize(const Eep_data& e, const EepLive& l) {
    // Only vsize 0 selects 640 x 480; every other value, 1 or 200 alike, gives 352 x 288.
    l.cc->width = e.vsize == 0 ? 640 : 352;
    l.cc->height = e.vsize == 0 ? 480 : 288;
}
// A CMOS sensor always runs as camera 1.
void CameraMode(const Eep_data& e, const EepLive& l) {
    l.cc->cammode = e.cammode;
    // The codec side always takes the stored mode, while the control record's CAM_MODE becomes 1
    // whenever VIN_MODE is 1. This is the only derivation that writes through both pointers, so it
    // needs both records.
    l.drc->CAM_MODE = l.drc->VIN_MODE == 1 ? 1 : e.cammode;
}
// The high, middle and low streams follow GopFrames, each with its own rate and GOP seconds: 15
// fps times 1 second gives h_gop = 15.
void HighGopFrames(const Eep_data& e, const EepLive& l) {
    l.cc->h_gop = static_cast<uint32_t>(e.frate_h) * e.gopn_h;
}
void MiddleGopFrames(const Eep_data& e, const EepLive& l) {
    l.cc->m_gop = static_cast<uint32_t>(e.frate_m) * e.gopn_m;
}
void LowGopFrames(const Eep_data& e, const EepLive& l) {
    l.cc->l_gop = static_cast<uint32_t>(e.frate_l) * e.gopn_l;
}
// The export's GOP in frames is its frame rate, not multiplied by the GOP seconds.
void ExportGopFrames(const Eep_data& e, const EepLive& l) { l.cc->tran_gop = e.frate_3gp; }

}  // namespace

// clang-format off
const EepField kEepFields[] = {
    EEP(vrate, V(2048), V(2048), "VIDEO_BITRATE", CC(bps), kEvery),
    EEP(vemode, V(0), V(0), "VIDEO_CTRL", CC(vemode), kEvery),
    Derives(EEP(frate, V(30), V(30), "VIDEO_FRATE", CC(enc_fps), kEvery), FramesInTenths),
    EEP(duration, V(60), V(60), "REC_DURATION", CC(rectime), kEvery),
    Derives(EEP(gopn, V(1), V(1), "GOP_NUM", CC(gopsec), kEvery), GopFrames),
    Derives(EEP(cammode, kSensor, V(0), "CAM_MODE", DRC(CAM_MODE), kRebuild | kReset), CameraMode),
    Derives(EEP(vsize, V(0), V(0), "VIDEO_SIZE", CC(vfmt), kEvery), PictureSize),
    EEP(vin_std, V(0), V(0), "VIN_STD", DRC(vin_std), kEvery),
    EEP(vout_std, V(0), V(0), "VOUT_STD", DRC(vout_std), kEvery),
    EEP(mon_osd, V(0), V(0), "MON_OSD", DRC(mon_osd), kEvery),
    EEP(rec_osd, V(0), V(0), "REC_OSD", DRC(rec_osd), kEvery),
    // The reset leaves the live automatic recording and event protection as they are.
    EEP(auto_rec, kKeep, V(0), "AUTO_REC", DRC(auto_rec), kDerive | kRebuild),
    EEP(protect_ev, V(1), V(1), "PROTECT_EVFILE", DRC(protect_ev), kDerive | kRebuild),
    EEP(rec_stop, V(0), V(0), "REC_STOP_TIMER", DRC(rec_stop), kEvery),
    EEP(id1, V(0), V(0), nullptr, DRC(id1), kEvery),
    EEP(id2, V(0), V(0), nullptr, DRC(id2), kEvery),
    EEP(id3, V(0), V(0), nullptr, DRC(id3), kEvery),
    EEP(id4, V(0), V(0), nullptr, DRC(id4), kEvery),
    EEP(timezone, V(0), V(0), nullptr, DRC(timezone), kEvery),
    EEP(date_mode, V(0), V(0), nullptr, DRC(date_mode), kEvery),
    Shown(EEP(ext_unit1, kKeep, V(1), nullptr, NONE, 0), "ext_unit1..5", kLabelWidth),
    SameLine(EEP(ext_unit2, kKeep, V(1), nullptr, NONE, 0)),
    SameLine(EEP(ext_unit3, kKeep, V(1), nullptr, NONE, 0)),
    SameLine(EEP(ext_unit4, kKeep, V(1), nullptr, NONE, 0)),
    SameLine(EEP(ext_unit5, kKeep, V(1), nullptr, NONE, 0)),
    EEP(ext_input, kKeep, V(1), nullptr, NONE, 0),
    EEP(ext_in_chat, kKeep, V(10), nullptr, NONE, 0),
    EEP(ext_in_logic, kKeep, V(0), nullptr, NONE, 0),
    EEP(ext_in_mode, kKeep, V(0), nullptr, NONE, 0),
    EEP(ext_out_logic, kKeep, V(255), nullptr, NONE, 0),
    EEP(ext_out_pulse, kKeep, V(255), nullptr, NONE, 0),
    EEP(uart_baud, kKeep, V(1), nullptr, NONE, 0),
    EEP(uart_parity, kKeep, V(10), nullptr, NONE, 0),
    EEP(uart_data, kKeep, V(7), nullptr, NONE, 0),
    EEP(uart_stop, kKeep, kKeep, nullptr, NONE, 0),
    EEP(uart_flow, kKeep, V(0), nullptr, NONE, 0),
    EEP(pwr_off_delay, V(0), V(0), "PWROFF_DELAY", DRC(PowerOffDelay), kEvery),
    EEP(pwr_rst_timer, V(20), V(20), "PWR_RST_TIMER", DRC(PowerRstTimer), kEvery),
    EEP(flip, V(0), V(0), "FLIP", CC(flipmode), kEvery),
    EEP(mirror, V(0), V(0), "MIRROR", CC(mirrormode), kEvery),
    EEP(vrate_h, V(2048), V(2048), "VIDEO_BITRATE_H", CC(h_bps), kEvery),
    EEP(frate_h, V(15), V(15), "VIDEO_FRATE_H", CC(h_fps), kEvery),
    Derives(EEP(gopn_h, V(1), V(1), "GOP_NUM_H", CC(h_gopsec), kEvery), HighGopFrames),
    EEP(vrate_m, V(1024), V(1024), "VIDEO_BITRATE_M", CC(m_bps), kEvery),
    EEP(frate_m, V(15), V(15), "VIDEO_FRATE_M", CC(m_fps), kEvery),
    Derives(EEP(gopn_m, V(1), V(1), "GOP_NUM_M", CC(m_gopsec), kEvery), MiddleGopFrames),
    EEP(vrate_l, V(512), V(512), "VIDEO_BITRATE_L", CC(l_bps), kEvery),
    EEP(frate_l, V(10), V(10), "VIDEO_FRATE_L", CC(l_fps), kEvery),
    Derives(EEP(gopn_l, V(1), V(1), "GOP_NUM_L", CC(l_gopsec), kEvery), LowGopFrames),
    EEP(vrate_3gp, V(256), V(256), "VIDEO_BITRATE_3GP", CC(tran_bps), kEvery),
    Derives(EEP(frate_3gp, V(10), V(10), "VIDEO_FRATE_3GP", CC(tran_fps), kEvery), ExportGopFrames),
    EEP(gopn_3gp, V(1), V(1), "GOP_NUM_3GP", CC(tran_gopsec), kEvery),
    EEP(gps_enable, V(1), V(1), "GPS_ENABLE", DRC(gps_enable), kEvery),
    // Stored on its own by the mute functions, never by the rebuild.
    EEP(audio_mute, V(0), V(0), "AUDIO_MUTE", DRC(audio_mute), kDerive | kReset),
    EEP(gss_enable, V(1), V(1), "GSS_ENABLE", DRC(gsens_enable), kEvery),
    EEP(gss_threshold, V(7), V(7), "GSS_THRESHOLD", DRC(GSensorEventThreshold), kEvery),
    EEP(gss_eventenable, V(1), V(1), "GSS_EVENT_ENABLE", DRC(GSensorEventEnable), kEvery),
    // Set by the host into the control record; nothing else copies them.
    EEP(mobile_file_fmt, kKeep, kKeep, "MOBILE_FMT", DRC(MobileFileFormat), 0),
    Shown(EEP(motion_detect_enable, kKeep, kKeep, "MOD_ENABLE", DRC(MotionDetectEnable), 0),
          "motion_detect_enable", 25),
    Shown(EEP(motion_detect_threshold, kKeep, kKeep, "MOD_THRES", DRC(MotionDetectThreshold), 0),
          "motion_detect_threshold", 25),
    Shown(EEP(motion_detect_mode, kKeep, kKeep, "MOD_MODE", DRC(MotionDetectMode), 0),
          "motion_detect_mode", 25),
    Shown(EEP(motion_detect_eventenable, kKeep, kKeep, "MOD_EVENBL", DRC(MotionDetectEventEnable), 0),
          "motion_detect_eventenable", 25),
    // The default is the live offset, which the reset therefore leaves as it is.
    Shown(EEP(gss_offset_x, kLive, V(10), "GSS_OFFSETX", DRC(gss_offset_x), kDerive | kRebuild),
          "gss_offset_x/y/z", kLabelWidth),
    SameLine(EEP(gss_offset_y, kLive, V(20), "GSS_OFFSETY", DRC(gss_offset_y), kDerive | kRebuild)),
    SameLine(EEP(gss_offset_z, kLive, V(30), "GSS_OFFSETZ", DRC(gss_offset_z), kDerive | kRebuild)),
    Hex(EEP(system_version, V(0), V(0), nullptr, NONE, 0)),
    Hex(EEP(kernel_version, V(0), V(0), nullptr, NONE, 0)),
    Hex(EEP(rootfs_version, V(0), V(0), nullptr, NONE, 0)),
    Hex(EEP(app_version, V(kEepAppVersion), V(kEepFallbackAppVersion), nullptr, NONE, 0)),
    EEP(mode, V(0), V(0), nullptr, DRC(mode), kEvery),
    EEP(max_log_size, V(256), V(256), "MAX_LOG_SIZE", DRC(max_log_size), kEvery),
    EEP(sys_config, V(1), V(1), "SYS_CONFIG", DRC(SysConfig), kEvery),
};
// clang-format on
#undef EEP
#undef CC
#undef DRC
#undef NONE

// Counted from the array itself, so adding a row needs no other change.
const size_t kEepFieldCount = sizeof kEepFields / sizeof kEepFields[0];

// Case-sensitive exact match on the member name that EEP stringified; a null name yields null
// rather than reaching strcmp.
const EepField* FindEepField(const char* name) {
    if (name == nullptr) return nullptr;
    for (const EepField& f : kEepFields) {
        if (std::strcmp(f.name, name) == 0) return &f;
    }
    return nullptr;
}

// Rows with a null key are skipped, and the comparison ignores case, so "video_bitrate" finds the
// vrate row.
const EepField* FindEepFieldByKey(const char* key) {
    if (key == nullptr) return nullptr;
    for (const EepField& f : kEepFields) {
        if (f.key != nullptr && strcasecmp(f.key, key) == 0) return &f;
    }
    return nullptr;
}

// Null `get` and `set` pointers on kNone rows are never reached by a caller that checks this
// first.
bool HasLiveCopy(const EepField& field, const EepLive& live) {
    switch (field.live_in) {
        case EepLiveIn::kCodecConfig: return live.cc != nullptr;
        case EepLiveIn::kControlRecord: return live.drc != nullptr;
        case EepLiveIn::kNone: return false;
    }
    // Reached only when live_in holds a value outside the three enumerators.
    return false;
}

// No bounds check is made: `image` must hold at least offset + size bytes.
int64_t GetEepField(const uint8_t* image, const EepField& field) {
    uint64_t raw = 0;
    for (size_t i = 0; i < field.size; ++i) {
        // Byte i supplies bits 8i to 8i+7, so the bytes 0x34 0x12 of a 2-byte field read as
        // 0x1234.
        raw |= static_cast<uint64_t>(image[field.offset + i]) << (8 * i);
    }
    // Sign extension applies only to signed fields narrower than eight bytes whose top stored bit
    // is set. For example, the 2-byte pattern 0xFE 0xFF becomes 0xFFFE and then -2, while an
    // unsigned field keeps 65534. An 8-byte field already fills raw and skips the 64-bit shift.
    if (field.is_signed && field.size < 8 && (raw >> (8 * field.size - 1)) != 0) {
        raw |= ~0ULL << (8 * field.size);
    }
    return static_cast<int64_t>(raw);
}

// Takes the value modulo 256^size without checking min or max, so 300 written into a 1-byte field
// stores 44 (0x12C keeps 0x2C), and -1 stores 0xFF.
void SetEepField(uint8_t* image, const EepField& field, int64_t value) {
    for (size_t i = 0; i < field.size; ++i) {
        image[field.offset + i] = static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
    }
}
