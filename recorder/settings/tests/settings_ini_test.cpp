// The settings file: key lookup, the key table with its limits and save rules, ReadINIFile and
// the derived codec configuration.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include "eep_fields.h"
#include "eeprom_lib.h"
#include "settings_test_support.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using IniTest = SettingsTest;

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

struct LookupCase {
    const char* name;
    std::string content;
    const char* key;
    int result;
    std::string value;
    const char* message;  // printed, or null
};

TEST_F(IniTest, LookupTable) {
    const std::string long_line = "X=" + std::string(600, 'a');
    const std::string long_value(150, 'v');
    std::string many_comments;
    for (int i = 0; i < 2500; ++i) many_comments += ";comment line " + std::to_string(i) + "\r\n";
    const LookupCase cases[] = {
        {"LF", "[Monitor]\nA=1\nKEY=42\n", "KEY", 2, "42", nullptr},
        {"CR LF", "[Monitor]\r\nKEY=42\r\nB=2\r\n", "KEY", 2, "42", nullptr},
        {"key case and section case", "[monitor]\nkey=VGA\n", "KEY", 3, "VGA", nullptr},
        {"blanks and tabs around key and value", "[Monitor]\n \tKEY \t= \t1  \t\n", "KEY", 1, "1", nullptr},
        {"last line without line end", "[Monitor]\nKEY=12", "KEY", 2, "12", nullptr},
        {"text before the section brackets", "\xEF\xBB\xBF[Monitor]\nKEY=1\n", "KEY", 1, "1", nullptr},
        {"first match wins", "[Monitor]\nKEY=1\nKEY=2\n", "KEY", 1, "1", nullptr},
        {"value keeps inner blanks and equals", "[Monitor]\nKEY= a b=c \n", "KEY", 5, "a b=c", nullptr},
        {"comment and blank lines", "[Monitor]\n\n;KEY=1\n\nKEY=2\n", "KEY", 1, "2", nullptr},
        {"empty value", "[Monitor]\nKEY=\n", "KEY", 0, "", nullptr},
        {"missing key", "[Monitor]\nOTHER=1\n", "KEY", 0, "dflt", nullptr},
        {"no section", "KEY=1\n", "KEY", 0, "dflt", nullptr},
        {"wrong section", "[Other]\nKEY=1\n", "KEY", 0, "dflt", nullptr},
        {"blank inside the brackets", "[ Monitor ]\nKEY=1\n", "KEY", 0, "dflt", nullptr},
        {"wrong section before", "[Other]\nKEY=1\n[Monitor]\nKEY=2\n", "KEY", 1, "2", nullptr},
        {"key in the next section", "[Monitor]\nA=1\n[Other]\nKEY=1\n", "KEY", 0, "dflt", nullptr},
        {"line without equals is reported and skipped", "[Monitor]\nnonsense\nKEY=3\n", "KEY", 1, "3",
         "GetPrivateProfileString: Error value = Null /nonsense/\n"},
        {"blank line of spaces", "[Monitor]\n   \nKEY=3\n", "KEY", 1, "3",
         "GetPrivateProfileString: Error value = Null /   /\n"},
        {"overlong line is reported and skipped", "[Monitor]\n" + long_line + "\nKEY=4\n", "KEY", 1, "4",
         "GetPrivateProfileString: Error line too long /X=aaaa"},
        {"overlong last line", "[Monitor]\nKEY=5\n" + long_line, "KEY", 1, "5", nullptr},
        {"line of 499 characters", "[Monitor]\nKEY=" + std::string(495, '7') + "\r\n", "KEY", 99,
         std::string(99, '7'), nullptr},
        {"line of 500 characters", "[Monitor]\nKEY=" + std::string(496, '7') + "\r\nKEY=1\n", "KEY", 1,
         "1", "GetPrivateProfileString: Error line too long"},
        {"long value cut to the buffer", "[Monitor]\nKEY=" + long_value + "\n", "KEY", 99,
         std::string(99, 'v'), nullptr},
        {"file far longer than any buffer", "[Monitor]\r\n" + many_comments + "KEY=9\r\n", "KEY", 1, "9",
         nullptr},
        {"carriage return only", "[Monitor]\rKEY=1\r", "KEY", 0, "dflt", nullptr},
        {"no line at all", "", "KEY", 0, "dflt", nullptr},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSetupIni(c.content);
        char buf[100];
        std::memset(buf, 'Z', sizeof buf);
        CaptureStdout();
        EXPECT_EQ(GetPrivateProfileString("Monitor", c.key, "dflt", buf, sizeof buf, kSetupIniPath), c.result);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(std::string(buf), c.value);
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(out, c.message)) << out.substr(0, 200);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(IniTest, LookupArguments) {
    WriteSetupIni("[Monitor]\nKEY=123456\n");
    char small[4];
    CaptureStdout();
    EXPECT_EQ(GetPrivateProfileString("Monitor", "KEY", "", small, sizeof small, kSetupIniPath), 3);
    EXPECT_STREQ(small, "123");
    char buf[100];
    EXPECT_EQ(GetPrivateProfileString("Monitor", "KEY", "d", buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(GetPrivateProfileString("Monitor", "KEY", "d", buf, sizeof buf, "/mnt/mmc0_p1/none.ini"), -1);
    EXPECT_EQ(GetPrivateProfileString("Monitor", nullptr, "d", buf, sizeof buf, kSetupIniPath), 0);
    EXPECT_STREQ(buf, "d");
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "GetPrivateProfileString: Missing parameters"));
    EXPECT_TRUE(Contains(out, "GetPrivateProfileString: Error opening file for read"));
    EXPECT_TRUE(Contains(out, "GetPrivateProfileString: Error key = NULL\n"));

    char trimmed[502];
    EXPECT_STREQ(trim(" \t\nab c\t \n", trimmed, sizeof trimmed), "ab c");
    EXPECT_STREQ(trim("\r1\r", trimmed, sizeof trimmed), "\r1\r");
    const std::string huge(100000, 'q');
    EXPECT_EQ(std::strlen(trim(huge.c_str(), trimmed, sizeof trimmed)), 501u);
}

struct KeyCase {
    const char* key;
    const char* value;
    bool accepted;
    int64_t stored;  // when accepted
};

// Every key at its limits and beyond.
const KeyCase kKeyCases[] = {
    {"VIDEO_BITRATE", "128", true, 128},     {"VIDEO_BITRATE", "2048", true, 2048},
    {"VIDEO_BITRATE", "4096", false, 0},     {"VIDEO_BITRATE", "0128", false, 0},
    {"VIDEO_CTRL", "1", true, 1},            {"VIDEO_CTRL", "2", false, 0},
    {"VIDEO_FRATE", "1", true, 1},           {"VIDEO_FRATE", "30", true, 30},
    {"VIDEO_FRATE", "31", false, 0},         {"VIDEO_FRATE", "3", false, 0},
    {"REC_DURATION", "5", true, 5},          {"REC_DURATION", "300", true, 300},
    {"REC_DURATION", "45", false, 0},        {"REC_DURATION", "600", false, 0},
    {"GOP_NUM", "60", true, 60},             {"GOP_NUM", "2", false, 0},
    {"CAM_MODE", "0", true, 0},              {"CAM_MODE", "4", true, 4},
    {"CAM_MODE", "5", false, 0},             {"VIDEO_SIZE", "CIF", true, 1},
    {"VIDEO_SIZE", "VGA", true, 0},          {"VIDEO_SIZE", "vga", false, 0},
    {"VIN_STD", "PAL", true, 1},             {"VIN_STD", "pal", false, 0},
    {"VOUT_STD", "NTSC", true, 0},           {"VOUT_STD", "SECAM", false, 0},
    {"MON_OSD", "1", true, 1},               {"MON_OSD", "2", false, 0},
    {"REC_OSD", "0", true, 0},               {"REC_OSD", "-1", false, 0},
    {"AUTO_REC", "1", true, 1},              {"AUTO_REC", "on", false, 0},
    {"PROTECT_EVFILE", "0", true, 0},        {"PROTECT_EVFILE", "2", false, 0},
    {"REC_STOP_TIMER", "90", true, 90},      {"REC_STOP_TIMER", "91", false, 0},
    {"REC_STOP_TIMER", "+5", true, 5},       {"REC_STOP_TIMER", "-1", false, 0},
    {"MAX_LOG_SIZE", "65535", true, 65535},  {"MAX_LOG_SIZE", "65536", false, 0},
    {"SYS_CONFIG", "255", true, 255},        {"SYS_CONFIG", "256", false, 0},
    {"PWROFF_DELAY", "255", true, 255},      {"PWROFF_DELAY", "256", false, 0},
    {"PWR_RST_TIMER", "0", true, 0},         {"PWR_RST_TIMER", "4294967296", false, 0},
    {"FLIP", "1", true, 1},                  {"FLIP", "-1", false, 0},
    {"FLIP", "abc", true, 0},                {"FLIP", "1x", true, 1},
    {"MIRROR", "1", true, 1},                {"MIRROR", "4294967295", false, 0},
    {"VIDEO_BITRATE_H", "1024", true, 1024}, {"VIDEO_BITRATE_H", "100", false, 0},
    {"VIDEO_FRATE_H", "25", true, 25},       {"GOP_NUM_H", "30", true, 30},
    {"VIDEO_BITRATE_M", "512", true, 512},   {"VIDEO_FRATE_M", "20", true, 20},
    {"GOP_NUM_M", "20", true, 20},           {"VIDEO_BITRATE_L", "256", true, 256},
    {"VIDEO_FRATE_L", "5", true, 5},         {"GOP_NUM_L", "10", true, 10},
    {"VIDEO_BITRATE_3GP", "128", true, 128}, {"VIDEO_BITRATE_3GP", "64", false, 0},
    {"VIDEO_FRATE_3GP", "15", true, 15},     {"GOP_NUM_3GP", "1", true, 1},
    {"GPS_ENABLE", "0", true, 0},            {"GPS_ENABLE", "2", false, 0},
    {"AUDIO_MUTE", "1", true, 1},            {"GSS_ENABLE", "0", true, 0},
    {"GSS_THRESHOLD", "255", true, 255},     {"GSS_THRESHOLD", "256", false, 0},
    {"GSS_EVENT_ENABLE", "0", true, 0},      {"GSS_EVENT_ENABLE", "2", false, 0},
    {"MOBILE_FMT", "1", true, 1},            {"MOBILE_FMT", "2", false, 0},
    {"MOD_ENABLE", "1", true, 1},            {"MOD_MODE", "255", true, 255},
    {"MOD_MODE", "256", false, 0},           {"MOD_EVENBL", "1", true, 1},
    {"MOD_THRES", "-2147483647", true, -2147483647LL},
    {"MOD_THRES", "2147483647", true, 2147483647LL},
    {"MOD_THRES", "99999999999", true, 2147483647LL},
    {"MOD_THRES", "-2147483648", false, 0},  {"MOD_THRES", "-99999999999", false, 0},
    {"GSS_OFFSETX", "-128", true, -128},     {"GSS_OFFSETX", "-129", false, 0},
    {"GSS_OFFSETY", "127", true, 127},       {"GSS_OFFSETY", "128", false, 0},
    {"GSS_OFFSETZ", "-1", true, -1},         {"GSS_OFFSETZ", "200", false, 0},
};

// The record field a key sets.
const std::map<std::string, std::string> kKeyField = {
    {"VIDEO_BITRATE", "vrate"}, {"VIDEO_CTRL", "vemode"}, {"VIDEO_FRATE", "frate"},
    {"REC_DURATION", "duration"}, {"GOP_NUM", "gopn"}, {"CAM_MODE", "cammode"},
    {"VIDEO_SIZE", "vsize"}, {"VIN_STD", "vin_std"}, {"VOUT_STD", "vout_std"},
    {"MON_OSD", "mon_osd"}, {"REC_OSD", "rec_osd"}, {"AUTO_REC", "auto_rec"},
    {"PROTECT_EVFILE", "protect_ev"}, {"REC_STOP_TIMER", "rec_stop"},
    {"MAX_LOG_SIZE", "max_log_size"}, {"SYS_CONFIG", "sys_config"},
    {"PWROFF_DELAY", "pwr_off_delay"}, {"PWR_RST_TIMER", "pwr_rst_timer"}, {"FLIP", "flip"},
    {"MIRROR", "mirror"}, {"VIDEO_BITRATE_H", "vrate_h"}, {"VIDEO_FRATE_H", "frate_h"},
    {"GOP_NUM_H", "gopn_h"}, {"VIDEO_BITRATE_M", "vrate_m"}, {"VIDEO_FRATE_M", "frate_m"},
    {"GOP_NUM_M", "gopn_m"}, {"VIDEO_BITRATE_L", "vrate_l"}, {"VIDEO_FRATE_L", "frate_l"},
    {"GOP_NUM_L", "gopn_l"}, {"VIDEO_BITRATE_3GP", "vrate_3gp"},
    {"VIDEO_FRATE_3GP", "frate_3gp"}, {"GOP_NUM_3GP", "gopn_3gp"},
    {"GPS_ENABLE", "gps_enable"}, {"AUDIO_MUTE", "audio_mute"}, {"GSS_ENABLE", "gss_enable"},
    {"GSS_THRESHOLD", "gss_threshold"}, {"GSS_EVENT_ENABLE", "gss_eventenable"},
    {"MOBILE_FMT", "mobile_file_fmt"}, {"MOD_ENABLE", "motion_detect_enable"},
    {"MOD_THRES", "motion_detect_threshold"}, {"MOD_MODE", "motion_detect_mode"},
    {"MOD_EVENBL", "motion_detect_eventenable"}, {"GSS_OFFSETX", "gss_offset_x"},
    {"GSS_OFFSETY", "gss_offset_y"}, {"GSS_OFFSETZ", "gss_offset_z"},
};

bool IsBitRateKey(const std::string& key) {
    return key.rfind("VIDEO_BITRATE", 0) == 0;
}

TEST_F(IniTest, EveryKeyAtItsLimits) {
    EXPECT_EQ(kKeyField.size(), 45u);
    for (const auto& kv : kKeyField) {
        bool covered = false;
        for (const KeyCase& c : kKeyCases) covered |= kv.first == c.key;
        EXPECT_TRUE(covered) << kv.first;
    }
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        SetImage(PatternImage());
        CaptureStdout();
        ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
        GetCapturedStdout();
        const Eep_data before = settings_.eepd;
        ClearJournal();
        WriteSetupIni(std::string("[Monitor]\r\n") + c.key + "=" + c.value + "\r\n");
        CaptureStdout();
        EXPECT_EQ(SetupIniChk(settings_, kSetupIniPath, &settings_.eepd), 1);
        const std::string out = GetCapturedStdout();

        const std::string field = kKeyField.at(c.key);
        const std::string message = std::string("Setup Ini data error ") + c.key +
                                    (IsBitRateKey(c.key) ? std::string(" ") + c.value : std::string()) + "\n";
        if (c.accepted) {
            EXPECT_EQ(Stored(settings_.eepd, field), c.stored);
            EXPECT_FALSE(Contains(out, "Setup Ini data error")) << out;
        } else {
            EXPECT_EQ(Stored(settings_.eepd, field), Stored(before, field));
            EXPECT_TRUE(Contains(out, message)) << out;
        }
        // Nothing but the key's field changes.
        for (const StoredField& f : kStoredFields) {
            if (f.name != field) {
                EXPECT_EQ(Stored(settings_.eepd, f.name), Stored(before, f.name)) << f.name;
            }
        }
        // The image holds the record when the key called for a save.
        const bool viewer_key = std::string(c.key) == "PROTECT_EVFILE" ||
                                std::string(c.key) == "GSS_THRESHOLD" ||
                                std::string(c.key) == "GSS_EVENT_ENABLE";
        const bool saved = !JournalOf("write").empty();
        EXPECT_EQ(saved, viewer_key ? c.accepted && Stored(before, field) != c.stored : true);
        if (saved) {
            EXPECT_EQ(Stored(Image(), field), Stored(settings_.eepd, field));
        }
    }
}

