// The writer state behind a handle, the sample path with its chunk decision, the final
// recalculation of the tables and the public functions.
#include <cstring>
#include <ctime>

#include "3gpp_atoms.h"
#include "orvo_3gp_mux.h"
#include "output.h"

namespace {

// Running state of one track on the sample path, indexed like moov->trak; lastTime and
// mediaDuration feed the delta checks in ORVO_3GP_Mux_WriteData.
struct TrackState {
    uint32_t maxChunkSize;
    // Reset only when a sample would pass maxChunkSize. A chunk opened because another track wrote
    // in between keeps counting from the old value.
    uint32_t chunkBytes;     // bytes counted towards the chunk limit
    uint32_t lastTime;       // ms, time of the track's last sample
    uint32_t sampleCount;
    uint64_t mediaDuration;  // sum of the deltas so far
};

class Mp4Stream : public UserHeapManaged {
public:
    // The base gets a pointer to the stream's own heap copy, so the stream and every box it
    // creates use the same callbacks; the first argument is ignored.
    Mp4Stream(ORVO_3GP_Heap* /*unused*/, const ORVO_3GP_Heap& heap) : UserHeapManaged(&ownHeap), ownHeap(heap) {}
    ~Mp4Stream() override {
        DeleteAtom(ftyp);
        DeleteAtom(uuid);
        DeleteAtom(moov);
        DeleteAtom(freeBox);
        DeleteAtom(mdat);
    }

