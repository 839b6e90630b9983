/*
 * Draws the recorder's on-screen display as eight DirectFB windows over a solid background layer,
 * and copies the result by hand into the Linux framebuffer. OSDInit sets up DirectFB, the
 * background and every window in kWindows order, and releases everything if any step fails; until
 * it succeeds every Disp and Clear call returns -1. A Disp call runs the window's update function
 * (Begin fills the window and marks it shown, the drawing follows, End flips), then Present
 * composes every shown window in stacking order and writes that rectangle to /dev/fb0. A Clear
 * call hides the window and presents its rectangle again, so whatever lies below shows through.
 */
#include "osd_windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <directfb.h>

#include "board_fb.h"
#include "board_path.h"
#include "dr_syslog.h"

namespace {

constexpr const char* kUnit = "dfb_osd_core";

// Holds the DirectFB interface, the primary layer and the background surface; every window's
// bglayer points at the one in g_osd.
struct dfb_osd_bglayer_t {
    IDirectFB* dfb = nullptr;
    IDirectFBDisplayLayer* layer = nullptr;
    IDirectFBSurface* bgsurface = nullptr;
    DFBDisplayLayerConfig layer_config = {};
    DFBGraphicsDeviceDescription caps = {};
};

struct dfb_osd_window_t;
using dfb_osd_update_func = void (*)(dfb_osd_window_t* w, void* data);

// Window() fills the description, font and update function; dfb_osd_window_create fills the
// handles, which stay null until then.
struct dfb_osd_window_t {
    DFBWindowDescription desc;
    int opacity;          // 0 means 255
    int bg_alpha;         // 0 means 255
    int use_font;
    char font_file[256];
    DFBFontDescription font_desc;
    int line_step;        // 0: the font's height
    dfb_osd_update_func update;
    IDirectFBWindow* window;
    IDirectFBSurface* surface;
    IDirectFBFont* font;
    dfb_osd_bglayer_t* bglayer;
    bool shown;           // made visible by a draw (its opacity set)
};

// Colours.
constexpr uint8_t kBgR = 0, kBgG = 0, kBgB = 100;
constexpr uint8_t kTextR = 239, kTextG = 239, kTextB = 255;

void nosd_update(dfb_osd_window_t* w, void* data);
void menulist_update(dfb_osd_window_t* w, void* data);
void clock_update(dfb_osd_window_t* w, void* data);
void sdinfo_update(dfb_osd_window_t* w, void* data);
void mediainfo_update(dfb_osd_window_t* w, void* data);
void filelist_update(dfb_osd_window_t* w, void* data);
void configmenu_update(dfb_osd_window_t* w, void* data);
void setdate_update(dfb_osd_window_t* w, void* data);

// Builds only a description: opacity and background alpha start at 255 and shown stays false until
// a draw.
dfb_osd_window_t Window(int x, int y, int width, int height, const char* font, int font_height, int step,
                        dfb_osd_update_func update) {
    dfb_osd_window_t w = {};
    w.desc.flags = static_cast<DFBWindowDescriptionFlags>(DWDESC_CAPS | DWDESC_WIDTH | DWDESC_HEIGHT |
                                                          DWDESC_POSX | DWDESC_POSY);
    w.desc.caps = DWCAPS_NONE;
    w.desc.width = width;
    w.desc.height = height;
    w.desc.posx = x;
    w.desc.posy = y;
    w.opacity = 255;
    w.bg_alpha = 255;
    w.use_font = 1;
    std::snprintf(w.font_file, sizeof w.font_file, "%s", font);
    w.font_desc.flags = DFDESC_HEIGHT;
    w.font_desc.height = font_height;
    w.line_step = step;
    w.update = update;
    return w;
}

// The display's state: the background layer, the windows, and whether they are set up.
struct OsdState {
    dfb_osd_bglayer_t bglayer;
    // In the 640x480 mode the clock strip covers rows 440 to 479, below the 440-row windows, and
    // the file list starts at row 240, where the card summary (rows 0 to 239) ends.
    dfb_osd_window_t nosd_window = Window(0, 0, 640, 440, kOsdFontPath, 28, 24, nosd_update);
    dfb_osd_window_t menulist_window = Window(0, 0, 640, 440, kOsdFontPath, 28, 24, menulist_update);
    dfb_osd_window_t clock_window = Window(0, 440, 640, 40, kOsdClockFontPath, 20, 20, clock_update);
    dfb_osd_window_t sdinfo_window = Window(0, 0, 640, 240, kOsdFontPath, 24, 20, sdinfo_update);
    dfb_osd_window_t mediainfo_window = Window(0, 0, 640, 150, kOsdFontPath, 24, 20, mediainfo_update);
    dfb_osd_window_t filelist_window = Window(0, 240, 640, 200, kOsdFontPath, 24, 22, filelist_update);
    dfb_osd_window_t configmenu_window = Window(20, 30, 600, 396, kOsdFontPath, 20, 18, configmenu_update);
    dfb_osd_window_t setdate_window = Window(0, 0, 640, 440, kOsdFontPath, 24, 22, setdate_update);
    bool ready = false;
};

// The only instance; every public function works on it.
OsdState g_osd;

// In creation (stacking) order, bottom first, as OsdWindow numbers them.
constexpr dfb_osd_window_t OsdState::*kWindows[] = {&OsdState::nosd_window,       &OsdState::menulist_window,
                                                    &OsdState::clock_window,      &OsdState::sdinfo_window,
                                                    &OsdState::mediainfo_window,  &OsdState::filelist_window,
                                                    &OsdState::configmenu_window, &OsdState::setdate_window};

// A failed set-up call: the unit and line and the call on the error output, and the system log.
bool Check(DFBResult rc, const char* call, int line) {
    if (rc == DFB_OK) return true;
    std::fprintf(stderr, "%s <%d>:\n\t%s: %s\n", kUnit, line, call, DirectFBErrorString(rc));
    DR_SysLog(DR_ERR_FAILURE, "Failure of device initialization.", kUnit, call, line, 0);
    return false;
}
// The expression is stringified, so the log names the exact call and its line.
#define DFBCHECK(x) Check((x), #x, __LINE__)

// Maps 0 to 255, so an opacity field of 0 draws fully opaque; hiding a window uses SetOpacity(0)
// directly instead.
int Opacity(int v) { return v == 0 ? 255 : v; }

// ---- Presenting on the framebuffer ------------------------------------------------------------

// Reads a window surface into `out` (0xAARRGGBB).
bool ReadSurface(IDirectFBSurface* s, OsdPixels* out) {
    // Returns false without touching `out` if size, format or lock fails; pixels of any format not
    // handled below stay 0.
    int w = 0, h = 0;
    DFBSurfacePixelFormat fmt = DSPF_UNKNOWN;
    if (s->GetSize(s, &w, &h) != DFB_OK || s->GetPixelFormat(s, &fmt) != DFB_OK) return false;
    void* ptr = nullptr;
    int pitch = 0;
    if (s->Lock(s, DSLF_READ, &ptr, &pitch) != DFB_OK) return false;
    out->width = w;
    out->height = h;
    out->argb.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(ptr) + static_cast<size_t>(y) * pitch;
        for (int x = 0; x < w; ++x) {
            uint32_t v = 0;
            if (fmt == DSPF_RGB16) {
                uint16_t p;
                std::memcpy(&p, row + x * 2, 2);
                // Each channel is widened by shifting: pure red 0xF800 gives 0x1F<<3 = 0xF8, so v
                // = 0xFFF80000.
                v = 0xFF000000u | ((p >> 11 & 0x1Fu) << 3) << 16 | ((p >> 5 & 0x3Fu) << 2) << 8 | (p & 0x1Fu) << 3;
            } else if (DFB_BYTES_PER_PIXEL(fmt) == 4) {
                std::memcpy(&v, row + x * 4, 4);
                // RGB32's top byte is not alpha, so the pixel is forced opaque.
                if (fmt == DSPF_RGB32) v |= 0xFF000000u;
            } else if (fmt == DSPF_RGB24) {
                // Bytes sit in memory as blue, green, red.
                v = 0xFF000000u | static_cast<uint32_t>(row[x * 3 + 2]) << 16 | row[x * 3 + 1] << 8 | row[x * 3];
            }
            out->argb[static_cast<size_t>(y) * w + x] = v;
        }
    }
    s->Unlock(s);
    return true;
}

