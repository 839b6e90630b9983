/*
 * Composes the simulated board's 640x480 display into a PNG. SimScreenCreate prepares the files
 * the simulated outputs write to and copies the PC's fonts to the display's font paths. SimScreen
 * reads the last Y4M picture and scales it into its window as RGB. It then lays the framebuffer's
 * PPM over it, using the colour key and global alpha last recorded in the framebuffer journal. The
 * result is written as a PNG with zlib.
 */
#include "sim_screen.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <zlib.h>

namespace {

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;

// Fonts of the display (board path, the PC's font file).
const char* const kFonts[][2] = {
    {"/usr/local/font/osd_font.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"/usr/local/font/osd_clock_font.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // w * h * 3
};

// An 8-bit binary PPM ("P6").
bool ReadPpm(const std::string& path, Rgb* out) {
    const std::string data = ReadAll(path);
    std::istringstream head(data);
    std::string magic;
    int maxval = 0;
    head >> magic >> out->w >> out->h >> maxval;
    if (magic != "P6" || maxval != 255 || out->w <= 0 || out->h <= 0) return false;
    // The +1 skips the single whitespace byte that ends the header after maxval.
    const size_t start = static_cast<size_t>(head.tellg()) + 1;
    const size_t n = static_cast<size_t>(out->w) * out->h * 3;
    if (data.size() < start + n) return false;
    out->px.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start + n));
    return true;
}

// The one-picture Y4M the simulated output keeps, with its window on the screen.
struct Picture {
    int w = 0, h = 0;
    int left = 0, top = 0, win_w = 0, win_h = 0;
    std::vector<uint8_t> yuv;
};

bool ReadScreenY4m(const std::string& path, Picture* p) {
    const std::string data = ReadAll(path);
    const size_t eol = data.find('\n');
    if (data.compare(0, 10, "YUV4MPEG2 ") != 0 || eol == std::string::npos) return false;
    std::istringstream head(data.substr(10, eol - 10));
    std::string word;
    while (head >> word) {
        if (word[0] == 'W') p->w = std::atoi(word.c_str() + 1);
        if (word[0] == 'H') p->h = std::atoi(word.c_str() + 1);
        // XWINDOW=left,top,width,height places the picture on the screen; without it, the picture
        // fills the whole screen.
        if (word.rfind("XWINDOW=", 0) == 0) {
            std::sscanf(word.c_str() + 8, "%d,%d,%d,%d", &p->left, &p->top, &p->win_w, &p->win_h);
        }
    }
    const size_t start = eol + 1 + 6;  // "FRAME\n"
    // 4:2:0 data: a full Y plane plus two quarter-size planes, so 640x480 needs 460800 bytes.
    const size_t n = static_cast<size_t>(p->w) * p->h * 3 / 2;
    if (p->w <= 0 || p->h <= 0 || data.size() < start + n) return false;
    if (p->win_w <= 0 || p->win_h <= 0) {
        p->left = 0;
        p->top = 0;
        p->win_w = kScreenW;
        p->win_h = kScreenH;
    }
    p->yuv.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start + n));
    return true;
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// The last value the framebuffer journal shows for `request`: enable and value.
bool LastRequest(const std::string& csv, const char* request, int* enable, unsigned* value) {
    std::istringstream in(csv);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // Every matching line overwrites the result, so the last request wins. The value is
        // hexadecimal: "gbl_alpha,1,80" gives enable 1 and value 128.
        if (line.rfind(std::string(request) + ",", 0) != 0) continue;
        int e = 0;
        unsigned v = 0;
        if (std::sscanf(line.c_str() + std::string(request).size() + 1, "%d,%x", &e, &v) == 2) {
            *enable = e;
            *value = v;
            found = true;
        }
    }
    return found;
}

void Put32(std::string& s, uint32_t v) {
    // Writes v most-significant byte first, as PNG requires.
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

void Chunk(std::string& png, const char* type, const std::string& data) {
    // The CRC covers the type and data but not the length field.
    Put32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    Put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
}

bool WritePng(const std::string& path, const Rgb& img) {
    std::string raw;
    for (int y = 0; y < img.h; ++y) {
        // Each row begins with filter byte 0, meaning no filtering.
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(img.px.data()) + static_cast<size_t>(y) * img.w * 3,
                   static_cast<size_t>(img.w) * 3);
    }
    // compressBound gives the largest possible compressed size; the buffer is shrunk to the real
    // size after compression.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 6) != Z_OK) {
        return false;
    }
    packed.resize(packed_size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    Put32(ihdr, static_cast<uint32_t>(img.w));
    Put32(ihdr, static_cast<uint32_t>(img.h));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", "");
    std::ofstream out(path, std::ios::binary);
    out.write(png.data(), static_cast<long>(png.size()));
    return static_cast<bool>(out);
}

}  // namespace

