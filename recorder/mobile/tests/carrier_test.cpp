// Carrier detection, batch folders, the source order and the carriers' table files, on a
// simulated SD card and microSD. The expected table bytes are laid out here field by field from
// the formats' byte tables, independently of the code that writes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mobile_export.h"
#include "planted_entries.h"
#include "storage_test_support.h"

namespace {

constexpr long kNow = 1765670400;  // 2025-12-14 00:00:00 UTC

std::string Today() {
    char buf[20];
    MyStrTimeFolder(static_cast<long>(std::time(nullptr)), buf);
    return buf;
}

std::string Title(long t) {
    char buf[20];
    MyStrTimeTitle(t, buf);
    return buf;
}

std::string TblTime(long t) {
    char buf[20];
    MyStrTimeTbl(t, buf);
    return buf;
}

void Put(std::string& image, size_t off, const std::string& bytes) { image.replace(off, bytes.size(), bytes); }

// A .MGR image as its byte table lays it out: header, then 100 records with their serials.
std::string MgrImage(const char* magic, int first_serial) {
    std::string image(9632, '\0');
    Put(image, 0, magic);
    image[5] = 0x12;
    PutBe16(image, 10, 9632);
    PutBe16(image, 12, 96);
    PutBe16(image, 14, 100);
    for (int k = 0; k < 100; ++k) PutBe16(image, 32 + 96 * k + 2, static_cast<unsigned>(first_serial + k));
    return image;
}

void FillMgr(std::string& image, int k, const std::string& title) {
    const size_t r = 32 + 96 * static_cast<size_t>(k);
    image[r + 7] = 1;
    image[r + 11] = 0x11;
    Put(image, r + 12, "ja-JP");
    image[r + 23] = static_cast<char>(title.size());
    Put(image, r + 24, title);
}

class CarrierTest : public CardTest {
public:
    void SetUp() override {
        CardTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::mkdir(Root("/mnt/mmc1_p1").c_str(), 0755);
        DeleteAllIndex();
        CheckMobileType();  // forgets the batch of an earlier test
    }
    void TearDown() override {
        DeleteAllIndex();
        CardTest::TearDown();
    }
    void Dir(const std::string& card_path) { MakeDirs(Root("/mnt/mmc1_p1" + card_path)); }
    // An empty microSD.
    void EmptyCard() {
        RemoveTree(Root("/mnt/mmc1_p1"));
        ::mkdir(Root("/mnt/mmc1_p1").c_str(), 0755);
    }
    void CardFile(const std::string& card_path, const std::string& bytes) { WriteFile("/mnt/mmc1_p1" + card_path, bytes); }
    std::string CardRead(const std::string& card_path) const { return ReadFile("/mnt/mmc1_p1" + card_path); }
    bool CardHas(const std::string& card_path) const {
        struct stat st;
        return ::stat(Root("/mnt/mmc1_p1" + card_path).c_str(), &st) == 0;
    }
    // A recording on the SD card and in the index.
    void Recording(const std::string& name, long time, uint64_t bytes = 200 * 1024) {
        MakeRecording(name, bytes, static_cast<time_t>(time));
        IndexFileStr_t e{};
        std::snprintf(e.FileName, sizeof e.FileName, "%s", name.c_str());
        e.FileSize = static_cast<int>(bytes / 1024);
        e.Time = time;
        e.Lock = name.compare(0, 4, "SAVE") == 0 ? 1 : 0;
        ASSERT_NE(AddIndex(&e, 2), nullptr);
    }
    // Next recording: result, and the source's name and the 3GP name.
    struct Next {
        int rc;
        std::string source;
        std::string name;
    };
    Next Take(MobileType tp, bool restart = false) {
        char nextf[256] = {};
        char mol[256] = {};
        int rst = restart ? 1 : 0;
        int event = -1;
        long tm = 0;
        const int rc = GetNextTranscodeFile(tp, nextf, "/mnt/mmc0_p1", mol, &rst, &event, &tm);
        std::string src = nextf;
        src = src.empty() ? "" : src.substr(src.rfind('/') + 1);
        return {rc, src, mol};
    }
};

// ---- Detection and batch folders ----------------------------------------------------------

TEST_F(CarrierTest, DetectionAndBatchFolders) {
    const std::string today = Today();
    const std::string other_day = today == "0101" ? "0102" : "0101";
    struct Case {
        const char* what;
        std::function<void(CarrierTest&)> lay_out;
        MobileType carrier;
        int rc;
        std::string folder;  // the batch folder's path on the card
    };
    const std::vector<Case> cases = {
        {"DoCoMo and au both: DoCoMo", [](CarrierTest& t) { t.Dir("/PRIVATE/DOCOMO"); t.Dir("/PRIVATE/AU"); },
         NTT_DOCOMO, 0, "/SD_VIDEO/PRL001"},
        {"PRL001 and PRL00A folders, a file PRL00F",
         [](CarrierTest& t) {
             t.Dir("/PRIVATE/DOCOMO");
             t.Dir("/SD_VIDEO/PRL001");
             t.Dir("/SD_VIDEO/PRL00A");
             t.CardFile("/SD_VIDEO/PRL00F", "x");
         },
         NTT_DOCOMO, 0, "/SD_VIDEO/PRL00B"},
        {"PRLFFE", [](CarrierTest& t) { t.Dir("/PRIVATE/DOCOMO"); t.Dir("/SD_VIDEO/PRLFFE"); }, NTT_DOCOMO, 0,
         "/SD_VIDEO/PRLFFF"},
        {"PRLFFF: full", [](CarrierTest& t) { t.Dir("/PRIVATE/DOCOMO"); t.Dir("/SD_VIDEO/PRLFFF"); }, NTT_DOCOMO, -2,
         ""},
        {"a PRL folder without a hexadecimal number does not count",
         [](CarrierTest& t) { t.Dir("/PRIVATE/DOCOMO"); t.Dir("/SD_VIDEO/PRL0G9"); t.Dir("/SD_VIDEO/PRL003"); },
         NTT_DOCOMO, 0, "/SD_VIDEO/PRL004"},
        {"au with US_S_002 missing",
         [](CarrierTest& t) {
             t.Dir("/PRIVATE/AU/DF/D_US");
             for (int n : {0, 1, 3, 4}) t.Dir("/PRIVATE/AU/DF/D_US/US_S_00" + std::to_string(n));
         },
         AU_KDDI, 0, "/PRIVATE/AU/DF/D_US/US_S_002"},
        {"au with all 100 folders: full",
         [](CarrierTest& t) {
             for (int n = 0; n < 100; ++n) {
                 char name[32];
                 std::snprintf(name, sizeof name, "/PRIVATE/AU/DF/D_US/US_S_0%02d", n);
                 t.Dir(name);
             }
         },
         AU_KDDI, -2, ""},
        {"SoftBank folders of another day do not count",
         [other_day](CarrierTest& t) { t.Dir("/PRIVATE/MYFOLDER/MY items/Videos/" + other_day + "007"); }, SOFTBANK, 0,
         "/PRIVATE/MYFOLDER/MY items/Videos/" + today + "001"},
        {"SoftBank: one more than today's highest",
         [today](CarrierTest& t) {
             t.Dir("/PRIVATE/MYFOLDER/MY items/Videos/" + today + "002");
             t.Dir("/PRIVATE/MYFOLDER/MY items/Videos/" + today + "005");
         },
         SOFTBANK, 0, "/PRIVATE/MYFOLDER/MY items/Videos/" + today + "006"},
        {"SoftBank: today's 999 is full",
         [today](CarrierTest& t) { t.Dir("/PRIVATE/MYFOLDER/MY items/Videos/" + today + "999"); }, SOFTBANK, -2, ""},
        {"no carrier folder", [](CarrierTest&) {}, UNKNOWN, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyCard();
        c.lay_out(*this);
        ASSERT_EQ(CheckMobileType(), c.carrier);
        char path[256] = {};
        EXPECT_EQ(Get3GPSavePath(c.carrier, path), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(std::string(path), "/mnt/mmc1_p1" + c.folder);
            EXPECT_TRUE(CardHas(c.folder));
        }
    }
}

TEST_F(CarrierTest, DetectionMakesTheLayoutsFolders) {
    Dir("/PRIVATE/DOCOMO");
    EXPECT_EQ(CheckMobileType(), NTT_DOCOMO);
    for (const char* f : {"/PRIVATE/DOCOMO/TABLE", "/PRIVATE/DOCOMO/TABLE/SD_VIDEO", "/SD_VIDEO"}) EXPECT_TRUE(CardHas(f)) << f;
    RemoveTree(Root("/mnt/mmc1_p1/PRIVATE"));
    Dir("/PRIVATE/MYFOLDER");
    EXPECT_EQ(CheckMobileType(), SOFTBANK);
    EXPECT_TRUE(CardHas("/PRIVATE/MYFOLDER/MY items/Videos"));
    // A folder that cannot be made: a file stands where it belongs.
    RemoveTree(Root("/mnt/mmc1_p1/PRIVATE"));
    Dir("/PRIVATE/AU");
    CardFile("/PRIVATE/AU/DF", "a file");
    EXPECT_EQ(CheckMobileType(), MSD_ERR);
}

// ---- Source order --------------------------------------------------------------------------

TEST_F(CarrierTest, SourceOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, long>> recordings;  // name, seconds before kNow
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {"recent locked first, then newest first",
         {{"FILE00004.ASF", 0}, {"SAVE00003.ASF", 100}, {"FILE00002.ASF", 200}, {"SAVE00001.ASF", 4000}},
         {"SAVE00003.ASF", "FILE00004.ASF", "FILE00002.ASF", "SAVE00001.ASF"}},
        {"locked exactly 3600 s before the newest: second pass",
         {{"FILE00004.ASF", 0}, {"SAVE00003.ASF", 3600}, {"SAVE00002.ASF", 3599}},
         {"SAVE00002.ASF", "FILE00004.ASF", "SAVE00003.ASF"}},
        {"the newest locked itself", {{"SAVE00002.ASF", 0}, {"FILE00001.ASF", 10}}, {"SAVE00002.ASF", "FILE00001.ASF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteAllIndex();
        for (const auto& r : c.recordings) Recording(r.first, kNow - r.second);
        std::vector<std::string> got;
        for (Next n = Take(NTT_DOCOMO, true); n.rc == 0; n = Take(NTT_DOCOMO)) got.push_back(n.source);
        EXPECT_EQ(got, c.order);
    }
}

TEST_F(CarrierTest, SmallUnreadableAndUnsafeRecordingsAreSkippedOnce) {
    Recording("FILE00003.ASF", kNow);
    Recording("FILE00002.ASF", kNow - 10, 100 * 1024);  // under 128 KiB
    Recording("FILE00001.ASF", kNow - 20);
    IndexFileStr_t bad{};
    std::snprintf(bad.FileName, sizeof bad.FileName, "../../x/y.ASF");
    bad.Time = kNow - 30;
    ASSERT_NE(AddIndex(&bad, 2), nullptr);
    IndexFileStr_t gone{};
    std::snprintf(gone.FileName, sizeof gone.FileName, "FILE00000.ASF");  // in the index, not on the card
    gone.Time = kNow - 40;
    ASSERT_NE(AddIndex(&gone, 2), nullptr);

    std::vector<std::pair<int, std::string>> got;
    for (Next n = Take(NTT_DOCOMO, true); n.rc != -2 && got.size() < 10; n = Take(NTT_DOCOMO)) {
        got.push_back({n.rc, n.rc == 0 ? n.name : ""});
    }
    const std::vector<std::pair<int, std::string>> want = {
        {0, "MOLFFF.3GP"}, {-4, ""}, {0, "MOLFFE.3GP"}, {-4, ""}, {-4, ""}};
    EXPECT_EQ(got, want);
}

TEST_F(CarrierTest, CountersNamesAndExhaustion) {
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "FILE%05d.ASF", i);
        Recording(name, kNow - 100 * i);
    }
    // au counts up from 0 and restarts on a new card; SoftBank names by the recording's time.
    EXPECT_EQ(Take(AU_KDDI, true).name, "MA0_0000.3G2");
    EXPECT_EQ(Take(AU_KDDI).name, "MA0_0001.3G2");
    EXPECT_EQ(Take(AU_KDDI, true).name, "MA0_0000.3G2");
    EXPECT_EQ(Take(SOFTBANK, true).name, Title(kNow) + ".3GP");
    EXPECT_EQ(Take(SOFTBANK).name, Title(kNow - 100) + ".3GP");
    EXPECT_EQ(Take(static_cast<MobileType>(7), true).rc, -2);

    // 4095 DoCoMo files since the card went in; the 4096th call finds the counter used up.
    DeleteAllIndex();
    const int kMany = 4096;
    for (int i = 0; i < kMany; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "FILE%05d.ASF", i);
        Recording(name, kNow - i);
    }
    Next n = Take(NTT_DOCOMO, true);
    EXPECT_EQ(n.name, "MOLFFF.3GP");
    for (int i = 1; i < 4095; ++i) n = Take(NTT_DOCOMO);
    EXPECT_EQ(n.rc, 0);
    EXPECT_EQ(n.name, "MOL001.3GP");
    EXPECT_EQ(Take(NTT_DOCOMO).rc, -3);
}