// Copies the region of window `w` into the framebuffer as the framebuffer system would show it.
void PresentRegion(int rx, int ry, int rw, int rh) {
    // The framebuffer is opened and mapped on every call and unmapped before returning; any
    // failure returns quietly, so drawing goes on with nothing shown. Only depths of 2 to 4 bytes
    // per pixel are mapped.
    const int fb = FbOpen("/dev/fb0");
    if (fb < 0) return;
    FbFixedInfo fix = {};
    FbVarInfo var = {};
    if (FbGetFixedInfo(fb, &fix) != 0 || FbGetVarInfo(fb, &var) != 0) {
        FbClose(fb);
        return;
    }
    const int bytes = static_cast<int>(var.bits_per_pixel / 8);
    uint8_t* mem = bytes >= 2 && bytes <= 4 ? FbMap(fb, fix.memory_length) : nullptr;
    if (mem == nullptr) {
        FbClose(fb);
        return;
    }
    // Clipped to the screen: the clock window (0, 440, 640, 40) on 640x480 gives x 0..640 and y
    // 440..480; a region wholly off-screen composes nothing.
    const int x0 = std::max(0, rx), y0 = std::max(0, ry);
    const int x1 = std::min(static_cast<int>(var.xres), rx + rw);
    const int y1 = std::min(static_cast<int>(var.yres), ry + rh);
    if (x0 < x1 && y0 < y1) {
        // Starts as the opaque background colour, the same one the background surface is filled
        // with.
        std::vector<uint32_t> region(static_cast<size_t>(x1 - x0) * (y1 - y0),
                                     0xFF000000u | kBgR << 16 | kBgG << 8 | kBgB);
        // Later windows in kWindows overwrite earlier ones pixel by pixel; alpha is not blended,
        // so a shown window covers everything beneath its rectangle.
        for (auto window : kWindows) {
            const dfb_osd_window_t* w = &(g_osd.*window);
            if (!w->shown || w->surface == nullptr) continue;
            OsdPixels px;
            if (!ReadSurface(w->surface, &px)) continue;
            // The window's extent comes from its surface size, offset by its position.
            for (int y = std::max(y0, w->desc.posy); y < std::min(y1, w->desc.posy + px.height); ++y) {
                for (int x = std::max(x0, w->desc.posx); x < std::min(x1, w->desc.posx + px.width); ++x) {
                    region[static_cast<size_t>(y - y0) * (x1 - x0) + (x - x0)] =
                        px.at(x - w->desc.posx, y - w->desc.posy);
                }
            }
        }
        // Rows are stepped by line_length, not by width times depth.
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = mem + static_cast<size_t>(y) * fix.line_length;
            for (int x = x0; x < x1; ++x) {
                const uint32_t v = region[static_cast<size_t>(y - y0) * (x1 - x0) + (x - x0)];
                const uint32_t r = v >> 16 & 0xFF, g = v >> 8 & 0xFF, b = v & 0xFF;
                uint8_t* p = row + x * bytes;
                if (bytes == 2) {
                    // Packs 5-6-5 by dropping low bits: the text colour (239, 239, 255) gives
                    // 29<<11 | 59<<5 | 31 = 0xEF7F.
                    const uint16_t c = static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                    std::memcpy(p, &c, 2);
                } else {
                    // Three- and four-byte pixels are written blue, green, red, with the fourth
                    // byte set to 0.
                    p[0] = static_cast<uint8_t>(b);
                    p[1] = static_cast<uint8_t>(g);
                    p[2] = static_cast<uint8_t>(r);
                    if (bytes == 4) p[3] = 0;
                }
            }
        }
    }
    FbUnmap(mem, fix.memory_length);
    FbClose(fb);
}

