// The 3GP writer against the file layout: box order and sizes per carrier, the fields that
// differ between carriers, the sample tables and chunking, the output blocks, and the
// writer's behaviour on failing callbacks and bad input.
#include <gtest/gtest.h>

#include <numeric>

#include "box_walker.h"
#include "mux_test_support.h"

namespace {

// Checks the 3GP writer by running it through the support helpers and parsing the result with
// WalkFile: box tree and fields per carrier, sample tables and chunk splitting, independence from
// block size, refused set-ups, allocation and output callback failures, and the order of calls.
// The support sink collects what the writer returns, sample bytes first and header last. That is
// why several tests rebuild the expected stream as samples followed by the header. Track kinds 3,
// 4 and 5 count as audio here: the reachable entry test expects them to have no stss, while video
// kinds have one.
bool IsAudio(int kind) { return kind == 3 || kind == 4 || kind == 5; }

// One row of the layout table. The row gives the major brand, the compatible brands joined into
// one string, the Oper text, the size of the uuid box holding Oper and vrsn, and whether the file
// gets the 3G2 extras.
struct Layout {
    const char* name;
    Operator3GPP op;
    bool audio;
    const char* major;
    const char* brands;
    const char* oper;
    uint32_t propSize;
    bool is3g2;
};

// Each uuid size is 40 plus the Oper box (8 bytes plus its text). "DocoMo 3GPP" gives 59,
// "SoftBank 3GPP" gives 61, "AU 3GPP2" gives 56, and an empty text leaves 40 with no Oper box.
const Layout kLayouts[] = {
    {"DoCoMo", opDocomo, true, "mmp4", "mmp43gp53gp4", "DocoMo 3GPP", 59, false},
    {"SoftBank", opSoftbank, true, "mmp4", "mmp43gp53gp4", "SoftBank 3GPP", 61, false},
    {"au", opAU, true, "kddi", "kddi3g2a3gp5", "AU 3GPP2", 56, true},
    {"VideoOnly", opDocomo, false, "mmp4", "mmp43gp53gp4", "DocoMo 3GPP", 59, false},
    {"Unknown", opUnknown, true, "mmp4", "mmp43gp53gp4", "", 40, false},
};

// The box tree of the layout table; "*" marks a size that depends on the content.
std::vector<std::string> ExpectedTree(const Layout& l, uint32_t esdsLen) {
    // Each entry reads depth:type:size. ftyp is 28 bytes: an 8-byte header, the major brand, the
    // minor version and three 4-character compatible brands.
    std::vector<std::string> t = {"0:ftyp:28", "0:uuid:" + std::to_string(l.propSize)};
    if (*l.oper) t.push_back("1:Oper:" + std::to_string(8 + std::strlen(l.oper)));
    t.push_back("1:vrsn:12");
    t.push_back("0:moov:*");
    t.push_back("1:mvhd:108");
    for (int track = 0; track < (l.audio ? 2 : 1); ++track) {
        bool v = track == 0;
        std::vector<std::string> trak = {"1:trak:*", "2:tkhd:92", "2:edts:36", "3:elst:28", "2:mdia:*",
                                         "3:mdhd:32", "3:hdlr:33", "3:minf:*", v ? "4:vmhd:20" : "4:smhd:16",
                                         "4:dinf:36", "5:dref:28", "6:url :12", "4:stbl:*", "5:stsd:*"};
        t.insert(t.end(), trak.begin(), trak.end());
        if (v) {
            // The esds box grows with the decoder configuration: 37 fixed bytes plus its length.
            // The mp4v entry adds 86 bytes around it.
            t.push_back("6:mp4v:" + std::to_string(86 + 37 + esdsLen));
            t.push_back("7:esds:" + std::to_string(37 + esdsLen));
        } else {
            t.push_back("6:samr:53");
            t.push_back("7:damr:17");
        }
        t.push_back("5:stts:*");
        if (v) t.push_back("5:stss:*");
        for (const char* b : {"5:stsc:*", "5:stsz:*", "5:stco:*"}) t.push_back(b);
    }
    // 3G2 files get two 8-byte free boxes before mdat and a 16-byte wide box counted inside mdat.
    if (l.is3g2) {
        t.push_back("0:free:8");
        t.push_back("0:free:8");
    }
    t.push_back("0:mdat:*");
    if (l.is3g2) t.push_back("1:wide:16");
    return t;
}

// For each position whose expected size is "*", replaces the actual size with "*", so "3:minf:612"
// becomes "3:minf:*". Types, order and fixed sizes are still compared. Extra actual entries stay
// unmasked, so a different box count still fails the comparison.
std::vector<std::string> Masked(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::vector<std::string> out = got;
    for (size_t i = 0; i < out.size() && i < want.size(); ++i)
        if (want[i].back() == '*') out[i] = out[i].substr(0, out[i].rfind(':') + 1) + "*";
    return out;
}

// Video is always track 0 and audio, when present, track 1.
std::vector<ORVO_3GP_MUX_Media_Info> Infos(bool audio) {
    std::vector<ORVO_3GP_MUX_Media_Info> i = {VideoInfo()};
    if (audio) i.push_back(AudioInfo());
    return i;
}

class CarrierLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(CarrierLayout, FileFollowsTheLayoutTable) {
    const Layout& l = GetParam();
    std::vector<Sample> samples = InterleavedSamples(40, l.audio);
    WriteResult r = WriteFile(l.op, Infos(l.audio), samples);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(S0::liveCount(), 0u);
    EXPECT_FALSE(S0::misuse);
    FileView v = WalkFile(r.file);
    ASSERT_EQ(v.error, "");

    uint32_t L = uint32_t(Mpeg4Config().size());
    std::vector<std::string> want = ExpectedTree(l, L);
    EXPECT_EQ(Masked(BoxLines(v), want), want);

