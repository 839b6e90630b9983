// The host channel's setters on the live values, and its receive side with the channel off.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>

#include "app_state.h"
#include "dr_hostcmd.h"
#include "main_loop.h"
#include "param_ini.h"

namespace {

// Each test gets a fresh control record whose pCodecCfg points at cc_, and app_ is installed as
// the running app, so the free setters reach cc_ through that app and the tests read the setters'
// results straight from cc_.
class SetterTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = std::make_unique<dr_common_t>();
        // Value-initialised first, so the fields not set below (bps, fps, gop, h_bps, tran_gopsec
        // and others) start each test at zero.
        cc_ = codec_config_t{};
        // gopsec 2 and enc_fps 15 are the base of the GOP arithmetic: in the range test, rate 150
        // tenths with GOP 2 gives gop 2 × 15 = 30.
        cc_.gopsec = 2;
        cc_.enc_fps = 15.0f;
        cc_.h_fps = 30;
        cc_.h_gopsec = 1;
        cc_.m_fps = 20;
        cc_.m_gopsec = 1;
        cc_.l_fps = 10;
        cc_.l_bps = 512;
        cc_.l_gopsec = 1;
        cc_.tran_fps = 15;
        record_->pCodecCfg = &cc_;
        app_.drc = record_.get();
        // Cleared again in TearDown, so nothing after this test reaches an app that goes away with
        // the fixture.
        mainunit::SetRunningApp(&app_);
    }
    void TearDown() override { mainunit::SetRunningApp(nullptr); }

    // Owned here; app_.drc only borrows it, and one test sets that pointer to null to take the
    // record away.
    std::unique_ptr<dr_common_t> record_;
    codec_config_t cc_;
    mainunit::App app_;
};

// Rates are given in tenths: 75 gives enc_fps 7.5 and gop 2 × 7.5 = 15. GOP 3 then gives 22.5,
// truncated to 22, while fps is expected at 30.
TEST_F(SetterTest, FrameRateInTenthsAndTheGopFollowing) {
    EXPECT_EQ(SetVideoFrameRate(75), 0);
    EXPECT_FLOAT_EQ(cc_.enc_fps, 7.5f);
    EXPECT_FLOAT_EQ(cc_.fps, 30.0f);
    EXPECT_EQ(cc_.fpsx10, 75);
    EXPECT_EQ(cc_.gop, 15u);  // whole part of 2 s x 7.5
    EXPECT_EQ(SetVideoGOP(3), 0);
    EXPECT_EQ(cc_.gop, 22u);  // 22.5
    // A refused rate leaves both the rate and the GOP derived from it as they were.
    EXPECT_EQ(SetVideoFrameRate(0), -1);
    EXPECT_FLOAT_EQ(cc_.enc_fps, 7.5f);
    EXPECT_EQ(cc_.gop, 22u);
    EXPECT_EQ(SetVideoGOP(-1), -1);  // would wrap to a GOP without key pictures
    EXPECT_EQ(cc_.gopsec, 3u);
}

