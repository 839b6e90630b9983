// An independent reader of the 3GP/3G2 files for the tests, written from the file layout (box
// tree, sizes and fields), not from the writer's classes. It walks every box, checks that
// children fill their parents exactly, and decodes the fields the tests compare.
#ifndef KAVRI_BOX_WALKER_H
#define KAVRI_BOX_WALKER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct Box {
    int level;
    std::string type;
    size_t offset;
    uint32_t size;
};

struct TrackView {
    uint32_t trackId = 0, tkhdDuration = 0, tkhdFlags = 0, volume = 0, width = 0, height = 0;
    uint32_t mdhdScale = 0, mdhdDuration = 0, elstDuration = 0, elstCount = 0;
    std::string handler, entry;  // "vide"/"soun", "mp4v"/"samr"/...
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    bool hasStss = false;
    std::vector<uint32_t> stss;
    std::vector<std::array<uint32_t, 3>> stsc;
    std::vector<uint32_t> stsz;
    std::vector<uint32_t> stco;
    size_t esdsOffset = 0;  // of the esds box, 0 when none
};

struct FileView {
    std::string error;  // empty when the walk succeeded
    std::vector<Box> boxes;
    std::string majorBrand, brands;
    uint32_t minorVersion = 0;
    std::string oper;  // the Oper text; empty when there is none
    uint32_t mvhdScale = 0, mvhdDuration = 0, nextTrackId = 0, creation = 0, modification = 0;
    std::vector<TrackView> tracks;
    size_t mdatOffset = 0;
    uint32_t mdatSize = 0;
    size_t headerSize = 0;  // offset of the first sample byte
};

FileView WalkFile(const std::vector<uint8_t>& file);

// Boxes as "level:type:size" lines, for comparing against the layout.
std::vector<std::string> BoxLines(const FileView& v);

// File offset of every sample of a track, from stsc, stco and stsz.
std::vector<uint32_t> SampleOffsets(const TrackView& t);

uint32_t ReadU32(const std::vector<uint8_t>& f, size_t off);

#endif