    EXPECT_EQ(v.majorBrand, l.major);
    EXPECT_EQ(v.minorVersion, 1u);
    EXPECT_EQ(v.brands, l.brands);
    EXPECT_EQ(v.oper, l.oper);
    EXPECT_EQ(v.creation, kFixedBoxTime);
    EXPECT_EQ(v.modification, kFixedBoxTime);
    EXPECT_EQ(v.mvhdScale, 90000u);
    EXPECT_EQ(v.nextTrackId, l.audio ? 3u : 2u);
    ASSERT_EQ(v.tracks.size(), l.audio ? 2u : 1u);

    // Header size, first chunk, mdat.
    EXPECT_EQ(v.headerSize, r.headerSize);
    // The first chunk starts right after the header because the header is placed in front of the
    // samples.
    EXPECT_EQ(v.tracks[0].stco.at(0), r.headerSize);
    size_t total = 0;
    for (const Sample& s : samples) total += s.bytes.size();
    // mdat covers its own 8-byte header, all sample bytes and, on 3G2, the 16-byte wide box.
    EXPECT_EQ(v.mdatSize, 8 + total + (l.is3g2 ? 16 : 0));
    // The file is the header plus the sample bytes alone, so the header size already includes
    // mdat's header and the wide box.
    EXPECT_EQ(r.file.size(), r.headerSize + total);

    // Every sample lies where the tables say, with its bytes.
    for (size_t t = 0; t < v.tracks.size(); ++t) {
        // Per-sample positions derived from the chunk tables. Each one must hold that sample's
        // exact bytes, in the order the samples were written.
        std::vector<uint32_t> offsets = SampleOffsets(v.tracks[t]);
        size_t k = 0;
        for (const Sample& s : samples) {
            if (s.track != int(t)) continue;
            ASSERT_LT(k, offsets.size());
            ASSERT_EQ(v.tracks[t].stsz[k], s.bytes.size());
            ASSERT_EQ(0, std::memcmp(r.file.data() + offsets[k], s.bytes.data(), s.bytes.size())) << "sample " << k;
            ++k;
        }
        EXPECT_EQ(k, offsets.size());
    }

    // Video track: ids, sizes, time scale, 66 ms deltas, I frames.
    const TrackView& vt = v.tracks[0];
    EXPECT_EQ(vt.trackId, 1u);
    EXPECT_EQ(vt.tkhdFlags, 1u);
    EXPECT_EQ(vt.width, 320u << 16);
    EXPECT_EQ(vt.height, 240u << 16);
    EXPECT_EQ(vt.volume, 0u);
    EXPECT_EQ(vt.handler, "vide");
    EXPECT_EQ(vt.mdhdScale, 90000u);
    // 66 ms at 90000 ticks per second is 66 × 90 = 5940 ticks. 40 frames give 39 such deltas, and
    // the last sample gets a delta of 0, so the duration is 39 × 5940 = 231660.
    std::vector<std::pair<uint32_t, uint32_t>> stts = {{39, 5940}, {1, 0}};
    EXPECT_EQ(vt.stts, stts);
    EXPECT_EQ(vt.stss, (std::vector<uint32_t>{1, 16, 31}));
    EXPECT_EQ(vt.mdhdDuration, 39u * 5940);
    EXPECT_EQ(vt.tkhdDuration, 39u * 5940);

    // esds per carrier.
    size_t e = vt.esdsOffset;
    ASSERT_NE(e, 0u);
    EXPECT_EQ(r.file[e + 12], 0x03);
    EXPECT_EQ(r.file[e + 13], L + 23);
    EXPECT_EQ(r.file[e + 17], 0x04);
    EXPECT_EQ(r.file[e + 18], L + 15);
    EXPECT_EQ(r.file[e + 19], 0x20);
    EXPECT_EQ(r.file[e + 20], 0x11);
    uint32_t bufferSize = (uint32_t(r.file[e + 21]) << 16) | (uint32_t(r.file[e + 22]) << 8) | r.file[e + 23];
    // DoCoMo and unknown carry the chunk limit and bitrates from the track info (20000, 256000),
    // while SoftBank and au get buffer size 0 and 64000 bit/s.
    bool docomoRule = l.op == opDocomo || l.op == opUnknown;
    EXPECT_EQ(bufferSize, docomoRule ? 20000u : 0u);
    EXPECT_EQ(ReadU32(r.file, e + 24), docomoRule ? 256000u : 64000u);
    EXPECT_EQ(ReadU32(r.file, e + 28), docomoRule ? 256000u : 64000u);
    EXPECT_EQ(r.file[e + 33], L);
    std::vector<uint8_t> cfg = Mpeg4Config();
    cfg[4] = 0x01;  // profile 0, level 1
    EXPECT_EQ(0, std::memcmp(r.file.data() + e + 34, cfg.data(), L));
    EXPECT_EQ(r.file[e + 34 + L], 0x06);
    EXPECT_EQ(r.file[e + 35 + L], 0x01);
    EXPECT_EQ(r.file[e + 36 + L], 0x02);

