#include "asf_test_support.h"

#include <algorithm>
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
    f.sizeLimit = faults.sizeLimit;
    f.heldBack = faults.heldBack;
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
    if (f->sizeLimit >= 0) ok = std::min<size_t>(ok, size_t(std::max<int64_t>(0, f->sizeLimit - f->pos)));
    if (f->bytes.size() < size_t(f->pos) + ok) f->bytes.resize(size_t(f->pos) + ok);
    if (ok) std::memcpy(f->bytes.data() + f->pos, p, ok);
    f->pos += int64_t(ok);
    if (ok < n && f->heldBack > 0) {
        const int64_t kept = std::min<int64_t>(int64_t(f->bytes.size()), f->pos - f->heldBack);
        f->bytes.resize(size_t(std::max<int64_t>(0, kept)));
        f->heldBack = 0;
    }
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

int64_t MemFsize(void* h) { return int64_t(static_cast<MemFile*>(h)->bytes.size()); }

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

RecordingSetup::RecordingSetup(const std::string& name, uint32_t width, uint32_t height,
                               uint32_t videoBitrate, uint32_t frameRate)
    : fileName(name) {
    FillRecordingProfile(&init, width, height, videoBitrate, frameRate);
    init.pCallbackMalloc = TestMalloc;
    init.pCallbackFree = TestFree;
    init.pCallbackFopen = MemFopen;
    init.pCallbackFclose = MemFclose;
    init.pCallbackFwrite = MemFwrite;
    init.pCallbackFseek = MemFseek;
    init.pCallbackFtell = MemFtell;
    init.pCallbackFsize = MemFsize;
    init.strFileName = fileName.c_str();
    init.filePropertiesObject.qwCreationDate = 0x01DB2C3D4E5F6071ULL;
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

}  // namespace asftest
