// System log: the argument that reaches the log program, and the watchdog reset.
#include "dr_syslog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board_root_fixture.h"

namespace {

// The stand-in log program records its argument count and arguments, each ended by a NUL.
const char kLogRecordStandIn[] =
    "#!/bin/sh\n"
    "printf '%s\\0' \"$#\" \"$@\" >> \"$KAVRI_BOARD_ROOT/log_record.journal\"\n";

class SysLogTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        WriteFile("/usr/local/sbin/log_record", kLogRecordStandIn, 0755);
        ::unsetenv(kWdtEnableEnv);
    }
    void TearDown() override {
        ::unsetenv(kWdtEnableEnv);
        BoardRootTest::TearDown();
    }

    // Each call of the log program: its arguments.
    std::vector<std::vector<std::string>> Calls() const {
        const std::string journal = ReadFile("/log_record.journal");
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t end; (end = journal.find('\0', start)) != std::string::npos; start = end + 1) {
            fields.push_back(journal.substr(start, end - start));
        }
        std::vector<std::vector<std::string>> calls;
        for (size_t i = 0; i < fields.size();) {
            const size_t argc = std::stoul(fields[i]);
            calls.emplace_back(fields.begin() + static_cast<long>(i) + 1,
                               fields.begin() + static_cast<long>(i + 1 + argc));
            i += 1 + argc;
        }
        return calls;
    }
};

struct LogCase {
    const char* name;
    uint32_t code;
    std::string message;
    const char* file;
    const char* function;
    int line;
    std::string expected;
};

class SysLogArgument : public SysLogTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(SysLogArgument, ReachesTheLogProgramAsOneVerbatimArgument) {
    const LogCase& c = GetParam();
    EXPECT_EQ(DR_SysLog(c.code, c.message.c_str(), c.file, c.function, c.line, 0), 0);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u) << "exactly one argument";
    EXPECT_EQ(calls[0][0], c.expected);
    EXPECT_EQ(ReadFile("/INJECTED"), "") << "no shell interpreted the text";
}

const std::string kLong300 = std::string(250, 'a') + std::string(50, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, SysLogArgument,
    ::testing::Values(
        LogCase{"failure", DR_ERR_FAILURE, "Failure of memory allocation.", "x.cpp", "f", 12,
                "0xf0000000,Failure of memory allocation.,x.cpp,f,L12"},
        LogCase{"notice", 0, "SD memory card is not found.", "main.cpp", "main", 1,
                "0x00000000,SD memory card is not found.,main.cpp,main,L1"},
        LogCase{"negative_result", static_cast<uint32_t>(-5), "Failure of I/O Ctrl.", "a.cpp",
                "g", -3, "0xfffffffb,Failure of I/O Ctrl.,a.cpp,g,L-3"},
        LogCase{"quotes_and_metacharacters", DR_ERR_FAILURE,
                "say \"hi\"; touch \"$KAVRI_BOARD_ROOT/INJECTED\" | `id` $(id) && 'x' \\ * ?",
                "f.cpp", "fn", 7,
                "0xf0000000,say \"hi\"; touch \"$KAVRI_BOARD_ROOT/INJECTED\" | `id` $(id) && "
                "'x' \\ * ?,f.cpp,fn,L7"},
        LogCase{"closing_quote_breakout", DR_ERR_FAILURE,
                "\"; touch \"$KAVRI_BOARD_ROOT/INJECTED\"; echo \"", "f.cpp", "fn", 8,
                "0xf0000000,\"; touch \"$KAVRI_BOARD_ROOT/INJECTED\"; echo \",f.cpp,fn,L8"},
        LogCase{"newline", 0, "two\nlines", "f.cpp", "fn", 9, "0x00000000,two\nlines,f.cpp,fn,L9"},
        LogCase{"cut_to_256", DR_ERR_FAILURE, kLong300, "f.cpp", "fn", 10,
                "0xf0000000," + kLong300.substr(0, 256) + ",f.cpp,fn,L10"},
        LogCase{"exactly_256", DR_ERR_FAILURE, std::string(256, 'z'), "f.cpp", "fn", 11,
                "0xf0000000," + std::string(256, 'z') + ",f.cpp,fn,L11"}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

TEST_F(SysLogTest, MissingTextsAreEmpty) {
    DR_SysLog(0, nullptr, nullptr, nullptr, 5, 0);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{"0x00000000,,,,L5"});
}

struct WdtCase {
    const char* value;  // nullptr: unset
    int expected;
};

TEST(WdtEnable, OnlyAWholeDecimalNumberFrom11To127Enables) {
    const WdtCase cases[] = {
        {nullptr, 0}, {"", 0},     {"0", 0},     {"10", 0},    {"11", 11},  {"64", 64},
        {"127", 127}, {"0127", 127}, {"128", 0}, {"1000", 0},  {"abc", 0},  {"11abc", 0},
        {" 11", 0},   {"11 ", 0},  {"+11", 0},   {"-11", 0},   {"0x20", 0}, {"1e2", 0},
        {"11.0", 0},  {"99999999999999999999999", 0},
    };
    for (const WdtCase& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) ::setenv(kWdtEnableEnv, c.value, 1);
        else ::unsetenv(kWdtEnableEnv);
        EXPECT_EQ(getWDTtime(), c.expected);
    }
    ::unsetenv(kWdtEnableEnv);
}

