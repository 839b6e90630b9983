// Recording storage on simulated cards: names and folders, the next number, planned file
// lengths, deleting the oldest recordings on a card filled again and again, and indexing a
// card from its folders when its index file is missing or damaged.
#include "sd_func.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "storage_test_support.h"

namespace {

// 60 s files at 2048 kbit/s need 15873 KB; the card must keep 26113 KB free to start one.
constexpr int kBps = 2048;
constexpr int kRecTime = 60;
constexpr uint64_t kFileBytes = 15873ull * 1024;
constexpr int64_t kThresholdKB = 26113;

void AddEntry(const char* name, long time, int lock) {
    IndexFileStr_t e{};
    std::snprintf(e.FileName, sizeof e.FileName, "%s", name);
    e.Time = time;
    e.Lock = lock;
    ASSERT_NE(AddIndex(&e, 2), nullptr);
}

// ---- Names and folders -------------------------------------------------------------------

TEST(StorageNames, FileNumberOfAName) {
    const std::pair<const char*, long> cases[] = {
        {"FILE01234.ASF", 1234}, {"SAVE01234.ASF", 1234}, {"FILE99999.ASF", 99999},
        {"file00012.asf", 12},   {"FILE1.ASF", 1},        {"FILE.ASF", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(GetIndexNum(c.first), c.second) << c.first;
}

TEST(StorageNames, EventNames) {
    struct Case {
        const char* in;
        int result;
        const char* out;
    };
    const Case cases[] = {
        {"FILE01234.ASF", 0, "SAVE01234.ASF"}, {"SAVE00001.ASF", 0, "SAVE00001.ASF"},
        {"file00012.asf", 0, "SAVE00012.asf"}, {"", -1, ""},
        {"FILE1", -1, "FILE1"},                {"../../etc/pwd", -1, "../../etc/pwd"},
    };
    for (const Case& c : cases) {
        char name[32];
        std::snprintf(name, sizeof name, "%s", c.in);
        EXPECT_EQ(ChangeEventFname(name), c.result) << c.in;
        EXPECT_STREQ(name, c.out);
    }
    EXPECT_EQ(ChangeEventFname(nullptr), -1);
}

class StorageTest : public CardTest {};

TEST_F(StorageTest, PathsOfRecordings) {
    const std::pair<const char*, const char*> cases[] = {
        {"FILE01234.ASF", "/mnt/mmc0_p1/DATA/01/FILE01234.ASF"},
        {"SAVE01234.ASF", "/mnt/mmc0_p1/DATA/01/SAVE01234.ASF"},
        {"file00012.asf", "/mnt/mmc0_p1/DATA/00/file00012.asf"},
        {"FILE99999.ASF", "/mnt/mmc0_p1/DATA/99/FILE99999.ASF"},
        // Anything else never becomes a path.
        {"../../setup.ini", ""},
        {"FILE/0123.ASF", ""},
        {"FILE01234.ASF/../../x", ""},
        {"", ""},
    };
    char cwd_before[PATH_MAX], cwd_after[PATH_MAX];
    ASSERT_NE(::getcwd(cwd_before, sizeof cwd_before), nullptr);
    for (const auto& c : cases) {
        char buf[kSDFilePathSize] = "stale";
        MakeSDfilePath(buf, kRecordMount, c.first);
        EXPECT_STREQ(buf, c.second) << c.first;
    }
    ASSERT_NE(::getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_before, cwd_after);

    // A summary that names no card gives no path either.
    char none[kSDFilePathSize] = "stale";
    MakeSDfilePath(none, "", "FILE01234.ASF");
    EXPECT_STREQ(none, "");

    // A path that does not fit the caller's buffer is not cut short.
    char small[20] = "stale";
    MakeSDfilePath(small, kRecordMount, "FILE01234.ASF", sizeof small);
    EXPECT_STREQ(small, "");
}

TEST_F(StorageTest, MissingFolderIsCreatedPrivate) {
    ASSERT_EQ(::rmdir(Root("/mnt/mmc0_p1/DATA/42").c_str()), 0);
    char buf[kSDFilePathSize];
    MakeSDfilePath(buf, kRecordMount, "FILE42000.ASF");
    EXPECT_STREQ(buf, "/mnt/mmc0_p1/DATA/42/FILE42000.ASF");
    struct stat st;
    ASSERT_EQ(::stat(Root("/mnt/mmc0_p1/DATA/42").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StorageTest, UnusableFolderIsReportedAndThePathStillGiven) {
    ASSERT_EQ(::rmdir(Root("/mnt/mmc0_p1/DATA/43").c_str()), 0);
    WriteFile("/mnt/mmc0_p1/DATA/43", "not a folder");
    ::unsetenv("WDT_ENABLE");
    testing::internal::CaptureStdout();
    char buf[kSDFilePathSize];
    MakeSDfilePath(buf, kRecordMount, "FILE43000.ASF");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf, "/mnt/mmc0_p1/DATA/43/FILE43000.ASF");
    EXPECT_NE(out.find("Failed to change directory. /mnt/mmc0_p1/DATA/43 [!!! System Reboot !!!]"),
              std::string::npos) << out;

    testing::internal::CaptureStdout();
    MakeSDfilePath(buf, "/mnt/mmc1_p1", "FILE44000.ASF");  // no DATA folder there
    out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf, "/mnt/mmc1_p1/DATA/44/FILE44000.ASF");
    EXPECT_NE(out.find("Failed to create the directory. /mnt/mmc1_p1/DATA/44"), std::string::npos) << out;
}

// ---- Capacity ----------------------------------------------------------------------------

TEST_F(StorageTest, CapacityFollowsTheFilesOnTheCard) {
    SetCapacity(64ull << 20);
    ASSERT_EQ(GetSDCap(kRecordMount, &info_), 64);
    EXPECT_EQ(info_.diskspace, 64);
    EXPECT_EQ(info_.index, 1);
    EXPECT_STREQ(info_.path_name, kRecordMount);
    const int free_before = info_.availablesize;
    EXPECT_GT(free_before, 50);
    MakeRecording("FILE00001.ASF", 10ull << 20, 1000);
    ASSERT_EQ(GetSDCap(kRecordMount, &info_), 64);
    EXPECT_EQ(info_.availablesize, free_before - 10);

    EXPECT_EQ(GetSDCap("/mnt/nocard", &info_), -1);
    EXPECT_EQ(info_.diskspace, 64);
    EXPECT_EQ(info_.availablesize, free_before - 10);
    EXPECT_STREQ(info_.path_name, kRecordMount);
}

// ---- Next number -------------------------------------------------------------------------

struct NextIndexCase {
    const char* what;
    int latest;
    std::vector<std::pair<std::string, int>> entries;  // name, lock
    int expected;
    std::vector<std::string> dropped;
    std::vector<std::string> on_card = {};  // recordings present in their folders
};

void PrintTo(const NextIndexCase& c, std::ostream* os) { *os << c.what; }

class NextIndex : public StorageTest, public ::testing::WithParamInterface<NextIndexCase> {};

TEST_P(NextIndex, Number) {
    const NextIndexCase& c = GetParam();
    long t = 1;
    for (const auto& e : c.entries) AddEntry(e.first.c_str(), t++, e.second);
    for (const std::string& name : c.on_card) MakeRecording(name, 1024, 1000);
    info_.latestindex = c.latest;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetNextIndex(&info_), c.expected);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info_.latestindex, c.latest);  // not stored
    const std::vector<std::string> names = IndexNames();
    const std::set<std::string> left(names.begin(), names.end());
    for (const auto& e : c.entries) {
        const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), e.first) != c.dropped.end();
        EXPECT_EQ(left.count(e.first), dropped ? 0u : 1u) << e.first;
    }
    EXPECT_EQ(out.find("SDFunc : GetNextIndex Error") != std::string::npos,
              c.entries.size() >= 100 && c.expected == 0);
}