// Recomposes the whole rectangle, so other windows overlapping it are redrawn there too.
void Present(const dfb_osd_window_t* w) {
    PresentRegion(w->desc.posx, w->desc.posy, w->desc.width, w->desc.height);
}

// ---- Core ---------------------------------------------------------------------------------------

bool dfb_osd_bglayer_init(dfb_osd_bglayer_t* bg) {
    // Returns at the first failed step, leaving partial handles for OSDInit's cleanup to release.
    if (!DFBCHECK(DirectFBCreate(&bg->dfb))) return false;
    bg->dfb->GetDeviceDescription(bg->dfb, &bg->caps);
    if (!DFBCHECK(bg->dfb->GetDisplayLayer(bg->dfb, DLID_PRIMARY, &bg->layer))) return false;
    bg->layer->SetCooperativeLevel(bg->layer, DLSCL_ADMINISTRATIVE);
    // Without both alpha blending capabilities the layer gets a back buffer in system memory.
    if (!(bg->caps.blitting_flags & DSBLIT_BLEND_ALPHACHANNEL) ||
        !(bg->caps.blitting_flags & DSBLIT_BLEND_COLORALPHA)) {
        DFBDisplayLayerConfig c = {};
        c.flags = DLCONF_BUFFERMODE;
        c.buffermode = DLBM_BACKSYSTEM;
        bg->layer->SetConfiguration(bg->layer, &c);
    }
    // Read back after any change; its width and height size the background surface.
    bg->layer->GetConfiguration(bg->layer, &bg->layer_config);
    bg->layer->EnableCursor(bg->layer, 0);
    DFBSurfaceDescription sd = {};
    sd.flags = static_cast<DFBSurfaceDescriptionFlags>(DSDESC_WIDTH | DSDESC_HEIGHT);
    sd.width = bg->layer_config.width;
    sd.height = bg->layer_config.height;
    if (!DFBCHECK(bg->dfb->CreateSurface(bg->dfb, &sd, &bg->bgsurface))) return false;
    bg->bgsurface->SetColor(bg->bgsurface, kBgR, kBgG, kBgB, 0xFF);
    bg->bgsurface->FillRectangle(bg->bgsurface, 0, 0, sd.width, sd.height);
    bg->layer->SetBackgroundImage(bg->layer, bg->bgsurface);
    bg->layer->SetBackgroundMode(bg->layer, DLBM_IMAGE);
    // Nothing is shown yet, so this paints the whole screen in the background colour.
    PresentRegion(0, 0, sd.width, sd.height);
    return true;
}