int SimScreenCreate(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root + "/sim/fb", ec);
    fs::create_directories(root + "/sim/vout", ec);
    // Creates empty marker files; the simulated outputs use them as the signal to keep their
    // copies.
    std::ofstream(root + "/sim/fb/dump").flush();
    std::ofstream(root + "/sim/vout/screen").flush();
    int rc = 0;
    for (const auto& font : kFonts) {
        fs::create_directories(fs::path(root + font[0]).parent_path(), ec);
        fs::copy_file(font[1], root + font[0], fs::copy_options::overwrite_existing, ec);
        // The error code comes from copy_file alone, so only a missing or uncopyable font sets rc
        // to 1; folder creation errors are ignored.
        if (ec) {
            std::fprintf(stderr, "kavri_sim: no display font %s (%s): the board runs without a display\n",
                         font[1], ec.message().c_str());
            rc = 1;
        }
    }
    return rc;
}

int SimScreen(const std::string& root, const std::string& png) {
    Rgb screen;
    screen.w = kScreenW;
    screen.h = kScreenH;
    screen.px.assign(static_cast<size_t>(kScreenW) * kScreenH * 3, 0);

    // The video plane: the last picture, scaled into its window.
    Picture pic;
    const bool video = ReadScreenY4m(root + "/sim/vout/screen.y4m", &pic);
    // Starts all black, so the screen outside the picture's window stays black under the graphics.
    std::vector<uint8_t> video_rgb(screen.px.size(), 0);
    if (video) {
        const uint8_t* Y = pic.yuv.data();
        const uint8_t* U = Y + pic.w * pic.h;
        const uint8_t* V = U + (pic.w / 2) * (pic.h / 2);
        for (int y = std::max(0, pic.top); y < std::min(kScreenH, pic.top + pic.win_h); ++y) {
            // Nearest-neighbour scaling. For example, a 1280x720 picture in a 640x360 window at
            // top 60 maps screen rows 60 and 61 to picture rows 0 and 2.
            const int sy = (y - pic.top) * pic.h / pic.win_h;
            for (int x = std::max(0, pic.left); x < std::min(kScreenW, pic.left + pic.win_w); ++x) {
                const int sx = (x - pic.left) * pic.w / pic.win_w;
                // Fixed-point BT.601 studio-range conversion scaled by 256. Chroma is read at half
                // resolution in both directions.
                const int c = 298 * (Y[sy * pic.w + sx] - 16);
                const int d = U[(sy / 2) * (pic.w / 2) + sx / 2] - 128;
                const int e = V[(sy / 2) * (pic.w / 2) + sx / 2] - 128;
                uint8_t* p = &video_rgb[(static_cast<size_t>(y) * kScreenW + x) * 3];
                p[0] = Clamp((c + 409 * e + 128) >> 8);
                p[1] = Clamp((c - 100 * d - 208 * e + 128) >> 8);
                p[2] = Clamp((c + 516 * d + 128) >> 8);
            }
        }
    }

    // The graphics plane over it: opaque (at its global alpha) except where it holds the key.
    Rgb fb;
    const bool graphics = ReadPpm(root + "/sim/fb/fb0.ppm", &fb) && fb.w == kScreenW && fb.h == kScreenH;
    const std::string journal = ReadAll(root + "/sim/fb/fb0.csv");
    int key_on = 0, alpha_on = 0;
    unsigned key = 0, alpha = 255;
    LastRequest(journal, "clr_key", &key_on, &key);
    // Alpha stays fully opaque at 255 unless the journal has an enabled gbl_alpha request.
    if (!LastRequest(journal, "gbl_alpha", &alpha_on, &alpha) || alpha_on == 0) alpha = 255;
    if (!video && !graphics) {
        std::fprintf(stderr, "kavri_sim: %s shows nothing yet (no picture and no graphics)\n", root.c_str());
        return 1;
    }
    for (size_t i = 0; i < screen.px.size(); i += 3) {
        if (!graphics) {
            std::copy(&video_rgb[i], &video_rgb[i] + 3, &screen.px[i]);
            continue;
        }
        // Packs the pixel as 0xRRGGBB so it can be compared with the key's value.
        const uint32_t colour = static_cast<uint32_t>(fb.px[i]) << 16 | fb.px[i + 1] << 8 | fb.px[i + 2];
        if (key_on != 0 && colour == key) {
            std::copy(&video_rgb[i], &video_rgb[i] + 3, &screen.px[i]);
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // For example, alpha 128 with graphics at 255 over video at 0 gives 255*128/255 = 128.
            screen.px[i + k] = static_cast<uint8_t>((fb.px[i + k] * alpha + video_rgb[i + k] * (255 - alpha)) / 255);
        }
    }
    if (!WritePng(png, screen)) {
        std::fprintf(stderr, "kavri_sim: cannot write %s\n", png.c_str());
        return 1;
    }
    return 0;
}
