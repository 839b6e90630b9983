// The card daemon's queue on a real SysV queue: messages built byte by byte as the daemon lays
// them out, the first poll's skip of older messages, wrong lengths, a missing key file, the
// file-system panic; and the mount-state probe on /proc/mounts lines. Every poll runs in a
// child process, so each starts as a freshly started recorder does.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_path.h"
#include "board_root_fixture.h"
#include "dr_syslog.h"
#include "sd_event.h"

namespace {

// The daemon's message text: type, result, then four 64-character fields.
std::string EventText(int32_t type, const std::string& mntdir, const std::string& devname = "mmcblk0p1") {
    // Lays out 264 bytes: the type and result as 4-byte host-order ints, then four 64-byte fields
    // at offsets 8, 72, 136 and 200. The zero fill leaves each field NUL-terminated when the
    // copied text is shorter than 64 bytes. The test below reads the field at 72 back as "slotnum:
    // 0".
    std::string text(264, '\0');
    std::memcpy(&text[0], &type, 4);
    const int32_t result = 0;
    std::memcpy(&text[4], &result, 4);
    std::memcpy(&text[8], devname.data(), devname.size());
    std::memcpy(&text[72], "0", 1);
    std::memcpy(&text[136], mntdir.data(), mntdir.size());
    std::memcpy(&text[200], "vfat", 4);
    return text;
}

// Returns 7 so that a poll which reached the handler shows up as "rc 7". The printed line records
// which type and mount directory the handler received.
int AppliedTo(int type, const char* mntdir) {
    std::printf("applied %d %s\n", type, mntdir);
    return 7;
}

class SdQueueTest : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        // The key is derived from the key file's path with project id 'm', so the file has to
        // exist before Key() is used; the queue is then created with mode 0600.
        WriteFile(kSdEventKeyPath, "");
        qid_ = ::msgget(Key(), IPC_CREAT | 0600);
        ASSERT_GE(qid_, 0);
    }
    void TearDown() override {
        // Removes the queue so that the next test starts without one; qid_ is -1 when the test has
        // already removed it.
        if (qid_ >= 0) ::msgctl(qid_, IPC_RMID, nullptr);
        BoardRootTest::TearDown();
    }
    key_t Key() const { return SimulatedIpcKey(Root(kSdEventKeyPath), 'm'); }
    void Send(const std::string& text) {
        // msgsnd takes a long mtype (1 here) followed by the text, and the size passed counts only
        // the text.
        std::vector<char> buf(sizeof(long) + text.size());
        const long type = 1;
        std::memcpy(buf.data(), &type, sizeof type);
        std::memcpy(buf.data() + sizeof type, text.data(), text.size());
        ASSERT_EQ(::msgsnd(qid_, buf.data(), text.size(), IPC_NOWAIT), 0);
    }
    // Polls `n` times in a fresh child with the test handler installed; the results are
    // printed as "rc N".
    static std::string Polls(int n, const std::function<void()>& between = nullptr) {
        // `between` runs inside the child before each poll, so a message it sends arrives after
        // that child's first poll has already run.
        return RunInChild([n, between] {
                   SetCardEventHandler(AppliedTo);
                   for (int i = 0; i < n; ++i) {
                       if (between) between();
                       std::printf("rc %d\n", poll_event(0));
                   }
               }).out;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Restarting at at + 1 also counts overlapping matches.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    int qid_ = -1;
};