TEST_F(CarrierTest, OrderSurvivesTheIndexBeingRebuilt) {
    const std::vector<std::string> names = {"FILE00004.ASF", "FILE00003.ASF", "FILE00002.ASF", "FILE00001.ASF"};
    for (size_t i = 0; i < names.size(); ++i) Recording(names[i], kNow - 10 * static_cast<long>(i));
    EXPECT_EQ(Take(NTT_DOCOMO, true).source, names[0]);
    EXPECT_EQ(Take(NTT_DOCOMO).source, names[1]);
    // The card went out and came back: a new index with new entries, the one taken last gone.
    DeleteAllIndex();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i == 1) continue;
        IndexFileStr_t e{};
        std::snprintf(e.FileName, sizeof e.FileName, "%s", names[i].c_str());
        e.Time = kNow - 10 * static_cast<long>(i);
        ASSERT_NE(AddIndex(&e, 2), nullptr);
    }
    EXPECT_EQ(Take(NTT_DOCOMO).source, names[2]);
    EXPECT_EQ(Take(NTT_DOCOMO).source, names[3]);
    EXPECT_EQ(Take(NTT_DOCOMO).rc, -2);
}

// ---- Table files ---------------------------------------------------------------------------

TEST_F(CarrierTest, DocomoTable) {
    Dir("/PRIVATE/DOCOMO");
    ASSERT_EQ(CheckMobileType(), NTT_DOCOMO);
    const std::string today = Today();
    // Tables of earlier batches: two of today, one of another day.
    const std::string other = today == "1213" ? "1212" : "1213";
    for (const auto& t : std::vector<std::pair<std::string, std::string>>{
             {"PRL001.TBL", today + "001"}, {"PRL002.TBL", today + "004"}, {"PRL003.TBL", other + "009"}}) {
        std::string head(512, '\0');
        Put(head, 258, t.second);  // no NUL after the title: a phone's table need not have one
        Put(head, 258 + t.second.size(), "XYZ");
        CardFile("/PRIVATE/DOCOMO/TABLE/SD_VIDEO/" + t.first, head);
    }
    Dir("/SD_VIDEO/PRL003");
    char path[256];
    ASSERT_EQ(Get3GPSavePath(NTT_DOCOMO, path), 0);
    ASSERT_STREQ(path, "/mnt/mmc1_p1/SD_VIDEO/PRL004");
    const long times[3] = {kNow - 300, kNow - 200, kNow - 100};
    const char* names[3] = {"MOLFFF.3GP", "MOLFFE.3GP", "MOLFFD.3GP"};
    const int sizes[3] = {100000, 200000, 0x01020304};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(EntryTableFile(NTT_DOCOMO, names[i], sizes[i], times[i]), 0);
    const long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(SaveTableFile(NTT_DOCOMO), 0);
    const long after = static_cast<long>(std::time(nullptr));

    const std::string got = CardRead("/PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL004.TBL");
    ASSERT_EQ(got.size(), 1280u);
    std::string want(1280, '\0');
    want[0] = 1;
    Put(want, 2, "\\SD_VIDEO\\PRL004");
    want[257] = 0x11;
    Put(want, 258, today + "005");
    PutBe16(want, 342, 3);
    for (int i = 0; i < 3; ++i) {  // newest conversion first
        const int e = 2 - i;
        const size_t r = 512 + 256 * static_cast<size_t>(i);
        want[r] = 1;
        want[r + 2] = 1;
        Put(want, r + 3, std::string(names[e], 6));
        Put(want, r + 11, std::string("3GP\0", 4));
        want[r + 15] = 0x11;
        Put(want, r + 16, Title(times[e]));
        Put(want, r + 80, TblTime(times[e]));
        PutBe32(want, r + 100, static_cast<uint32_t>(sizes[e]));
    }
    // The save date is the moment of writing.
    const std::string date = got.substr(322, 19);
    EXPECT_TRUE(date == TblTime(before) || date == TblTime(after)) << date;
    Put(want, 322, date);
    EXPECT_EQ(got, want);

    // Written again for the same batch, the table keeps its serial.
    ASSERT_EQ(EntryTableFile(NTT_DOCOMO, "MOLFFC.3GP", 5, kNow), 0);
    ASSERT_EQ(SaveTableFile(NTT_DOCOMO), 0);
    const std::string again = CardRead("/PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL004.TBL");
    ASSERT_EQ(again.size(), 512u + 4 * 256u);
    EXPECT_EQ(again.substr(258, 8), today + "005" + std::string(1, '\0'));
    EXPECT_EQ(again.substr(512 + 3, 6), "MOLFFC");
}

