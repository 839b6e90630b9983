// Files as the recorder's tests handle them on the PC: whole files read, the output of the
// outside tools that check them, folder trees made and removed, big- and little-endian words put
// into byte images.
#ifndef KAVRI_TEST_FILES_H
#define KAVRI_TEST_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The whole file at `path`; empty when it cannot be read.
std::string FileContents(const std::string& path);
std::vector<uint8_t> FileBytes(const std::string& path);

// The standard output of a shell command line of the test's own (ffprobe, ffmpeg, ...).
std::string CommandOutput(const std::string& command);

// Makes every folder along `path` that is missing (mode 0755).
void MakeDirs(const std::string& path);

// Removes `path` and, when it is a folder, everything in it; links are removed, not followed.
void RemoveTree(const std::string& path);

// Puts `v` at `at` of a byte image (std::string, std::vector<uint8_t>, QByteArray) that already
// holds those bytes.
template <typename Bytes>
void PutBe16(Bytes& image, size_t at, uint16_t v) {
    for (size_t i = 0; i < 2; ++i) image[at + i] = static_cast<typename Bytes::value_type>(v >> (8 * (1 - i)));
}
template <typename Bytes>
void PutBe32(Bytes& image, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) image[at + i] = static_cast<typename Bytes::value_type>(v >> (8 * (3 - i)));
}
template <typename Bytes>
void PutLe32(Bytes& image, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) image[at + i] = static_cast<typename Bytes::value_type>(v >> (8 * i));
}

#endif