// All three messages wait before the first poll, so it skips the two older ones and applies
// "third"; the second poll finds the queue empty and returns -1.
TEST_F(SdQueueTest, OnlyTheNewestOfTheQueuedMessagesIsApplied) {
    Send(EventText(1, "/mnt/mmc0_p1", "first"));
    Send(EventText(2, "/mnt/mmc0_p1", "second"));
    Send(EventText(1, "/mnt/mmc1_p1", "third"));
    const std::string out = Polls(2);
    EXPECT_EQ(Count(out, "Kavri : DEBUG :: !!! skip event message !!!\n"), 2u) << out;
    EXPECT_EQ(Count(out, "applied "), 1u) << out;
    EXPECT_NE(out.find("devname: third\nslotnum: 0\nmntdir : /mnt/mmc1_p1\nformat : vfat\n"
                       "applied 1 /mnt/mmc1_p1\nrc 7\nrc -1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("type   : 1\nresult : 0\n"), std::string::npos) << out;
}

TEST_F(SdQueueTest, LaterMessagesAreNotSkipped) {
    // Each message is sent after the child has started, so none counts as older: all three polls
    // apply theirs and return 7.
    const std::string out = Polls(3, [this] { Send(EventText(2, "/mnt/mmc0_p2")); });
    EXPECT_EQ(Count(out, "skip event message"), 0u) << out;
    EXPECT_EQ(Count(out, "rc 7\n"), 3u) << out;
}

TEST_F(SdQueueTest, MessageOfAnotherLengthIsDroppedAndTheNextDelivered) {
    // Step 0 sends nothing, step 1 sends 100 bytes and step 2 sends 264 + 200 bytes. Each of these
    // polls returns -1, and only step 3's full message prints its fields and is applied.
    int step = 0;
    const std::string out = Polls(4, [this, &step] {
        if (step == 1) Send(EventText(1, "/mnt/mmc0_p1").substr(0, 100));
        if (step == 2) Send(EventText(1, "/mnt/mmc0_p1") + std::string(200, 'x'));
        if (step == 3) Send(EventText(1, "/mnt/mmc0_p2"));
        ++step;
    });
    EXPECT_EQ(out, "rc -1\nrc -1\nrc -1\n" + out.substr(out.find("type")));
    EXPECT_NE(out.find("applied 1 /mnt/mmc0_p2\nrc 7\n"), std::string::npos) << out;
    // An empty queue shows that the wrong-length messages were taken off the queue, not left
    // waiting.
    struct msqid_ds st;
    ASSERT_EQ(::msgctl(qid_, IPC_STAT, &st), 0);
    EXPECT_EQ(st.msg_qnum, 0u);
}

TEST_F(SdQueueTest, QueueIsTheOwnersOnly) {
    ::msgctl(qid_, IPC_RMID, nullptr);
    qid_ = -1;
    Polls(1);
    qid_ = ::msgget(Key(), 0);
    ASSERT_GE(qid_, 0);
    struct msqid_ds st;
    ASSERT_EQ(::msgctl(qid_, IPC_STAT, &st), 0);
    EXPECT_EQ(st.msg_perm.mode & 0777, 0600u);
}

// Without the key file there is no queue: said once however often it is polled, and again
// after it was there in between.
TEST_F(SdQueueTest, MissingKeyFileIsSaidOnce) {
    // Polls 0–2 have no key file: the message appears once, then rc -2 three times. The file is
    // back for poll 3 (rc -1) and gone again for poll 4, so the message appears again before two
    // more rc -2.
    const std::string key = Root(kSdEventKeyPath);
    ASSERT_EQ(::unlink(key.c_str()), 0);
    int step = 0;
    const std::string out = Polls(6, [&] {
        if (step == 3) WriteFile(kSdEventKeyPath, "");
        if (step == 4) ::unlink(key.c_str());
        ++step;
    });
    EXPECT_EQ(out,
              "fail to create sysv queue key\n"
              "Kavri : no card events until /usr/local/sbin/notifysdevent_key is there\n"
              "rc -2\nrc -2\nrc -2\nrc -1\n"
              "fail to create sysv queue key\n"
              "Kavri : no card events until /usr/local/sbin/notifysdevent_key is there\n"
              "rc -2\nrc -2\n");
}

TEST_F(SdQueueTest, PanicIsLoggedAsFatalWithTheResetFlag) {
    WriteFile(kLogRecordPath, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Root("/sim/log") + "'\n", 0755);
    WriteFile("/proc/driver/power", "");
    WriteFile("/sim/log", "");
    Send(EventText(3, "/mnt/mmc0_p1"));
    const ChildResult r = RunInChild([] {
        ::setenv("WDT_ENABLE", "20", 1);
        poll_event(0);
        std::printf("not reset\n");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Kavri : FAT FileSystem Panic ! --> Reboot the system\n"), std::string::npos);
    EXPECT_EQ(r.out.find("not reset"), std::string::npos);
    EXPECT_EQ(ReadFile("/sim/log").rfind("0xf0000000,Fatal error is found.,", 0), 0u) << ReadFile("/sim/log");

    // An unknown type 9 is only reported, and the poll returns 0.
    Send(EventText(9, "/mnt/mmc0_p1"));
    EXPECT_NE(Polls(1).find("Kavri : Unknown Event Detected ! [event type=9]\nrc 0\n"), std::string::npos);
}

// The mount-state probe: lines of the device's partitions, the last one deciding.
class MountsTest : public BoardRootTest {};

// CheckSD gives 1 for a read-write line of the slot's device, 0 for read-only and -1 for no line;
// slot 1 is mmcblk0 and slot 2 is mmcblk1. With p1rw followed by p2ro, the later read-only line
// gives 0.
TEST_F(MountsTest, ReadWriteReadOnlyAndTheLastLineDeciding) {
    const std::string p1rw = "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw,relatime,fmask=0022 0 0\n";
    const std::string p1ro = "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat ro,relatime 0 0\n";
    const std::string p2ro = "/dev/mmcblk0p2 /mnt/mmc0_p2 vfat ro,relatime 0 0\n";
    const std::string m1rw = "/dev/mmcblk1p1 /mnt/mmc1_p1 vfat rw,relatime 0 0\n";
    const std::string other = "/dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n";
    struct Case {
        std::string mounts;
        int slot1, slot2;
    } cases[] = {
        {other, -1, -1},
        {other + p1rw, 1, -1},
        {other + p1ro, 0, -1},
        {p1rw + p2ro, 0, -1},  // partition 2 read-only, listed last
        {p2ro + p1rw, 1, -1},
        {p1rw + m1rw, 1, 1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        WriteFile("/proc/mounts", c.mounts);
        EXPECT_EQ(CheckSD(1), c.slot1) << c.mounts;
        EXPECT_EQ(CheckSD(2), c.slot2) << c.mounts;
    }
    WriteFile("/proc/mounts", p1ro);
    // A read-only card is also reported on stdout, naming the whole device rather than the
    // partition.
    testing::internal::CaptureStdout();
    CheckSD(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "### This SD Card [/dev/mmcblk0] is Read Only\n");
    ::unlink(Root("/proc/mounts").c_str());
    // Without /proc/mounts the result is -1, the same as no matching line.
    EXPECT_EQ(CheckSD(1), -1);
}

}  // namespace