// A fatal log line with the reboot flag: with the watchdog on, the reset command goes to the
// power driver and the process ends with status 1; otherwise the call returns.
TEST_F(SysLogTest, RebootFlagResetsOnlyWithTheWatchdogOn) {
    struct Case {
        const char* wdt;
        bool resets;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"10", false}, Case{"128", false},
                          Case{"abc", false}, Case{"11", true}, Case{"127", true}}) {
        SCOPED_TRACE(c.wdt != nullptr ? c.wdt : "(unset)");
        WriteFile("/proc/driver/power", "0002\n");
        WriteFile("/proc/driver/power.commands", "1\n");
        if (c.wdt != nullptr) ::setenv(kWdtEnableEnv, c.wdt, 1);
        else ::unsetenv(kWdtEnableEnv);

        const ChildResult child = RunInChild([] {
            DR_SysLog(DR_ERR_FAILURE, "Fatal error is found.", "m.cpp", "loop", 99, 1);
            std::printf("returned");
        });
        ASSERT_TRUE(child.exited);
        if (c.resets) {
            EXPECT_EQ(child.status, 1);
            EXPECT_EQ(child.out, "");
            EXPECT_EQ(ReadFile("/proc/driver/power.commands"), "1\n2\n");
        } else {
            EXPECT_EQ(child.status, 0);
            EXPECT_EQ(child.out, "returned");
            EXPECT_EQ(ReadFile("/proc/driver/power.commands"), "1\n");
        }
        EXPECT_EQ(ReadFile("/proc/driver/power"), "0002\n") << "the reported state is not written";
    }
    // The log line was written every time, before any reset.
    EXPECT_EQ(Calls().size(), 6u);
}

TEST_F(SysLogTest, ResetWithoutPowerDriverStillEnds) {
    ::setenv(kWdtEnableEnv, "20", 1);
    const ChildResult child = RunInChild([] {
        DR_SysLog(DR_ERR_FAILURE, "Failure of opening the file.", "m.cpp", "exit", 5, 1);
        std::printf("returned");
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "DR_SysLog : Can not open /proc/driver/power\n");
}

TEST_F(SysLogTest, MissingLogProgramIsIgnored) {
    ::unlink(Root("/usr/local/sbin/log_record").c_str());
    EXPECT_EQ(DR_SysLog(0, "x", "f", "g", 1, 0), 0);
}

}  // namespace
