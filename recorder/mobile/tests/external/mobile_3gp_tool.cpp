// Writes a 3GP/3G2 file with the writer from a raw MPEG-4 Visual stream and generated AMR-NB
// frames, interleaved as the mobile export does it, for the checks against outside readers.
//
//   mobile_3gp_tool --carrier docomo|softbank|au|unknown [--video-only] --m4v IN --frame-ms N
//                   --out FILE --amr-out AMRFILE --samples JSON [--block N]
//
// AMRFILE gets the same AMR frames in the AMR file storage format; JSON lists every sample
// (track, file offset, size, time in ms, sync flag) as written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvo_3gp_mux.h"

namespace {

// Builds a 3GP/3G2 file from a raw MPEG-4 Visual stream and synthetic 12.2 kbit/s AMR-NB frames.
// splitM4v turns the stream into a decoder configuration and one sample per picture, and main
// passes these to the writer with ORVO_3GP_Mux_WriteData, placing after each video frame the audio
// frames that bring audio up to the next frame time. The writer asks for blocks through Get and
// hands them back through Ret, which appends them to g_out in return order. The sample bytes
// arrive before the header, so main cuts g_out after Close and writes the header first. The JSON
// file's positions therefore add the header size to each sample's offset.
std::vector<unsigned char> g_out;
// Size of every block Get hands out, set by --block before the writer is created.
size_t g_block = 16384;

// The allocation reason is ignored, and a null from malloc is passed back unchanged through *p.
void Malloc(void** p, size_t size, ORVO_3GP_MUX_Malloc_Reason) { *p = std::malloc(size); }
void Free(void* p) { std::free(p); }
// Each request gets a fresh block of g_block bytes; a failed malloc is reported as
// ORVO_3GP_FAILURE.
ORVO_3GP_Status Get(ORVO_3GP_Buffer* b) {
    b->begin = static_cast<unsigned char*>(std::malloc(g_block));
    b->size = g_block;
    return b->begin ? ORVO_3GP_OK : ORVO_3GP_FAILURE;
}
// Only the first `used` bytes are kept, so g_out holds exactly what the writer produced, in the
// order its blocks come back.
ORVO_3GP_Status Ret(ORVO_3GP_Buffer* b, size_t used) {
    g_out.insert(g_out.end(), b->begin, b->begin + used);
    std::free(b->begin);
    return ORVO_3GP_OK;
}

// Appends the file to *data in 64 KiB reads until fread yields 0; only a failure to open is
// reported.
bool readFile(const char* path, std::vector<unsigned char>* data) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Writes a and then b into one file. The fclose result is included so that a failure while
// flushing buffered bytes also returns false.
bool writeFile(const std::string& path, const std::vector<unsigned char>& a, const std::vector<unsigned char>& b = {}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(a.data(), 1, a.size(), f) == a.size() && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// One video sample, the picture's bytes plus any group header that precedes it; key is set for
// intra-coded pictures.
struct Frame {
    std::vector<unsigned char> bytes;
    bool key;
};

// Splits a raw MPEG-4 Visual stream: the headers before the first group or picture are the
// decoder configuration; each picture (with a group header before it) is one sample.
bool splitM4v(const std::vector<unsigned char>& d, std::vector<unsigned char>* config, std::vector<Frame>* frames) {
    // Records the position of every 00 00 01 prefix that has at least one byte after it, so d[c +
    // 3] can always be read below.
    std::vector<size_t> codes;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) codes.push_back(i);
    // If there is no group (B3) or picture (B6) start code, the whole stream becomes configuration
    // and no frames are produced, so the function returns false.
    size_t start = d.size();
    for (size_t c : codes)
        if (d[c + 3] == 0xB3 || d[c + 3] == 0xB6) {
            start = c;
            break;
        }
    config->assign(d.begin(), d.begin() + long(start));
    // frameStart moves only when a picture ends. A group header between two pictures therefore
    // opens the next sample. Example: with codes B0@0, B3@20, B6@27 and B6@100, the config is
    // bytes 0..19, frame 1 is 20..99 and frame 2 is 100 to the end.
    size_t frameStart = start;
    for (size_t k = 0; k < codes.size(); ++k) {
        size_t c = codes[k];
        if (c < start || d[c + 3] != 0xB6) continue;
        // A picture ends at the next start code of any kind, or at the end of the stream.
        size_t end = k + 1 < codes.size() ? codes[k + 1] : d.size();
        Frame f;
        f.bytes.assign(d.begin() + long(frameStart), d.begin() + long(end));
        // The top two bits of the byte after B6 are the VOP coding type, and 0 means intra. The
        // bounds check treats a picture cut off after its start code as non-key.
        f.key = c + 4 < d.size() && (d[c + 4] >> 6) == 0;
        frames->push_back(f);
        frameStart = end;
    }
    return !frames->empty();
}

}  // namespace

