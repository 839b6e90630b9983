#include "param_ini.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_path.h"
#include "board_shell.h"
#include "eep_fields.h"
#include "eeprom_lib.h"

// The record is stored as the memory image of Eep_data; the board and the PC are both
// little-endian.
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the settings record image is little-endian"
#endif

namespace {

constexpr int kLineMax = 499;     // characters of a settings-file line, line end excluded
constexpr int kValueSize = 100;   // value buffer of each key lookup
constexpr const char* kSection = "Monitor";

}  // namespace

// ---- Record in the EEPROM -----------------------------------------------------------------

int load_eeprom_param(Settings& settings, Eep_data* eep) {
    if (eeprom_open() < 0) {
        settings.record_unread = true;
        return -1;
    }
    std::printf("eeprom size = %d\n\n", eeprom_geteepromsize());
    uint8_t image[kEepRecordSize];
    const int rc = eeprom_read_block(0, static_cast<int>(kEepRecordSize), image);
    eeprom_close();
    if (rc < 0) {
        std::printf("eeprom read error %d\n", rc);
        settings.record_unread = true;
        return rc;
    }
    std::memcpy(eep, image, kEepRecordSize);
    settings.record_unread = false;
    return 0;
}

int save_eeprom_param(const Settings& settings, const Eep_data* eep) {
    if (settings.record_unread) {
        std::printf("Kavri : EEPROM record not read, not written\n");
        return -1;
    }
    if (eeprom_open() < 0) {
        std::printf("Fatal Error : Can not open EEPROM device\n");
        return -1;
    }
    eeprom_write_protect_disable();
    std::printf("eeprom size = %d\n\n", eeprom_geteepromsize());
    uint8_t image[kEepRecordSize];
    std::memcpy(image, eep, kEepRecordSize);
    const int rc = eeprom_write_block(0, static_cast<int>(kEepRecordSize), image);
    eeprom_write_protect_enable();
    eeprom_close();
    if (rc < 0) {
        std::printf("eeprom write error %d\n", rc);
        return rc;
    }
    return 0;
}

int get_eeprom_byte(int addr, uint8_t* data) {
    if (eeprom_open() < 0) {
        std::printf("Fatal Error : Can not open EEPROM device\n");
        return -1;
    }
    const int rc = eeprom_read_byte(addr, data);
    eeprom_close();
    if (rc < 0) {
        std::printf("get eeprom byte error %d\n", rc);
        return rc;
    }
    return 0;
}

int put_eeprom_byte(int addr, uint8_t data) {
    if (eeprom_open() < 0) {
        std::printf("Fatal Error : Can not open EEPROM device\n");
        return -1;
    }
    eeprom_write_protect_disable();
    const int rc = eeprom_write_byte(addr, data);
    eeprom_write_protect_enable();
    eeprom_close();
    return rc < 0 ? 1 : 0;
}

// ---- Record from and to the live values ---------------------------------------------------

namespace {

uint8_t* ImageOf(Eep_data* eep) { return reinterpret_cast<uint8_t*>(eep); }
const uint8_t* ImageOf(const Eep_data* eep) { return reinterpret_cast<const uint8_t*>(eep); }

}  // namespace

void SetFallbackEepParam(Eep_data* eep) {
    for (const EepField& f : EepFields()) {
        if (f.fallback.how == EepInit::kValue) SetEepField(ImageOf(eep), f, f.fallback.value);
    }
}

int SetEepParam(Settings& settings, Eep_data* eep, codec_config_t* cc, dr_common_t* drc) {
    if (cc == nullptr || drc == nullptr) return -1;
    const EepLive live{cc, drc};
    for (const EepField& f : EepFields()) {
        if (f.uses & kEepRebuild) SetEepField(ImageOf(eep), f, f.get(live));
    }
    eep->app_version = kEepAppVersion;
    eep->system_version = eep->kernel_version = eep->rootfs_version = 0;

    std::printf("Kavri : Write EEPROM....\n");
    const int rc = save_eeprom_param(settings, eep);
    if (rc == 0) {
        std::printf("Kavri : Write EEPROM done \n");
        settings.EepROM_OK = 1;
    } else {
        std::printf("Kavri : Error Fail to update EEPROM [%d]\n", rc);
        drc->HW_Error = 1;
        settings.EepROM_OK = 0;
    }
    return rc;
}

