// The recording index: the index file byte for byte, loading what a PC may have written,
// insertion by time, deletion and the deletion point.
#include "index_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "storage_test_support.h"

namespace {

std::string Fixture(const std::string& name) {
    return FileContents(std::string(KAVRI_STORAGE_FIXTURES) + "/" + name);
}

IndexFileStr_t Entry(const char* name, long time, int lock = 0) {
    IndexFileStr_t e{};
    std::snprintf(e.FileName, sizeof e.FileName, "%s", name);
    e.Time = time;
    e.Lock = lock;
    return e;
}

void Add(const char* name, long time, int lock = 0, int add_point = 2) {
    IndexFileStr_t e = Entry(name, time, lock);
    ASSERT_NE(AddIndex(&e, add_point), nullptr);
}

lptIndexFileStr Find(const std::string& name) {
    for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) {
        if (name == e->FileName) return e;
    }
    return nullptr;
}

// Names from oldest to newest through the `prev` chain: must mirror the `next` chain.
std::vector<std::string> NamesOldestFirst() {
    std::vector<std::string> names;
    for (lptIndexFileStr e = GetOldestIndex(); e != nullptr; e = e->prev) names.emplace_back(e->FileName);
    return names;
}

class IndexTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        ::mkdir(Root("/mnt/mmc0_p2/DATA").c_str(), 0700);
    }
    void ExpectChainsAgree() {
        std::vector<std::string> newest_first = IndexNames();
        std::vector<std::string> oldest_first = NamesOldestFirst();
        std::reverse(oldest_first.begin(), oldest_first.end());
        EXPECT_EQ(newest_first, oldest_first);
        EXPECT_EQ(static_cast<int>(newest_first.size()), GetNumOfIndex());
    }
};

// The four recordings of the fixture, as the recorder passes them (before the file's limits).
struct FixtureRow {
    const char* name;
    int size;
    long time;
    int rate;
    int pic;
    int duration;
    int lock;
    int duration_read_back;
    int rate_read_back;
};
const FixtureRow kFixtureRows[] = {
    {"FILE00003.ASF", 15873, 1700000120, 2048, 0, 60, 0, 60, 2048},
    {"SAVE00002.ASF", 4194303, 1700000060, 512, 1, 2097, 1, 999, 512},  // too long: 999
    {"FILE00001.ASF", 0, 1700000000, 12000, 0, -1, 0, 0, 9999},        // "0-1" reads as 0
    {"file00000.asf", 1, 5, 0, 9, 0, 0, 0, 0},
};

TEST_F(IndexTest, SavedFileMatchesTheFixtureByteForByteAndReadsBack) {
    for (const FixtureRow& r : kFixtureRows) {
        IndexFileStr_t e = Entry(r.name, r.time, r.lock);
        e.FileSize = r.size;
        e.BitRate = r.rate;
        e.PictureSize = r.pic;
        e.Duration = r.duration;
        ASSERT_NE(AddIndex(&e, 1), nullptr);
    }
    ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "END"), 0);
    const std::string saved = ReadFile(IndexFilePath());
    EXPECT_EQ(saved, Fixture("index_golden"));

    DeleteAllIndex();
    ASSERT_EQ(LoadIndexFile(IndexFilePath().c_str()), 0);
    ASSERT_EQ(GetNumOfIndex(), 4);
    EXPECT_EQ(GetNumOfEventIndex(), 1);
    lptIndexFileStr e = GetMostRecentIndex();
    for (const FixtureRow& r : kFixtureRows) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->FileName, r.name);
        EXPECT_EQ(e->FileSize, r.size);
        EXPECT_EQ(e->Time, r.time);
        EXPECT_EQ(e->BitRate, r.rate_read_back);
        EXPECT_EQ(e->PictureSize, r.pic);
        EXPECT_EQ(e->Duration, r.duration_read_back) << r.name;
        EXPECT_EQ(e->Lock, r.lock);
        e = e->next;
    }
    ExpectChainsAgree();
    // Saving what was read gives the same bytes again, but for the negative duration, which
    // came back as 0.
    ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "END"), 0);
    std::string expected = Fixture("index_golden");
    const size_t negative = expected.find(" 0-1 ");
    ASSERT_NE(negative, std::string::npos);
    expected.replace(negative, 5, " 000 ");
    EXPECT_EQ(ReadFile(IndexFilePath()), expected);
}

