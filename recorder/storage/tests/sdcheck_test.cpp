// The card check and the card preparation on simulated cards: the partition listing comes from
// an fdisk stand-in in the board root, the card's root is a folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "index_file.h"
#include "sd_func.h"
#include "sdcheck.h"
#include "storage_test_support.h"

namespace {

const char* const kHeader =
    "\nDisk /dev/mmcblk0: 1019 MB, 1019215872 bytes\n"
    "4 heads, 16 sectors/track, 31104 cylinders\n"
    "Units = cylinders of 64 * 512 = 32768 bytes\n\n"
    "        Device Boot      Start         End      Blocks  Id System\n";
const char* const kP1Fat32 = "/dev/mmcblk0p1               1       30592      978936    b  W95 FAT32\n";
const char* const kP1Fat32Boot = "/dev/mmcblk0p1   *           1       30592      978936    c  W95 FAT32 (LBA)\n";
const char* const kP1Linux = "/dev/mmcblk0p1               1       30592      978936   83  Linux\n";
const char* const kP2Fat16 = "/dev/mmcblk0p2           30593       31104       16384    6  FAT16\n";
const char* const kP2Linux = "/dev/mmcblk0p2           30593       31104       16384   83  Linux\n";
const char* const kP3Fat16 = "/dev/mmcblk0p3           31105       31200        3072    6  FAT16\n";

const char* const kVersionCommand =
    "echo KAVRI_VERSION=02.02.01.03 > /mnt/mmc0_p1/KavriVer.ini ";

class CheckTest : public CardTest {
protected:
    // Runs after CardTest::SetUp, which builds DATA with its 100 subfolders; rmdir removes only
    // empty folders, so DATA goes only after the loop has emptied it, leaving the root empty. The
    // fdisk script exits 1 unless called as "-l" with the card device under the board root, then
    // prints /sim/fdisk.txt as its listing.
    void SetUp() override {
        CardTest::SetUp();
        // The card's first partition starts empty; each case lays out its root.
        ::rmdir(Root("/mnt/mmc0_p1/DATA").c_str());
        // Names run 00 to 99, matching the folders CardTest::SetUp makes.
        for (int d = 0; d < 100; ++d) {
            char sub[32];
            std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
            ::rmdir(Root(sub).c_str());
        }
        ::rmdir(Root("/mnt/mmc0_p1/DATA").c_str());
        WriteFile("/bin/fdisk", "#!/bin/sh\n[ \"$1 $2\" = '-l " + Root("/dev/mmcblk0") +
                                    "' ] || exit 1\ncat '" + Root("/sim/fdisk.txt") + "'\n",
                  0755);
    }

    // The header always comes first; Listing("") leaves only the header, so zero partitions are
    // found.
    void Listing(const std::string& partitions) {
        WriteFile("/sim/fdisk.txt", std::string(kHeader) + partitions);
    }
    void Folder(const std::string& name) {
        ASSERT_EQ(::mkdir(Root("/mnt/mmc0_p1/" + name).c_str(), 0755), 0) << name;
    }
    void File(const std::string& name) { WriteFile("/mnt/mmc0_p1/" + name, "x"); }

    // The check's result and what it printed.
    int Check(std::string* out = nullptr) {
        // CheckSDC runs in a child process whose exit status is its result and whose printout
        // lands in r.out. EXPECT_TRUE(r.exited) makes a crash fail the case instead of yielding a
        // status.
        const ChildResult r = RunInChild([] { std::fflush(nullptr); std::exit(CheckSDC()); });
        if (out != nullptr) *out = r.out;
        EXPECT_TRUE(r.exited);
        return r.status;
    }
};

TEST_F(CheckTest, ReservedRootWithSettingsFile) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    Folder("Viewer");
    File("setup.ini");
    EXPECT_EQ(Check(), 4);
}

TEST_F(CheckTest, ReservedRootWithoutSettingsFile) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    Folder("Viewer");
    Folder("System Volume Information");
    File("KavriVer.ini");
    EXPECT_EQ(Check(), 0);
}

// SETUP.INI passes as a reserved name but does not add the 4 that setup.ini adds.
TEST_F(CheckTest, UpperCaseSettingsNameIsAllowedButNotTheSettingsFile) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    File("SETUP.INI");
    EXPECT_EQ(Check(), 0);
}

TEST_F(CheckTest, AnyOtherEntryIsACardError) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    File("Thumbs.db");
    std::string out;
    EXPECT_EQ(Check(&out), 1);
    EXPECT_NE(out.find("CheckSDC() : [Thumbs.db] does not exist in reserved file info : NG"),
              std::string::npos);
    File("setup.ini");
    EXPECT_EQ(Check(), 5);
}

