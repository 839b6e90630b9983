// The G.726 codec instances: the interface's answers, the packing across calls, and the codes
// against an independent implementation (spandsp's own packed coder) and an independent
// decoder (ffmpeg).
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bitstream.h>
#include <spandsp/g726.h>
#include <spandsp/private/bitstream.h>
#include <spandsp/private/g726.h>
}

#include "g726_codec.h"
#include "recording_test_support.h"

namespace {

// Builds n samples of the named kind. A kind it does not name, such as "silence", leaves v at 0,
// so every sample is zero.
std::vector<int16_t> Signal(const char* kind, int n) {
    std::vector<int16_t> s(static_cast<size_t>(n));
    unsigned seed = 12345;
    for (int i = 0; i < n; ++i) {
        double v = 0;
        // Full-scale square wave that flips every 20 samples. Samples 0 to 19 are -32768 and
        // samples 20 to 39 are 32767.
        if (std::string(kind) == "square") v = (i / 20) % 2 ? 32767 : -32768;
        else if (std::string(kind) == "sweep") v = 12000 * std::sin(0.0005 * i * i);
        else if (std::string(kind) == "noise") v = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) - 32768;
        // Clamps to the int16_t range before the cast. Noise spans -32768..32767, because the top
        // 16 bits of the 32-bit state minus 32768 give exactly that range.
        s[static_cast<size_t>(i)] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return s;
}

// Raw memory for one coder instance. Decoders use it too, since the first test checks that both
// instance sizes are equal.
struct Instance {
    std::vector<uint8_t> mem = std::vector<uint8_t>(static_cast<size_t>(g726_enc_instance_size()));
};

}  // namespace

// Walks the error answers of create, encode and decode, and the state a handle is in after a
// refused create and after close.
TEST(G726Codec, InterfaceAnswers) {
    EXPECT_EQ(g726_enc_instance_size(), g726_dec_instance_size());
    Instance a;
    EXPECT_EQ(g726_enc_create(6, a.mem.data()), nullptr);
    EXPECT_EQ(g726_enc_create(1, a.mem.data()), nullptr);
    EXPECT_EQ(g726_dec_create(4, nullptr), nullptr);
    int16_t pcm[4] = {0, 0, 0, 0};
    uint8_t out[4];
    EXPECT_EQ(g726_encode(nullptr, pcm, 4, out), -1);
    EXPECT_EQ(g726_encode(a.mem.data(), pcm, 4, out), -ENOENT);  // the refused create left it invalid
    void* h = g726_enc_create(4, a.mem.data());
    ASSERT_EQ(h, a.mem.data());
    EXPECT_EQ(g726_encode(h, nullptr, 4, out), -ESRCH);
    EXPECT_EQ(g726_encode(h, pcm, 4, nullptr), -EINTR);
    // Zero samples with a null input returns 0 rather than -ESRCH.
    EXPECT_EQ(g726_encode(h, nullptr, 0, out), 0);
    g726_enc_close(h);
    g726_enc_close(nullptr);
    // A closed instance answers -ENOENT like one whose create was refused.
    EXPECT_EQ(g726_encode(h, pcm, 4, out), -ENOENT);
    Instance d;
    void* dh = g726_dec_create(4, d.mem.data());
    int16_t dec[8];
    EXPECT_EQ(g726_decode(dh, out, 0, dec), 0);
    EXPECT_EQ(g726_decode(dh, nullptr, 1, dec), -ESRCH);
}

// With 4-bit codes, two codes fill a byte, so 800 samples give 400 bytes. A lone sample gives half
// a byte.
TEST(G726Codec, BlockSizesAndCarriedCode) {
    Instance a;
    void* h = g726_enc_create(4, a.mem.data());
    std::vector<int16_t> pcm = Signal("sweep", 801);
    std::vector<uint8_t> out(500);
    EXPECT_EQ(g726_encode(h, pcm.data(), 800, out.data()), 400);
    EXPECT_EQ(g726_encode(h, pcm.data(), 1, out.data()), 0);  // the odd code waits in the instance
    // The second lone sample completes the byte held from the previous call.
    EXPECT_EQ(g726_encode(h, pcm.data(), 1, out.data()), 1);
    Instance d;
    void* dh = g726_dec_create(4, d.mem.data());
    std::vector<int16_t> dec(1000);
    EXPECT_EQ(g726_decode(dh, out.data(), 400, dec.data()), 800);
}