TEST_F(IndexTest, TrailerMarksARunInProgress) {
    Add("FILE00001.ASF", 100);
    ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "START"), 0);
    const std::string text = ReadFile(IndexFilePath());
    EXPECT_EQ(text.size(), 46u + 5u);
    EXPECT_EQ(text.substr(46), "START");
}

struct LoadCase {
    const char* what;
    std::string content;
    int result;
    std::vector<std::string> names;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

const std::string kLine1 = "FILE00003.ASF 0015873 1700000120 2048 0 060 0\n";
const std::string kLine2 = "SAVE00002.ASF 0000512 1700000060 0512 1 010 1\n";

class IndexLoad : public IndexTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(IndexLoad, ResultAndList) {
    const LoadCase& c = GetParam();
    WriteFile(IndexFilePath(), c.content);
    Add("FILE00077.ASF", 5);  // whatever the list held before is replaced
    EXPECT_EQ(LoadIndexFile(IndexFilePath().c_str()), c.result);
    EXPECT_EQ(IndexNames(), c.names);
    ExpectChainsAgree();
    if (c.names.empty()) {
        EXPECT_EQ(GetMostRecentIndex(), nullptr);
        EXPECT_EQ(GetOldestIndex(), nullptr);
        EXPECT_EQ(GetDeleteIndex(), nullptr);
        EXPECT_EQ(GetNumOfEventIndex(), 0);
    }
}

std::string Padded(const std::string& name) {
    std::string line = kLine1;
    line.replace(0, 13, (name + std::string(13, ' ')).substr(0, 13));
    return line;
}

INSTANTIATE_TEST_SUITE_P(
    Files, IndexLoad,
    ::testing::Values(
        LoadCase{"end_only", "END", 0, {}},
        LoadCase{"two_entries", kLine1 + kLine2 + "END", 0, {"FILE00003.ASF", "SAVE00002.ASF"}},
        LoadCase{"end_with_line_feed", kLine1 + "END\n", 0, {"FILE00003.ASF"}},
        LoadCase{"lines_after_end_ignored", kLine1 + "END\n" + kLine2 + "garbage", 0, {"FILE00003.ASF"}},
        LoadCase{"run_in_progress", kLine1 + kLine2 + "START", -3, {}},
        LoadCase{"no_trailer", kLine1 + kLine2, -3, {}},
        LoadCase{"empty_file", "", -3, {}},
        LoadCase{"cut_mid_line", kLine1 + kLine2.substr(0, 20), -3, {}},
        LoadCase{"line_of_45", kLine1 + kLine2.substr(0, 44) + "\nEND", -3, {}},
        LoadCase{"line_of_47", kLine1 + kLine2.substr(0, 45) + "0\nEND", -3, {}},
        LoadCase{"crlf_lines", kLine1.substr(0, 45) + "\r\nEND\r\n", -3, {}},
        LoadCase{"line_over_99", std::string(150, 'E') + "\nEND", -3, {}},
        LoadCase{"end_line_over_99", kLine1 + "END" + std::string(97, ' ') + "\n", -3, {}},
        LoadCase{"end_line_of_99", kLine1 + "END" + std::string(95, ' ') + "\n", 0, {"FILE00003.ASF"}},
        LoadCase{"end_line_of_100", kLine1 + "END" + std::string(96, ' ') + "\n", -3, {}},
        LoadCase{"end_line_of_99_at_file_end", kLine1 + "END" + std::string(96, ' '), 0, {"FILE00003.ASF"}},
        LoadCase{"end_line_of_100_at_file_end", kLine1 + "END" + std::string(97, ' '), -3, {}},
        LoadCase{"name_climbs_out", Padded("../../../etc") + "END", -3, {}},
        LoadCase{"name_with_slash", Padded("FILE00/01.ASF") + "END", -3, {}},
        LoadCase{"name_not_digits", Padded("FILE0000a.ASF") + "END", -3, {}},
        LoadCase{"name_short", Padded("FILE1.ASF") + "END", -3, {}},
        LoadCase{"name_other_prefix", Padded("DATA00001.ASF") + "END", -3, {}},
        LoadCase{"name_with_nul", std::string("FILE00") + '\0' + "01.ASF" + kLine1.substr(13) + "END",
                 -3, {}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.what); });

// Bytes this process has read so far, as the kernel counts them.
long long BytesRead() {
    std::istringstream io(FileContents("/proc/self/io"));
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return -1;
}

// An index file without line breaks, as large as a card can hold one: it is damaged (the card
// is indexed from its folders) and only its first line, or nothing of it, is read.
TEST_F(IndexTest, HugeFileWithoutLinesIsDamagedWithoutBeingRead) {
    const struct {
        const char* what;
        long long bytes;
        bool sparse;  // a hole: NUL bytes
    } cases[] = {
        {"400 MB, larger than any index", 400ll << 20, true},
        {"3 MB of one line", 3ll << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(IndexFilePath(), c.sparse ? "" : std::string(static_cast<size_t>(c.bytes), 'A'));
        ASSERT_EQ(::truncate(Root(IndexFilePath()).c_str(), static_cast<off_t>(c.bytes)), 0);
        Add("FILE00077.ASF", 5);
        const long long before = BytesRead();
        ASSERT_GE(before, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(LoadIndexFile(IndexFilePath().c_str()), -3);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_LT(BytesRead() - before, 64 * 1024);
        EXPECT_NE(out.find("INDEX FILE IS INVALID !!"), std::string::npos) << out.substr(0, 200);
        EXPECT_EQ(GetNumOfIndex(), 0);
        EXPECT_EQ(GetMostRecentIndex(), nullptr);
    }
    // The largest index a card can need still loads: an entry for every file number.
    std::string full;
    full.reserve(100000 * 46 + 3);
    for (int n = 0; n < 100000; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "FILE%05d.ASF", 99999 - n);
        full += Padded(name);
    }
    WriteFile(IndexFilePath(), full + "END");
    EXPECT_EQ(LoadIndexFile(IndexFilePath().c_str()), 0);
    EXPECT_EQ(GetNumOfIndex(), 100000);
}

// However many recordings, the index file is written in one write, byte for byte as line by
// line.
TEST_F(IndexTest, IndexIsWrittenAtOnce) {
    std::string expected;
    for (int n = 0; n < 2000; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "FILE%05d.ASF", n);
        Add(name, n);
        expected = Padded(name).replace(22, 10, std::string(10 - std::to_string(n).size(), '0') + std::to_string(n)) +
                   expected;
    }
    for (lptIndexFileStr e = GetMostRecentIndex(); e != nullptr; e = e->next) {
        e->FileSize = 15873;
        e->BitRate = 2048;
        e->Duration = 60;
    }
    g_write_calls = 0;
    ASSERT_EQ(SaveIndexFile(IndexFilePath().c_str(), "START"), 0);
    EXPECT_EQ(g_write_calls, 1);
    EXPECT_EQ(ReadFile(IndexFilePath()), expected + "START");
}

TEST_F(IndexTest, MissingFileLeavesTheListAlone) {
    Add("FILE00001.ASF", 1);
    EXPECT_EQ(LoadIndexFile(IndexFilePath().c_str()), -1);
    EXPECT_EQ(IndexNames(), std::vector<std::string>{"FILE00001.ASF"});
}

TEST_F(IndexTest, WriteFailureIsReportedAndEveryLineIsTried) {
    Add("FILE00001.ASF", 1);
    Add("FILE00002.ASF", 2);
    // A card that takes no data: every write fails.
    g_write_errno = ENOSPC;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SaveIndexFile(IndexFilePath().c_str(), "END"), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    g_write_errno = 0;
    size_t reports = 0;
    for (size_t p = 0; (p = out.find("SD SaveError:", p)) != std::string::npos; ++p) ++reports;
    EXPECT_EQ(reports, 3u);  // two lines and the trailer
    EXPECT_EQ(SaveIndexFile("/mnt/mmc0_p2/NOFOLDER/.INDEXFILE2", "END"), -1);
    EXPECT_EQ(GetNumOfIndex(), 2);
}

// The card can be written on a PC: a link planted where the index file or its folder belongs
// leads nowhere. The file it points at is neither written nor read, and the list is kept.
TEST_F(IndexTest, LinkInPlaceOfTheIndexIsNotFollowed) {
    Add("FILE00001.ASF", 1);
    const std::string outside = Root("/outside");
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    WriteFile("/outside/.INDEXFILE2", Padded("FILE00009.ASF") + "END");
    const std::string folder = Root("/mnt/mmc0_p2/DATA");
    const struct {
        const char* what;
        std::string link, target;
    } cases[] = {
        {"index file", Root(IndexFilePath()), outside + "/.INDEXFILE2"},
        {"index folder", folder, outside},
    };
    for (const auto& c : cases) {
        ::rmdir(folder.c_str());
        if (c.link != folder) ::mkdir(folder.c_str(), 0700);
        ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0) << c.what;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SaveIndexFile(IndexFilePath().c_str(), "END"), -1) << c.what;
        EXPECT_EQ(LoadIndexFile(IndexFilePath().c_str()), -1) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("is a link, not followed"), std::string::npos) << c.what << out;
        EXPECT_EQ(ReadFile("/outside/.INDEXFILE2"), Padded("FILE00009.ASF") + "END") << c.what;
        EXPECT_EQ(IndexNames(), std::vector<std::string>{"FILE00001.ASF"}) << c.what;
        ASSERT_EQ(::unlink(c.link.c_str()), 0);
    }
}