std::vector<std::pair<std::string, int>> LockedRun(int first, int count) {
    std::vector<std::pair<std::string, int>> v;
    for (int n = first; n < first + count; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "SAVE%05d.ASF", n);
        v.emplace_back(name, 1);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextIndex,
    ::testing::Values(
        NextIndexCase{"first_of_an_empty_card", -1, {}, 0, {}},
        NextIndexCase{"next", 41, {{"FILE00041.ASF", 0}}, 42, {}},
        NextIndexCase{"into_the_next_folder", 999, {}, 1000, {}},
        NextIndexCase{"wraps_after_99999", 99999, {{"FILE99999.ASF", 0}}, 0, {}},
        NextIndexCase{"locked_skipped", 5, {{"SAVE00006.ASF", 1}}, 7, {}},
        NextIndexCase{"locked_skipped_across_the_wrap", 99998, {{"SAVE99999.ASF", 1}, {"SAVE00000.ASF", 1}}, 1, {}},
        NextIndexCase{"unlocked_holder_dropped", 5, {{"FILE00006.ASF", 0}, {"FILE00005.ASF", 0}}, 6,
                      {"FILE00006.ASF"}},
        NextIndexCase{"hundred_locked_give_0", 10, LockedRun(11, 100), 0, {}},
        // A number whose recording is still on the card is never reused, indexed or not.
        NextIndexCase{"unlocked_holder_on_the_card_kept", 5, {{"FILE00006.ASF", 0}, {"FILE00005.ASF", 0}}, 7,
                      {}, {"FILE00006.ASF"}},
        NextIndexCase{"unindexed_file_on_the_card", 5, {{"FILE00005.ASF", 0}}, 8, {},
                      {"FILE00006.ASF", "save00007.asf"}},
        NextIndexCase{"event_form_on_the_card", 1234, {}, 1236, {}, {"SAVE01235.ASF"}},
        NextIndexCase{"on_the_card_across_the_wrap", 99999, {}, 1, {}, {"FILE00000.ASF"}},
        // A recording set aside by a deletion still holds its number, indexed or not.
        NextIndexCase{"set_aside_holder_kept", 5, {{"FILE00006.ASF", 0}, {"FILE00005.ASF", 0}}, 7, {},
                      {"FILE00006.ASF.DEL"}}),
    [](const ::testing::TestParamInfo<NextIndexCase>& info) { return std::string(info.param.what); });

// When every number tried is in use on the card, no name is given and nothing is deleted.
TEST_F(StorageTest, NoFreeNumberGivesNoName) {
    SetCapacity(64ull << 20);
    ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
    char name[16];
    for (int n = 0; n <= 110; ++n) {
        std::snprintf(name, sizeof name, "FILE%05d.ASF", n);
        MakeRecording(name, 1024, 1000 + n);
    }
    info_.latestindex = 10;
    int number = -7;
    char next[14] = "";
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetNextFile(&number, next, &info_, kBps, 10, 1), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(number, -7);
    EXPECT_EQ(info_.latestindex, 10);
    EXPECT_EQ(RecordingsOnCard().size(), 111u);
}

// ---- Planned length ----------------------------------------------------------------------

struct PlanCase {
    const char* what;
    int bps;
    int rectime;
    int free_mb;
    int expected;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.what; }

class Plan : public StorageTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(Plan, LengthAndName) {
    const PlanCase& c = GetParam();
    info_.availablesize = c.free_mb;
    std::snprintf(info_.path_name, sizeof info_.path_name, "%s", kRecordMount);
    int number = -7;
    char name[14] = "";
    EXPECT_EQ(GetNextFile(&number, name, &info_, c.bps, c.rectime, 0), c.expected);
    if (c.expected >= 0) {
        EXPECT_EQ(number, 0);
        EXPECT_STREQ(name, "FILE00000.ASF");
        EXPECT_EQ(info_.latestindex, 0);
    } else {
        EXPECT_EQ(number, -7);  // written only on success
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(
        PlanCase{"sixty_seconds", 2048, 60, 26, 60},          // 26624 KB > 26113 KB
        PlanCase{"sixty_seconds_short", 2048, 60, 25, -1},    // nothing to delete
        PlanCase{"ten_seconds_low_rate", 512, 10, 11, 10},    // 676 KB planned: 9.99 s -> 10
        PlanCase{"continuous", 2048, 0, 4107, 2097},          // 4294967 / 2048
        PlanCase{"continuous_at_threshold", 2048, 0, 4106, -1},
        PlanCase{"large_product", 7000, 300, 274, 300},       // 300 x 7366800 > 2^31
        PlanCase{"no_bit_rate", 0, 60, 100, -1},
        PlanCase{"negative_duration", 2048, -1, 100, -1}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.what); });

// ---- Deletion on a full card ------------------------------------------------------------

