// libFuzzer target for the settings file reader. Each input is the card's setup.ini (a card can
// be written on any PC), applied over a patterned record on a board root without an EEPROM, so
// every save is attempted and refused. Aborts when the reader breaks its contract:
// - a byte of the record that no key sets changes;
// - a key's field changes to a value its key does not accept;
// - the record changes although nothing called for a save (SetupIniChk then returns 1), or the
//   result is neither 1 nor -2 (applied, save refused);
// - a key lookup into a small buffer overruns it or reports a length other than the text's.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "board_path.h"
#include "param_ini.h"

namespace {

std::string g_root;

void RemoveRoot() {
    ::unlink(BoardPath(kSetupIniPath).c_str());
    ::rmdir((g_root + "/mnt/mmc0_p1").c_str());
    ::rmdir((g_root + "/mnt").c_str());
    ::rmdir(g_root.c_str());
}

bool OneOf(long v, std::initializer_list<long> accepted) {
    for (long a : accepted) {
        if (v == a) return true;
    }
    return false;
}

bool BitRate(long v) { return OneOf(v, {128, 256, 512, 1024, 2048}); }
bool FrameRate(long v) { return OneOf(v, {1, 5, 10, 15, 20, 25, 30}); }
bool Gop(long v) { return OneOf(v, {1, 10, 20, 30, 60}); }
bool Switch(long v) { return v == 0 || v == 1; }
bool Any(long) { return true; }

// A field that a key of the file sets, and the values that key accepts.
struct KeyField {
    size_t offset;
    size_t size;
    bool (*accepted)(long);
    long (*value)(const Eep_data&);
};

#define KEY_FIELD(f, check)                                                                   \
    KeyField {                                                                                \
        offsetof(Eep_data, f), sizeof(Eep_data::f), check,                                    \
            [](const Eep_data& e) -> long { return static_cast<long>(e.f); }                  \
    }

const KeyField kKeyFields[] = {
    KEY_FIELD(vrate, BitRate),
    KEY_FIELD(vemode, Switch),
    KEY_FIELD(frate, FrameRate),
    KEY_FIELD(duration, [](long v) { return OneOf(v, {5, 10, 20, 30, 60, 120, 180, 240, 300}); }),
    KEY_FIELD(gopn, Gop),
    KEY_FIELD(cammode, [](long v) { return v >= 0 && v <= 4; }),
    KEY_FIELD(vsize, Switch),
    KEY_FIELD(vin_std, Switch),
    KEY_FIELD(vout_std, Switch),
    KEY_FIELD(mon_osd, Switch),
    KEY_FIELD(rec_osd, Switch),
    KEY_FIELD(auto_rec, Switch),
    KEY_FIELD(protect_ev, Switch),
    KEY_FIELD(rec_stop, [](long v) { return v >= 0 && v <= 90; }),
    KEY_FIELD(max_log_size, Any),
    KEY_FIELD(sys_config, Any),
    KEY_FIELD(pwr_off_delay, Any),
    KEY_FIELD(pwr_rst_timer, Any),
    KEY_FIELD(flip, Switch),
    KEY_FIELD(mirror, Switch),
    KEY_FIELD(vrate_h, BitRate),
    KEY_FIELD(frate_h, FrameRate),
    KEY_FIELD(gopn_h, Gop),
    KEY_FIELD(vrate_m, BitRate),
    KEY_FIELD(frate_m, FrameRate),
    KEY_FIELD(gopn_m, Gop),
    KEY_FIELD(vrate_l, BitRate),
    KEY_FIELD(frate_l, FrameRate),
    KEY_FIELD(gopn_l, Gop),
    KEY_FIELD(vrate_3gp, BitRate),
    KEY_FIELD(frate_3gp, FrameRate),
    KEY_FIELD(gopn_3gp, Gop),
    KEY_FIELD(gps_enable, Switch),
    KEY_FIELD(audio_mute, Switch),
    KEY_FIELD(gss_enable, Switch),
    KEY_FIELD(gss_threshold, [](long v) { return v >= 0 && v <= 255; }),
    KEY_FIELD(gss_eventenable, Switch),
    KEY_FIELD(mobile_file_fmt, Switch),
    KEY_FIELD(motion_detect_enable, Switch),
    KEY_FIELD(motion_detect_threshold, [](long v) { return v != INT32_MIN; }),
    KEY_FIELD(motion_detect_mode, Any),
    KEY_FIELD(motion_detect_eventenable, Switch),
    KEY_FIELD(gss_offset_x, Any),
    KEY_FIELD(gss_offset_y, Any),
    KEY_FIELD(gss_offset_z, Any),
};

#undef KEY_FIELD

// The record every input is applied over: byte i holds a pattern of i, so that no field
// starts with a value any key accepts by chance of a zero image.
Eep_data Patterned() {
    Eep_data e;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&e);
    for (size_t i = 0; i < sizeof e; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 101);
    return e;
}

// A lookup into a buffer of `size` bytes must stay inside it, keep it terminated and report
// the length of what it holds.
void CheckLookup(const char* key, int size) {
    char buf[8];
    std::memset(buf, 0x5A, sizeof buf);
    const int rc = GetPrivateProfileString("Monitor", key, "dflt", buf, size, kSetupIniPath);
    for (int i = size; i < static_cast<int>(sizeof buf); ++i) {
        if (buf[i] != 0x5A) std::abort();
    }
    const int len = static_cast<int>(strnlen(buf, static_cast<size_t>(size)));
    if (len >= size) std::abort();
    if (rc > 0 && rc != len) std::abort();
    if (rc < 0) std::abort();  // the file exists
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/settings-ini-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_root = tmpl;
    ::mkdir((g_root + "/mnt").c_str(), 0755);
    ::mkdir((g_root + "/mnt/mmc0_p1").c_str(), 0755);
    ::setenv(kBoardRootEnv, g_root.c_str(), 1);
    std::atexit(RemoveRoot);
    // The reader's messages are not what is tested.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(BoardPath(kSetupIniPath).c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    const Eep_data before = Patterned();
    Eep_data after = before;
    const Settings settings;
    const int rc = SetupIniChk(settings, kSetupIniPath, &after);
    if (rc != 1 && rc != -2) std::abort();
    if (rc == 1 && std::memcmp(&before, &after, sizeof before) != 0) std::abort();

    bool keyed[kEepRecordSize] = {};
    for (const KeyField& k : kKeyFields) {
        for (size_t i = 0; i < k.size; ++i) keyed[k.offset + i] = true;
        const long old_value = k.value(before);
        const long new_value = k.value(after);
        if (new_value != old_value && !k.accepted(new_value)) std::abort();
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&before);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&after);
    for (size_t i = 0; i < kEepRecordSize; ++i) {
        if (!keyed[i] && a[i] != b[i]) std::abort();
    }

    CheckLookup("VIDEO_SIZE", 1);
    CheckLookup("REC_DURATION", 3);
    return 0;
}