struct AddCase {
    const char* what;
    std::vector<std::pair<std::string, long>> adds;  // in order, by time
    std::vector<std::string> newest_first;
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.what; }

class IndexAddByTime : public IndexTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(IndexAddByTime, Order) {
    for (const auto& a : GetParam().adds) Add(a.first.c_str(), a.second);
    EXPECT_EQ(IndexNames(), GetParam().newest_first);
    ExpectChainsAgree();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexAddByTime,
    ::testing::Values(
        AddCase{"rising", {{"FILE00001.ASF", 1}, {"FILE00002.ASF", 2}, {"FILE00003.ASF", 3}},
                {"FILE00003.ASF", "FILE00002.ASF", "FILE00001.ASF"}},
        AddCase{"older_goes_to_the_old_end", {{"FILE00002.ASF", 2}, {"FILE00001.ASF", 1}},
                {"FILE00002.ASF", "FILE00001.ASF"}},
        AddCase{"into_the_middle", {{"FILE00001.ASF", 10}, {"FILE00003.ASF", 30}, {"FILE00002.ASF", 20}},
                {"FILE00003.ASF", "FILE00002.ASF", "FILE00001.ASF"}},
        AddCase{"equal_time_goes_newer", {{"FILE00001.ASF", 10}, {"FILE00002.ASF", 10}},
                {"FILE00002.ASF", "FILE00001.ASF"}},
        AddCase{"equal_time_among_others",
                {{"FILE00001.ASF", 10}, {"FILE00003.ASF", 30}, {"FILE00002.ASF", 10}},
                {"FILE00003.ASF", "FILE00002.ASF", "FILE00001.ASF"}}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return std::string(info.param.what); });