// Rows run in order on one record, so each row sees what the rows before it left. A refused
// recording mode writes 0 rather than keeping 2. Most refused rates and bit rates write a fixed
// value, such as bps 2048 or tran_fps 10, while a refused low bit rate keeps 512.
TEST_F(SetterTest, RefusedValuesAndTheirDefaults) {
    struct Case {
        int (*set)(int);
        int param;
        int result;
        // A pointer to member picks which int32_t field of codec_config_t the row checks, so one
        // loop covers every setter.
        int32_t codec_config_t::*field;
        int32_t value;
    };
    const Case cases[] = {
        {SetRecordingMode, 2, 0, &codec_config_t::recmode, 2},
        {SetRecordingMode, 3, -1, &codec_config_t::recmode, 0},
        {SetVideoBitRate, 0, -1, &codec_config_t::bps, 2048},
        {SetVideoBitRate, 777, 0, &codec_config_t::bps, 777},
        {SetRecordingTime, -1, -1, &codec_config_t::rectime, 60},
        {SetRecordingTime, 30, 0, &codec_config_t::rectime, 30},
        {SetVideoFrameRateH, 0, -1, &codec_config_t::h_fps, 30},
        {SetVideoBitRateH, -3, -1, &codec_config_t::h_bps, 2048},
        {SetVideoFrameRateM, 0, -1, &codec_config_t::m_fps, 20},
        {SetVideoBitRateM, 0, -1, &codec_config_t::m_bps, 1024},
        {SetVideoFrameRateL, 0, -1, &codec_config_t::l_fps, 10},
        {SetVideoBitRateL, 0, -1, &codec_config_t::l_bps, 512},  // unchanged
        {SetVideoBitRateL, 300, 0, &codec_config_t::l_bps, 300},
        {SetVideoFrameRate3, 0, -1, &codec_config_t::tran_fps, 10},
        {SetVideoBitRate3, 0, -1, &codec_config_t::tran_bps, 256},
        {SetVideoFlipMode, 1, 0, &codec_config_t::flipmode, 1},
        {SetVideoMirrorMode, 1, 0, &codec_config_t::mirrormode, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        EXPECT_EQ(c.set(c.param), c.result);
        EXPECT_EQ(cc_.*c.field, c.value);
    }
    EXPECT_EQ(cc_.tran_gop, 10u);  // the export's frame rate sets its GOP as well
    // 0 is accepted although a file length below 5 is refused, because it switches recmode to 1
    // instead of setting a length.
    EXPECT_EQ(SetRecordingTime(0), 0);
    EXPECT_EQ(cc_.recmode, 1);  // continuous
}

// Each quality set's GOP is its GOP seconds times its frame rate: high 2 × 30 = 60, then 2 × 15 =
// 30 after the rate changes, middle 3 × 20 = 60, export 2 × 12 = 24.
TEST_F(SetterTest, QualitySetGops) {
    EXPECT_EQ(SetVideoGOPH(2), 0);
    EXPECT_EQ(cc_.h_gop, 60u);
    EXPECT_EQ(SetVideoFrameRateH(15), 0);
    EXPECT_EQ(cc_.h_gop, 30u);
    EXPECT_EQ(SetVideoGOPM(3), 0);
    EXPECT_EQ(cc_.m_gop, 60u);
    EXPECT_EQ(SetVideoGOPL(-2), -1);
    EXPECT_EQ(SetVideoFrameRate3(12), 0);
    EXPECT_EQ(cc_.tran_gop, 12u);
    EXPECT_EQ(SetVideoGOP3(2), 0);
    EXPECT_EQ(cc_.tran_gop, 24u);
}

// The first argument of SetID picks the slot: 72 to 75 map to id1 to id4, and 76 is refused. Each
// ID is written to the control record and to the settings record. The OSD setters return 1 on
// these calls; 9 is stored as 1.
TEST_F(SetterTest, IdentityAndSettingsCopies) {
    EXPECT_EQ(SetID(72, -5), 0);
    EXPECT_EQ(record_->id1, -5);
    EXPECT_EQ(app_.settings.eepd.id1, -5);
    EXPECT_EQ(SetID(75, 2000000000), 0);
    EXPECT_EQ(app_.settings.eepd.id4, 2000000000);
    EXPECT_EQ(SetID(76, 1), -1);
    EXPECT_EQ(SetMonitorOSD(9), 1);
    EXPECT_EQ(record_->mon_osd.load(), 1);
    EXPECT_EQ(SetRecordOSD(0), 1);
    EXPECT_EQ(record_->rec_osd.load(), 0);
    // The stop timer's range is 1..90, so both 91 and 0 are refused.
    EXPECT_EQ(SetRecStopTime(91), -1);
    EXPECT_EQ(SetRecStopTime(0), -1);
    EXPECT_EQ(SetRecStopTime(90), 0);
    EXPECT_EQ(app_.settings.eepd.rec_stop, 90);
    EXPECT_EQ(SetPowerResetTimer(-1), -1);
    // The record was zero-initialised, so 0 shows that the refused -1 left the timer unchanged.
    EXPECT_EQ(record_->PowerRstTimer.load(), 0);
}

// Every setter of a value the settings file has a key for keeps to that key's range: both
// limits are taken; the values just past them, and the far ends of the parameter, are refused
// with -1 and change nothing, except where a value below has its own meaning (0 or less: a
// default, or continuous recording).
TEST_F(SetterTest, EverySetterKeepsToItsSettingsRange) {
    struct Row {
        const char* name;
        int (*set)(int);
        long (*get)();
        int min;
        int max;
        std::optional<long> below;  // what min - 1 leaves; none: unchanged
        std::optional<long> above;  // what max + 1 leaves; none: unchanged
        std::optional<long> negative;  // what the most negative value leaves; none: unchanged
    };
// Each macro makes a captureless lambda, which converts to long (*)(). It reads through
// ControlRecord(), the record the setters themselves reach, rather than through cc_.
#define CC(f) [] { return static_cast<long>(mainunit::ControlRecord()->pCodecCfg->f); }
#define DRC(f) [] { return static_cast<long>(mainunit::ControlRecord()->f); }
    const Row rows[] = {
        {"recording mode", SetRecordingMode, CC(recmode), 0, 2, 0, 0, 0},
        {"frame rate (tenths)", SetVideoFrameRate, CC(fpsx10), 10, 300, {}, {}, {}},
        {"bit rate", SetVideoBitRate, CC(bps), 128, 2048, {}, {}, 2048},
        {"GOP", SetVideoGOP, CC(gopsec), 1, 60, {}, {}, {}},
        {"file length", SetRecordingTime, CC(rectime), 5, 300, {}, {}, 60},
        {"flip", SetVideoFlipMode, CC(flipmode), 0, 1, {}, {}, {}},
        {"mirror", SetVideoMirrorMode, CC(mirrormode), 0, 1, {}, {}, {}},
        {"high frame rate", SetVideoFrameRateH, CC(h_fps), 1, 30, 30, {}, 30},
        {"high bit rate", SetVideoBitRateH, CC(h_bps), 128, 2048, {}, {}, 2048},
        {"high GOP", SetVideoGOPH, CC(h_gopsec), 1, 60, {}, {}, {}},
        {"middle frame rate", SetVideoFrameRateM, CC(m_fps), 1, 30, 20, {}, 20},
        {"middle bit rate", SetVideoBitRateM, CC(m_bps), 128, 2048, {}, {}, 1024},
        {"middle GOP", SetVideoGOPM, CC(m_gopsec), 1, 60, {}, {}, {}},
        {"low frame rate", SetVideoFrameRateL, CC(l_fps), 1, 30, 10, {}, 10},
        {"low bit rate", SetVideoBitRateL, CC(l_bps), 128, 2048, {}, {}, {}},
        {"low GOP", SetVideoGOPL, CC(l_gopsec), 1, 60, {}, {}, {}},
        {"export frame rate", SetVideoFrameRate3, CC(tran_fps), 1, 30, 10, {}, 10},
        {"export bit rate", SetVideoBitRate3, CC(tran_bps), 128, 2048, {}, {}, 256},
        {"export GOP", SetVideoGOP3, CC(tran_gopsec), 1, 60, {}, {}, {}},
        {"automatic recording", SetAutoRecMode, DRC(auto_rec), 0, 1, {}, {}, {}},
        {"event protection", SetProtectEV, DRC(protect_ev), 0, 1, {}, {}, {}},
        {"recording stop timer", SetRecStopTime, DRC(rec_stop), 1, 90, {}, {}, {}},
        {"power-off delay", SetPowerOffDelay, DRC(PowerOffDelay), 0, 255, 0, {}, 0},
        {"power reset timer", SetPowerResetTimer, DRC(PowerRstTimer), 0, 255, 0, {}, 0},
    };
#undef CC
#undef DRC
    // The past values are checked after resetting to min, so an empty optional means min is still
    // there. For the bit rate row, 127 leaves 128, and INT_MIN writes 2048.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.set(r.max), 0);
        EXPECT_EQ(r.get(), r.max);
        EXPECT_EQ(r.set(r.min), 0);
        EXPECT_EQ(r.get(), r.min);
        EXPECT_EQ(r.set(r.min - 1), -1);
        EXPECT_EQ(r.get(), r.below.value_or(r.min));
        // The ends of int are tried along with max + 1. The negative column applies only to
        // INT_MIN; max + 1 and INT_MAX share the above column.
        for (int past : {r.max + 1, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(past);
            ASSERT_EQ(r.set(r.min), 0);
            EXPECT_EQ(r.set(past), -1);
            const std::optional<long> left = past == INT_MIN ? r.negative : r.above;
            EXPECT_EQ(r.get(), left.value_or(r.min));
        }
    }
    // A frame rate refused leaves the GOP as it was: no product of a huge rate is ever formed.
    ASSERT_EQ(SetVideoFrameRate(150), 0);
    ASSERT_EQ(SetVideoGOP(2), 0);
    EXPECT_EQ(SetVideoFrameRate(INT_MAX), -1);
    EXPECT_EQ(SetVideoGOP(255), -1);
    EXPECT_FLOAT_EQ(cc_.enc_fps, 15.0f);
    EXPECT_EQ(cc_.gop, 30u);
}

// The settings the host commands set directly keep to their keys' ranges as well.
TEST_F(SetterTest, HostCommandSettingsKeepToTheirRanges) {
    struct Row {
        int cmd;
        long (*live)();
        long (*stored)();
        int min;
        int max;
    };
// Expands to two lambdas, filling both the live and stored columns of a row: one reads the control
// record, the other the live settings record.
#define PAIR(f, e)                                                  \
    [] { return static_cast<long>(mainunit::ControlRecord()->f); }, \
        [] { return static_cast<long>(mainunit::TheApp().settings.eepd.e); }
    const Row rows[] = {
        {78, PAIR(SysConfig, sys_config), 0, 255},
        {80, PAIR(max_log_size, max_log_size), 0, 65535},
        {81, PAIR(gps_enable, gps_enable), 0, 1},
        {83, PAIR(gsens_enable, gss_enable), 0, 1},
        {84, PAIR(GSensorEventThreshold, gss_threshold), 0, 255},
        {85, PAIR(GSensorEventEnable, gss_eventenable), 0, 1},
        {86, PAIR(MotionDetectEnable, motion_detect_enable), 0, 1},
        {87, PAIR(MotionDetectThreshold, motion_detect_threshold), INT_MIN + 1, INT_MAX},
        {88, PAIR(MotionDetectMode, motion_detect_mode), 0, 255},
        {89, PAIR(MotionDetectEventEnable, motion_detect_eventenable), 0, 1},
        {91, PAIR(MobileFileFormat, mobile_file_fmt), 0, 1},
    };
#undef PAIR
    mainunit::App& app = app_;
    // The commands run with the loop in IDLE.
    record_->AppState = STATE_IDLE;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cmd);
        mainunit::ExecuteHostCommand(r.cmd, r.max, app);
        EXPECT_EQ(r.live(), r.max);
        EXPECT_EQ(r.stored(), r.max);
        mainunit::ExecuteHostCommand(r.cmd, r.min, app);
        EXPECT_EQ(r.live(), r.min);
        EXPECT_EQ(r.stored(), r.min);
        // Widened to int64_t so that min - 1 and max + 1 cannot overflow. The check below skips
        // any bound outside int, so for command 87 only INT_MIN is tried.
        for (int64_t past : {static_cast<int64_t>(r.min) - 1, static_cast<int64_t>(r.max) + 1}) {
            if (past < INT_MIN || past > INT_MAX) continue;
            SCOPED_TRACE(past);
            mainunit::ExecuteHostCommand(r.cmd, static_cast<int>(past), app);
            // A refused value leaves both copies at min, the last value accepted.
            EXPECT_EQ(r.live(), r.min);
            EXPECT_EQ(r.stored(), r.min);
        }
    }
}

