// Shared pieces of the media tests: a control record with its rings on a simulated board, the
// console captured, a stand-in multiplexer that collects what the capture thread hands over,
// and ffprobe's view of an H.264 stream.
#ifndef KAVRI_MEDIA_TEST_SUPPORT_H
#define KAVRI_MEDIA_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "board_root_fixture.h"
#include "dr_common.h"
#include "test_wait.h"
#include "video_capture_encoder.h"

// A simulated board (BoardRootTest) with a zeroed control record whose rings exist, and a
// codec configuration for 640 x 480 at 30 pictures a second, 1024 kbit/s, GOP 15.
class MediaTest : public BoardRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Re-creates vbs_buf with `size` bytes.
    void ResizeVbs(int size);

    std::unique_ptr<dr_common_t> drc_;
    codec_config_t cc_ = {};
};

// Collects the console (standard output) between Start and Stop.
class ConsoleCapture {
public:
    void Start();
    std::string Stop();

private:
    int saved_ = -1;
    std::string path_;
};

// Takes pictures from the rings as a multiplexer would: one record, then its bytes.
struct Collected {
    std::vector<video_info_t> records;
    std::vector<uint8_t> bytes;
    bool consistent = true;  // every record's bytes were there when it was read
};
// Takes everything readable now.
void Collect(dr_common_t* drc, Collected* out);

// ffprobe's frames of the raw H.264 file at `path`: key-frame flag, width and height each.
struct ProbedFrame {
    int key;
    int width;
    int height;
};
std::vector<ProbedFrame> ProbeFrames(const std::string& path);
// What ffmpeg reports as errors while decoding the whole file (empty when it decodes cleanly).
std::string DecodeErrors(const std::string& path);
// True when ffmpeg's decoder meets a picture that follows a missing one without being a key
// picture (it reports a frame number gap).
bool HasFrameNumberGap(const std::string& path);
// The luma plane of picture `index` decoded by ffmpeg (width x height bytes; empty on failure).
std::vector<uint8_t> DecodeLuma(const std::string& path, int index, int width, int height);

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> NalTypes(const uint8_t* p, size_t n);

#endif
