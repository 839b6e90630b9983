// The files the viewer writes for the recorder, read by the recorder's own readers: the settings
// file's three values are found by the recorder's key lookup and taken by its key check without
// a complaint, also when the viewer updated a file that holds other keys; the clock-setting
// file's line is taken by the recorder's clock-file check over the whole range of the picker.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "device_settings.h"
#include "param_ini.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class RecorderReadsTheViewersFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board_.isValid());
        card_ = board_.filePath("mnt/mmc0_p1");
        ASSERT_TRUE(QDir().mkpath(card_));
        setenv("KAVRI_BOARD_ROOT", board_.path().toLocal8Bit().constData(), 1);
    }
    void TearDown() override { unsetenv("KAVRI_BOARD_ROOT"); }

    std::string Lookup(const char* key) {
        char buf[64];
        EXPECT_GT(GetPrivateProfileString("Monitor", key, "", buf, sizeof buf, kSetupIniPath), 0) << key;
        return buf;
    }

    QTemporaryDir board_;
    QString card_;
};

TEST_F(RecorderReadsTheViewersFile, SliderThreeWithBothSwitchesOn) {
    QString error;
    ASSERT_EQ(WriteSetupIni(card_, GSensorSettings{true, 3, true}, &error), CardStatus::Ok) << error.toStdString();
    CaptureStdout();
    EXPECT_EQ(Lookup("PROTECT_EVFILE"), "1");
    EXPECT_EQ(Lookup("GSS_THRESHOLD"), "6");
    EXPECT_EQ(Lookup("GSS_EVENT_ENABLE"), "1");

    // The key check applies all three. The record differs, so it would be saved: this test has
    // no EEPROM, and the refused save is the only thing the recorder reports.
    Eep_data eep;
    std::memset(&eep, 0, sizeof eep);
    eep.gss_threshold = 9;
    const Settings settings;
    EXPECT_EQ(SetupIniChk(settings, kSetupIniPath, &eep), -2);
    const std::string first = GetCapturedStdout();
    EXPECT_EQ(first.find("Setup Ini data error"), std::string::npos) << first;
    EXPECT_EQ(first.find("GetPrivateProfileString"), std::string::npos) << first;
    EXPECT_EQ(eep.protect_ev, 1);
    EXPECT_EQ(eep.gss_threshold, 6);
    EXPECT_EQ(eep.gss_eventenable, 1);
    // With the record holding those values nothing needs saving: a clean pass.
    CaptureStdout();
    EXPECT_EQ(SetupIniChk(settings, kSetupIniPath, &eep), 1);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST_F(RecorderReadsTheViewersFile, AnUpdatedFileKeepsTheOtherKeysValid) {
    QFile f(card_ + "/setup.ini");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Monitor]\r\nREC_DURATION=60\r\ngss_threshold=7\r\nAUTO_REC=1\r\n");
    f.close();
    QString error;
    ASSERT_EQ(WriteSetupIni(card_, GSensorSettings{false, 0, false}, &error), CardStatus::Ok) << error.toStdString();
    CaptureStdout();
    Eep_data eep;
    std::memset(&eep, 0, sizeof eep);
    const Settings settings;
    EXPECT_EQ(SetupIniChk(settings, kSetupIniPath, &eep), -2);  // REC_DURATION always calls for a save
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("Setup Ini data error"), std::string::npos) << out;
    EXPECT_EQ(out.find("GetPrivateProfileString"), std::string::npos) << out;
    EXPECT_EQ(eep.duration, 60);
    EXPECT_EQ(eep.auto_rec, 1);
    EXPECT_EQ(eep.protect_ev, 0);
    EXPECT_EQ(eep.gss_threshold, 9);
    EXPECT_EQ(eep.gss_eventenable, 0);
}

TEST(RecorderReadsTheClockFile, EveryDateOfThePicker) {
    const struct {
        QDate date;
        QTime time;
    } cases[] = {
        {QDate(2025, 1, 31), QTime(23, 59)},
        {QDate(2001, 1, 1), QTime(0, 0)},
        {QDate(2037, 12, 31), QTime(23, 59)},
        {QDate(2024, 2, 29), QTime(12, 5)},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = TimesetBytes(c.date, c.time);
        SCOPED_TRACE(bytes.toStdString());
        ASSERT_EQ(bytes.size(), 18);
        TimeSetValue t;
        ASSERT_EQ(ParseTimeSetLine(bytes.constData(), &t), 0);
        EXPECT_EQ(t.year, c.date.year());
        EXPECT_EQ(t.month, c.date.month());
        EXPECT_EQ(t.day, c.date.day());
        EXPECT_EQ(t.hour, c.time.hour());
        EXPECT_EQ(t.minute, c.time.minute());
    }
}

}  // namespace
