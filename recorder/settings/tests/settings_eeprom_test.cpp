// The EEPROM driver on the simulated part: chunking, range checks, retries, verification,
// write protection and the open state.
#include <gtest/gtest.h>

#include <cstring>

#include "board_i2c.h"
#include "eeprom_lib.h"
#include "settings_test_support.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using EepromTest = SettingsTest;

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST_F(EepromTest, SavingTheRecordWritesPagesOfThreeSlavesWithProtectionReleased) {
    Eep_data record;
    std::memset(&record, 0x5A, sizeof record);
    CaptureStdout();
    ASSERT_EQ(save_eeprom_param(settings_, &record), 0);
    EXPECT_NE(GetCapturedStdout().find("eeprom size = 1024\n\n"), std::string::npos);

    std::vector<std::string> expected;
    for (int block = 0; block < 3; ++block) {
        for (int off = 0; off < (block < 2 ? 256 : 16); off += 16) {
            char line[64];
            std::snprintf(line, sizeof line, "write 0x%02x 0x%02x 16 wp0 ok", 0x54 + block, off);
            expected.push_back(line);
            std::snprintf(line, sizeof line, "read 0x%02x 0x%02x 32 ok", 0x54 + block, off);
            expected.push_back(line);
        }
    }
    std::vector<std::string> transfers;
    for (const std::string& line : Journal()) {
        if (line.rfind("write", 0) == 0 || line.rfind("read", 0) == 0) transfers.push_back(line);
    }
    EXPECT_EQ(transfers, expected);
    EXPECT_EQ(ReadFile(kEepromWriteProtect), std::string("1\0", 2));
    const std::vector<uint8_t> image = Image();
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 528), std::vector<uint8_t>(528, 0x5A));
    EXPECT_EQ(image[528], PatternImage()[528]);
}

TEST_F(EepromTest, LoadReadsChunksOfThirtyTwoBytes) {
    Eep_data record;
    ASSERT_EQ(load_eeprom_param(settings_, &record), 0);
    EXPECT_EQ(JournalOf("read").size(), 17u);
    const std::vector<uint8_t> image = PatternImage();
    EXPECT_EQ(std::memcmp(&record, image.data(), sizeof record), 0);
}

struct RangeCase {
    int addr;
    int size;
    int result;
    std::vector<std::string> writes;  // "slave offset length"
};

TEST_F(EepromTest, WriteRangesSplitAtPagesAndBlocks) {
    const RangeCase cases[] = {
        {250, 20, 0, {"0x54 0xfa 6", "0x55 0x00 14"}},
        {10, 20, 0, {"0x54 0x0a 6", "0x54 0x10 14"}},
        {240, 16, 0, {"0x54 0xf0 16"}},                 // ends at the block boundary
        {768, 256, 0, std::vector<std::string>(16, "")},  // filled below: the whole last block
        {1023, 1, 0, {"0x57 0xff 1"}},
        {1024, 1, EEPROM_ERR_ADDR, {}},
        {-1, 1, EEPROM_ERR_ADDR, {}},
        {1000, 25, EEPROM_ERR_RANGE, {}},
        {0, 0, 0, {}},
    };
    for (RangeCase c : cases) {
        if (c.addr == 768) {
            for (int i = 0; i < 16; ++i) {
                char w[32];
                std::snprintf(w, sizeof w, "0x57 0x%02x 16", i * 16);
                c.writes[static_cast<size_t>(i)] = w;
            }
        }
        SCOPED_TRACE(testing::Message() << c.addr << "+" << c.size);
        SetImage(PatternImage());
        ASSERT_EQ(eeprom_open(), 0);
        ASSERT_EQ(eeprom_write_protect_disable(), 0);
        ClearJournal();
        const std::vector<uint8_t> data = Bytes(c.size > 0 ? static_cast<size_t>(c.size) : 1, 0x80);
        EXPECT_EQ(eeprom_write_block(c.addr, c.size, data.data()), c.result);
        ASSERT_EQ(eeprom_close(), 0);

        std::vector<std::string> writes;
        for (const std::string& line : JournalOf("write")) writes.push_back(line.substr(6, line.find(" wp") - 6));
        EXPECT_EQ(writes, c.writes);
        std::vector<uint8_t> expected = PatternImage();
        if (c.result == 0 && c.size > 0) std::memcpy(&expected[static_cast<size_t>(c.addr)], data.data(), data.size());
        EXPECT_EQ(Image(), expected);
        // A range that ends at a block boundary never addresses the next block.
        if (c.addr == 240) {
            EXPECT_EQ(JournalOf("slave"), std::vector<std::string>{"slave 0x54 ok"});
        }
    }
}

