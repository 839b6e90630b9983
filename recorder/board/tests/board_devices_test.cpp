// The board layer's devices on a simulated board: input events in the board's 16-byte layout,
// unmounting through the board root, card capacity, driver attributes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board_attr.h"
#include "board_card.h"
#include "board_input.h"
#include "board_path.h"
#include "test_files.h"
#include "test_wait.h"

namespace {

// Fixture that makes a fresh board root under /tmp, creates the folders the tests below write
// into, and points kBoardRootEnv at it so the board calls map board paths such as /dev/event1 or
// /proc/mounts into that tree.
class BoardDevices : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kavri-dev-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        // The mkdir results go unchecked. /sim/capacity holds one capacity file per card for
        // BoardStatfs, and /sys/class/leds/LED3 is the attribute folder; Write below makes no
        // folders, so these must exist first.
        for (const char* d : {"/proc", "/dev", "/mnt", "/mnt/mmc0_p1", "/sim", "/sim/capacity",
                              "/sys", "/sys/class", "/sys/class/leds", "/sys/class/leds/LED3"}) {
            ::mkdir((root_ + d).c_str(), 0755);
        }
        ::setenv(kBoardRootEnv, root_.c_str(), 1);
    }
    // The root is unset before the tree goes, so a later test without this fixture sees board
    // paths unmapped.
    void TearDown() override {
        ::unsetenv(kBoardRootEnv);
        RemoveTree(root_);
    }
    // Truncates and writes the bytes as given, relative to the root.
    void Write(const std::string& rel, const std::string& text) {
        std::ofstream(root_ + rel, std::ios::binary | std::ios::trunc) << text;
    }
    std::string Read(const std::string& rel) { return FileContents(root_ + rel); }
    std::string root_;
};

