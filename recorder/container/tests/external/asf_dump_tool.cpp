// asf_dump_tool: reads an ASF file through the recorder's reader the way the playback thread
// does (read a chunk, append it to the unparsed bytes, parse unit by unit), reassembles the
// media objects of every stream from their pieces and prints one JSON document: the header
// values the reader kept, the Simple Index, the sequence of results and one entry per media
// object (stream number, size, presentation time, key flag, media object number, MD5), in the
// order in which the objects' first pieces lie in the file.
//
//   asf_dump_tool [--chunk N] FILE
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asf_demux.h"
#include "ext_support.h"

namespace {

void DemuxMalloc(void** pp, size_t size, ASF_DEMUX_MALLOC_REASON) { *pp = std::malloc(size ? size : 1); }
void DemuxFree(void* p) { std::free(p); }

std::string Hex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

std::string Ascii16(const uint8_t* p, size_t bytes) {
    std::string s;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t c = uint16_t(p[i] | p[i + 1] << 8);
        if (c == 0) break;
        s += (c < 0x80) ? char(c) : '?';
    }
    return s;
}

std::string FourCC(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char(v >> (8 * i));
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

struct Pending {
    bool active = false;
    uint32_t size = 0, pts = 0, mon = 0, pieces = 0;
    uint8_t key = 0;
    uint64_t seq = 0;
    std::vector<uint8_t> data;
};

struct Done {
    uint64_t seq;
    unsigned stream;
    uint32_t size, pts, mon, pieces;
    uint8_t key;
    std::string md5;
};

}  // namespace

