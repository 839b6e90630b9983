// The export's picture path in place of the board's image processing unit and the video unit's
// MPEG-4 encoder: scaling of a decoded picture to 320 x 240 (libswscale) and MPEG-4 Visual
// Simple Profile encoding (libavcodec's mpeg4 encoder, set to what the unit produces: no
// B-pictures, no quarter-pel, one slice, a key picture only on request, no encoder
// identification in the stream, so that the decoder configuration stays short).
#ifndef KAVRI_MPEG4_ENCODER_H
#define KAVRI_MPEG4_ENCODER_H

#include <cstdint>
#include <vector>

constexpr int kExportWidth = 320;
constexpr int kExportHeight = 240;

struct Mpeg4EncoderState;

class Mpeg4Encoder {
public:
    Mpeg4Encoder() = default;
    ~Mpeg4Encoder();
    Mpeg4Encoder(const Mpeg4Encoder&) = delete;
    Mpeg4Encoder& operator=(const Mpeg4Encoder&) = delete;

    // Opens the encoder for 320 x 240 at `fps` pictures a second and `kbps` kbit/s. false when
    // the encoder cannot be opened.
    bool Open(int fps, int kbps);
    // The encoder's video object layer header, with the video object start code in front
    // (00 00 01 00 ... 00 00 01 2x ...): its sequence and visual object headers are left out.
    const std::vector<uint8_t>& VolHeader() const { return vol_; }
    // Scales the planar 4:2:0 picture (`stride` bytes a luma row, `height` rows of which
    // `width` x `height` are shown) to 320 x 240 into the encoder's source picture.
    bool Scale(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height, int stride);
    // Encodes the source picture; `intra` forces an intra picture. The coded bytes go to `out`,
    // `pic_type` is 0 for intra, 1 for predicted. false on a failure.
    bool Encode(bool intra, std::vector<uint8_t>* out, int* pic_type);
    void Close();

private:
    Mpeg4EncoderState* s_ = nullptr;
    std::vector<uint8_t> vol_;
};

#endif
