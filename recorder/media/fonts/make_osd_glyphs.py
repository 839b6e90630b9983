#!/usr/bin/python3
"""Makes osd_glyphs.cpp, the glyph tables of the eight faces that the text burn-in draws with.

Run once, by hand, when the faces change (needs python3-pil and fonts-dejavu-core):

    recorder/media/fonts/make_osd_glyphs.py > recorder/media/fonts/osd_glyphs.cpp

Each glyph is a cell of the face's size, drawn from DejaVu Sans Mono (Bold for the bold faces),
thresholded, and given a one-pixel dark outline so that it reads on any picture. The tables are
text, one row per line: ' ' transparent, 'o' outline (dark), '#' text (light).
"""
from PIL import Image, ImageDraw, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"
# type, name, width, height, bold, has "/"
FACES = [
    (0, "8x10 font", 8, 10, False, True),
    (1, "10x12 font", 10, 12, False, True),
    (2, "15x17 font", 15, 17, False, False),
    (3, "24x32 font", 24, 32, False, False),
    (4, "24x32B font", 24, 32, True, False),
    (5, "15x17B font", 15, 17, True, False),
    (6, "10x12B font", 10, 12, True, True),
    (7, "13x17B font", 13, 17, True, True),
]
DIGITS = "0123456789"
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
ALL = DIGITS + LETTERS + ":/"


def font_for(w, h, bold):
    path = FONT_DIR + ("DejaVuSansMono-Bold.ttf" if bold else "DejaVuSansMono.ttf")
    best = None
    for size in range(4, 64):
        f = ImageFont.truetype(path, size)
        top = min(f.getbbox(c)[1] for c in ALL)
        bottom = max(f.getbbox(c)[3] for c in ALL)
        widest = max(f.getbbox(c)[2] - f.getbbox(c)[0] for c in ALL)
        if widest <= w - 2 and bottom - top <= h - 2:
            best = (f, top, bottom)
    return best


def glyph(c, w, h, f, top, bottom):
    img = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(img)
    l, _, r, _ = f.getbbox(c)
    x = (w - (r - l)) // 2 - l
    y = 1 + ((h - 2) - (bottom - top)) // 2 - top
    d.text((x, y), c, fill=255, font=f)
    px = img.load()
    ink = [[px[i, j] >= 110 for i in range(w)] for j in range(h)]
    rows = []
    for j in range(h):
        row = ""
        for i in range(w):
            if ink[j][i]:
                row += "#"
            elif any(0 <= j + dj < h and 0 <= i + di < w and ink[j + dj][i + di]
                     for dj in (-1, 0, 1) for di in (-1, 0, 1)):
                row += "o"
            else:
                row += " "
        rows.append(row)
    return rows


def emit(name, chars, w, h, f, top, bottom):
    out = []
    many = len(chars) > 1
    if many:
        out.append("const char %s[%d][%d * %d + 1] = {" % (name, len(chars), w, h))
    else:
        out.append("const char* const %s = {" % name)
    for c in chars:
        out.append("    // '%s'" % c)
        rows = glyph(c, w, h, f, top, bottom)
        for k, row in enumerate(rows):
            end = "," if k == len(rows) - 1 else ""
            out.append('    "%s"%s' % (row, end))
    out.append("};")
    return out


def main():
    lines = [
        "// Glyph tables of the text burn-in's eight faces, made by make_osd_glyphs.py (do not edit;",
        "// run the script again). One string per glyph, its rows one after another: ' ' transparent,",
        "// 'o' outline, '#' text.",
        '#include "osd_glyphs.h"',
        "",
        "namespace {",
        "",
    ]
    for t, name, w, h, bold, slash in FACES:
        f, top, bottom = font_for(w, h, bold)
        lines.append("// Face %d, \"%s\"." % (t, name))
        lines += emit("kFace%dDigits" % t, DIGITS, w, h, f, top, bottom)
        lines += emit("kFace%dLetters" % t, LETTERS, w, h, f, top, bottom)
        lines += emit("kFace%dColon" % t, ":", w, h, f, top, bottom)
        lines += emit("kFace%dDot" % t, ".", w, h, f, top, bottom)
        if slash:
            lines += emit("kFace%dSlash" % t, "/", w, h, f, top, bottom)
        lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const OsdFaceGlyphs kOsdFaceGlyphs[kOsdFaceCount] = {")
    for t, name, w, h, bold, slash in FACES:
        lines.append('    {"%s", %d, %d, kFace%dDigits[0], kFace%dLetters[0], kFace%dColon, kFace%dDot, %s},'
                     % (name, w, h, t, t, t, t, "kFace%dSlash" % t if slash else "nullptr"))
    lines.append("};")
    print("\n".join(lines))


main()