// The field table's key column names the same field for each key, and no other key.
TEST_F(IniTest, TheFieldTableNamesEachKeysField) {
    size_t keyed = 0;
    for (const EepField& f : EepFields()) {
        if (f.key == nullptr) continue;
        ++keyed;
        const auto it = kKeyField.find(f.key);
        ASSERT_NE(it, kKeyField.end()) << f.key;
        EXPECT_EQ(it->second, f.name) << f.key;
    }
    EXPECT_EQ(keyed, kKeyField.size());
    for (const auto& kv : kKeyField) {
        std::string lower = kv.first;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const EepField* field = FindEepFieldByKey(lower.c_str());
        ASSERT_NE(field, nullptr) << kv.first;
        EXPECT_EQ(field->name, kv.second);
    }
    EXPECT_EQ(FindEepFieldByKey("NO_SUCH_KEY"), nullptr);
}

// The PC viewer's file: "[Monitor]" and three keys, CR LF.
std::string ViewerFile(int protect, int threshold, int event_enable) {
    return "[Monitor]\r\nPROTECT_EVFILE=" + std::to_string(protect) + "\r\nGSS_THRESHOLD=" +
           std::to_string(threshold) + "\r\nGSS_EVENT_ENABLE=" + std::to_string(event_enable) + "\r\n";
}

