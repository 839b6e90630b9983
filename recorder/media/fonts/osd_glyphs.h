// The glyph tables of the text burn-in's faces (osd_glyphs.cpp, made by make_osd_glyphs.py).
// A glyph is width x height characters, row by row: ' ' transparent, 'o' outline, '#' text.
#ifndef KAVRI_OSD_GLYPHS_H
#define KAVRI_OSD_GLYPHS_H

constexpr int kOsdFaceCount = 8;

struct OsdFaceGlyphs {
    const char* name;
    int width;
    int height;
    const char* digits;   // "0".."9", glyph after glyph, each width x height characters and a '\0'
    const char* letters;  // "A".."Z", in the same way
    const char* colon;    // ":"
    const char* dot;      // "." (file names)
    const char* slash;    // "/", or nullptr when the face has none
};

extern const OsdFaceGlyphs kOsdFaceGlyphs[kOsdFaceCount];

#endif
