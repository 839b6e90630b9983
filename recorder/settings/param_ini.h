// Kavri's settings: the 528-byte settings record kept at address 0 of the EEPROM, the settings
// object that holds its live copy `eepd`, the load and save functions, the settings file
// "setup.ini" of the SD card that is applied over the record, and the derivation of the codec
// configuration and the settings copies of the control record.
//
// The settings object is the caller's (the main unit's App holds the running recorder's); the
// functions that use it take it as an argument, and those that work on the live values
// (SetEepParam, SetDefaultEepParam, ReadINIFile) take the codec configuration and the control
// record as well.
//
// Everything here runs on the main thread only; nothing is locked.
#ifndef KAVRI_PARAM_INI_H
#define KAVRI_PARAM_INI_H

#include <cstddef>
#include <cstdint>

#include "dr_common.h"

// The settings record, stored little-endian exactly as laid out here at EEPROM addresses
// 0..527. The padding and reserved bytes are members: they are stored and kept as the live copy
// holds them.
typedef struct Eepparam {
    uint16_t vrate;          //   0 video bit rate, kbit/s
    uint8_t vemode;          //   2 rate control
    uint8_t frate;           //   3 frame rate
    uint16_t duration;       //   4 seconds per recording file (0 = continuous)
    uint8_t gopn;            //   6 GOP length, s
    uint8_t cammode;         //   7 camera mode
    uint8_t vsize;           //   8 0 = 640x480, other = 352x288
    uint8_t vin_std;         //   9
    uint8_t vout_std;        //  10
    uint8_t mon_osd;         //  11
    uint8_t rec_osd;         //  12
    uint8_t auto_rec;        //  13
    uint8_t protect_ev;      //  14 0 = event recordings are never deleted
    uint8_t rec_stop;        //  15 minutes after ignition off
    int64_t id1;             //  16
    int64_t id2;             //  24
    int64_t id3;             //  32
    int64_t id4;             //  40
    uint8_t timezone;        //  48
    uint8_t date_mode;       //  49
    uint8_t ext_unit1;       //  50
    uint8_t ext_unit2;
    uint8_t ext_unit3;
    uint8_t ext_unit4;
    uint8_t ext_unit5;
    uint8_t ext_input;       //  55
    uint8_t ext_in_chat;     //  56
    uint8_t ext_in_logic;    //  57
    uint8_t ext_in_mode;     //  58
    uint8_t ext_out_logic;   //  59
    uint8_t ext_out_pulse;   //  60
    uint8_t uart_baud;       //  61
    uint8_t uart_parity;     //  62
    uint8_t uart_data;       //  63
    uint8_t uart_stop;       //  64
    uint8_t uart_flow;       //  65
    uint8_t pwr_off_delay;   //  66 units of 10 s
    uint8_t pwr_rst_timer;   //  67 s
    uint8_t flip;            //  68
    uint8_t mirror;          //  69
    uint16_t vrate_h;        //  70 high-quality set
    uint8_t frate_h;         //  72
    uint8_t gopn_h;          //  73
    uint16_t vrate_m;        //  74 middle set
    uint8_t frate_m;         //  76
    uint8_t gopn_m;          //  77
    uint16_t vrate_l;        //  78 low set
    uint8_t frate_l;         //  80
    uint8_t gopn_l;          //  81
    uint16_t vrate_3gp;      //  82 mobile export set
    uint8_t frate_3gp;       //  84
    uint8_t gopn_3gp;        //  85
    uint8_t gps_enable;      //  86
    uint8_t audio_mute;      //  87
    uint8_t gss_enable;      //  88
    uint8_t pad_89[3];       //  89
    int32_t gss_threshold;   //  92
    uint8_t gss_eventenable; //  96
    uint8_t mobile_file_fmt; //  97
    uint8_t motion_detect_enable;       //  98
    uint8_t pad_99;                     //  99
    int32_t motion_detect_threshold;    // 100
    uint8_t motion_detect_mode;         // 104
    uint8_t motion_detect_eventenable;  // 105
    int8_t gss_offset_x;     // 106
    int8_t gss_offset_y;     // 107
    int8_t gss_offset_z;     // 108
    uint8_t reserve1[152];   // 109
    uint8_t pad_261[3];      // 261
    uint32_t system_version; // 264
    uint32_t kernel_version; // 268
    uint32_t rootfs_version; // 272
    uint32_t app_version;    // 276 four numbers, most significant first
    uint8_t mode;            // 280
    uint8_t pad_281;         // 281
    uint16_t max_log_size;   // 282
    uint8_t sys_config;      // 284
    uint8_t reserve2[236];   // 285
    uint8_t pad_521[7];      // 521
} Eep_data, *lptEep_data;

