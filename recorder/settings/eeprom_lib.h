// The settings EEPROM on I2C adapter "/dev/i2c/1": four 256-byte blocks at the slave addresses
// 0x54..0x57 (EEPROM address A lies in the block of slave 0x54 + A / 256, at offset A % 256),
// written in 16-byte pages and verified by reading back; the write-protect line is switched
// through "/proc/driver/eeprom_wp".
//
// One driver state for the whole process, used by the main thread only. Each user opens the
// driver, works and closes it again.
#ifndef KAVRI_EEPROM_LIB_H
#define KAVRI_EEPROM_LIB_H

#include <cstdint>

constexpr const char* kEepromDevice = "/dev/i2c/1";
constexpr const char* kEepromWriteProtect = "/proc/driver/eeprom_wp";
constexpr int kEepromFirstSlave = 0x54;
constexpr int kEepromMaxBlocks = 4;
constexpr int kEepromBlockSize = 256;
constexpr int kEepromPageSize = 16;   // a write chunk never crosses a page
constexpr int kEepromReadChunk = 32;  // bytes per block read
constexpr int kEepromTries = 4;       // attempts per transfer
constexpr int kEepromPauseUs = 5000;  // between attempts and before a read-back

// Results of the driver calls (0 = success).
enum : int {
    EEPROM_ERR_IO = -1,        // I2C failure or device not opened
    EEPROM_ERR_ADDR = -2,      // first address beyond the last block
    EEPROM_ERR_RANGE = -3,     // range passes the end of the device
    EEPROM_ERR_VERIFY = -4,    // written data reads back differently
    EEPROM_ERR_OPEN = -5,      // driver already open
    EEPROM_ERR_NOT_OPEN = -6,  // driver not open
};

// Opens the adapter and counts the blocks (slaves from 0x54 upward that the adapter accepts).
// 0; -5 when already open; -1 when the device cannot be opened (the driver stays closed).
int eeprom_open(void);
// Closes the device. 0, or -6 when not open.
int eeprom_close(void);
// Size of the device in bytes (blocks x 256), or -6 when not open.
int eeprom_geteepromsize(void);
// Write "0" resp. "1" with its NUL into the write-protect file: 0, or -1 when it cannot be
// opened.
int eeprom_write_protect_disable(void);
int eeprom_write_protect_enable(void);
// `size` bytes at EEPROM address `addr`. Write: in chunks within 16-byte pages, each written
// with up to four attempts and verified by a read-back; a chunk that reads back differently is
// printed byte by byte. Read: chunks of up to 32 bytes. 0, or -1, -2, -3, -4 (write), -6.
int eeprom_write_block(int addr, int size, const uint8_t* data);
int eeprom_read_block(int addr, int size, uint8_t* data);
// One byte; the write is verified. 0, or -1, -2, -4 (write), -6.
int eeprom_write_byte(int addr, uint8_t data);
int eeprom_read_byte(int addr, uint8_t* data);
// Sleeps `usec` microseconds of board time (an interruption does not shorten it). 0, or -1.
int eeprom_usleep(int usec);

#endif