TEST_F(EepromTest, TheSimulatedPartWrapsWithinItsPageAndBlock) {
    const int fd = BoardI2cOpen(kEepromDevice);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(BoardI2cSelectSlave(fd, 0x55), 0);
    WriteFile(kEepromWriteProtect, std::string("0\0", 2));
    const std::vector<uint8_t> data = Bytes(8, 0xA0);
    ASSERT_EQ(BoardI2cWriteBlockData(fd, 0x1C, 8, data.data()), 0);
    std::vector<uint8_t> expected = PatternImage();
    for (int i = 0; i < 8; ++i) expected[static_cast<size_t>(256 + 0x10 + ((0x1C + i) & 15))] = data[static_cast<size_t>(i)];
    EXPECT_EQ(Image(), expected);

    uint8_t read[32];
    ASSERT_EQ(BoardI2cReadBlockData(fd, 0xF0, 32, read), 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(read[i], expected[static_cast<size_t>(256 + ((0xF0 + i) & 255))]) << i;
    EXPECT_EQ(BoardI2cSelectSlave(fd, 0x58), -1);
    EXPECT_EQ(BoardI2cClose(fd), 0);
}

TEST_F(EepromTest, DeviceWithOneSlaveRefusesTheRecordBeforeWritingAnything) {
    SetFaults("slaves 1\n");
    Eep_data record;
    std::memset(&record, 0x11, sizeof record);
    CaptureStdout();
    EXPECT_EQ(save_eeprom_param(settings_, &record), EEPROM_ERR_RANGE);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("eeprom size = 256\n"), std::string::npos);
    EXPECT_NE(out.find("eeprom write error -3\n"), std::string::npos);
    EXPECT_TRUE(JournalOf("write").empty());
    EXPECT_EQ(Image(), PatternImage());
}

struct FaultCase {
    const char* faults;
    int result;
    int failed_writes;  // journal lines "write ... fail"
};

TEST_F(EepromTest, TransfersAreRetriedFourTimes) {
    const FaultCase cases[] = {
        {"fail_writes 3\n", 0, 3},
        {"fail_writes 4\n", EEPROM_ERR_IO, 4},
        {"fail_reads 3\n", 0, 0},
        {"fail_reads 4\n", EEPROM_ERR_IO, 0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.faults);
        SetImage(PatternImage());
        SetFaults(c.faults);
        ClearJournal();
        Eep_data record;
        std::memset(&record, 0x33, sizeof record);
        CaptureStdout();
        EXPECT_EQ(save_eeprom_param(settings_, &record), c.result);
        GetCapturedStdout();
        int failed = 0;
        for (const std::string& line : JournalOf("write")) failed += line.find(" fail") != std::string::npos;
        EXPECT_EQ(failed, c.failed_writes);
        const std::vector<uint8_t> image = Image();
        const size_t written = c.result == 0 ? 528 : (c.failed_writes == 4 ? 0 : 16);
        for (size_t i = 0; i < 528; ++i) {
            ASSERT_EQ(image[i], i < written ? 0x33 : PatternImage()[i]) << i;
        }
        // Protection is set again and the driver closed whatever happened.
        EXPECT_EQ(ReadFile(kEepromWriteProtect), std::string("1\0", 2));
        EXPECT_EQ(eeprom_open(), 0);
        EXPECT_EQ(eeprom_close(), 0);
    }
}

