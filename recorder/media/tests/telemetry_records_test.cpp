// The telemetry texts: exact bytes for the documented values and no overrun at the extremes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "telemetry_records.h"

TEST(TelemetryRecords, IdentityTexts) {
    struct Case {
        int64_t a, b, c, d;
        const char* want;
    };
    const Case cases[] = {
        {12345678, 23456789, 34567890, 45678901, "$ID1,12345678,$ID2,23456789,$ID3,34567890,$ID4,45678901"},
        {12345, 0, 99999999, 1, "$ID1,00012345,$ID2,00000000,$ID3,99999999,$ID4,00000001"},
        {-5, 100000000, 0, 0, "$ID1,-0000005,$ID2,100000000,$ID3,00000000,$ID4,00000000"},
        {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN,
         "$ID1,-9223372036854775808,$ID2,-9223372036854775808,$ID3,-9223372036854775808,$ID4,-9223372036854775808"},
    };
    for (const Case& c : cases) {
        char buf[kIdentityTextSize];
        std::memset(buf, 'X', sizeof buf);
        const int n = FormatIdentityRecord(buf, sizeof buf, c.a, c.b, c.c, c.d);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(c.want));
    }
    char small[20];
    const int n = FormatIdentityRecord(small, sizeof small, 1, 2, 3, 4);
    EXPECT_EQ(n, 19);
    EXPECT_EQ(std::string(small), "$ID1,00000001,$ID2,");
}

TEST(TelemetryRecords, GSensorTexts) {
    struct Case {
        int8_t x, y, z;
        const char* want;
    };
    const Case cases[] = {
        {-1, 0x10, -128, "$GX,FF,$GY,10,$GZ,80\r\n"},
        {-16, 0, 127, "$GX,F0,$GY,00,$GZ,7F\r\n"},
    };
    for (const Case& c : cases) {
        gsensor_buffer rec = {};
        rec.x = c.x;
        rec.y = c.y;
        rec.z = c.z;
        char buf[kGSensorTextSize];
        const int n = FormatGSensorRecord(buf, sizeof buf, rec);
        EXPECT_EQ(n, 22);
        EXPECT_EQ(std::string(buf, 22), c.want);
    }
}

TEST(TelemetryRecords, GpsTextLength) {
    gps_buffer rec = {};
    std::strcpy(rec.text, "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r");
    EXPECT_EQ(GpsRecordLength(rec), std::strlen(rec.text));
    std::memset(rec.text, 'A', sizeof rec.text);  // no terminator: at most 99 characters
    EXPECT_EQ(GpsRecordLength(rec), kGpsTextMax);
}