// The recorder's side of one file: the next name, the event form, the file, its index entry.
class FullCardTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        SetCapacity(128ull << 20);
        ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
        // What must survive every deletion.
        sentinels_ = {"/mnt/mmc0_p1/setup.ini", "/mnt/mmc0_p1/Viewer/Viewer.exe",
                      "/mnt/mmc0_p1/DATA/05/notes.txt", "/mnt/mmc0_p1/DATA/07/FILE99993.ASF",
                      "/mnt/mmc0_p2/DATA/keep"};
        for (const std::string& s : sentinels_) WriteFile(s, "keep");
        clock_ = 1600000000;
    }

    // An empty card and index, the next recording numbered `first_number`.
    void StartAfresh(int first_number) {
        DeleteAllIndex();
        for (const std::string& name : RecordingsOnCard()) ASSERT_EQ(::unlink(Root(RecordingPath(name)).c_str()), 0);
        info_ = SDC_Info_t{};
        info_.latestindex = first_number - 1;
    }

    // Records one file; its result is GetNextFile's.
    int RecordOne(int protect_ev, bool event) {
        EXPECT_GE(GetSDCap(kRecordMount, &info_), 0);
        int number = -1;
        char name[14] = "";
        const int length = GetNextFile(&number, name, &info_, kBps, kRecTime, protect_ev);
        if (length < 0) return length;
        EXPECT_EQ(GetIndexNum(name), number);
        if (event) {
            EXPECT_EQ(ChangeEventFname(name), 0);
        }
        char path[kSDFilePathSize];
        MakeSDfilePath(path, info_.path_name, name);
        EXPECT_EQ(std::string(path), RecordingPath(name));
        MakeRecording(name, kFileBytes, clock_);
        clock_ += kRecTime;
        SetFileInfo(kRecordMount, name, &info_, kBps, 0, kRecTime);
        return length;
    }

    // Age order and locks of the recordings as the index has them, oldest first.
    std::vector<std::pair<std::string, bool>> OldestFirst() const {
        std::vector<std::pair<std::string, bool>> v;
        for (lptIndexFileStr e = GetOldestIndex(); e != nullptr; e = e->prev) v.emplace_back(e->FileName, e->Lock != 0);
        return v;
    }

    void ExpectCardAndIndexAgree() {
        EXPECT_EQ(RecordingsOnCard(), Sorted(IndexNames()));
        for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr && e->next != nullptr; e = e->next) {
            EXPECT_GE(e->Time, e->next->Time);
        }
        EXPECT_EQ(info_.MostRecentIndex, GetMostRecentIndex());
        EXPECT_EQ(info_.OldestIndex, GetOldestIndex());
        EXPECT_EQ(info_.NumOfFiles, GetNumOfIndex());
        for (const std::string& s : sentinels_) EXPECT_EQ(ReadFile(s), "keep") << s;
    }

    // Records one file and checks what was deleted for it. Returns GetNextFile's result.
    int RecordAndCheck(int protect_ev, bool event) {
        const auto before = OldestFirst();
        const int length = RecordOne(protect_ev, event);
        const std::vector<std::string> names = IndexNames();
        const std::set<std::string> after(names.begin(), names.end());
        // Deleted: a run of the oldest deletable recordings; nothing locked while protected.
        bool kept_one = false;
        int deleted = 0;
        for (const auto& r : before) {
            const bool deletable = !(r.second && protect_ev == 0);
            const bool gone = after.count(r.first) == 0;
            if (!deletable) {
                EXPECT_FALSE(gone) << r.first << " is locked";
                continue;
            }
            if (gone) {
                EXPECT_FALSE(kept_one) << r.first << " deleted before an older recording";
                ++deleted;
            } else {
                kept_one = true;
            }
        }
        if (length >= 0) {
            EXPECT_EQ(length, kRecTime);
            // Room for the new file, and no more deleted than needed for it: with the new file
            // on the card (as large as each deleted one) the space is what it was before the
            // last deletion, which was too little.
            EXPECT_GT(static_cast<int64_t>(info_.availablesize) * 1024, kThresholdKB);
            if (deleted > 0) {
                SDC_Info_t now{};
                EXPECT_GE(GetSDCap(kRecordMount, &now), 0);
                EXPECT_LE(static_cast<int64_t>(now.availablesize) * 1024, kThresholdKB);
            }
        } else {
            // Nothing deletable is left.
            for (const auto& r : OldestFirst()) EXPECT_TRUE(r.second && protect_ev == 0) << r.first;
        }
        total_deleted_ += deleted;
        ExpectCardAndIndexAgree();
        return length;
    }

    // Names on the card that a deletion set aside, in every recording folder.
    std::vector<std::string> SetAsideOnCard() const {
        return NamesInRecordingFolders([](const dirent& e, int) {
            const std::string name = e.d_name;
            return name.size() > 4 && name.compare(name.size() - 4, 4, kSetAsideSuffix) == 0;
        });
    }

    std::vector<std::string> sentinels_;
    time_t clock_ = 0;
    int total_deleted_ = 0;
};

TEST_F(FullCardTest, OldestUnlockedGoFirstAndLockedStayWhileProtected) {
    info_.latestindex = 99990;  // the numbers wrap from 99999 to 0 on the way
    int step = 0;
    int result = 0;
    for (; step < 100 && result >= 0; ++step) {
        result = RecordAndCheck(0, step % 3 == 2);
        ASSERT_FALSE(HasFailure()) << "step " << step;
    }
    // The card filled up with event recordings: nothing deletable is left.
    EXPECT_LT(result, 0);
    EXPECT_GT(total_deleted_, 5);
    EXPECT_GT(GetNumOfIndex(), 2);
    EXPECT_EQ(GetNumOfEventIndex(), GetNumOfIndex());

    // Protection off: event recordings go too, oldest first.
    const std::string oldest_locked = GetOldestIndex()->FileName;
    total_deleted_ = 0;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(RecordAndCheck(1, i % 4 == 0), kRecTime) << "step " << i;
    }
    EXPECT_GT(total_deleted_, 10);
    const auto names = IndexNames();
    EXPECT_TRUE(std::find(names.begin(), names.end(), oldest_locked) == names.end());
}

TEST_F(FullCardTest, UnreadableFreeSpaceStopsTheDeletion) {
    for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(0, false), kRecTime);
    ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
    ASSERT_LE(static_cast<int64_t>(info_.availablesize) * 1024, kThresholdKB);
    const auto before = OldestFirst();

    g_fail_card_statistics = true;
    int number = -1;
    char name[14];
    EXPECT_EQ(GetNextFile(&number, name, &info_, kBps, kRecTime, 0), -1);
    g_fail_card_statistics = false;
    // Only the oldest went before the card stopped answering.
    const auto after = OldestFirst();
    ASSERT_EQ(after.size(), before.size() - 1);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin() + 1));
    ExpectCardAndIndexAgree();
}

TEST_F(FullCardTest, RecordingThatCannotBeDeletedStopsTheDeletionAndStaysIndexed) {
    for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(0, false), kRecTime);
    ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
    const auto before = OldestFirst();

    g_unlink_errno = EROFS;  // the card went read-only
    int number = -1;
    char name[14];
    EXPECT_EQ(GetNextFile(&number, name, &info_, kBps, kRecTime, 1), -1);
    g_unlink_errno = 0;
    EXPECT_EQ(OldestFirst(), before);
    ExpectCardAndIndexAgree();
}

