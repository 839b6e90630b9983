// Message queues: thin wrappers over SysV queues with one message shape.
//
// A message is a 32-bit type word followed by its text (`Msgbuf`: 64 bytes of text). On the
// queue it travels as a kernel message of type `type` whose text is exactly the `size` text
// bytes the sender passed (the kernel's type word is its own: 32 bits on the board, 64 on a
// PC). Receiving hands the caller the first `size` bytes of the `Msgbuf` shape: the 32-bit type
// word, then the first size - 4 text bytes; a host on the other end sends and receives the bare
// 64-byte texts.
//
// Queues are keyed by ftok(path, 'm') on key folders; the paths are board paths.
#ifndef KAVRI_MEM_MSG_QUE_H
#define KAVRI_MEM_MSG_QUE_H

#include <cstdint>

union commsg {
    char MsgData[64];
    int32_t MsgLong[16];
};

struct Msgbuf {
    int32_t MsgType;  // every sender uses 1
    commsg md;
};
typedef Msgbuf msg_t;

static_assert(sizeof(commsg) == 64, "message text is 64 bytes");
static_assert(sizeof(Msgbuf) == 68, "type word then 64 bytes, no padding");

// Key folders of the queues `main` creates, and the print-queue folder (no queue on it).
constexpr const char* kMsgQueKeyPaths[6] = {
    "/var/tmp/msgque1", "/var/tmp/msgque2", "/var/tmp/msgque3",
    "/var/tmp/msgque4", "/var/tmp/msgque5", "/var/tmp/msgque6",
};
constexpr const char* kPrintQueKeyPath = "/var/tmp/printque";

// Makes a key folder owner-only (mode 0700). A folder that already exists is kept when it is
// ours (a mode open to others is narrowed to 0700); one owned by another user, a symbolic
// link or anything but a folder is refused. Returns 0, or a negated error number.
int g_MSG_MakeKeyDir(const char* path);

// Creates or opens the queue keyed by ftok(path, 'm') ("." when path is null). Returns the
// queue id, -1 when msgget fails, -2 (-ENOENT) when the key cannot be made.
int g_MSG_Create(const char* path);

// Sends `size` text bytes at `data` as one message of type `type`. 1 when sent, 0 when `flag`
// holds IPC_NOWAIT and the queue is full, -1 on any other failure.
int g_MSG_Send(int qid, const void* data, int size, long type, int flag);

// Receives one message of type `type` whose kernel text is exactly `size` bytes and copies the
// type word and the first size - 4 text bytes into `data`; returns 1. An empty queue returns -2
// (-ENOENT) without waiting, whatever the flag. A message of any other length is taken off the
// queue and dropped: 0. A receive that finds no message with IPC_NOWAIT: 0; other failures:
// -1.
int g_MSG_Recv(int qid, void* data, int size, long type, int flag);

// Removes the queue; the result of the removal.
int g_MSG_Delete(int qid);

// Drains the queue: receives and drops type-1 64-byte messages with IPC_NOWAIT until none is
// left, and drops type-1 messages of any other length on the way. Returns text word 0 of the
// last 64-byte message received, 0 when there was none. It always ends: messages of other
// types are left where they are, and a receive that takes nothing off the queue stops it.
int MSG_Clear(int qid);

// Takes a print request of the media threads and drops it; returns 0. There is no print queue.
int PrintQue(int PrintMode, const char* format, ...);

#endif
