// The recorder's own files on the SD card (the index file, the version file) are opened only as
// plain files of the card: a link, a FIFO, a hard link or a folder a PC left in their place is
// refused at once, and neither it nor the file it leads to is changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <string>

#include "card_path.h"
#include "planted_entries.h"
#include "storage_test_support.h"

namespace {

class CardFilesTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        ::mkdir(Root("/mnt/mmc0_p2/DATA").c_str(), 0700);
    }
};

TEST_F(CardFilesTest, OnlyPlainFilesAreOpened) {
    const char* const kVersionCommand = "echo KAVRI_VERSION=02.02.01.03 > /mnt/mmc0_p1/KavriVer.ini ";
    const struct {
        const char* what;
        std::string board_path;
        std::function<int()> use;  // what the recorder does with the file; its result
        int result;
        bool writes;
    } uses[] = {
        {"index saved", IndexFilePath(), [] { return SaveIndexFile(IndexFilePath().c_str(), "END"); }, -1, true},
        {"index loaded", IndexFilePath(), [] { return LoadIndexFile(IndexFilePath().c_str()); }, -1, false},
        // Card preparation on a card without the viewer: the version file follows the unpacking.
        {"version file written", "/mnt/mmc0_p1/KavriVer.ini",
         [this, kVersionCommand] {
             GetSDCap(kRecordMount, &info_);
             GetFileList(kRecordMount, &info_, kVersionCommand);
             return 0;
         },
         0, true},
    };
    const std::string outside = Root("/outside.txt");
    for (const auto& u : uses) {
        for (Planted kind : AllPlanted()) {
            SCOPED_TRACE(std::string(u.what) + ", " + PlantedName(kind));
            DeleteAllIndex();
            IndexFileStr_t e{};
            std::snprintf(e.FileName, sizeof e.FileName, "FILE00001.ASF");
            ASSERT_NE(AddIndex(&e, 1), nullptr);
            const std::string path = Root(u.board_path);
            Plant(kind, path, outside);
            int result = 99;
            testing::internal::CaptureStdout();
            const bool returned = ReturnsWithoutWaiting([&] { result = u.use(); }, path);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(returned) << "waited on the FIFO";
            EXPECT_EQ(result, u.result) << out;
            EXPECT_TRUE(PlantedIntact(kind, path, outside)) << out;
            if (u.result < 0) {
                EXPECT_EQ(IndexNames(), std::vector<std::string>{"FILE00001.ASF"});
            }
        }
        // With nothing in its place, the file is written.
        if (u.writes) {
            RemoveTree(Root(u.board_path));
            u.use();
            EXPECT_FALSE(ReadFile(u.board_path).empty()) << u.what;
        }
    }
}

// The opening itself: what may be opened, and how.
TEST_F(CardFilesTest, PlainFileOpenedAsAsked) {
    WriteFile("/mnt/mmc0_p2/DATA/plain", "old contents");
    int fd = CardOpenFile("/mnt/mmc0_p2/DATA/plain", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(ReadFile("/mnt/mmc0_p2/DATA/plain"), "new");
    fd = CardOpenFile("/mnt/mmc0_p2/DATA/fresh", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(CardOpenFile("/mnt/mmc0_p2/DATA/missing", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
