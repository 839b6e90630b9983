// The file list's rows and cursor, and the clock menu's keys, weekday and clock setting. The
// clock is set through stand-in date and hwclock programs in a temporary board root, so the
// PC's clock is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_state.h"
#include "clock_menu.h"
#include "file_list_menu.h"
#include "index_file.h"
#include "sd_func.h"
#include "test_files.h"

namespace {

// Fixture that gives the running app a fresh zeroed control record in STATE_IDLE, an empty index
// with sdcinfo.index 1, and no list selection (FileListSel -1). TearDown empties the index again
// and detaches the app, so no test sees another test's entries.
class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // record_ owns the control record and app_.drc only borrows it, so it must outlive every
        // call until TearDown clears drc.
        record_ = std::make_unique<dr_common_t>();
        app_.drc = record_.get();
        mainunit::SetRunningApp(&app_);
        SetAppState(app_.drc, STATE_IDLE);
        DeleteAllIndex();
        app_.sdcinfo = SDC_Info_t{};
        app_.sdcinfo.index = 1;
        app_.FileListSel = -1;
    }
    void TearDown() override {
        DeleteAllIndex();
        app_.sdcinfo = SDC_Info_t{};
        app_.drc = nullptr;
        mainunit::SetRunningApp(nullptr);
    }

    // n recordings, FILE00001 the oldest; the newest is selected.
    void MakeIndex(int n) {
        // Time grows with the file number, so FILE0000n is the newest. For n = 3 the loop adds
        // FILE00003 (size 103, base + 180), then FILE00002, then FILE00001 (size 101, base + 60).
        for (int i = n; i >= 1; --i) {
            IndexFileStr e = {};
            char name[32];
            std::snprintf(name, sizeof name, "FILE%05d.ASF", i);
            // Copies one byte less than FileName holds; the last byte stays zero from `= {}` and
            // ends the name.
            std::memcpy(e.FileName, name, sizeof e.FileName - 1);
            e.FileSize = 100 + i;
            e.Time = 1700000000L + i * 60L;
            // An ASSERT inside a helper returns only from MakeIndex, not from the calling test.
            ASSERT_NE(AddIndex(&e, 1), nullptr);
        }
        // Mirrors the index into sdcinfo, so CreateFileList and the cursor functions see n files
        // with the newest selected.
        app_.sdcinfo.NumOfFiles = GetNumOfIndex();
        app_.sdcinfo.CurrentSelectedIndex = GetMostRecentIndex();
    }
    // Selects the k-th entry counted from the newest (1 = newest).
    void Select(int k) {
        // Following next from the newest reaches older entries, so k = 1 takes no step and k = 2
        // takes one. k must lie within 1..files.
        IndexFileStr* e = GetMostRecentIndex();
        while (--k > 0) e = e->next;
        app_.sdcinfo.CurrentSelectedIndex = e;
    }

    std::unique_ptr<dr_common_t> record_;
    mainunit::App app_;
};

// The rows as file numbers, newest first.
std::vector<int> Rows(const SDC_FileList& l) {
    std::vector<int> rows;
    // Maps each of the first list_count rows back to its file number through its name.
    for (int i = 0; i < l.list_count; ++i) rows.push_back(static_cast<int>(GetIndexNum(l.fileinfo[i]->file_name)));
    return rows;
}

// Expected window for `files` entries with the `selected`-th from the newest chosen: its row
// numbers, the 1-based selected row, and the up and down arrow flags (1 when entries lie beyond
// that edge).
struct ListCase {
    int files;
    int selected;  // counted from the newest
    std::vector<int> rows;
    int selected_row, upper, lower;
};

