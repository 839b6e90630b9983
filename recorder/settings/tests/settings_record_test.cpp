// The settings record as stored: its layout read back through an independent offset table, the
// default and fallback values, and the round trip through the live values.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "eep_fields.h"
#include "eeprom_lib.h"
#include "settings_test_support.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using RecordTest = SettingsTest;

// Every named field equals `changed` where listed and the pattern elsewhere; every unnamed
// byte equals the pattern.
void ExpectImage(const std::vector<uint8_t>& image, const std::map<std::string, int64_t>& changed) {
    const std::vector<uint8_t> pattern = SettingsTest::PatternImage();
    for (const StoredField& f : kStoredFields) {
        const auto it = changed.find(f.name);
        EXPECT_EQ(Stored(image, f.name), it != changed.end() ? it->second : Stored(pattern, f.name)) << f.name;
    }
    for (const auto& range : kUnnamedRanges) {
        for (int i = range.first; i <= range.second; ++i) ASSERT_EQ(image[static_cast<size_t>(i)], pattern[static_cast<size_t>(i)]) << i;
    }
    for (size_t i = 528; i < pattern.size(); ++i) ASSERT_EQ(image[i], pattern[i]) << i;
}

const std::map<std::string, int64_t> kDefaults = {
    {"vrate", 2048}, {"vemode", 0}, {"frate", 30}, {"duration", 60}, {"gopn", 1}, {"cammode", 0},
    {"vsize", 0}, {"vin_std", 0}, {"vout_std", 0}, {"mon_osd", 0}, {"rec_osd", 0},
    {"protect_ev", 1}, {"rec_stop", 0}, {"id1", 0}, {"id2", 0}, {"id3", 0}, {"id4", 0},
    {"timezone", 0}, {"date_mode", 0}, {"pwr_off_delay", 0}, {"pwr_rst_timer", 20}, {"flip", 0},
    {"mirror", 0}, {"vrate_h", 2048}, {"frate_h", 15}, {"gopn_h", 1}, {"vrate_m", 1024},
    {"frate_m", 15}, {"gopn_m", 1}, {"vrate_l", 512}, {"frate_l", 10}, {"gopn_l", 1},
    {"vrate_3gp", 256}, {"frate_3gp", 10}, {"gopn_3gp", 1}, {"gps_enable", 1}, {"audio_mute", 0},
    {"gss_enable", 1}, {"gss_threshold", 7}, {"gss_eventenable", 1},
    {"gss_offset_x", -5}, {"gss_offset_y", 0}, {"gss_offset_z", 12},  // the live offsets
    {"system_version", 0}, {"kernel_version", 0}, {"rootfs_version", 0},
    {"app_version", 0x02020103}, {"mode", 0}, {"max_log_size", 256}, {"sys_config", 1},
};

// The pattern image as the diagnostics print it.
const char kShownPattern[] = R"(
######## Current EEPROM Setup param #######
  vrate            : 2563
  vemode           : 17
  frate            : 24
  duration         : 9759
  gopn             : 45
  cammode          : 52
  vsize            : 59
  vin_std          : 66
  vout_std         : 73
  mon_osd          : 80
  rec_osd          : 87
  auto_rec         : 94
  protect_ev       : 101
  rec_stop         : 108
  id1              : -6584941536931120525
  id2              : -2533891857998826837
  id3              : 1444818751918828259
  id4              : 5495867327027683867
  timezone         : 83
  date_mode        : 90
  ext_unit1..5     : 97 104 111 118 125
  ext_input        : 132
  ext_in_chat      : 139
  ext_in_logic     : 146
  ext_in_mode      : 153
  ext_out_logic    : 160
  ext_out_pulse    : 167
  uart_baud        : 174
  uart_parity      : 181
  uart_data        : 188
  uart_stop        : 195
  uart_flow        : 202
  pwr_off_delay    : 209
  pwr_rst_timer    : 216
  flip             : 223
  mirror           : 230
  vrate_h          : 62701
  frate_h          : 251
  gopn_h           : 2
  vrate_m          : 4105
  frate_m          : 23
  gopn_m           : 30
  vrate_l          : 11301
  frate_l          : 51
  gopn_l           : 58
  vrate_3gp        : 18497
  frate_3gp        : 79
  gopn_3gp         : 86
  gps_enable       : 93
  audio_mute       : 100
  gss_enable       : 107
  gss_threshold    : -1667920249
  gss_eventenable  : 163
  mobile_file_fmt  : 170
  motion_detect_enable      : 177
  motion_detect_threshold   : -724711745
  motion_detect_mode        : 219
  motion_detect_eventenable : 226
  gss_offset_x/y/z : -23 -16 -9
  system_version   : 0x5049423b
  kernel_version   : 0x6c655e57
  rootfs_version   : 0x88817a73
  app_version      : 0x02020103
  mode             : 171
  max_log_size     : 49337
  sys_config       : 199
)";