// A file longer than deletion could ever make room for: nothing is deleted and the card
// counts as full. Only recordings the deletion may take count towards the room.
TEST_F(FullCardTest, LengthThatCanNeverFitDeletesNothing) {
    const struct {
        const char* what;
        int rectime;
        int protect_ev;
        int expected;  // GetNextFile's result
    } cases[] = {
        {"longer than the card", 600, 1, -1},           // 158730 KB on a 128 MB card
        {"locked recordings fill the rest", 180, 0, -1},  // 56.5 MB needed, 50 MB reachable
        {"locked recordings may go", 180, 1, 180},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartAfresh(0));
        for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(0, i != 3 && i != 6), kRecTime) << c.what;
        ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
        const auto before = OldestFirst();
        int number = -1;
        char name[14];
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetNextFile(&number, name, &info_, kBps, c.rectime, c.protect_ev), c.expected) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.expected < 0) {
            EXPECT_EQ(OldestFirst(), before) << c.what;
            EXPECT_EQ(out.find("Delete OK"), std::string::npos) << c.what << out;
            EXPECT_NE(out.find("SDFunc : the file cannot fit on the card"), std::string::npos) << c.what << out;
        } else {
            EXPECT_LT(OldestFirst().size(), before.size()) << c.what;
        }
        ExpectCardAndIndexAgree();
    }
}

// One old recording the card refuses to delete stays, on the card and in the index, reported
// once; the next oldest goes in its place and recording goes on. The card may refuse it when
// it is set aside (renamed) or only when it is then deleted.
TEST_F(FullCardTest, RecordingThatCannotBeDeletedIsPassedOver) {
    const struct {
        const char* what;
        const char* listed;  // how the card lists it as refused (nullptr: not listed)
        int unlink_error;    // the deletion of its set-aside name fails with this (0: it does not)
        int first_number;    // each case its own numbers, so each is reported anew
    } cases[] = {{"not permitted", "", 0, 1000},
                 {"input/output error", " EIO", 0, 2000},
                 {"renamed but not deleted", nullptr, EIO, 3000}};
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartAfresh(c.first_number));
        for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(0, false), kRecTime) << c.what;
        const auto before = OldestFirst();
        if (c.listed != nullptr) WriteFile("/sim/undeletable", RecordingPath(before[0].first) + c.listed + "\n");
        g_unlink_errno = c.unlink_error;
        g_unlink_fail_name = before[0].first + kSetAsideSuffix;
        testing::internal::CaptureStdout();
        EXPECT_EQ(RecordOne(0, false), kRecTime) << c.what;
        EXPECT_EQ(RecordOne(0, false), kRecTime) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        g_unlink_errno = 0;
        g_unlink_fail_name.clear();
        ::unlink(Root("/sim/undeletable").c_str());
        const auto after = OldestFirst();
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0].first, before[0].first) << c.what;
        const auto names = IndexNames();
        EXPECT_TRUE(std::find(names.begin(), names.end(), before[1].first) == names.end()) << c.what;
        EXPECT_TRUE(std::find(names.begin(), names.end(), before[2].first) == names.end()) << c.what;
        size_t reports = 0;
        for (size_t p = 0; (p = out.find("cannot be deleted", p)) != std::string::npos; ++p) ++reports;
        EXPECT_EQ(reports, 1u) << c.what << out;
        ExpectCardAndIndexAgree();
        EXPECT_TRUE(SetAsideOnCard().empty()) << c.what;
    }
}

// The card takes the rename that sets the oldest recording aside, then will neither delete it
// nor give its name back. It stays on the card under its set-aside name, and in the index: a
// later deletion meets it there (it is no recording already gone) and tries again; once the
// card lets it go it goes first, without anything else renamed. An ignition off and on
// instead gives its name back, and the index written in order agrees with the card.
TEST_F(FullCardTest, RecordingLeftSetAsideStaysARecording) {
    const struct {
        const char* what;
        bool power_cycle;  // the ignition goes off and on (else the card lets it go)
        int first_number;  // each case its own numbers, so each is reported anew
    } cases[] = {{"the card lets it go later", false, 30000}, {"ignition off and on", true, 31000}};
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartAfresh(c.first_number));
        for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(1, false), kRecTime) << c.what;
        const auto before = OldestFirst();
        const std::string oldest = before[0].first;
        WriteFile("/sim/undeletable", RecordingPath(oldest) + kSetAsideSuffix + " EIO\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(RecordOne(1, false), kRecTime) << c.what;
        EXPECT_EQ(RecordOne(1, false), kRecTime) << c.what;  // meets it set aside
        std::string out = testing::internal::GetCapturedStdout();
        ::unlink(Root("/sim/undeletable").c_str());
        EXPECT_EQ(SetAsideOnCard(), std::vector<std::string>{oldest + kSetAsideSuffix}) << c.what << out;
        std::vector<std::string> on_card = RecordingsOnCard();
        on_card.push_back(oldest);
        EXPECT_EQ(Sorted(IndexNames()), Sorted(on_card)) << c.what << out;
        ASSERT_FALSE(OldestFirst().empty());
        EXPECT_EQ(OldestFirst()[0].first, oldest) << c.what;
        size_t reports = 0;
        for (size_t p = 0; (p = out.find("cannot be deleted (Input/output error)", p)) != std::string::npos; ++p) {
            ++reports;
        }
        EXPECT_EQ(reports, 1u) << c.what << out;

        testing::internal::CaptureStdout();
        if (c.power_cycle) {
            ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "END"), 0);  // the ignition goes off
            DeleteAllIndex();
            info_ = SDC_Info_t{};
            EXPECT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
            ASSERT_NE(GetOldestIndex(), nullptr);
            EXPECT_STREQ(GetOldestIndex()->FileName, oldest.c_str()) << c.what;
            EXPECT_EQ(GetOldestIndex()->BitRate, kBps) << c.what;  // the entry the run made
        } else {
            g_card_changes = 0;
            EXPECT_EQ(RecordOne(1, false), kRecTime) << c.what;
            EXPECT_EQ(g_card_changes, 1) << c.what;  // its deletion, nothing renamed
            const auto names = IndexNames();
            EXPECT_TRUE(std::find(names.begin(), names.end(), oldest) == names.end()) << c.what;
            EXPECT_TRUE(std::find(names.begin(), names.end(), before[3].first) != names.end()) << c.what;
        }
        out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(SetAsideOnCard().empty()) << c.what << out;
        ExpectCardAndIndexAgree();
        ASSERT_FALSE(HasFailure()) << c.what;
    }
}