    // The movie duration is the longest track's duration in 90000-tick units.
    uint32_t movie = vt.tkhdDuration;
    if (l.audio) {
        const TrackView& at = v.tracks[1];
        EXPECT_EQ(at.trackId, 2u);
        EXPECT_EQ(at.volume, 0x0100u);
        EXPECT_EQ(at.width, 0u);
        EXPECT_EQ(at.handler, "soun");
        EXPECT_EQ(at.mdhdScale, 8000u);
        EXPECT_FALSE(at.hasStss);
        ASSERT_EQ(at.stts.size(), 2u);
        // A 20 ms AMR frame at 8000 Hz is 160 ticks.
        EXPECT_EQ(at.stts[0].second, 160u);
        EXPECT_EQ(at.stts[1], std::make_pair(1u, 0u));
        EXPECT_EQ(at.mdhdDuration, at.stts[0].first * 160);
        // The audio duration is rescaled from 8000 to 90000 ticks in 64-bit arithmetic, so 3200
        // ticks (0.4 s) become 36000.
        EXPECT_EQ(at.tkhdDuration, uint32_t(uint64_t(at.mdhdDuration) * 90000 / 8000));
        movie = std::max(movie, at.tkhdDuration);
        // samr fields and damr.
        size_t s = 0;
        for (const Box& b : v.boxes)
            if (b.type == "samr") s = b.offset;
        // In the audio sample entry the channel count sits at +24, the sample size at +26 and the
        // 16.16 sample rate at +32, so 8000 Hz reads 0x1F400000.
        EXPECT_EQ(ReadU32(r.file, s + 32), 0x1F400000u);
        EXPECT_EQ((uint32_t(r.file[s + 24]) << 8) | r.file[s + 25], 1u);
        EXPECT_EQ((uint32_t(r.file[s + 26]) << 8) | r.file[s + 27], 16u);
        // damr holds a size of 17, a four-byte vendor code, decoder version 0, mode set 0x81FF,
        // mode change period 0 and one frame per sample.
        const uint8_t damr[17] = {0, 0, 0, 17, 'd', 'a', 'm', 'r', 'o', 'r', 'v', 'o', 0, 0x81, 0xFF, 0, 1};
        EXPECT_EQ(0, std::memcmp(r.file.data() + s + 36, damr, 17));
    }
    // mvhd and every edit list span the longest track, so a shorter track is not cut off.
    EXPECT_EQ(v.mvhdDuration, movie);
    for (const TrackView& t : v.tracks) {
        EXPECT_EQ(t.elstCount, 1u);
        EXPECT_EQ(t.elstDuration, movie);
    }
}

INSTANTIATE_TEST_SUITE_P(Carriers, CarrierLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// DoCoMo and SoftBank files of the same samples differ only in the Oper text (and so the prop
// size), every chunk offset (+2) and the three esds fields; the sample bytes are identical.
TEST(CarrierDiff, DocomoAndSoftbankDifferOnlyWhereTheLayoutSays) {
    std::vector<Sample> samples = InterleavedSamples(30, true);
    WriteResult d = WriteFile(opDocomo, Infos(true), samples);
    WriteResult s = WriteFile(opSoftbank, Infos(true), samples);
    ASSERT_TRUE(d.ok && s.ok);
    // The SoftBank Oper text is two characters longer, which moves every later byte by two.
    ASSERT_EQ(s.file.size(), d.file.size() + 2);
    FileView dv = WalkFile(d.file), sv = WalkFile(s.file);
    ASSERT_EQ(dv.error, "");
    ASSERT_EQ(sv.error, "");
    EXPECT_EQ(s.headerSize, d.headerSize + 2);
    EXPECT_EQ(d.samples, s.samples);
    EXPECT_EQ(0, std::memcmp(d.file.data(), s.file.data(), 28));  // ftyp

    // Byte ranges of moov where a difference is allowed (offsets within moov).
    size_t dm = 28 + 59, sm = 28 + 61;
    std::vector<std::pair<size_t, size_t>> allowed;
    std::vector<size_t> stcoEntries;
    for (const Box& b : dv.boxes) {
        // The allowed esds range runs from +21 to +32, covering the buffer size and both bitrates.
        if (b.type == "esds") allowed.push_back({b.offset + 21 - dm, b.offset + 32 - dm});
        if (b.type == "stco")
            for (size_t i = 0; i < ReadU32(d.file, b.offset + 12); ++i) stcoEntries.push_back(b.offset + 16 + 4 * i - dm);
    }
    size_t moovSize = ReadU32(d.file, dm);
    ASSERT_EQ(moovSize, ReadU32(s.file, sm));
    for (size_t e : stcoEntries) {
        EXPECT_EQ(ReadU32(s.file, sm + e), ReadU32(d.file, dm + e) + 2);
        allowed.push_back({e, e + 4});
    }
    size_t differing = 0;
    for (size_t i = 0; i < moovSize; ++i) {
        if (d.file[dm + i] == s.file[sm + i]) continue;
        ++differing;
        bool ok = false;
        // A differing byte must lie inside one of the half-open allowed ranges.
        for (auto& a : allowed) ok = ok || (i >= a.first && i < a.second);
        EXPECT_TRUE(ok) << "unexpected difference at moov offset " << i;
    }
    // Requires at least one difference, so that the comparison cannot pass by finding nothing to
    // check.
    EXPECT_GT(differing, 0u);
    // Everything after moov, that is the mdat header and the sample bytes, must match byte for
    // byte.
    EXPECT_EQ(0, std::memcmp(d.file.data() + dm + moovSize, s.file.data() + sm + moovSize, d.file.size() - dm - moovSize));
}

// Output blocks of any size give the same bytes; the header follows all sample bytes.
TEST(OutputBlocks, BlockSizeDoesNotChangeTheOutput) {
    std::vector<Sample> samples = InterleavedSamples(25, true);
    WriteResult ref = WriteFile(opDocomo, Infos(true), samples, 16384);
    ASSERT_TRUE(ref.ok);
    // 7 bytes forces many tiny blocks, and a block of exactly the header size tests the case where
    // the header just fills one block.
    for (size_t block : {size_t(7), size_t(100), size_t(16384), size_t(ref.headerSize)}) {
        SCOPED_TRACE(block);
        WriteResult r = WriteFile(opDocomo, Infos(true), samples, block);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.file, ref.file);
        EXPECT_EQ(r.samples, ref.samples);
        EXPECT_EQ(S0::getCalls, S0::retCalls);  // every block back exactly once
        EXPECT_TRUE(S0::held.empty());
        EXPECT_FALSE(S0::misuse);
        // Every returned block except the last must carry bytes.
        for (size_t i = 0; i + 1 < S0::returnedSizes.size(); ++i)
            EXPECT_GT(S0::returnedSizes[i], 0u);
        if (block == ref.headerSize) {
            EXPECT_EQ(S0::returnedSizes.back(), block);  // the header fills its block
        }
    }
}

// A writer with no samples writes a complete header: every box, counts and durations 0.
TEST(EmptyWriter, WritesAValidHeader) {
    for (Operator3GPP op : {opDocomo, opAU}) {
        WriteResult r = WriteFile(op, Infos(true), {});
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.samples.empty());
        FileView v = WalkFile(r.file);
        ASSERT_EQ(v.error, "");
        EXPECT_EQ(v.headerSize, r.file.size());
        // With no samples, mdat is only its 8-byte header, plus the 16-byte wide box on au.
        EXPECT_EQ(v.mdatSize, op == opAU ? 24u : 8u);
        EXPECT_EQ(v.mvhdDuration, 0u);
        for (const TrackView& t : v.tracks) {
            EXPECT_TRUE(t.stts.empty() && t.stsc.empty() && t.stsz.empty() && t.stco.empty() && t.stss.empty());
            EXPECT_EQ(t.mdhdDuration, 0u);
            EXPECT_EQ(t.tkhdDuration, 0u);
        }
        EXPECT_EQ(S0::liveCount(), 0u);
    }
}

