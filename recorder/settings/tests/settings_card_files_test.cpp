// The card files the settings read, the settings file and the clock-setting file, are opened only
// as plain files of the card: a link, a FIFO, a second name of an outside file or a folder in
// their place reads as a file that cannot be opened, is never waited on, and neither it nor the
// file it leads to is changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "planted_entries.h"
#include "settings_test_support.h"

namespace {

using CardFilesTest = SettingsTest;

TEST_F(CardFilesTest, OnlyPlainFilesAreRead) {
    MakeDirs(Root("/mnt/mmc0_p1"));
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &settings_.eepd), 0);
    settings_.EepROM_OK = 1;
    testing::internal::GetCapturedStdout();
    const Eep_data before = settings_.eepd;
    const struct {
        const char* what;
        const char* board_path;
        std::function<int()> read;
        const char* message;  // what a file that cannot be opened prints
    } uses[] = {
        // Start-up with the fifth word 1 applies the file whether or not the card check passed.
        {"settings file applied", kSetupIniPath,
         [this] { return SetupIniChk(settings_, kSetupIniPath, &settings_.eepd); }, ""},
        {"settings file read after a card check", kSetupIniPath,
         [this] { return ReadINIFile(settings_, cc_, drc_); },
         "Error : Can't open INI file [/mnt/mmc0_p1/setup.ini]\n"},
        {"settings key looked up", kSetupIniPath,
         [] {
             char buf[16];
             return GetPrivateProfileString("Monitor", "KEY", "", buf, sizeof buf, kSetupIniPath);
         },
         "GetPrivateProfileString: Error opening file for read\n"},
        {"clock-setting file", kTimeSetPath, [] { return ReadTimeSetFile(kTimeSetPath); },
         "TIMESET.INI can not open\n"},
    };
    const std::string outside = Root("/outside.txt");
    for (const auto& u : uses) {
        for (Planted kind : AllPlanted()) {
            SCOPED_TRACE(std::string(u.what) + ", " + PlantedName(kind));
            const std::string path = Root(u.board_path);
            Plant(kind, path, outside);
            int result = 99;
            testing::internal::CaptureStdout();
            const bool returned = ReturnsWithoutWaiting([&] { result = u.read(); }, path);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(returned) << "waited on the FIFO";
            EXPECT_EQ(result, -1) << out;
            EXPECT_EQ(out, u.message);
            EXPECT_TRUE(PlantedIntact(kind, path, outside)) << out;
            EXPECT_EQ(std::memcmp(&settings_.eepd, &before, sizeof before), 0);
        }
        RemoveTree(Root(u.board_path));
    }
    EXPECT_TRUE(JournalOf("write").empty());
}

}  // namespace
