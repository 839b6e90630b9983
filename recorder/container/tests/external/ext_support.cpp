/*
 * Test support for checking recordings: an MD5 digest, a whole-file reader, an allocation counter
 * wired into the writer's malloc and free callbacks, an Annex B access-unit splitter, and a feeder
 * that hands out video, audio and telemetry media objects in time order. Md5 buffers input into
 * 64-byte blocks and runs each full block through Block; HexDigest pads and must come last.
 * SplitAccessUnits yields the AccessUnit list that RecordingFeeder cycles through. The feeder
 * keeps a position per stream and reuses one text buffer and one scratch buffer, so an object's
 * data lasts only until the next call to Next.
 */
#include "ext_support.h"

#include "recording_profile.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace asfext {

// ---- MD5 ---------------------------------------------------------------------------------

namespace {

// The 64 per-step additive constants of MD5, indexed by the step number 0..63 in Block.
constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Per-step left-rotation amounts, four values repeated in each of the four rounds. All lie between
// 4 and 23, so Rotl never shifts by 32.
constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

// The standard MD5 starting state; bytes_ and fill_ start at 0 from their member initialisers.
Md5::Md5() : a_(0x67452301), b_(0xefcdab89), c_(0x98badcfe), d_(0x10325476) {}

void Md5::Block(const uint8_t* p) {
    uint32_t m[16];
    // MD5 reads each 4-byte group of the block as a little-endian word, whatever the host byte
    // order.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = a_, b = b_, c = c_, d = d_;
    // Steps 0-15, 16-31, 32-47 and 48-63 use the four round functions. g picks the message word,
    // for example step 17 gives (5*17+1)&15 = 6.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Rotates the working registers: the new b is the only freshly computed value, and the
        // others shift down by one place.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
        a = tmp;
    }
    // Adds the block's result to the running state, which chains every block to all earlier ones.
    a_ += a;
    b_ += b;
    c_ += c;
    d_ += d;
}

// Counts every byte passed in, including the padding that HexDigest feeds through here.
void Md5::Update(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes_ += len;
    // Tops up a partly filled buffer first. If the input does not complete the 64 bytes, it simply
    // waits for the next call.
    if (fill_) {
        size_t n = std::min(len, sizeof buf_ - fill_);
        std::memcpy(buf_ + fill_, p, n);
        fill_ += n;
        p += n;
        len -= n;
        if (fill_ < sizeof buf_) return;
        Block(buf_);
        fill_ = 0;
    }
    // Hashes whole blocks straight from the caller's memory, then keeps the 0-63 byte remainder
    // for later.
    for (; len >= 64; p += 64, len -= 64) Block(p);
    std::memcpy(buf_, p, len);
    fill_ = len;
}

std::string Md5::HexDigest() {
    // The bit length is taken before padding, because the padding's own Update calls also raise
    // bytes_.
    uint64_t bits = bytes_ * 8;
    static const uint8_t kPad[64] = {0x80};
    // Pads to 56 bytes mod 64, leaving room for the 8-byte length. fill_ 10 takes 46 pad bytes,
    // giving one final block. fill_ 60 takes 60, giving 120 and then two blocks. kPad is 0x80
    // followed by zeros.
    size_t padLen = fill_ < 56 ? 56 - fill_ : 120 - fill_;
    Update(kPad, padLen);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
    Update(len, 8);
    const uint32_t words[4] = {a_, b_, c_, d_};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The digest is each state word's bytes from low to high, each byte as two lowercase hex
    // digits: 32 characters in all.
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) {
            uint8_t byte = uint8_t(w >> (8 * i));
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    return out;
}

std::string Md5Hex(const void* data, size_t len) {
    Md5 m;
    m.Update(data, len);
    return m.HexDigest();
}

// ---- files ---------------------------------------------------------------------------------

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
    // When the open fails, out is returned untouched; it is cleared only after a successful open.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    // Size the buffer once: growing it step by step costs more than the reading.
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t size = ftello(f);
        if (size > 0) out.reserve(size_t(size));
        fseeko(f, 0, SEEK_SET);
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// One counter for the whole process, created on first use and shared by CountingMalloc,
// CountingFree and any reader.
AllocCounter& MuxAlloc() {
    static AllocCounter counter;
    return counter;
}