// A card whose index file was written in order without recordings that lay set aside (a
// deletion the card would neither finish nor undo, the index then saved without them): the
// power-up gives them their names back and indexes them as the folder scan would, beside the
// loaded entries, which keep what the run knew of them; the index file is saved so.
TEST_F(FullCardTest, RecordingsGivenBackAtPowerUpAreIndexed) {
    const struct {
        const char* what;
        std::vector<int> set_aside;  // positions, oldest first
        std::vector<int> unindexed;  // positions the index file lacks
    } cases[] = {
        {"one lacking", {2}, {2}},
        {"the newest and an event recording lacking, one set aside still indexed", {1, 3, 6}, {1, 6}},
        {"every one lacking", {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}},
        {"none lacking", {4}, {}},
    };
    int first_number = 40000;
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartAfresh(first_number));
        first_number += 1000;
        for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(1, i == 1 || i == 4), kRecTime) << c.what;
        const auto before = OldestFirst();
        std::map<std::string, time_t> times;
        for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) times[e->FileName] = e->Time;
        std::set<std::string> unindexed;
        for (int p : c.unindexed) {
            unindexed.insert(before[p].first);
            for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) {
                if (before[p].first == e->FileName) {
                    ASSERT_EQ(DeleteIndex(e, 1), 0);
                    break;
                }
            }
        }
        ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "END"), 0);
        for (int p : c.set_aside) {
            const std::string path = Root(RecordingPath(before[p].first));
            ASSERT_EQ(::rename(path.c_str(), (path + kSetAsideSuffix).c_str()), 0);
        }

        DeleteAllIndex();
        info_ = SDC_Info_t{};
        testing::internal::CaptureStdout();
        ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(SetAsideOnCard().empty()) << c.what;
        EXPECT_EQ(RecordingsOnCard().size(), before.size()) << c.what;
        ExpectCardAndIndexAgree();
        for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) {
            const bool scanned = unindexed.count(e->FileName) != 0;
            EXPECT_EQ(e->BitRate, scanned ? 0 : kBps) << c.what << " " << e->FileName;
            EXPECT_EQ(e->Duration, scanned ? 0 : kRecTime) << c.what << " " << e->FileName;
            EXPECT_EQ(e->FileSize, static_cast<int>(kFileBytes / 1024)) << c.what << " " << e->FileName;
            EXPECT_EQ(e->Time, times[e->FileName]) << c.what << " " << e->FileName;
            EXPECT_EQ(e->Lock, std::strncmp(e->FileName, "SAVE", 4) == 0 ? 1 : 0) << c.what << " " << e->FileName;
        }
        EXPECT_EQ(info_.latestindex, static_cast<int>(GetIndexNum(before.back().first.c_str()))) << c.what;
        EXPECT_EQ(info_.EventFiles, 2) << c.what;
        // Saved so: the next power-up loads the same index.
        const std::vector<std::string> prepared = IndexNames();
        ASSERT_EQ(LoadIndexFile(IndexFilePath().c_str()), 0) << c.what;
        EXPECT_EQ(IndexNames(), prepared) << c.what << out;
        ASSERT_FALSE(HasFailure()) << c.what;
    }
}

// Recordings the card cannot delete, wherever they lie in the run the room needs: a file that
// needs them deletes nothing at all and the card counts as full; a file that fits without them
// deletes the oldest others and keeps them.
TEST_F(FullCardTest, RecordingsThatCannotBeDeletedAreMetBeforeAnyOlderOneGoes) {
    // Seven recordings of 15.5 MB on a 128 MB card with 15 MB free. A 340 s file needs 97.8 MB
    // free, so six of them; 250 s need 74.6 MB, so four.
    struct Refused {
        int position;       // oldest first
        const char* error;  // how the card refuses it ("" EPERM, " EIO")
    };
    const struct {
        const char* what;
        int rectime;
        std::vector<Refused> refused;
        std::vector<int> locked;  // event recordings, by position
        int protect_ev;
        int expected;              // GetNextFile's result
        std::vector<int> deleted;  // positions
        size_t met;                // refusals met (the others lie outside the room's run)
        int bps = kBps;            // of the next file
    } cases[] = {
        {"two newest refused: 93 MB reachable", 340, {{5, ""}, {6, ""}}, {}, 1, -1, {}, 2},
        {"two newest refused by a damaged card", 340, {{5, " EIO"}, {6, " EIO"}}, {}, 1, -1, {}, 2},
        {"newest refused: 109 MB reachable", 340, {{6, ""}}, {}, 1, 340, {0, 1, 2, 3, 4, 5}, 0},
        {"two oldest refused", 340, {{0, ""}, {1, ""}}, {}, 1, -1, {}, 2},
        {"oldest refused", 340, {{0, ""}}, {}, 1, 340, {1, 2, 3, 4, 5, 6}, 1},
        {"two in the middle refused, one by a damaged card", 340, {{2, ""}, {4, " EIO"}}, {}, 1, -1, {}, 2},
        {"one in the middle refused", 340, {{3, ""}}, {}, 1, 340, {0, 1, 2, 4, 5, 6}, 1},
        // 300 s need 87.5 MB: 92.5 MB reachable without the event recordings, 77 without the first
        // refused one.
        {"protected event recordings and refused ones", 300, {{2, " EIO"}, {3, ""}}, {1, 5}, 0, -1, {}, 1},
        {"protected event recordings and a refused one", 250, {{3, ""}}, {1}, 0, 250, {0, 2, 4, 5}, 1},
        // 90 s at 4600 kbit/s need 62 MB free, a whole number: the three oldest make exactly that,
        // which is not enough; the fourth is refused and the others are protected, so none goes.
        {"room exactly the need without the refused one", 90, {{3, ""}}, {4, 5, 6}, 0, -1, {}, 1, 4600},
    };
    int first_number = 10000;  // each case its own numbers, so each refusal is reported anew
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(StartAfresh(first_number));
        first_number += 1000;
        for (int i = 0; i < 7; ++i) {
            const bool event = std::find(c.locked.begin(), c.locked.end(), i) != c.locked.end();
            ASSERT_EQ(RecordOne(1, event), kRecTime) << c.what;
        }
        ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
        const auto before = OldestFirst();
        std::string list;
        for (const Refused& r : c.refused) list += RecordingPath(before[r.position].first) + r.error + "\n";
        WriteFile("/sim/undeletable", list);

        int number = -1;
        char name[14];
        testing::internal::CaptureStdout();
        const int result = GetNextFile(&number, name, &info_, c.bps, c.rectime, c.protect_ev);
        const std::string out = testing::internal::GetCapturedStdout();
        ::unlink(Root("/sim/undeletable").c_str());
        EXPECT_EQ(result, c.expected) << c.what << out;
        auto expected_after = before;
        for (auto it = c.deleted.rbegin(); it != c.deleted.rend(); ++it) {
            expected_after.erase(expected_after.begin() + *it);
        }
        EXPECT_EQ(OldestFirst(), expected_after) << c.what << out;
        if (c.expected < 0) {
            EXPECT_EQ(out.find("Delete OK"), std::string::npos) << c.what << out;
            EXPECT_NE(out.find("SDFunc : the file cannot fit on the card"), std::string::npos) << c.what << out;
        } else {
            const int64_t threshold_kb = c.rectime * (1050LL * c.bps + 16800) / 8192 + 10240;
            EXPECT_GT(static_cast<int64_t>(info_.availablesize) * 1024, threshold_kb) << c.what;
        }
        size_t reports = 0;
        for (const Refused& r : c.refused) {
            const std::string report = RecordingPath(before[r.position].first) + " cannot be deleted (" +
                                       (r.error[0] != '\0' ? "Input/output error" : "Operation not permitted");
            reports += out.find(report) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(reports, c.met) << c.what << out;
        ExpectCardAndIndexAgree();
        EXPECT_TRUE(SetAsideOnCard().empty()) << c.what;
    }
}