// ----- Sample tables and chunking -----

struct In {
    int track;
    uint32_t size;
    uint32_t ms;
    int flag;
};

// One table test. The case gives the input samples, the chunk limits per track and, per track, the
// expected tables, with stco given relative to the header.
struct TableCase {
    const char* name;
    bool audio;
    uint32_t videoMax, audioMax;
    std::vector<In> in;
    // Expected, per track: stts, stss (video), stsc {first, count}, stco relative to the header.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> stts;
    std::vector<uint32_t> stss;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> stsc;
    std::vector<std::vector<uint32_t>> stco;
};

std::vector<TableCase> TableCases() {
    std::vector<TableCase> c;
    {
        // Interleaving: each video frame its own chunk; audio runs one chunk each, except the run
        // during which the audio count (carried across chunks) passes 5000: it splits there.
        TableCase t{"Interleaved", true, 20000, 5000, {}, {}, {}, {}, {}};
        // aCount is not reset at each video frame, only when a frame would push it past 5000. Runs
        // 1–15 hold 150 frames (4800 bytes). In run 16 the seventh frame would reach 5024, so that
        // run splits into 6 and 4 frames, and counting restarts at 32.
        uint32_t off = 0, aCount = 0, ams = 0;
        std::vector<uint32_t> vco, aco;
        std::vector<std::pair<uint32_t, uint32_t>> vsc, asc;
        for (int k = 0; k < 30; ++k) {
            t.in.push_back({0, 1000, uint32_t(k) * 200, k == 0 ? 0 : 1});
            vco.push_back(off);
            // The expected stsc has one entry per chunk (chunk number, sample count), even when
            // neighbouring chunks hold the same count.
            vsc.push_back({uint32_t(vco.size()), 1});
            off += 1000;
            bool open = true;
            for (int j = 0; j < 10; ++j, ams += 20) {
                t.in.push_back({1, 32, ams, 0});
                if (aCount + 32 > 5000) {
                    aCount = 0;
                    open = true;
                }
                if (open) {
                    aco.push_back(off);
                    asc.push_back({uint32_t(aco.size()), 0});
                    open = false;
                }
                asc.back().second++;
                aCount += 32;
                off += 32;
            }
        }
        // Video frames are 200 ms apart, so each delta is 18000 ticks. The 300 audio frames give
        // 299 deltas of 160 and a final 0.
        t.stts = {{{29, 18000}, {1, 0}}, {{299, 160}, {1, 0}}};
        t.stss = {1};
        t.stsc = {vsc, asc};
        t.stco = {vco, aco};
        c.push_back(t);
    }
    {
        // Video only, 1000..6000 bytes: a chunk collects frames up to 20000 bytes.
        TableCase t{"VideoChunks", false, 20000, 5000, {}, {}, {}, {}, {}};
        // 6000+6000+6000+2000 fills 20000 exactly. The next chunk stops at 17000 because another
        // 5000 would exceed the limit. The rest, 13000 bytes, forms the third chunk at offset
        // 37000.
        std::vector<uint32_t> sizes = {6000, 6000, 6000, 2000, 1000, 6000, 5000, 5000, 5000, 5000, 3000};
        uint32_t ms = 0;
        for (uint32_t s : sizes) t.in.push_back({0, s, ms += 66, 1});
        // Times start at 66 because ms is increased before use; the deltas between them are still
        // 66 ms.
        t.stts = {{{10, 5940}, {1, 0}}};
        t.stss = {};
        t.stsc = {{{1, 4}, {2, 4}, {3, 3}}};
        t.stco = {{0, 20000, 37000}};
        c.push_back(t);
    }
    {
        // A sample above the maximum is a chunk of its own; the next one opens another.
        TableCase t{"OversizeSample", false, 20000, 5000,
                    {{0, 100, 0, 0}, {0, 25000, 66, 1}, {0, 100, 132, 1}, {0, 100, 198, 1}}, {}, {}, {}, {}};
        // The 25000-byte sample opens chunk 2 at offset 100. The next sample cannot join it, so it
        // opens chunk 3 at 25100, and the last 100-byte sample joins chunk 3.
        t.stts = {{{3, 5940}, {1, 0}}};
        t.stss = {1};
        t.stsc = {{{1, 1}, {2, 1}, {3, 2}}};
        t.stco = {{0, 100, 25100}};
        c.push_back(t);
    }
    {
        // An audio time jump: the frame before the jump carries the larger delta; equal times
        // give a delta of 0; a zero-size sample of the other track still ends the audio run.
        TableCase t{"JumpEqualAndEmpty", true, 20000, 5000,
                    {{1, 32, 0, 0}, {1, 32, 20, 0}, {1, 32, 40, 0}, {1, 32, 1040, 0}, {1, 32, 1060, 0},
                     {1, 32, 1060, 0}, {0, 0, 0, 0}, {1, 32, 1080, 0}},
                    {}, {}, {}, {}};
        // The deltas are 20 ms (160), then 40 ms to 1040 ms (1000 ms, 8000 ticks), then 160, then
        // 0 between the two 1060 samples, then 160, then the final 0. The zero-size video sample
        // appears in no video table. It still ends the run, so the 1080 ms frame opens a chunk at
        // 6 × 32 = 192.
        t.stts = {{}, {{2, 160}, {1, 8000}, {1, 160}, {1, 0}, {1, 160}, {1, 0}}};
        t.stss = {};
        t.stsc = {{}, {{1, 6}, {2, 1}}};
        t.stco = {{}, {0, 192}};
        c.push_back(t);
    }
    return c;
}

