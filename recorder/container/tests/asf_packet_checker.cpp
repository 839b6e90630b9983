/*
 * Parses an ASF file held in a byte buffer and checks it against structural and packing rules,
 * mostly recording error strings and carrying on rather than stopping at the first problem.
 * CheckAsf walks the header object and its children, then the data object, cutting its body into
 * fixed-size packets that CheckPacket parses into CheckedPacket records, and then an optional
 * simple index. Reassemble takes the resulting CheckedFile and the same buffer and joins payload
 * pieces back into whole media objects per stream. Reader is the shared little-endian cursor: a
 * read past the end returns 0 and sets overrun instead of failing.
 */
#include "asf_packet_checker.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace asftest {
namespace {

// Pairs a name with the 16 GUID bytes in the order they appear in the file, so GuidName can match
// them with a plain memcmp.
struct KnownGuid {
    const char* name;
    uint8_t b[16];
};

// Stored byte order of the object GUIDs, spelled out here rather than taken from the library.
const KnownGuid kGuids[] = {
    {"header", {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}},
    {"file_properties", {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},
    {"header_extension", {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},
    {"stream_properties", {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},
    {"codec_list", {0x40, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},
    {"data", {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}},
    {"simple_index", {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}},
    {"metadata", {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA}},
    {"ext_stream_properties", {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43, 0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}},
};

// A linear scan over kGuids that reads 16 bytes at p, so the caller must make sure 16 bytes are
// available there.
std::string GuidName(const uint8_t* p) {
    for (const auto& g : kGuids)
        if (std::memcmp(p, g.b, 16) == 0) return g.name;
    // Unmatched GUIDs are not an error here; callers compare the returned name against the one
    // they expect.
    return "unknown";
}

// Holds a reference to the buffer, so the buffer must outlive the Reader.
struct Reader {
    const std::vector<uint8_t>& f;
    size_t pos;
    bool overrun = false;
    // Tests pos <= size first so the subtraction cannot wrap when callers have pushed pos past the
    // end by adding to it directly.
    bool Has(size_t n) const { return pos <= f.size() && f.size() - pos >= n; }
    uint64_t Get(int bytes) {
        if (!Has(size_t(bytes))) {
            overrun = true;
            // Jumping to the end makes every later read fail as well, so the reads after an
            // overrun return 0 and do not pick up misaligned data.
            pos = f.size();
            return 0;
        }
        uint64_t v = 0;
        // Assembles the value little-endian; the bytes 0x01, 0x02 read as 0x0201.
        for (int i = 0; i < bytes; ++i) v |= uint64_t(f[pos + size_t(i)]) << (8 * i);
        pos += size_t(bytes);
        return v;
    }
    void Skip(size_t n) {
        if (!Has(n)) overrun = true;
        // Clamps to the end of the buffer instead of moving past it.
        pos = Has(n) ? pos + n : f.size();
    }
    // A field whose width is given by a two-bit length type: 0 absent, 1 BYTE, 2 WORD, 3 DWORD.
    uint32_t Typed(int lengthType) {
        // Only the low two bits are used, so callers can pass a flags byte shifted so that the
        // wanted field sits lowest; for example, type 2 reads a WORD.
        static const int widths[4] = {0, 1, 2, 4};
        return uint32_t(Get(widths[lengthType & 3]));
    }
};

template <typename T>
std::string Str(const char* what, T v) {
    std::ostringstream s;
    s << what << v;
    return s.str();
}

// Parses one packet of packetSize bytes at start; k numbers it in error messages. The packet is
// appended to cf.packets even when errors were found.
void CheckPacket(const std::vector<uint8_t>& f, size_t start, uint32_t packetSize, CheckedFile& cf, size_t k) {
    Reader r{f, start};
    CheckedPacket p{};
    p.pos = start;
    auto err = [&](const std::string& e) { cf.errors.push_back("packet " + std::to_string(k) + ": " + e); };
    // Error-correction flags: bit 0x80 means the data is present, and the low four bits give how
    // many bytes of it to read past.
    uint8_t ecf = uint8_t(r.Get(1));
    if (ecf & 0x80) {
        if (ecf & 0x10) err("opaque data flag");
        if ((ecf & 0x60) != 0) err("error correction length type not 0");
        r.Get(ecf & 0x0F);
    } else {
        err("no error correction data");
    }
    // Bit 0 marks multiple payloads; bits 1-2, 3-4 and 5-6 give the length types of the sequence,
    // padding length and packet length fields.
    p.lengthTypeFlags = uint8_t(r.Get(1));
    // Bits 0-1, 2-3 and 4-5 give the widths of the replicated data length, offset and media object
    // number; the stream byte is always read as one byte.
    uint8_t prop = uint8_t(r.Get(1));
    const bool multi = p.lengthTypeFlags & 1;
    uint32_t packetLength = r.Typed(p.lengthTypeFlags >> 5);
    r.Typed(p.lengthTypeFlags >> 1);  // sequence
    p.paddingLength = r.Typed(p.lengthTypeFlags >> 3);
    // A length of 0 means the field was absent, and that is accepted.
    if (packetLength != 0 && packetLength != packetSize) err("explicit packet length differs");
    p.sendTime = uint32_t(r.Get(4));
    p.duration = uint16_t(r.Get(2));
    uint8_t payloadFlags = 0;
    uint32_t count = 1;
    if (multi) {
        payloadFlags = uint8_t(r.Get(1));
        // The low six bits hold the payload count; the top two bits give the width of each
        // payload's length field, read further down.
        count = payloadFlags & 0x3F;
        p.payloadCountField = count;
        if (count == 0) err("multiple payloads with a count of 0");
    }
    const size_t end = start + packetSize;
    // Payloads must end exactly at dataEnd; the bytes from there to end are padding.
    const size_t dataEnd = end - p.paddingLength;
    if (p.paddingLength > packetSize) err("padding longer than the packet");
    for (uint32_t i = 0; i < count && !r.overrun; ++i) {
        CheckedPayload pl{};
        pl.streamByte = uint8_t(r.Get(1));
        pl.mediaObjectNumber = r.Typed(prop >> 4);
        pl.offset = r.Typed(prop >> 2);
        uint32_t repLen = r.Typed(prop);
        // The first 8 replicated bytes hold the object size and the presentation time; any further
        // replicated bytes are stepped over.
        if (repLen >= 8) {
            pl.objectSize = uint32_t(r.Get(4));
            pl.pts = uint32_t(r.Get(4));
            // pos is moved directly rather than through Skip, so it can pass the end; Has still
            // copes with that.
            r.pos += repLen - 8;
        } else {
            err("replicated data shorter than 8");
            r.pos += repLen;
        }
        if (multi) {
            pl.length = r.Typed(payloadFlags >> 6);
        } else {
            // A single payload takes the rest of the data area; with dataEnd 1000 and pos 30 its
            // length is 970.
            pl.length = r.pos <= dataEnd ? uint32_t(dataEnd - r.pos) : 0;
        }
        pl.dataPos = r.pos;
        if (pl.length == 0) err("payload of length 0");
        // Stopping here keeps only the payloads before the one that overflowed.
        if (r.pos + pl.length > dataEnd) {
            err("payload runs past the packet's data");
            break;
        }
        r.pos += pl.length;
        p.payloads.push_back(pl);
    }
    // The printed difference is the number of bytes between where the payloads stopped and where
    // the padding begins.
    if (!r.overrun && r.pos != dataEnd) err(Str("payloads end short of the padding by ", long(dataEnd) - long(r.pos)));
    // Also bounded by the buffer size, because the last packet may be cut short.
    for (size_t i = dataEnd; i < end && i < f.size(); ++i)
        if (f[i] != 0) {
            err("non-zero padding byte");
            break;
        }
    // The writer's packing rules.
    const uint32_t freeBytes = p.paddingLength + ((p.lengthTypeFlags >> 3 & 3) == 1 ? 1 : (p.lengthTypeFlags >> 3 & 3) == 2 ? 2 : 0);
    if (freeBytes == 1) err("packet ends with exactly one free byte");
    // BYTE padding of 255 already gives 256 free bytes and is reported here.
    if ((p.lengthTypeFlags >> 3 & 3) == 1 && freeBytes > 255) err("BYTE padding length for 256+ free bytes");
    if ((p.lengthTypeFlags >> 3 & 3) == 2 && freeBytes < 256) err("WORD padding length for fewer than 256 free bytes");
    if (!p.payloads.empty()) {
        // Send time must equal the smallest presentation time, and duration the 16-bit span; with
        // times 1000, 1040 and 1020 these are 1000 and 40.
        uint32_t lo = p.payloads[0].pts, hi = p.payloads[0].pts;
        for (const auto& pl : p.payloads) {
            lo = std::min(lo, pl.pts);
            hi = std::max(hi, pl.pts);
        }
        if (p.sendTime != lo) err("send time is not the smallest presentation time");
        if (p.duration != uint16_t(hi - lo)) err("duration is not the span of presentation times");
    }
    cf.packets.push_back(std::move(p));
}

}  // namespace

// With expectClosed false, the packet count comes from the bytes present; 10000 bytes after
// packetStart with P 3200 gives 3 packets. With expectClosed true, it comes from the header, and
// the size and count fields are cross-checked.
CheckedFile CheckAsf(const std::vector<uint8_t>& f, bool expectClosed) {
    CheckedFile cf;
    Reader r{f, 0};
    // 30 bytes: GUID, 8-byte size, 4-byte child count and two reserved bytes.
    if (f.size() < 30 || GuidName(f.data()) != "header") {
        cf.errors.push_back("no header object at offset 0");
        return cf;
    }
    r.pos = 16;
    cf.headerSize = r.Get(8);
    cf.headerObjectCount = uint32_t(r.Get(4));
    if (r.Get(1) != 1 || r.Get(1) != 2) cf.errors.push_back("header reserved bytes");
    size_t pos = 30;
    // Walks the children while a 24-byte object header still fits inside both the declared header
    // size and the buffer.
    while (pos + 24 <= cf.headerSize && pos + 24 <= f.size()) {
        CheckedObject o{GuidName(&f[pos]), pos, 0};
        Reader s{f, pos + 16};
        o.size = s.Get(8);
        cf.headerChildren.push_back(o);
        // Returning here also prevents a size of 0 from leaving pos in place forever.
        if (o.size < 24) {
            cf.errors.push_back("header child smaller than 24 bytes");
            return cf;
        }
        if (o.name == "file_properties") {
            // Skips the 24-byte object header and 16 more bytes to reach the fixed fields.
            Reader q{f, pos + 40};
            cf.fileSize = q.Get(8);
            cf.creationDate = q.Get(8);
            cf.packetsCount = q.Get(8);
            cf.playDuration = q.Get(8);
            cf.sendDuration = q.Get(8);
            cf.preroll = q.Get(8);
            cf.flags = uint32_t(q.Get(4));
            cf.minPacketSize = uint32_t(q.Get(4));
            cf.maxPacketSize = uint32_t(q.Get(4));
            cf.maxBitrate = uint32_t(q.Get(4));
        } else if (o.name == "header_extension") {
            // The 4-byte data size sits at offset 42 and the children begin at 46, so the object's
            // size must be 46 plus that data size.
            Reader q{f, pos + 42};
            uint64_t dataSize = q.Get(4);
            if (dataSize + 46 != o.size) cf.errors.push_back("header extension data size");
            size_t inner = pos + 46;
            while (inner + 24 <= pos + o.size) {
                Reader h{f, inner + 16};
                uint64_t isz = h.Get(8);
                if (isz < 24) {
                    cf.errors.push_back("extension child smaller than 24 bytes");
                    break;
                }
                if (GuidName(&f[inner]) == "ext_stream_properties") {
                    // Start and end times follow the child's header, and the stream number is read
                    // at offset 72; the results are stored per stream.
                    Reader e{f, inner + 24};
                    uint64_t start = e.Get(8), endt = e.Get(8);
                    Reader n{f, inner + 72};
                    int stream = int(n.Get(2));
                    cf.espStart[stream] = start;
                    cf.espEnd[stream] = endt;
                }
                inner += size_t(isz);
            }
            // A child size that overshoots leaves inner past the end and is reported here.
            if (inner != pos + o.size) cf.errors.push_back("extension children do not fill the extension");
        }
        pos += size_t(o.size);
    }
    if (pos != cf.headerSize) cf.errors.push_back("header children do not add up to the header size");
    if (cf.headerChildren.size() != cf.headerObjectCount) cf.errors.push_back("header object count");
    if (cf.headerChildren.empty() || cf.headerChildren[0].name != "file_properties")
        cf.errors.push_back("file properties is not the first child");

    // Data object
    if (f.size() < pos + 50 || GuidName(&f[pos]) != "data") {
        cf.errors.push_back("no data object after the header");
        return cf;
    }
    cf.dataPos = pos;
    Reader d{f, pos + 16};
    cf.dataSize = d.Get(8);
    d.Skip(16);
    cf.totalPackets = d.Get(8);
    if (d.Get(2) != 0x0101) cf.errors.push_back("data object reserved word");
    const uint32_t P = cf.maxPacketSize;
    // Splitting into packets needs one fixed, nonzero size, so nothing further can be checked
    // without it.
    if (P == 0 || cf.minPacketSize != P) {
        cf.errors.push_back("packet size");
        return cf;
    }
    size_t packetStart = pos + 50;
    uint64_t packets = expectClosed ? cf.totalPackets : (f.size() - packetStart) / P;
    // With P 3200 and 100 packets the data size must be 320050.
    if (expectClosed && cf.dataSize != 50 + uint64_t(P) * cf.totalPackets) cf.errors.push_back("data object size");
    if (expectClosed && cf.packetsCount != cf.totalPackets) cf.errors.push_back("packet counts differ");
    for (uint64_t k = 0; k < packets; ++k) {
        if (packetStart + P > f.size()) {
            cf.errors.push_back("file ends inside a packet");
            return cf;
        }
        CheckPacket(f, packetStart, P, cf, size_t(k));
        packetStart += P;
    }
    // Simple index
    if (packetStart < f.size()) {
        // Any bytes left after the packets must be a simple index with its 56-byte header: the
        // object header, 16 skipped bytes, an interval, a maximum packet count and an entry count.
        if (f.size() - packetStart < 56 || GuidName(&f[packetStart]) != "simple_index") {
            cf.errors.push_back("unexpected bytes after the packets");
            return cf;
        }
        cf.hasIndex = true;
        Reader x{f, packetStart + 16};
        cf.indexSize = x.Get(8);
        x.Skip(16);
        cf.indexInterval = x.Get(8);
        cf.indexMaxPacketCount = uint32_t(x.Get(4));
        uint32_t n = uint32_t(x.Get(4));
        // Entries are 6 bytes each; the loop stops when the bytes run out, and the count is
        // compared afterwards.
        for (uint32_t i = 0; i < n && x.Has(6); ++i) {
            CheckedIndexEntry e;
            e.packetNumber = uint32_t(x.Get(4));
            e.packetCount = uint16_t(x.Get(2));
            cf.index.push_back(e);
        }
        // With 10 entries the index size must be 116.
        if (cf.index.size() != n || cf.indexSize != 56 + 6ull * n) cf.errors.push_back("index size");
        if (x.pos != f.size()) cf.errors.push_back("bytes after the index");
    }
    if (expectClosed && cf.fileSize != f.size()) cf.errors.push_back("file size field");
    return cf;
}

// Groups payloads by stream (low seven bits of the stream byte; the top bit is the key flag). An
// offset of 0 starts a new object, and each later piece must start at the byte count gathered so
// far, with the same pts and key flag. errors is dereferenced whenever a problem is reported.
std::map<int, std::vector<ReassembledObject>> Reassemble(const std::vector<uint8_t>& f, const CheckedFile& cf,
                                                         std::vector<std::string>* errors) {
    std::map<int, std::vector<ReassembledObject>> out;
    // Next media object number per stream, wrapping 255 to 0; it is set only once an object
    // completes, so a stream's first object is not checked.
    std::map<int, uint32_t> expectedMon;
    std::map<int, bool> open;  // an object of this stream is partly assembled
    for (size_t k = 0; k < cf.packets.size(); ++k) {
        for (const auto& pl : cf.packets[k].payloads) {
            int stream = pl.streamByte & 0x7F;
            bool key = pl.streamByte & 0x80;
            auto& objs = out[stream];
            if (pl.offset == 0) {
                // The unfinished object stays in the output as it is, and the new one starts after
                // it.
                if (open[stream]) errors->push_back("stream " + std::to_string(stream) + ": object cut short");
                if (expectedMon.count(stream) && pl.mediaObjectNumber != expectedMon[stream])
                    errors->push_back("stream " + std::to_string(stream) + ": media object number");
                objs.push_back(ReassembledObject{pl.pts, key, {}});
            } else if (!open[stream] || objs.empty() || objs.back().bytes.size() != pl.offset ||
                       objs.back().pts != pl.pts || objs.back().key != key) {
                // A piece that does not fit is dropped without being appended.
                errors->push_back("stream " + std::to_string(stream) + ": piece does not continue its object");
                continue;
            }
            auto& o = objs.back();
            // Copies bytes using the positions recorded by CheckAsf, so f must be the same buffer
            // that produced cf.
            o.bytes.insert(o.bytes.end(), f.begin() + long(pl.dataPos), f.begin() + long(pl.dataPos + pl.length));
            if (o.bytes.size() > pl.objectSize) errors->push_back("pieces exceed the object size");
            // With an object size of 5000, the object stays open after a 3000-byte piece and
            // closes after a further 2000-byte piece.
            open[stream] = o.bytes.size() < pl.objectSize;
            if (!open[stream]) expectedMon[stream] = (pl.mediaObjectNumber + 1) & 0xFF;
        }
    }
    // Any stream still open after the last packet ends with an incomplete object.
    for (const auto& [stream, isOpen] : open)
        if (isOpen) errors->push_back("stream " + std::to_string(stream) + ": last object incomplete");
    return out;
}

}  // namespace asftest