// The power fails at any point of a deletion: the next card preparation gives every recording
// set aside but not yet deleted its name back, nothing else is lost, and the index (left
// "START" by the run) is made again from the card and agrees with it.
TEST_F(FullCardTest, PowerCutDuringADeletionLosesOnlyWhatWasDeleted) {
    // A 340 s file needs the six oldest of the seven recordings gone: six renames, six deletions.
    constexpr int kLongRecTime = 340;
    for (int cut = 0; cut <= 13; ++cut) {
        ASSERT_NO_FATAL_FAILURE(StartAfresh(20000 + 100 * cut));
        for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(1, false), kRecTime);
        ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
        ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "START"), 0);
        const auto before = OldestFirst();

        std::fflush(nullptr);
        const pid_t board = ::fork();
        ASSERT_GE(board, 0);
        if (board == 0) {
            std::freopen("/dev/null", "w", stdout);
            g_card_changes = 0;
            g_cut_power_at = cut;
            int number = -1;
            char name[14];
            _exit(GetNextFile(&number, name, &info_, kBps, kLongRecTime, 1) == kLongRecTime ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(board, &status, 0), board);
        ASSERT_TRUE(WIFEXITED(status));
        const std::vector<std::string> on_card = RecordingsOnCard();
        std::vector<std::string> gone;
        for (const auto& r : before) {
            if (std::find(on_card.begin(), on_card.end(), r.first) == on_card.end()) gone.push_back(r.first);
        }
        if (cut == 0) {  // no cut: the six oldest go
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_EQ(gone.size(), 6u);
            for (size_t i = 0; i < gone.size(); ++i) ASSERT_EQ(gone[i], before[i].first);
            continue;
        }
        // Changes 1 to 6 set the recordings aside, 7 to 12 delete them.
        ASSERT_EQ(WEXITSTATUS(status), cut <= 12 ? kPowerCutStatus : 0) << "cut " << cut;

        testing::internal::CaptureStdout();
        DeleteAllIndex();
        info_ = SDC_Info_t{};
        ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
        testing::internal::GetCapturedStdout();
        const size_t deleted = cut <= 7 ? 0 : static_cast<size_t>(cut - 7);
        std::vector<std::string> expected;  // the oldest `deleted` are gone
        for (size_t i = deleted; i < before.size(); ++i) expected.push_back(before[i].first);
        EXPECT_EQ(RecordingsOnCard(), Sorted(expected)) << "cut " << cut;
        EXPECT_EQ(Sorted(IndexNames()), Sorted(expected)) << "cut " << cut;
        EXPECT_TRUE(SetAsideOnCard().empty()) << "cut " << cut;
        ASSERT_FALSE(HasFailure()) << "cut " << cut;
    }
}

TEST_F(FullCardTest, EntryWhoseFileIsAlreadyGoneIsDroppedAndTheNextDeleted) {
    for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(0, false), kRecTime);
    const auto before = OldestFirst();
    // The oldest was deleted on a PC and its space taken by something else.
    ASSERT_EQ(::unlink(Root(RecordingPath(before[0].first)).c_str()), 0);
    WriteFile("/mnt/mmc0_p1/Viewer/filler", "");
    ASSERT_EQ(::truncate(Root("/mnt/mmc0_p1/Viewer/filler").c_str(), static_cast<off_t>(kFileBytes)), 0);
    ASSERT_EQ(RecordOne(0, false), kRecTime);
    const auto names = IndexNames();
    EXPECT_TRUE(std::find(names.begin(), names.end(), before[0].first) == names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), before[1].first) == names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), before[2].first) != names.end());
    EXPECT_EQ(::access(Root("/mnt/mmc0_p1/Viewer/filler").c_str(), F_OK), 0);
    ExpectCardAndIndexAgree();
}

TEST_F(FullCardTest, ContinuousModeNeverDeletes) {
    for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(1, false), kRecTime);
    ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
    const auto before = OldestFirst();
    const int latest = info_.latestindex;
    int number = -1;
    char name[14];
    EXPECT_EQ(GetNextFile(&number, name, &info_, kBps, 0, 1), -1);
    EXPECT_EQ(OldestFirst(), before);
    EXPECT_EQ(info_.latestindex, latest);
    ExpectCardAndIndexAgree();
}

TEST_F(FullCardTest, SelectedEntryNeverOutlivesItsRecording) {
    for (int i = 0; i < 7; ++i) ASSERT_EQ(RecordOne(0, false), kRecTime);
    ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
    info_.CurrentSelectedIndex = GetOldestIndex();  // chosen in the file list
    int number = -1;
    char name[14];
    ASSERT_EQ(GetNextFile(&number, name, &info_, kBps, kRecTime, 0), kRecTime);
    EXPECT_EQ(info_.CurrentSelectedIndex, GetMostRecentIndex());
    EXPECT_EQ(info_.OldestIndex, GetOldestIndex());
}

// ---- Registering a recording, the clock check ---------------------------------------------

// ---- Links planted on the card -----------------------------------------------------------

