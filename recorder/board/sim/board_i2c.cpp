/*
 * Wraps Linux i2c-dev SMBus block and byte transfers. When a board root is set, it replaces them
 * with a simulated EEPROM stored in the file that BoardI2cOpen opens. Each slave from
 * kSimFirstSlave maps to one 256-byte block of that file; writes wrap within 16-byte pages, and
 * reads roll over within the block. A faults file beside the image sets how many slaves answer,
 * how many writes or reads fail, one byte to return inverted, and a stuck write-protect; each
 * counter is written back as it is used. Every simulated call is appended to a journal.
 * Descriptors opened under a root are kept in g_sim, and all others go to the kernel ioctls.
 */
#include "board_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "board_path.h"

namespace {

constexpr const char* kWriteProtectPath = "/proc/driver/eeprom_wp";
constexpr int kSimFirstSlave = 0x54;
constexpr int kSimBlock = 256;
constexpr int kSimPage = 16;

// ---- Simulated EEPROM ---------------------------------------------------------------------

struct SimHandle {
    std::string device;  // board path of the adapter
    int slave = -1;      // selected slave, -1 = none
};

std::mutex g_mutex;                   // guards g_sim and the simulator's files
std::map<int, SimHandle> g_sim;       // open simulated adapters by descriptor

// Defaults apply when the faults file is missing: four slaves, no failures, and a wrong_addr of -1
// that matches no byte.
struct SimFaults {
    bool present = false;  // the faults file exists
    int slaves = 4;
    int fail_writes = 0;
    int fail_reads = 0;
    // An absolute offset in the image, block * 256 + offset within the block.
    long wrong_addr = -1;
    int wrong_count = 0;
    bool wp_stuck = false;
};

// Unknown names are skipped, and a missing number reads as 0, so a bare "slaves" line leaves no
// slave answering.
SimFaults ReadFaults(const std::string& path) {
    SimFaults f;
    std::ifstream in(path);
    if (!in) return f;
    f.present = true;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        if (!(ls >> name)) continue;
        long a = 0, b = 0;
        ls >> a;
        if (name == "slaves") f.slaves = static_cast<int>(a);
        else if (name == "fail_writes") f.fail_writes = static_cast<int>(a);
        else if (name == "fail_reads") f.fail_reads = static_cast<int>(a);
        else if (name == "wp_stuck") f.wp_stuck = a != 0;
        else if (name == "wrong_read") {
            ls >> b;
            f.wrong_addr = a;
            f.wrong_count = static_cast<int>(b);
        }
    }
    return f;
}

// Rewrites the whole file in this fixed form, so any other lines in it are lost once a counter is
// consumed.
void WriteFaults(const std::string& path, const SimFaults& f) {
    std::ofstream out(path, std::ios::trunc);
    out << "slaves " << f.slaves << "\n"
        << "fail_writes " << f.fail_writes << "\n"
        << "fail_reads " << f.fail_reads << "\n"
        << "wrong_read " << f.wrong_addr << " " << f.wrong_count << "\n"
        << "wp_stuck " << (f.wp_stuck ? 1 : 0) << "\n";
}