constexpr size_t kEepRecordSize = 528;
static_assert(sizeof(Eep_data) == kEepRecordSize, "the settings record is 528 bytes");
static_assert(offsetof(Eep_data, id1) == 16 && offsetof(Eep_data, gss_threshold) == 92 &&
                  offsetof(Eep_data, motion_detect_threshold) == 100 &&
                  offsetof(Eep_data, reserve1) == 109 && offsetof(Eep_data, system_version) == 264 &&
                  offsetof(Eep_data, app_version) == 276 && offsetof(Eep_data, max_log_size) == 282 &&
                  offsetof(Eep_data, reserve2) == 285 && offsetof(Eep_data, pad_521) == 521,
              "settings record layout");

// The application version word stored in `app_version` (02.02.01.03), and the one the
// fallback values carry.
constexpr uint32_t kEepAppVersion = 0x02020103u;
constexpr uint32_t kEepFallbackAppVersion = 0x4C00u;

// EEPROM address of `audio_mute`, written on its own by the mute functions.
constexpr int kEepAudioMuteAddr = 87;

// The settings file on the card.
constexpr const char* kSetupIniPath = "/mnt/mmc0_p1/setup.ini";

// ---- The settings object ------------------------------------------------------------------

// What selects the camera (0 = four cameras, 1..4 = that camera): run control's SetCameraMode,
// installed at start-up. Without one the camera mode is only recorded and announced.
using CameraModeSetter = int (*)(int cammode);

struct Settings {
    // The live settings record.
    Eep_data eepd = {};
    // 1 once the record was loaded from the EEPROM or saved to it; 0 at start and after a
    // failed save.
    int EepROM_OK = 0;
    // The capture format last set (0 = 640 x 480); reset to 0 when the settings file is
    // applied.
    int VideoMode = 0;
    CameraModeSetter set_camera_mode = nullptr;
    // Set when the record could not be read from the EEPROM; until a later load succeeds the
    // live record may hold fallback values, and no record is written over the stored one.
    bool record_unread = false;
};

// ---- Record in the EEPROM -----------------------------------------------------------------

// Reads the 528-byte record from EEPROM address 0 into `eep`. 0; -1 when the driver cannot be
// opened; the driver's error when the read fails (`eep` is then left as it was). After a failed
// read no record is saved with these settings (save_eeprom_param refuses) until a later load
// succeeds.
int load_eeprom_param(Settings& settings, Eep_data* eep);
// Writes the 528-byte record at EEPROM address 0 with write protection released around it.
// 0; -1 when the driver cannot be opened or the record could not be read in this run; the
// driver's error when the write fails.
int save_eeprom_param(const Settings& settings, const Eep_data* eep);
// One byte at an EEPROM address. get: 0, -1 (driver not opened), the driver's error.
// put (verified, protection released around it): 0, -1 (driver not opened), 1 (write failed).
int get_eeprom_byte(int addr, uint8_t* data);
int put_eeprom_byte(int addr, uint8_t data);

// ---- Record from and to the live values ---------------------------------------------------

// Rebuilds `eep` (the live record settings.eepd, or another) from the live codec configuration
// `cc` and control record `drc` (the live copies the field table marks for the rebuild), stamps
// the version words and saves it. On success EepROM_OK = 1; on failure EepROM_OK = 0 and
// HW_Error = 1. Returns the save result; -1 without `cc` or `drc`.
int SetEepParam(Settings& settings, Eep_data* eep, codec_config_t* cc, dr_common_t* drc);
// Writes the default values into `eep` and into the live copies that follow them (as the field
// table marks them) and saves the record (results as SetEepParam).
int SetDefaultEepParam(Settings& settings, Eep_data* eep, codec_config_t* cc, dr_common_t* drc);
// Fills `eep` with the values used when the EEPROM cannot be read; the fields without a
// fallback value keep theirs. Prints nothing and touches no live copy.
void SetFallbackEepParam(Eep_data* eep);
// Prints every field of the record, in the field table's order and forms.
int ShowEepParam(const Eep_data* eep);

