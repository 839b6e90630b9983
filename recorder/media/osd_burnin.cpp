/*
 * Builds bitmap faces from the glyph tables, keeps them in text placements and draws texts into
 * luma planes. Set_OSDInfo uses those placements to stamp the capture time and the four-camera
 * labels on a picture. A face made by font_init is handed to a placement by osd_install_font, and
 * osd_deinit frees both together. osd_update only reads the placement and writes nonzero glyph
 * pixels into the plane.
 */
#include "osd_burnin.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "dr_syslog.h"
#include "osd_glyphs.h"

namespace {

constexpr const char* kClockLogUnit = "VideoCaptureEncoderThread";
constexpr const char* kClockLogFunction = "MyStrTimeCapEnc";

// Fills slot `code` from a glyph text of f->size characters: '#' is text, 'o' outline, anything
// else transparent. A null text leaves the slot at kOsdNoGlyph, so osd_update skips that
// character.
void PutGlyph(font_type* f, int code, const char* rows) {
    if (rows == nullptr) return;
    uint8_t* slot = f->fonts + static_cast<size_t>(code) * static_cast<size_t>(f->size);
    for (int i = 0; i < f->size; ++i) {
        const char c = rows[i];
        slot[i] = c == '#' ? kOsdTextLuma : c == 'o' ? kOsdOutlineLuma : 0;
    }
}

}  // namespace

font_type* font_init(int type) {
    if (type < 0 || type >= kOsdFaceCount) return nullptr;
    const OsdFaceGlyphs& g = kOsdFaceGlyphs[type];
    font_type* f = new (std::nothrow) font_type;
    if (f == nullptr) return nullptr;
    f->type = g.name;
    f->width = g.width;
    f->height = g.height;
    f->size = g.width * g.height;
    f->fonts = new (std::nothrow) uint8_t[static_cast<size_t>(kOsdGlyphSlots) * f->size];
    if (f->fonts == nullptr) {
        delete f;
        return nullptr;
    }
    // Every slot starts empty and only digits, A to Z, ':', '.' and '/' are filled below, so any
    // other character, a space included, draws nothing.
    std::memset(f->fonts, kOsdNoGlyph, static_cast<size_t>(kOsdGlyphSlots) * f->size);
    // The face table holds its glyph texts one after another with one extra byte after each, so
    // with 120 bytes per glyph the second digit starts 121 bytes after the first.
    const int stride = f->size + 1;
    for (int i = 0; i < 10; ++i) PutGlyph(f, '0' + i, g.digits + i * stride);
    for (int i = 0; i < 26; ++i) PutGlyph(f, 'A' + i, g.letters + i * stride);
    PutGlyph(f, ':', g.colon);
    PutGlyph(f, '.', g.dot);
    PutGlyph(f, '/', g.slash);
    return f;
}

int font_deinit(font_type* font) {
    if (font == nullptr) return -1;
    delete[] font->fonts;
    delete font;
    return 0;
}

osd_session* osd_init(int w_max, int h_max, int x, int y) {
    if (w_max <= 0 || h_max <= 0 || x > w_max || y > h_max) return nullptr;
    osd_session* s = new (std::nothrow) osd_session;
    if (s == nullptr) return nullptr;
    *s = {nullptr, w_max, h_max, x, y, nullptr};
    return s;
}

int osd_install_font(osd_session* sess, font_type* font) {
    if (sess == nullptr || font == nullptr) return -1;
    // Installing the face that is already there must not free it, or the placement would keep a
    // deleted face.
    if (sess->font != nullptr && sess->font != font) font_deinit(sess->font);
    sess->font = font;
    return 0;
}

void osd_update(osd_session* sess, uint8_t* fb, const char* str) {
    if (sess == nullptr || sess->font == nullptr || fb == nullptr || str == nullptr) return;
    const font_type& f = *sess->font;
    // The first glyph row is one line above rel_y: with rel_y 455 and a 12-row face, rows 454 to
    // 465 are drawn.
    const int top = sess->rel_y - 1;
    // Glyph rows and columns that fall inside the picture, whatever the pen position.
    const int r0 = top < 0 ? -top : 0;
    const int r1 = top + f.height > sess->phys_y ? sess->phys_y - top : f.height;
    int pen = sess->rel_x;
    // The pen moves width + 1 columns for every character, skipped ones too: with rel_x 60 and a
    // 10-wide face, "1 2" puts '1' at column 60 and '2' at 82.
    for (const char* p = str; *p != '\0'; ++p, pen += f.width + 1) {
        const int code = std::toupper(static_cast<unsigned char>(*p));
        if (code >= kOsdGlyphSlots) continue;
        const uint8_t* glyph = f.fonts + static_cast<size_t>(code) * f.size;
        // A filled slot's first byte is 0, kOsdTextLuma or kOsdOutlineLuma, never kOsdNoGlyph, so
        // this byte tells empty slots apart.
        if (glyph[0] == kOsdNoGlyph) continue;
        if (pen >= sess->phys_x || pen + f.width <= 0) continue;
        const int c0 = pen < 0 ? -pen : 0;
        const int c1 = pen + f.width > sess->phys_x ? sess->phys_x - pen : f.width;
        for (int r = r0; r < r1; ++r) {
            uint8_t* line = fb + static_cast<size_t>(sess->phys_x) * (top + r) + pen;
            const uint8_t* row = glyph + static_cast<size_t>(r) * f.width;
            for (int c = c0; c < c1; ++c) {
                if (row[c] != 0) line[c] = row[c];
            }
        }
    }
}

int osd_deinit(osd_session* sess) {
    if (sess == nullptr) return -1;
    if (sess->font != nullptr) font_deinit(sess->font);
    delete sess;
    return 0;
}

int Set_OSDInfo(const dr_common_t* drc, osd_session* clock, osd_session* quad1,
                osd_session* quad2, time_t capture, uint8_t* EncBuf) {
    if (drc == nullptr || drc->rec_osd != 0) return 0;
    struct tm local;
    // A failed conversion or formatting only leaves out the clock; the camera labels are still
    // drawn and 0 is still returned.
    if (localtime_r(&capture, &local) == nullptr) {
        // The clock is left out of this picture. The entry names the capture-and-encode
        // thread's clock text, whose part of the picture this is.
        DR_SysLog(0, "Failure of encoding.", kClockLogUnit, kClockLogFunction, __LINE__, 0);
    } else {
        char text[128];
        if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local) == 0) {
            std::fprintf(stderr, "strftime returned 0");
            DR_SysLog(0, "Failure of encoding.", kClockLogUnit, kClockLogFunction, __LINE__, 0);
        } else {
            osd_update(clock, EncBuf, text);
        }
    }
    if (drc->CAM_MODE == 0 && drc->VIN_MODE == 0) {
        osd_update(quad1, EncBuf, "1 2");
        osd_update(quad2, EncBuf, "3 4");
    }
    return 0;
}
