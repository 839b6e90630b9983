/*
 * Logs through an external program; then, on a fatal call with the watchdog on, it resets the
 * board through the power driver and exits.
 */
#include "dr_syslog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board_exit.h"
#include "board_power.h"
#include "board_shell.h"

namespace {

constexpr size_t kMaxMessage = 256;
constexpr size_t kArgumentSize = 2048;

}  // namespace

int getWDTtime() {
    const char* env = std::getenv(kWdtEnableEnv);
    if (env == nullptr || *env == '\0') return 0;
    long value = 0;
    // Accepts digits only and stops once past 127, so the long cannot overflow: "30" gives 30, "5"
    // gives 0 and "200" gives 0.
    for (const char* p = env; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + (*p - '0');
        if (value > 127) return 0;
    }
    return value >= 11 ? static_cast<int>(value) : 0;
}

int DR_SysLog(uint32_t ErrCode, const char* Msg, const char* FileName, const char* FunctionName,
              int LineNumber, int reboot) {
    // The zeroed 257-byte buffer keeps a terminator even when strncpy copies a full 256
    // characters.
    char message[kMaxMessage + 1] = {};
    if (Msg != nullptr) std::strncpy(message, Msg, kMaxMessage);

    char argument[kArgumentSize] = {};
    std::snprintf(argument, sizeof argument, "0x%08x,%s,%s,%s,L%d",
                  static_cast<unsigned>(ErrCode), message, FileName != nullptr ? FileName : "",
                  FunctionName != nullptr ? FunctionName : "", LineNumber);

    // The outcome of the log program does not matter to the caller.
    (void)BoardRun({kLogRecordPath, argument});

    if (reboot == 1 && getWDTtime() >= 1) {
        const int fd = BoardOpenPowerCommands();
        if (fd < 0) {
            std::printf("DR_SysLog : Can not open /proc/driver/power\n");
        } else {
            static const char kReset[] = "2\n";
            // Sends the two command bytes, leaving out the terminating zero.
            ssize_t written = ::write(fd, kReset, sizeof kReset - 1);
            (void)written;
            ::close(fd);
        }
        // Exits whether or not the driver could be opened.
        BoardExit(1);
    }
    return 0;
}