// A card written on a PC may hold links where the recorder expects its folders and files.
// None is followed: a recording outside the card is neither indexed, nor recorded over, nor
// deleted to make room, and the link is reported.
struct LinkCase {
    const char* what;
    const char* link;      // board path of the link on the card
    const char* target;    // board path it points at, outside the card
    bool folder_refused;   // the folder of FILE01234.ASF is refused
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class PlantedLink : public StorageTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLink, NothingOutsideTheCardIsReached) {
    const LinkCase& c = GetParam();
    // Outside the card: a folder laid out like the card's, holding a recording-like file.
    WriteFile("/outside/DATA/01/FILE01000.ASF", "victim");
    WriteFile("/outside/01/FILE01000.ASF", "victim");
    WriteFile("/outside/FILE01000.ASF", "victim");
    WriteFile("/outside/DATA/00/notes.txt", "victim");
    const std::string link = Root(c.link);
    if (std::string(c.link) == "/mnt/mmc0_p1/DATA") {
        for (int d = 0; d < 100; ++d) {
            char sub[48];
            std::snprintf(sub, sizeof sub, "/mnt/mmc0_p1/DATA/%02d", d);
            ASSERT_EQ(::rmdir(Root(sub).c_str()), 0);
        }
    }
    ::rmdir(link.c_str());
    ASSERT_EQ(::symlink(Root(c.target).c_str(), link.c_str()), 0);
    MakeRecording("FILE00002.ASF", kFileBytes, 2000);  // outside too when DATA is the link

    testing::internal::CaptureStdout();
    // Indexing from the folders.
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    const auto indexed = IndexNames();
    EXPECT_TRUE(std::find(indexed.begin(), indexed.end(), "FILE01000.ASF") == indexed.end());
    // The path of a new recording in the linked folder.
    char buf[kSDFilePathSize];
    MakeSDfilePath(buf, kRecordMount, "FILE01234.ASF");
    EXPECT_EQ(buf[0] == '\0', c.folder_refused);
    // Deleting to make room, the outside file listed as the oldest recording.
    AddEntry("FILE01000.ASF", 1000, 0);
    SetCapacity(32ull << 20);
    ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
    int number = -1;
    char name[14];
    GetNextFile(&number, name, &info_, kBps, kRecTime, 1);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("is a link, not followed"), std::string::npos) << out;
    for (const char* f : {"/outside/DATA/01/FILE01000.ASF", "/outside/01/FILE01000.ASF", "/outside/FILE01000.ASF",
                          "/outside/DATA/00/notes.txt"}) {
        EXPECT_EQ(ReadFile(f), "victim") << f;
    }
    EXPECT_TRUE(std::string(buf).find("/outside") == std::string::npos) << buf;
    if (std::string(c.link) == "/mnt/mmc0_p1/DATA") {
        EXPECT_EQ(::access(Root("/outside/DATA/00/FILE00002.ASF").c_str(), F_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLink,
    ::testing::Values(
        LinkCase{"data_folder", "/mnt/mmc0_p1/DATA", "/outside/DATA", true},
        LinkCase{"recording_folder", "/mnt/mmc0_p1/DATA/01", "/outside/01", true},
        LinkCase{"recording", "/mnt/mmc0_p1/DATA/01/FILE01000.ASF", "/outside/FILE01000.ASF", false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.what); });

TEST_F(StorageTest, FinishedRecordingEntersTheIndex) {
    MakeRecording("FILE00010.ASF", 5000, 1000);
    MakeRecording("SAVE00011.ASF", 2048, 2000);
    EXPECT_EQ(SetFileInfo(kRecordMount, "FILE00010.ASF", &info_, 2048, 1, 59), 0);
    EXPECT_EQ(SetFileInfo(kRecordMount, "SAVE00011.ASF", &info_, 1024, 0, 61), 0);
    EXPECT_EQ(SetFileInfo(kRecordMount, "FILE00012.ASF", &info_, 1024, 0, 61), 0);  // no such file
    EXPECT_EQ(SetFileInfo(kRecordMount, "../../x", &info_, 1024, 0, 61), 0);
    ASSERT_EQ(GetNumOfIndex(), 2);
    const lptIndexFileStr newest = GetMostRecentIndex();
    EXPECT_STREQ(newest->FileName, "SAVE00011.ASF");
    EXPECT_EQ(newest->FileSize, 2);
    EXPECT_EQ(newest->Time, 2000);
    EXPECT_EQ(newest->BitRate, 1024);
    EXPECT_EQ(newest->Duration, 61);
    EXPECT_EQ(newest->Lock, 1);
    const lptIndexFileStr older = newest->next;
    EXPECT_EQ(older->FileSize, 4);
    EXPECT_EQ(older->PictureSize, 1);
    EXPECT_EQ(older->Lock, 0);
    EXPECT_EQ(info_.MostRecentIndex, newest);
    EXPECT_EQ(info_.CurrentSelectedIndex, newest);
    EXPECT_EQ(info_.NumOfFiles, 2);
    EXPECT_EQ(info_.EventFiles, 1);
}

TEST_F(StorageTest, RecordingDatedInTheFutureMeansAFullCard) {
    EXPECT_EQ(isSD_Full(), 0);
    const long now = static_cast<long>(time(nullptr));
    AddEntry("FILE00001.ASF", now - 1, 0);
    EXPECT_EQ(isSD_Full(), 0);
    AddEntry("FILE00002.ASF", now + 86400, 0);  // a day ahead: no slow machine's clock gets there
    EXPECT_EQ(isSD_Full(), 1);
}

// ---- Indexing the card from its folders -------------------------------------------------

class RebuildTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Recordings, in age order: oldest FILE99998 ... newest FILE00003.
        recordings_ = {{"FILE99998.ASF", 1000}, {"SAVE99999.ASF", 1100}, {"file00000.asf", 1200},
                       {"FILE00001.ASF", 1300}, {"SAVE00002.ASF", 1400}, {"FILE00003.ASF", 1500}};
        for (const auto& r : recordings_) MakeRecording(r.first, 3000, r.second);
        // Not recordings, or not where their name says: never indexed.
        WriteFile("/mnt/mmc0_p1/DATA/00/FILE00004.ASF.bak", "x");
        WriteFile("/mnt/mmc0_p1/DATA/00/FILE0005.ASF", "x");
        WriteFile("/mnt/mmc0_p1/DATA/00/FILE00006.TXT", "x");
        WriteFile("/mnt/mmc0_p1/DATA/03/FILE00007.ASF", "x");
        ::mkdir(Root("/mnt/mmc0_p1/DATA/00/FILE00008.ASF").c_str(), 0700);
    }

    std::vector<std::string> ExpectedNewestFirst() const {
        std::vector<std::string> v;
        for (auto it = recordings_.rbegin(); it != recordings_.rend(); ++it) v.push_back(it->first);
        return v;
    }

    void ExpectFullIndex() {
        EXPECT_EQ(IndexNames(), ExpectedNewestFirst());
        for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) {
            EXPECT_EQ(e->Lock, std::strncmp(e->FileName, "SAVE", 4) == 0 ? 1 : 0) << e->FileName;
            EXPECT_EQ(e->FileSize, 2);
        }
        EXPECT_EQ(info_.latestindex, 3);
        EXPECT_EQ(info_.oldestindex, 99998);
        EXPECT_EQ(info_.NumOfFiles, 6);
        EXPECT_EQ(info_.EventFiles, 2);
        EXPECT_EQ(info_.MostRecentIndex, GetMostRecentIndex());
        EXPECT_EQ(info_.CurrentSelectedIndex, GetMostRecentIndex());
        EXPECT_EQ(info_.OldestIndex, GetOldestIndex());
        // The index file is whole again.
        const std::string text = ReadFile(IndexFilePath());
        EXPECT_EQ(text.size(), 6u * 46u + 3u);
        EXPECT_EQ(text.substr(text.size() - 3), "END");
    }

    std::vector<std::pair<std::string, time_t>> recordings_;
};

TEST_F(RebuildTest, MissingIndexIsMadeFromTheFolders) {
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    ExpectFullIndex();
    // Loading it again gives the same list without scanning: a file planted now stays out.
    MakeRecording("FILE00009.ASF", 3000, 1600);
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    ExpectFullIndex();
}