void Journal(const std::string& device, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Journal(const std::string& device, const char* fmt, ...) {
    // Journal lines longer than 159 characters are truncated.
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Opened per call in append mode, so entries from successive calls accumulate.
    std::ofstream out(BoardI2cJournalPath(device.c_str()), std::ios::app);
    out << line << "\n";
}

// The write-protect line: on when the protect file begins with "1" or protection is stuck.
bool WriteProtected(const SimFaults& f) {
    if (f.wp_stuck) return true;
    // The protect file is resolved through BoardPath, and only its first byte is read.
    std::ifstream in(BoardPath(kWriteProtectPath), std::ios::binary);
    char c = 0;
    return in.get(c) && c == '1';
}

bool SimSlaveAccepted(const SimFaults& f, int addr) {
    // With slaves 4, addresses 0x54 to 0x57 answer; slaves 0 refuses every address.
    return addr >= kSimFirstSlave && addr < kSimFirstSlave + f.slaves;
}

// One 256-byte block of the image (0xFF past the end of the file).
bool LoadBlock(int fd, int block, uint8_t* data) {
    // Bytes past the end of the file stay 0xFF, so an empty image reads as all 0xFF; only a read
    // error counts as failure.
    std::memset(data, 0xFF, kSimBlock);
    const ssize_t n = ::pread(fd, data, kSimBlock, static_cast<off_t>(block) * kSimBlock);
    return n >= 0;
}

bool StoreBlock(int fd, int block, const uint8_t* data) {
    // Always writes the whole block, extending the image file when the block lies past its end.
    return ::pwrite(fd, data, kSimBlock, static_cast<off_t>(block) * kSimBlock) == kSimBlock;
}

// Looks up a simulated handle with a selected slave; null when the descriptor is not simulated.
SimHandle* FindSim(int fd) {
    const auto it = g_sim.find(fd);
    return it == g_sim.end() ? nullptr : &it->second;
}

// Consumes one failure of a kind when one is pending.
bool TakeFailure(SimFaults& f, int SimFaults::*counter, const std::string& faults_path) {
    // The pointer to member picks which counter to consume, and the count is written back at once
    // so the next call sees it used.
    if (f.*counter <= 0) return false;
    --(f.*counter);
    WriteFaults(faults_path, f);
    return true;
}

int SimWrite(int fd, SimHandle& h, uint8_t command, int length, const uint8_t* values,
             const char* kind) {
    const std::string faults_path = BoardI2cFaultsPath(h.device.c_str());
    SimFaults f = ReadFaults(faults_path);
    // Protection is read before the checks so that failure lines also record it.
    const bool wp = WriteProtected(f);
    // The failure counter is tested last, so a call refused for slave or length does not consume a
    // pending failure.
    if (h.slave < 0 || !SimSlaveAccepted(f, h.slave) || length < 1 || length > kBoardI2cMaxBlock ||
        TakeFailure(f, &SimFaults::fail_writes, faults_path)) {
        Journal(h.device, "%s 0x%02x 0x%02x %d wp%d fail", kind, h.slave, command, length, wp);
        return -1;
    }
    // A protected write reports success but leaves the image untouched.
    if (wp) {
        Journal(h.device, "%s 0x%02x 0x%02x %d wp1 protected", kind, h.slave, command, length);
        return 0;
    }
    // Slave 0x55 uses block 1, which starts at file offset 256.
    const int block = h.slave - kSimFirstSlave;
    uint8_t data[kSimBlock];
    if (!LoadBlock(fd, block, data)) return -1;
    // The address counter wraps within the page of the first byte.
    const int page = command & ~(kSimPage - 1);
    // Command 0x1E with length 4 gives page 0x10 and offsets 0x1E, 0x1F, 0x10 and 0x11.
    for (int i = 0; i < length; ++i) data[page | ((command + i) & (kSimPage - 1))] = values[i];
    if (!StoreBlock(fd, block, data)) return -1;
    Journal(h.device, "%s 0x%02x 0x%02x %d wp0 ok", kind, h.slave, command, length);
    return 0;
}

int SimRead(int fd, SimHandle& h, uint8_t command, int length, uint8_t* values, const char* kind) {
    const std::string faults_path = BoardI2cFaultsPath(h.device.c_str());
    SimFaults f = ReadFaults(faults_path);
    if (h.slave < 0 || !SimSlaveAccepted(f, h.slave) || length < 1 || length > kBoardI2cMaxBlock ||
        TakeFailure(f, &SimFaults::fail_reads, faults_path)) {
        Journal(h.device, "%s 0x%02x 0x%02x %d fail", kind, h.slave, command, length);
        return -1;
    }
    const int block = h.slave - kSimFirstSlave;
    uint8_t data[kSimBlock];
    if (!LoadBlock(fd, block, data)) return -1;
    bool wrong = false;
    for (int i = 0; i < length; ++i) {
        // Command 0xFE with length 4 reads offsets 0xFE, 0xFF, 0x00 and 0x01.
        const int offset = (command + i) & (kSimBlock - 1);  // rolls over within the block
        values[i] = data[offset];
        if (f.wrong_count > 0 && f.wrong_addr == static_cast<long>(block) * kSimBlock + offset) {
            values[i] = static_cast<uint8_t>(~values[i]);
            wrong = true;
        }
    }
    // wrong_count drops by one for each read that hit the address, not for each inverted byte.
    if (wrong) {
        --f.wrong_count;
        WriteFaults(faults_path, f);
    }
    Journal(h.device, "%s 0x%02x 0x%02x %d ok%s", kind, h.slave, command, length,
            wrong ? " wrong" : "");
    // Returns the requested length as the byte count, like a full hardware read.
    return length;
}

// ---- Adapter ioctls -------------------------------------------------------------------------

int SmbusAccess(int fd, uint8_t read_write, uint8_t command, uint32_t size,
                union i2c_smbus_data* data) {
    struct i2c_smbus_ioctl_data args;
    args.read_write = read_write;
    args.command = command;
    args.size = size;
    args.data = data;
    // Returns -1 when the ioctl fails, with errno left by ioctl.
    return ::ioctl(fd, I2C_SMBUS, &args) < 0 ? -1 : 0;
}

}  // namespace

