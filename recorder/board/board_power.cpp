/*
 * Maps the power driver onto the board root: without a root both directions use one file,
 * otherwise commands are appended to a separate journal.
 */
#include "board_power.h"

#include <fcntl.h>

#include "board_path.h"

std::string BoardPowerStatePath() {
    return BoardPath(kPowerDriverPath);
}

std::string BoardPowerCommandPath() {
    if (BoardRoot().empty()) return kPowerDriverPath;
    return BoardPath(kPowerDriverPath) + ".commands";
}

int BoardOpenPowerCommands() {
    const int flags = BoardRoot().empty() ? O_WRONLY : (O_WRONLY | O_APPEND);
    return ::open(BoardPowerCommandPath().c_str(), flags | O_CLOEXEC);
}