TEST_F(MenuTest, RowsAroundTheSelection) {
    // With more than five files, the five-row window starts two above the selection, clamped to
    // 1..files-4 from the newest. For 20 files with 10 selected it starts at the 8th newest, file
    // 13, so the rows are 13..9 and the selection sits on row 3. With 18 selected the start would
    // be 16, file 5, which is the last allowed.
    const ListCase cases[] = {
        {3, 1, {3, 2, 1}, 1, 0, 0},
        {3, 2, {3, 2, 1}, 2, 0, 0},
        {3, 3, {3, 2, 1}, 3, 0, 0},
        {5, 5, {5, 4, 3, 2, 1}, 5, 0, 0},
        {20, 1, {20, 19, 18, 17, 16}, 1, 0, 1},
        {20, 3, {20, 19, 18, 17, 16}, 3, 0, 1},   // two newer: the window stays at the top
        {20, 4, {19, 18, 17, 16, 15}, 3, 1, 1},   // three newer: it starts scrolling
        {20, 10, {13, 12, 11, 10, 9}, 3, 1, 1},   // rows 8..12 from the newest
        {20, 18, {5, 4, 3, 2, 1}, 3, 1, 0},       // two older: the window ends at the oldest
        {20, 20, {5, 4, 3, 2, 1}, 5, 1, 0},
        {6, 3, {6, 5, 4, 3, 2}, 3, 0, 1},
    };
    // Each case rebuilds the index from empty, so no entries carry over from the previous case.
    for (const ListCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, selected " << c.selected);
        DeleteAllIndex();
        MakeIndex(c.files);
        Select(c.selected);
        SDC_FileList l = {};
        ASSERT_EQ(CreateFileList(&l), 0);
        EXPECT_EQ(Rows(l), c.rows);
        EXPECT_EQ(l.selected_row, c.selected_row);
        EXPECT_EQ(l.draw_upper_allow, c.upper);
        EXPECT_EQ(l.draw_lower_allow, c.lower);
        EXPECT_EQ(l.valid_file_count, c.files);
        // MakeIndex stored 100 + number, and the list reports that times 1024. For row file 20
        // that is 120 * 1024 = 122880.
        EXPECT_EQ(l.fileinfo[0]->size, static_cast<uint32_t>(100 + c.rows[0]) * 1024u);
    }
}

TEST_F(MenuTest, EmptyIndex) {
    SDC_FileList l = {};
    app_.sdcinfo.NumOfFiles = 0;
    EXPECT_EQ(CreateFileList(&l), -1);
    app_.sdcinfo.NumOfFiles = -1;
    EXPECT_EQ(CreateFileList(&l), -1);
    EXPECT_EQ(l.valid_file_count, 0);
    // Opening an empty list selects nothing; moving over it does nothing.
    EXPECT_EQ(FileListMode(1), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_LIST);
    EXPECT_EQ(app_.FileListSel, -1);
    EXPECT_EQ(CursorMove(CUR_DOWN), 0);
    EXPECT_EQ(CursorMove(CUR_UP), 0);
    EXPECT_EQ(app_.FileListSel, -1);
    EXPECT_EQ(app_.sdcinfo.CurrentSelectedIndex, nullptr);
    EXPECT_EQ(FileListMode(0), 0);
    EXPECT_EQ(app_.drc->AppState.load(), STATE_IDLE);
}

// With three entries FileListSel counts from the oldest: 3 is the newest and 1 the oldest.
// CUR_DOWN moves toward older entries and CUR_UP toward newer ones, and neither passes 1 or 3.
TEST_F(MenuTest, CursorMovesOverTheIndexAndStopsAtTheEnds) {
    MakeIndex(3);
    ASSERT_EQ(FileListMode(1), 0);
    CursorSet(3);
    EXPECT_EQ(app_.FileListSel, 3);
    CursorMove(CUR_UP);  // already the newest
    EXPECT_EQ(app_.FileListSel, 3);
    EXPECT_EQ(app_.sdcinfo.CurrentSelectedIndex, GetMostRecentIndex());
    CursorMove(CUR_DOWN);
    CursorMove(CUR_DOWN);
    EXPECT_EQ(app_.FileListSel, 1);
    CursorMove(CUR_DOWN);  // already the oldest
    EXPECT_EQ(app_.FileListSel, 1);
    EXPECT_EQ(app_.sdcinfo.CurrentSelectedIndex, GetOldestIndex());
    CursorMove(CUR_UP);
    EXPECT_EQ(app_.FileListSel, 2);
}

// ---- Clock menu -----------------------------------------------------------------------------