TEST_F(RecordTest, DefaultsAreStoredAtTheirOffsetsAndTheRestIsKept) {
    for (int vin_mode : {0, 1}) {
        SCOPED_TRACE(vin_mode);
        SetImage(PatternImage());
        CaptureStdout();
        ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
        drc_->VIN_MODE = vin_mode;
        drc_->gss_offset_x = -5;
        drc_->gss_offset_z = 12;
        drc_->auto_rec = 1;
        drc_->protect_ev = 0;
        drc_->HW_Error = 0;
        EXPECT_EQ(SetDefaultEepParam(settings_, &settings_.eepd, cc_, drc_), 0);
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("Kavri : Save default EEPROM params ....\n"), std::string::npos);
        EXPECT_NE(out.find("Kavri : Save EEPROM done \n"), std::string::npos);

        std::map<std::string, int64_t> expected = kDefaults;
        expected["cammode"] = vin_mode;
        const std::vector<uint8_t> image = Image();
        ExpectImage(image, expected);
        EXPECT_EQ(image[276], 0x03);
        EXPECT_EQ(image[279], 0x02);
        EXPECT_EQ(settings_.EepROM_OK, 1);

        // The live copies take the defaults at once, except auto_rec and protect_ev.
        EXPECT_EQ(cc_->bps, 2048);
        EXPECT_EQ(cc_->enc_fps, 30.0f);
        EXPECT_EQ(cc_->rectime, 60);
        EXPECT_EQ(cc_->m_bps, 1024);
        EXPECT_EQ(cc_->tran_fps, 10);
        EXPECT_EQ(drc_->CAM_MODE, vin_mode);
        EXPECT_EQ(drc_->PowerRstTimer, 20);
        EXPECT_EQ(drc_->SysConfig, 1);
        EXPECT_EQ(drc_->GSensorEventThreshold, 7);
        EXPECT_EQ(drc_->max_log_size, 256);
        EXPECT_EQ(drc_->auto_rec, 1);
        EXPECT_EQ(drc_->protect_ev, 0);
    }
}

TEST_F(RecordTest, FallbackValuesLeaveTheFieldsWithoutOne) {
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    SetFallbackEepParam(&settings_.eepd);
    std::vector<uint8_t> image(1024);
    std::memcpy(image.data(), &settings_.eepd, sizeof settings_.eepd);
    const std::vector<uint8_t> pattern = PatternImage();
    std::copy(pattern.begin() + 528, pattern.end(), image.begin() + 528);
    std::map<std::string, int64_t> expected = kDefaults;
    for (const char* kept : {"uart_stop", "mobile_file_fmt", "motion_detect_enable",
                             "motion_detect_threshold", "motion_detect_mode",
                             "motion_detect_eventenable"}) {
        expected.erase(kept);
    }
    const std::map<std::string, int64_t> fallback = {
        {"auto_rec", 0}, {"ext_unit1", 1}, {"ext_unit2", 1}, {"ext_unit3", 1}, {"ext_unit4", 1},
        {"ext_unit5", 1}, {"ext_input", 1}, {"ext_in_chat", 10}, {"ext_in_logic", 0},
        {"ext_in_mode", 0}, {"ext_out_logic", 255}, {"ext_out_pulse", 255}, {"uart_baud", 1},
        {"uart_parity", 10}, {"uart_data", 7}, {"uart_flow", 0}, {"gss_offset_x", 10},
        {"gss_offset_y", 20}, {"gss_offset_z", 30}, {"app_version", 0x4C00},
    };
    for (const auto& kv : fallback) expected[kv.first] = kv.second;
    ExpectImage(image, expected);
}

