// Text burn-in: faces, placements and drawing into the luma plane with a small synthetic face
// (what lands where), clipping at every edge, the eight built-in faces, and the recording's
// clock and quadrant labels under a fixed time zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "board_root_fixture.h"
#include "dr_common.h"
#include "osd_burnin.h"

namespace {

// A picture of w x h pixels (planar 4:2:0) with guard bytes before and after it.
struct Picture {
    Picture(int width, int height) : w(width), h(height), bytes(kGuard * 2 + w * h * 3 / 2, 0x55) {}
    static constexpr int kGuard = 4096;
    int w, h;
    std::vector<uint8_t> bytes;
    uint8_t* luma() { return bytes.data() + kGuard; }
    uint8_t at(int x, int y) const { return bytes[kGuard + y * w + x]; }
    bool GuardsIntact() const {
        for (int i = 0; i < kGuard; ++i) {
            if (bytes[i] != 0x55 || bytes[bytes.size() - 1 - i] != 0x55) return false;
        }
        return true;
    }
    bool ChromaIntact() const {
        for (int i = kGuard + w * h; i < kGuard + w * h * 3 / 2; ++i) {
            if (bytes[i] != 0x55) return false;
        }
        return true;
    }
    int Changed() const {
        int n = 0;
        for (int i = 0; i < w * h; ++i) n += bytes[kGuard + i] != 0x55 ? 1 : 0;
        return n;
    }
};

// A 3 x 2 face with one glyph, "A": rows {1, 0, 2} and {3, 4, 0}; every other slot empty.
font_type* SyntheticFace() {
    font_type* f = new font_type;
    f->type = "3x2 test";
    f->width = 3;
    f->height = 2;
    f->size = 6;
    f->fonts = new uint8_t[kOsdGlyphSlots * 6];
    std::fill(f->fonts, f->fonts + kOsdGlyphSlots * 6, kOsdNoGlyph);
    const uint8_t a[6] = {1, 0, 2, 3, 4, 0};
    std::copy(a, a + 6, f->fonts + 'A' * 6);
    return f;
}

struct Placed {
    Placed(int w, int h, int x, int y) : s(osd_init(w, h, x, y)) {
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(osd_install_font(s, SyntheticFace()), 0);
    }
    ~Placed() { osd_deinit(s); }
    osd_session* s;
};

TEST(OsdBurnIn, GlyphLandsOnTheLineAboveItsPlaceAndAdvancesOneColumnApart) {
    Picture p(16, 8);
    Placed t(16, 8, 2, 3);
    osd_update(t.s, p.luma(), "Aa A/A");
    // Glyph pixels at columns pen, pen + 2 (line 2) and pen, pen + 1 (line 3). Pens 2 ("A"), 6
    // ("a" drawn as a capital), 10 (a space: a gap), 14 ("A", cut at the edge), 18 and 22 (past
    // the picture).
    for (int pen : {2, 6, 14}) {
        EXPECT_EQ(p.at(pen, 2), 1) << pen;
        EXPECT_EQ(p.at(pen + 1, 2), 0x55) << "a zero byte leaves the picture " << pen;
        if (pen + 2 < 16) {
            EXPECT_EQ(p.at(pen + 2, 2), 2) << pen;
        }
        EXPECT_EQ(p.at(pen, 3), 3) << pen;
        EXPECT_EQ(p.at(pen + 1, 3), 4) << pen;
    }
    EXPECT_EQ(p.Changed(), 3 * 4 - 1) << "three glyphs of four pixels, the last one cut by one";
    EXPECT_TRUE(p.ChromaIntact());
    EXPECT_TRUE(p.GuardsIntact());
}

TEST(OsdBurnIn, NothingIsWrittenOutsideThePicture) {
    struct Case {
        int x, y;
        int changed;  // pixels drawn of "AAAA" on a 10 x 4 picture
    };
    const Case cases[] = {
        {0, 0, 2 * 3},     // first glyph row above the picture: only the second row drawn
        {0, 1, 4 * 3 - 1}, // all but the part beyond the right edge (last glyph at 12)
        {0, 4, 2 + 2 + 1}, // second glyph row below the picture, third glyph cut
        {-3, 1, 4 + 4 + 2}, // first glyph left of the picture, fourth cut
        {9, 2, 2},         // one column left at the right edge
        {10, 2, 0},        // a start at the picture's width draws nothing
        {3, 3, 4 + 4},
    };
    for (const Case& c : cases) {
        Picture p(10, 4);
        Placed t(10, 4, c.x, c.y);
        osd_update(t.s, p.luma(), "AAAA");
        EXPECT_EQ(p.Changed(), c.changed) << c.x << "," << c.y;
        EXPECT_TRUE(p.GuardsIntact()) << c.x << "," << c.y;
        EXPECT_TRUE(p.ChromaIntact()) << c.x << "," << c.y;
    }
}

TEST(OsdBurnIn, CodesOutsideTheTableDrawNothing) {
    Picture p(16, 4);
    Placed t(16, 4, 0, 1);
    const char text[] = {'\x80', '\xff', '\x7f', 'A', '\0'};
    osd_update(t.s, p.luma(), text);
    EXPECT_EQ(p.Changed(), 4);
    EXPECT_EQ(p.at(12, 0), 1) << "each of them still advanced the pen";
    EXPECT_TRUE(p.GuardsIntact());
}

TEST(OsdBurnIn, PlacementsAndFaces) {
    EXPECT_EQ(osd_init(640, 480, 641, 0), nullptr);
    EXPECT_EQ(osd_init(640, 480, 0, 481), nullptr);
    EXPECT_EQ(osd_init(0, 480, 0, 0), nullptr);
    osd_session* edge = osd_init(640, 480, 640, 480);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->origin, nullptr);
    EXPECT_EQ(edge->font, nullptr);
    EXPECT_EQ(osd_install_font(edge, nullptr), -1);
    font_type* spare = font_init(0);
    EXPECT_EQ(osd_install_font(nullptr, spare), -1);
    EXPECT_EQ(font_deinit(spare), 0);
    EXPECT_EQ(osd_deinit(edge), 0);
    EXPECT_EQ(osd_deinit(nullptr), -1);
    EXPECT_EQ(font_deinit(nullptr), -1);
    EXPECT_EQ(font_init(8), nullptr);
    EXPECT_EQ(font_init(-1), nullptr);

