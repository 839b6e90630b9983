/*
 * Backs the wake-up with a non-blocking pipe: a pending byte marks it raised, and reading every
 * byte clears it.
 */
#include "dr_wake.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

DrWake::DrWake() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

DrWake::~DrWake() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void DrWake::Raise() {
    // Writes only when nothing is pending, so repeated raises leave one byte, not many.
    if (fds_[1] < 0 || Raised()) return;
    const char byte = 1;
    // A full pipe is raised already.
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void DrWake::Clear() {
    if (fds_[0] < 0) return;
    char bytes[64];
    for (;;) {
        const ssize_t n = ::read(fds_[0], bytes, sizeof bytes);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // The non-blocking end reports an empty pipe at once, so draining never waits.
        return;
    }
}

bool DrWake::Raised() const {
    if (fds_[0] < 0) return false;
    struct pollfd p = {fds_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