TEST_F(CarrierTest, AuContentTables) {
    for (int count : {0, 100, 101}) {
        SCOPED_TRACE(count);
        EmptyCard();
        Dir("/PRIVATE/AU");
        ASSERT_EQ(CheckMobileType(), AU_KDDI);
        char path[256];
        ASSERT_EQ(Get3GPSavePath(AU_KDDI, path), 0);
        ASSERT_STREQ(path, "/mnt/mmc1_p1/PRIVATE/AU/DF/D_US/US_S_000");
        std::vector<std::string> titles;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "MA0_0%03d.3G2", i);
            ASSERT_EQ(EntryTableFile(AU_KDDI, name, 1000 + i, kNow + i), 0);
            titles.push_back(Title(kNow + i));
        }
        ASSERT_EQ(SaveTableFile(AU_KDDI), 0);
        const int files = count / 100 + 1;
        for (int j = 0; j < 10; ++j) {
            const std::string file = "/PRIVATE/AU/DF/D_US/US_S_000/U1_F_00" + std::to_string(j) + ".MGR";
            if (j >= files) {
                EXPECT_FALSE(CardHas(file)) << file;
                continue;
            }
            std::string want = MgrImage("CNTM", 100 * j);
            for (int k = 0; k < 100 && 100 * j + k < count; ++k) FillMgr(want, k, titles[static_cast<size_t>(100 * j + k)]);
            EXPECT_EQ(CardRead(file), want) << file;
        }
    }
}

