// The on-screen display windows on DirectFB's dummy system (640 x 480, in memory), read back
// from the window surfaces: colours, where texts, bars and arrows land, clearing, the copy into
// the simulated framebuffer, and a set-up that fails for want of a font.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "board_fb.h"
#include "board_root_fixture.h"
#include "osd_windows.h"

namespace {

constexpr uint32_t kBg = 0xFF000064;    // red 0, green 0, blue 100
constexpr uint32_t kText = 0xFFEFEFFF;  // red 239, green 239, blue 255
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class OsdWindowsTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        ::setenv("DFBARGS", "system=dummy,mode=640x480,no-banner,quiet", 1);
        WriteFile("/usr/local/sbin/log_record",
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$KAVRI_BOARD_ROOT/log_record.journal\"\n", 0755);
    }
    void TearDown() override {
        OSDClose();
        ::unsetenv("DFBARGS");
        BoardRootTest::TearDown();
    }
    void InstallFonts() {
        std::filesystem::create_directories(Root("/usr/local/font"));
        for (const char* name : {kOsdFontPath, kOsdClockFontPath}) {
            std::filesystem::copy_file(kFont, Root(name), std::filesystem::copy_options::overwrite_existing);
        }
    }
    // Pixels of the text colour inside the rectangle, and of any colour other than the
    // background and the text colour (black text, edges) outside it.
    static int Count(const OsdPixels& p, int x0, int y0, int x1, int y1, uint32_t colour) {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y) {
            for (int x = std::max(0, x0); x < std::min(p.width, x1); ++x) n += p.at(x, y) == colour ? 1 : 0;
        }
        return n;
    }
    static int NotBackground(const OsdPixels& p) {
        return p.width * p.height - Count(p, 0, 0, p.width, p.height, kBg);
    }
    // Non-background pixels outside the rectangle.
    static int Outside(const OsdPixels& p, int x0, int y0, int x1, int y1) {
        return NotBackground(p) - (((x1 - x0) * (y1 - y0)) - Count(p, x0, y0, x1, y1, kBg));
    }
};

TEST_F(OsdWindowsTest, TextsLandWhereTheirWindowsPutThem) {
    InstallFonts();
    ASSERT_EQ(OSDInit(), 0);

    // The menu without data: the no-card text on line 5 (step 24, font 28 high).
    ASSERT_EQ(DispMenu(nullptr), 0);
    OsdPixels menu = OsdReadWindow(OsdWindow::kMenuList);
    ASSERT_EQ(menu.width, 640);
    ASSERT_EQ(menu.height, 440);
    EXPECT_GT(Count(menu, 10, 120, 640, 152, kText), 100);
    EXPECT_EQ(Outside(menu, 10, 120, 640, 152), 0);

    // Each flag's texts, by the lines they are drawn on.
    char t1[] = "DRIVE RECORDER", t2[] = "T2", t3[] = "T3", t4[] = "T4", t5[] = "T5", v[] = "VER 1.0",
         c[] = "COMPANY";
    INITDISP_DATA_t title = {0, t1, t2, t3, t4, t5, v, c};
    struct Case {
        int flag;
        std::vector<int> lines;  // line numbers (of step 24) that hold text
    };
    for (const Case& k : {Case{0, {1, 3, 4, 6, 7, 12}}, Case{1, {5}}, Case{2, {5, 8}}, Case{3, {5}}, Case{4, {}}}) {
        title.flag = k.flag;
        DispMenu(&title);
        menu = OsdReadWindow(OsdWindow::kMenuList);
        std::vector<bool> in_band(440, false);
        for (int line : k.lines) {
            EXPECT_GT(Count(menu, 0, line * 24, 640, line * 24 + 30, kText), 20) << k.flag << " line " << line;
            for (int y = line * 24 - 2; y < line * 24 + 34; ++y) in_band[static_cast<size_t>(y)] = true;
        }
        int stray = 0;
        for (int y = 0; y < 440; ++y) {
            if (!in_band[static_cast<size_t>(y)]) stray += 640 - Count(menu, 0, y, 640, y + 1, kBg);
        }
        EXPECT_EQ(stray, 0) << "flag " << k.flag << ": nothing beside its lines";
    }

    // The clock's placeholder at (350, 0) of the clock window at the bottom of the screen.
    ASSERT_EQ(DispClock(nullptr), 0);
    OsdPixels clock = OsdReadWindow(OsdWindow::kClock);
    EXPECT_EQ(clock.height, 40);
    EXPECT_GT(Count(clock, 350, 0, 640, 24, kText), 20);
    EXPECT_EQ(Outside(clock, 350, 0, 640, 24), 0);

    // The SD summary without a card, at x 330.
    ASSERT_EQ(DispSDCInfo(nullptr), 0);
    OsdPixels sd = OsdReadWindow(OsdWindow::kSdInfo);
    EXPECT_GT(Count(sd, 330, 40, 640, 180, kText), 200);
    EXPECT_EQ(Outside(sd, 326, 0, 640, 240), 0) << "nothing left of x 330 (but a glyph's edge)";
}

