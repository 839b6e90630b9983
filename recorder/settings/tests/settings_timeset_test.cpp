// The clock-setting file the PC viewer leaves on the card: its line checked field by field and
// its application through stand-in date and hwclock programs in a temporary board root, so the
// PC's clock is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "board_root_fixture.h"
#include "param_ini.h"

namespace {

struct LineCase {
    const char* line;
    int error;  // 0: accepted
    TimeSetValue value;
};

TEST(TimeSetLine, FieldsAndLimits) {
    const LineCase cases[] = {
        {"2025/07/04 09:05\r\n", 0, {2025, 7, 4, 9, 5}},
        {"2025/07/04 09:05", 0, {2025, 7, 4, 9, 5}},  // exactly 16 characters, no line end
        {"2024/02/29 23:59\r\n", 0, {2024, 2, 29, 23, 59}},  // leap year
        {"2000/02/29 00:00\r\n", 0, {2000, 2, 29, 0, 0}},    // divisible by 400
        {"1970/01/01 00:00\r\n", 0, {1970, 1, 1, 0, 0}},
        {"2037/12/31 23:59\r\n", 0, {2037, 12, 31, 23, 59}},
        {"2025/07/04 09:0", 1, {}},   // short line
        {"", 1, {}},
        {"2025-07-04 09:05\r\n", 2, {}},
        {"2025/07/04T09:05\r\n", 2, {}},
        {"2025/7/4 9:05\r\n\r\n", 2, {}},
        {"2025/07/0a 09:05\r\n", 2, {}},
        {" 2025/07/04 09:05\r\n", 2, {}},
        {"1969/12/31 23:59\r\n", 3, {}},
        {"2038/01/01 00:00\r\n", 3, {}},  // beyond what the board's date takes
        {"2025/00/04 09:05\r\n", 4, {}},
        {"2025/13/04 09:05\r\n", 4, {}},
        {"2025/07/00 09:05\r\n", 5, {}},
        {"2025/04/31 09:05\r\n", 5, {}},
        {"2023/02/29 12:00\r\n", 5, {}},  // not a leap year
        {"1900/02/29 12:00\r\n", 3, {}},
        {"2100/02/29 12:00\r\n", 3, {}},
        {"2025/07/04 24:00\r\n", 6, {}},
        {"2025/07/04 23:60\r\n", 7, {}},
    };
    for (const LineCase& c : cases) {
        TimeSetValue v;
        EXPECT_EQ(ParseTimeSetLine(c.line, &v), c.error) << c.line;
        if (c.error != 0) continue;
        EXPECT_EQ(v.year, c.value.year) << c.line;
        EXPECT_EQ(v.month, c.value.month) << c.line;
        EXPECT_EQ(v.day, c.value.day) << c.line;
        EXPECT_EQ(v.hour, c.value.hour) << c.line;
        EXPECT_EQ(v.minute, c.value.minute) << c.line;
    }
    TimeSetValue v;
    EXPECT_EQ(ParseTimeSetLine(nullptr, &v), 1);
}

class TimeSetFileTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        // Stand-ins that journal their arguments; the exit status comes from a file.
        for (const char* tool : {"date", "hwclock"}) {
            WriteFile(std::string("/bin/") + tool,
                      std::string("#!/bin/sh\necho \"") + tool + " $*\" >> '" + Root("/sim/journal") +
                          "'\nexit $(cat '" + Root(std::string("/sim/") + tool + ".status") +
                          "' 2>/dev/null || echo 0)\n",
                      0755);
        }
    }
    bool Exists(const std::string& board_path) const {
        struct stat st;
        return ::stat(Root(board_path).c_str(), &st) == 0;
    }
    int Apply(const std::string& board_path, std::string* out) {
        testing::internal::CaptureStdout();
        const int rc = ReadTimeSetFile(board_path.c_str());
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }
};

// The file as the viewer writes it (18 bytes, CR LF), under either name: the clocks are set
// through date and hwclock and the file goes.
TEST_F(TimeSetFileTest, ValidFileSetsTheClocksAndIsDeleted) {
    for (const char* name : {"/mnt/mmc0_p1/TIMESET.ini", "/mnt/mmc0_p1/TIMESET.INI"}) {
        WriteFile("/sim/journal", "");
        WriteFile(name, "2024/02/29 07:08\r\n");
        std::string out;
        EXPECT_EQ(Apply(name, &out), 0) << name;
        EXPECT_EQ(ReadFile("/sim/journal"), "date 022907082024\nhwclock -w\n");
        EXPECT_FALSE(Exists(name));
        EXPECT_NE(out.find("Clock set to 2024/02/29 07:08"), std::string::npos) << out;
    }
}

TEST_F(TimeSetFileTest, MalformedFileIsReportedAndLeft) {
    WriteFile("/mnt/mmc0_p1/TIMESET.ini", "2023/02/29 07:08\r\n");
    std::string out;
    EXPECT_EQ(Apply("/mnt/mmc0_p1/TIMESET.ini", &out), -2);
    EXPECT_EQ(out, "TIMESET.INI format error[5] 2023/02/29 07:08\n");
    EXPECT_TRUE(Exists("/mnt/mmc0_p1/TIMESET.ini"));
    EXPECT_FALSE(Exists("/sim/journal"));
}

TEST_F(TimeSetFileTest, MissingFileAndFailedDateCommand) {
    std::string out;
    EXPECT_EQ(Apply("/mnt/mmc0_p1/TIMESET.INI", &out), -1);
    EXPECT_EQ(out, "TIMESET.INI can not open\n");

    // A clock that could not be set keeps the file for the next insertion.
    WriteFile("/sim/date.status", "1\n");
    WriteFile("/mnt/mmc0_p1/TIMESET.INI", "2025/07/04 09:05\r\n");
    EXPECT_EQ(Apply("/mnt/mmc0_p1/TIMESET.INI", &out), -3);
    EXPECT_NE(out.find("date 070409052025 failed [1]; the clock was not set"), std::string::npos);
    EXPECT_EQ(ReadFile("/sim/journal"), "date 070409052025\n");
    EXPECT_TRUE(Exists("/mnt/mmc0_p1/TIMESET.INI"));
}

}  // namespace
