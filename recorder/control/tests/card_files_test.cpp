// The card files the control unit opens itself: the recording measured before it is played or
// previewed from the file list, and the version file start-up writes into the card's root. Each
// is reached as a plain file of the card, never through a link, a FIFO or a second name.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app_state.h"
#include "board_root_fixture.h"
#include "dr_record.h"
#include "dr_runctl.h"
#include "kavri_app.h"
#include "planted_entries.h"

namespace {

class CardFilesTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        record_ = std::make_unique<dr_common_t>();
        app_.drc = record_.get();
        std::snprintf(sdcinfo_.path_name, sizeof sdcinfo_.path_name, "/mnt/mmc0_p1");
        record_->sdinfo = &sdcinfo_;
        mainunit::SetRunningApp(&app_);
        MakeDirs(Root("/mnt/mmc0_p1/DATA/01"));
    }
    void TearDown() override {
        mainunit::SetRunningApp(nullptr);
        BoardRootTest::TearDown();
    }

    std::unique_ptr<dr_common_t> record_;
    SDC_Info_t sdcinfo_{};
    mainunit::App app_;
};

TEST_F(CardFilesTest, OnlyAPlainRecordingIsMeasured) {
    const std::string path = Root("/mnt/mmc0_p1/DATA/01/FILE01234.ASF");
    WriteFile("/mnt/mmc0_p1/DATA/01/FILE01234.ASF", std::string(200000, 'x'));
    EXPECT_EQ(CheckFileSize("FILE01234.ASF"), 200000);
    const std::string outside = Root("/outside.txt");
    for (Planted kind : AllPlanted()) {
        SCOPED_TRACE(PlantedName(kind));
        Plant(kind, path, outside);
        int size = -1;
        EXPECT_TRUE(ReturnsWithoutWaiting([&] { size = CheckFileSize("FILE01234.ASF"); }, path));
        EXPECT_EQ(size, 0);
        EXPECT_TRUE(PlantedIntact(kind, path, outside));
    }
}

TEST_F(CardFilesTest, VersionFileWrittenOnlyAsPlainFile) {
    const std::string path = Root("/mnt/mmc0_p1/KavriVer.ini");
    WriteFile("/mnt/mmc0_p1/KavriVer.ini", "KAVRI_VERSION=01.00.00.00 and more than that\n");
    WriteVersionFile("/mnt/mmc0_p1");
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/KavriVer.ini"), "KAVRI_VERSION=02.02.01.03\n");
    const std::string outside = Root("/outside.txt");
    for (Planted kind : AllPlanted()) {
        SCOPED_TRACE(PlantedName(kind));
        Plant(kind, path, outside);
        testing::internal::CaptureStdout();
        const bool returned = ReturnsWithoutWaiting([] { WriteVersionFile("/mnt/mmc0_p1"); }, path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(returned) << "waited on the FIFO";
        EXPECT_TRUE(PlantedIntact(kind, path, outside)) << out;
    }
    RemoveTree(path);
    WriteVersionFile("/mnt/mmc0_p1");
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/KavriVer.ini"), "KAVRI_VERSION=02.02.01.03\n");
}

}  // namespace