// Each block carries its size in front of it so that the release can be counted.
void CountingMalloc(void** pp, size_t size, ASF_MUX_MALLOC_REASON) {
    AllocCounter& a = MuxAlloc();
    a.calls++;
    // 16 extra bytes in front hold the requested size and keep the returned pointer at malloc's
    // own 16-byte step.
    auto* raw = static_cast<unsigned char*>(std::malloc(size + 16));
    // A failed allocation still counts as a call but changes none of the live or peak figures.
    if (!raw) {
        *pp = nullptr;
        return;
    }
    std::memcpy(raw, &size, sizeof size);
    a.liveBytes += size;
    a.liveBlocks++;
    if (a.liveBytes > a.peakBytes) a.peakBytes = a.liveBytes;
    *pp = raw + 16;
}

void CountingFree(void* p) {
    if (!p) return;
    // Steps back over the 16-byte header written by CountingMalloc; only pointers from
    // CountingMalloc may come here.
    auto* raw = static_cast<unsigned char*>(p) - 16;
    size_t size;
    std::memcpy(&size, raw, sizeof size);
    AllocCounter& a = MuxAlloc();
    a.liveBytes -= size;
    a.liveBlocks--;
    std::free(raw);
}

// ---- H.264 Annex B -------------------------------------------------------------------------