// The font path goes through BoardPath; a line_step of 0 becomes the font's height. Returns false
// at the first failure, leaving partial handles for dfb_osd_window_destroy.
bool dfb_osd_window_create(dfb_osd_bglayer_t* bg, dfb_osd_window_t* w) {
    w->bglayer = bg;
    w->shown = false;
    if (w->use_font) {
        const std::string path = BoardPath(w->font_file);
        if (!DFBCHECK(bg->dfb->CreateFont(bg->dfb, path.c_str(), &w->font_desc, &w->font))) return false;
        if (w->line_step == 0) w->font->GetHeight(w->font, &w->line_step);
    }
    if (!DFBCHECK(bg->layer->CreateWindow(bg->layer, &w->desc, &w->window))) return false;
    if (!DFBCHECK(w->window->GetSurface(w->window, &w->surface))) return false;
    return true;
}

// The only place that sets shown, so only windows drawn since their last clear take part in
// PresentRegion.
void dfb_osd_window_fill_rectangle(dfb_osd_window_t* w) {
    IDirectFBSurface* s = w->surface;
    s->SetColor(s, kBgR, kBgG, kBgB, static_cast<uint8_t>(Opacity(w->bg_alpha)));
    s->FillRectangle(s, 0, 0, w->desc.width, w->desc.height);
    w->window->SetOpacity(w->window, static_cast<uint8_t>(Opacity(w->opacity)));
    w->shown = true;
}

// Returns -1 before OSDInit has succeeded; each window built here has an update function, so each
// call draws and presents.
int dfb_osd_window_update(dfb_osd_window_t* w, void* data) {
    if (!g_osd.ready) return -1;
    if (w->update != nullptr) {
        w->update(w, data);
        Present(w);
    }
    return 0;
}