TEST(ClockCalendar, MatchesPythonsCalendarFrom1900To2100) {
    // Python prints year, month, days of the month, then the weekday (0 = Sunday) of every day.
    const char* script =
        "import calendar\n"
        "for y in range(1900, 2101):\n"
        "    for m in range(1, 13):\n"
        "        n = calendar.monthrange(y, m)[1]\n"
        "        print(y, m, n, ' '.join(str((calendar.weekday(y, m, d) + 1) % 7) for d in range(1, n + 1)))\n";
    // Writes the script to the test temp directory and runs it with python3, so python3 must be on
    // PATH; pclose returning 0 confirms the script ran to its end.
    const std::string path = testing::TempDir() + "kavri_calendar.py";
    std::ofstream(path) << script;
    FILE* p = ::popen(("python3 " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    int months = 0;
    int mismatches = 0;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        int y = 0, m = 0, n = 0;
        in >> y >> m >> n;
        // Each line holds year, month and day count, followed by that many weekdays. A day-count
        // mismatch counts once per month, and February also checks IsLeapYear.
        if (DayMonth(y, m) != n) ++mismatches;
        if (m == 2) {
            EXPECT_EQ(IsLeapYear(y), n == 29 ? 1 : 0) << y;
        }
        for (int d = 1, w = 0; d <= n && (in >> w); ++d) {
            if (zeller(y, m, d) != w) {
                ++mismatches;
                ADD_FAILURE() << y << "-" << m << "-" << d << ": " << zeller(y, m, d) << " != " << w;
            }
        }
        ++months;
    }
    EXPECT_EQ(::pclose(p), 0);
    // Years 1900..2100 are 201 years, so 2412 lines. Fewer lines mean the script stopped early.
    EXPECT_EQ(months, 201 * 12);
    EXPECT_EQ(mismatches, 0);
    // Months 0 and 13 are out of range and give 0 days.
    EXPECT_EQ(DayMonth(2024, 0), 0);
    EXPECT_EQ(DayMonth(2024, 13), 0);
}

// Builds a board root named by the process id under TempDir, with executable date and hwclock
// scripts in bin. KAVRI_BOARD_ROOT points the clock code at this root, and each script run appends
// "tool args" to root/journal.
class ClockMenuTest : public MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        root_ = testing::TempDir() + "kavri-clock-" + std::to_string(::getpid());
        // Clears anything left by an earlier run that had the same process id.
        RemoveTree(root_);
        MakeDirs(root_ + "/bin");
        // Stand-ins that journal their arguments; the exit status comes from a file.
        for (const char* tool : {"date", "hwclock"}) {
            const std::string file = root_ + "/bin/" + tool;
            std::ofstream(file) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << root_
                                << "/journal\nexit $(cat " << root_ << "/" << tool
                                << ".status 2>/dev/null || echo 0)\n";
            ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
        }
        ASSERT_EQ(::setenv("KAVRI_BOARD_ROOT", root_.c_str(), 1), 0);
    }
    void TearDown() override {
        ::unsetenv("KAVRI_BOARD_ROOT");
        RemoveTree(root_);
        MenuTest::TearDown();
    }
    std::string Journal() { return FileContents(root_ + "/journal"); }
    // Returns the menu's live record, so every read after a key press sees the new values.
    const DATE_DATA_t& D() { return *ClockMenuDate(); }
    void Open() {
        SetAppState(app_.drc, STATE_IDLE);
        // From IDLE, key 0 without STOP opens the menu. After that, key 0 moves the selection, 1
        // and -1 change the selected value, and a second argument of 1 is STOP.
        SetDayTimeMenu(0, 0);
        ASSERT_EQ(app_.drc->AppState.load(), STATE_CFG);
    }
    void Press(int key, int times = 1) {
        for (int i = 0; i < times; ++i) SetDayTimeMenu(key, 0);
    }
    // Moves the selection to `field` (0 year .. 4 minute, 6 [SET DATE]).
    void SelectField(int field) {
        // Key 0 steps nSel through 0,1,2,3,4,6 and back to 0, skipping field 5, so eight presses
        // reach any reachable field.
        for (int i = 0; i < 8 && D().nSel != field; ++i) Press(0);
        ASSERT_EQ(D().nSel, field);
    }
    // Sets a field by pressing UP or DOWN until it reads `value`.
    void SetField(int field, int value) {
        SelectField(field);
        const int* v[] = {&D().nYear, &D().nMonth, &D().nDay, &D().nHour, &D().nMinute};
        // Steps toward the value one press at a time; the 200-press cap ends the loop if the field
        // wraps or stops first. For example, going from 2024 to 2030 takes six UP presses.
        for (int i = 0; i < 200 && *v[field] != value; ++i) Press(*v[field] < value ? 1 : -1);
        ASSERT_EQ(*v[field], value);
    }
    void SetDate(int y, int m, int d) {
        // The day is set last because its range follows the month: 31 can only be reached once a
        // 31-day month is selected.
        SetField(2, 1);  // a day every month has
        SetField(0, y);
        SetField(1, m);
        SetField(2, d);
    }
    std::string root_;
};