// The viewer's clock-setting file, as the viewer names it or as a FAT card lists it, leaves the
// card usable and is found for the card-insert handling; another spelling is not reserved.
TEST_F(CheckTest, ClockSettingFileIsAccepted) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    // An empty string means no clock file was found.
    EXPECT_EQ(FindClockFile(), "");
    for (const char* name : {"TIMESET.ini", "TIMESET.INI"}) {
        File(name);
        EXPECT_EQ(Check(), 0) << name;
        EXPECT_EQ(FindClockFile(), std::string("/mnt/mmc0_p1/") + name);
        ASSERT_EQ(::unlink(Root(std::string("/mnt/mmc0_p1/") + name).c_str()), 0);
    }
    // TIMESET.ini is reserved, so setup.ini alone sets the result: 0 + 4 = 4. The unreserved
    // Timeset.ini then makes it 1 + 4 = 5.
    File("TIMESET.ini");
    File("setup.ini");
    EXPECT_EQ(Check(), 4);
    File("Timeset.ini");
    EXPECT_EQ(Check(), 5);
    // A folder of that name is neither the clock file nor reserved.
    ASSERT_EQ(::unlink(Root("/mnt/mmc0_p1/Timeset.ini").c_str()), 0);
    ASSERT_EQ(::unlink(Root("/mnt/mmc0_p1/TIMESET.ini").c_str()), 0);
    Folder("TIMESET.INI");
    EXPECT_EQ(FindClockFile(), "");
    // setup.ini is still present, so the unknown folder gives 1 + 4 = 5.
    EXPECT_EQ(Check(), 5);
}

TEST_F(CheckTest, NamesAreComparedWithCase) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    Folder("viewer");
    EXPECT_EQ(Check(), 1);
}

// DATA must be a folder; the same name as a regular file counts as an unknown entry.
TEST_F(CheckTest, ReservedNameOfTheWrongKindIsACardError) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    File("DATA");
    std::string out;
    EXPECT_EQ(Check(&out), 1);
    EXPECT_NE(out.find("CheckSDC() : Unknown file/dir found"), std::string::npos);
}

// A link named DATA is refused even though it points to a folder.
TEST_F(CheckTest, LinkInTheRootIsACardError) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    ASSERT_EQ(::symlink("/tmp", Root("/mnt/mmc0_p1/DATA").c_str()), 0);
    EXPECT_EQ(Check(), 1);
}

// Names starting with a dot are skipped, so .Trashes leaves the result at 0.
TEST_F(CheckTest, DotNamesAreNotLookedAt) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    File(".Trashes");
    EXPECT_EQ(Check(), 0);
}

// With no DATA folder the card needs formatting (2); setup.ini raises that to 6.
TEST_F(CheckTest, CleanCardWithoutDataFolderIsFormatted) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    File("setup.ini");
    EXPECT_EQ(Check(), 6);
}

// Exactly one partition means the card must be formatted, not that it is in error.
TEST_F(CheckTest, OnePartitionIsFormatted) {
    Listing(kP1Fat32);
    Folder("DATA");
    std::string out;
    EXPECT_EQ(Check(&out), 2);
    EXPECT_NE(out.find("CheckSDC() : Need to format SD card"), std::string::npos);
}

// The "*" boot column adds a field before Start; the type is still read from the Id column.
TEST_F(CheckTest, BootFlagDoesNotHideThePartitionType) {
    Listing(std::string(kP1Fat32Boot) + kP2Fat16);
    Folder("DATA");
    EXPECT_EQ(Check(), 0);
}

// Type 83 is read as hex, giving 131 in the message. Because the check stops before the root is
// listed, setup.ini adds nothing and no "SD Check Result" appears.
TEST_F(CheckTest, ForeignPartitionTypeIsACardErrorBeforeTheRootIsListed) {
    Listing(std::string(kP1Linux) + kP2Fat16);
    File("setup.ini");
    std::string out;
    EXPECT_EQ(Check(&out), 1);
    EXPECT_NE(out.find("SDCheck() : Error :: Illegal Partition Type Found [131]"), std::string::npos);
    EXPECT_EQ(out.find("SD Check Result"), std::string::npos);

    // A foreign type on the second partition is also refused.
    Listing(std::string(kP1Fat32) + kP2Linux);
    EXPECT_EQ(Check(), 1);
}

// Three partitions, or none (the bare header), give 1.
TEST_F(CheckTest, PartitionCountOutsideOneToTwo) {
    Folder("DATA");
    Listing(std::string(kP1Fat32) + kP2Fat16 + kP3Fat16);
    std::string out;
    EXPECT_EQ(Check(&out), 1);
    EXPECT_NE(out.find("SDCheck() : Error :: Recognized Partition Number is 3"), std::string::npos);
    Listing("");
    EXPECT_EQ(Check(), 1);
}