// The field table that the settings code and the simulator use names every stored field, at
// the offset, size and signedness of the independent table, and reads and writes its bytes.
TEST_F(RecordTest, TheFieldTableMatchesTheStoredLayout) {
    ASSERT_EQ(kEepFieldCount, kStoredFields.size());
    const std::vector<uint8_t> pattern = PatternImage();
    for (size_t i = 0; i < kEepFieldCount; ++i) {
        const EepField& f = kEepFields[i];
        const StoredField& s = kStoredFields[i];
        SCOPED_TRACE(f.name);
        EXPECT_STREQ(f.name, s.name);
        EXPECT_EQ(f.offset, static_cast<size_t>(s.offset));
        EXPECT_EQ(f.size, static_cast<size_t>(s.size));
        EXPECT_EQ(f.is_signed, s.is_signed);
        EXPECT_EQ(FindEepField(f.name), &f);
        EXPECT_EQ(GetEepField(pattern.data(), f), Stored(pattern, f.name));
        // The ends of the range: the signed minimum and the unsigned maximum of its bytes.
        std::vector<uint8_t> image = pattern;
        SetEepField(image.data(), f, f.is_signed ? f.min : f.max);
        EXPECT_EQ(Stored(image, f.name), f.is_signed ? f.min : f.max);
        EXPECT_EQ(GetEepField(image.data(), f), Stored(image, f.name));
    }
    EXPECT_EQ(FindEepField("no_such_field"), nullptr);
}

TEST_F(RecordTest, ARecordRoundTripsThroughTheLiveValuesKeepingEveryOtherByte) {
    // A record whose every byte differs from its neighbours, derived into the live values and
    // rebuilt from them: only the version words change.
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    DeriveCodecConfig(&settings_.eepd, cc_, drc_);
    ASSERT_EQ(SetEepParam(settings_, &settings_.eepd, cc_, drc_), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Kavri : Write EEPROM....\n"), std::string::npos);
    EXPECT_NE(out.find("Kavri : Write EEPROM done \n"), std::string::npos);
    ExpectImage(Image(), {{"system_version", 0}, {"kernel_version", 0}, {"rootfs_version", 0},
                          {"app_version", 0x02020103}});
    EXPECT_EQ(settings_.EepROM_OK, 1);

    // And loading what was saved gives the same record again.
    Eep_data again;
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &again), 0);
    GetCapturedStdout();
    EXPECT_EQ(std::memcmp(&again, &settings_.eepd, sizeof again), 0);
}

TEST_F(RecordTest, RebuildTakesTheLiveValues) {
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    DeriveCodecConfig(&settings_.eepd, cc_, drc_);
    cc_->enc_fps = 12.7f;
    cc_->bps = 1024;
    cc_->tran_gopsec = 3;
    drc_->id3 = -1234567890123LL;
    drc_->gss_offset_y = -128;
    drc_->GSensorEventThreshold = 200;
    drc_->audio_mute = 1;  // stored on its own, never by the rebuild
    ASSERT_EQ(SetEepParam(settings_, &settings_.eepd, cc_, drc_), 0);
    GetCapturedStdout();
    const std::vector<uint8_t> image = Image();
    EXPECT_EQ(Stored(image, "frate"), 12);
    EXPECT_EQ(Stored(image, "vrate"), 1024);
    EXPECT_EQ(Stored(image, "gopn_3gp"), 3);
    EXPECT_EQ(Stored(image, "id3"), -1234567890123LL);
    EXPECT_EQ(Stored(image, "gss_offset_y"), -128);
    EXPECT_EQ(Stored(image, "gss_threshold"), 200);
    EXPECT_EQ(Stored(image, "audio_mute"), Stored(PatternImage(), "audio_mute"));
}