int main(int argc, char** argv) {
    size_t chunk = 32768;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
            chunk = std::strtoul(argv[++i], nullptr, 10);
        } else if (!path) {
            path = argv[i];
        } else {
            path = nullptr;
            break;
        }
    }
    if (!path || chunk == 0) {
        std::fprintf(stderr, "usage: asf_dump_tool [--chunk N] FILE\n");
        return 2;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "asf_dump_tool: cannot open %s\n", path);
        return 2;
    }
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(DemuxMalloc, DemuxFree);
    if (!ctx) {
        std::fprintf(stderr, "asf_dump_tool: ASF_Demux_Create failed\n");
        return 1;
    }

    std::vector<uint8_t> buf;  // unparsed bytes start at buf[head]
    size_t head = 0;
    uint64_t fileOffset = 0;  // file offset of buf[head]
    uint64_t fileSize = 0;
    bool eof = false;
    std::vector<uint8_t> readBuf(chunk);

    std::vector<int> results;
    std::map<int, uint64_t> counts;
    std::vector<std::string> errors;
    std::vector<std::pair<uint32_t, uint16_t>> indexEntries;
    Pending pending[4];
    std::vector<Done> done;
    uint64_t nextSeq = 0;
    std::string stop = "end";
    std::string stopBytes;

    for (;;) {
        const uint32_t avail = uint32_t(buf.size() - head);
        ASF_DEMUX_STATE st = ASF_DEMUX_STATE_NEED_MORE_DATA;
        uint32_t consumed = 0xFFFFFFFFu;
        if (avail) st = ASF_Demux_Parse(ctx, buf.data() + head, avail, &consumed);
        if (st == ASF_DEMUX_STATE_NEED_MORE_DATA) {
            if (eof) {
                if (avail) stop = "truncated";
                break;
            }
            if (head > 0) {
                buf.erase(buf.begin(), buf.begin() + long(head));
                head = 0;
            }
            size_t n = std::fread(readBuf.data(), 1, readBuf.size(), f);
            if (n == 0) eof = true;
            buf.insert(buf.end(), readBuf.begin(), readBuf.begin() + long(n));
            fileSize += n;
            continue;
        }
        results.push_back(int(st));
        counts[int(st)]++;
        if (st == ASF_DEMUX_STATE_UNKNOWN) {
            // Taken payloads of an unknown stream are the one UNKNOWN the reader moves past.
            stop = "unknown";
            stopBytes = Hex(buf.data() + head, std::min<size_t>(avail, 24));
            break;
        }
        if (consumed == 0 || consumed > avail) {
            errors.push_back("result " + std::to_string(int(st)) + " consumed " + std::to_string(consumed) +
                             " of " + std::to_string(avail) + " bytes at file offset " + std::to_string(fileOffset));
            stop = "bad_consumed";
            break;
        }
        const STRUCT_ASF_PAYLOAD* p = ASF_Demux_PayloadOf(ctx, st);
        if (p) {
            const unsigned s = unsigned(st) - 2;  // stream number 1, 2, 3
            const std::string where = "stream " + std::to_string(s) + " payload at file offset <= " +
                                      std::to_string(fileOffset) + ": ";
            if (p->Info.bStreamNumber != s) errors.push_back(where + "stream byte says " + std::to_string(p->Info.bStreamNumber));
            if (p->dwPayloadSize > 0 &&
                (p->pAddrInUserBuffer < buf.data() + head || p->pAddrInUserBuffer + p->dwPayloadSize > buf.data() + head + consumed))
                errors.push_back(where + "payload data lies outside the bytes the unit took");
            Pending& o = pending[s];
            if (o.active && p->dwOffsetIntoMediaObject == 0) {
                errors.push_back(where + "new object while the previous one holds " + std::to_string(o.data.size()) +
                                 " of " + std::to_string(o.size) + " bytes");
                o.active = false;
            }
            if (!o.active) {
                if (p->dwOffsetIntoMediaObject != 0) {
                    errors.push_back(where + "piece at offset " + std::to_string(p->dwOffsetIntoMediaObject) +
                                     " without the object's start");
                } else {
                    o.active = true;
                    o.size = p->dwFullSizeOfMediaObject;
                    o.pts = p->dwPTS;
                    o.mon = p->dwMediaObjectNumber;
                    o.key = p->Info.bKeyFrameBit;
                    o.pieces = 0;
                    o.seq = nextSeq++;
                    o.data.clear();
                }
            } else {
                if (p->dwOffsetIntoMediaObject != o.data.size())
                    errors.push_back(where + "offset " + std::to_string(p->dwOffsetIntoMediaObject) + ", expected " +
                                     std::to_string(o.data.size()));
                if (p->dwFullSizeOfMediaObject != o.size || p->dwPTS != o.pts || p->dwMediaObjectNumber != o.mon ||
                    p->Info.bKeyFrameBit != o.key)
                    errors.push_back(where + "size, time, object number or key flag differ between pieces");
            }
            if (o.active) {
                o.data.insert(o.data.end(), p->pAddrInUserBuffer, p->pAddrInUserBuffer + p->dwPayloadSize);
                o.pieces++;
                if (o.data.size() >= o.size) {
                    if (o.data.size() > o.size)
                        errors.push_back(where + "object of " + std::to_string(o.size) + " bytes got " +
                                         std::to_string(o.data.size()));
                    done.push_back({o.seq, s, o.size, o.pts, o.mon, o.pieces, o.key,
                                    asfext::Md5Hex(o.data.data(), o.data.size())});
                    o.active = false;
                }
            }
        }
        if (st == ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT_ENTRY)
            indexEntries.emplace_back(ctx->asfSimpleIndexObjectEntry.dwPacketNumber,
                                      ctx->asfSimpleIndexObjectEntry.wPacketCount);
        head += consumed;
        fileOffset += consumed;
    }
    std::fclose(f);
    for (unsigned s = 1; s <= 3; ++s)
        if (pending[s].active)
            errors.push_back("stream " + std::to_string(s) + ": object of " + std::to_string(pending[s].size) +
                             " bytes at " + std::to_string(pending[s].pts) + " ms incomplete at the end (" +
                             std::to_string(pending[s].data.size()) + " bytes)");
    std::sort(done.begin(), done.end(), [](const Done& a, const Done& b) { return a.seq < b.seq; });

    // ---- output ----
    std::string out = "{\n";
    auto kv = [&out](const char* k, const std::string& v, bool last = false) {
        out += std::string("\"") + k + "\": " + v + (last ? "" : ", ");
    };
    auto num = [](uint64_t v) { return std::to_string(v); };
    kv("file", asfext::JsonString(path));
    kv("file_size", num(fileSize));
    kv("chunk", num(chunk));
    kv("stop", asfext::JsonString(stop));
    kv("stop_offset", num(fileOffset));
    kv("stop_bytes", asfext::JsonString(stopBytes));
    kv("unparsed_bytes", num(buf.size() - head));
    out += "\n\"results\": [";
    for (size_t i = 0; i < results.size(); ++i) out += (i ? "," : "") + std::to_string(results[i]);
    out += "],\n\"result_counts\": {";
    bool first = true;
    for (auto& c : counts) {
        out += (first ? "\"" : ", \"") + std::to_string(c.first) + "\": " + num(c.second);
        first = false;
    }
    out += "},\n\"errors\": [";
    for (size_t i = 0; i < errors.size(); ++i) out += (i ? ",\n  " : "") + asfext::JsonString(errors[i]);
    out += "],\n";

    const auto& ho = ctx->asfHeaderObject;
    out += "\"header_object\": {";
    kv("children", num(ho.dwNumberOfHeaderObjects));
    kv("reserved1", num(ho.bReserved1));
    kv("reserved2", num(ho.bReserved2), true);
    out += "},\n";

    const auto& fp = ctx->asfFilePropertiesObject;
    out += "\"file_properties\": {";
    kv("file_id", asfext::JsonString(Hex(fp.FileID.bytes, 16)));
    kv("file_size", num(fp.qwFileSize));
    kv("creation_date", num(fp.qwCreationDate));
    kv("data_packets", num(fp.qwDataPacketsCount));
    kv("play_duration", num(fp.qwPlayDuration));
    kv("send_duration", num(fp.qwSendDuration));
    kv("preroll", num(fp.qwPreroll));
    kv("broadcast", num(fp.Flags.BroadcastFlag));
    kv("seekable", num(fp.Flags.SeekableFlag));
    kv("min_packet_size", num(fp.dwMinimumDataPacketSize));
    kv("max_packet_size", num(fp.dwMaximumDataPacketSize));
    kv("max_bitrate", num(fp.dwMaximumBitrate), true);
    out += "},\n";

    const auto& he = ctx->asfHeaderExtensionObject;
    out += "\"header_extension\": {";
    kv("reserved2", num(he.wReservedField2));
    kv("data_size", num(he.dwHeaderExtensionDataSize), true);
    out += "},\n";

    const auto& v = ctx->asfStreamPropertiesObjectVideo;
    const auto& vt = v.typeSpecificDataVideo;
    out += "\"video\": {";
    kv("stream", num(v.Flags.StreamNumber));
    kv("width", num(vt.dwEncodedImageWidth));
    kv("height", num(vt.dwEncodedImageHeight));
    kv("image_width", num(vt.fd_lImageWidth));
    kv("image_height", num(vt.fd_lImageHeight));
    kv("format_data_size", num(vt.fd_dwFormatDataSize));
    kv("bits_per_pixel", num(vt.fd_wBitsPerPixelCount));
    kv("compression", asfext::JsonString(FourCC(vt.fd_dwCompressionID)));
    kv("image_size", num(vt.fd_dwImageSize), true);
    out += "},\n";

    const auto& a = ctx->asfStreamPropertiesObjectAudio;
    const auto& at = a.typeSpecificDataAudio;
    out += "\"audio\": {";
    kv("stream", num(a.Flags.StreamNumber));
    kv("codec_id", num(at.wCodecID));
    kv("channels", num(at.wNumberOfChannels));
    kv("rate", num(at.dwSamplesPerSecond));
    kv("avg_bytes_per_second", num(at.dwAverageNumberOfBytesPerSecond));
    kv("block_align", num(at.wBlockAlignment));
    kv("bits_per_sample", num(at.wBitsPerSample));
    kv("error_correction", asfext::JsonString(a.pErrorCorrectionData ? Hex(a.pErrorCorrectionData, a.dwErrorCorrectionDataLength) : ""), true);
    out += "},\n";

    const auto& b = ctx->asfStreamPropertiesObjectBinary;
    out += "\"binary\": {";
    kv("stream", num(b.Flags.StreamNumber));
    kv("format_data_size", num(b.typeSpecificDataBinary.dwFormatDataSize), true);
    out += "},\n";

    const auto& cl = ctx->asfCodecListObject;
    out += "\"codecs\": [";
    for (uint32_t i = 0; cl.pCodecEntries && i < cl.dwCodecEntriesCount; ++i) {
        const auto& e = cl.pCodecEntries[i];
        out += i ? ", {" : "{";
        kv("type", num(e.wType));
        kv("name_length", num(e.wCodecNameLength));
        kv("info", asfext::JsonString(e.pCodecInformation ? Hex(e.pCodecInformation, e.wCodecInformationLength) : ""), true);
        out += "}";
    }
    out += "],\n";

    const auto& md = ctx->asfHeaderExtensionMetaDataObject;
    out += "\"metadata\": [";
    for (uint16_t i = 0; md.pDescriptionRecords && i < md.wDescriptionRecordsCount; ++i) {
        const auto& r = md.pDescriptionRecords[i];
        out += i ? ", {" : "{";
        kv("stream", num(r.wStreamNumber));
        kv("name", asfext::JsonString(r.pUniName ? Ascii16(r.pUniName, r.wNameLength) : ""));
        kv("type", num(r.wDataType));
        kv("data", asfext::JsonString(r.pData ? Hex(r.pData, r.dwDataLength) : ""), true);
        out += "}";
    }
    out += "],\n";

    out += "\"esp\": {";
    const STRUCT_ASF_DEMUXER_EXTENDED_STREAM_PROPERTIES_OBJECT* esps[3] = {
        &ctx->asfExtendedStreamPropertiesObjectVideo, &ctx->asfExtendedStreamPropertiesObjectAudio,
        &ctx->asfExtendedStreamPropertiesObjectBinary};
    bool firstEsp = true;
    for (int i = 0; i < 3; ++i) {
        if (!counts.count(ASF_DEMUX_STATE_HEADER_EXTENSION_STREAM_PROPERTIES_OBJECT_VIDEO + i)) continue;
        const auto& e = *esps[i];
        out += (firstEsp ? "\"" : ", \"") + std::to_string(i + 1) + "\": {";
        firstEsp = false;
        kv("stream", num(e.wStreamNumber));
        kv("start_time", num(e.qwStartTime));
        kv("end_time", num(e.qwEndTime));
        kv("data_bitrate", num(e.dwDataBitrate));
        kv("buffer_size", num(e.dwBufferSize));
        kv("alt_data_bitrate", num(e.dwAlternateDataBitrate));
        kv("alt_buffer_size", num(e.dwAlternateBufferSize));
        kv("avg_time_per_frame", num(e.qwAverageTimePerFrame));
        kv("seekable", num(e.Flags.dwSeekableFlag), true);
        out += "}";
    }
    out += "},\n";

    out += "\"data_object\": {";
    kv("file_id", asfext::JsonString(Hex(ctx->asfDataObject.FileID.bytes, 16)));
    kv("total_packets", num(ctx->asfDataObject.qwTotalDataPackets));
    kv("reserved", num(ctx->asfDataObject.wReserved), true);
    out += "},\n";

    const auto& si = ctx->asfSimpleIndexObject;
    out += "\"index\": {";
    kv("present", counts.count(ASF_DEMUX_STATE_SIMPLE_INDEX_OBJECT) ? "true" : "false");
    kv("interval", num(si.qwIndexEntryTimeInterval));
    kv("max_packet_count", num(si.dwMaximumPacketCount));
    kv("count", num(si.dwIndexEntriesCount));
    out += "\"entries\": [";
    for (size_t i = 0; i < indexEntries.size(); ++i)
        out += (i ? "," : "") + std::string("[") + num(indexEntries[i].first) + "," + num(indexEntries[i].second) + "]";
    out += "]},\n\"objects\": [";
    for (size_t i = 0; i < done.size(); ++i) {
        const Done& d = done[i];
        out += i ? ",\n  {" : "\n  {";
        kv("stream", num(d.stream));
        kv("size", num(d.size));
        kv("pts", num(d.pts));
        kv("key", num(d.key));
        kv("mon", num(d.mon));
        kv("pieces", num(d.pieces));
        kv("md5", asfext::JsonString(d.md5), true);
        out += "}";
    }
    out += "\n]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    ASF_Demux_Close(ctx);
    return 0;
}