struct SaveCase {
    const char* name;
    std::string file;
    bool saved;
};

TEST_F(IniTest, TheViewersKeysSaveOnlyWhenTheirValueChanges) {
    // The record holds protect_ev 1, gss_threshold 7, gss_eventenable 1.
    std::vector<uint8_t> image = PatternImage();
    image[14] = 1;
    image[92] = 7;
    image[93] = image[94] = image[95] = 0;
    image[96] = 1;
    const SaveCase cases[] = {
        {"unchanged", ViewerFile(1, 7, 1), false},
        {"protection changed", ViewerFile(0, 7, 1), true},
        {"threshold changed", ViewerFile(1, 8, 1), true},
        {"event enable changed", ViewerFile(1, 7, 0), true},
        {"invalid values", "[Monitor]\nPROTECT_EVFILE=5\nGSS_THRESHOLD=-7\nGSS_EVENT_ENABLE=3\n", false},
        {"G-sensor z offset unchanged", ViewerFile(1, 7, 1) + "GSS_OFFSETZ=" +
                                            std::to_string(static_cast<int8_t>(image[108])) + "\r\n", true},
        {"invalid other key", ViewerFile(1, 7, 1) + "REC_DURATION=45\r\n", true},
        {"empty value", ViewerFile(1, 7, 1) + "REC_DURATION=\r\n", false},
        {"no Monitor section", "[Other]\r\nREC_DURATION=60\r\n", false},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetImage(image);
        CaptureStdout();
        ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
        ClearJournal();
        WriteSetupIni(c.file);
        EXPECT_EQ(SetupIniChk(settings_, kSetupIniPath, &settings_.eepd), 1);
        GetCapturedStdout();
        EXPECT_EQ(!JournalOf("write").empty(), c.saved);
        // Only the three fields' bytes can differ from what was stored.
        const std::vector<uint8_t> after = Image();
        for (size_t i = 0; i < after.size(); ++i) {
            if (i == 14 || i == 92 || i == 96 || (i == 108 && c.saved)) continue;
            ASSERT_EQ(after[i], image[i]) << i;
        }
    }
    // The changed value is applied and stored.
    SetImage(image);
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    WriteSetupIni(ViewerFile(0, 12, 0));
    EXPECT_EQ(SetupIniChk(settings_, kSetupIniPath, &settings_.eepd), 1);
    GetCapturedStdout();
    EXPECT_EQ(settings_.eepd.protect_ev, 0);
    EXPECT_EQ(settings_.eepd.gss_threshold, 12);
    EXPECT_EQ(settings_.eepd.gss_eventenable, 0);
    EXPECT_EQ(Stored(Image(), "protect_ev"), 0);
    EXPECT_EQ(Stored(Image(), "gss_threshold"), 12);
    EXPECT_EQ(Stored(Image(), "gss_eventenable"), 0);
}

