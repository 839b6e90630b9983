/*
 * Builds track descriptions and a repeatable interleaved sample stream, then drives one whole
 * write through the Sink<0> callbacks. WriteFile resets the sink's statics first, so only one
 * write may use Sink<0> at a time. The writer returns the sample bytes before the header, so
 * WriteFile moves the header to the front to form the stored file.
 */
#include "mux_test_support.h"

#include <algorithm>

ORVO_3GP_MUX_Media_Info VideoInfo(int bitrate) {
    ORVO_3GP_MUX_Media_Info m{};
    m.m_TrackType = ORVO_3GP_MUX_MPEG4;
    m.m_AvgBitrate = bitrate;
    m.m_MaxBitrate = bitrate;
    m.m_Width = 320;
    m.m_Height = 240;
    m.m_Profile = 0;
    m.m_Level = 1;
    std::vector<uint8_t> c = Mpeg4Config();
    // The config length must fit pESDS; it is copied as is and its length is recorded in ESDS_Len.
    std::memcpy(m.pESDS, c.data(), c.size());
    m.ESDS_Len = int(c.size());
    m.m_maxChunkSize = 20000;
    return m;
}

ORVO_3GP_MUX_Media_Info AudioInfo() {
    ORVO_3GP_MUX_Media_Info m{};
    m.m_TrackType = ORVO_3GP_MUX_AMR;
    m.m_SampleRate = 8000;
    m.m_BitsPerSample = 16;
    m.m_Channels = 1;
    m.m_maxChunkSize = 5000;
    return m;
}

std::vector<uint8_t> Mpeg4Config() {
    return {0x00, 0x00, 0x01, 0xB0, 0xF5, 0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01, 0x00,
            0x00, 0x00, 0x01, 0x20, 0x00, 0x84, 0x5D, 0x4C, 0x28, 0x50, 0x20, 0xF0, 0xA2, 0x1F};
}

std::vector<Sample> InterleavedSamples(int videoFrames, bool withAudio) {
    std::vector<Sample> s;
    uint32_t audioMs = 0;
    uint32_t seed = 12345;
    // The fixed seed makes every call produce the same bytes, so output can be compared across
    // runs.
    auto rnd = [&]() {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int k = 0; k < videoFrames; ++k) {
        uint32_t ms = uint32_t(k) * 66;
        // Sizes are 900 to 5899 bytes; for example, k = 1 gives 900 + 1237 = 2137.
        size_t size = 900 + size_t((k * 1237) % 5000);
        Sample v{0, std::vector<uint8_t>(size), (k % 15 == 0) ? 0 : 1, ms};
        for (auto& b : v.bytes) b = rnd();
        s.push_back(v);
        // Audio is written until 46 ms past the frame. For k = 0, frames at 0, 20 and 40 ms are
        // written, and 60 waits for the next frame.
        while (withAudio && audioMs <= ms + 66 - 20) {
            Sample a{1, std::vector<uint8_t>(32), 0, audioMs};
            a.bytes[0] = 0x3C;
            for (size_t i = 1; i < 32; ++i) a.bytes[i] = rnd();
            s.push_back(a);
            audioMs += 20;
        }
    }
    return s;
}

WriteResult WriteFile(Operator3GPP op, const std::vector<ORVO_3GP_MUX_Media_Info>& info,
                      const std::vector<Sample>& samples, size_t blockSize) {
    S0::reset();
    S0::blockSize = blockSize;
    WriteResult r;
    auto init = S0::init(op, uint32_t(info.size()));
    // Create takes a non-const pointer, so the caller's vector is copied.
    std::vector<ORVO_3GP_MUX_Media_Info> copy = info;
    ORVO_3GP_Mux_Context* h = ORVO_3GP_Mux_Create(&init, copy.data());
    if (!h) return r;
    for (const Sample& s : samples) {
        std::vector<uint8_t> b = s.bytes;
        if (ORVO_3GP_Mux_WriteData(h, s.track, b.data(), int(b.size()), s.flag, s.ms) != ORVO_3GP_OK) {
            ORVO_3GP_Mux_Close(h);
            return r;
        }
    }
    if (ORVO_3GP_Mux_Finish(h, &r.headerSize) != ORVO_3GP_OK) {
        ORVO_3GP_Mux_Close(h);
        return r;
    }
    r.samples = S0::out;
    if (ORVO_3GP_Mux_Close(h) != ORVO_3GP_OK) return r;
    // After Close, the output must be exactly the samples plus the header. Otherwise ok stays
    // false.
    if (S0::out.size() != r.samples.size() + r.headerSize) return r;
    r.file.assign(S0::out.begin() + long(r.samples.size()), S0::out.end());
    r.file.insert(r.file.end(), r.samples.begin(), r.samples.end());
    r.ok = true;
    return r;
}