// A cleared window is hidden as well: its surface holds no alpha channel, so it would otherwise
// stay on the layer as an opaque blank and hide the windows made before it (the date editor,
// made last, covers the menu, the card summary and the list).
int dfb_osd_window_clear(dfb_osd_window_t* w) {
    if (!g_osd.ready) return -1;
    // Alpha 0 clears the whole surface to the background colour before the window is hidden.
    w->surface->Clear(w->surface, kBgR, kBgG, kBgB, 0);
    w->surface->Flip(w->surface, nullptr, DSFLIP_NONE);
    w->window->SetOpacity(w->window, 0);
    w->shown = false;
    Present(w);
    return 0;
}

// Null checks let this run on windows left half-created by a failed init; nulling the handles
// makes a second call do nothing.
void dfb_osd_window_destroy(dfb_osd_window_t* w) {
    if (w->surface != nullptr) w->surface->Release(w->surface);
    if (w->window != nullptr) w->window->Release(w->window);
    if (w->font != nullptr) w->font->Release(w->font);
    w->surface = nullptr;
    w->window = nullptr;
    w->font = nullptr;
    w->shown = false;
}

void dfb_osd_bglayer_destroy(dfb_osd_bglayer_t* bg) {
    if (bg->layer != nullptr) bg->layer->Release(bg->layer);
    if (bg->bgsurface != nullptr) bg->bgsurface->Release(bg->bgsurface);
    if (bg->dfb != nullptr) bg->dfb->Release(bg->dfb);
    *bg = dfb_osd_bglayer_t{};
}

// ---- Drawing --------------------------------------------------------------------------------------

void Begin(dfb_osd_window_t* w) {
    // Must come first in every update: it erases the earlier drawing, makes the window visible,
    // and sets the font and text colour.
    dfb_osd_window_fill_rectangle(w);
    w->surface->SetFont(w->surface, w->font);
    w->surface->SetColor(w->surface, kTextR, kTextG, kTextB, 0xFF);
}

void Text(dfb_osd_window_t* w, int x, int y, const char* text) {
    // DSTF_TOP places y at the top of the text, so a line at row n is drawn at n * line_step.
    w->surface->DrawString(w->surface, text, -1, x, y, static_cast<DFBSurfaceTextFlags>(DSTF_TOP | DSTF_LEFT));
}

// A selected item: a bar in the text colour, the text in black on it.
void Selected(dfb_osd_window_t* w, int bar_x, int bar_y, int bar_w, int text_x, int text_y, const char* text) {
    // The bar is one line_step high; the colour is restored afterwards so later Text calls draw in
    // the text colour.
    IDirectFBSurface* s = w->surface;
    s->SetColor(s, kTextR, kTextG, kTextB, 0xFF);
    s->FillRectangle(s, bar_x, bar_y, bar_w, w->line_step);
    s->SetColor(s, 0, 0, 0, 0xFF);
    Text(w, text_x, text_y, text);
    s->SetColor(s, kTextR, kTextG, kTextB, 0xFF);
}

void End(dfb_osd_window_t* w) {
    // Flipped before Present reads the surface back.
    w->surface->Flip(w->surface, nullptr, DSFLIP_NONE);
}

void Draw(dfb_osd_window_t* w, int x, int y, const char* text) {
    // Null strings are skipped, so absent menu fields leave their rows empty.
    if (text != nullptr) Text(w, x, y, text);
}

// This and the two updates below draw only the filled background.
void nosd_update(dfb_osd_window_t* w, void*) {
    Begin(w);
    End(w);
}

void mediainfo_update(dfb_osd_window_t* w, void*) {
    Begin(w);
    End(w);
}

void configmenu_update(dfb_osd_window_t* w, void*) {
    Begin(w);
    End(w);
}