int main(int argc, char** argv) {
    // When an option is absent, the carrier defaults to DoCoMo and the frame spacing to 66 ms.
    std::string carrier = "docomo", m4v, out, amrOut, samplesOut;
    bool videoOnly = false;
    unsigned frameMs = 66;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument. If the option is the last argument, it yields an empty
        // string, so for example a trailing --frame-ms gives atoi("") and a spacing of 0.
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--carrier") carrier = next();
        else if (a == "--video-only") videoOnly = true;
        else if (a == "--m4v") m4v = next();
        else if (a == "--frame-ms") frameMs = unsigned(std::atoi(next().c_str()));
        else if (a == "--out") out = next();
        else if (a == "--amr-out") amrOut = next();
        else if (a == "--samples") samplesOut = next();
        else if (a == "--block") g_block = size_t(std::atol(next().c_str()));
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // Any carrier text other than softbank, au or unknown, including a mistyped one, selects
    // DoCoMo.
    Operator3GPP op = carrier == "softbank" ? opSoftbank : carrier == "au" ? opAU : carrier == "unknown" ? opUnknown : opDocomo;
    std::vector<unsigned char> stream, config;
    std::vector<Frame> frames;
    // 104 bytes is the largest decoder configuration the writer accepts; the Create test refuses
    // 105 and accepts 104.
    if (!readFile(m4v.c_str(), &stream) || !splitM4v(stream, &config, &frames) || config.size() > 104) {
        std::fprintf(stderr, "cannot use the stream %s\n", m4v.c_str());
        return 1;
    }

    // The audio entry is filled even with --video-only, where Create is told there is only one
    // track.
    ORVO_3GP_MUX_Media_Info info[2] = {};
    info[0].m_TrackType = ORVO_3GP_MUX_MPEG4;
    info[0].m_AvgBitrate = info[0].m_MaxBitrate = 256000;
    info[0].m_Width = 320;
    info[0].m_Height = 240;
    // Byte 4 follows the 00 00 01 B0 visual object sequence code and carries profile and level in
    // its high and low nibbles, so 0xF5 gives profile 15 and level 5. A configuration that is too
    // short falls back to profile 0, level 1.
    info[0].m_Profile = config.size() > 4 ? config[4] >> 4 : 0;
    info[0].m_Level = config.size() > 4 ? config[4] & 0x0F : 1;
    info[0].ESDS_Len = int(config.size());
    std::memcpy(info[0].pESDS, config.data(), config.size());
    // The writer's tests show this value both as the chunk size limit for video and as the esds
    // buffer size on the DoCoMo layout.
    info[0].m_maxChunkSize = 20000;
    info[1].m_TrackType = ORVO_3GP_MUX_AMR;
    info[1].m_SampleRate = 8000;
    info[1].m_BitsPerSample = 16;
    info[1].m_Channels = 1;
    info[1].m_maxChunkSize = 5000;
    // The track count is 1 for --video-only and 2 otherwise; the carrier is chosen by op.
    ORVO_3GP_MUX_Init_struct init = {Malloc, Free, Get, Ret, videoOnly ? 1u : 2u, op, nullptr};
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, info);
    if (!h) {
        std::fprintf(stderr, "Create failed\n");
        return 1;
    }

    struct Rec {
        int track;
        size_t offset, size;
        unsigned ms;
        bool key;
    };
    std::vector<Rec> recs;
    // The AMR storage format begins with the "#!AMR\n" magic, followed by the frames in order.
    std::vector<unsigned char> amr = {'#', '!', 'A', 'M', 'R', '\n'};
    // Running count of sample bytes given to the writer. It matches each sample's position in the
    // sample stream, before the header is placed in front.
    size_t offset = 0;
    unsigned audioMs = 0;
    // A fixed seed makes the audio bytes, and so the output files, the same on every run.
    uint32_t seed = 2024;
    // A key sample is passed with flag 0 and any other sample with 1. Any writer failure ends the
    // process at once without closing the writer.
    auto put = [&](int track, std::vector<unsigned char>& b, bool key, unsigned ms) {
        if (ORVO_3GP_Mux_WriteData(h, track, b.data(), int(b.size()), key ? 0 : 1, ms) != ORVO_3GP_OK) {
            std::fprintf(stderr, "WriteData failed\n");
            std::exit(1);
        }
        recs.push_back({track, offset, b.size(), ms, key});
        offset += b.size();
    };
    for (size_t k = 0; k < frames.size(); ++k) {
        // Video times are multiples of the spacing; with 66 ms they run 0, 66, 132, and so on.
        unsigned ms = unsigned(k) * frameMs;
        put(0, frames[k].bytes, frames[k].key, ms);
        // Audio is emitted while a whole 20 ms frame fits before the next video frame. With 66 ms,
        // frame 0 is followed by audio at 0, 20 and 40 (60+20 > 66), and frame 1 by audio at 60,
        // 80 and 100 (120+20 > 132).
        while (!videoOnly && audioMs + 20 <= ms + frameMs) {
            std::vector<unsigned char> a(32);
            a[0] = 0x3C;  // 12.2 kbit/s, good frame
            for (size_t i = 1; i < 32; ++i) {
                // A linear congruential step; the byte is taken from bits 16..23 because the low
                // bits of such a generator repeat after short periods.
                seed = seed * 1103515245u + 12345u;
                a[i] = (unsigned char)(seed >> 16);
            }
            a[31] &= 0xF0;  // the 244 speech bits end 4 bits into the last byte
            amr.insert(amr.end(), a.begin(), a.end());
            // Every audio frame is written as a sync sample.
            put(1, a, true, audioMs);
            audioMs += 20;
        }
    }
    unsigned int headerSize = 0;
    // Finish reports the header size. The header bytes themselves come out only in Close, so the
    // size of g_out at this point is the sample byte count.
    if (ORVO_3GP_Mux_Finish(h, &headerSize) != ORVO_3GP_OK) return 1;
    size_t sampleBytes = g_out.size();
    // Close must add exactly headerSize bytes; otherwise the cut below would be wrong.
    if (ORVO_3GP_Mux_Close(h) != ORVO_3GP_OK || g_out.size() != sampleBytes + headerSize) return 1;
    // The writer computes its chunk offsets for a file with the header in front of the samples, so
    // the two parts are swapped into that order here.
    std::vector<unsigned char> header(g_out.begin() + long(sampleBytes), g_out.end());
    std::vector<unsigned char> samples(g_out.begin(), g_out.begin() + long(sampleBytes));
    if (!writeFile(out, header, samples)) return 1;
    if (!amrOut.empty() && !writeFile(amrOut, amr)) return 1;
    if (!samplesOut.empty()) {
        FILE* f = std::fopen(samplesOut.c_str(), "w");
        if (!f) return 1;
        std::fprintf(f, "{\"header_size\": %u, \"samples\": [\n", headerSize);
        for (size_t i = 0; i < recs.size(); ++i)
            std::fprintf(f, "%s{\"track\": %d, \"pos\": %zu, \"size\": %zu, \"ms\": %u, \"key\": %s}\n", i ? "," : "",
                         recs[i].track, recs[i].offset + headerSize, recs[i].size, recs[i].ms, recs[i].key ? "true" : "false");
        std::fprintf(f, "]}\n");
        std::fclose(f);
    }
    return 0;
}