TEST(SampleTables, ChunkingAndTimeToSample) {
    for (const TableCase& tc : TableCases()) {
        SCOPED_TRACE(tc.name);
        std::vector<ORVO_3GP_MUX_Media_Info> info = Infos(tc.audio);
        info[0].m_maxChunkSize = tc.videoMax;
        if (tc.audio) info[1].m_maxChunkSize = tc.audioMax;
        std::vector<Sample> samples;
        // Each sample is filled with the low byte of its time, so misplaced samples show up in the
        // file.
        for (const In& i : tc.in) samples.push_back({i.track, std::vector<uint8_t>(i.size, uint8_t(i.ms)), i.flag, i.ms});
        WriteResult r = WriteFile(opDocomo, info, samples);
        ASSERT_TRUE(r.ok);
        FileView v = WalkFile(r.file);
        ASSERT_EQ(v.error, "");
        for (size_t t = 0; t < v.tracks.size(); ++t) {
            SCOPED_TRACE(t);
            EXPECT_EQ(v.tracks[t].stts, tc.stts[t]);
            std::vector<std::pair<uint32_t, uint32_t>> stsc;
            for (const auto& e : v.tracks[t].stsc) {
                // Every chunk must use sample description 1.
                EXPECT_EQ(e[2], 1u);
                stsc.push_back({e[0], e[1]});
            }
            EXPECT_EQ(stsc, tc.stsc[t]);
            std::vector<uint32_t> stco;
            for (uint32_t o : v.tracks[t].stco) stco.push_back(o - r.headerSize);
            EXPECT_EQ(stco, tc.stco[t]);
        }
        EXPECT_EQ(v.tracks[0].stss, tc.stss);
    }
}

// Time gaps: 64-bit arithmetic past 47.7 s, and a time that goes backwards is refused.
TEST(SampleTables, LongGapAndBackwardsTime) {
    // A gap of 60000 ms is 5400000 ticks. Computed as ms × 90000 in 32 bits, it would overflow
    // past 2^32 / 90000 ≈ 47721 ms.
    S0::reset();
    auto init = S0::init(opDocomo, 1);
    ORVO_3GP_MUX_Media_Info v = VideoInfo();
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, &v);
    ASSERT_NE(h, nullptr);
    uint8_t b[10] = {};
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, b, 10, 0, 1000), ORVO_3GP_OK);
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, b, 10, 1, 61000), ORVO_3GP_OK);  // 60 s later
    // A time earlier than the last accepted one is refused. The writer stays usable, and the next
    // sample's delta of 66 ms (5940 ticks) is taken from 61000.
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, b, 10, 1, 60999), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, b, 10, 1, 61066), ORVO_3GP_OK);
    unsigned int hs = 0;
    ASSERT_EQ(ORVO_3GP_Mux_Finish(h, &hs), ORVO_3GP_OK);
    ASSERT_EQ(ORVO_3GP_Mux_Close(h), ORVO_3GP_OK);
    // The three 10-byte samples come out first, so the first 30 bytes are moved behind the header
    // to form the file.
    std::vector<uint8_t> file(S0::out.begin() + 30, S0::out.end());
    file.insert(file.end(), S0::out.begin(), S0::out.begin() + 30);
    FileView fv = WalkFile(file);
    ASSERT_EQ(fv.error, "");
    std::vector<std::pair<uint32_t, uint32_t>> stts = {{1, 5400000}, {1, 5940}, {1, 0}};
    EXPECT_EQ(fv.tracks[0].stts, stts);
    EXPECT_EQ(fv.tracks[0].stsz.size(), 3u);
    EXPECT_EQ(fv.mvhdDuration, 5400000u + 5940u);
}

// ----- Set-up refusals and the reachable sample entries -----