TEST_F(CarrierTest, AuFolderTable) {
    const std::string today = Today();
    const std::string table = "/PRIVATE/AU/DF/D_US/US_D_000.MGR";
    Dir("/PRIVATE/AU");
    ASSERT_EQ(CheckMobileType(), AU_KDDI);

    // The first folder of a card makes the table.
    char path[256];
    ASSERT_EQ(Get3GPSavePath(AU_KDDI, path), 0);
    std::string want = MgrImage("DIRM", 0);
    FillMgr(want, 0, today + "001");
    EXPECT_EQ(CardRead(table), want);

    // A record of today numbered 100: the next folder of the day is 101 (all three digits count).
    FillMgr(want, 7, today + "100");
    CardFile(table, want);
    ASSERT_EQ(Get3GPSavePath(AU_KDDI, path), 0);
    ASSERT_STREQ(path, "/mnt/mmc1_p1/PRIVATE/AU/DF/D_US/US_S_001");
    FillMgr(want, 1, today + "101");
    EXPECT_EQ(CardRead(table), want);

    // A short table is not written back half read: a fresh one with this folder alone.
    CardFile(table, want.substr(0, 500));
    ASSERT_EQ(Get3GPSavePath(AU_KDDI, path), 0);
    ASSERT_STREQ(path, "/mnt/mmc1_p1/PRIVATE/AU/DF/D_US/US_S_002");
    std::string fresh = MgrImage("DIRM", 0);
    FillMgr(fresh, 2, today + "001");
    EXPECT_EQ(CardRead(table), fresh);
}

