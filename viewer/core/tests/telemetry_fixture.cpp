#include "telemetry_fixture.h"

#include <cstdio>
#include <fstream>

#include "asf_mux.h"
#include "asf_test_support.h"

namespace tfx {

Written Write(const std::vector<Object>& objects) {
    static int serial = 0;
    const std::string name = "telemetry-fixture-" + std::to_string(++serial) + ".asf";
    asftest::RecordingSetup setup(name, 320, 240, 400000, 15);
    Written out;
    ASF_MUX_CONTEXT* ctx = ASF_Mux_Create(&setup.init);
    if (!ctx) return out;
    for (const Object& o : objects) {
        ASF_MUX_DATA_INFO info{o.key, o.pts};
        ASF_Mux_WriteData(ctx, o.streamIndex, o.data.data(), uint32_t(o.data.size()), &info);
    }
    out.open = asftest::MemFiles()[name].bytes;
    ASF_Mux_Close(ctx);
    out.closed = asftest::MemFiles()[name].bytes;
    asftest::MemFiles().erase(name);
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

const char* const kGoldenSplitGps = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r";

std::string FillerVideo(size_t n) {
    std::string s(n, '\xFF');
    s.replace(0, 5, std::string("\0\0\0\x01\x0C", 5));
    s.back() = '\x80';
    return s;
}

std::vector<Object> Golden() {
    const std::string id = "$ID1,12345678,$ID2,23456789,$ID3,34567890,$ID4,45678901";
    const std::string g0 = "$GX,FF,$GY,10,$GZ,80\r\n", g10 = "$GX,00,$GY,7F,$GZ,01\r\n";
    const std::string g40 = "$GX,F0,$GY,FE,$GZ,02\r\n", bad50 = "$GX,ZZ,$GY,10,$GZ,80\r\n";
    const std::string g90 = "$GX,20,$GY,E0,$GZ,7F\r\n", g100 = "$GX,01,$GY,81,$GZ,40\r\n";
    const std::string gpsV = "$GPRMC,123520,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*7D\r";
    const std::string gpsSW = "$GPRMC,123521,A,3351.500,S,15112.600,W,0.0,0,230394,,,A*00\r";
    const std::string gps = kGoldenSplitGps;
    // Parsed whole it would be a G-sensor record at 80 ms; glued to what follows it would hide
    // the record at 90 ms.
    std::string big = "$GX,01,$GY,02,$GZ,03,";
    big += std::string(1100 - big.size() - 2, 'x') + "\r\n";
    const uint32_t P = 3200, H = kPacketHeader, E = kPayloadHeader;
    const uint32_t bigHead = 600;
    // packet 0: identity, g0, g10, video, the head of the split sentence
    const uint32_t v1 = P - H - (E + uint32_t(id.size())) - 2 * (E + 22) - E - (E + kGoldenSplitHead);
    // packet 1: the tail, g40, bad50, gpsV, gpsSW, video, the head of the big object
    const uint32_t tail = uint32_t(gps.size()) - kGoldenSplitHead;
    const uint32_t v2 = P - H - (E + tail) - 2 * (E + 22) - (E + uint32_t(gpsV.size())) -
                        (E + uint32_t(gpsSW.size())) - E - (E + bigHead);
    // packet 2: the rest of the big object, g90, video; packet 3: g100 alone
    const uint32_t v3 = P - H - (E + uint32_t(big.size()) - bigHead) - (E + 22) - E;
    return {
        {2, id, 0, 1},      {2, g0, 0, 1},     {2, g10, 10, 1},           {0, FillerVideo(v1), 33, 1},
        {2, gps, 33, 1},    {2, g40, 40, 1},   {2, bad50, 50, 1},         {2, gpsV, 66, 0},
        {2, gpsSW, 66, 0},  {0, FillerVideo(v2), 66, 0},             {2, big, 80, 1},
        {2, g90, 90, 1},    {0, FillerVideo(v3), 100, 0},            {2, g100, 100, 1},
    };
}

std::vector<Object> LongRecording(int seconds) {
    std::vector<Object> objects;
    objects.push_back({2, "$ID1,12345678,$ID2,23456789,$ID3,34567890,$ID4,45678901", 0, 1});
    const uint32_t end = uint32_t(seconds) * 1000;
    uint32_t telemetry = 0, audio = 0;
    const std::string videoP = FillerVideo(3000), videoKey = FillerVideo(12000), audioBlock(132, '\x55');
    for (uint32_t frame = 0;; ++frame) {
        const uint32_t v = frame * 1000 / 15;
        if (v >= end) break;
        for (; telemetry <= v; telemetry += 10) {
            const unsigned k = telemetry / 10;
            char text[64];
            std::snprintf(text, sizeof text, "$GX,%02X,$GY,%02X,$GZ,%02X\r\n", (k * 7) & 0xFF,
                          (0x100 - k * 3) & 0xFF, 0x10 + k % 5);
            objects.push_back({2, text, telemetry, 1});
        }
        for (; audio <= v; audio += 33) objects.push_back({1, audioBlock, audio, 1});
        objects.push_back({0, frame % 15 == 0 ? videoKey : videoP, v, uint8_t(frame % 15 == 0)});
        if (frame % 15 == 0) {
            const unsigned s = v / 1000;
            char text[128];
            std::snprintf(text, sizeof text,
                          "$GPRMC,%02u%02u%02u.00,A,3541.%04u,N,13945.%04u,E,%u.%u,%u.%u,140626,,,A*00\r",
                          s / 3600 % 24, s / 60 % 60, s % 60, (s * 37) % 10000, (s * 53) % 10000, s % 60, s % 10,
                          s % 360, s % 7);
            objects.push_back({2, text, v, uint8_t(frame % 15 == 0)});
        }
    }
    return objects;
}

}  // namespace tfx