std::vector<AccessUnit> SplitAccessUnits(const uint8_t* es, size_t n) {
    // Start of every NAL unit, counted from its start code (3 or 4 bytes).
    struct Nal {
        size_t start;   // first byte of the start code
        size_t header;  // the NAL header byte
    };
    std::vector<Nal> nals;
    // The bound keeps i+3, the NAL header byte after a 3-byte start code, inside the stream. No
    // start code means no units.
    for (size_t i = 0; i + 3 < n;) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // A zero just before 00 00 01 makes it a 4-byte start code, so the unit boundary moves
            // back one byte.
            size_t start = (i > 0 && es[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<AccessUnit> units;
    bool haveSlice = false;
    for (const Nal& nal : nals) {
        // The low 5 bits are nal_unit_type: 1 non-IDR slice, 5 IDR slice, 6 SEI, 7 SPS, 8 PPS, 9
        // access unit delimiter.
        const uint8_t type = es[nal.header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        bool begins = false;
        // haveSlice limits the SEI, SPS, PPS, prefix and slice cases to NALs that follow a slice
        // in the current unit. Parameter sets ahead of the first slice stay with it.
        if (units.empty()) {
            begins = true;
        } else if (type == 9) {
            begins = true;
        } else if (haveSlice && (type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18))) {
            begins = true;
        } else if (haveSlice && slice && nal.header + 1 < n && (es[nal.header + 1] & 0x80)) {
            begins = true;  // first_mb_in_slice ue(v) == 0 starts with a 1 bit
        }
        if (begins) {
            // Closing the previous unit ends it at this NAL's start code. The first unit starts at
            // 0, which is how leading bytes join it.
            if (!units.empty()) units.back().size = nal.start - units.back().offset;
            units.push_back({units.empty() ? 0 : nal.start, 0, false});
            haveSlice = false;
        }
        if (slice) haveSlice = true;
        if (type == 5) units.back().key = true;
    }
    // The last unit runs to the stream's end.
    if (!units.empty()) units.back().size = n - units.back().offset;
    return units;
}

// ---- the interleaved media objects of a recording ------------------------------------------

RecordingFeeder::RecordingFeeder(const uint8_t* video, const std::vector<AccessUnit>& units, const uint8_t* audio,
                                 size_t audioSize, uint32_t fps, uint32_t repeat)
    : video_(video), units_(units), audio_(audio), audioSize_(audioSize), fps_(fps ? fps : 1) {
    // For example, 30 units played 2 times at 30 fps give 60 frames and a last picture at
    // 59*1000/30 = 1966 ms.
    totalFrames_ = uint64_t(units.size()) * repeat;
    totalAudio_ = uint64_t(audioSize) * repeat;
    lastVideoPts_ = totalFrames_ ? uint32_t((totalFrames_ - 1) * 1000 / fps_) : 0;
}

// Integer division: at 30 fps frame 1 is 33 ms and frame 2 is 66 ms.
uint32_t RecordingFeeder::VideoPts() const { return uint32_t(frame_ * 1000 / fps_); }

uint32_t RecordingFeeder::AudioPts() const {
    static const uint32_t kStep[3] = {0, 33, 66};
    // Audio block i sits at 100*(i/3) plus 0, 33 or 66 ms: indices 0..4 give 0, 33, 66, 100 and
    // 133.
    return uint32_t(audioIndex_ / 3 * 100 + kStep[audioIndex_ % 3]);
}

bool RecordingFeeder::Next(MediaObject& obj) {
    char text[128];
    // The first call always returns the identity text as stream 2 at pts 0 with key 1, before any
    // other stream is looked at.
    if (!identityDone_) {
        identityDone_ = true;
        std::snprintf(text, sizeof text, "$ID1,%08lld,$ID2,%08lld,$ID3,%08lld,$ID4,%08lld", 12345678LL,
                      23456789LL, 34567890LL, 45678901LL);
        text_ = text;
        obj = {2, reinterpret_cast<const uint8_t*>(text_.data()), uint32_t(text_.size()), 0, 1};
        return true;
    }
    // The stream whose next object comes first; ties go to telemetry, then audio.
    int pick = -1;
    uint32_t best = 0;
    if (HaveTelemetry()) {
        pick = 2;
        best = telePts_;
    }
    if (HaveAudio() && (pick < 0 || AudioPts() < best)) {
        pick = 1;
        best = AudioPts();
    }
    if (HaveVideo() && (pick < 0 || VideoPts() < best)) {
        pick = 0;
        best = VideoPts();
    }
    if (pick < 0) return false;

    if (pick == 0) {
        // The modulo replays the access units for each repeat, while frame_ and so the pts keep
        // rising.
        const AccessUnit& au = units_[size_t(frame_ % units_.size())];
        obj = {0, video_ + au.offset, uint32_t(au.size), VideoPts(), uint8_t(au.key ? 1 : 0)};
        ++frame_;
        return true;
    }
    if (pick == 1) {
        static const uint32_t kSize[3] = {132, 132, 136};
        // Sizes cycle 132, 132, 136, which is 400 bytes per 100 ms. The last block is cut to what
        // is left of audioSize times repeat.
        uint64_t size = std::min<uint64_t>(kSize[audioIndex_ % 3], totalAudio_ - audioPos_);
        size_t at = size_t(audioPos_ % audioSize_);
        const uint8_t* p;
        // A block that crosses the end of the input is copied into scratch_. For example, with 300
        // bytes, position 264 and size 136, it takes 36 bytes from the end and 100 from the start.
        if (at + size <= audioSize_) {
            p = audio_ + at;
        } else {
            scratch_.resize(size_t(size));
            for (size_t i = 0; i < size; ++i) scratch_[i] = audio_[(at + i) % audioSize_];
            p = scratch_.data();
        }
        obj = {1, p, uint32_t(size), AudioPts(), 1};
        audioPos_ += size;
        ++audioIndex_;
        return true;
    }
    // Telemetry: a G-sensor text every step, a GPS sentence after it on every whole second.
    const uint32_t t = telePts_;
    // Set by the G-sensor text of a whole second. telePts_ was left unchanged then, so telemetry
    // still wins at that time, and the GPS sentence follows at the same pts before the step
    // advances.
    if (gpsPending_) {
        gpsPending_ = false;
        const uint32_t s = t / 1000;
        std::snprintf(text, sizeof text, "GPRMC,%02u%02u%02u.00,A,3723.%04u,N,12158.%04u,W,%u.%02u,309.62,170524,,,A",
                      s / 3600 % 24, s / 60 % 60, s % 60, (s * 37) % 10000, (s * 53) % 10000, s % 40, s % 100);
        uint8_t sum = 0;
        // The checksum XORs every character of the sentence body, which is later written between
        // '$' and '*'.
        for (const char* c = text; *c; ++c) sum = uint8_t(sum ^ uint8_t(*c));
        char line[160];
        std::snprintf(line, sizeof line, "$%s*%02X\r", text, sum);
        text_ = line;
        obj = {2, reinterpret_cast<const uint8_t*>(text_.data()), uint32_t(text_.size()), t, 0};
        telePts_ += teleStep_;
        return true;
    }
    // k counts telemetry steps and drives the G-sensor values.
    const uint32_t k = t / teleStep_;
    std::snprintf(text, sizeof text, "$GX,%02X,$GY,%02X,$GZ,%02X\r\n", (k * 7) & 0xFF, (0x100 - k * 3) & 0xFF, 0x10 + k % 5);
    text_ = text;
    obj = {2, reinterpret_cast<const uint8_t*>(text_.data()), uint32_t(text_.size()), t, 1};
    // Pts 0 gets no GPS sentence; every later multiple of 1000 ms gets one, provided the step
    // lands on it.
    if (t > 0 && t % 1000 == 0)
        gpsPending_ = true;
    else
        telePts_ += teleStep_;
    return true;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (uint8_t(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(uint8_t(c)));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void UseStdioCallbacks(ASF_MUX_INIT_STRUCT& init) {
    // The two allocation callbacks are set after UseRecordingStdio, so they win over anything it
    // put in those fields.
    UseRecordingStdio(&init);
    init.pCallbackMalloc = CountingMalloc;
    init.pCallbackFree = CountingFree;
}

}  // namespace asfext
