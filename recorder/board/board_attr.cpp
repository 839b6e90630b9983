#include "board_attr.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "board_path.h"

int BoardWriteAttribute(const std::string& board_path, const std::string& text) {
    const int flags = O_RDWR | O_CLOEXEC | (BoardRoot().empty() ? 0 : O_TRUNC);
    const int fd = ::open(BoardPath(board_path).c_str(), flags);
    if (fd < 0) return -errno;
    int result = 0;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) result = -errno;
    else if (static_cast<size_t>(n) != text.size()) result = -EIO;
    ::close(fd);
    return result;
}
