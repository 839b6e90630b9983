// I2C adapter access: open an adapter device, select a 7-bit slave address, SMBus-style
// transfers (I2C block write and read at a command/offset byte, byte-data write and read).
//
// On the board the calls are the adapter's ioctls. On a simulated board (KAVRI_BOARD_ROOT set)
// the adapter is a serial EEPROM of 256-byte blocks behind consecutive slave addresses
// from 0x54, kept in files of the board root (for adapter device D, e.g. "/dev/i2c/1"):
//
//   <root>D            the memory image: block b (slave 0x54 + b) at file offset b * 256;
//                      bytes past the end of the file read as 0xFF. Missing: open fails.
//   <root>D.faults     optional settings and injected faults, "name value" per line, read at
//                      every transfer (counters are written back as they are used up):
//                        slaves N          slaves 0x54 .. 0x54+N-1 answer (default 4)
//                        fail_writes N     the next N write transfers fail
//                        fail_reads N      the next N read transfers fail
//                        wrong_read A N    the next N read transfers that cover EEPROM
//                                          address A deliver that byte inverted
//                        wp_stuck 1        write protection is on whatever the protect file says
//   <root>D.journal    one line appended per call (open, slave, write, read, wbyte, rbyte,
//                      close) with its arguments and outcome; writes also note the state of the
//                      write-protect line.
//
// The memory behaves as the part: a block write wraps within its 16-byte page, reads roll over
// within the 256-byte block, and writes are ignored (the transfer itself succeeds) while the
// write-protect file "/proc/driver/eeprom_wp" of the board root begins with "1".
#ifndef KAVRI_BOARD_I2C_H
#define KAVRI_BOARD_I2C_H

#include <cstdint>
#include <string>

constexpr int kBoardI2cMaxBlock = 32;  // bytes per SMBus block transfer

// Opens the adapter (a board path) read-write. A descriptor, or -1.
int BoardI2cOpen(const char* device);
// Closes it. 0, or -1.
int BoardI2cClose(int fd);
// Addresses the following transfers to the 7-bit slave `addr`. 0, or -1 when refused.
int BoardI2cSelectSlave(int fd, int addr);
// I2C block write: the command (offset) byte, then `length` (1..32) bytes. 0, or -1.
int BoardI2cWriteBlockData(int fd, uint8_t command, int length, const uint8_t* values);
// I2C block read of `length` (1..32) bytes from the command (offset). The number of bytes read,
// or -1.
int BoardI2cReadBlockData(int fd, uint8_t command, int length, uint8_t* values);
// Byte-data write and read at the command (offset). Write: 0 or -1. Read: the byte, or -1.
int BoardI2cWriteByteData(int fd, uint8_t command, uint8_t value);
int BoardI2cReadByteData(int fd, uint8_t command);

// Files of the simulated EEPROM behind an adapter device (a board path), for the simulator
// and tests.
std::string BoardI2cImagePath(const char* device);
std::string BoardI2cFaultsPath(const char* device);
std::string BoardI2cJournalPath(const char* device);

#endif