    // Copy of the heap built in ORVO_3GP_Mux_Create. Every box, table entry block and the header
    // block in Close come from it.
    ORVO_3GP_Heap ownHeap;
    FtypAtom* ftyp = nullptr;
    UuidAtom_Ver2* uuid = nullptr;
    MoovAtom* moov = nullptr;
    FreeAtom* freeBox = nullptr;  // written twice in 3G2
    MdatAtom* mdat = nullptr;
    int fileType = FILE_TYPE_3GP;
    int op = 0;
    TrackState track[MAX_TRACKS] = {};
    // Track of the file's previous sample (or empty write). It starts at -1, so the first sample
    // of the file always opens a chunk.
    int lastTrack = -1;
    // Chunk offsets in stco are taken from this value, so they are relative to the sample data
    // until Mp4Stream_RecalcTables adds the header size.
    uint32_t sampleBytes = 0;  // offset of the next sample within the sample data
    ORVO_3GP_BuffMgr out = {};
    // Header size measured by Finish; Close allocates and checks the header block against it.
    uint32_t header_size = 0;
    bool finished = false;
    bool broken = false;  // an output callback failed: the file is incomplete
};

// The public handle is the stream pointer itself, cast both ways.
ORVO_3GP_Mux_Context* handleOf(Mp4Stream* s) { return reinterpret_cast<ORVO_3GP_Mux_Context*>(s); }
Mp4Stream* streamOf(ORVO_3GP_Mux_Context* h) { return reinterpret_cast<Mp4Stream*>(h); }

int64_t systemClock() { return int64_t(std::time(nullptr)); }

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Rejects kinds outside 0..5, configurations longer than the capacity, and MPEG-4 or AAC
// configurations over ESDS_SHORT_MAX (104) bytes. The audio sample rate must be at least 1 because
// it becomes the media time scale, which Mp4Stream_RecalcTables divides by. The 16-bit ranges
// match the narrowing in makeTrackInfo.
bool validMediaInfo(const ORVO_3GP_MUX_Media_Info& m) {
    int kind = int(m.m_TrackType);
    if (!inRange(kind, 0, TRACK_KIND_COUNT - 1)) return false;
    if (!inRange(m.ESDS_Len, 0, ORVO_3GP_MUX_ESDS_CAPACITY)) return false;
    if ((kind == TRACK_MPEG4 || kind == TRACK_AAC) && m.ESDS_Len > ESDS_SHORT_MAX) return false;
    if (IsAudioKind(kind)) {
        return inRange(m.m_SampleRate, 1, 65535) && inRange(m.m_Channels, 0, 65535) &&
               inRange(m.m_BitsPerSample, 0, 65535);
    }
    return inRange(m.m_Width, 0, 65535) && inRange(m.m_Height, 0, 65535);
}

TrackInfo makeTrackInfo(const ORVO_3GP_MUX_Media_Info& m) {
    TrackInfo t{};
    t.kind = int(m.m_TrackType);
    t.isAudio = IsAudioKind(t.kind);
    t.configLen = m.ESDS_Len;
    std::memcpy(t.config, m.pESDS, size_t(m.ESDS_Len));
    // Patches the profile and level into the copied configuration. For example, MPEG-4 profile 1
    // with level 2 gives byte 4 = 1*16+2 = 0x12. For H.264, bytes 5 and 7 follow a four-byte start
    // code and the NAL header.
    if (t.kind == TRACK_MPEG4 && t.configLen >= 5) {
        t.config[4] = uint8_t(m.m_Profile * 16 + m.m_Level);  // visual object sequence profile and level
    } else if (t.kind == TRACK_H264 && t.configLen >= 8) {
        t.config[5] = uint8_t(m.m_Profile);  // 00 00 00 01 67 profile constraints level
        t.config[7] = uint8_t(m.m_Level);
    }
    // Deltas are counted in this scale. A 40 ms video step is 3600 ticks at 90000, and an audio
    // step is counted in samples.
    t.timeScale = t.isAudio ? uint32_t(m.m_SampleRate) : uint32_t(MOVIE_TIME_SCALE);
    t.maxChunkSize = m.m_maxChunkSize;
    t.avgBitrate = uint32_t(m.m_AvgBitrate);
    t.maxBitrate = uint32_t(m.m_MaxBitrate);
    t.sampleRate = uint32_t(m.m_SampleRate);
    t.bitsPerSample = uint16_t(m.m_BitsPerSample);
    t.channels = uint16_t(m.m_Channels);
    t.width = uint16_t(m.m_Width);
    t.height = uint16_t(m.m_Height);
    t.profile = m.m_Profile;
    t.level = m.m_Level;
    return t;
}

// Allocation helper that clears ok on failure, so Mp4Stream_SetTrackInfo can chain allocations and
// report one result. Callers still test the pointer before using it.
template <class T>
T* make(ORVO_3GP_Heap* heap, bool& ok) {
    T* a = UserHeapManaged::New<T>(heap);
    if (!a) ok = false;
    return a;
}

// Creates the kind-dependent boxes of a track and fills the track's boxes from its info.
bool Mp4Stream_SetTrackInfo(Mp4Stream* s, TrakAtom* trak, int index, const TrackInfo& info) {
    // Boxes made here are attached to the tree at once, so when ok ends false, deleting the stream
    // frees whatever was built.
    ORVO_3GP_Heap* heap = &s->ownHeap;
    trak->info = info;
    TkhdAtom* tkhd = trak->tkhd;
    tkhd->trackId = uint32_t(index) + 1;
    tkhd->volume = info.isAudio ? 0x0100 : 0;
    // Fixed 16.16 format: a width of 176 becomes 176<<16 = 0x00B00000. Audio tracks carry no size.
    tkhd->width = info.isAudio ? 0 : uint32_t(info.width) << 16;
    tkhd->height = info.isAudio ? 0 : uint32_t(info.height) << 16;
    MdiaAtom* mdia = trak->mdia;
    mdia->mdhd->timeScale = info.timeScale;
    mdia->hdlr->handlerType = ComponentSubType(info.kind);
    bool ok = true;
    if (info.isAudio)
        mdia->minf->smhd = make<SmhdAtom>(heap, ok);
    else
        mdia->minf->vmhd = make<VmhdAtom>(heap, ok);
    StblAtom* stbl = mdia->minf->stbl;
    stbl->noStss = info.isAudio;
    StsdAtom* stsd = stbl->stsd;
    stsd->kind = info.kind;
    // Only the one sample entry that stsd->kind selects is created. AAC and QCELP share mp4a and
    // differ only in their esds settings. Each null from make has already cleared ok, so break is
    // enough.
    switch (info.kind) {
    case TRACK_MPEG4:
        if ((stsd->mp4v = make<Mp4vAtom>(heap, ok)) == nullptr) break;
        stsd->mp4v->width = info.width;
        stsd->mp4v->height = info.height;
        if ((stsd->mp4v->esds = make<EsdsAtom>(heap, ok)) == nullptr) break;
        if (!Mp4Stream_UpdateESDSAtom(stsd->mp4v->esds, info, s->fileType, s->op)) ok = false;
        break;
    case TRACK_H264:
        if ((stsd->avc1 = make<Avc1Atom>(heap, ok)) == nullptr) break;
        stsd->avc1->width = info.width;
        stsd->avc1->height = info.height;
        if ((stsd->avc1->avcc = make<AvccAtom>(heap, ok)) == nullptr) break;
        if (!Mp4Stream_UpdateAvccAtom(stsd->avc1->avcc, info)) ok = false;
        break;
    case TRACK_H263:
        if ((stsd->s263 = make<S263Atom>(heap, ok)) == nullptr) break;
        stsd->s263->width = info.width;
        stsd->s263->height = info.height;
        if ((stsd->s263->d263 = make<D263Atom>(heap, ok)) == nullptr) break;
        stsd->s263->d263->level = uint8_t(info.level);
        stsd->s263->d263->profile = uint8_t(info.profile);
        break;
    case TRACK_AMR:
        if ((stsd->samr = make<SamrAtom>(heap, ok)) == nullptr) break;
        stsd->samr->channels = info.channels;
        stsd->samr->sampleSize = info.bitsPerSample;
        stsd->samr->sampleRate = info.sampleRate;
        // A null damr clears ok through make; it is the last step, so no break is needed.
        stsd->samr->damr = make<DamrAtom>(heap, ok);
        break;
    default: {  // AAC, QCELP
        if ((stsd->mp4a = make<Mp4aAtom>(heap, ok)) == nullptr) break;
        Mp4aAtom* a = stsd->mp4a;
        a->channels = info.channels;
        a->sampleSize = info.bitsPerSample;
        a->sampleRate = info.sampleRate;
        if ((a->esds = make<EsdsAtom>(heap, ok)) == nullptr) break;
        if (info.kind == TRACK_AAC) {
            a->esds->objectType = 0x40;  // MPEG-4 Audio
        } else {
            a->esds->objectType = 0xE1;  // 13K (QCELP)
            a->esds->esId = 2;
            a->esds->longLengths = true;
        }
        if (!Mp4Stream_UpdateESDSAtom(a->esds, info, s->fileType, s->op)) ok = false;
        break;
    }
    }
    return ok;
}

// The header in file order; returns its size (null: only measures).
uint32_t writeHeader(Mp4Stream* s, uint8_t* out) {
    // n is the running offset. at() yields the write position or null, so the same pass measures
    // and writes, and Close relies on both passes giving equal sizes.
    uint32_t n = 0;
    auto at = [&]() { return out ? out + n : nullptr; };
    n += WriteFtypAtom(s->ftyp, at());
    n += WriteUuidAtom_Ver2(s->uuid, at());
    n += WriteMoovAtom(s->moov, at());
    if (s->fileType == FILE_TYPE_3G2) {
        n += WriteFreeAtom(s->freeBox, at());
        n += WriteFreeAtom(s->freeBox, at());
    }
    // The mdat header comes last, so the sample data, whose offsets are shifted by the header
    // size, follows it directly.
    n += WriteMdatAtom(s->mdat, at());
    return n;
}

// Counts only the table entry bytes: 8 per stts entry, 4 per stss entry, 12 per stsc entry, 4 per
// sample size and 4 per chunk offset. The fixed box parts are covered by the 65536-byte margin in
// Finish.
uint64_t headerSize64(Mp4Stream* s) {
    // Table sizes grow with the samples; measure in 64 bits so that a huge table cannot wrap.
    uint64_t n = 0;
    for (int i = 0; i < s->moov->trackCount; ++i) {
        StblAtom* st = s->moov->trak[i]->mdia->minf->stbl;
        n += 8ull * st->stts->entryCount + 4ull * st->stss->entryCount + 12ull * st->stsc->entryCount +
             4ull * st->stsz->sampleCount + 4ull * st->stco->entryCount;
    }
    return n;
}

// Records one sample (size > 0) in its track's tables. False, with nothing changed, when an
// allocation fails.
bool Mp4Stream_AddSample(Mp4Stream* s, int t, uint32_t size, bool sync, uint32_t time, uint32_t delta) {
    TrackState& ts = s->track[t];
    TrakAtom* trak = s->moov->trak[t];
    StblAtom* stbl = trak->mdia->minf->stbl;
    ORVO_3GP_Heap* heap = &s->ownHeap;

    // Chunk decision.
    bool newChunk;
    bool restart;
    // A sample may join the current chunk only when its track wrote the file's previous sample,
    // sample data exists and the track has a chunk. Example: with maxChunkSize 1000, chunkBytes
    // 700 and size 400, 1100 > 1000, so a new chunk opens and chunkBytes restarts at 400.
    if (t == s->lastTrack && s->sampleBytes > 0 && stbl->stsc->entryCount > 0) {
        newChunk = uint64_t(ts.chunkBytes) + size > ts.maxChunkSize;
        restart = newChunk;
    } else {
        newChunk = true;
        restart = uint64_t(ts.chunkBytes) + size > ts.maxChunkSize;
    }

    // Every block first, so that a failure leaves the tables as they were.
    uint32_t* stsz = static_cast<uint32_t*>(ORVO_3GP_HeapAlloc(heap, 4));
    uint32_t* stts = static_cast<uint32_t*>(ORVO_3GP_HeapAlloc(heap, 8));
    uint32_t* stss = sync ? static_cast<uint32_t*>(ORVO_3GP_HeapAlloc(heap, 4)) : nullptr;
    uint32_t* stco = newChunk ? static_cast<uint32_t*>(ORVO_3GP_HeapAlloc(heap, 4)) : nullptr;
    uint32_t* stsc = newChunk ? static_cast<uint32_t*>(ORVO_3GP_HeapAlloc(heap, 12)) : nullptr;
    bool ok = stsz && stts && (!sync || stss) && (!newChunk || (stco && stsc));
    // Room for one more entry in each table this sample touches is reserved before any table
    // changes.
    ok = ok && vect_reserve(stbl->stsz->entries, vect_size(stbl->stsz->entries) + 1) &&
         vect_reserve(stbl->stts->entries, vect_size(stbl->stts->entries) + 1) &&
         (!sync || vect_reserve(stbl->stss->entries, vect_size(stbl->stss->entries) + 1)) &&
         (!newChunk || (vect_reserve(stbl->stco->entries, vect_size(stbl->stco->entries) + 1) &&
                        vect_reserve(stbl->stsc->entries, vect_size(stbl->stsc->entries) + 1)));
    if (!ok) {
        ORVO_3GP_HeapFree(heap, stsz);
        ORVO_3GP_HeapFree(heap, stts);
        ORVO_3GP_HeapFree(heap, stss);
        ORVO_3GP_HeapFree(heap, stco);
        ORVO_3GP_HeapFree(heap, stsc);
        return false;
    }

    if (restart) ts.chunkBytes = 0;
    // Each chunk gets its own stsc entry {chunk number, 0 samples, description 1}; entries are
    // never merged. The sample count is raised just below, on the last entry, which is the current
    // chunk.
    if (newChunk) {
        stco[0] = s->sampleBytes;
        vect_push_back(stbl->stco->entries, stco);
        stbl->stco->entryCount++;
        stsc[0] = stbl->stco->entryCount;
        stsc[1] = 0;
        stsc[2] = 1;
        vect_push_back(stbl->stsc->entries, stsc);
        stbl->stsc->entryCount++;
    }
    static_cast<uint32_t*>(vect_last(stbl->stsc->entries))[1] += 1;

    // A sample's delta is only known when the next one arrives. The previous placeholder {1,0}
    // takes this delta and merges into the entry before it when the deltas match; then a new
    // placeholder is pushed. Example: deltas 3600 and 3600 leave {2,3600},{1,0}. The last sample's
    // delta stays 0.
    uint32_t n = stbl->stts->entryCount;
    if (n > 0) {
        uint32_t* last = static_cast<uint32_t*>(vect_at(stbl->stts->entries, int(n) - 1));
        last[1] = delta;
        ts.mediaDuration += delta;
        if (n > 1) {
            uint32_t* prev = static_cast<uint32_t*>(vect_at(stbl->stts->entries, int(n) - 2));
            if (prev[1] == delta) {
                vect_pop_back(stbl->stts->entries);
                prev[0] += 1;
                --n;
            }
        }
    }
    stts[0] = 1;
    stts[1] = 0;
    vect_push_back(stbl->stts->entries, stts);
    stbl->stts->entryCount = n + 1;

    if (sync) {
        // 1-based: the first sample of the track gets number 1.
        stss[0] = stbl->stsz->sampleCount + 1;
        vect_push_back(stbl->stss->entries, stss);
        stbl->stss->entryCount++;
    }
    stsz[0] = size;
    vect_push_back(stbl->stsz->entries, stsz);
    stbl->stsz->sampleCount++;
    stbl->trackBytes += size;

    ts.sampleCount++;
    ts.lastTime = time;
    ts.chunkBytes += size;
    s->sampleBytes += size;
    s->lastTrack = t;
    return true;
}

// Runs once, from Finish. It adds the header size H to every chunk offset, making them file
// offsets. The media duration is the sum of count*delta over stts. It is converted to the 90000
// movie scale: 16000 ticks at 8000 Hz give 16000*90000/8000 = 180000. The longest track sets the
// movie duration and every edit list segment.
void Mp4Stream_RecalcTables(Mp4Stream* s, uint32_t H) {
    uint32_t movie = 0;
    for (int i = 0; i < s->moov->trackCount; ++i) {
        TrakAtom* trak = s->moov->trak[i];
        StblAtom* stbl = trak->mdia->minf->stbl;
        for (uint32_t c = 0; c < stbl->stco->entryCount; ++c)
            static_cast<uint32_t*>(vect_at(stbl->stco->entries, int(c)))[0] += H;
        uint64_t media = 0;
        for (uint32_t e = 0; e < stbl->stts->entryCount; ++e) {
            const uint32_t* entry = static_cast<const uint32_t*>(vect_at(stbl->stts->entries, int(e)));
            media += uint64_t(entry[0]) * entry[1];
        }
        trak->mdia->mdhd->duration = uint32_t(media);
        uint32_t trackDuration = uint32_t(media * MOVIE_TIME_SCALE / trak->info.timeScale);
        trak->tkhd->duration = trackDuration;
        if (trackDuration > movie) movie = trackDuration;
    }
    s->moov->mvhd->duration = movie;
    for (int i = 0; i < s->moov->trackCount; ++i) s->moov->trak[i]->edts->elst->segmentDuration = movie;
}

}  // namespace

