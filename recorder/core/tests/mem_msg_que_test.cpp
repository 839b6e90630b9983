// Message queues against real SysV queues keyed in a temporary board root.
#include "mem_msg_que.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "board_root_fixture.h"

namespace {

// A message as any process sees it through the kernel: the kernel's type word, then the text.
struct RawMessage {
    long mtype;
    unsigned char text[512];
};

class MsgQueTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        ASSERT_EQ(g_MSG_MakeKeyDir(kMsgQueKeyPaths[0]), 0);
        qid_ = g_MSG_Create(kMsgQueKeyPaths[0]);
        ASSERT_GE(qid_, 0);
    }
    void TearDown() override {
        if (qid_ >= 0) g_MSG_Delete(qid_);
        BoardRootTest::TearDown();
    }

    size_t QueueLength() {
        struct msqid_ds ds;
        EXPECT_EQ(msgctl(qid_, IPC_STAT, &ds), 0);
        return ds.msg_qnum;
    }

    void SendRaw(long type, const std::vector<unsigned char>& text) {
        RawMessage m{};
        m.mtype = type;
        std::memcpy(m.text, text.data(), text.size());
        ASSERT_EQ(msgsnd(qid_, &m, text.size(), IPC_NOWAIT), 0);
    }

    // A 64-byte message text as a host sends it: words A, B and zeros. The message type is the
    // kernel's own word in front of it, so `type` is not part of the text.
    static std::vector<unsigned char> Framed(int32_t type, int32_t a, int32_t b) {
        (void)type;
        std::vector<unsigned char> text(64, 0);
        std::memcpy(&text[0], &a, 4);
        std::memcpy(&text[4], &b, 4);
        return text;
    }

    int qid_ = -1;
};