TEST_F(OsdWindowsTest, ListRowsBarAndArrows) {
    InstallFonts();
    ASSERT_EQ(OSDInit(), 0);
    SDC_Files rows[3] = {{1, 2048000, 1797244495, "00000001.ASF"},
                         {2, 4096000, 1797244555, "00000002.ASF"},
                         {3, 1024, 1797244615, "00000003.ASF"}};
    SDC_FileList list = {3, 3, {&rows[0], &rows[1], &rows[2], nullptr, nullptr}, 2, 1, 1};
    ASSERT_EQ(DispFileList(&list), 0);
    OsdPixels p = OsdReadWindow(OsdWindow::kFileList);
    ASSERT_EQ(p.width, 640);
    // Row 2's bar: (20, 2 * 22 + 28) = (20, 72), 600 x 22, the text colour with black text.
    for (auto [x, y] : {std::pair{20, 72}, std::pair{619, 72}, std::pair{20, 93}, std::pair{619, 93}}) {
        EXPECT_EQ(p.at(x, y), kText) << x << "," << y;
    }
    EXPECT_EQ(p.at(19, 80), kBg);
    EXPECT_EQ(p.at(620, 80), kBg);
    EXPECT_EQ(p.at(300, 94), kBg) << "the bar is one step high";
    EXPECT_GT(Count(p, 25, 72, 620, 94, 0xFF000000), 50) << "black text on the bar";
    // Rows 1 and 3 in the text colour, from x 25.
    EXPECT_GT(Count(p, 25, 47, 620, 72, kText), 100);
    EXPECT_GT(Count(p, 25, 94, 620, 120, kText), 100);
    EXPECT_EQ(Count(p, 0, 120, 640, 160, kText), 0) << "no fourth row";
    // The arrows: tips at (320, 38) and (320, 175), bases 20 wide at y 48 and 165.
    EXPECT_EQ(p.at(320, 45), kText);
    EXPECT_EQ(p.at(312, 47), kText);
    EXPECT_EQ(p.at(300, 45), kBg);
    EXPECT_EQ(p.at(320, 168), kText);
    EXPECT_EQ(p.at(340, 168), kBg);

    list.draw_upper_allow = 0;
    list.draw_lower_allow = 0;
    DispFileList(&list);
    p = OsdReadWindow(OsdWindow::kFileList);
    EXPECT_EQ(p.at(320, 45), kBg);
    EXPECT_EQ(p.at(320, 168), kBg);
    list.valid_file_count = 0;
    DispFileList(&list);
    EXPECT_EQ(NotBackground(OsdReadWindow(OsdWindow::kFileList)), 0);
}

TEST_F(OsdWindowsTest, DateEditorMarksTheSelectedField) {
    InstallFonts();
    ASSERT_EQ(OSDInit(), 0);
    struct Case {
        int sel, x, y, width;
    };
    // Step 22: the fields on line 10 (y 220), "[SET DATE]" on line 18 (y 396).
    for (const Case& c : {Case{0, 140, 220, 60}, Case{1, 215, 220, 30}, Case{5, 455, 220, 30}, Case{6, 450, 396, 140}}) {
        DATE_DATA_t d = {c.sel, 2026, 12, 14, 19, 34, 55, "MON"};
        ASSERT_EQ(DispSetDate(&d), 0);
        OsdPixels p = OsdReadWindow(OsdWindow::kSetDate);
        EXPECT_EQ(p.at(c.x, c.y), kText) << c.sel;
        EXPECT_EQ(p.at(c.x + c.width - 1, c.y + 21), kText) << c.sel;
        EXPECT_NE(p.at(c.x + c.width, c.y + 1), kText) << c.sel << ": the bar is " << c.width << " wide";
        EXPECT_NE(p.at(c.x - 1, c.y + 1), kText) << c.sel;
        EXPECT_GT(Count(p, c.x, c.y, c.x + c.width, c.y + 22, 0xFF000000), 10) << c.sel;
    }
}