TEST_F(IniTest, AFailedSaveIsReportedAndTheValuesStayApplied) {
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    settings_.EepROM_OK = 1;
    SetFaults("fail_writes 4\n");
    WriteSetupIni("[Monitor]\nVIDEO_BITRATE=512\n");
    EXPECT_EQ(SetupIniChk(settings_, kSetupIniPath, &settings_.eepd), -2);
    EXPECT_EQ(settings_.eepd.vrate, 512);
    SetFaults("fail_writes 4\n");
    EXPECT_EQ(ReadINIFile(settings_, cc_, drc_), -2);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "eeprom write error -1\n"));
    EXPECT_EQ(cc_->bps, 512);
    EXPECT_EQ(Image(), PatternImage());
    EXPECT_EQ(SetupIniChk(settings_, "/mnt/mmc0_p1/missing.ini", &settings_.eepd), -1);
}

// A settings file over 64 KiB is a settings error, as a file that cannot be opened: nothing
// of it is applied; one of exactly 64 KiB is applied.
TEST_F(IniTest, AFileOverTheSizeLimitIsRefused) {
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    settings_.EepROM_OK = 1;
    GetCapturedStdout();
    const std::string head = "[Monitor]\r\nVIDEO_BITRATE=256\r\n";
    for (size_t size : {kSettingsFileMaxBytes, kSettingsFileMaxBytes + 1, size_t{30} << 20}) {
        SCOPED_TRACE(size);
        const bool applied = size <= kSettingsFileMaxBytes;
        std::string content = head;
        content.resize(size, ';');  // one long comment line after the key
        WriteSetupIni(content);
        settings_.eepd.vrate = 2048;
        cc_->bps = 2048;
        char buf[100];
        CaptureStdout();
        const int lookup = GetPrivateProfileString("Monitor", "VIDEO_BITRATE", "", buf, sizeof buf, kSetupIniPath);
        const int chk = SetupIniChk(settings_, kSetupIniPath, &settings_.eepd);
        const int read = ReadINIFile(settings_, cc_, drc_);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(lookup, applied ? 3 : -1);
        EXPECT_EQ(chk, applied ? 1 : -1);
        EXPECT_EQ(read, applied ? 0 : -1);
        EXPECT_EQ(settings_.eepd.vrate, applied ? 256 : 2048);
        EXPECT_EQ(cc_->bps, applied ? 256 : 2048);
        EXPECT_EQ(Contains(out, "Kavri : Error :: settings file /mnt/mmc0_p1/setup.ini is larger than 65536 bytes; not applied\n"),
                  !applied);
        EXPECT_EQ(Contains(out, "Error : Can't open INI file [/mnt/mmc0_p1/setup.ini]\n"), !applied);
    }
}

