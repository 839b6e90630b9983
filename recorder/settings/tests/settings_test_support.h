// A simulated board with a settings EEPROM for the settings tests, and an offset table of the
// stored record written down independently of the record's declaration.
#ifndef KAVRI_CTL_SETTINGS_TEST_SUPPORT_H
#define KAVRI_CTL_SETTINGS_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "board_root_fixture.h"
#include "dr_common.h"
#include "param_ini.h"

// Calls the settings code made to the camera selection, and the capture format word.
extern std::vector<int> g_camera_calls;

// The stored record's fields: byte offset, size, signedness.
struct StoredField {
    const char* name;
    int offset;
    int size;
    bool is_signed;
};
extern const std::vector<StoredField> kStoredFields;
// Byte ranges of the record that no field covers (padding and reserved areas).
extern const std::vector<std::pair<int, int>> kUnnamedRanges;  // [first, last]

// The value of a field decoded from a little-endian image.
int64_t Stored(const std::vector<uint8_t>& image, const std::string& name);
int64_t Stored(const Eep_data& record, const std::string& name);

class SettingsTest : public BoardRootTest {
public:
    // An image whose byte i is a pattern of i, with a valid version word.
    static std::vector<uint8_t> PatternImage();

protected:
    void SetUp() override;
    void TearDown() override;

    // The EEPROM image (1024 bytes: four blocks).
    std::vector<uint8_t> Image() const;
    void SetImage(const std::vector<uint8_t>& image);
    void SetFaults(const std::string& text);
    std::vector<std::string> Journal() const;
    void ClearJournal();
    // Journal lines beginning with `kind` ("write", "read", ...).
    std::vector<std::string> JournalOf(const std::string& kind) const;
    void WriteSetupIni(const std::string& content);

    // The settings under test (a fresh object for every test) and the live values.
    Settings settings_;
    dr_common_t* drc_ = nullptr;
    codec_config_t* cc_ = nullptr;
};

#endif