// Derives the codec configuration and the settings copies of the control record from `eep`
// (VideoOnlyMode = 1, count = 20 and the other fixed values included; CAM_MODE is 1 with a
// CMOS sensor). Camera selection is separate (ApplyCameraMode).
void DeriveCodecConfig(const Eep_data* eep, codec_config_t* cc, dr_common_t* drc);
// Applies and announces the camera mode of the control record: 1 with a CMOS sensor, else
// CAM_MODE; the settings' camera setter is called only when TargetHW is set.
void ApplyCameraMode(const Settings& settings, dr_common_t* drc);

// ---- Settings file ------------------------------------------------------------------------

// The settings file and the clock-setting file are files of the card's root. Each is read only
// as a plain file of the card: a link, a FIFO, a device, a folder or a file with a second name
// in its place is not followed, waited on or read, and reads as a file that cannot be opened.

// The largest settings file applied; a larger one is a settings error (as a file that cannot be
// opened), so that no card can hold the start-up with a huge file.
constexpr size_t kSettingsFileMaxBytes = 64 * 1024;

// Looks `key` up in `section` of the file `path` (a board path). The default is copied into
// `buf` first. Returns the length of the value found (the trimmed value, cut to bufsize - 1),
// 0 when the section or key is missing or the value is empty, -1 when `path` is null or the
// file cannot be opened or is larger than kSettingsFileMaxBytes.
int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            char* buf, int bufsize, const char* path);
// `text` without leading and trailing blanks, tabs and line feeds, copied into `out` (cut to
// out_size - 1 characters; null text: empty). Returns `out`.
char* trim(const char* text, char* out, size_t out_size);
// Applies every key of section "Monitor" of the file `path` to `eep` and saves the record when
// a key calls for it (save_eeprom_param with `settings`); the file is read once. 1 when applied
// (and saved if needed); -1 when the file cannot be opened or is larger than
// kSettingsFileMaxBytes (nothing is applied); -2 when applied but the save failed.
int SetupIniChk(const Settings& settings, const char* path, Eep_data* eep);
// The values the settings file accepts for the number key `key`, as one range: for a key with
// a list of numbers its smallest and its largest, for a number key its bounds. false for a key
// that is not in the table or whose values are words (VIDEO_SIZE, VIN_STD, VOUT_STD).
bool SettingsKeyRange(const char* key, long* min, long* max);
// Loads the live record settings.eepd when it was not loaded yet, applies the settings file
// over it and derives the live values into `cc` and `drc`. 0; -1 when the record was loaded
// before and the file cannot be opened, or without `cc` or `drc`; -2 when the file's values were
// applied but the record could not be saved.
int ReadINIFile(Settings& settings, codec_config_t* cc, dr_common_t* drc);

// ---- Clock-setting file ---------------------------------------------------------------------

// The clock-setting file the PC viewer leaves in the card's root: one line
// "YYYY/MM/DD hh:mm" (then CR LF).
constexpr const char* kTimeSetPath = "/mnt/mmc0_p1/TIMESET.INI";
// Years the board's date command takes (a 32-bit clock).
constexpr int kClockFirstYear = 1970;
constexpr int kClockLastYear = 2037;

struct TimeSetValue {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
};
// Reads the first line of the clock-setting file. 0 and `out` filled, or the number of the
// check that failed: 1 shorter than 16 characters, 2 not "dddd/dd/dd dd:dd", 3 year outside
// what the date command takes, 4 month, 5 day of that month (29 February only in leap years),
// 6 hour, 7 minute.
int ParseTimeSetLine(const char* line, TimeSetValue* out);
// Sets the system clock ("date MMDDhhmmYYYY", seconds 0) and then the hardware clock from it
// ("hwclock -w"), through the board's programs. 0; -1 when date failed (the clock was not
// set); -2 when hwclock failed. A failure is printed.
int SetBoardClock(const TimeSetValue& t);
// Applies the clock-setting file at the board path `path`: reads its first line, sets the
// clocks and deletes the file. 0 when applied; -1 when it cannot be opened ("TIMESET.INI can
// not open"); -2 for a line of another form ("TIMESET.INI format error[%d] %s"); -3 when the
// clock could not be set. Only an applied file is deleted.
int ReadTimeSetFile(const char* path = kTimeSetPath);

#endif