TEST(Create, RefusesSetUpsOutOfRange) {
    struct Bad {
        const char* name;
        uint32_t tracks;
        int op;
        void (*edit)(ORVO_3GP_MUX_Media_Info&);
    };
    const Bad bad[] = {
        {"no tracks", 0, opDocomo, [](ORVO_3GP_MUX_Media_Info&) {}},
        {"11 tracks", 11, opDocomo, [](ORVO_3GP_MUX_Media_Info&) {}},
        {"operator 4", 1, 4, [](ORVO_3GP_MUX_Media_Info&) {}},
        {"kind 6", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m.m_TrackType = ORVO_3GP_MUX_Stream_type(6); }},
        {"kind -1", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m.m_TrackType = ORVO_3GP_MUX_Stream_type(-1); }},
        {"config 105", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m.ESDS_Len = 105; }},
        {"config -1", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m.ESDS_Len = -1; }},
        {"width 70000", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m.m_Width = 70000; }},
        {"buffer size over 24 bits", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m.m_maxChunkSize = 1u << 24; }},
        {"audio rate 0", 1, opDocomo, [](ORVO_3GP_MUX_Media_Info& m) { m = AudioInfo(); m.m_SampleRate = 0; }},
        {"H.264 without parameter sets", 1, opDocomo,
         [](ORVO_3GP_MUX_Media_Info& m) { m.m_TrackType = ORVO_3GP_MUX_H264; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        S0::reset();
        // Eleven valid entries, so the 11-track case can only be refused for its count. Only entry
        // 0 is edited.
        std::vector<ORVO_3GP_MUX_Media_Info> info(11, VideoInfo());
        b.edit(info[0]);
        auto init = S0::init(Operator3GPP(b.op), b.tracks);
        EXPECT_EQ(ORVO_3GP_Mux_Create(&init, info.data()), nullptr);
        EXPECT_EQ(S0::liveCount(), 0u);
        EXPECT_TRUE(S0::held.empty());
    }
    S0::reset();
    // The upper limits themselves, 10 tracks and a 104-byte configuration, must be accepted.
    std::vector<ORVO_3GP_MUX_Media_Info> ten(10, VideoInfo());
    ten[0].ESDS_Len = 104;
    auto init = S0::init(opDocomo, 10);
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, ten.data());
    ASSERT_NE(h, nullptr);
    unsigned int hs;
    EXPECT_EQ(ORVO_3GP_Mux_Finish(h, &hs), ORVO_3GP_OK);
    EXPECT_EQ(ORVO_3GP_Mux_Close(h), ORVO_3GP_OK);
    EXPECT_EQ(S0::liveCount(), 0u);
}

TEST(Create, ReachableSampleEntries) {
    struct Kind {
        int kind;
        const char* entry;
        const char* handler;
        std::vector<uint8_t> config;
    };
    // Annex B start codes followed by a 7-byte SPS (0x67) and a 4-byte PPS (0x68).
    const std::vector<uint8_t> h264 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80,
                                       0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    const Kind kinds[] = {
        {0, "avc1", "vide", h264},
        {2, "s263", "vide", {}},
        {3, "mp4a", "soun", {0x12, 0x10}},
        {5, "mp4a", "soun", std::vector<uint8_t>(150, 0x5A)},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.entry);
        ORVO_3GP_MUX_Media_Info m = IsAudio(k.kind) ? AudioInfo() : VideoInfo();
        m.m_TrackType = ORVO_3GP_MUX_Stream_type(k.kind);
        m.m_Profile = 66;
        m.m_Level = 30;
        if (!k.config.empty()) std::memcpy(m.pESDS, k.config.data(), k.config.size());
        m.ESDS_Len = int(k.config.size());
        std::vector<uint8_t> sample(100, 1);
        WriteResult r = WriteFile(opDocomo, {m}, {{0, sample, 0, 0}, {0, sample, 40, 1}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(S0::liveCount(), 0u);
        FileView v = WalkFile(r.file);
        ASSERT_EQ(v.error, "");
        EXPECT_EQ(v.tracks[0].entry, k.entry);
        EXPECT_EQ(v.tracks[0].handler, k.handler);
        EXPECT_EQ(v.tracks[0].hasStss, !IsAudio(k.kind));
        std::vector<std::string> lines = BoxLines(v);
        if (k.kind == 0) {
            // avcC: version 1, profile/compatibility/level from the SPS (profile and level replaced).
            const Box* avcc = nullptr;
            for (const Box& b : v.boxes)
                if (b.type == "avcC") avcc = &b;
            ASSERT_NE(avcc, nullptr);
            // avcC is 30 bytes: an 8-byte header, 6 fixed bytes, and a 2-byte length before the
            // 7-byte SPS. Then come the PPS count, its 2-byte length and the 4-byte PPS.
            EXPECT_EQ(avcc->size, 8u + 6 + 2 + 7 + 1 + 2 + 4);
            EXPECT_EQ(r.file[avcc->offset + 8], 1);
            EXPECT_EQ(r.file[avcc->offset + 9], 66);
            EXPECT_EQ(r.file[avcc->offset + 11], 30);
            // 0xE1 is three reserved one-bits and an SPS count of 1.
            EXPECT_EQ(r.file[avcc->offset + 13], 0xE1);
        }
        if (k.kind == 5) {
            // Two-byte descriptor lengths: 0x81 0x16 is 150.
            size_t e = v.tracks[0].esdsOffset;
            EXPECT_EQ(r.file[e + 12], 0x03);
            EXPECT_EQ(r.file[e + 13], 0x81);
            // A 150-byte configuration needs two-byte descriptor lengths, so the box is 191 bytes.
            // The object type byte moves from +19 to +21 because the ES and decoder config lengths
            // each gain a byte.
            EXPECT_EQ(ReadU32(r.file, e), 8u + 4 + 3 + 3 + (3 + 13 + 3 + 150) + 4);
            EXPECT_EQ(r.file[e + 21], 0xE1);
        }
    }
}

// ----- Callbacks that fail -----

// Every allocation in turn fails once: Create gives null with nothing left, WriteData refuses
// that sample with the tables unchanged (so retrying it gives the file of a clean run), Close
// keeps the writer. Nothing is left allocated at the end and the result equals the clean run.
TEST(FaultInjection, EveryAllocationCanFail) {
    std::vector<Sample> samples = InterleavedSamples(6, true);
    // The reference run on au with 1000-byte blocks gives both the expected output and the number
    // of allocations; each later run fails exactly the n-th one.
    WriteResult ref = WriteFile(opAU, Infos(true), samples, 1000);
    ASSERT_TRUE(ref.ok);
    long total = S0::allocCalls;
    ASSERT_GT(total, 20);
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        S0::reset();
        S0::blockSize = 1000;
        S0::failAlloc = n;
        auto init = S0::init(opAU, 2);
        std::vector<ORVO_3GP_MUX_Media_Info> info = Infos(true);
        ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, info.data());
        if (!h) {
            EXPECT_EQ(S0::liveCount(), 0u);
            EXPECT_TRUE(S0::held.empty());
            continue;
        }
        for (const Sample& s : samples) {
            std::vector<uint8_t> b = s.bytes;
            if (ORVO_3GP_Mux_WriteData(h, s.track, b.data(), int(b.size()), s.flag, s.ms) != ORVO_3GP_OK) {
                // Only one allocation fails per run, so the retried sample must be accepted. The
                // final output must still equal the clean run.
                ASSERT_EQ(ORVO_3GP_Mux_WriteData(h, s.track, b.data(), int(b.size()), s.flag, s.ms), ORVO_3GP_OK);
            }
        }
        unsigned int hs = 0;
        ASSERT_EQ(ORVO_3GP_Mux_Finish(h, &hs), ORVO_3GP_OK);
        // A failing Close has written nothing of the header and keeps the writer, so a second
        // Close must finish it.
        if (ORVO_3GP_Mux_Close(h) != ORVO_3GP_OK) {
            EXPECT_EQ(S0::out.size(), ref.samples.size());  // nothing of the header yet
            ASSERT_EQ(ORVO_3GP_Mux_Close(h), ORVO_3GP_OK);
        }
        EXPECT_EQ(S0::liveCount(), 0u);
        EXPECT_EQ(hs, ref.headerSize);
        std::vector<uint8_t> all = ref.samples;
        // The expected stream is the samples followed by the header, the order in which they come
        // out.
        all.insert(all.end(), ref.file.begin(), ref.file.begin() + ref.headerSize);
        EXPECT_EQ(S0::out, all);
    }
}

