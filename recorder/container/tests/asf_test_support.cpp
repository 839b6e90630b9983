#include "asf_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace asftest {

// ---- in-memory files ---------------------------------------------------------------------

std::map<std::string, MemFile>& MemFiles() {
    static std::map<std::string, MemFile> files;
    return files;
}

MemFile& NextFileFaults() {
    static MemFile faults;
    return faults;
}

bool& FailNextOpen() {
    static bool fail = false;
    return fail;
}

void* MemFopen(const char* name, const char* mode) {
    if (FailNextOpen()) {
        FailNextOpen() = false;
        return nullptr;
    }
    if (std::strcmp(mode, "wb") != 0) return nullptr;
    MemFile& f = MemFiles()[name];
    const MemFile& faults = NextFileFaults();
    f.bytes.clear();
    f.pos = 0;
    f.open = true;
    f.opens++;
    f.writeBudget = faults.writeBudget;
    f.failSeek = faults.failSeek;
    f.failTell = faults.failTell;
    f.failClose = faults.failClose;
    NextFileFaults() = MemFile{};
    return &f;
}

int MemFclose(void* h) {
    auto* f = static_cast<MemFile*>(h);
    f->open = false;
    f->closes++;
    return f->failClose ? EOF : 0;
}

size_t MemFwrite(const void* p, size_t size, size_t count, void* h) {
    auto* f = static_cast<MemFile*>(h);
    f->writeCalls++;
    size_t n = size * count;
    size_t ok = n;
    if (f->writeBudget >= 0) {
        ok = std::min<size_t>(n, size_t(f->writeBudget));
        f->writeBudget -= int64_t(ok);
    }
    if (f->bytes.size() < size_t(f->pos) + ok) f->bytes.resize(size_t(f->pos) + ok);
    if (ok) std::memcpy(f->bytes.data() + f->pos, p, ok);
    f->pos += int64_t(ok);
    return size ? ok / size : 0;
}

int MemFseek(void* h, int64_t offset, int origin) {
    auto* f = static_cast<MemFile*>(h);
    if (f->failSeek || origin != SEEK_SET || offset < 0) return -1;
    f->pos = offset;
    return 0;
}

int64_t MemFtell(void* h) {
    auto* f = static_cast<MemFile*>(h);
    return f->failTell ? -1 : f->pos;
}

// ---- counting allocator ------------------------------------------------------------------

AllocStats& Alloc() {
    static AllocStats stats;
    return stats;
}

void ResetAlloc() { Alloc() = AllocStats{}; }

static void CountedMalloc(void** pp, size_t size, int reason) {
    AllocStats& a = Alloc();
    a.reasons.push_back(reason);
    long call = a.calls++;
    if (size > a.largest) a.largest = size;
    if (call == a.failAt || size > a.limit) {
        *pp = nullptr;
        return;
    }
    *pp = std::malloc(size ? size : 1);
    if (*pp) a.live++;
}

void TestMalloc(void** pp, size_t size, ASF_MUX_MALLOC_REASON reason) { CountedMalloc(pp, size, reason); }
void TestDemuxMalloc(void** pp, size_t size, ASF_DEMUX_MALLOC_REASON reason) { CountedMalloc(pp, size, reason); }

void TestFree(void* p) {
    if (!p) return;
    Alloc().live--;
    std::free(p);
}

// ---- the set-up of a recording -------------------------------------------------------------