int SetDefaultEepParam(Settings& settings, Eep_data* eep, codec_config_t* cc, dr_common_t* drc) {
    if (cc == nullptr || drc == nullptr) return -1;
    const EepLive live{cc, drc};
    // Every default is taken before any live copy follows the defaults.
    for (const EepField& f : EepFields()) {
        switch (f.default_value.how) {
            case EepInit::kKeep: break;
            case EepInit::kValue: SetEepField(ImageOf(eep), f, f.default_value.value); break;
            case EepInit::kLive: SetEepField(ImageOf(eep), f, f.get(live)); break;
            case EepInit::kSensor: SetEepField(ImageOf(eep), f, live.drc->VIN_MODE != 0 ? 1 : 0); break;
        }
    }
    for (const EepField& f : EepFields()) {
        if (f.uses & kEepReset) f.set(live, GetEepField(ImageOf(eep), f));
    }

    std::printf("Kavri : Save default EEPROM params ....\n");
    const int rc = save_eeprom_param(settings, eep);
    if (rc == 0) {
        std::printf("Kavri : Save EEPROM done \n");
        settings.EepROM_OK = 1;
    } else {
        std::printf("Kavri : Error Fail to save EEPROM [%d]\n", rc);
        settings.EepROM_OK = 0;
        drc->HW_Error = 1;
    }
    return rc;
}

int ShowEepParam(const Eep_data* eep) {
    std::printf("\n######## Current EEPROM Setup param #######\n");
    bool line_open = false;
    for (const EepField& f : EepFields()) {
        const int64_t value = GetEepField(ImageOf(eep), f);
        if (f.show != EepShow::kSameLine) {
            if (line_open) std::printf("\n");
            std::printf("  %-*s : ", f.label_width, f.label);
            line_open = true;
        } else {
            std::printf(" ");
        }
        if (f.show == EepShow::kHex) {
            std::printf("0x%08llx", static_cast<unsigned long long>(value));
        } else if (f.is_signed) {
            std::printf("%lld", static_cast<long long>(value));
        } else {
            std::printf("%llu", static_cast<unsigned long long>(value));
        }
    }
    if (line_open) std::printf("\n");
    return 0;
}

void DeriveCodecConfig(const Eep_data* eep, codec_config_t* cc, dr_common_t* drc) {
    const EepLive live{cc, drc};
    for (const EepField& f : EepFields()) {
        if (f.uses & kEepDerive) f.set(live, GetEepField(ImageOf(eep), f));
        if (f.derive != nullptr) f.derive(*eep, live);
    }
    // The values no field sets.
    cc->fps = 30.0f;
    cc->mode = 2;
    cc->overlay = 1;
    cc->overlay_mode = 0;
    cc->src = 0;
    std::snprintf(cc->src_name, sizeof cc->src_name, "%s", "./DR_TEST.264");
    std::snprintf(cc->dst_name, sizeof cc->dst_name, "%s", "./DR_TEST.264");
    drc->count = 20;
    drc->nCapVideoOut = 0;
    drc->VideoOnlyMode = 1;
    drc->DispSize = 0;
}

void ApplyCameraMode(const Settings& settings, dr_common_t* drc) {
    const auto select_camera = [&settings](int mode) {
        if (settings.set_camera_mode != nullptr) settings.set_camera_mode(mode);
    };
    if (drc->VIN_MODE == 1) {
        drc->CAM_MODE = 1;
        if (drc->TargetHW) select_camera(1);
        std::printf("Kavri : CMOS Camera is selected\n");
        return;
    }
    const int mode = drc->CAM_MODE;
    if (drc->TargetHW) select_camera(mode);
    if (mode == 0) {
        std::printf("Kavri : 4 Camera mode selected\n");
    } else if (mode >= 1 && mode <= 4) {
        std::printf("Kavri : Camera %d selected\n", mode);
    } else {
        std::printf("Kavri : Camera mode error [%d]\n", mode);
    }
}