TEST_F(MsgQueTest, SentMessageAsTheKernelCarriesIt) {
    Msgbuf out{};
    out.md.MsgLong[0] = 25;
    out.md.MsgLong[1] = -7;
    out.md.MsgLong[15] = 0x01020304;
    ASSERT_EQ(g_MSG_Send(qid_, &out.md, 64, 1, 0), 1);

    // Another process takes it off the queue with a plain msgrcv.
    const ChildResult child = RunInChild([this] {
        RawMessage m{};
        const ssize_t n = msgrcv(qid_, &m, 64, 0, IPC_NOWAIT);  // no room for more than the text
        int32_t words[16] = {};
        if (n > 0) std::memcpy(words, m.text, static_cast<size_t>(n) < sizeof words ? n : sizeof words);
        std::printf("%zd %ld %d %d %d", n, m.mtype, words[0], words[1], words[15]);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.out, "64 1 25 -7 16909060") << "the text is the 64 bytes, nothing in front";
    EXPECT_EQ(QueueLength(), 0u);
}

TEST_F(MsgQueTest, ReceivedDataIsTypeWordThenText) {
    Msgbuf out{};
    out.md.MsgLong[0] = 40;
    out.md.MsgLong[1] = 123456;
    ASSERT_EQ(g_MSG_Send(qid_, &out.md, 64, 1, IPC_NOWAIT), 1);

    Msgbuf in{};
    ASSERT_EQ(g_MSG_Recv(qid_, &in, 64, 1, IPC_NOWAIT), 1);
    EXPECT_EQ(in.MsgType, 1);
    EXPECT_EQ(in.md.MsgLong[0], 40);
    EXPECT_EQ(in.md.MsgLong[1], 123456);

    // A message framed by hand in the same layout reads the same way.
    SendRaw(1, Framed(1, 9, 77));
    Msgbuf raw_in{};
    ASSERT_EQ(g_MSG_Recv(qid_, &raw_in, 64, 1, 0), 1);
    EXPECT_EQ(raw_in.MsgType, 1);
    EXPECT_EQ(raw_in.md.MsgLong[0], 9);
    EXPECT_EQ(raw_in.md.MsgLong[1], 77);
}

TEST_F(MsgQueTest, EmptyQueueAnswersAtOnceEvenWhenBlocking) {
    Msgbuf in{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g_MSG_Recv(qid_, &in, 64, 1, 0), -2);
    EXPECT_EQ(g_MSG_Recv(qid_, &in, 64, 1, IPC_NOWAIT), -2);
    // A blocking wait would never end; the bound only catches a wait that gives up by itself,
    // with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Messages of another length are taken off and dropped; the queue never sticks on them, and
// the message behind them still arrives.
TEST_F(MsgQueTest, WrongLengthMessagesAreDroppedNotStuck) {
    for (size_t text_len : {size_t{0}, size_t{32}, size_t{63}, size_t{65}, size_t{68}, size_t{200}, size_t{512}}) {
        SCOPED_TRACE(text_len);
        std::vector<unsigned char> text(text_len, 0x5A);
        if (text_len > 0) SendRaw(1, text);
        else {
            RawMessage m{};
            m.mtype = 1;
            ASSERT_EQ(msgsnd(qid_, &m, 0, IPC_NOWAIT), 0);
        }
        SendRaw(1, Framed(1, 3, 4));
        ASSERT_EQ(QueueLength(), 2u);

        Msgbuf in{};
        in.md.MsgLong[0] = -1;
        EXPECT_EQ(g_MSG_Recv(qid_, &in, 64, 1, 0), 0);
        EXPECT_EQ(in.md.MsgLong[0], -1) << "a dropped message must not reach the caller";
        EXPECT_EQ(QueueLength(), 1u);
        ASSERT_EQ(g_MSG_Recv(qid_, &in, 64, 1, 0), 1);
        EXPECT_EQ(in.md.MsgLong[0], 3);
        EXPECT_EQ(in.md.MsgLong[1], 4);
        EXPECT_EQ(g_MSG_Recv(qid_, &in, 64, 1, 0), -2);
    }
}

TEST_F(MsgQueTest, OtherTypeWithNoWaitIsNoMessage) {
    SendRaw(2, Framed(2, 1, 1));
    Msgbuf in{};
    EXPECT_EQ(g_MSG_Recv(qid_, &in, 64, 1, IPC_NOWAIT), 0);
    EXPECT_EQ(QueueLength(), 1u);
}

TEST_F(MsgQueTest, FullQueueWithNoWaitIsNotSent) {
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(qid_, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 2 * 64;
    ASSERT_EQ(msgctl(qid_, IPC_SET, &ds), 0);

    Msgbuf out{};
    EXPECT_EQ(g_MSG_Send(qid_, &out.md, 64, 1, IPC_NOWAIT), 1);
    EXPECT_EQ(g_MSG_Send(qid_, &out.md, 64, 1, IPC_NOWAIT), 1);
    EXPECT_EQ(g_MSG_Send(qid_, &out.md, 64, 1, IPC_NOWAIT), 0);
    EXPECT_EQ(QueueLength(), 2u);
}

TEST_F(MsgQueTest, FailuresAreReported) {
    Msgbuf m{};
    EXPECT_EQ(g_MSG_Create("/var/tmp/no-such-folder"), -2);
    EXPECT_EQ(g_MSG_Send(-1, &m.md, 64, 1, IPC_NOWAIT), -1);
    EXPECT_EQ(g_MSG_Recv(-1, &m, 64, 1, IPC_NOWAIT), -1);
    EXPECT_EQ(g_MSG_Send(qid_, &m.md, 64, 0, IPC_NOWAIT), -1) << "type 0 is not a message type";
}

// Draining ends whatever the queue holds: type-1 messages go (the right length is reported by
// text word 0, other lengths are dropped), messages of other types stay and do not stall it.
// It runs in a child with an alarm, so a drain that spins fails instead of hanging the test.
TEST_F(MsgQueTest, ClearEndsWhateverTheQueueHolds) {
    struct Case {
        const char* name;
        std::vector<std::pair<long, std::vector<unsigned char>>> queued;
        const char* result;   // MSG_Clear's answer
        size_t left;          // messages still queued
    };
    const std::vector<unsigned char> short_text(20, 0x11);
    const std::vector<Case> cases = {
        {"empty", {}, "0", 0},
        {"one stray type 2", {{2, Framed(2, 5, 6)}}, "0", 1},
        {"type 1 then strays", {{1, Framed(1, 7, 0)}, {2, Framed(2, 8, 0)}, {3, short_text}}, "7", 2},
        {"short type 1 then type 1", {{1, short_text}, {1, Framed(1, 9, 0)}, {1, Framed(1, 10, 0)}},
         "10", 0},
        {"strays around type 1", {{5, Framed(5, 1, 0)}, {1, Framed(1, 11, 0)}, {2, short_text}}, "11", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& m : c.queued) SendRaw(m.first, m.second);
        const ChildResult child = RunInChild([this] {
            ::alarm(30);
            std::printf("%d", MSG_Clear(qid_));
        });
        ASSERT_TRUE(child.exited) << "MSG_Clear did not end";
        EXPECT_EQ(child.out, c.result);
        EXPECT_EQ(QueueLength(), c.left);
        RawMessage m{};
        while (msgrcv(qid_, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        }
    }
}

// The same board path in two board roots keys two different queues.
TEST_F(MsgQueTest, BoardRootsDoNotShareQueues) {
    EXPECT_EQ(g_MSG_Create(kMsgQueKeyPaths[0]), qid_);
    const std::string first_root = root_;

    char templ[] = "/tmp/kavri-ctl-other-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string other = templ;
    ASSERT_EQ(mkdir((other + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other + "/var/tmp").c_str(), 0755), 0);
    setenv("KAVRI_BOARD_ROOT", other.c_str(), 1);
    ASSERT_EQ(g_MSG_MakeKeyDir(kMsgQueKeyPaths[0]), 0);
    const int other_qid = g_MSG_Create(kMsgQueKeyPaths[0]);
    setenv("KAVRI_BOARD_ROOT", first_root.c_str(), 1);
    ASSERT_GE(other_qid, 0);
    EXPECT_NE(other_qid, qid_);
    EXPECT_EQ(g_MSG_Delete(other_qid), 0);
    rmdir((other + "/var/tmp/msgque1").c_str());
    rmdir((other + "/var/tmp").c_str());
    rmdir((other + "/var").c_str());
    rmdir(other.c_str());
}

// Key folders: made owner-only; an existing folder is trusted only when it is ours.
class KeyDirTest : public BoardRootTest {};

TEST_F(KeyDirTest, NewFolderIsOwnerOnly) {
    ::umask(0);
    ASSERT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque3"), 0);
    ::umask(022);
    struct stat st;
    ASSERT_EQ(lstat(Root("/var/tmp/msgque3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque3"), 0) << "an existing folder of ours is no error";
}

TEST_F(KeyDirTest, OurFolderOpenToOthersIsNarrowed) {
    ASSERT_EQ(mkdir(Root("/var/tmp/msgque2").c_str(), 0700), 0);
    ASSERT_EQ(chmod(Root("/var/tmp/msgque2").c_str(), 01777), 0);
    ASSERT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque2"), 0);
    struct stat st;
    ASSERT_EQ(stat(Root("/var/tmp/msgque2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(KeyDirTest, UntrustedEntriesAreRefused) {
    // A link to a folder, a plain file, and (as root) a folder owned by someone else.
    ASSERT_EQ(mkdir(Root("/var/tmp/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(Root("/var/tmp/elsewhere").c_str(), Root("/var/tmp/msgque4").c_str()), 0);
    EXPECT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque4"), -ENOTDIR);

    WriteFile("/var/tmp/msgque5", "x", 0600);
    EXPECT_LT(g_MSG_MakeKeyDir("/var/tmp/msgque5"), 0);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ASSERT_EQ(mkdir(Root("/var/tmp/msgque6").c_str(), 0700), 0);
    ASSERT_EQ(chmod(Root("/var/tmp/msgque6").c_str(), 0777), 0);
    ASSERT_EQ(chown(Root("/var/tmp/msgque6").c_str(), 4242, 4242), 0);
    EXPECT_EQ(g_MSG_MakeKeyDir("/var/tmp/msgque6"), -EPERM);
    struct stat st;
    ASSERT_EQ(stat(Root("/var/tmp/msgque6").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "a folder that is not ours is left alone";
}

}  // namespace