    struct Face {
        const char* name;
        int w, h;
        bool slash;
    };
    const Face faces[8] = {{"8x10 font", 8, 10, true},    {"10x12 font", 10, 12, true},
                           {"15x17 font", 15, 17, false}, {"24x32 font", 24, 32, false},
                           {"24x32B font", 24, 32, false}, {"15x17B font", 15, 17, false},
                           {"10x12B font", 10, 12, true},  {"13x17B font", 13, 17, true}};
    for (int type = 0; type < 8; ++type) {
        font_type* f = font_init(type);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->type, faces[type].name);
        EXPECT_EQ(f->width, faces[type].w);
        EXPECT_EQ(f->height, faces[type].h);
        EXPECT_EQ(f->size, f->width * f->height);
        auto has = [&](int code) { return f->fonts[code * f->size] != kOsdNoGlyph; };
        for (int c = 0; c < kOsdGlyphSlots; ++c) {
            const bool want = (c >= '0' && c <= ':') || (c >= 'A' && c <= 'Z') || c == '.' ||
                              (c == '/' && faces[type].slash);
            EXPECT_EQ(has(c), want) << type << " code " << c;
            if (!want) continue;
            int text = 0;
            for (int i = 0; i < f->size; ++i) {
                const uint8_t v = f->fonts[c * f->size + i];
                EXPECT_TRUE(v == 0 || v == kOsdTextLuma || v == kOsdOutlineLuma);
                text += v == kOsdTextLuma ? 1 : 0;
            }
            EXPECT_GT(text, 0) << type << " code " << c << " has text pixels";
        }
        font_deinit(f);
    }
}

// ---- The recording's texts ------------------------------------------------------------------

class RecordTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz != nullptr ? tz : "";
        had_tz_ = tz != nullptr;
        ::setenv("TZ", "JST-9", 1);
        ::tzset();
        drc_.reset(new dr_common_t{});
    }
    void TearDown() override {
        if (had_tz_) ::setenv("TZ", saved_tz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    static osd_session* Make(int w, int h, int x, int y, int face) {
        osd_session* s = osd_init(w, h, x, y);
        osd_install_font(s, font_init(face));
        return s;
    }
    std::unique_ptr<dr_common_t> drc_;
    std::string saved_tz_;
    bool had_tz_ = false;
};

// 2026-12-14 10:34:55 UTC, 19:34:55 in Japan.
constexpr time_t kCapture = 1797244495;

TEST_F(RecordTextsTest, ClockAndLabelsAsTheBurnInUnitDrawsThem) {
    osd_session* clock = Make(640, 480, 360, 10, 7);
    osd_session* q1 = Make(640, 480, 300, 220, 7);
    osd_session* q2 = Make(640, 480, 300, 250, 7);
    drc_->CAM_MODE = 0;
    drc_->VIN_MODE = 0;

    Picture recorded(640, 480);
    EXPECT_EQ(Set_OSDInfo(drc_.get(), clock, q1, q2, kCapture, recorded.luma()), 0);
    Picture expected(640, 480);
    osd_update(clock, expected.luma(), "2026/12/14 19:34:55");
    osd_update(q1, expected.luma(), "1 2");
    osd_update(q2, expected.luma(), "3 4");
    EXPECT_EQ(recorded.bytes, expected.bytes);
    EXPECT_GT(recorded.Changed(), 19 * 20);
    // The clock's glyphs occupy lines 9..25 from column 360.
    int in_clock_box = 0;
    for (int y = 9; y <= 25; ++y) {
        for (int x = 360; x < 360 + 19 * 14; ++x) in_clock_box += recorded.at(x, y) != 0x55 ? 1 : 0;
    }
    EXPECT_GT(in_clock_box, 19 * 20);

    // One camera, or a camera module input: the clock only.
    for (auto [cam, vin] : {std::pair{1, 0}, std::pair{0, 1}}) {
        drc_->CAM_MODE = cam;
        drc_->VIN_MODE = vin;
        Picture one(640, 480);
        Set_OSDInfo(drc_.get(), clock, q1, q2, kCapture, one.luma());
        Picture clock_only(640, 480);
        osd_update(clock, clock_only.luma(), "2026/12/14 19:34:55");
        EXPECT_EQ(one.bytes, clock_only.bytes) << cam << vin;
    }

    // rec_osd set: the picture stays byte for byte as it was.
    drc_->rec_osd = 1;
    drc_->CAM_MODE = 0;
    Picture off(640, 480);
    Set_OSDInfo(drc_.get(), clock, q1, q2, kCapture, off.luma());
    EXPECT_EQ(off.Changed(), 0);
    for (osd_session* s : {clock, q1, q2}) osd_deinit(s);
}

TEST_F(RecordTextsTest, ClockOnA352WidePictureIsCutAtTheEdgeNotWrapped) {
    osd_session* clock = Make(352, 288, 90, 260, 7);
    Picture p(352, 288);
    Set_OSDInfo(drc_.get(), clock, nullptr, nullptr, kCapture, p.luma());
    EXPECT_TRUE(p.GuardsIntact());
    // Everything drawn lies in lines 259..275, from column 90 to the edge.
    for (int y = 0; y < 288; ++y) {
        for (int x = 0; x < 352; ++x) {
            if (p.at(x, y) == 0x55) continue;
            EXPECT_TRUE(y >= 259 && y <= 275 && x >= 90) << x << "," << y;
        }
    }
    // The last full glyph ("5" at 90 + 18 * 14 = 342) is cut after 10 columns: its left part is there.
    int last = 0;
    for (int y = 259; y <= 275; ++y) last += p.at(345, y) != 0x55 ? 1 : 0;
    EXPECT_GT(last, 0);
    osd_deinit(clock);
}

// A capture time that no calendar holds: the clock is left out and the system log gets the
// notice of the capture-and-encode thread's clock text.
class ClockFailureTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        WriteFile("/usr/local/sbin/log_record",
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$KAVRI_BOARD_ROOT/log_record.journal\"\n", 0755);
    }
};

TEST_F(ClockFailureTest, ClockLeftOutAndLoggedAsANotice) {
    osd_session* clock = osd_init(640, 480, 360, 10);
    ASSERT_EQ(osd_install_font(clock, font_init(7)), 0);
    dr_common_t drc{};
    drc.CAM_MODE = 1;
    Picture p(640, 480);
    EXPECT_EQ(Set_OSDInfo(&drc, clock, nullptr, nullptr, std::numeric_limits<time_t>::max(), p.luma()), 0);
    EXPECT_EQ(p.Changed(), 0);
    const std::string journal = ReadFile("/log_record.journal");
    EXPECT_EQ(journal.rfind("0x00000000,Failure of encoding.,VideoCaptureEncoderThread,MyStrTimeCapEnc,L", 0), 0u)
        << journal;
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
    osd_deinit(clock);
}

}  // namespace