// Checks the callbacks, a track count of 1..10, the operator range and each media info before
// allocating. Any later failure deletes the stream together with every box already attached, and
// returns null.
ORVO_3GP_Mux_Context* ORVO_3GP_Mux_Create(ORVO_3GP_MUX_Init_struct* init, ORVO_3GP_MUX_Media_Info* info) {
    if (!init || !info || !init->pMallocCB || !init->pFreeCB || !init->pGetBufferCB || !init->pRetBufferCB)
        return nullptr;
    if (init->nTrackCount < 1 || init->nTrackCount > MAX_TRACKS) return nullptr;
    int opValue = int(init->operator_type);
    if (!inRange(opValue, opDocomo, opUnknown)) return nullptr;
    for (uint32_t i = 0; i < init->nTrackCount; ++i)
        if (!validMediaInfo(info[i])) return nullptr;

    ORVO_3GP_Heap heap;
    ORVO_3GP_InitHeapMgr(&heap, init->pMallocCB, init->pFreeCB);
    // Without a caller clock, seconds from time() are used; each value goes through
    // UnixTimeTo3GPTime.
    ORVO_3GP_MUX_Clock_Callback clock = init->pClockCB ? init->pClockCB : systemClock;

    Mp4Stream* s = UserHeapManaged::New<Mp4Stream>(&heap, heap);
    if (!s) return nullptr;
    ORVO_3GP_Heap* h = &s->ownHeap;
    s->fileType = GetTypeByOperator(opValue);
    // A writer for no carrier is built from the file type alone and keeps operator 0 inside.
    s->op = opValue == opUnknown ? 0 : opValue;
    bool ok = true;
    if (s->fileType == FILE_TYPE_3G2)
        s->ftyp = NewFtypAtom(h, s->fileType, s->op, FourCC("kddi"), 1, "kddi3g2a3gp5");
    else
        s->ftyp = NewFtypAtom(h, s->fileType, s->op, FourCC("mmp4"), 1, "mmp43gp53gp4");
    s->uuid = UserHeapManaged::New<UuidAtom_Ver2>(h);
    s->moov = NewMoovAtom(h, s->fileType, UnixTimeTo3GPTime(clock()));
    s->freeBox = UserHeapManaged::New<FreeAtom>(h);
    s->mdat = NewMdatAtom(h, s->fileType);
    // All five top boxes are checked together; any null fails the whole creation.
    ok = s->ftyp && s->uuid && s->moov && s->freeBox && s->mdat;
    // The operator name is stored as "Oper" metadata only for a known operator.
    if (ok && opValue != opUnknown) {
        static const char* const oper[3] = {"DocoMo 3GPP", "SoftBank 3GPP", "AU 3GPP2"};
        const char* text = oper[opValue];
        ok = s->uuid->AddMetadata(FourCC("Oper"), text, uint32_t(std::strlen(text)));
    }
    for (uint32_t i = 0; ok && i < init->nTrackCount; ++i) {
        TrakAtom* trak = NewTrakAtom(h, UnixTimeTo3GPTime(clock()));
        if (!trak) {
            ok = false;
            break;
        }
        trak->mdia->mdhd->creation = trak->mdia->mdhd->modification = UnixTimeTo3GPTime(clock());
        // The track is attached before Mp4Stream_SetTrackInfo, so a partly built track is freed
        // with the stream on failure.
        s->moov->trak[s->moov->trackCount++] = trak;
        ok = Mp4Stream_SetTrackInfo(s, trak, int(i), makeTrackInfo(info[i]));
        s->track[i].maxChunkSize = info[i].m_maxChunkSize;
    }
    // The output is set up only after every box exists.
    if (ok) ok = ORVO_3GP_BuffMgrInit(&s->out, init->pGetBufferCB, init->pRetBufferCB) == ORVO_3GP_OK;
    if (!ok) {
        UserHeapManaged::Delete(s);
        return nullptr;
    }
    return handleOf(s);
}