void menulist_update(dfb_osd_window_t* w, void* data) {
    const INITDISP_DATA_t* d = static_cast<const INITDISP_DATA_t*>(data);
    const int step = w->line_step;
    // Null data shows the card-not-found message; a flag outside 0 to 3 leaves only the filled
    // background.
    const int flag = d == nullptr ? 1 : d->flag;
    Begin(w);
    switch (flag) {
        case 0:
            // Rows are multiples of line_step: with 24, Title1 sits at y 24 and CompanyInfo at y
            // 288.
            Draw(w, 10, step, d->Title1);
            Draw(w, 10, 3 * step, d->Title2);
            Draw(w, 10, 4 * step, d->VersionInfo);
            Draw(w, 10, 6 * step, d->Title3);
            Draw(w, 10, 7 * step, d->Title4);
            Draw(w, 10, 12 * step, d->CompanyInfo);
            break;
        case 1:
            Text(w, 10, 5 * step, "      SD MEMORY CARD IS NOT FOUND");
            break;
        case 2:
            Text(w, 10, 5 * step, "     ! SYSTEM ERROR OCCURRED !");
            Text(w, 10, 8 * step, "        PLEASE REBOOT NOW >>>>");
            break;
        case 3:
            Text(w, 10, 5 * step, "               Converting...");
            break;
        default:
            break;
    }
    End(w);
}

void clock_update(dfb_osd_window_t* w, void* data) {
    const time_t* t = static_cast<const time_t*>(data);
    // The placeholder stays when no time is given or ctime_r fails.
    char text[64] = "--- --- -- --:--:-- ----";
    if (t != nullptr) {
        char buf[32];
        if (ctime_r(t, buf) != nullptr) {
            // ctime_r ends its text with a newline, cut here before drawing.
            buf[strcspn(buf, "\n")] = '\0';
            std::snprintf(text, sizeof text, "%s", buf);
        }
    }
    Begin(w);
    Text(w, 350, 0, text);
    End(w);
}

void sdinfo_update(dfb_osd_window_t* w, void* data) {
    const SDC_Info_t* info = static_cast<const SDC_Info_t*>(data);
    const int step = w->line_step;
    char lines[10][64] = {};
    std::snprintf(lines[0], sizeof lines[0], " ");
    std::snprintf(lines[1], sizeof lines[1], " ");
    std::snprintf(lines[6], sizeof lines[6], " ");
    if (info != nullptr) {
        std::snprintf(lines[2], sizeof lines[2], "SD CARD INFO");
        // Used space is derived as total minus available, e.g. 1000 and 750 show 250MB.
        std::snprintf(lines[3], sizeof lines[3], " USED     :%5dMB", info->diskspace - info->availablesize);
        std::snprintf(lines[4], sizeof lines[4], " AVAILABLE:%5dMB", info->availablesize);
        std::snprintf(lines[5], sizeof lines[5], " TOTAL    :%5dMB", info->diskspace);
        std::snprintf(lines[7], sizeof lines[7], "TOTAL FILE:%5dFILES", info->NumOfFiles);
        std::snprintf(lines[8], sizeof lines[8], "EVENT FILE:%5dFILES", info->EventFiles);
    } else {
        std::snprintf(lines[2], sizeof lines[2], "NO SD CARD");
        std::snprintf(lines[3], sizeof lines[3], " USED     : ----");
        std::snprintf(lines[4], sizeof lines[4], " AVIALABLE: ----");
        std::snprintf(lines[5], sizeof lines[5], " TOTAL    : ----");
        std::snprintf(lines[7], sizeof lines[7], "TOTAL FILE: 0 FILES");
        std::snprintf(lines[8], sizeof lines[8], "EVENT FILE: 0 FILES");
    }
    Begin(w);
    for (int i = 0; i < 9; ++i) {
        if (lines[i][0] != '\0') Text(w, 330, i * step, lines[i]);
    }
    End(w);
}

