#include "box_walker.h"

#include <cstring>

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

struct Walker {
    const std::vector<uint8_t>& f;
    FileView& v;
    bool is3g2 = false;

    bool fail(const std::string& e) {
        if (v.error.empty()) v.error = e;
        return false;
    }
    const uint8_t* at(size_t off) const { return f.data() + off; }

    // Where the children of a box of this type begin (bytes after its start), or 0 for a leaf.
    static uint32_t childStart(const std::string& type) {
        static const char* const plain[] = {"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl"};
        for (const char* p : plain)
            if (type == p) return 8;
        if (type == "dref" || type == "stsd") return 16;
        if (type == "mp4v" || type == "avc1" || type == "s263") return 86;
        if (type == "samr" || type == "mp4a") return 36;
        if (type == "uuid") return 28;
        return 0;
    }

    bool walk(size_t begin, size_t end, int level) {
        size_t pos = begin;
        while (pos < end) {
            if (end - pos < 8) return fail("truncated box header");
            uint32_t size = be32(at(pos));
            std::string type(reinterpret_cast<const char*>(at(pos + 4)), 4);
            if (size < 8) return fail("box " + type + " smaller than its header");
            if (type == "mdat" && level == 0) {
                v.mdatOffset = pos;
                v.mdatSize = size;
                v.boxes.push_back({level, type, pos, size});
                v.headerSize = pos + 8;
                if (is3g2) {
                    if (f.size() < pos + 24 || be32(at(pos + 8)) != 16 || std::memcmp(at(pos + 12), "wide", 4) != 0)
                        return fail("3G2 mdat does not start with a wide box");
                    v.boxes.push_back({1, "wide", pos + 8, 16});
                    v.headerSize = pos + 24;
                }
                if (pos + size != f.size()) return fail("mdat does not end the file");
                return true;
            }
            if (size > end - pos) return fail("box " + type + " runs past its parent");
            v.boxes.push_back({level, type, pos, size});
            if (!decode(type, pos, size)) return false;
            uint32_t cs = childStart(type);
            if (cs) {
                if (cs > size) return fail("box " + type + " too small for its fields");
                size_t childEnd = pos + size;
                if (type == "uuid") childEnd -= 12;  // the vrsn trailer
                if (!walk(pos + cs, childEnd, level + 1)) return false;
                if (type == "uuid") {
                    if (be32(at(childEnd)) != 12 || std::memcmp(at(childEnd + 4), "vrsn", 4) != 0)
                        return fail("prop box does not end with vrsn");
                    v.boxes.push_back({level + 1, "vrsn", childEnd, 12});
                }
            }
            pos += size;
        }
        if (pos != end) return fail("children do not fill their parent");
        return true;
    }

    TrackView& track() {
        if (v.tracks.empty()) v.tracks.emplace_back();
        return v.tracks.back();
    }

    bool decode(const std::string& type, size_t pos, uint32_t size) {
        const uint8_t* p = at(pos);
        if (type == "ftyp") {
            v.majorBrand.assign(reinterpret_cast<const char*>(p + 8), 4);
            v.minorVersion = be32(p + 12);
            v.brands.assign(reinterpret_cast<const char*>(p + 16), size - 16);
            is3g2 = v.majorBrand == "kddi";
        } else if (type == "Oper") {
            v.oper.assign(reinterpret_cast<const char*>(p + 8), size - 8);
        } else if (type == "mvhd") {
            if (size != 108) return fail("mvhd size");
            v.creation = be32(p + 12);
            v.modification = be32(p + 16);
            v.mvhdScale = be32(p + 20);
            v.mvhdDuration = be32(p + 24);
            v.nextTrackId = be32(p + 104);
        } else if (type == "trak") {
            v.tracks.emplace_back();
        } else if (type == "tkhd") {
            if (size != 92) return fail("tkhd size");
            track().tkhdFlags = be32(p + 8);
            track().trackId = be32(p + 20);
            track().tkhdDuration = be32(p + 28);
            track().volume = be16(p + 44);
            track().width = be32(p + 84);
            track().height = be32(p + 88);
        } else if (type == "elst") {
            track().elstCount = be32(p + 12);
            track().elstDuration = be32(p + 16);
        } else if (type == "mdhd") {
            track().mdhdScale = be32(p + 20);
            track().mdhdDuration = be32(p + 24);
        } else if (type == "hdlr") {
            track().handler.assign(reinterpret_cast<const char*>(p + 16), 4);
        } else if (type == "mp4v" || type == "samr" || type == "avc1" || type == "s263" || type == "mp4a") {
            track().entry = type;
        } else if (type == "esds") {
            track().esdsOffset = pos;
        } else if (type == "stts") {
            uint32_t n = be32(p + 12);
            if (size != 16 + 8ull * n) return fail("stts size");
            for (uint32_t i = 0; i < n; ++i) track().stts.push_back({be32(p + 16 + 8 * i), be32(p + 20 + 8 * i)});
        } else if (type == "stss") {
            uint32_t n = be32(p + 12);
            if (size != 16 + 4ull * n) return fail("stss size");
            track().hasStss = true;
            for (uint32_t i = 0; i < n; ++i) track().stss.push_back(be32(p + 16 + 4 * i));
        } else if (type == "stsc") {
            uint32_t n = be32(p + 12);
            if (size != 16 + 12ull * n) return fail("stsc size");
            for (uint32_t i = 0; i < n; ++i)
                track().stsc.push_back({be32(p + 16 + 12 * i), be32(p + 20 + 12 * i), be32(p + 24 + 12 * i)});
        } else if (type == "stsz") {
            uint32_t n = be32(p + 16);
            if (be32(p + 12) != 0) return fail("stsz constant size");
            if (size != 20 + 4ull * n) return fail("stsz size");
            for (uint32_t i = 0; i < n; ++i) track().stsz.push_back(be32(p + 20 + 4 * i));
        } else if (type == "stco") {
            uint32_t n = be32(p + 12);
            if (size != 16 + 4ull * n) return fail("stco size");
            for (uint32_t i = 0; i < n; ++i) track().stco.push_back(be32(p + 16 + 4 * i));
        }
        return true;
    }
};

}  // namespace

uint32_t ReadU32(const std::vector<uint8_t>& f, size_t off) { return be32(f.data() + off); }

FileView WalkFile(const std::vector<uint8_t>& file) {
    FileView v;
    Walker w{file, v};
    w.walk(0, file.size(), 0);
    if (v.error.empty() && v.mdatOffset == 0) v.error = "no mdat";
    return v;
}

std::vector<std::string> BoxLines(const FileView& v) {
    std::vector<std::string> lines;
    for (const Box& b : v.boxes) lines.push_back(std::to_string(b.level) + ":" + b.type + ":" + std::to_string(b.size));
    return lines;
}

std::vector<uint32_t> SampleOffsets(const TrackView& t) {
    std::vector<uint32_t> offsets;
    size_t sample = 0;
    for (size_t c = 0; c < t.stco.size(); ++c) {
        // The stsc entry that covers chunk c + 1.
        uint32_t perChunk = 0;
        for (const auto& e : t.stsc)
            if (e[0] <= c + 1) perChunk = e[1];
        uint32_t off = t.stco[c];
        for (uint32_t k = 0; k < perChunk && sample < t.stsz.size(); ++k) {
            offsets.push_back(off);
            off += t.stsz[sample++];
        }
    }
    return offsets;
}