// Fails on a finished or broken stream, a bad track, a negative size, or a missing data pointer
// for a non-empty sample. A flag of 0 marks a sync sample.
ORVO_3GP_Status ORVO_3GP_Mux_WriteData(ORVO_3GP_Mux_Context* handle, int track, void* data, int size, int flag,
                                       unsigned int time) {
    Mp4Stream* s = streamOf(handle);
    if (!s || s->finished || s->broken) return ORVO_3GP_FAILURE;
    if (track < 0 || track >= s->moov->trackCount || size < 0 || (size > 0 && !data)) return ORVO_3GP_FAILURE;
    if (size == 0) {
        s->lastTrack = track;  // counts as the file's previous sample for the chunk decision
        return ORVO_3GP_OK;
    }
    TrackState& ts = s->track[track];
    uint32_t delta = 0;
    // Converts milliseconds to the track scale: 23 ms at 44100 Hz gives 23*44100/1000 = 1014. Time
    // must not go back, and both the delta and the track's summed duration must fit 32 bits. The
    // first sample's delta stays 0.
    if (ts.sampleCount > 0) {
        if (time < ts.lastTime) return ORVO_3GP_FAILURE;
        uint64_t d = uint64_t(time - ts.lastTime) * s->moov->trak[track]->info.timeScale / 1000;
        if (d > 0xFFFFFFFFull || ts.mediaDuration + d > 0xFFFFFFFFull) return ORVO_3GP_FAILURE;
        delta = uint32_t(d);
    }
    // Chunk offsets are 32 bits, so the total sample data must stay below 4 GiB.
    if (uint64_t(s->sampleBytes) + uint32_t(size) > 0xFFFFFFFFull) return ORVO_3GP_FAILURE;
    if (!Mp4Stream_AddSample(s, track, uint32_t(size), flag == 0, time, delta)) return ORVO_3GP_FAILURE;
    // The tables already hold the sample, so a failed write marks the stream broken. After that,
    // WriteData and Finish fail; Close still frees the stream.
    if (ORVO_3GP_Write(&s->out, data, uint32_t(size)) != ORVO_3GP_OK) {
        s->broken = true;
        return ORVO_3GP_FAILURE;
    }
    return ORVO_3GP_OK;
}