// ---- Settings file ------------------------------------------------------------------------

namespace {

// Opens the file at the board path `path`, a file in the root of a card, for reading as a plain
// file of the card only. A card can be written on any PC: a link there is not followed, a FIFO
// or a device is never waited on, and a file with a second name (which may lie outside the card)
// is not read. The mount point above the file is the board's own, so the file's name is the only
// one a card can make a link of: O_NOFOLLOW covers it. The stream, or null.
FILE* OpenCardFile(const char* path) {
    const int fd = ::open(BoardPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) f = ::fdopen(fd, "rb");
    if (f == nullptr) ::close(fd);
    return f;
}

enum class Line { kEnd, kOk, kTooLong };

// Reads one line into `line` (room for kLineMax characters and a CR LF line end) and removes
// its line end: when the character before the last is a CR the line is cut there, otherwise a
// final LF is removed. A longer line is read to its end and reported as too long.
// The settings file as read once into memory, and where the next line starts.
struct TextCursor {
    const std::string& text;
    size_t pos = 0;
    int getc() { return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : EOF; }
};

Line ReadLine(TextCursor& f, char (&line)[kLineMax + 3]) {
    size_t n = 0;
    bool any = false;
    bool too_long = false;
    int c;
    while ((c = f.getc()) != EOF) {
        any = true;
        if (n < kLineMax + 2) {
            line[n++] = static_cast<char>(c);
        } else {
            too_long = true;
        }
        if (c == '\n') break;
    }
    if (!any) return Line::kEnd;
    line[n] = '\0';
    if (n >= 2 && line[n - 2] == '\r') {
        line[n - 2] = '\0';
    } else if (n >= 1 && line[n - 1] == '\n') {
        line[n - 1] = '\0';
    }
    if (too_long || std::strlen(line) > static_cast<size_t>(kLineMax)) return Line::kTooLong;
    return Line::kOk;
}

bool IsTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

void CopyCut(char* buf, int bufsize, const char* text) {
    std::snprintf(buf, static_cast<size_t>(bufsize), "%s", text);
}

}  // namespace

char* trim(const char* text, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return out;
    if (text == nullptr) {
        out[0] = '\0';
        return out;
    }
    while (IsTrimmed(*text)) ++text;
    size_t len = std::strlen(text);
    while (len > 0 && IsTrimmed(text[len - 1])) --len;
    if (len >= out_size) len = out_size - 1;
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

namespace {

enum class FileRead { kOk, kCannotOpen, kTooLarge };

// Reads the whole settings file at the board path `path` into `text`, at most
// kSettingsFileMaxBytes: a larger file is not read on.
FileRead ReadSettingsFile(const char* path, std::string* text) {
    FILE* f = OpenCardFile(path);
    if (f == nullptr) return FileRead::kCannotOpen;
    text->clear();
    char chunk[4096];
    size_t n;
    bool too_large = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (text->size() + n > kSettingsFileMaxBytes) {
            too_large = true;
            break;
        }
        text->append(chunk, n);
    }
    std::fclose(f);
    return too_large ? FileRead::kTooLarge : FileRead::kOk;
}

// Looks `key` up in `section` of the settings text, as GetPrivateProfileString does in the
// file; the default is already in `buf`.
int LookupKey(const std::string& text, const char* section, const char* key, char* buf, int bufsize) {
    const std::string wanted = std::string("[") + (section != nullptr ? section : "") + "]";
    TextCursor f{text};
    char line[kLineMax + 3];
    int result = 0;

    // The section: the first line holding "[" and later "]" whose text from "[" to "]" is the
    // wanted one.
    bool in_section = false;
    for (Line r; !in_section && (r = ReadLine(f, line)) != Line::kEnd;) {
        if (r != Line::kOk) continue;
        char* open = std::strchr(line, '[');
        char* close = open != nullptr ? std::strchr(open, ']') : nullptr;
        if (close == nullptr) continue;
        close[1] = '\0';
        in_section = strcasecmp(open, wanted.c_str()) == 0;
    }

    for (Line r; in_section && (r = ReadLine(f, line)) != Line::kEnd;) {
        if (r == Line::kTooLong) {
            std::printf("GetPrivateProfileString: Error line too long /%.40s.../\n", line);
            continue;
        }
        if (line[0] == '\0' || line[0] == ';') continue;
        if (line[0] == '[') break;  // the next section
        char* equals = std::strchr(line, '=');
        if (equals == nullptr) {
            std::printf("GetPrivateProfileString: Error value = Null /%s/\n", line);
            continue;
        }
        *equals = '\0';
        char name[kLineMax + 3];
        if (strcasecmp(trim(line, name, sizeof name), key) != 0) continue;
        trim(equals + 1, buf, static_cast<size_t>(bufsize));
        result = static_cast<int>(std::strlen(buf));
        break;
    }
    return result;
}

void ReportTooLarge(const char* path) {
    std::printf("Kavri : Error :: settings file %s is larger than %zu bytes; not applied\n", path,
                kSettingsFileMaxBytes);
}

}  // namespace