std::string BoardI2cImagePath(const char* device) {
    return BoardPath(device);
}

std::string BoardI2cFaultsPath(const char* device) {
    return BoardPath(device) + ".faults";
}

std::string BoardI2cJournalPath(const char* device) {
    return BoardPath(device) + ".journal";
}

int BoardI2cOpen(const char* device) {
    if (device == nullptr) return -1;
    // The device is opened first; without a board root the descriptor is returned untracked, so
    // every later call goes to the kernel.
    const int fd = ::open(BoardPath(device).c_str(), O_RDWR | O_CLOEXEC);
    if (BoardRoot().empty()) return fd;
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal(device, "open %s %s", device, fd >= 0 ? "ok" : "fail");
    // Failed opens are journaled but not tracked.
    if (fd >= 0) g_sim[fd] = SimHandle{device, -1};
    return fd;
}

int BoardI2cClose(int fd) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_sim.find(fd);
        if (it != g_sim.end()) {
            // Journals while the device name is still known; the descriptor itself is closed
            // outside the lock.
            Journal(it->second.device, "close");
            g_sim.erase(it);
        }
    }
    return ::close(fd) == 0 ? 0 : -1;
}

int BoardI2cSelectSlave(int fd, int addr) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (SimHandle* h = FindSim(fd)) {
            // Rereads the faults file on every call; a refused address keeps the previous
            // selection.
            const bool ok = SimSlaveAccepted(ReadFaults(BoardI2cFaultsPath(h->device.c_str())), addr);
            Journal(h->device, "slave 0x%02x %s", addr, ok ? "ok" : "refused");
            if (!ok) return -1;
            h->slave = addr;
            return 0;
        }
    }
    return ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr)) < 0 ? -1 : 0;
}

int BoardI2cWriteBlockData(int fd, uint8_t command, int length, const uint8_t* values) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The simulated path returns before the length check below because SimWrite checks length
        // itself and journals the failure.
        if (SimHandle* h = FindSim(fd)) return SimWrite(fd, *h, command, length, values, "write");
    }
    if (length < 1 || length > kBoardI2cMaxBlock) return -1;
    union i2c_smbus_data data;
    // For I2C block data, block[0] holds the length and the bytes start at block[1].
    data.block[0] = static_cast<uint8_t>(length);
    std::memcpy(&data.block[1], values, static_cast<size_t>(length));
    return SmbusAccess(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

int BoardI2cReadBlockData(int fd, uint8_t command, int length, uint8_t* values) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (SimHandle* h = FindSim(fd)) return SimRead(fd, *h, command, length, values, "read");
    }
    if (length < 1 || length > kBoardI2cMaxBlock) return -1;
    union i2c_smbus_data data;
    data.block[0] = static_cast<uint8_t>(length);
    if (SmbusAccess(fd, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data) < 0) return -1;
    // The adapter may return fewer bytes than asked; asking for 8 and getting 6 copies and returns
    // 6.
    const int got = data.block[0] < length ? data.block[0] : length;
    std::memcpy(values, &data.block[1], static_cast<size_t>(got));
    return got;
}

int BoardI2cWriteByteData(int fd, uint8_t command, uint8_t value) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (SimHandle* h = FindSim(fd)) return SimWrite(fd, *h, command, 1, &value, "wbyte");
    }
    union i2c_smbus_data data;
    data.byte = value;
    return SmbusAccess(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}

int BoardI2cReadByteData(int fd, uint8_t command) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (SimHandle* h = FindSim(fd)) {
            uint8_t value = 0;
            // A byte comes back as 0 to 255 and failure as -1, so callers can tell them apart.
            return SimRead(fd, *h, command, 1, &value, "rbyte") < 0 ? -1 : value;
        }
    }
    union i2c_smbus_data data;
    if (SmbusAccess(fd, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data) < 0) return -1;
    // Returns the byte as a non-negative int.
    return data.byte;
}