TEST_F(IndexTest, AddPositionsAndCounters) {
    Add("FILE00002.ASF", 50, 0, 0);  // new end
    Add("SAVE00001.ASF", 99, 1, 1);  // old end whatever its time
    Add("FILE00003.ASF", 1, 0, 7);   // new end whatever its time
    Add("save00004.asf", 60, 1, 0);  // locked, but not a "SAVE" name
    EXPECT_EQ(IndexNames(), (std::vector<std::string>{"save00004.asf", "FILE00003.ASF", "FILE00002.ASF",
                                                      "SAVE00001.ASF"}));
    EXPECT_EQ(GetNumOfIndex(), 4);
    EXPECT_EQ(GetNumOfEventIndex(), 1);
    ExpectChainsAgree();
    EXPECT_EQ(AddIndex(nullptr, 2), nullptr);
    EXPECT_EQ(GetNumOfIndex(), 4);
}

TEST_F(IndexTest, LockedEntryIsRefusedWhileProtectionIsOn) {
    Add("SAVE00001.ASF", 1, 1);
    Add("FILE00002.ASF", 2);
    EXPECT_EQ(DeleteIndex(nullptr, 0), -1);
    EXPECT_EQ(DeleteIndex(Find("SAVE00001.ASF"), 0), -2);
    EXPECT_EQ(IndexNames(), (std::vector<std::string>{"FILE00002.ASF", "SAVE00001.ASF"}));
    EXPECT_EQ(GetNumOfEventIndex(), 1);
    EXPECT_EQ(DeleteIndex(Find("SAVE00001.ASF"), 1), 0);
    EXPECT_EQ(IndexNames(), std::vector<std::string>{"FILE00002.ASF"});
    EXPECT_EQ(GetNumOfEventIndex(), 0);
    ExpectChainsAgree();
}