// Each command that sets one setting announces itself and stores the value in the control
// record and in the live settings record, in the width of each.
TEST_F(SetterTest, HostCommandSettingsAnnounceAndStoreTheirValue) {
    struct Row {
        int cmd;
        int param;
        const char* message;
        long (*live)();
        long (*stored)();
        long live_value;
        long stored_value;
    };
#define PAIR(f, e)                                                  \
    [] { return static_cast<long>(mainunit::ControlRecord()->f); }, \
        [] { return static_cast<long>(mainunit::TheApp().settings.eepd.e); }
    // Values are stored in the width of each field: 0x1FE keeps its low byte 0xFE, and -9 becomes
    // 256 - 9 = 247. For the date mode, 300 stays 300 live but is stored as 300 - 256 = 44; mode
    // 0x103 becomes 3. The refused rows come after the accepted ones, so "nothing changes" means
    // 77 and 1 remain.
    const Row rows[] = {
        {76, 0x1FE, "Kavri : Set Timezone [510]\n", PAIR(timezone, timezone), 0xFE, 0xFE},
        {76, -9, "Kavri : Set Timezone [-9]\n", PAIR(timezone, timezone), 247, 247},
        {77, 300, "Kavri : Set Date Mode\n", PAIR(date_mode, date_mode), 300, 44},
        {78, 200, "Kavri : Set Sys Config\n", PAIR(SysConfig, sys_config), 200, 200},
        {79, 0x103, "Kavri : Set Mode\n", PAIR(mode, mode), 3, 3},
        {80, 40000, "Kavri : Set Max Log Size\n", PAIR(max_log_size, max_log_size), 40000, 40000},
        {81, 1, "Kavri : Set GPS 1\n", PAIR(gps_enable, gps_enable), 1, 1},
        {83, 1, "Kavri : Set GSS 1\n", PAIR(gsens_enable, gss_enable), 1, 1},
        {84, 77, "Kavri : Set G Sensor Event Threshold 77\n", PAIR(GSensorEventThreshold, gss_threshold), 77, 77},
        {85, 1, "Kavri : Set G Sensor Event Enable 1\n", PAIR(GSensorEventEnable, gss_eventenable), 1, 1},
        {86, 1, "Kavri : Set Motion Detect Enable 1\n", PAIR(MotionDetectEnable, motion_detect_enable), 1, 1},
        {87, -70000, "Kavri : Set Motion Detect Threshold -70000\n",
         PAIR(MotionDetectThreshold, motion_detect_threshold), -70000, -70000},
        {88, 201, "Kavri : Set Motion Detect Mode 201\n", PAIR(MotionDetectMode, motion_detect_mode), 201, 201},
        {89, 1, "Kavri : Set Motion Detect Event Enable 1\n",
         PAIR(MotionDetectEventEnable, motion_detect_eventenable), 1, 1},
        {91, 1, "Kavri : Set Multiplex file type 1\n", PAIR(MobileFileFormat, mobile_file_fmt), 1, 1},
        // Refused: the announcement, then the refusal; nothing changes.
        {84, 256, "Kavri : Set G Sensor Event Threshold 256\n"
                  "Kavri : Error :: GSS_THRESHOLD 256 refused: out of range [0..255]\n",
         PAIR(GSensorEventThreshold, gss_threshold), 77, 77},
        {91, -1, "Kavri : Set Multiplex file type -1\n"
                 "Kavri : Error :: MOBILE_FMT -1 refused: out of range [0..1]\n",
         PAIR(MobileFileFormat, mobile_file_fmt), 1, 1},
    };
#undef PAIR
    record_->AppState = STATE_IDLE;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        ::testing::internal::CaptureStdout();
        mainunit::ExecuteHostCommand(r.cmd, r.param, app_);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.message);
        EXPECT_EQ(r.live(), r.live_value);
        EXPECT_EQ(r.stored(), r.stored_value);
    }
}