// A failing get-buffer or return-buffer call makes the running call fail; the writer then
// refuses everything but Close, hands every block it still holds back once, and frees all.
TEST(FaultInjection, EveryOutputCallbackCanFail) {
    std::vector<Sample> samples = InterleavedSamples(6, true);
    WriteResult ref = WriteFile(opDocomo, Infos(true), samples, 3000);
    ASSERT_TRUE(ref.ok);
    long gets = S0::getCalls, rets = S0::retCalls;
    for (int which = 0; which < 2; ++which) {
        for (long n = 1; n <= (which == 0 ? gets : rets); ++n) {
            SCOPED_TRACE(std::string(which == 0 ? "get " : "return ") + std::to_string(n));
            S0::reset();
            S0::blockSize = 3000;
            (which == 0 ? S0::failGet : S0::failRet) = n;
            auto init = S0::init(opDocomo, 2);
            std::vector<ORVO_3GP_MUX_Media_Info> info = Infos(true);
            ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, info.data());
            // Only the first get-buffer request can make Create fail.
            if (!h) {
                EXPECT_EQ(n, 1);
                EXPECT_EQ(which, 0);
                EXPECT_EQ(S0::liveCount(), 0u);
                continue;
            }
            bool failed = false;
            for (const Sample& s : samples) {
                std::vector<uint8_t> b = s.bytes;
                ORVO_3GP_Status st = ORVO_3GP_Mux_WriteData(h, s.track, b.data(), int(b.size()), s.flag, s.ms);
                // After the first reported fault, every later WriteData must be refused.
                if (failed) {
                    EXPECT_EQ(st, ORVO_3GP_FAILURE);
                }
                failed = failed || st != ORVO_3GP_OK;
            }
            unsigned int hs = 0;
            ORVO_3GP_Status fin = ORVO_3GP_Mux_Finish(h, &hs);
            if (failed) {
                EXPECT_EQ(fin, ORVO_3GP_FAILURE);
            }
            failed = failed || fin != ORVO_3GP_OK;
            ORVO_3GP_Status cl = ORVO_3GP_Mux_Close(h);
            EXPECT_EQ(cl, ORVO_3GP_FAILURE);  // some call reports the fault, at the latest Close
            EXPECT_EQ(S0::liveCount(), 0u);
            EXPECT_FALSE(S0::misuse);
            // Blocks still held are only those whose return the sink refused.
            EXPECT_LE(S0::held.size(), 1u);
            EXPECT_LE(S0::out.size(), ref.samples.size() + ref.headerSize);
        }
    }
}

// ----- Lifecycle -----

TEST(Lifecycle, FinishTwiceChangesNothing) {
    S0::reset();
    auto init = S0::init(opDocomo, 2);
    std::vector<ORVO_3GP_MUX_Media_Info> info = Infos(true);
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, info.data());
    ASSERT_NE(h, nullptr);
    std::vector<Sample> samples = InterleavedSamples(5, true);
    for (const Sample& s : samples) {
        std::vector<uint8_t> b = s.bytes;
        ASSERT_EQ(ORVO_3GP_Mux_WriteData(h, s.track, b.data(), int(b.size()), s.flag, s.ms), ORVO_3GP_OK);
    }
    unsigned int a = 0, b = 0;
    ASSERT_EQ(ORVO_3GP_Mux_Finish(h, &a), ORVO_3GP_OK);
    ASSERT_EQ(ORVO_3GP_Mux_Finish(h, &b), ORVO_3GP_OK);
    EXPECT_EQ(a, b);
    uint8_t x = 0;
    // Once the header is done, further samples are refused, and the output still equals a run
    // without this call.
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, &x, 1, 0, 10000), ORVO_3GP_FAILURE);
    ASSERT_EQ(ORVO_3GP_Mux_Close(h), ORVO_3GP_OK);
    std::vector<uint8_t> got = S0::out;
    WriteResult ref = WriteFile(opDocomo, Infos(true), samples);
    ASSERT_TRUE(ref.ok);
    std::vector<uint8_t> expected = ref.samples;
    expected.insert(expected.end(), ref.file.begin(), ref.file.begin() + ref.headerSize);
    EXPECT_EQ(a, ref.headerSize);
    EXPECT_EQ(got, expected);
}