TEST_F(EepromTest, OneWrongByteStopsTheWriteAtItsChunk) {
    // The 32-byte read-back of the chunk at 16 covers address 37 too, but only the chunk's own
    // bytes are compared: the first wrong read passes, the second fails the chunk at 32.
    SetFaults("wrong_read 37 2\n");
    Eep_data record;
    std::memset(&record, 0x44, sizeof record);
    CaptureStdout();
    EXPECT_EQ(save_eeprom_param(settings_, &record), EEPROM_ERR_VERIFY);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Count(out, "write_p 44"), 16);
    EXPECT_EQ(Count(out, "odd data!!"), 1);
    EXPECT_NE(out.find("00000025: write_p 44: read_p bb  odd data!!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("00000024: write_p 44: read_p 44  \n"), std::string::npos);
    EXPECT_NE(out.find("eeprom write error -4\n"), std::string::npos);
    // Chunks up to the failing one are written; the rest keeps its old contents.
    const std::vector<uint8_t> image = Image();
    for (size_t i = 0; i < 528; ++i) ASSERT_EQ(image[i], i < 48 ? 0x44 : PatternImage()[i]) << i;
    EXPECT_EQ(JournalOf("write").size(), 3u);
}

TEST_F(EepromTest, StuckWriteProtectionFailsVerificationAndChangesNothing) {
    SetFaults("wp_stuck 1\n");
    Eep_data record;
    std::memset(&record, 0x66, sizeof record);
    CaptureStdout();
    EXPECT_EQ(save_eeprom_param(settings_, &record), EEPROM_ERR_VERIFY);
    EXPECT_EQ(put_eeprom_byte(kEepAudioMuteAddr, 0x01), 1);
    GetCapturedStdout();
    EXPECT_EQ(Image(), PatternImage());
}

TEST_F(EepromTest, WithoutTheProtectFileTheWriteIsStillTried) {
    ASSERT_EQ(::unlink(Root(kEepromWriteProtect).c_str()), 0);
    EXPECT_EQ(eeprom_write_protect_disable(), -1);
    Eep_data record;
    std::memset(&record, 0x77, sizeof record);
    CaptureStdout();
    EXPECT_EQ(save_eeprom_param(settings_, &record), 0);
    GetCapturedStdout();
    EXPECT_EQ(Image()[527], 0x77);
}

TEST_F(EepromTest, SingleBytesAreWrittenWithVerification) {
    CaptureStdout();
    EXPECT_EQ(put_eeprom_byte(kEepAudioMuteAddr, 0x01), 0);
    uint8_t value = 0;
    EXPECT_EQ(get_eeprom_byte(kEepAudioMuteAddr, &value), 0);
    EXPECT_EQ(value, 0x01);
    EXPECT_EQ(put_eeprom_byte(300, 0xC3), 0);
    SetFaults("wrong_read 300 1\n");
    EXPECT_EQ(put_eeprom_byte(300, 0x3C), 1);
    SetFaults("fail_reads 1\n");
    EXPECT_EQ(get_eeprom_byte(300, &value), EEPROM_ERR_IO);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("get eeprom byte error -1\n"), std::string::npos);
    std::vector<uint8_t> expected = PatternImage();
    expected[87] = 0x01;
    expected[300] = 0x3C;  // written; the read-back was wrong
    EXPECT_EQ(Image(), expected);
    EXPECT_EQ(JournalOf("wbyte")[0], "wbyte 0x54 0x57 1 wp0 ok");
    EXPECT_EQ(JournalOf("wbyte")[1], "wbyte 0x55 0x2c 1 wp0 ok");
    EXPECT_EQ(ReadFile(kEepromWriteProtect), std::string("1\0", 2));
}

TEST_F(EepromTest, OpenStateCalls) {
    EXPECT_EQ(eeprom_close(), EEPROM_ERR_NOT_OPEN);
    EXPECT_EQ(eeprom_geteepromsize(), EEPROM_ERR_NOT_OPEN);
    uint8_t b = 0;
    EXPECT_EQ(eeprom_read_block(0, 1, &b), EEPROM_ERR_NOT_OPEN);
    EXPECT_EQ(eeprom_write_byte(0, 1), EEPROM_ERR_NOT_OPEN);
    ASSERT_EQ(eeprom_open(), 0);
    EXPECT_EQ(eeprom_open(), EEPROM_ERR_OPEN);
    EXPECT_EQ(eeprom_geteepromsize(), 1024);
    EXPECT_EQ(eeprom_close(), 0);
}

TEST_F(EepromTest, AMissingDeviceDoesNotLeaveTheDriverOpen) {
    const std::vector<uint8_t> image = Image();
    ASSERT_EQ(::unlink(Root(kEepromDevice).c_str()), 0);
    EXPECT_EQ(eeprom_open(), EEPROM_ERR_IO);
    SetImage(image);
    EXPECT_EQ(eeprom_open(), 0);
    EXPECT_EQ(eeprom_close(), 0);
}

TEST_F(EepromTest, AFailedReadClosesTheDriverButBlocksSavingUntilARecordIsRead) {
    SetFaults("fail_reads 4\n");
    Eep_data record;
    std::memset(&record, 0xEE, sizeof record);
    CaptureStdout();
    EXPECT_EQ(load_eeprom_param(settings_, &record), EEPROM_ERR_IO);
    EXPECT_NE(GetCapturedStdout().find("eeprom read error -1\n"), std::string::npos);
    Eep_data untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);

    // The driver is usable again: single bytes are read and written.
    EXPECT_EQ(eeprom_open(), 0);
    EXPECT_EQ(eeprom_close(), 0);
    CaptureStdout();
    EXPECT_EQ(put_eeprom_byte(kEepAudioMuteAddr, 0x01), 0);
    // The record is not written over the one that could not be read.
    SetFallbackEepParam(&record);
    ClearJournal();
    EXPECT_EQ(save_eeprom_param(settings_, &record), -1);
    GetCapturedStdout();
    EXPECT_TRUE(JournalOf("open").empty());
    std::vector<uint8_t> expected = PatternImage();
    expected[87] = 0x01;
    EXPECT_EQ(Image(), expected);

    // Once a load succeeds the record may be saved again.
    CaptureStdout();
    ASSERT_EQ(load_eeprom_param(settings_, &record), 0);
    record.vrate = 512;
    EXPECT_EQ(save_eeprom_param(settings_, &record), 0);
    GetCapturedStdout();
    EXPECT_EQ(Stored(Image(), "vrate"), 512);
}

}  // namespace