TEST_F(RebuildTest, HalfWrittenIndexLosesNoRecording) {
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    const std::string whole = ReadFile(IndexFilePath());
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        // Every line boundary and its neighbours, the trailer, and points inside the lines.
        const size_t in_line = cut % 46;
        if (cut % 7 != 0 && in_line > 1 && in_line < 45 && cut + 3 < whole.size()) continue;
        WriteFile(IndexFilePath(), whole.substr(0, cut));
        info_ = SDC_Info_t{};
        ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
        ExpectFullIndex();
        ASSERT_FALSE(HasFailure()) << "index cut at " << cut;
    }
}

TEST_F(RebuildTest, DamagedIndexLosesNoRecording) {
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    const std::string whole = ReadFile(IndexFilePath());
    const std::string lines = whole.substr(0, whole.size() - 3);
    const std::string climbing = "../setup.ini  0000001 0000001000 0000 0 000 0\n";
    const std::pair<const char*, std::string> damages[] = {
        {"run in progress", lines + "START"},
        {"one line lost", lines.substr(46) + "START"},
        {"crlf", "FILE00003.ASF 0000002 0000001500 0000 0 000 0\r\nEND"},
        {"a name climbing out", climbing + lines + "END"},
        {"zeros", std::string(500, '\0')},
    };
    for (const auto& d : damages) {
        WriteFile(IndexFilePath(), d.second);
        info_ = SDC_Info_t{};
        ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0) << d.first;
        ExpectFullIndex();
        ASSERT_FALSE(HasFailure()) << d.first;
    }
}

TEST_F(RebuildTest, OutsideFilesSurviveDeletionAfterARebuild) {
    WriteFile("/mnt/mmc0_p1/setup.ini", "keep");
    WriteFile(IndexFilePath(), "../setup.ini  0000001 0000000001 0000 0 000 0\nEND");
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    ExpectFullIndex();
    // The recordings grew (a run cut by the power) and the card has room for the next file
    // only once every one of them is gone: every recording goes, nothing else.
    SetCapacity(1ull << 30);
    ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
    const int64_t others_kb = static_cast<int64_t>(info_.diskspace - info_.availablesize + 1) * 1024;
    for (const auto& r : recordings_) {
        ASSERT_EQ(::truncate(Root(RecordingPath(r.first)).c_str(), static_cast<off_t>(kFileBytes)), 0);
    }
    // Room beyond the threshold for half a recording once all of them are gone.
    SetCapacity(static_cast<uint64_t>(kThresholdKB + others_kb) * 1024 + kFileBytes / 2);
    ASSERT_GE(GetSDCap(kRecordMount, &info_), 0);
    int number = -1;
    char name[14];
    EXPECT_EQ(GetNextFile(&number, name, &info_, kBps, kRecTime, 1), kRecTime);
    EXPECT_EQ(GetNumOfIndex(), 0);
    EXPECT_TRUE(RecordingsOnCard().empty());
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/setup.ini"), "keep");
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/DATA/03/FILE00007.ASF"), "x");
    EXPECT_EQ(ReadFile("/mnt/mmc0_p1/DATA/00/FILE00004.ASF.bak"), "x");
}

// A power cut just after a rotation: the file closed and the one opened carry the same
// second. The higher number is the newer one, so the next number follows it and neither file
// is reused; the same holds when the event form sorts before the plain one by name.
TEST_F(RebuildTest, SameSecondGoesToTheHigherNumber) {
    MakeRecording("FILE00004.ASF", 3000, 1500);
    MakeRecording("SAVE00005.ASF", 3000, 1500);
    MakeRecording("FILE00006.ASF", 0, 1500);
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    EXPECT_EQ(info_.latestindex, 6);
    ASSERT_NE(GetMostRecentIndex(), nullptr);
    EXPECT_STREQ(GetMostRecentIndex()->FileName, "FILE00006.ASF");
    const std::vector<std::string> names = IndexNames();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"FILE00006.ASF", "SAVE00005.ASF", "FILE00004.ASF", "FILE00003.ASF"}));
    EXPECT_EQ(info_.oldestindex, 99998);

    SetCapacity(256ull << 20);
    ASSERT_GT(GetSDCap(kRecordMount, &info_), 0);
    int number = -1;
    char name[14] = "";
    ASSERT_GT(GetNextFile(&number, name, &info_, kBps, kRecTime, 1), 0);
    EXPECT_EQ(number, 7);
    EXPECT_STREQ(name, "FILE00007.ASF");
    EXPECT_EQ(GetNumOfIndex(), 9) << "no entry dropped for the new number";
}

// The rebuild orders the recordings by time once; the order must be the one adding them by
// time one after another in scan order gives (among equal times the one found later is the
// newer). Many ties, across folders, numbers out of time order.
TEST_F(StorageTest, RebuildOrderIsThatOfAddingByTimeInScanOrder) {
    std::vector<std::pair<std::string, time_t>> scan_order;  // folder by folder, by number
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 999, 1000, 1001, 1002, 1003, 1004, 1005,
                  42000, 42001, 42002, 42003, 99997, 99998, 99999}) {
        char name[14];
        std::snprintf(name, sizeof name, "%s%05d.ASF", n % 4 == 1 ? "SAVE" : "FILE", n);
        const time_t t = 5000 + (n * 7) % 5;  // five distinct times
        MakeRecording(name, 1024, t);
        scan_order.emplace_back(name, t);
    }
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    const std::vector<std::string> rebuilt = IndexNames();

    DeleteAllIndex();
    for (const auto& r : scan_order) AddEntry(r.first.c_str(), static_cast<long>(r.second), 0);
    EXPECT_EQ(rebuilt, IndexNames());
    EXPECT_EQ(rebuilt.size(), scan_order.size());
}

TEST_F(RebuildTest, PowerLossDuringTheScanLeavesNoIndexFile) {
    g_power_down_after = 4;
    EXPECT_EQ(PrepareIndexFile(kRecordMount, &info_), -1);
    EXPECT_NE(::access(Root(IndexFilePath()).c_str(), F_OK), 0);
    g_power_down_after = -1;
    info_ = SDC_Info_t{};
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    ExpectFullIndex();
}

TEST_F(RebuildTest, EmptyCard) {
    for (const auto& r : recordings_) ASSERT_EQ(::unlink(Root(RecordingPath(r.first)).c_str()), 0);
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    EXPECT_EQ(info_.NumOfFiles, 0);
    EXPECT_EQ(info_.latestindex, -1);
    EXPECT_EQ(info_.MostRecentIndex, nullptr);
    EXPECT_EQ(ReadFile(IndexFilePath()), "END");
    // The saved empty index loads as valid.
    ASSERT_EQ(PrepareIndexFile(kRecordMount, &info_), 0);
    EXPECT_EQ(info_.NumOfFiles, -1);
    EXPECT_EQ(info_.latestindex, -1);
}

}  // namespace