// Applying the file opens and reads it once, however many keys it holds.
TEST_F(IniTest, TheFileIsReadOnceForAllKeys) {
    std::string content = "[Monitor]\r\n";
    for (const char* key : {"VIDEO_BITRATE=512", "VIDEO_FRATE=15", "REC_DURATION=120", "GOP_NUM=10",
                            "MAX_LOG_SIZE=99", "GSS_OFFSETZ=-3"}) {
        content += std::string(key) + "\r\n";
    }
    WriteSetupIni(content);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes between the opens keep the kernel from folding repeated opens into one event.
    ASSERT_GE(inotify_add_watch(watch, Root(kSetupIniPath).c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    EXPECT_EQ(SetupIniChk(settings_, kSetupIniPath, &settings_.eepd), 1);
    GetCapturedStdout();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if ((e->mask & IN_OPEN) != 0) ++opens;
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(settings_.eepd.vrate, 512);
    EXPECT_EQ(settings_.eepd.duration, 120);
    EXPECT_EQ(settings_.eepd.max_log_size, 99);
    EXPECT_EQ(settings_.eepd.gss_offset_z, -3);
}

TEST_F(IniTest, FirstLoadWithoutAFileStillDerivesTheRecord) {
    std::vector<uint8_t> image = PatternImage();
    image[0] = 0x00;  // vrate 1024
    image[1] = 0x04;
    image[8] = 1;     // CIF
    SetImage(image);
    CaptureStdout();
    EXPECT_EQ(ReadINIFile(settings_, cc_, drc_), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "Load EEPROM\n"));
    EXPECT_TRUE(Contains(out, "Error : Can't open INI file [/mnt/mmc0_p1/setup.ini]\n"));
    EXPECT_EQ(settings_.EepROM_OK, 1);
    EXPECT_EQ(cc_->bps, 1024);
    EXPECT_EQ(cc_->width, 352u);
    EXPECT_EQ(cc_->height, 288u);
    EXPECT_EQ(drc_->VideoOnlyMode, 1);
    EXPECT_TRUE(JournalOf("write").empty());

    // Loaded once: a missing file now changes nothing.
    cc_->bps = 77;
    CaptureStdout();
    EXPECT_EQ(ReadINIFile(settings_, cc_, drc_), -1);
    GetCapturedStdout();
    EXPECT_EQ(cc_->bps, 77);
}

TEST_F(IniTest, FirstLoadAppliesTheFileOverTheRecord) {
    WriteSetupIni("[Monitor]\r\nVIDEO_BITRATE=256\r\nCAM_MODE=3\r\nVIDEO_SIZE=VGA\r\n");
    drc_->TargetHW = 1;
    CaptureStdout();
    EXPECT_EQ(ReadINIFile(settings_, cc_, drc_), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(settings_.EepROM_OK, 1);
    EXPECT_EQ(cc_->bps, 256);
    EXPECT_EQ(cc_->width, 640u);
    EXPECT_EQ(drc_->CAM_MODE, 3);
    EXPECT_EQ(g_camera_calls, std::vector<int>{3});
    EXPECT_TRUE(Contains(out, "Kavri : Camera 3 selected\n"));
    EXPECT_EQ(settings_.VideoMode, 0);
    EXPECT_EQ(Stored(Image(), "vrate"), 256);
    EXPECT_EQ(Stored(Image(), "cammode"), 3);
}

TEST_F(IniTest, AnUnreadableRecordTakesTheFallbackAndIsNeverStored) {
    SetFaults("fail_reads 100\n");
    WriteSetupIni("[Monitor]\nVIDEO_BITRATE=256\n");
    settings_.eepd.uart_stop = 0x42;
    CaptureStdout();
    EXPECT_EQ(ReadINIFile(settings_, cc_, drc_), 0);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "Error : Can't open EEPROM device for read\n"));
    EXPECT_TRUE(Contains(out, "Kavri : Use default parameters :: Please check EEPROM !!\n"));
    EXPECT_EQ(drc_->HW_Error, 1);
    EXPECT_EQ(settings_.EepROM_OK, 0);
    EXPECT_EQ(settings_.eepd.vrate, 2048);      // fallback, the file is not applied
    EXPECT_EQ(settings_.eepd.app_version, 0x4C00u);
    EXPECT_EQ(settings_.eepd.uart_stop, 0x42);  // no fallback value: kept
    EXPECT_EQ(cc_->bps, 0);                     // nothing derived

    // The version stamp then asks for a rebuild: it must not store the fallback record.
    SetFaults("");
    CaptureStdout();
    EXPECT_EQ(SetEepParam(settings_, &settings_.eepd, cc_, drc_), -1);
    out = GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "Kavri : Error Fail to update EEPROM [-1]\n"));
    EXPECT_EQ(Image(), PatternImage());

    // The driver is not left open: once the part answers, the next load works.
    CaptureStdout();
    EXPECT_EQ(ReadINIFile(settings_, cc_, drc_), 0);
    GetCapturedStdout();
    EXPECT_EQ(settings_.EepROM_OK, 1);
    EXPECT_EQ(cc_->bps, 256);
    EXPECT_EQ(Stored(Image(), "vrate"), 256);
}