int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            char* buf, int bufsize, const char* path) {
    if (path == nullptr || buf == nullptr || bufsize <= 0) {
        std::printf("GetPrivateProfileString: Missing parameters\n");
        return -1;
    }
    CopyCut(buf, bufsize, default_value != nullptr ? default_value : "");
    if (key == nullptr) {
        std::printf("GetPrivateProfileString: Error key = NULL\n");
        return 0;
    }
    std::string text;
    const FileRead read = ReadSettingsFile(path, &text);
    if (read == FileRead::kCannotOpen) {
        std::printf("GetPrivateProfileString: Error opening file for read\n");
        return -1;
    }
    if (read == FileRead::kTooLarge) {
        ReportTooLarge(path);
        return -1;
    }
    return LookupKey(text, section, key, buf, bufsize);
}

namespace {

// How a value of the settings file is checked.
enum class Check {
    kExact,      // one of the listed texts
    kUnsigned,   // a number, compared as unsigned 32-bit with 0..max
    kSigned8,    // a number -128..127
    kNotMin,     // any number except the 32-bit underflow value
};

// When a key marks the record for saving.
enum class Mark { kPresent, kChanged };

struct Choice {
    const char* text;
    long value;
};

struct KeyRule {
    const char* key;
    Check check;
    const Choice* choices;  // kExact
    long max;               // kUnsigned
    Mark mark;
    bool print_value;       // the error message names the value as well
};

const Choice kBitRates[] = {{"128", 128}, {"256", 256}, {"512", 512}, {"1024", 1024}, {"2048", 2048}, {}};
const Choice kFrameRates[] = {{"1", 1}, {"5", 5}, {"10", 10}, {"15", 15}, {"20", 20}, {"25", 25}, {"30", 30}, {}};
const Choice kDurations[] = {{"5", 5},     {"10", 10},   {"20", 20},   {"30", 30}, {"60", 60},
                             {"120", 120}, {"180", 180}, {"240", 240}, {"300", 300}, {}};
const Choice kGops[] = {{"1", 1}, {"10", 10}, {"20", 20}, {"30", 30}, {"60", 60}, {}};
const Choice kCamModes[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {}};
const Choice kSizes[] = {{"VGA", 0}, {"CIF", 1}, {}};
const Choice kStandards[] = {{"NTSC", 0}, {"PAL", 1}, {}};
const Choice kSwitch[] = {{"0", 0}, {"1", 1}, {}};

// The keys in the order they are applied; the field each key sets is the field table's.
const KeyRule kKeyRules[] = {
    {"VIDEO_BITRATE", Check::kExact, kBitRates, 0, Mark::kPresent, true},
    {"VIDEO_CTRL", Check::kExact, kSwitch, 0, Mark::kPresent, false},
    {"VIDEO_FRATE", Check::kExact, kFrameRates, 0, Mark::kPresent, false},
    {"REC_DURATION", Check::kExact, kDurations, 0, Mark::kPresent, false},
    {"GOP_NUM", Check::kExact, kGops, 0, Mark::kPresent, false},
    {"CAM_MODE", Check::kExact, kCamModes, 0, Mark::kPresent, false},
    {"VIDEO_SIZE", Check::kExact, kSizes, 0, Mark::kPresent, false},
    {"VIN_STD", Check::kExact, kStandards, 0, Mark::kPresent, false},
    {"VOUT_STD", Check::kExact, kStandards, 0, Mark::kPresent, false},
    {"MON_OSD", Check::kExact, kSwitch, 0, Mark::kPresent, false},
    {"REC_OSD", Check::kExact, kSwitch, 0, Mark::kPresent, false},
    {"AUTO_REC", Check::kExact, kSwitch, 0, Mark::kPresent, false},
    {"PROTECT_EVFILE", Check::kExact, kSwitch, 0, Mark::kChanged, false},
    {"REC_STOP_TIMER", Check::kUnsigned, nullptr, 90, Mark::kPresent, false},
    {"MAX_LOG_SIZE", Check::kUnsigned, nullptr, 65535, Mark::kPresent, false},
    {"SYS_CONFIG", Check::kUnsigned, nullptr, 255, Mark::kPresent, false},
    {"PWROFF_DELAY", Check::kUnsigned, nullptr, 255, Mark::kPresent, false},
    {"PWR_RST_TIMER", Check::kUnsigned, nullptr, 255, Mark::kPresent, false},
    {"FLIP", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"MIRROR", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"VIDEO_BITRATE_H", Check::kExact, kBitRates, 0, Mark::kPresent, true},
    {"VIDEO_FRATE_H", Check::kExact, kFrameRates, 0, Mark::kPresent, false},
    {"GOP_NUM_H", Check::kExact, kGops, 0, Mark::kPresent, false},
    {"VIDEO_BITRATE_M", Check::kExact, kBitRates, 0, Mark::kPresent, true},
    {"VIDEO_FRATE_M", Check::kExact, kFrameRates, 0, Mark::kPresent, false},
    {"GOP_NUM_M", Check::kExact, kGops, 0, Mark::kPresent, false},
    {"VIDEO_BITRATE_L", Check::kExact, kBitRates, 0, Mark::kPresent, true},
    {"VIDEO_FRATE_L", Check::kExact, kFrameRates, 0, Mark::kPresent, false},
    {"GOP_NUM_L", Check::kExact, kGops, 0, Mark::kPresent, false},
    {"VIDEO_BITRATE_3GP", Check::kExact, kBitRates, 0, Mark::kPresent, true},
    {"VIDEO_FRATE_3GP", Check::kExact, kFrameRates, 0, Mark::kPresent, false},
    {"GOP_NUM_3GP", Check::kExact, kGops, 0, Mark::kPresent, false},
    {"GPS_ENABLE", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"AUDIO_MUTE", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"GSS_ENABLE", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"GSS_THRESHOLD", Check::kUnsigned, nullptr, 255, Mark::kChanged, false},
    {"GSS_EVENT_ENABLE", Check::kUnsigned, nullptr, 1, Mark::kChanged, false},
    {"MOBILE_FMT", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"MOD_ENABLE", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"MOD_THRES", Check::kNotMin, nullptr, 0, Mark::kPresent, false},
    {"MOD_MODE", Check::kUnsigned, nullptr, 255, Mark::kPresent, false},
    {"MOD_EVENBL", Check::kUnsigned, nullptr, 1, Mark::kPresent, false},
    {"GSS_OFFSETX", Check::kSigned8, nullptr, 0, Mark::kPresent, false},
    {"GSS_OFFSETY", Check::kSigned8, nullptr, 0, Mark::kPresent, false},
    {"GSS_OFFSETZ", Check::kSigned8, nullptr, 0, Mark::kPresent, false},
};

// A number as the board's 32-bit atoi reads it: leading white space and a sign, digits up to
// the first other character (none: 0), saturated at the 32-bit limits.
int32_t ReadNumber(const char* text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

// The value to store, or false when `text` is not valid for the rule.
bool CheckValue(const KeyRule& rule, const char* text, long* value) {
    switch (rule.check) {
    case Check::kExact:
        for (const Choice* c = rule.choices; c->text != nullptr; ++c) {
            if (std::strcmp(text, c->text) == 0) {
                *value = c->value;
                return true;
            }
        }
        return false;
    case Check::kUnsigned: {
        const int32_t n = ReadNumber(text);
        *value = n;
        return static_cast<uint32_t>(n) <= static_cast<uint32_t>(rule.max);
    }
    case Check::kSigned8: {
        const int32_t n = ReadNumber(text);
        *value = n;
        return n >= -128 && n <= 127;
    }
    case Check::kNotMin: {
        const int32_t n = ReadNumber(text);
        *value = n;
        return n != INT32_MIN;
    }
    }
    return false;
}

}  // namespace

bool SettingsKeyRange(const char* key, long* min, long* max) {
    if (key == nullptr || min == nullptr || max == nullptr) return false;
    for (const KeyRule& rule : kKeyRules) {
        if (strcasecmp(rule.key, key) != 0) continue;
        switch (rule.check) {
        case Check::kExact: {
            bool any = false;
            for (const Choice* c = rule.choices; c->text != nullptr; ++c) {
                // A list of words is no range of numbers.
                if (std::strtol(c->text, nullptr, 10) != c->value || !std::isdigit(static_cast<unsigned char>(c->text[0]))) {
                    return false;
                }
                *min = any ? std::min(*min, c->value) : c->value;
                *max = any ? std::max(*max, c->value) : c->value;
                any = true;
            }
            return any;
        }
        case Check::kUnsigned:
            *min = 0;
            *max = rule.max;
            return true;
        case Check::kSigned8:
            *min = -128;
            *max = 127;
            return true;
        case Check::kNotMin:
            *min = static_cast<long>(INT32_MIN) + 1;
            *max = INT32_MAX;
            return true;
        }
    }
    return false;
}

int SetupIniChk(const Settings& settings, const char* path, Eep_data* eep) {
    if (path == nullptr) return -1;
    // The file is read once; every key is looked up in what was read.
    std::string text;
    const FileRead read = ReadSettingsFile(path, &text);
    if (read == FileRead::kCannotOpen) return -1;
    if (read == FileRead::kTooLarge) {
        ReportTooLarge(path);
        return -1;
    }

    bool save = false;
    for (const KeyRule& rule : kKeyRules) {
        char value[kValueSize];
        value[0] = '\0';
        if (LookupKey(text, kSection, rule.key, value, sizeof value) <= 0) continue;
        long v = 0;
        const bool valid = CheckValue(rule, value, &v);
        if (!valid) {
            if (rule.print_value) {
                std::printf("Setup Ini data error %s %s\n", rule.key, value);
            } else {
                std::printf("Setup Ini data error %s\n", rule.key);
            }
        }
        const EepField& field = *FindEepFieldByKey(rule.key);
        if (rule.mark == Mark::kPresent) {
            save = true;
            if (valid) SetEepField(ImageOf(eep), field, v);
        } else if (valid && GetEepField(ImageOf(eep), field) != v) {
            SetEepField(ImageOf(eep), field, v);
            save = true;
        }
    }
    if (save && save_eeprom_param(settings, eep) != 0) return -2;
    return 1;
}

int ReadINIFile(Settings& settings, codec_config_t* cc, dr_common_t* drc) {
    if (cc == nullptr || drc == nullptr) return -1;
    Eep_data& eepd = settings.eepd;
    int applied;
    if (!settings.EepROM_OK) {
        if (load_eeprom_param(settings, &eepd) != 0) {
            SetFallbackEepParam(&eepd);
            drc->HW_Error = 1;
            std::printf("Error : Can't open EEPROM device for read\n");
            std::printf("Kavri : Use default parameters :: Please check EEPROM !!\n");
            return 0;
        }
        std::printf("Load EEPROM\n");
        applied = SetupIniChk(settings, kSetupIniPath, &eepd);
        // Without the file the loaded record still gives the live values.
        if (applied == -1) std::printf("Error : Can't open INI file [%s]\n", kSetupIniPath);
        settings.EepROM_OK = 1;
    } else {
        applied = SetupIniChk(settings, kSetupIniPath, &eepd);
        if (applied == -1) {
            std::printf("Error : Can't open INI file [%s]\n", kSetupIniPath);
            return -1;
        }
    }
    DeriveCodecConfig(&eepd, cc, drc);
    settings.VideoMode = 0;
    ApplyCameraMode(settings, drc);
    return applied == -2 ? -2 : 0;
}

// ---- Clock-setting file -------------------------------------------------------------------

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

int Digits(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

int ParseTimeSetLine(const char* line, TimeSetValue* out) {
    if (line == nullptr || std::strlen(line) < 16) return 1;
    // "YYYY/MM/DD hh:mm": digits everywhere but the separators.
    static const char kForm[] = "dddd/dd/dd dd:dd";
    for (int i = 0; i < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != static_cast<unsigned char>(kForm[i])) {
            return 2;
        }
    }
    TimeSetValue t;
    t.year = Digits(line, 4);
    t.month = Digits(line + 5, 2);
    t.day = Digits(line + 8, 2);
    t.hour = Digits(line + 11, 2);
    t.minute = Digits(line + 14, 2);
    if (t.year < kClockFirstYear || t.year > kClockLastYear) return 3;
    if (t.month < 1 || t.month > 12) return 4;
    if (t.day < 1 || t.day > DaysIn(t.year, t.month)) return 5;
    if (t.hour > 23) return 6;
    if (t.minute > 59) return 7;
    *out = t;
    return 0;
}

int SetBoardClock(const TimeSetValue& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%04d", t.month, t.day, t.hour, t.minute,
                  t.year);
    const int date_rc = BoardRun({"date", text});
    if (date_rc != 0) {
        std::printf("Kavri : Error :: date %s failed [%d]; the clock was not set\n", text, date_rc);
        return -1;
    }
    const int hw_rc = BoardRun({"hwclock", "-w"});
    if (hw_rc != 0) {
        std::printf("Kavri : Error :: hwclock -w failed [%d]; the hardware clock was not set\n",
                    hw_rc);
        return -2;
    }
    return 0;
}

int ReadTimeSetFile(const char* path) {
    const std::string file = BoardPath(path != nullptr ? path : kTimeSetPath);
    FILE* f = OpenCardFile(path != nullptr ? path : kTimeSetPath);
    if (f == nullptr) {
        std::printf("TIMESET.INI can not open\n");
        return -1;
    }
    char line[64] = {};
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
    // The line as the console shows it: without its line end, control characters as "?".
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    TimeSetValue t;
    const int error = ParseTimeSetLine(line, &t);
    if (error != 0) {
        std::printf("TIMESET.INI format error[%d] %s\n", error, shown.c_str());
        return -2;
    }
    if (SetBoardClock(t) != 0) return -3;
    std::printf("Kavri : Clock set to %04d/%02d/%02d %02d:%02d from %s\n", t.year, t.month, t.day,
                t.hour, t.minute, path != nullptr ? path : kTimeSetPath);
    if (std::remove(file.c_str()) != 0) {
        std::printf("Kavri : Error :: %s could not be deleted [%s]\n",
                    path != nullptr ? path : kTimeSetPath, std::strerror(errno));
    }
    return 0;
}
