#include "eep_fields.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace {

constexpr EepValue kKeep{EepInit::kKeep, 0};
constexpr EepValue kLive{EepInit::kLive, 0};
constexpr EepValue V(int64_t value) { return {EepInit::kValue, value}; }

// Either reading of `size` bytes: from the signed minimum to the unsigned maximum.
constexpr int64_t ByteMin(size_t size) {
    return size >= 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (8 * size - 1));
}
constexpr int64_t ByteMax(size_t size) {
    return size >= 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (8 * size)) - 1;
}

#define EEP(f, def, fb)                                                                      \
    EepField {                                                                               \
        #f, offsetof(Eep_data, f), sizeof(Eep_data::f),                                      \
            std::is_signed<decltype(Eep_data::f)>::value, def, fb,                           \
            ByteMin(sizeof(Eep_data::f)), ByteMax(sizeof(Eep_data::f))                       \
    }

}  // namespace

// name, default, fallback
const EepField kEepFields[] = {
    EEP(vrate, V(2048), V(2048)),
    EEP(vemode, V(0), V(0)),
    EEP(frate, V(30), V(30)),
    EEP(duration, V(60), V(60)),
    EEP(gopn, V(1), V(1)),
    EEP(cammode, kLive, V(0)),  // default: 1 with a CMOS sensor, else 0
    EEP(vsize, V(0), V(0)),
    EEP(vin_std, V(0), V(0)),
    EEP(vout_std, V(0), V(0)),
    EEP(mon_osd, V(0), V(0)),
    EEP(rec_osd, V(0), V(0)),
    EEP(auto_rec, kKeep, V(0)),
    EEP(protect_ev, V(1), V(1)),
    EEP(rec_stop, V(0), V(0)),
    EEP(id1, V(0), V(0)),
    EEP(id2, V(0), V(0)),
    EEP(id3, V(0), V(0)),
    EEP(id4, V(0), V(0)),
    EEP(timezone, V(0), V(0)),
    EEP(date_mode, V(0), V(0)),
    EEP(ext_unit1, kKeep, V(1)),
    EEP(ext_unit2, kKeep, V(1)),
    EEP(ext_unit3, kKeep, V(1)),
    EEP(ext_unit4, kKeep, V(1)),
    EEP(ext_unit5, kKeep, V(1)),
    EEP(ext_input, kKeep, V(1)),
    EEP(ext_in_chat, kKeep, V(10)),
    EEP(ext_in_logic, kKeep, V(0)),
    EEP(ext_in_mode, kKeep, V(0)),
    EEP(ext_out_logic, kKeep, V(255)),
    EEP(ext_out_pulse, kKeep, V(255)),
    EEP(uart_baud, kKeep, V(1)),
    EEP(uart_parity, kKeep, V(10)),
    EEP(uart_data, kKeep, V(7)),
    EEP(uart_stop, kKeep, kKeep),
    EEP(uart_flow, kKeep, V(0)),
    EEP(pwr_off_delay, V(0), V(0)),
    EEP(pwr_rst_timer, V(20), V(20)),
    EEP(flip, V(0), V(0)),
    EEP(mirror, V(0), V(0)),
    EEP(vrate_h, V(2048), V(2048)),
    EEP(frate_h, V(15), V(15)),
    EEP(gopn_h, V(1), V(1)),
    EEP(vrate_m, V(1024), V(1024)),
    EEP(frate_m, V(15), V(15)),
    EEP(gopn_m, V(1), V(1)),
    EEP(vrate_l, V(512), V(512)),
    EEP(frate_l, V(10), V(10)),
    EEP(gopn_l, V(1), V(1)),
    EEP(vrate_3gp, V(256), V(256)),
    EEP(frate_3gp, V(10), V(10)),
    EEP(gopn_3gp, V(1), V(1)),
    EEP(gps_enable, V(1), V(1)),
    EEP(audio_mute, V(0), V(0)),
    EEP(gss_enable, V(1), V(1)),
    EEP(gss_threshold, V(7), V(7)),
    EEP(gss_eventenable, V(1), V(1)),
    EEP(mobile_file_fmt, kKeep, kKeep),
    EEP(motion_detect_enable, kKeep, kKeep),
    EEP(motion_detect_threshold, kKeep, kKeep),
    EEP(motion_detect_mode, kKeep, kKeep),
    EEP(motion_detect_eventenable, kKeep, kKeep),
    EEP(gss_offset_x, kLive, V(10)),  // default: the live G-sensor offsets
    EEP(gss_offset_y, kLive, V(20)),
    EEP(gss_offset_z, kLive, V(30)),
    EEP(system_version, V(0), V(0)),
    EEP(kernel_version, V(0), V(0)),
    EEP(rootfs_version, V(0), V(0)),
    EEP(app_version, V(kEepAppVersion), V(kEepFallbackAppVersion)),
    EEP(mode, V(0), V(0)),
    EEP(max_log_size, V(256), V(256)),
    EEP(sys_config, V(1), V(1)),
};
#undef EEP

const size_t kEepFieldCount = sizeof kEepFields / sizeof kEepFields[0];

const EepField* FindEepField(const char* name) {
    if (name == nullptr) return nullptr;
    for (const EepField& f : kEepFields) {
        if (std::strcmp(f.name, name) == 0) return &f;
    }
    return nullptr;
}

int64_t GetEepField(const uint8_t* image, const EepField& field) {
    uint64_t raw = 0;
    for (size_t i = 0; i < field.size; ++i) {
        raw |= static_cast<uint64_t>(image[field.offset + i]) << (8 * i);
    }
    if (field.is_signed && field.size < 8 && (raw >> (8 * field.size - 1)) != 0) {
        raw |= ~0ULL << (8 * field.size);
    }
    return static_cast<int64_t>(raw);
}

void SetEepField(uint8_t* image, const EepField& field, int64_t value) {
    for (size_t i = 0; i < field.size; ++i) {
        image[field.offset + i] = static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
    }
}
