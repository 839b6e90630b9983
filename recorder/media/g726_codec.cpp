#include "g726_codec.h"

#include <cerrno>
#include <cstddef>
#include <new>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bitstream.h>
#include <spandsp/g726.h>
#include <spandsp/private/bitstream.h>
#include <spandsp/private/g726.h>
}

namespace {

// The instance as it lies in the caller's memory. The G.726 core (predictor, step size and rate
// tables) runs one code per call, unpacked; the packing and its bit buffer are kept here.
struct G726Instance {
    int32_t valid;      // 1 after create, 0 after close
    int32_t bits;       // code size
    uint32_t bitbuf;    // bits carried from call to call
    int32_t bitcount;   // how many of them
    int32_t clip;       // 16383 for 2 to 4 bits, 32767 for 5 bits
    int32_t mask;       // 2^bits - 1
    g726_state_t core;
};

G726Instance* Create(int bits, void* mem) {
    if (mem == nullptr) return nullptr;
    auto* inst = static_cast<G726Instance*>(mem);
    if (bits < 2 || bits > 5) {
        inst->valid = 0;
        return nullptr;
    }
    inst = new (mem) G726Instance{};
    if (g726_init(&inst->core, bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE) == nullptr) {
        inst->valid = 0;
        return nullptr;
    }
    inst->bits = bits;
    inst->bitbuf = 0;
    inst->bitcount = 0;
    inst->clip = bits == 5 ? 32767 : 16383;
    inst->mask = (1 << bits) - 1;
    inst->valid = 1;
    return inst;
}

// Checks common to both directions: 0 when the call may go on.
int CheckArgs(void* h, const void* in, int count, const void* out) {
    if (h == nullptr) return -1;
    if (static_cast<G726Instance*>(h)->valid != 1) return -ENOENT;
    if (in == nullptr && count != 0) return -ESRCH;
    if (out == nullptr) return -EINTR;
    return 0;
}

}  // namespace

int g726_enc_instance_size() { return static_cast<int>(sizeof(G726Instance)); }
int g726_dec_instance_size() { return static_cast<int>(sizeof(G726Instance)); }

void* g726_enc_create(int bits, void* mem) { return Create(bits, mem); }
void* g726_dec_create(int bits, void* mem) { return Create(bits, mem); }

int g726_encode(void* h, const int16_t* pcm, int samples, uint8_t* out) {
    const int rc = CheckArgs(h, pcm, samples, out);
    if (rc != 0) return rc;
    auto* inst = static_cast<G726Instance*>(h);
    int written = 0;
    for (int i = 0; i < samples; ++i) {
        uint8_t code = 0;
        const int16_t amp = pcm[i];
        ::g726_encode(&inst->core, &code, &amp, 1);
        inst->bitbuf = (inst->bitbuf << inst->bits) | (code & static_cast<uint32_t>(inst->mask));
        inst->bitcount += inst->bits;
        if (inst->bitcount >= 8) {
            inst->bitcount -= 8;
            out[written++] = static_cast<uint8_t>(inst->bitbuf >> inst->bitcount);
            inst->bitbuf &= (1u << inst->bitcount) - 1;
        }
    }
    return written;
}

int g726_decode(void* h, const uint8_t* codes, int bytes, int16_t* out) {
    const int rc = CheckArgs(h, codes, bytes, out);
    if (rc != 0) return rc;
    auto* inst = static_cast<G726Instance*>(h);
    int produced = 0;
    for (int i = 0; i < bytes; ++i) {
        inst->bitbuf = (inst->bitbuf << 8) | codes[i];
        inst->bitcount += 8;
        while (inst->bitcount >= inst->bits) {
            inst->bitcount -= inst->bits;
            const uint8_t code =
                static_cast<uint8_t>((inst->bitbuf >> inst->bitcount) & static_cast<uint32_t>(inst->mask));
            inst->bitbuf &= (1u << inst->bitcount) - 1;
            ::g726_decode(&inst->core, &out[produced++], &code, 1);
        }
    }
    return produced;
}

void g726_enc_close(void* h) {
    if (h != nullptr) static_cast<G726Instance*>(h)->valid = 0;
}

void g726_dec_close(void* h) {
    if (h != nullptr) static_cast<G726Instance*>(h)->valid = 0;
}