// Oldest first: SAVE1 (locked), FILE2, SAVE3 (locked), FILE4, FILE5.
void AddFive() {
    Add("SAVE00001.ASF", 1, 1);
    Add("FILE00002.ASF", 2);
    Add("SAVE00003.ASF", 3, 1);
    Add("FILE00004.ASF", 4);
    Add("FILE00005.ASF", 5);
}

TEST_F(IndexTest, DeletionPointFollowsProtection) {
    AddFive();
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00001.ASF");
    // Protection on: the next search starts after the deleted entry.
    ASSERT_EQ(DeleteIndex(Find("FILE00002.ASF"), 0), 0);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00003.ASF");
    ASSERT_EQ(DeleteIndex(Find("FILE00005.ASF"), 0), 0);  // the newest: no newer neighbour
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00001.ASF");  // none remembered: the oldest
    // Protection off: back to the oldest.
    ASSERT_EQ(DeleteIndex(Find("FILE00004.ASF"), 0), 0);
    ASSERT_EQ(DeleteIndex(Find("SAVE00003.ASF"), 1), 0);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00001.ASF");
    ASSERT_EQ(DeleteIndex(Find("SAVE00001.ASF"), 1), 0);
    EXPECT_EQ(GetDeleteIndex(), nullptr);
    EXPECT_EQ(GetNumOfIndex(), 0);
}

struct SearchCase {
    int number;
    int result;
    std::vector<std::string> left;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.number; }

class IndexSearch : public IndexTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(IndexSearch, FindsByNumber) {
    AddFive();
    EXPECT_EQ(IndexLinkSearch(GetParam().number), GetParam().result);
    EXPECT_EQ(IndexNames(), GetParam().left);
    ExpectChainsAgree();
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, IndexSearch,
    ::testing::Values(
        SearchCase{3, -1, {"FILE00005.ASF", "FILE00004.ASF", "SAVE00003.ASF", "FILE00002.ASF", "SAVE00001.ASF"}},
        SearchCase{4, 1, {"FILE00005.ASF", "SAVE00003.ASF", "FILE00002.ASF", "SAVE00001.ASF"}},
        SearchCase{9, 0, {"FILE00005.ASF", "FILE00004.ASF", "SAVE00003.ASF", "FILE00002.ASF", "SAVE00001.ASF"}}));

TEST_F(IndexTest, NumberReuseKeepsTheDeletionPoint) {
    AddFive();
    // A reused number far from the oldest entries must not hide them from the next deletion.
    ASSERT_EQ(IndexLinkSearch(4), 1);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00001.ASF");
    ASSERT_EQ(DeleteIndex(Find("FILE00002.ASF"), 0), 0);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00003.ASF");
    ASSERT_EQ(IndexLinkSearch(5), 1);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00003.ASF");
    // When the remembered entry itself is dropped, the point moves past it.
    ASSERT_EQ(IndexLinkSearch(1), -1);
    Add("FILE00006.ASF", 6);
    Add("FILE00007.ASF", 7);
    ASSERT_EQ(DeleteIndex(Find("SAVE00003.ASF"), 1), 0);
    ASSERT_EQ(DeleteIndex(Find("FILE00006.ASF"), 0), 0);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "FILE00007.ASF");
    ASSERT_EQ(IndexLinkSearch(7), 1);
    EXPECT_STREQ(GetDeleteIndex()->FileName, "SAVE00001.ASF");
}

TEST_F(IndexTest, RecordingNames) {
    for (const char* good : {"FILE00000.ASF", "SAVE99999.ASF", "file01234.asf", "save01234.ASF"}) {
        EXPECT_TRUE(IsRecordingName(good)) << good;
    }
    for (const char* bad : {"", "FILE0000.ASF", "FILE000000.ASF", "FILE00001.ASF.bak", "FILE0000x.ASF",
                            "File00001.ASF", "FILE00001.AVI", "FILE-0001.ASF", "FILE00/01.ASF", "../00001.ASF"}) {
        EXPECT_FALSE(IsRecordingName(bad)) << bad;
    }
    EXPECT_FALSE(IsRecordingName(nullptr));
}

}  // namespace
