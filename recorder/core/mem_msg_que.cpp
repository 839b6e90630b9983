#include "mem_msg_que.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board_path.h"

namespace {

constexpr size_t kTypeWord = sizeof(int32_t);

// A kernel message: the kernel's own type word, then the text.
std::vector<unsigned char> KernelBuffer(size_t text_bytes) {
    return std::vector<unsigned char>(sizeof(long) + text_bytes, 0);
}

}  // namespace

int g_MSG_MakeKeyDir(const char* path) {
    if (path == nullptr) return -EINVAL;
    const std::string dir = BoardPath(path);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -errno;

    // Check what is there now through a descriptor of the folder itself, so a folder swapped
    // for a link after the check cannot be narrowed or trusted by mistake.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? -ENOTDIR : -errno;
    struct stat st;
    int result = 0;
    if (::fstat(fd, &st) != 0) {
        result = -errno;
    } else if (!S_ISDIR(st.st_mode)) {
        result = -ENOTDIR;
    } else if (st.st_uid != ::geteuid()) {
        result = -EPERM;
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result = -errno;
    }
    ::close(fd);
    return result;
}

int g_MSG_Create(const char* path) {
    const key_t key = BoardIpcKey(path != nullptr ? path : ".", 'm');
    if (key == static_cast<key_t>(-1)) return -ENOENT;
    return ::msgget(key, IPC_CREAT | 0660);
}

int g_MSG_Send(int qid, const void* data, int size, long type, int flag) {
    if (size < 0 || (data == nullptr && size > 0)) return -1;
    std::vector<unsigned char> buf = KernelBuffer(static_cast<size_t>(size));
    std::memcpy(buf.data(), &type, sizeof(long));
    if (size > 0) std::memcpy(buf.data() + sizeof(long), data, static_cast<size_t>(size));

    for (;;) {
        if (::msgsnd(qid, buf.data(), static_cast<size_t>(size), flag) == 0) return 1;
        if (errno == EINTR) continue;  // the tick signal; the message was not sent
        return ((flag & IPC_NOWAIT) != 0 && errno == EAGAIN) ? 0 : -1;
    }
}

int g_MSG_Recv(int qid, void* data, int size, long type, int flag) {
    if (size < 0 || (data == nullptr && size > 0)) return -1;
    struct msqid_ds status;
    if (::msgctl(qid, IPC_STAT, &status) != 0) return -1;
    if (status.msg_qnum == 0) return -ENOENT;

    // One spare byte tells an exact message from a longer one cut short by MSG_NOERROR; a
    // message of another length is thereby taken off the queue instead of blocking it.
    const size_t expected = static_cast<size_t>(size);
    std::vector<unsigned char> buf = KernelBuffer(expected + 1);
    ssize_t got;
    for (;;) {
        got = ::msgrcv(qid, buf.data(), expected + 1, type, flag | MSG_NOERROR);
        if (got >= 0 || errno != EINTR) break;
    }
    if (got < 0) return ((flag & IPC_NOWAIT) != 0 && errno == ENOMSG) ? 0 : -1;
    if (static_cast<size_t>(got) != expected) return 0;

    // The caller's view: the 32-bit type word, then the first size - 4 text bytes.
    if (expected == 0) return 1;
    long kernel_type = 0;
    std::memcpy(&kernel_type, buf.data(), sizeof(long));
    const int32_t type_word = static_cast<int32_t>(kernel_type);
    const size_t head = std::min(expected, kTypeWord);
    std::memcpy(data, &type_word, head);
    if (expected > head) {
        std::memcpy(static_cast<unsigned char*>(data) + head, buf.data() + sizeof(long), expected - head);
    }
    return 1;
}

int g_MSG_Delete(int qid) {
    return ::msgctl(qid, IPC_RMID, nullptr);
}

namespace {

// Messages on the queue now; -1 when the queue cannot be asked.
long QueueCount(int qid) {
    struct msqid_ds status;
    if (::msgctl(qid, IPC_STAT, &status) != 0) return -1;
    return static_cast<long>(status.msg_qnum);
}

}  // namespace

int MSG_Clear(int qid) {
    int last = 0;
    for (;;) {
        const long before = QueueCount(qid);
        if (before <= 0) break;
        Msgbuf msg{};
        const int got = g_MSG_Recv(qid, &msg, sizeof msg.md, 1, IPC_NOWAIT);
        if (got == 1) {
            last = msg.md.MsgLong[0];
            continue;
        }
        // 0 means either a type-1 message of another length was dropped (go on) or no type-1
        // message is queued at all, only others (done); the count tells them apart.
        if (got != 0 || QueueCount(qid) >= before) break;
    }
    return last;
}

int PrintQue(int PrintMode, const char* format, ...) {
    (void)PrintMode;
    (void)format;
    return 0;
}
