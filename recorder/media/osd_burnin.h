// Text burned into pictures: the date and time, camera numbers and captions drawn straight into
// the luma (Y) plane of a planar YUV 4:2:0 picture with built-in bitmap faces. A face
// (font_type) is loaded once into a table of 127 glyph slots; a placement (osd_session) says
// where on a picture of a given size a text starts and carries its face.
//
// Drawing never writes outside the picture: glyph pixels that fall left, right, above or below
// it are left out (a text too long for its line is cut at the right edge, never carried onto
// the next lines). Characters without a glyph (a space, codes outside 0..126) leave a gap.
#ifndef KAVRI_OSD_BURNIN_H
#define KAVRI_OSD_BURNIN_H

#include <cstdint>
#include <ctime>

#include "dr_common.h"

// Slots of a glyph table: character codes 0..126.
constexpr int kOsdGlyphSlots = 127;
// The first byte of a slot that holds no glyph.
constexpr uint8_t kOsdNoGlyph = 0xAA;
// Luma values of a glyph's text and outline pixels (0 is transparent).
constexpr uint8_t kOsdTextLuma = 0xEB;
constexpr uint8_t kOsdOutlineLuma = 0x10;

// One loaded face.
struct font_type {
    const char* type;   // the face's name ("8x10 font", ...)
    int width;          // glyph cell in pixels
    int height;
    int size;           // bytes per glyph: width x height
    uint8_t* fonts;     // kOsdGlyphSlots x size bytes, row by row, 0 = transparent
};

// One placement of a text on pictures of phys_x x phys_y pixels.
struct osd_session {
    uint8_t* origin;    // always nullptr
    int phys_x;         // picture width = bytes per luma line
    int phys_y;         // picture height
    int rel_x;          // where the text starts: column of its first glyph,
    int rel_y;          //   and the line below its first glyph row (rows start at rel_y - 1)
    font_type* font;    // the face, owned by the placement
};

// A new face: type 0..7 ("8x10 font", "10x12 font", "15x17 font", "24x32 font", "24x32B font",
// "15x17B font", "10x12B font", "13x17B font"); nullptr for another type or without memory.
font_type* font_init(int type);
// Frees the face: -1 for nullptr, else 0.
int font_deinit(font_type* font);

// A placement at (x, y) on w_max x h_max pictures, without a face: nullptr when x > w_max,
// y > h_max, the picture has no pixels, or without memory.
osd_session* osd_init(int w_max, int h_max, int x, int y);
// Attaches `font` (the placement owns it from now on, and frees a face attached before): -1
// when either is nullptr, else 0.
int osd_install_font(osd_session* sess, font_type* font);
// Draws `str` into the luma plane at `fb` (phys_x x phys_y bytes): lower case as capitals, one
// blank column between characters. Nothing happens without a session, face, plane or text.
void osd_update(osd_session* sess, uint8_t* fb, const char* str);
// Frees the placement and its face: -1 for nullptr, else 0.
int osd_deinit(osd_session* sess);

// The recording's texts on one picture before it is encoded, unless the control record's
// rec_osd is set: the capture second `capture` as local time ("%Y/%m/%d %H:%M:%S") with
// `clock`, and in four-camera mode with a single video input (CAM_MODE 0, VIN_MODE 0) "1 2"
// with `quad1` and "3 4" with `quad2`. Placements may be nullptr (not drawn). Returns 0.
int Set_OSDInfo(const dr_common_t* drc, osd_session* clock, osd_session* quad1,
                osd_session* quad2, time_t capture, uint8_t* EncBuf);

#endif
