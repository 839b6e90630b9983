/*
 * Drives the settings EEPROM through one set of file-scope variables: eeprom_open opens the
 * adapter and counts the consecutive slave addresses that accept selection, and every later call
 * first checks the open flag and the address range. Block transfers split the range at each
 * 256-byte block, select that block's slave, and then move reads in chunks of up to 32 bytes and
 * writes in chunks that stay inside one 16-byte page, checking each write by reading it back. The
 * write-protect line is switched by writing a digit to a file. Transfers only work between
 * eeprom_open and eeprom_close.
 */
#include "eeprom_lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "board_clock.h"
#include "board_i2c.h"
#include "board_path.h"

namespace {

int i2c_fd = -1;             // the open adapter
int eeprom_lib_status = 0;   // 1 while the driver is open
// Stays 0 when no slave accepts selection, and CheckRange then rejects every address.
int eeprom_page_num = 0;     // 256-byte blocks found

// 0 when [addr, addr + size) lies on the device, else -2 or -3.
int CheckRange(int addr, int size) {
    // With four blocks (1024 bytes), address 1024 gives -2 and address 1000 with size 30 gives -3.
    // The sum is taken in long long so that a large size cannot overflow int.
    if (addr < 0 || addr / kEepromBlockSize >= eeprom_page_num) return EEPROM_ERR_ADDR;
    if (size < 0 ||
        static_cast<long long>(addr) + size > static_cast<long long>(eeprom_page_num) * kEepromBlockSize) {
        return EEPROM_ERR_RANGE;
    }
    return 0;
}

int SelectBlock(int block) {
    return BoardI2cSelectSlave(i2c_fd, kEepromFirstSlave + block) < 0 ? EEPROM_ERR_IO : 0;
}

// One I2C block read of `len` bytes at the selected block's `offset`, with retries.
int ReadChunk(int offset, int len, uint8_t* out) {
    // The pause comes only before a retry, and a short read counts as a failure.
    for (int attempt = 0; attempt < kEepromTries; ++attempt) {
        if (attempt > 0) eeprom_usleep(kEepromPauseUs);
        if (BoardI2cReadBlockData(i2c_fd, static_cast<uint8_t>(offset), len, out) >= len) return 0;
    }
    return EEPROM_ERR_IO;
}

// Writes one chunk (within one 16-byte page) at EEPROM address `addr` and verifies it.
int WriteChunk(int addr, int len, const uint8_t* data) {
    // The offset is taken within the block, so the caller must already have selected that block's
    // slave.
    const uint8_t offset = static_cast<uint8_t>(addr % kEepromBlockSize);
    int attempt = 0;
    for (; attempt < kEepromTries; ++attempt) {
        if (attempt > 0) eeprom_usleep(kEepromPauseUs);
        if (BoardI2cWriteBlockData(i2c_fd, offset, len, data) == 0) break;
    }
    // Fails only after every attempt has returned nonzero.
    if (attempt == kEepromTries) return EEPROM_ERR_IO;

    // The pause gives the device time to finish the page write before the read-back.
    eeprom_usleep(kEepromPauseUs);
    uint8_t readback[kEepromReadChunk];
    if (ReadChunk(offset, kEepromReadChunk, readback) < 0) return EEPROM_ERR_IO;
    // Only the first len bytes of the 32-byte read-back are compared; chunks never exceed a
    // 16-byte page.
    if (std::equal(data, data + len, readback)) return 0;
    for (int i = 0; i < len; ++i) {
        std::printf("%08x: write_p %02x: read_p %02x  %s\n", static_cast<unsigned>(addr + i),
                    data[i], readback[i], data[i] != readback[i] ? "odd data!!" : "");
    }
    return EEPROM_ERR_VERIFY;
}

int WriteProtect(const char* text) {
    const int fd = ::open(BoardPath(kEepromWriteProtect).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    // Writes exactly two bytes, and a partial write counts as a failure.
    const ssize_t n = ::write(fd, text, 2);  // the digit and its NUL
    ::close(fd);
    return n == 2 ? 0 : -1;
}

}  // namespace

int eeprom_open(void) {
    if (eeprom_lib_status) return EEPROM_ERR_OPEN;
    const int fd = BoardI2cOpen(kEepromDevice);
    if (fd < 0) return EEPROM_ERR_IO;
    i2c_fd = fd;
    eeprom_lib_status = 1;
    eeprom_page_num = 0;
    // Probing stops at the first slave that cannot be selected or at kEepromMaxBlocks, so the
    // blocks counted are always contiguous from 0x54.
    while (eeprom_page_num < kEepromMaxBlocks &&
           BoardI2cSelectSlave(i2c_fd, kEepromFirstSlave + eeprom_page_num) == 0) {
        ++eeprom_page_num;
    }
    return 0;
}

int eeprom_close(void) {
    if (!eeprom_lib_status) return EEPROM_ERR_NOT_OPEN;
    // The result of closing the adapter is ignored; the state is cleared regardless.
    BoardI2cClose(i2c_fd);
    i2c_fd = -1;
    eeprom_lib_status = 0;
    return 0;
}

int eeprom_geteepromsize(void) {
    if (!eeprom_lib_status) return EEPROM_ERR_NOT_OPEN;
    return eeprom_page_num * kEepromBlockSize;
}

int eeprom_write_protect_disable(void) {
    return WriteProtect("0");
}

int eeprom_write_protect_enable(void) {
    return WriteProtect("1");
}

int eeprom_write_block(int addr, int size, const uint8_t* data) {
    if (!eeprom_lib_status) return EEPROM_ERR_NOT_OPEN;
    if (const int rc = CheckRange(addr, size)) return rc;
    const int end = addr + size;
    // For addr 250 and size 20 (end 270), block 0 writes 250..255 (6 bytes, up to the page edge),
    // and block 1 then writes 256..269 as one 14-byte chunk. The source pointer advances by a -
    // addr.
    for (int block = addr / kEepromBlockSize; block * kEepromBlockSize < end; ++block) {
        if (SelectBlock(block) < 0) return EEPROM_ERR_IO;
        const int stop = std::min(end, (block + 1) * kEepromBlockSize);
        for (int a = std::max(addr, block * kEepromBlockSize); a < stop;) {
            const int len = std::min(stop - a, kEepromPageSize - a % kEepromPageSize);
            if (const int rc = WriteChunk(a, len, data + (a - addr))) return rc;
            a += len;
        }
    }
    return 0;
}

int eeprom_read_block(int addr, int size, uint8_t* data) {
    if (!eeprom_lib_status) return EEPROM_ERR_NOT_OPEN;
    if (const int rc = CheckRange(addr, size)) return rc;
    const int end = addr + size;
    for (int block = addr / kEepromBlockSize; block * kEepromBlockSize < end; ++block) {
        if (SelectBlock(block) < 0) return EEPROM_ERR_IO;
        const int stop = std::min(end, (block + 1) * kEepromBlockSize);
        for (int a = std::max(addr, block * kEepromBlockSize); a < stop;) {
            // Read chunks need only stop at the block end, so 100 bytes from offset 0 move as 32 +
            // 32 + 32 + 4.
            const int len = std::min(stop - a, kEepromReadChunk);
            if (ReadChunk(a % kEepromBlockSize, len, data + (a - addr)) < 0) return EEPROM_ERR_IO;
            a += len;
        }
    }
    return 0;
}

int eeprom_write_byte(int addr, uint8_t data) {
    if (!eeprom_lib_status) return EEPROM_ERR_NOT_OPEN;
    if (const int rc = CheckRange(addr, 1)) return rc;
    if (SelectBlock(addr / kEepromBlockSize) < 0) return EEPROM_ERR_IO;
    const uint8_t offset = static_cast<uint8_t>(addr % kEepromBlockSize);
    if (BoardI2cWriteByteData(i2c_fd, offset, data) < 0) return EEPROM_ERR_IO;
    // The same pause as the block writes, followed by a single-byte verification that prints
    // nothing on a mismatch.
    eeprom_usleep(kEepromPauseUs);
    const int read = BoardI2cReadByteData(i2c_fd, offset);
    if (read < 0) return EEPROM_ERR_IO;
    return read == data ? 0 : EEPROM_ERR_VERIFY;
}

int eeprom_read_byte(int addr, uint8_t* data) {
    if (!eeprom_lib_status) return EEPROM_ERR_NOT_OPEN;
    if (const int rc = CheckRange(addr, 1)) return rc;
    if (SelectBlock(addr / kEepromBlockSize) < 0) return EEPROM_ERR_IO;
    const int read = BoardI2cReadByteData(i2c_fd, static_cast<uint8_t>(addr % kEepromBlockSize));
    if (read < 0) return EEPROM_ERR_IO;
    *data = static_cast<uint8_t>(read);
    return 0;
}

// Every pause in this file goes through here, so the board clock alone sets the timing.
int eeprom_usleep(int usec) {
    return BoardSleepUs(usec);
}
