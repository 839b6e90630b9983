/*
 * Gives the settings tests a simulated board whose settings EEPROM starts as a known byte pattern,
 * and a way to read stored fields from raw bytes. SetUp writes the pattern image and the
 * write-protect file, allocates the live value structs and empties the camera-call record and the
 * journal. TearDown closes the EEPROM, frees the structs and resets the time scale. `Stored`
 * decodes a field by name through `kStoredFields`, from either an image or an in-memory record.
 * `Journal` and `JournalOf` read the line journal kept beside the device image.
 */
#include "settings_test_support.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "board_clock.h"
#include "board_i2c.h"
#include "eeprom_lib.h"

// Cleared in each SetUp; every call the settings make through `set_camera_mode` appends its mode
// here.
std::vector<int> g_camera_calls;

namespace {

// Run control's camera selection, as the settings see it.
int RecordCameraMode(int cammode) {
    g_camera_calls.push_back(cammode);
    return 1;
}

}  // namespace

// Written from the record's table of offsets, not from the declaration.
const std::vector<StoredField> kStoredFields = {
    {"vrate", 0, 2, false},          {"vemode", 2, 1, false},         {"frate", 3, 1, false},
    {"duration", 4, 2, false},       {"gopn", 6, 1, false},           {"cammode", 7, 1, false},
    {"vsize", 8, 1, false},          {"vin_std", 9, 1, false},        {"vout_std", 10, 1, false},
    {"mon_osd", 11, 1, false},       {"rec_osd", 12, 1, false},       {"auto_rec", 13, 1, false},
    {"protect_ev", 14, 1, false},    {"rec_stop", 15, 1, false},      {"id1", 16, 8, true},
    {"id2", 24, 8, true},            {"id3", 32, 8, true},            {"id4", 40, 8, true},
    {"timezone", 48, 1, false},      {"date_mode", 49, 1, false},     {"ext_unit1", 50, 1, false},
    {"ext_unit2", 51, 1, false},     {"ext_unit3", 52, 1, false},     {"ext_unit4", 53, 1, false},
    {"ext_unit5", 54, 1, false},     {"ext_input", 55, 1, false},     {"ext_in_chat", 56, 1, false},
    {"ext_in_logic", 57, 1, false},  {"ext_in_mode", 58, 1, false},   {"ext_out_logic", 59, 1, false},
    {"ext_out_pulse", 60, 1, false}, {"uart_baud", 61, 1, false},     {"uart_parity", 62, 1, false},
    {"uart_data", 63, 1, false},     {"uart_stop", 64, 1, false},     {"uart_flow", 65, 1, false},
    {"pwr_off_delay", 66, 1, false}, {"pwr_rst_timer", 67, 1, false}, {"flip", 68, 1, false},
    {"mirror", 69, 1, false},        {"vrate_h", 70, 2, false},       {"frate_h", 72, 1, false},
    {"gopn_h", 73, 1, false},        {"vrate_m", 74, 2, false},       {"frate_m", 76, 1, false},
    {"gopn_m", 77, 1, false},        {"vrate_l", 78, 2, false},       {"frate_l", 80, 1, false},
    {"gopn_l", 81, 1, false},        {"vrate_3gp", 82, 2, false},     {"frate_3gp", 84, 1, false},
    {"gopn_3gp", 85, 1, false},      {"gps_enable", 86, 1, false},    {"audio_mute", 87, 1, false},
    {"gss_enable", 88, 1, false},    {"gss_threshold", 92, 4, true},  {"gss_eventenable", 96, 1, false},
    {"mobile_file_fmt", 97, 1, false},           {"motion_detect_enable", 98, 1, false},
    {"motion_detect_threshold", 100, 4, true},   {"motion_detect_mode", 104, 1, false},
    {"motion_detect_eventenable", 105, 1, false},
    {"gss_offset_x", 106, 1, true},  {"gss_offset_y", 107, 1, true},  {"gss_offset_z", 108, 1, true},
    {"system_version", 264, 4, false}, {"kernel_version", 268, 4, false},
    {"rootfs_version", 272, 4, false}, {"app_version", 276, 4, false},
    {"mode", 280, 1, false},         {"max_log_size", 282, 2, false}, {"sys_config", 284, 1, false},
};