TEST_F(CarrierTest, TablesOnlyBesideABatchFolderOfThisCard) {
    Dir("/PRIVATE/DOCOMO");
    ASSERT_EQ(CheckMobileType(), NTT_DOCOMO);
    EXPECT_EQ(EntryTableFile(NTT_DOCOMO, "MOLFFF.3GP", 1, kNow), -1);
    EXPECT_EQ(SaveTableFile(NTT_DOCOMO), -1);  // no batch yet
    char path[256];
    ASSERT_EQ(Get3GPSavePath(NTT_DOCOMO, path), 0);
    // The card was swapped: its folder is not there any more.
    RemoveTree(Root("/mnt/mmc1_p1/SD_VIDEO/PRL001"));
    EXPECT_EQ(SaveTableFile(NTT_DOCOMO), -1);
    EXPECT_FALSE(CardHas("/PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL001.TBL"));
    EXPECT_FALSE(CardHas("/SD_VIDEO/.TBL"));
    EXPECT_EQ(SaveTableFile(SOFTBANK), 0);
    EXPECT_EQ(SaveTableFile(UNKNOWN), -2);
}

// ---- Links planted on the card ------------------------------------------------------------

// A card written on a PC may hold links where a layout's folders and tables belong, or where a
// recording lies on the SD card. None is followed: nothing outside the cards is written, made
// or read as a recording, and the link is reported.
TEST_F(CarrierTest, PlantedLinksAreNotFollowed) {
    struct Case {
        const char* what;
        const char* link;  // board path of the link
        std::function<void(CarrierTest&)> lay_out;
        std::function<void(CarrierTest&)> run;
    };
    const auto export_batch = [](MobileType tp, int rc) {
        return [tp, rc](CarrierTest&) {
            char path[256] = {};
            EXPECT_EQ(Get3GPSavePath(tp, path), rc);
            if (rc == 0) {
                EXPECT_EQ(EntryTableFile(tp, tp == AU_KDDI ? "MA0_0000.3G2" : "MOLFFF.3GP", 1, kNow), 0);
                SaveTableFile(tp);
            }
        };
    };
    const std::vector<Case> cases = {
        {"DoCoMo table", "/mnt/mmc1_p1/PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL001.TBL",
         [](CarrierTest& t) {
             t.Dir("/PRIVATE/DOCOMO");
             ASSERT_EQ(CheckMobileType(), NTT_DOCOMO);
         },
         [](CarrierTest&) {
             char path[256] = {};
             ASSERT_EQ(Get3GPSavePath(NTT_DOCOMO, path), 0);
             ASSERT_EQ(EntryTableFile(NTT_DOCOMO, "MOLFFF.3GP", 1, kNow), 0);
             EXPECT_EQ(SaveTableFile(NTT_DOCOMO), -1);
         }},
        {"au folder table", "/mnt/mmc1_p1/PRIVATE/AU/DF/D_US/US_D_000.MGR",
         [](CarrierTest& t) {
             t.Dir("/PRIVATE/AU");
             ASSERT_EQ(CheckMobileType(), AU_KDDI);
         },
         export_batch(AU_KDDI, 0)},
        {"au batch folder", "/mnt/mmc1_p1/PRIVATE/AU/DF/D_US/US_S_000",
         [](CarrierTest& t) {
             t.Dir("/PRIVATE/AU");
             ASSERT_EQ(CheckMobileType(), AU_KDDI);
         },
         export_batch(AU_KDDI, 0)},
        {"DoCoMo SD_VIDEO", "/mnt/mmc1_p1/SD_VIDEO", [](CarrierTest& t) { t.Dir("/PRIVATE/DOCOMO"); },
         [](CarrierTest&) {
             EXPECT_EQ(CheckMobileType(), MSD_ERR);
             char path[256] = {};
             EXPECT_EQ(Get3GPSavePath(NTT_DOCOMO, path), -1);
         }},
        {"SoftBank Videos", "/mnt/mmc1_p1/PRIVATE/MYFOLDER/MY items/Videos",
         [](CarrierTest& t) { t.Dir("/PRIVATE/MYFOLDER/MY items"); },
         [](CarrierTest&) {
             EXPECT_EQ(CheckMobileType(), MSD_ERR);
             char path[256] = {};
             EXPECT_EQ(Get3GPSavePath(SOFTBANK, path), -1);
         }},
        {"recording on the SD card", "/mnt/mmc0_p1/DATA/00/FILE00001.ASF",
         [](CarrierTest&) {
             IndexFileStr_t e{};
             std::snprintf(e.FileName, sizeof e.FileName, "FILE00001.ASF");
             e.Time = kNow;
             ASSERT_NE(AddIndex(&e, 2), nullptr);
         },
         [](CarrierTest& t) { EXPECT_EQ(t.Take(NTT_DOCOMO, true).rc, -4); }},
    };
    namespace fs = std::filesystem;
    const auto outside = [this] {
        std::map<std::string, std::string> tree;
        for (const auto& e : fs::recursive_directory_iterator(Root("/outside"))) {
            tree[e.path().string()] = e.is_regular_file() ? ReadFile(e.path().string().substr(Root("").size())) : "/";
        }
        return tree;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(Root("/outside"));
        EmptyCard();
        DeleteAllIndex();
        CheckMobileType();
        // Outside the cards: a board file and a folder, as large as a recording.
        WriteFile("/outside/dir/keep", "board");
        WriteFile("/outside/file", std::string(200 * 1024, 'b'));
        const bool failed_before = HasFailure();
        c.lay_out(*this);
        ASSERT_EQ(HasFailure(), failed_before);
        const std::string link = Root(c.link);
        const bool folder = std::string(c.what).find("table") == std::string::npos &&
                            std::string(c.what).find("recording") == std::string::npos;
        ::rmdir(link.c_str());
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(Root(folder ? "/outside/dir" : "/outside/file").c_str(), link.c_str()), 0);
        const auto before = outside();
        testing::internal::CaptureStdout();
        c.run(*this);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outside(), before);
        EXPECT_NE(out.find("is a link, not followed"), std::string::npos) << out;
    }
}

