// The simulated framebuffer's screen dump: replaced in one step, so that a reader (the
// simulator's screenshot) never sees a screen half written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "board_fb.h"
#include "board_path.h"
#include "test_files.h"

namespace {

TEST(BoardFb, ScreenDumpIsReplacedWholeWhileAReaderHoldsTheOldOne) {
    char templ[] = "/tmp/kavri-fb-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string root = templ;
    MakeDirs(root + "/sim/fb");
    std::ofstream(root + "/sim/fb/dump").flush();
    ::setenv(kBoardRootEnv, root.c_str(), 1);

    const int fb = FbOpen("/dev/fb0");
    ASSERT_GE(fb, 0);
    FbFixedInfo fixed{};
    ASSERT_EQ(FbGetFixedInfo(fb, &fixed), 0);
    const size_t length = static_cast<size_t>(fixed.line_length) * 480;
    uint8_t* memory = FbMap(fb, length);
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0, length);
    ASSERT_EQ(FbUnmap(memory, length), 0);  // the first dump: a black screen

    const std::string ppm = root + "/sim/fb/fb0.ppm";
    std::ifstream old(ppm, std::ios::binary);
    ASSERT_TRUE(old.good());
    memory = FbMap(fb, length);
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0xFF, length);
    ASSERT_EQ(FbUnmap(memory, length), 0);  // the second dump: a white screen

    // The reader that opened the first dump still reads all of it, black.
    std::stringstream held;
    held << old.rdbuf();
    const std::string header = "P6\n640 480\n255\n";
    ASSERT_EQ(held.str().size(), header.size() + 640u * 480 * 3);
    EXPECT_TRUE(held.str().substr(header.size()) == std::string(640u * 480 * 3, '\0'))
        << "the held dump changed under its reader";
    const std::string fresh = FileContents(ppm);
    ASSERT_EQ(fresh.size(), header.size() + 640u * 480 * 3);
    EXPECT_EQ(fresh.substr(header.size(), 3), "\xF8\xFC\xF8") << "white in 16 bits";
    EXPECT_EQ(fresh.find('\0', header.size()), std::string::npos) << "no black left";
    struct stat st;
    EXPECT_NE(::stat((ppm + ".new").c_str(), &st), 0) << "no dump left aside";

    EXPECT_EQ(FbClose(fb), 0);
    ::unsetenv(kBoardRootEnv);
    RemoveTree(root);
}

}  // namespace