// Codes and decoded samples equal those of spandsp's own packed coder for every code size and
// whatever the chunks the samples arrive in.
TEST(G726Codec, MatchesSpandspForAllSizesAndChunks) {
    for (const char* kind : {"silence", "square", "sweep", "noise"}) {
        const std::vector<int16_t> pcm = Signal(kind, 8000);
        for (int bits = 2; bits <= 5; ++bits) {
            g726_state_t ref_enc;
            // Reference coder at bits * 8000 bit/s with left packing, e.g. 4 bits gives 32000.
            g726_init(&ref_enc, bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
            // One byte per sample is enough for codes of at most 5 bits. The vector is cut to the
            // count the reference returns, e.g. 8000 samples at 5 bits give 5000 bytes.
            std::vector<uint8_t> want(pcm.size());
            want.resize(static_cast<size_t>(::g726_encode(&ref_enc, want.data(), pcm.data(), static_cast<int>(pcm.size()))));
            g726_state_t ref_dec;
            g726_init(&ref_dec, bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
            std::vector<int16_t> want_pcm(pcm.size() + 8);
            want_pcm.resize(static_cast<size_t>(
                ::g726_decode(&ref_dec, want_pcm.data(), want.data(), static_cast<int>(want.size()))));

            // Chunk sizes: 800 gives even blocks, 1 carries every code across calls, 7 leaves odd
            // remainders, and 801 ends on a short chunk of 791.
            for (int chunk : {800, 1, 7, 801}) {
                SCOPED_TRACE(std::string(kind) + " bits " + std::to_string(bits) + " chunk " + std::to_string(chunk));
                Instance a;
                void* h = g726_enc_create(bits, a.mem.data());
                std::vector<uint8_t> got;
                // 1024 bytes hold the codes of the largest chunk, 801 samples at 5 bits, which is
                // about 501 bytes.
                std::vector<uint8_t> buf(1024);
                for (size_t i = 0; i < pcm.size(); i += static_cast<size_t>(chunk)) {
                    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), pcm.size() - i));
                    const int w = g726_encode(h, pcm.data() + i, n, buf.data());
                    ASSERT_GE(w, 0);
                    got.insert(got.end(), buf.begin(), buf.begin() + w);
                }
                EXPECT_EQ(got, want);
                Instance d;
                void* dh = g726_dec_create(bits, d.mem.data());
                std::vector<int16_t> dec;
                // A chunk of up to 801 bytes at 2 bits decodes to 3204 samples, well inside 8192.
                std::vector<int16_t> dbuf(8 * 1024);
                // The codes are decoded in the same chunk sizes, now counted in bytes.
                for (size_t i = 0; i < got.size(); i += static_cast<size_t>(chunk)) {
                    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), got.size() - i));
                    const int w = g726_decode(dh, got.data() + i, n, dbuf.data());
                    ASSERT_GE(w, 0);
                    dec.insert(dec.end(), dbuf.begin(), dbuf.begin() + w);
                }
                EXPECT_EQ(dec, want_pcm);
            }
        }
    }
}

// ffmpeg's decoder turns the codes of the tone back into the tone.
TEST(G726Codec, FfmpegDecodesTheTone) {
    const std::vector<int16_t> pcm = TonePcm(8000);
    const std::vector<uint8_t> codes = EncodeG726(pcm);
    // 8000 samples packed into 4000 bytes means two codes per byte.
    ASSERT_EQ(codes.size(), 4000u);
    const std::vector<int16_t> dec = FfmpegDecodeG726(codes);
    // Lets ffmpeg return up to 10 samples fewer than were encoded.
    ASSERT_GE(dec.size(), 7990u);
    EXPECT_GT(ToneSnr(dec, 400), 20.0);
}