TEST_F(RecordTest, AFailedRebuildOrResetIsAHardwareError) {
    for (int reset : {0, 1}) {
        SCOPED_TRACE(reset);
        SetImage(PatternImage());
        settings_.EepROM_OK = 1;
        drc_->HW_Error = 0;
        SetFaults("fail_writes 4\n");
        CaptureStdout();
        const int rc = reset ? SetDefaultEepParam(settings_, &settings_.eepd, cc_, drc_)
                             : SetEepParam(settings_, &settings_.eepd, cc_, drc_);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(rc, EEPROM_ERR_IO);
        EXPECT_NE(out.find(reset ? "Kavri : Error Fail to save EEPROM [-1]\n"
                                 : "Kavri : Error Fail to update EEPROM [-1]\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(settings_.EepROM_OK, 0);
        EXPECT_EQ(drc_->HW_Error, 1);
        EXPECT_EQ(Image(), PatternImage());
    }
}

// Where each field's value lives while the recorder runs, written down from the record's table
// of live copies: which copies the derivation fills (derived), which the rebuild reads back
// (rebuilt) and which follow the defaults at once (reset).
struct LiveCopy {
    const char* field;
    int64_t (*live)(const codec_config_t&, const dr_common_t&);
    bool derived;
    bool rebuilt;
    bool reset;
};

#define CC(f) [](const codec_config_t& c, const dr_common_t&) { return static_cast<int64_t>(c.f); }
#define DRC(f) [](const codec_config_t&, const dr_common_t& d) { return static_cast<int64_t>(d.f); }
const LiveCopy kLiveCopies[] = {
    {"vrate", CC(bps), true, true, true},
    {"vemode", CC(vemode), true, true, true},
    {"frate", CC(enc_fps), true, true, true},
    {"duration", CC(rectime), true, true, true},
    {"gopn", CC(gopsec), true, true, true},
    {"cammode", DRC(CAM_MODE), true, true, true},
    {"cammode", CC(cammode), true, false, false},
    {"vsize", CC(vfmt), true, true, true},
    {"vin_std", DRC(vin_std), true, true, true},
    {"vout_std", DRC(vout_std), true, true, true},
    {"mon_osd", DRC(mon_osd), true, true, true},
    {"rec_osd", DRC(rec_osd), true, true, true},
    {"auto_rec", DRC(auto_rec), true, true, false},
    {"protect_ev", DRC(protect_ev), true, true, false},
    {"rec_stop", DRC(rec_stop), true, true, true},
    {"id1", DRC(id1), true, true, true},
    {"id2", DRC(id2), true, true, true},
    {"id3", DRC(id3), true, true, true},
    {"id4", DRC(id4), true, true, true},
    {"timezone", DRC(timezone), true, true, true},
    {"date_mode", DRC(date_mode), true, true, true},
    {"pwr_off_delay", DRC(PowerOffDelay), true, true, true},
    {"pwr_rst_timer", DRC(PowerRstTimer), true, true, true},
    {"flip", CC(flipmode), true, true, true},
    {"mirror", CC(mirrormode), true, true, true},
    {"vrate_h", CC(h_bps), true, true, true},
    {"frate_h", CC(h_fps), true, true, true},
    {"gopn_h", CC(h_gopsec), true, true, true},
    {"vrate_m", CC(m_bps), true, true, true},
    {"frate_m", CC(m_fps), true, true, true},
    {"gopn_m", CC(m_gopsec), true, true, true},
    {"vrate_l", CC(l_bps), true, true, true},
    {"frate_l", CC(l_fps), true, true, true},
    {"gopn_l", CC(l_gopsec), true, true, true},
    {"vrate_3gp", CC(tran_bps), true, true, true},
    {"frate_3gp", CC(tran_fps), true, true, true},
    {"gopn_3gp", CC(tran_gopsec), true, true, true},
    {"gps_enable", DRC(gps_enable), true, true, true},
    {"audio_mute", DRC(audio_mute), true, false, true},
    {"gss_enable", DRC(gsens_enable), true, true, true},
    {"gss_threshold", DRC(GSensorEventThreshold), true, true, true},
    {"gss_eventenable", DRC(GSensorEventEnable), true, true, true},
    {"mobile_file_fmt", DRC(MobileFileFormat), false, false, false},
    {"motion_detect_enable", DRC(MotionDetectEnable), false, false, false},
    {"motion_detect_threshold", DRC(MotionDetectThreshold), false, false, false},
    {"motion_detect_mode", DRC(MotionDetectMode), false, false, false},
    {"motion_detect_eventenable", DRC(MotionDetectEventEnable), false, false, false},
    {"gss_offset_x", DRC(gss_offset_x), true, true, true},  // the default is the live value
    {"gss_offset_y", DRC(gss_offset_y), true, true, true},
    {"gss_offset_z", DRC(gss_offset_z), true, true, true},
    {"mode", DRC(mode), true, true, true},
    {"max_log_size", DRC(max_log_size), true, true, true},
    {"sys_config", DRC(SysConfig), true, true, true},
};
#undef CC
#undef DRC

// Each field goes to its own live copy and comes back from it: with a record whose every field
// holds another value, a field dropped or sent to a neighbour's copy shows.
TEST_F(RecordTest, EveryFieldHasItsOwnLiveCopy) {
    drc_->VIN_MODE = 0;
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    GetCapturedStdout();
    const std::vector<uint8_t> pattern = PatternImage();
    // Live values that no field of the pattern holds, so that a copy left out shows as well.
    for (const LiveCopy& c : kLiveCopies) ASSERT_NE(c.live(*cc_, *drc_), Stored(pattern, c.field)) << c.field;
    DeriveCodecConfig(&settings_.eepd, cc_, drc_);
    for (const LiveCopy& c : kLiveCopies) {
        SCOPED_TRACE(c.field);
        if (c.derived) {
            EXPECT_EQ(c.live(*cc_, *drc_), Stored(pattern, c.field));
        } else {
            EXPECT_EQ(c.live(*cc_, *drc_), 0);
        }
    }

    // The rebuild over a record of other bytes takes every rebuilt field from its copy.
    Eep_data rebuilt;
    std::memset(&rebuilt, 0xA5, sizeof rebuilt);
    CaptureStdout();
    ASSERT_EQ(SetEepParam(settings_, &rebuilt, cc_, drc_), 0);
    GetCapturedStdout();
    std::map<std::string, bool> from_live;
    for (const LiveCopy& c : kLiveCopies) from_live[c.field] = from_live[c.field] || c.rebuilt;
    Eep_data filler;
    std::memset(&filler, 0xA5, sizeof filler);
    for (const StoredField& f : kStoredFields) {
        SCOPED_TRACE(f.name);
        const std::string name = f.name;
        if (name.find("_version") != std::string::npos) continue;  // stamped
        EXPECT_EQ(Stored(rebuilt, name), from_live[name] ? Stored(pattern, name) : Stored(filler, name));
    }

    // The defaults reach the copies that follow them; the others keep what they held.
    std::map<const LiveCopy*, int64_t> before;
    for (const LiveCopy& c : kLiveCopies) before[&c] = c.live(*cc_, *drc_);
    CaptureStdout();
    ASSERT_EQ(SetDefaultEepParam(settings_, &settings_.eepd, cc_, drc_), 0);
    GetCapturedStdout();
    const std::vector<uint8_t> image = Image();
    for (const LiveCopy& c : kLiveCopies) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.live(*cc_, *drc_), c.reset ? Stored(image, c.field) : before[&c]);
    }
}

// The record as the diagnostics print it: every field, in the record's order, byte for byte.
TEST_F(RecordTest, ShowEepParamPrintsEveryField) {
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    GetCapturedStdout();
    CaptureStdout();
    EXPECT_EQ(ShowEepParam(&settings_.eepd), 0);
    EXPECT_EQ(GetCapturedStdout(), kShownPattern);
}

}  // namespace
