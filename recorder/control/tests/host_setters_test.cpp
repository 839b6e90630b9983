// The host channel's setters on the live values, and its receive side with the channel off.
#include <gtest/gtest.h>

#include <memory>

#include "app_state.h"
#include "dr_hostcmd.h"
#include "param_ini.h"

namespace {

class SetterTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = std::make_unique<dr_common_t>();
        cc_ = codec_config_t{};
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
        drc = record_.get();
    }
    void TearDown() override { drc = nullptr; }

    std::unique_ptr<dr_common_t> record_;
    codec_config_t cc_;
};

TEST_F(SetterTest, FrameRateInTenthsAndTheGopFollowing) {
    EXPECT_EQ(SetVideoFrameRate(75), 0);
    EXPECT_FLOAT_EQ(cc_.enc_fps, 7.5f);
    EXPECT_FLOAT_EQ(cc_.fps, 30.0f);
    EXPECT_EQ(cc_.fpsx10, 75);
    EXPECT_EQ(cc_.gop, 15u);  // whole part of 2 s x 7.5
    EXPECT_EQ(SetVideoGOP(3), 0);
    EXPECT_EQ(cc_.gop, 22u);  // 22.5
    EXPECT_EQ(SetVideoFrameRate(0), -1);
    EXPECT_FLOAT_EQ(cc_.enc_fps, 7.5f);
    EXPECT_EQ(cc_.gop, 22u);
    EXPECT_EQ(SetVideoGOP(-1), -1);  // would wrap to a GOP without key pictures
    EXPECT_EQ(cc_.gopsec, 3u);
}

TEST_F(SetterTest, RefusedValuesAndTheirDefaults) {
    struct Case {
        int (*set)(int);
        int param;
        int result;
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
    EXPECT_EQ(SetRecordingTime(0), 0);
    EXPECT_EQ(cc_.recmode, 1);  // continuous
}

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

TEST_F(SetterTest, IdentityAndSettingsCopies) {
    EXPECT_EQ(SetID(72, -5), 0);
    EXPECT_EQ(record_->id1, -5);
    EXPECT_EQ(eepd.id1, -5);
    EXPECT_EQ(SetID(75, 2000000000), 0);
    EXPECT_EQ(eepd.id4, 2000000000);
    EXPECT_EQ(SetID(76, 1), -1);
    EXPECT_EQ(SetMonitorOSD(9), 1);
    EXPECT_EQ(record_->mon_osd.load(), 1);
    EXPECT_EQ(SetRecordOSD(0), 1);
    EXPECT_EQ(record_->rec_osd.load(), 0);
    EXPECT_EQ(SetRecStopTime(91), -1);
    EXPECT_EQ(SetRecStopTime(0), -1);
    EXPECT_EQ(SetRecStopTime(90), 0);
    EXPECT_EQ(eepd.rec_stop, 90);
    EXPECT_EQ(SetPowerResetTimer(-1), -1);
    EXPECT_EQ(record_->PowerRstTimer.load(), 0);
}

TEST_F(SetterTest, WithoutARecordEverySetterRefuses) {
    drc = nullptr;
    EXPECT_EQ(SetVideoFrameRate(75), -1);
    EXPECT_EQ(SetVideoBitRateL(100), -1);
    EXPECT_EQ(SetID(72, 1), -1);
    EXPECT_EQ(SetMonitorOSD(1), -1);
}

TEST(HostChannel, OffWithoutQueueIds) {
    int cmd = 7;
    int param = 7;
    EXPECT_EQ(GetHostCommand(kNoHostQueue, kNoHostQueue, &cmd, &param), 0);
    EXPECT_EQ(cmd, 7);
    EXPECT_EQ(param, 7);
}

}  // namespace