static std::vector<uint8_t> Utf16Z(const char* s) {
    std::vector<uint8_t> out;
    for (; *s; ++s) {
        out.push_back(uint8_t(*s));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

RecordingSetup::RecordingSetup(const std::string& name, uint32_t width, uint32_t height,
                               uint32_t videoBitrate, uint32_t frameRate)
    : fileName(name) {
    init.pCallbackMalloc = TestMalloc;
    init.pCallbackFree = TestFree;
    init.pCallbackFopen = MemFopen;
    init.pCallbackFclose = MemFclose;
    init.pCallbackFwrite = MemFwrite;
    init.pCallbackFseek = MemFseek;
    init.pCallbackFtell = MemFtell;
    init.strFileName = fileName.c_str();
    init.filePropertiesObject.qwCreationDate = 0x01DB2C3D4E5F6071ULL;
    init.filePropertiesObject.dwDataPacketSize = kPacketSize;

    auto& v = init.typeSpecificDataVideo;
    v.dwEncodedImageWidth = width;
    v.dwEncodedImageHeight = height;
    v.wBitsPerPixelCount = 16;
    v.dwCompressionID = uint32_t('H') | uint32_t('2') << 8 | uint32_t('6') << 16 | uint32_t('4') << 24;
    v.dwImageSize = width * height * 3;

    audioEcd = {0x01, 0x90, 0x01, 0x90, 0x01, 0x01, 0x00, 0x00};
    auto& a = init.typeSpecificDataAudio;
    a.wCodecID = 0x0045;
    a.wNumberOfChannels = 1;
    a.dwSamplesPerSecond = 8000;
    a.dwAverageNumberOfBytesPerSecond = 4000;
    a.wBlockAlignment = 1;
    a.wBitsPerSample = 4;
    a.dwErrorCorrectionDataLength = uint32_t(audioEcd.size());
    a.pErrorCorrectionData = audioEcd.data();

    binaryFormatData = {0x00};
    auto& b = init.typeSpecificDataBinary;
    // Major media type: the binary media GUID 3AFB65E2-47EF-40F2-AC2C-70A90D71D343
    static const uint8_t kBinaryMedia[16] = {0xE2, 0x65, 0xFB, 0x3A, 0xEF, 0x47, 0xF2, 0x40,
                                             0xAC, 0x2C, 0x70, 0xA9, 0x0D, 0x71, 0xD3, 0x43};
    std::memcpy(b.MajorMediaType.bytes, kBinaryMedia, 16);
    b.dwFormatDataSize = 1;
    b.pFormatData = binaryFormatData.data();

    emptyName = {0};
    std::memcpy(infoVideo, "H264", 4);
    infoAudio[0] = 0x45;
    infoAudio[1] = 0x00;
    std::memcpy(infoBinary, "I420", 4);
    const uint8_t* infos[3] = {infoVideo, infoAudio, infoBinary};
    const uint16_t infoLens[3] = {4, 2, 4};
    for (int i = 0; i < 3; ++i) {
        codecEntries[i] = ASF_MUX_CODEC_ENTRY{};
        codecEntries[i].wType = uint16_t(i + 1);
        codecEntries[i].wCodecNameLength = 1;
        codecEntries[i].pUniCodecName = emptyName.data();
        codecEntries[i].wCodecInformationLength = infoLens[i];
        codecEntries[i].pCodecInformation = infos[i];
    }
    init.codecListObject.dwCodecEntriesCount = 3;
    init.codecListObject.pCodecEntries = codecEntries;

    nameIsVbr = Utf16Z("IsVBR");
    nameNtsc = Utf16Z("NTSC");
    vbr1[0] = 1; vbr1[1] = 0;
    vbr0[0] = 0; vbr0[1] = 0;
    ntsc[0] = 1; ntsc[1] = ntsc[2] = ntsc[3] = 0;
    metaRecords[0] = {1, uint16_t(nameIsVbr.size()), 2, 2, nameIsVbr.data(), vbr1};
    metaRecords[1] = {2, uint16_t(nameIsVbr.size()), 2, 2, nameIsVbr.data(), vbr0};
    metaRecords[2] = {3, uint16_t(nameIsVbr.size()), 2, 2, nameIsVbr.data(), vbr0};
    metaRecords[3] = {1, uint16_t(nameNtsc.size()), 3, 4, nameNtsc.data(), ntsc};
    init.asfHeaderExtensionMetaDataObject.wDescriptionRecordsCount = 4;
    init.asfHeaderExtensionMetaDataObject.pDescriptionRecords = metaRecords;

    auto& ev = init.asfExtendedStreamPropertiesObjectVideo;
    ev.dwDataBitrate = ev.dwAlternateDataBitrate = videoBitrate;
    ev.dwBufferSize = ev.dwAlternateBufferSize = 1000;
    ev.Flags.dwSeekableFlag = 1;
    ev.wStreamNumber = 1;
    ev.qwAverageTimePerFrame = 10000000ULL / frameRate;
    auto& ea = init.asfExtendedStreamPropertiesObjectAudio;
    ea.dwDataBitrate = ea.dwAlternateDataBitrate = 32000;
    ea.dwBufferSize = ea.dwAlternateBufferSize = 2000;
    ea.Flags.dwSeekableFlag = 1;
    ea.wStreamNumber = 2;
    auto& eb = init.asfExtendedStreamPropertiesObjectBinary;
    eb.dwBufferSize = eb.dwAlternateBufferSize = 1000;
    eb.Flags.dwSeekableFlag = 1;
    eb.wStreamNumber = 3;

    init.qwIndexEntryTimeInterval = 10000000ULL;
    init.dwMaxNumberOfVideoKeyframes = 1000;
}

// ---- driving the reader ------------------------------------------------------------------

std::vector<ParsedUnit> ParseAll(const std::vector<uint8_t>& file,
                                 const std::function<size_t(size_t)>& chunker,
                                 const std::function<void(const ASF_DEMUX_CONTEXT&, const ParsedUnit&)>& onContext) {
    std::vector<ParsedUnit> units;
    ASF_DEMUX_CONTEXT* ctx = ASF_Demux_Create(TestDemuxMalloc, TestFree);
    if (!ctx) return units;
    std::vector<uint8_t> buf;  // unparsed bytes
    size_t fed = 0;
    for (;;) {
        uint32_t consumed = 0xDEADBEEF;
        ASF_DEMUX_STATE st = buf.empty() ? ASF_DEMUX_STATE_NEED_MORE_DATA
                                         : ASF_Demux_Parse(ctx, buf.data(), uint32_t(buf.size()), &consumed);
        if (st == ASF_DEMUX_STATE_NEED_MORE_DATA) {
            if (fed == file.size()) break;
            size_t n = std::min(file.size() - fed, std::max<size_t>(1, chunker(file.size() - fed)));
            buf.insert(buf.end(), file.begin() + long(fed), file.begin() + long(fed + n));
            fed += n;
            continue;
        }
        ParsedUnit u{st, consumed, {}, {}};
        const STRUCT_ASF_PAYLOAD* p = ASF_Demux_PayloadOf(ctx, st);
        if (p) {
            u.payload = *p;
            u.data.assign(p->pAddrInUserBuffer, p->pAddrInUserBuffer + p->dwPayloadSize);
        }
        if (onContext) onContext(*ctx, u);
        units.push_back(std::move(u));
        if (st == ASF_DEMUX_STATE_UNKNOWN) break;
        if (consumed > buf.size()) break;  // a contract breach; the test sees it in `consumed`
        buf.erase(buf.begin(), buf.begin() + consumed);
    }
    ASF_Demux_Close(ctx);
    return units;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace asftest