TEST(Lifecycle, BadArgumentsAreRefused) {
    S0::reset();
    auto init = S0::init(opDocomo, 1);
    ORVO_3GP_MUX_Media_Info v = VideoInfo();
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, &v);
    ASSERT_NE(h, nullptr);
    uint8_t b[4] = {};
    // Track 1 does not exist in a one-track writer.
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 1, b, 4, 0, 0), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, -1, b, 4, 0, 0), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, b, -4, 0, 0), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, nullptr, 4, 0, 0), ORVO_3GP_FAILURE);
    // Empty data with size 0 is accepted even with a null pointer.
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, nullptr, 0, 0, 0), ORVO_3GP_OK);
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(nullptr, 0, b, 4, 0, 0), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_Finish(nullptr, nullptr), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_Close(nullptr), ORVO_3GP_FAILURE);
    EXPECT_EQ(ORVO_3GP_Mux_Create(nullptr, &v), nullptr);
    // Close without Finish: no header, the block comes back, nothing is left.
    EXPECT_EQ(ORVO_3GP_Mux_WriteData(h, 0, b, 4, 0, 0), ORVO_3GP_OK);
    EXPECT_EQ(ORVO_3GP_Mux_Close(h), ORVO_3GP_FAILURE);
    // Only the 4 sample bytes came out; no header was written.
    EXPECT_EQ(S0::out.size(), 4u);
    EXPECT_TRUE(S0::held.empty());
    EXPECT_EQ(S0::liveCount(), 0u);
}

// Allocation accounting past the tables' first 10000 entries.
TEST(Lifecycle, NothingLeftAfterCloseWithLargeTables) {
    std::vector<Sample> samples;
    // Every third frame is a sync frame, giving 4000. The extra 10 ms on odd frames makes the
    // deltas alternate 76, 56, 76, ..., so no two neighbours are equal.
    for (uint32_t k = 0; k < 12000; ++k) samples.push_back({0, {uint8_t(k), 1, 2}, int(k % 3 != 0), k * 66 + (k % 2) * 10});
    WriteResult r = WriteFile(opDocomo, {VideoInfo()}, samples);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(S0::liveCount(), 0u);
    FileView v = WalkFile(r.file);
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(v.tracks[0].stsz.size(), 12000u);
    EXPECT_EQ(v.tracks[0].stss.size(), 4000u);
    EXPECT_EQ(v.tracks[0].stts.size(), 12000u);  // irregular deltas: no merging
}

// Two writers at once, each with its own callbacks: each gives the file it gives alone.
TEST(Lifecycle, TwoWritersAtOnceShareNothing) {
    using S1 = Sink<1>;
    std::vector<Sample> samples = InterleavedSamples(10, true);
    WriteResult ref = WriteFile(opSoftbank, Infos(true), samples, 500);
    ASSERT_TRUE(ref.ok);
    std::vector<uint8_t> expected = ref.samples;
    expected.insert(expected.end(), ref.file.begin(), ref.file.begin() + ref.headerSize);

    S0::reset();
    S1::reset();
    S0::blockSize = 500;
    S1::blockSize = 500;
    auto i0 = S0::init(opSoftbank, 2);
    auto i1 = S1::init(opSoftbank, 2);
    std::vector<ORVO_3GP_MUX_Media_Info> info = Infos(true);
    ORVO_3GP_Mux_Context* a = ORVO_3GP_Mux_Create(&i0, info.data());
    ORVO_3GP_Mux_Context* b = ORVO_3GP_Mux_Create(&i1, info.data());
    ASSERT_TRUE(a && b);
    for (const Sample& s : samples) {
        std::vector<uint8_t> x = s.bytes;
        ASSERT_EQ(ORVO_3GP_Mux_WriteData(a, s.track, x.data(), int(x.size()), s.flag, s.ms), ORVO_3GP_OK);
        // The calls to the two writers alternate, so any state shared between them would change
        // their output.
        ASSERT_EQ(ORVO_3GP_Mux_WriteData(b, s.track, x.data(), int(x.size()), s.flag, s.ms), ORVO_3GP_OK);
    }
    unsigned int ha, hb;
    ASSERT_EQ(ORVO_3GP_Mux_Finish(a, &ha), ORVO_3GP_OK);
    ASSERT_EQ(ORVO_3GP_Mux_Finish(b, &hb), ORVO_3GP_OK);
    ASSERT_EQ(ORVO_3GP_Mux_Close(a), ORVO_3GP_OK);
    EXPECT_EQ(S0::liveCount(), 0u);
    // Closing the first writer must not release the second writer's memory.
    EXPECT_GT(S1::liveCount(), 0u);  // b's memory is its own
    ASSERT_EQ(ORVO_3GP_Mux_Close(b), ORVO_3GP_OK);
    EXPECT_EQ(S1::liveCount(), 0u);
    EXPECT_EQ(S0::out, expected);
    EXPECT_EQ(S1::out, expected);
    S1::reset();
}

}  // namespace