// Without fdisk there is no listing, which counts as a card error.
TEST_F(CheckTest, NoPartitionListingIsACardError) {
    Folder("DATA");
    ::unlink(Root("/bin/fdisk").c_str());
    EXPECT_EQ(Check(), 1);
}

// An unlistable root gives 1, not the 2 or 6 that a missing DATA folder gives.
TEST_F(CheckTest, RootThatCannotBeListedIsACardErrorNotAFormat) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    ASSERT_EQ(::rmdir(Root("/mnt/mmc0_p1").c_str()), 0);
    EXPECT_EQ(Check(), 1);
}

// The listing is read from fdisk's output itself: nothing is written into the world-writable
// /var/tmp, so a link planted there cannot redirect a write.
TEST_F(CheckTest, PartitionListingLeavesNoScratchFile) {
    Listing(std::string(kP1Fat32) + kP2Fat16);
    Folder("DATA");
    WriteFile("/sim/victim", "kept");
    // The link sits at the scratch name the listing must not use; the victim keeping its text
    // shows nothing was written through it.
    ASSERT_EQ(::symlink(Root("/sim/victim").c_str(), Root("/var/tmp/partitioninfo").c_str()), 0);
    EXPECT_EQ(Check(), 0);
    EXPECT_EQ(ReadFile("/sim/victim"), "kept");
    ASSERT_EQ(::unlink(Root("/var/tmp/partitioninfo").c_str()), 0);
    // With the link gone, nothing at all may be created in /var/tmp.
    EXPECT_EQ(Check(), 0);
    DIR* dir = ::opendir(Root("/var/tmp").c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> left;
    while (const dirent* d = ::readdir(dir)) {
        if (d->d_name[0] != '.') left.emplace_back(d->d_name);
    }
    ::closedir(dir);
    // gtest evaluates the streamed message only on failure, so left.front() is never called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

// Id values are read as hex: "c" gives 0x0C and "6" gives 0x06. A line with too few columns leaves
// its type at 0.
TEST(PartitionListing, ColumnsOfTheBoardsFdisk) {
    const SdPartitionInfo info = ParsePartitionListing(std::string(kHeader) + kP1Fat32Boot + kP2Fat16);
    EXPECT_EQ(info.count, 2);
    EXPECT_EQ(info.type1, 0x0C);
    EXPECT_EQ(info.type2, 0x06);
    EXPECT_EQ(ParsePartitionListing("/dev/mmcblk0p1 1 2\n").type1, 0);
}

// Card preparation.
class PrepareTest : public CardTest {
protected:
    // The tar script logs each argument list to /sim/tar.calls. It exits 2 unless the call has the
    // exact form "xvf ARCHIVE -C FOLDER", then unpacks with the host tar without taking the
    // archive's owners.
    void SetUp() override {
        CardTest::SetUp();
        // The board's tar: unpacks "xvf ARCHIVE -C FOLDER" with the PC's tar.
        WriteFile("/bin/tar",
                  "#!/bin/sh\necho \"$@\" >> '" + Root("/sim/tar.calls") + "'\n"
                  "[ \"$1\" = xvf ] && [ \"$3\" = -C ] || exit 2\n"
                  "exec tar -x --no-same-owner -f \"$2\" -C \"$4\"\n",
                  0755);
        MakePackage();
    }

    // A viewer package holding Viewer/Icon/view.
    void MakePackage() {
        WriteFile("/sim/pkg/Viewer/Icon/view", "viewer\n");
        ASSERT_EQ(::mkdir(Root("/flashapp").c_str(), 0755), 0);
        const std::string cmd = "tar -cf '" + Root(kViewerPackagePath) + "' -C '" +
                                Root("/sim/pkg") + "' Viewer";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // free_mb becomes the card's free space as GetFileList sees it; the accepted version command
    // goes with it.
    int Prepare(int free_mb) {
        info_.availablesize = free_mb;
        return GetFileList("/mnt/mmc0_p1", &info_, kVersionCommand);
    }

    // lstat makes a link count as existing even when its target is missing.
    bool Exists(const std::string& board_path) const {
        struct stat st;
        return ::lstat(Root(board_path).c_str(), &st) == 0;
    }
};

// DATA must be empty before rmdir can remove it, so its 100 subfolders go first.
TEST_F(PrepareTest, FreshCardGetsFoldersViewerAndVersionFile) {
    for (int d = 0; d < 100; ++d) {
        char sub[32];
        std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
        ::rmdir(Root(sub).c_str());
    }
    ASSERT_EQ(::rmdir(Root("/mnt/mmc0_p1/DATA").c_str()), 0);
    EXPECT_EQ(Prepare(50), 0);
    for (int d = 0; d < 100; ++d) {
        char sub[32];
        std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
        struct stat st;
        ASSERT_EQ(::stat(Root(sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Each recording folder is created private to the owner, with mode 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/Viewer/Icon/view"), "viewer\n");
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/KavriVer.ini"), "KAVRI_VERSION=02.02.01.03\n");
    // The package is unpacked in one tar call into the first partition's root.
    EXPECT_EQ(ReadFile("/sim/tar.calls"),
              "xvf " + Root(kViewerPackagePath) + " -C " + Root("/mnt/mmc0_p1") + "\n");
    // The index file goes on the second partition.
    EXPECT_TRUE(Exists("/mnt/mmc0_p2/DATA/.INDEXFILE2"));
}

// The viewer and the version file are both skipped at 15 MB free; 16 MB is enough to unpack.
TEST_F(PrepareTest, ViewerIsNotUnpackedWithoutRoom) {
    EXPECT_EQ(Prepare(15), 0);
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/Viewer"));
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/KavriVer.ini"));
    EXPECT_FALSE(Exists("/sim/tar.calls"));
    EXPECT_EQ(Prepare(16), 0);
    EXPECT_TRUE(Exists("/mnt/mmc0_p1/Viewer/Icon/view"));
}

// An existing Viewer folder stops the unpack, so tar is never called and the folder stays empty.
TEST_F(PrepareTest, ViewerPresentInAnyCaseIsNotUnpackedAgain) {
    ASSERT_EQ(::mkdir(Root("/mnt/mmc0_p1/Viewer").c_str(), 0755), 0);
    EXPECT_EQ(Prepare(50), 0);
    EXPECT_FALSE(Exists("/sim/tar.calls"));
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/Viewer/Icon"));
}

// A command that does not match the accepted echo form is not run at all, yet the result is still
// 0 and the viewer is still unpacked.
TEST_F(PrepareTest, VersionCommandOfAnyOtherFormIsRefused) {
    info_.availablesize = 50;
    EXPECT_EQ(GetFileList("/mnt/mmc0_p1", &info_,
                          "echo X; touch /mnt/mmc0_p1/hacked > /mnt/mmc0_p1/KavriVer.ini "),
              0);
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/KavriVer.ini"));
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/hacked"));
    EXPECT_TRUE(Exists("/mnt/mmc0_p1/Viewer/Icon/view"));
}

// The first Prepare builds an index holding FILE00001.ASF.
TEST_F(PrepareTest, DeletionMarkerRebuildsTheIndex) {
    MakeRecording("FILE00001.ASF", 4096, 1700000000);
    ASSERT_EQ(Prepare(50), 0);
    EXPECT_EQ(IndexNames(), (std::vector<std::string>{"FILE00001.ASF"}));
    // The viewer deleted FILE00001 and left its marker; a recording it did not know came.
    ASSERT_EQ(::unlink(Root(RecordingPath("FILE00001.ASF")).c_str()), 0);
    MakeRecording("file00012.asf", 2048, 1700000100);
    MakeRecording("SAVE00013.ASF", 2048, 1700000200);
    WriteFile("/mnt/mmc0_p1/DATA/FILE_DEL", "");
    // The FILE_DEL marker forces a rebuild from the files on the card and is then deleted. The
    // index runs newest first: SAVE00013 (mtime …200) before file00012 (…100). SAVE counts as the
    // one event file, and only the newest entry is locked.
    ASSERT_EQ(Prepare(50), 0);
    EXPECT_FALSE(Exists("/mnt/mmc0_p1/DATA/FILE_DEL"));
    EXPECT_EQ(IndexNames(), (std::vector<std::string>{"SAVE00013.ASF", "file00012.asf"}));
    EXPECT_EQ(info_.NumOfFiles, 2);
    EXPECT_EQ(info_.EventFiles, 1);
    EXPECT_EQ(GetMostRecentIndex()->Lock, 1);
    EXPECT_EQ(GetOldestIndex()->Lock, 0);
    const std::string index = ReadFile(IndexFilePath());
    // The rebuilt index file ends with the text END.
    EXPECT_EQ(index.substr(index.size() - 3), "END");
}

// Without a FILE_DEL marker the stored index is reused, so FILE00002.ASF, added after the first
// Prepare, is not listed.
TEST_F(PrepareTest, ValidIndexIsUsedWithoutMarker) {
    MakeRecording("FILE00001.ASF", 4096, 1700000000);
    ASSERT_EQ(Prepare(50), 0);
    MakeRecording("FILE00002.ASF", 4096, 1700000100);
    ASSERT_EQ(Prepare(50), 0);
    EXPECT_EQ(IndexNames(), (std::vector<std::string>{"FILE00001.ASF"}));
}

}  // namespace