void filelist_update(dfb_osd_window_t* w, void* data) {
    const SDC_FileList* list = static_cast<const SDC_FileList*>(data);
    const int step = w->line_step;
    Begin(w);
    if (list != nullptr && list->valid_file_count != 0) {
        // At most five rows are drawn; fileinfo slots 0 to 4 become rows 1 to 5, and selected_row
        // is compared against that 1-based number. With step 22, row 1's text is at y 47 and row
        // 5's at y 135.
        const int rows = std::min(std::max(list->list_count, 0), 5);
        for (int r = 1; r <= rows; ++r) {
            const SDC_Files* f = list->fileinfo[r - 1];
            if (f == nullptr) continue;
            struct tm t = {};
            localtime_r(&f->dt, &t);
            char text[128];
            std::snprintf(text, sizeof text, "%12.13s %4d/%2d/%2d %02d:%02d:%02d %5dkB", f->file_name,
                          t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                          static_cast<int>(f->size / 1024));
            if (r == list->selected_row) {
                Selected(w, 20, r * step + 28, 600, 25, r * step + 25, text);
            } else {
                Text(w, 25, r * step + 25, text);
            }
        }
        IDirectFBSurface* s = w->surface;
        // Both arrows are centred at x 320 for the 640-wide window; the upper one points up from y
        // 48 to 38, the lower one down from 165 to 175.
        const int mid = w->desc.width / 2;
        s->SetColor(s, kTextR, kTextG, kTextB, 0xFF);
        if (list->draw_upper_allow) s->FillTriangle(s, mid, 38, mid - 10, 48, mid + 10, 48);
        if (list->draw_lower_allow) s->FillTriangle(s, mid, 175, mid - 10, 165, mid + 10, 165);
    }
    End(w);
}

void setdate_update(dfb_osd_window_t* w, void* data) {
    const DATE_DATA_t* d = static_cast<const DATE_DATA_t*>(data);
    const int step = w->line_step;
    Begin(w);
    Text(w, 10, 2 * step, "  DATE AND TIME SETTING");
    if (d != nullptr) {
        const int y = 10 * step;
        struct Field {
            int x, width;
            char text[16];
        };
        // Fields 0 to 5 are the date and time at row 10; field 6, the set button, sits at row 18.
        // nSel picks the highlighted field, and a value outside 0 to 6 highlights none.
        Field f[7] = {{140, 60, {}}, {215, 30, {}}, {260, 30, {}}, {365, 30, {}},
                      {410, 30, {}}, {455, 30, {}}, {450, 140, "[SET DATE]"}};
        std::snprintf(f[0].text, sizeof f[0].text, "%04d", d->nYear);
        std::snprintf(f[1].text, sizeof f[1].text, "%02d", d->nMonth);
        std::snprintf(f[2].text, sizeof f[2].text, "%02d", d->nDay);
        std::snprintf(f[3].text, sizeof f[3].text, "%02d", d->nHour);
        std::snprintf(f[4].text, sizeof f[4].text, "%02d", d->nMinute);
        std::snprintf(f[5].text, sizeof f[5].text, "%02d", d->nSecond);
        Text(w, 200, y, "/");
        Text(w, 245, y, "/");
        char week[16];
        // The weekday name is cut to seven characters.
        std::snprintf(week, sizeof week, "%.7s ", d->DayWeek);
        Text(w, 290, y, week);
        Text(w, 395, y, ":");
        Text(w, 440, y, ":");
        for (int i = 0; i < 7; ++i) {
            const int fy = i == 6 ? 18 * step : y;
            if (i == d->nSel) {
                Selected(w, f[i].x, fy, f[i].width, f[i].x, fy, f[i].text);
            } else {
                Text(w, f[i].x, fy, f[i].text);
            }
        }
    }
    End(w);
}

dfb_osd_window_t* Lookup(OsdWindow id) {
    // OsdWindow values index kWindows directly, so they follow its stacking order.
    return &(g_osd.*kWindows[static_cast<int>(id)]);
}

}  // namespace