// The setters that keep a setting in both records.
TEST_F(SetterTest, SettersStoreInBothRecords) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetAutoRecMode(1), 0);
    EXPECT_EQ(SetProtectEV(1), 0);
    EXPECT_EQ(SetRecStopTime(45), 0);
    // The ID setters print nothing: five calls, but only three lines are expected.
    EXPECT_EQ(SetID(73, -7), 0);
    EXPECT_EQ(SetID(74, INT_MIN), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Kavri : Set Auto Record : OFF\n"
              "Kavri : Set Event File Protection : OFF\n"
              "Kavri : Set Recording Stop Timer : 45 [min]\n");
    EXPECT_EQ(record_->auto_rec.load(), 1);
    EXPECT_EQ(app_.settings.eepd.auto_rec, 1);
    EXPECT_EQ(record_->protect_ev.load(), 1);
    EXPECT_EQ(app_.settings.eepd.protect_ev, 1);
    EXPECT_EQ(record_->rec_stop.load(), 45);
    EXPECT_EQ(app_.settings.eepd.rec_stop, 45);
    EXPECT_EQ(record_->id2, -7);
    EXPECT_EQ(app_.settings.eepd.id2, -7);
    EXPECT_EQ(record_->id3, INT_MIN);
    EXPECT_EQ(app_.settings.eepd.id3, INT_MIN);
}

// With the record taken away, both the codec setters and the record setters return -1.
TEST_F(SetterTest, WithoutARecordEverySetterRefuses) {
    app_.drc = nullptr;
    EXPECT_EQ(SetVideoFrameRate(75), -1);
    EXPECT_EQ(SetVideoBitRateL(100), -1);
    EXPECT_EQ(SetID(72, 1), -1);
    EXPECT_EQ(SetMonitorOSD(1), -1);
}

// With kNoHostQueue for both queue ids, the receive side returns 0 and writes neither output; the
// preset 7s show that nothing was touched.
TEST(HostChannel, OffWithoutQueueIds) {
    int cmd = 7;
    int param = 7;
    EXPECT_EQ(GetHostCommand(kNoHostQueue, kNoHostQueue, &cmd, &param), 0);
    EXPECT_EQ(cmd, 7);
    EXPECT_EQ(param, 7);
}

}  // namespace
