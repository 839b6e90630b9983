// Serial audio: the requests Kavri's sound capture and sound output make on the board's serial
// audio interface ("/dev/mxc_ssi_audio1"), as a small interface of our own. Every call returns 0 (or a count)
// on success and a negated error number on failure, as the device's requests fail.
//
// This implementation is the simulated interface of a simulated board; the board's own driver
// is not part of the PC build. The simulated interface:
// - is one device at "/dev/mxc_ssi_audio1", present unless <root>/sim/audio/absent exists;
// - once configured (one channel, 8000 samples per second, 16 bits), delivers a 1000 Hz tone
//   at a quarter of full scale, sample n being the tone at n / 8000 s after the configuration,
//   at the pace of board time: a read waits until the samples it asks for have been captured;
// - keeps 2 s of samples; a reader that falls further behind loses the oldest ones, and the
//   tone then goes on where the time has got to (unless AudioSimSetNoLoss is on);
// - reports as the block's time the board wall clock (board_wallclock.h) of the first sample
//   the last read returned.
// - plays what is written to it at the pace of board time: a write waits while more than
//   kAudioSimOutputQueueUs of sound written earlier has not been played yet; every sample
//   written since the last configuration is appended to <root>/sim/audio/played.wav (16-bit
//   mono PCM at 8000 per second, its header kept up to date after each write).
// Faults a test can set with files in <root>/sim/audio/ (each taken when used): "short" (the
// next read returns only 1000 bytes), "short_lost" (the next read returns only 1000 bytes and
// the one after it times out), "timeout" (the next read fails with ETIMEDOUT), "eintr"
// (the next read fails with EINTR), "write_error" (the next write fails with EIO), "write_zero"
// (the next write takes nothing); and, while it exists, "refuse_configure" (the configuration
// request is refused with EIO).
#ifndef KAVRI_BOARD_AUDIO_H
#define KAVRI_BOARD_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

constexpr const char* kAudioDevicePath = "/dev/mxc_ssi_audio1";

// The tone of the simulated interface.
constexpr int kAudioSimToneHz = 1000;
constexpr int kAudioSimToneAmplitude = 8192;
// Sound the simulated interface holds ahead of what it plays, and where it keeps what it played.
constexpr int64_t kAudioSimOutputQueueUs = 250000;
constexpr const char* kAudioSimPlayedFile = "sim/audio/played.wav";

// Request 0: the format to capture.
struct wave_config {
    int32_t ssi;
    int32_t num_channels;
    int32_t sample_rate;
    int32_t bits_per_sample;
};

// Request 4: the samples lost by the last time-out.
struct mxc_ssi_timedout {
    int32_t count;
    struct timeval losttime;
};

// A handle (0 or more), or -ENOENT when the device does not exist.
int AudioOpen(const char* board_path);
int AudioClose(int dev);
// Request 0. -EINVAL for a format the interface does not capture (it takes one channel of
// 16-bit samples at 8000 per second).
int AudioConfigure(int dev, const wave_config& cfg);
// Reads up to `len` bytes of samples (a whole number of samples); the count read.
// -EINVAL before the configuration.
int AudioRead(int dev, void* buf, size_t len);
// Writes `len` bytes of samples (a whole number of samples) to be played: the count taken,
// which may be less than `len`. -EINVAL before the configuration.
int AudioWrite(int dev, const void* buf, size_t len);
// Request 5: the time of the last block read.
int AudioGetBlockTime(int dev, struct timeval* tv);
// Request 4: the lost-time record of the last time-out.
int AudioGetLostTime(int dev, mxc_ssi_timedout* lost);

// ---- The simulated interface, for tests and tools -------------------------------------------

// The configuration last asked for (accepted or not) since the process started; all zero when
// none was.
wave_config AudioSimLastConfig();
// For tests that are not about overruns: with `on`, a reader loses no sample however late it
// reads: samples still become ready at the pace of board time, but the interface keeps all of
// them, so the blocks and their times follow on without a gap. Off by default.
void AudioSimSetNoLoss(bool on);

#endif
