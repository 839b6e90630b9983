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

// Renaming a file in its folder (what a deletion does to set a recording aside and back): only
// a plain file is renamed, never over another entry, never through a link, and not a file the
// card refuses to let go.
TEST_F(CardFilesTest, RenameInFolderChangesOnlyThePlainFile) {
    const std::string folder = "/mnt/mmc0_p1/DATA/01";
    const std::string outside = Root("/outside.txt");
    const struct {
        const char* what;
        std::function<void()> plant;  // what lies at folder/a (and folder/b)
        const char* new_name;
        int error;  // 0: renamed
    } cases[] = {
        {"plain file", [&] { WriteFile(folder + "/a", "a"); }, "b", 0},
        {"name taken", [&] {
             WriteFile(folder + "/a", "a");
             WriteFile(folder + "/b", "b");
         }, "b", EEXIST},
        {"link", [&] { ::symlink(outside.c_str(), Root(folder + "/a").c_str()); }, "b", ELOOP},
        {"folder", [&] { ::mkdir(Root(folder + "/a").c_str(), 0700); }, "b", EISDIR},
        {"into another folder", [&] { WriteFile(folder + "/a", "a"); }, "../b", EINVAL},
        {"refused by the card", [&] {
             WriteFile(folder + "/a", "a");
             WriteFile("/sim/undeletable", folder + "/a\n");
         }, "b", EPERM},
        {"missing", [] {}, "b", ENOENT},
    };
    for (const auto& c : cases) {
        WriteFile("/outside.txt", "outside");
        c.plant();
        struct stat before_a{}, before_b{};
        const bool had_a = ::lstat(Root(folder + "/a").c_str(), &before_a) == 0;
        const bool had_b = ::lstat(Root(folder + "/b").c_str(), &before_b) == 0;
        testing::internal::CaptureStdout();
        const int result = CardRenameInFolder(folder + "/a", c.new_name);
        const int error = errno;
        testing::internal::GetCapturedStdout();
        struct stat after{};
        if (c.error == 0) {
            EXPECT_EQ(result, 0) << c.what;
            EXPECT_NE(::lstat(Root(folder + "/a").c_str(), &after), 0) << c.what;
            EXPECT_EQ(ReadFile(folder + "/b"), "a") << c.what;
        } else {
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
            EXPECT_EQ(::lstat(Root(folder + "/a").c_str(), &after) == 0, had_a) << c.what;
            if (had_a) {
                EXPECT_EQ(after.st_ino, before_a.st_ino) << c.what;
            }
            EXPECT_EQ(::lstat(Root(folder + "/b").c_str(), &after) == 0, had_b) << c.what;
            if (had_b) {
                EXPECT_EQ(ReadFile(folder + "/b"), "b") << c.what;
            }
        }
        EXPECT_EQ(ReadFile("/outside.txt"), "outside") << c.what;
        RemoveTree(Root(folder + "/a"));
        RemoveTree(Root(folder + "/b"));
        ::unlink(Root("/sim/undeletable").c_str());
    }
}

}  // namespace