TEST_F(IniTest, DerivedConfiguration) {
    Eep_data e;
    std::memset(&e, 0, sizeof e);
    e.vrate = 2048;
    e.frate = 15;
    e.gopn = 2;
    e.vsize = 0;
    e.duration = 120;
    e.cammode = 2;
    e.flip = 1;
    e.vrate_h = 1024;
    e.frate_h = 15;
    e.gopn_h = 2;
    e.frate_m = 10;
    e.gopn_m = 3;
    e.frate_l = 5;
    e.gopn_l = 4;
    e.vrate_3gp = 256;
    e.frate_3gp = 10;
    e.gopn_3gp = 2;
    e.sys_config = 3;
    e.pwr_rst_timer = 20;
    e.gss_enable = 1;
    e.gss_threshold = 9;
    e.gss_offset_z = -7;
    e.id2 = 5555;
    e.max_log_size = 300;
    e.audio_mute = 1;
    for (int vin_mode : {0, 1}) {
        SCOPED_TRACE(vin_mode);
        drc_->VIN_MODE = vin_mode;
        DeriveCodecConfig(&e, cc_, drc_);
        EXPECT_EQ(cc_->bps, 2048);
        EXPECT_EQ(cc_->gop, 30u);
        EXPECT_EQ(cc_->gopsec, 2u);
        EXPECT_EQ(cc_->fps, 30.0f);
        EXPECT_EQ(cc_->enc_fps, 15.0f);
        EXPECT_EQ(cc_->fpsx10, 150);
        EXPECT_EQ(cc_->width, 640u);
        EXPECT_EQ(cc_->height, 480u);
        EXPECT_EQ(cc_->mode, 2u);
        EXPECT_EQ(cc_->overlay, 1);
        EXPECT_STREQ(cc_->src_name, "./DR_TEST.264");
        EXPECT_STREQ(cc_->dst_name, "./DR_TEST.264");
        EXPECT_EQ(cc_->rectime, 120);
        EXPECT_EQ(cc_->cammode, 2);
        EXPECT_EQ(cc_->flipmode, 1);
        EXPECT_EQ(cc_->h_gop, 30u);
        EXPECT_EQ(cc_->h_bps, 1024);
        EXPECT_EQ(cc_->m_gop, 30u);
        EXPECT_EQ(cc_->l_gop, 20u);
        EXPECT_EQ(cc_->tran_gop, 10u);
        EXPECT_EQ(cc_->tran_gopsec, 2u);
        EXPECT_EQ(cc_->tran_bps, 256);
        EXPECT_EQ(drc_->VideoOnlyMode, 1);
        EXPECT_EQ(drc_->CAM_MODE, vin_mode ? 1 : 2);
        EXPECT_EQ(drc_->SysConfig, 3);
        EXPECT_EQ(drc_->PowerRstTimer, 20);
        EXPECT_EQ(drc_->GSensorEventThreshold, 9);
        EXPECT_EQ(drc_->gss_offset_z, -7);
        EXPECT_EQ(drc_->id2, 5555);
        EXPECT_EQ(drc_->max_log_size, 300);
        EXPECT_EQ(drc_->audio_mute, 1);
    }
    e.vsize = 1;
    DeriveCodecConfig(&e, cc_, drc_);
    EXPECT_EQ(cc_->width, 352u);
    EXPECT_EQ(cc_->height, 288u);
    EXPECT_EQ(cc_->vfmt, 1);
}