// Inclusive pairs: {89, 91} is the three bytes between gss_enable at 88 and gss_threshold at 92.
const std::vector<std::pair<int, int>> kUnnamedRanges = {
    {89, 91}, {99, 99}, {109, 260}, {261, 263}, {281, 281}, {285, 520}, {521, 527},
};

namespace {

// Finds the field by a linear search on its name, then builds the value little-endian. It reads
// from the highest byte down, so bytes {0x34, 0x12} give 0x1234. An unknown name fails the test
// but returns 0, so the caller goes on.
int64_t Decode(const uint8_t* bytes, const std::string& name) {
    for (const StoredField& f : kStoredFields) {
        if (name != f.name) continue;
        uint64_t v = 0;
        for (int i = f.size - 1; i >= 0; --i) v = (v << 8) | bytes[f.offset + i];
        // The size below 8 keeps the shift by `size * 8` under 64. For a signed 1-byte 0xFE, bit 7
        // is set and the upper bits fill with ones, giving -2.
        if (f.is_signed && f.size < 8 && (v >> (f.size * 8 - 1)) != 0) {
            v |= ~uint64_t{0} << (f.size * 8);
        }
        return static_cast<int64_t>(v);
    }
    ADD_FAILURE() << "no stored field " << name;
    return 0;
}

}  // namespace

int64_t Stored(const std::vector<uint8_t>& image, const std::string& name) {
    return Decode(image.data(), name);
}

// Copies the record into bytes so that its in-memory layout is read with the same offsets as an
// image.
int64_t Stored(const Eep_data& record, const std::string& name) {
    uint8_t bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    return Decode(bytes, name);
}

void SettingsTest::SetUp() {
    BoardRootTest::SetUp();
    // TearDown sets the scale back to 0.
    BoardSetTimeScale(1000);
    SetImage(PatternImage());
    // The two-byte length keeps the trailing NUL, so the file holds '1' then a zero byte.
    WriteFile(kEepromWriteProtect, std::string("1\0", 2));
    drc_ = new dr_common_t{};
    cc_ = new codec_config_t{};
    settings_.VideoMode = -1;
    settings_.set_camera_mode = RecordCameraMode;
    g_camera_calls.clear();
    ClearJournal();
}

void SettingsTest::TearDown() {
    // The EEPROM is closed before the structs it was used with are freed.
    eeprom_close();
    delete drc_;
    delete cc_;
    BoardSetTimeScale(0);
    BoardRootTest::TearDown();
}

std::vector<uint8_t> SettingsTest::Image() const {
    const std::string s = ReadFile(kEepromDevice);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void SettingsTest::SetImage(const std::vector<uint8_t>& image) {
    WriteFile(kEepromDevice, std::string(image.begin(), image.end()));
}

std::vector<uint8_t> SettingsTest::PatternImage() {
    std::vector<uint8_t> image(1024);
    // Truncated to a byte: byte 0 is 3 and byte 40 is 283 mod 256 = 27. Because 7 is odd, the
    // pattern repeats only every 256 bytes and neighbouring bytes always differ.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t version[] = {0x03, 0x01, 0x02, 0x02};
    // Bytes 276..279 are app_version; decoded little-endian they give 0x02020103.
    std::memcpy(&image[276], version, 4);
    return image;
}

void SettingsTest::SetFaults(const std::string& text) {
    WriteFile(std::string(kEepromDevice) + ".faults", text);
}

std::vector<std::string> SettingsTest::Journal() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(std::string(kEepromDevice) + ".journal"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void SettingsTest::ClearJournal() {
    WriteFile(std::string(kEepromDevice) + ".journal", "");
}

std::vector<std::string> SettingsTest::JournalOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const std::string& line : Journal()) {
        // Matches the kind followed by a space, so "write" takes "write ..." lines but not "writes
        // ..." ones. A line shorter than that prefix never matches.
        if (line.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(line);
    }
    return out;
}

void SettingsTest::WriteSetupIni(const std::string& content) {
    WriteFile(kSetupIniPath, content);
}