// Traces the layout byte by byte: sec 0x01020304 gives 04 03 02 01, usec -2 gives FE FF FF FF, the
// type takes two bytes (05 00 here), code 0x0102 gives 02 01 and value -1 gives FF FF FF FF.
TEST(BoardInputLayout, SixteenLittleEndianBytes) {
    BoardInputEvent ev;
    ev.sec = 0x01020304;
    ev.usec = -2;
    ev.type = kInputTypeSwitch;
    ev.code = 0x0102;
    ev.value = -1;
    uint8_t raw[kBoardInputEventSize];
    BoardEncodeInputEvent(ev, raw);
    const uint8_t expected[16] = {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF,
                                  0x05, 0x00, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(raw[i], expected[i]) << "byte " << i;
    // Decoding must give back the signed fields, the negative ones included.
    const BoardInputEvent back = BoardDecodeInputEvent(raw);
    EXPECT_EQ(back.sec, ev.sec);
    EXPECT_EQ(back.usec, ev.usec);
    EXPECT_EQ(back.type, ev.type);
    EXPECT_EQ(back.code, ev.code);
    EXPECT_EQ(back.value, ev.value);
}

TEST_F(BoardDevices, EventsThroughAFifoArriveWholeAndInOrder) {
    const std::string fifo = root_ + "/dev/event1";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = BoardOpenInput("/dev/event1");
    ASSERT_GE(reader, 0);
    BoardInputEvent ev;
    // The reader opens before any writer exists; a read whose limit passes without an event
    // returns 0.
    EXPECT_EQ(BoardReadInputEvent(reader, &ev, 20), 0) << "nobody writes yet";

    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    uint8_t raw[2][kBoardInputEventSize];
    for (int i = 0; i < 2; ++i) {
        BoardInputEvent out;
        out.type = kInputTypeSwitch;
        out.code = static_cast<uint16_t>(i);
        out.value = 10 + i;
        BoardEncodeInputEvent(out, raw[i]);
    }
    // The first event in two parts: the reader holds the first part and waits for the rest,
    // which comes once the fifo shows the first part taken. (The fifo is watched rather than
    // the thread's system call: under user-mode emulation /proc shows the host's calls.)
    ASSERT_EQ(::write(writer, raw[0], 5), 5);
    // The slots start at -2, a count these reads never return, so a read that never ran shows as a
    // failure.
    int got[2] = {-2, -2};
    BoardInputEvent read_ev[2];
    // Both reads run on one thread with a long limit, so the first read is already waiting when
    // the rest of event 0 arrives.
    std::thread read_two([&] {
        for (int i = 0; i < 2; ++i) got[i] = BoardReadInputEvent(reader, &read_ev[i], 60000);
    });
    // FIONREAD at 0 means the reader has taken the 5 bytes into its own buffer. Only then do the
    // other 11 come, so the test shows a partial event kept across reads, not dropped or returned
    // short.
    EXPECT_TRUE(WaitUntil([&] {
        int unread = -1;
        return ::ioctl(reader, FIONREAD, &unread) == 0 && unread == 0;
    }, 60));
    (void)::write(writer, raw[0] + 5, kBoardInputEventSize - 5);
    (void)::write(writer, raw[1], kBoardInputEventSize);
    read_two.join();
    // The counts are asserted first, so the field checks never read an event that was not filled.
    ASSERT_EQ(got[0], 1);
    EXPECT_EQ(read_ev[0].code, 0);
    EXPECT_EQ(read_ev[0].value, 10);
    ASSERT_EQ(got[1], 1);
    EXPECT_EQ(read_ev[1].code, 1);
    EXPECT_EQ(read_ev[1].value, 11);
    ::close(writer);
    ::close(reader);
}

// Without a time limit the read waits for an event or for the wake-up, whichever comes: an
// event already there is read first, a wake-up without an event ends the wait with 0, also one
// that comes while the read waits.
TEST_F(BoardDevices, AReadWithoutLimitEndsWithAnEventOrAWakeUp) {
    const std::string fifo = root_ + "/dev/event0";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = BoardOpenInput("/dev/event0");
    ASSERT_GE(reader, 0);
    // With a writer held open, the reader never sees every writer of the fifo gone.
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // held, as the board's driver is
    ASSERT_GE(writer, 0);
    // The pipe is the wake-up channel: a byte in wake[1] makes wake[0] readable, and wake[0] goes
    // to BoardReadInputEvent as its fourth argument.
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    uint8_t raw[kBoardInputEventSize];
    BoardInputEvent out;
    out.type = kInputTypeKey;
    out.code = 4;
    out.value = 1;
    BoardEncodeInputEvent(out, raw);

    BoardInputEvent ev;
    ASSERT_EQ(::write(writer, raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    ASSERT_EQ(::write(wake[1], "w", 1), 1);
    // The event and the wake-up are both ready, and the event comes first.
    ASSERT_EQ(BoardReadInputEvent(reader, &ev, -1, wake[0]), 1) << "the event before the wake-up";
    EXPECT_EQ(ev.code, 4);
    // The read leaves the wake byte in the pipe, since the ::read below still finds it. The caller
    // must drain it, or the next wait would end at once.
    EXPECT_EQ(BoardReadInputEvent(reader, &ev, -1, wake[0]), 0) << "then the wake-up";
    char byte;
    ASSERT_EQ(::read(wake[0], &byte, 1), 1);

    // A wake-up while the read waits.
    std::thread waker([&] { (void)::write(wake[1], "w", 1); });
    // The waker may write before or after the read starts waiting; both ways must give 0.
    EXPECT_EQ(BoardReadInputEvent(reader, &ev, -1, wake[0]), 0);
    waker.join();
    ASSERT_EQ(::read(wake[0], &byte, 1), 1);

    // An event while the read waits.
    std::thread sender([&] { (void)::write(writer, raw, sizeof raw); });
    EXPECT_EQ(BoardReadInputEvent(reader, &ev, -1, wake[0]), 1);
    sender.join();
    for (int fd : {wake[0], wake[1], writer, reader}) ::close(fd);
}

// In simulation an unmount rewrites the root's /proc/mounts without the matching line and appends
// the mount point to /proc/mounts.unmounts.
TEST_F(BoardDevices, UnmountDropsTheMountLineAndJournalsIt) {
    const std::string p1 = "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw,relatime 0 0\n";
    const std::string p2 = "/dev/mmcblk0p2 /mnt/mmc0_p2 vfat rw,relatime 0 0\n";
    Write("/proc/mounts", "rootfs / rootfs rw 0 0\n" + p1 + p2);
    EXPECT_EQ(BoardUnmount("/mnt/mmc0_p1"), 0);
    EXPECT_EQ(Read("/proc/mounts"), "rootfs / rootfs rw 0 0\n" + p2);
    EXPECT_EQ(Read("/proc/mounts.unmounts"), "/mnt/mmc0_p1\n");

    // errno is cleared so the EINVAL check shows it was set by this call.
    errno = 0;
    EXPECT_EQ(BoardUnmount("/mnt/mmc0_p1"), -1) << "no longer mounted";
    EXPECT_EQ(errno, EINVAL);
    // Only a whole mount point matches: /mnt/mmc0 is a prefix of both lines and still fails. The
    // unchanged journal shows failed calls write nothing to it.
    EXPECT_EQ(BoardUnmount("/mnt/mmc0"), -1) << "a prefix is not a mount point";
    EXPECT_EQ(Read("/proc/mounts.unmounts"), "/mnt/mmc0_p1\n");
}

// The capacity comes from /sim/capacity/ under the mount folder's last name. 33554432 bytes, 32
// MiB, must come back as blocks times block size.
TEST_F(BoardDevices, CardFreeSpaceIsCapacityMinusWhatFilesUse) {
    Write("/sim/capacity/mmc0_p1", "33554432\n");  // 32 MiB
    BoardFsStat st;
    ASSERT_EQ(BoardStatfs("/mnt/mmc0_p1", &st), 0);
    const uint64_t empty_free = st.blocks_available * st.block_size;
    EXPECT_EQ(st.blocks * st.block_size, 33554432u);
    Write("/mnt/mmc0_p1/FILE00001.ASF", std::string(1 << 20, 'x'));
    ASSERT_EQ(BoardStatfs("/mnt/mmc0_p1", &st), 0);
    // After a 1048576-byte file, the free space must drop by exactly 1048576 bytes.
    EXPECT_EQ(empty_free - st.blocks_available * st.block_size, 1u << 20);
}

TEST_F(BoardDevices, AttributeWritesReplaceTheValueAndNeverCreate) {
    Write("/sys/class/leds/LED3/delay_off", "1950");
    EXPECT_EQ(BoardWriteAttribute("/sys/class/leds/LED3/delay_off", "50"), 0);
    EXPECT_EQ(Read("/sys/class/leds/LED3/delay_off"), "50");
    // A failure returns a negative errno, not -1 with errno set.
    EXPECT_EQ(BoardWriteAttribute("/sys/class/leds/LED3/missing", "1"), -ENOENT);
    EXPECT_EQ(::access((root_ + "/sys/class/leds/LED3/missing").c_str(), F_OK), -1);
}

}  // namespace

// The mount table lists /mnt/mmc0_p2 twice, first read-only and then read-write. The later line
// wins, as the case marked "mounted again read-write" shows.
TEST_F(BoardDevices, WritesUnderAReadOnlyMountAreRefused) {
    Write("/proc/mounts",
          "rootfs / rootfs rw 0 0\n"
          "/dev/mmcblk0p1 /mnt/mmc0_p1 vfat rw,relatime 0 0\n"
          "/dev/mmcblk1p1 /mnt/mmc1_p1 vfat ro,relatime 0 0\n"
          "/dev/mmcblk0p2 /mnt/mmc0_p2 vfat ro 0 0\n"
          "/dev/mmcblk0p2 /mnt/mmc0_p2 vfat rw,relatime 0 0\n");
    // Paths may be board paths or already under the root. /mnt/mmc1_p10 and /mnt/mmc1 show that a
    // match must end on a whole folder name, and a relative path never matches.
    const struct {
        std::string path;
        bool read_only;
    } cases[] = {
        {"/mnt/mmc1_p1", true},
        {"/mnt/mmc1_p1/SD_VIDEO/PRL001/MOLFFF.3GP", true},
        {root_ + "/mnt/mmc1_p1/PRIVATE", true},  // mapped already
        {"/mnt/mmc1_p10/x", false},              // another folder, not below the mount
        {"/mnt/mmc0_p1/DATA/00/FILE00001.ASF", false},
        {"/mnt/mmc0_p2/DATA/.INDEXFILE2", false},  // mounted again read-write
        {"/mnt/mmc1", false},
        {"/var/tmp/x", false},
        {"relative/mnt/mmc1_p1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BoardReadOnlyPath(c.path), c.read_only) << c.path;

    ::unsetenv(kBoardRootEnv);  // on the board the kernel refuses by itself
    // Without a root every path is reported writable.
    EXPECT_FALSE(BoardReadOnlyPath("/mnt/mmc1_p1/x"));
    ::setenv(kBoardRootEnv, root_.c_str(), 1);
}
