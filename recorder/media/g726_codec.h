// G.726 ADPCM codec instances (ITU-T G.726, 16-bit linear PCM at 8000 samples per second, 2 to 5
// bits per sample). The caller asks for the instance size, supplies that much memory, creates an
// encoder or a decoder in it, codes frame by frame and closes it; the instance never allocates
// and close frees nothing. The handle is the memory's address.
//
// Codes are packed most significant bits first: the encoder shifts each sample's code into a
// bit buffer (buffer = buffer << bits | code) and writes the top 8 bits each time 8 or more are
// held; the decoder shifts each byte in and takes codes from the top while at least `bits` are
// held. The bit buffer carries over from call to call, so a byte may hold codes of two calls.
// Linear input is taken as 14 bits (the sample shifted right by 2); decoded samples are the
// 14-bit value times 4.
#ifndef KAVRI_G726_CODEC_H
#define KAVRI_G726_CODEC_H

#include <cstdint>

// Bytes of caller memory an encoder or a decoder needs (the same for both).
int g726_enc_instance_size();
int g726_dec_instance_size();

// Initialises an instance for `bits` (2..5) per sample in `mem` with the G.726 reset state and
// returns its handle (= mem); null when `mem` is null or `bits` is out of range (the instance
// is then left invalid).
void* g726_enc_create(int bits, void* mem);
void* g726_dec_create(int bits, void* mem);

// Encodes `samples` 16-bit samples of `pcm` into `out`: the number of whole bytes written.
// -1 for a null handle, -ENOENT for an instance that is not valid, -ESRCH for a null `pcm` with
// a non-zero count, -EINTR for a null `out`.
int g726_encode(void* h, const int16_t* pcm, int samples, uint8_t* out);
// Decodes `bytes` bytes of packed codes into `out`: the number of samples written (0 for a
// count of 0); the same negative results.
int g726_decode(void* h, const uint8_t* codes, int bytes, int16_t* out);

// Marks the instance invalid; a null handle is ignored.
void g726_enc_close(void* h);
void g726_dec_close(void* h);

#endif
