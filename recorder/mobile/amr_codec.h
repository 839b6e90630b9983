// AMR-NB speech encoder instances (3GPP TS 26.073 fixed-point encoder of opencore-amr), mode
// 12.2 kbit/s, discontinuous transmission off. The caller asks for the instance size, supplies
// that much memory, creates the encoder in it, encodes 160-sample frames and closes it; the
// encoder's own state is allocated by create and freed by close. The handle is the memory's
// address.
//
// Each frame comes out in the AMR file storage format: the header byte 0x3C (frame type 7,
// quality bit set), then the 244 speech bits in 31 bytes: 32 bytes a frame.
#ifndef KAVRI_AMR_CODEC_H
#define KAVRI_AMR_CODEC_H

#include <cstddef>
#include <cstdint>

constexpr int kAmrFrameSamples = 160;
constexpr int kAmrFrameBytes = 32;
constexpr uint8_t kAmr122Header = 0x3C;

using amr_encoder = void*;

// Bytes of caller memory an instance needs.
size_t amr_enc_instance_size();
// Creates the encoder in `instance`; its handle, or null when `instance` is null or the
// encoder cannot be set up (nothing stays allocated then).
amr_encoder amr_enc_create(void* instance);
// Encodes one frame of 160 samples into `out` (32 bytes of room): 32, or -1 on a failure.
// After the encoder homing frame (160 samples of 0x0008) the encoder starts afresh.
int amr_encode(amr_encoder h, const int16_t* speech, uint8_t* out);
// Frees the encoder's state; a null handle is ignored. The caller's memory stays its own.
void amr_enc_close(amr_encoder h);

#endif