struct CameraCase {
    int vin_mode;
    int cam_mode;
    int target_hw;
    std::vector<int> calls;
    const char* message;
};

TEST_F(IniTest, CameraModeIsAppliedAndAnnounced) {
    const CameraCase cases[] = {
        {1, 3, 1, {1}, "Kavri : CMOS Camera is selected\n"},
        {0, 0, 1, {0}, "Kavri : 4 Camera mode selected\n"},
        {0, 4, 1, {4}, "Kavri : Camera 4 selected\n"},
        {0, 9, 1, {9}, "Kavri : Camera mode error [9]\n"},
        {0, 2, 0, {}, "Kavri : Camera 2 selected\n"},
    };
    for (const CameraCase& c : cases) {
        SCOPED_TRACE(c.message);
        g_camera_calls.clear();
        drc_->VIN_MODE = c.vin_mode;
        drc_->CAM_MODE = c.cam_mode;
        drc_->TargetHW = c.target_hw;
        CaptureStdout();
        ApplyCameraMode(settings_, drc_);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_EQ(g_camera_calls, c.calls);
    }
}

TEST_F(IniTest, ShowEepParamPrintsTheRecord) {
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    GetCapturedStdout();
    CaptureStdout();
    EXPECT_EQ(ShowEepParam(&settings_.eepd), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.rfind("\n######## Current EEPROM Setup param #######\n", 0), 0u);
    EXPECT_TRUE(Contains(out, "app_version      : 0x02020103\n"));
}

}  // namespace