TEST_F(OsdWindowsTest, ClearingAndTheFramebuffer) {
    InstallFonts();
    ASSERT_EQ(OSDInit(), 0);
    time_t t = 1797244495;
    ASSERT_EQ(DispClock(&t), 0);
    // The clock's region of the framebuffer (16 bits: blue 100 is 0x000C) now holds its text.
    FbSimState fb = FbSimGet(0);
    ASSERT_TRUE(fb.exists);
    auto pixel = [&](int x, int y) {
        uint16_t v;
        std::memcpy(&v, fb.memory.data() + y * fb.fixed.line_length + x * 2, 2);
        return v;
    };
    EXPECT_EQ(pixel(10, 450), 0x000C);
    EXPECT_EQ(pixel(10, 10), 0x000C) << "the background";
    int text = 0;
    for (int y = 440; y < 480; ++y) {
        for (int x = 350; x < 640; ++x) text += pixel(x, y) == 0xEF7F ? 1 : 0;
    }
    EXPECT_GT(text, 50);

    ASSERT_EQ(ClearClock(), 0);
    OsdPixels p = OsdReadWindow(OsdWindow::kClock);
    EXPECT_EQ(Count(p, 0, 0, p.width, p.height, 0x00000064), p.width * p.height) << "blue, alpha 0";
    fb = FbSimGet(0);
    text = 0;
    for (int y = 440; y < 480; ++y) {
        for (int x = 350; x < 640; ++x) text += pixel(x, y) == 0xEF7F ? 1 : 0;
    }
    EXPECT_EQ(text, 0);
    EXPECT_EQ(OSDClose(), 0);
    EXPECT_EQ(DispClock(&t), -1);
}

// Once the date editor (made last, the top window) was shown and cleared, every window under it
// shows again on the screen: the no-card and converting texts, the card summary, the list.
TEST_F(OsdWindowsTest, WindowsShowOnTheScreenAfterTheDateEditorWasCleared) {
    InstallFonts();
    ASSERT_EQ(OSDInit(), 0);
    DATE_DATA_t d = {0, 2026, 12, 14, 19, 34, 55, "MON"};
    ASSERT_EQ(DispSetDate(&d), 0);
    ASSERT_EQ(ClearSetDate(), 0);
    // Text-coloured pixels (16 bits) of the framebuffer in a rectangle of the screen.
    auto on_screen = [](int x0, int y0, int x1, int y1) {
        const FbSimState fb = FbSimGet(0);
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                uint16_t v;
                std::memcpy(&v, fb.memory.data() + y * fb.fixed.line_length + x * 2, 2);
                n += v == 0xEF7F ? 1 : 0;
            }
        }
        return n;
    };
    EXPECT_EQ(on_screen(0, 0, 640, 440), 0) << "the cleared editor shows nothing";

    struct Case {
        const char* name;
        std::function<void()> show;
        int x0, y0, x1, y1;  // where its text lands on the screen
    };
    SDC_Files rows[2] = {{1, 2048000, 1797244495, "00000001.ASF"}, {2, 4096000, 1797244555, "00000002.ASF"}};
    SDC_FileList list = {2, 2, {&rows[0], &rows[1], nullptr, nullptr, nullptr}, 1, 0, 0};
    char empty[] = "";
    INITDISP_DATA_t converting = {3, empty, empty, empty, empty, empty, empty, empty};
    const Case cases[] = {
        {"no card", [] { DispMenu(nullptr); }, 10, 120, 640, 152},
        {"converting", [&] { DispMenu(&converting); }, 10, 120, 640, 152},
        {"card summary", [] { DispSDCInfo(nullptr); }, 330, 40, 640, 180},
        {"file list", [&] { DispFileList(&list); }, 20, 240 + 47, 620, 240 + 94},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        EXPECT_GT(on_screen(c.x0, c.y0, c.x1, c.y1), 50);
        ClearMenu();
        ClearSDCInfo();
        ClearFileList();
        EXPECT_EQ(on_screen(0, 0, 640, 440), 0) << "cleared";
    }
}

TEST_F(OsdWindowsTest, MissingFontLeavesTheUnitWithoutADisplay) {
    // No font files on the board: set-up fails, says so in the system log, and drawing refuses.
    // The unit sets its display up once per run; bringing DirectFB up again in the process whose
    // set-up failed races with the failed world's own threads ending, so the case runs in a
    // process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = OSDInit() == -1;
            std::ifstream journal(Root("/log_record.journal"));
            std::string line;
            std::getline(journal, line);
            ok = ok && line.find("Failure of device initialization.") != std::string::npos;
            ok = ok && DispMenu(nullptr) == -1 && DispClock(nullptr) == -1 && ClearMenu() == -1;
            ok = ok && OsdReadWindow(OsdWindow::kMenuList).argb.empty() && OSDClose() == -1;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Once the fonts are there, the display comes up.
    InstallFonts();
    EXPECT_EQ(OSDInit(), 0);
    EXPECT_EQ(DispMenu(nullptr), 0);
}

}  // namespace