int OSDInit() {
    // Once set up, further calls return 0 without touching DirectFB.
    if (g_osd.ready) return 0;
    int argc = 2;
    char arg0[] = "test";
    // DirectFB is kept from opening input devices and from installing signal handlers.
    char arg1[] = "--dfb:disable-module=linux_input,no-sighandler";
    // A simulated board has no framebuffer DirectFB could open (and must never draw on the
    // PC's own): unless DFBARGS names a system, DirectFB runs on its in-memory dummy system,
    // and the updates reach the simulated framebuffer through the copy above.
    char arg2[] = "--dfb:system=dummy,mode=640x480,no-banner,quiet";
    const char* env = std::getenv("DFBARGS");
    // Simulated when a board root is set and DFBARGS does not already name a system.
    const bool simulated = !BoardRoot().empty() && (env == nullptr || std::strstr(env, "system=") == nullptr);
    // Without the dummy system the null third slot ends argv after two arguments.
    char* args[] = {arg0, arg1, simulated ? arg2 : nullptr, nullptr};
    if (simulated) argc = 3;
    char** argv = args;
    // Windows are created in kWindows order, so later ones stack above earlier ones; the loop
    // stops at the first failure.
    bool ok = DFBCHECK(DirectFBInit(&argc, &argv)) && dfb_osd_bglayer_init(&g_osd.bglayer);
    for (auto window : kWindows) {
        if (!ok) break;
        ok = dfb_osd_window_create(&g_osd.bglayer, &(g_osd.*window));
    }
    // Everything is released, and ready stays false, so every Disp and Clear call returns -1 while
    // recording goes on.
    if (!ok) {
        for (auto window : kWindows) dfb_osd_window_destroy(&(g_osd.*window));
        dfb_osd_bglayer_destroy(&g_osd.bglayer);
        std::printf("Kavri : the on-screen display could not be set up; recording goes on without it\n");
        return -1;
    }
    g_osd.ready = true;
    return 0;
}

int OSDClose() {
    if (!g_osd.ready) return -1;
    // Cleared first, so any Disp or Clear call after this returns -1; a second close also returns
    // -1.
    g_osd.ready = false;
    for (auto window : kWindows) dfb_osd_window_destroy(&(g_osd.*window));
    dfb_osd_bglayer_destroy(&g_osd.bglayer);
    return 0;
}

// Each pointer is passed through unchanged to the window's update function, which treats null as
// "no data".
int DispMenu(INITDISP_DATA_t* data) { return dfb_osd_window_update(&g_osd.menulist_window, data); }
int DispClock(time_t* now) { return dfb_osd_window_update(&g_osd.clock_window, now); }
int DispSDCInfo(SDC_Info_t* info) { return dfb_osd_window_update(&g_osd.sdinfo_window, info); }
int DispFileList(SDC_FileList* list) { return dfb_osd_window_update(&g_osd.filelist_window, list); }
int DispSetDate(DATE_DATA_t* date) { return dfb_osd_window_update(&g_osd.setdate_window, date); }
int DispNoSD() { return dfb_osd_window_update(&g_osd.nosd_window, nullptr); }
int DispConfigMenu() { return dfb_osd_window_update(&g_osd.configmenu_window, nullptr); }
int DispMediaInfo() { return dfb_osd_window_update(&g_osd.mediainfo_window, nullptr); }

// Each Clear hides its window and redraws that rectangle from the windows still shown.
int ClearMenu() { return dfb_osd_window_clear(&g_osd.menulist_window); }
int ClearClock() { return dfb_osd_window_clear(&g_osd.clock_window); }
int ClearSDCInfo() { return dfb_osd_window_clear(&g_osd.sdinfo_window); }
int ClearFileList() { return dfb_osd_window_clear(&g_osd.filelist_window); }
int ClearSetDate() { return dfb_osd_window_clear(&g_osd.setdate_window); }
int ClearMediaInfo() { return dfb_osd_window_clear(&g_osd.mediainfo_window); }
int ClearNoSD() { return dfb_osd_window_clear(&g_osd.nosd_window); }
int ClearConfigMenu() { return dfb_osd_window_clear(&g_osd.configmenu_window); }

OsdPixels OsdReadWindow(OsdWindow id) {
    OsdPixels px;
    dfb_osd_window_t* w = Lookup(id);
    // Reads the window's own surface whether or not it is shown; returns empty pixels before setup
    // or when the read fails.
    if (!g_osd.ready || w->surface == nullptr || !ReadSurface(w->surface, &px)) return OsdPixels{};
    return px;
}