// A repeated call returns the stored size without recalculating, so the offsets are shifted only
// once.
ORVO_3GP_Status ORVO_3GP_Mux_Finish(ORVO_3GP_Mux_Context* handle, unsigned int* header_size) {
    Mp4Stream* s = streamOf(handle);
    if (!s) return ORVO_3GP_FAILURE;
    if (s->finished) {
        if (header_size) *header_size = s->header_size;
        return ORVO_3GP_OK;
    }
    if (s->broken) return ORVO_3GP_FAILURE;
    s->mdat->dataSize = s->sampleBytes;
    // Offsets and sizes are 32 bits in the file: header and samples must stay below 4 GiB.
    if (headerSize64(s) + s->sampleBytes + 65536u > 0xFFFFFFFFull) return ORVO_3GP_FAILURE;
    // Measured with a null output after mdat's dataSize is set, so the mdat size includes the
    // samples.
    uint32_t H = writeHeader(s, nullptr);
    if (uint64_t(H) + s->sampleBytes > 0xFFFFFFFFull) return ORVO_3GP_FAILURE;
    // The flush comes before Mp4Stream_RecalcTables, so a failure returns with the tables
    // unshifted.
    if (ORVO_3GP_Fflush(&s->out) != ORVO_3GP_OK) {
        s->broken = true;
        return ORVO_3GP_FAILURE;
    }
    Mp4Stream_RecalcTables(s, H);
    s->header_size = H;
    s->finished = true;
    if (header_size) *header_size = H;
    return ORVO_3GP_OK;
}

