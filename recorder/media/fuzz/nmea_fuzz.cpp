// Fuzz target: bytes as the GPS receiver's serial port delivers them. Whatever arrives, only
// "$GPRMC" lines of at most 99 characters, printable to their end, with the RMC field count and
// form and no wrong checksum, reach the ring, NUL-terminated; a valid sentence's
// clock time is a real date and time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board_path.h"
#include "dr_ringbuf.h"
#include "gps_receive.h"
#include "telemetry_records.h"

namespace {

char g_root[] = "/tmp/kavri-nmea-fuzz-XXXXXX";

void RemoveRoot() {
    ::rmdir((std::string(g_root) + "/proc/driver").c_str());
    ::rmdir((std::string(g_root) + "/proc").c_str());
    ::rmdir(g_root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char* root = ::mkdtemp(g_root);
    if (root == nullptr) std::abort();
    std::atexit(RemoveRoot);
    ::setenv(kBoardRootEnv, root, 1);
    ::mkdir((std::string(root) + "/proc").c_str(), 0755);
    ::mkdir((std::string(root) + "/proc/driver").c_str(), 0755);
    // The receiver's log lines would only slow the fuzzer down.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dr_common_t* drc = [] {
        dr_common_t* d = new dr_common_t{};
        if (DR_InitRingBuffer(&d->rmc_buf, 2048) != 0) std::abort();
        d->GPSWriteRmcData = 1;
        d->EncodeStart = 1;
        return d;
    }();
    GpsReceiver gps;
    gps.drc = drc;
    gps.rtc_set = true;  // the clock time is checked below, without the device
    for (size_t i = 0; i < size; ++i) {
        GpsReceiveChar(gps, data[i]);
        gps_buffer rec;
        while (DR_GetRingBufferReadAvailable(&drc->rmc_buf) >= static_cast<int>(sizeof rec)) {
            DR_ReadRingBuffer(&drc->rmc_buf, &rec, sizeof rec);
            if (std::memchr(rec.text, '\0', sizeof rec.text) == nullptr) std::abort();
            if (!IsRmcSentence(rec.text) || std::strlen(rec.text) > kGpsLineMax) std::abort();
            // Only whole sentences: printable to the end, the RMC field count and form, no wrong
            // checksum.
            GPRMC_Struct_t parsed;
            ParseGPRMC(rec.text, &parsed);
            if (!GpsLinePrintable(rec.text, static_cast<int>(std::strlen(rec.text))) ||
                !RmcRecordable(parsed)) {
                std::abort();
            }
        }
    }

    const std::string line(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
    GPRMC_Struct_t rmc;
    if (ParseGPRMC(line.c_str(), &rmc) == 1) {
        RtcTime t;
        if (RmcClockTime(rmc, line.c_str(), &t) == 0 &&
            (t.tm_year < 100 || t.tm_year > 200 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
             t.tm_mday > 31 || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 ||
             t.tm_sec < 0 || t.tm_sec > 59)) {
            std::abort();
        }
    }
    return 0;
}