TEST_F(ClockMenuTest, SelWrapsSkippingTheSeconds) {
    Open();
    EXPECT_EQ(D().nSel, 0);
    const int expected[] = {1, 2, 3, 4, 6, 0, 1};
    for (int e : expected) {
        Press(0);
        EXPECT_EQ(D().nSel, e);
    }
}

// Changing the month clamps the day to the new month's length: 31 March becomes 28 February in
// 2023 and 29 February in 2024.
TEST_F(ClockMenuTest, FieldsWrapAndTheDayFollowsTheMonth) {
    Open();
    SetDate(2023, 3, 31);
    SelectField(1);
    Press(-1);
    EXPECT_EQ(D().nMonth, 2);
    EXPECT_EQ(D().nDay, 28);
    SetDate(2024, 3, 31);
    SelectField(1);
    Press(-1);
    EXPECT_EQ(D().nDay, 29);
    EXPECT_STREQ(D().DayWeek, "(Thu)");  // 29 February 2024

    SetDate(2024, 4, 1);
    SelectField(2);
    // The day wraps within its month: DOWN from 1 April gives 30, and UP from 30 gives 1.
    Press(-1);
    EXPECT_EQ(D().nDay, 30);
    Press(1);
    EXPECT_EQ(D().nDay, 1);
    SetDate(2024, 12, 1);
    SelectField(1);
    Press(1);
    EXPECT_EQ(D().nMonth, 1);
    Press(-1);
    EXPECT_EQ(D().nMonth, 12);

    SetField(3, 0);
    Press(-1);
    EXPECT_EQ(D().nHour, 23);
    Press(1);
    EXPECT_EQ(D().nHour, 0);
    SetField(4, 59);
    Press(1);
    EXPECT_EQ(D().nMinute, 0);

    // Years outside what the date command takes are not offered.
    SetField(0, kClockMenuLastYear);
    // Unlike the other fields, the year stops at both ends instead of wrapping.
    Press(1);
    EXPECT_EQ(D().nYear, kClockMenuLastYear);
    SetField(0, kClockMenuFirstYear);
    Press(-1);
    EXPECT_EQ(D().nYear, kClockMenuFirstYear);

    // [SET DATE] changes nothing with UP; another key is refused.
    SelectField(6);
    const DATE_DATA_t before = D();
    Press(1);
    Press(7);
    EXPECT_EQ(D().nYear, before.nYear);
    EXPECT_EQ(D().nDay, before.nDay);
}

// STOP on the minute field leaves the menu without running date. STOP on [SET DATE] runs date with
// MMDDhhmmYYYY, so 2025-07-04 09:05 becomes 070409052025, followed by hwclock -w.
TEST_F(ClockMenuTest, StopSetsTheClockOnlyFromSetDate) {
    Open();
    SetDate(2025, 7, 4);
    SetField(3, 9);
    SetField(4, 5);
    SetDayTimeMenu(0, 1);  // STOP on the minute field
    EXPECT_EQ(Journal(), "");

    Open();
    SetDate(2025, 7, 4);
    SetField(3, 9);
    SetField(4, 5);
    SelectField(6);
    SetDayTimeMenu(0, 1);
    EXPECT_EQ(Journal(), "date 070409052025\nhwclock -w\n");
}

TEST_F(ClockMenuTest, AFailedDateCommandIsReportedAndStopsThere) {
    std::ofstream(root_ + "/date.status") << "1\n";
    Open();
    SetDate(2025, 1, 2);
    SelectField(6);
    // Output is captured only between these two calls, so the SET DATE messages must be printed
    // inside them.
    testing::internal::CaptureStdout();
    SetDayTimeMenu(0, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("failed [1]; the clock was not set"), std::string::npos) << out;
    EXPECT_EQ(out.find("Clock set to"), std::string::npos) << out;
    EXPECT_EQ(Journal().find("hwclock"), std::string::npos);
}

}  // namespace