// For a finished stream, this builds the header in one heap block and writes it out, after
// checking that it matches the size Finish measured. An unfinished stream returns failure but is
// still released. The handle is invalid afterwards, except after a failed block allocation.
ORVO_3GP_Status ORVO_3GP_Mux_Close(ORVO_3GP_Mux_Context* handle) {
    Mp4Stream* s = streamOf(handle);
    if (!s) return ORVO_3GP_FAILURE;
    ORVO_3GP_Status status = ORVO_3GP_FAILURE;
    if (s->finished) {
        uint8_t* block = static_cast<uint8_t*>(ORVO_3GP_HeapAlloc(&s->ownHeap, s->header_size));
        if (!block) return ORVO_3GP_FAILURE;  // the writer stays; Close may be tried again
        uint32_t CommonSize = writeHeader(s, block);
        if (CommonSize == s->header_size && ORVO_3GP_Write(&s->out, block, CommonSize) == ORVO_3GP_OK)
            status = ORVO_3GP_OK;
        ORVO_3GP_HeapFree(&s->ownHeap, block);
    }
    // The last block goes back exactly once, here.
    if (ORVO_3GP_BuffMgrClose(&s->out) != ORVO_3GP_OK) status = ORVO_3GP_FAILURE;
    UserHeapManaged::Delete(s);
    return status;
}