// The carriers' table files are read and written only as plain files of the microSD: a FIFO,
// a second name of an outside file (hard link), a link or a folder in the place of one is
// neither waited on nor written through, and the export goes on.
TEST_F(CarrierTest, TableFilesAreOnlyPlainFiles) {
    const struct {
        const char* what;
        MobileType tp;
        const char* layout;  // the carrier's folder
        const char* table;   // where the entry is planted
        bool batch_first;    // the batch folder is made before the entry is planted
    } cases[] = {
        {"DoCoMo table written", NTT_DOCOMO, "/PRIVATE/DOCOMO", "/PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL001.TBL", true},
        {"DoCoMo tables read for the serial", NTT_DOCOMO, "/PRIVATE/DOCOMO",
         "/PRIVATE/DOCOMO/TABLE/SD_VIDEO/PRL009.TBL", false},
        {"au folder table read and written", AU_KDDI, "/PRIVATE/AU", "/PRIVATE/AU/DF/D_US/US_D_000.MGR", false},
    };
    const std::string outside = Root("/outside.txt");
    for (const auto& c : cases) {
        for (Planted kind : AllPlanted()) {
            SCOPED_TRACE(std::string(c.what) + ", " + PlantedName(kind));
            EmptyCard();
            Dir(c.layout);
            Dir(std::string(c.table).substr(0, std::string(c.table).rfind('/')));
            ASSERT_EQ(CheckMobileType(), c.tp);
            char path[256] = {};
            if (c.batch_first) {
                ASSERT_EQ(Get3GPSavePath(c.tp, path), 0);
            }
            const std::string planted = Root(std::string("/mnt/mmc1_p1") + c.table);
            Plant(kind, planted, outside);
            testing::internal::CaptureStdout();
            const bool returned = ReturnsWithoutWaiting(
                [&] {
                    if (!c.batch_first) {
                        EXPECT_EQ(Get3GPSavePath(c.tp, path), 0);
                    }
                    EXPECT_EQ(EntryTableFile(c.tp, c.tp == AU_KDDI ? "MA0_0000.3G2" : "MOLFFF.3GP", 1, kNow), 0);
                    SaveTableFile(c.tp);
                },
                planted);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(returned) << "waited on the FIFO";
            EXPECT_TRUE(PlantedIntact(kind, planted, outside)) << out;
        }
    }
}

}  // namespace
