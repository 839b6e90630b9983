#include "3gpp_atoms.h"

#include <cstring>

namespace {

// Writes big-endian fields at base + pos, or only counts them when base is null.
struct BoxOut {
    uint8_t* base;
    uint32_t pos;

    explicit BoxOut(uint8_t* out) : base(out), pos(8) {}
    uint8_t* here() const { return base ? base + pos : nullptr; }
    void u8(uint32_t v) {
        if (base) base[pos] = uint8_t(v);
        pos += 1;
    }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(uint32_t v) {
        u8(v >> 16);
        u16(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void bytes(const void* p, uint32_t n) {
        if (base && n) std::memcpy(base + pos, p, n);
        pos += n;
    }
    void zeros(uint32_t n) {
        if (base) std::memset(base + pos, 0, n);
        pos += n;
    }
    void child(uint32_t n) { pos += n; }
    void matrix() {
        static const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : unity) u32(v);
    }
    // Stores the size in the header and writes the header.
    uint32_t done(C3GPPBaseAtom* a) {
        a->header.size = pos;
        WriteAtomHeader(a->header, base);
        return pos;
    }
};

uint32_t u32at(const _vect* v, int i, int field) { return static_cast<const uint32_t*>(vect_at(v, i))[field]; }

// Visual sample entry fields before the codec's child box (78 bytes after the header).
void visualEntry(BoxOut& o, uint16_t width, uint16_t height) {
    o.zeros(6);
    o.u16(1);  // data reference index
    o.zeros(16);
    o.u16(width);
    o.u16(height);
    o.u32(0x00480000);  // 72 dpi
    o.u32(0x00480000);
    o.zeros(4);
    o.u16(1);  // frame count
    o.zeros(32);  // compressor name
    o.u16(0x0018);
    o.u16(0xFFFF);
}

// Audio sample entry fields before the codec's child box (28 bytes after the header).
void audioEntry(BoxOut& o, uint16_t channels, uint16_t sampleSize, uint32_t rate) {
    o.zeros(6);
    o.u16(1);
    o.zeros(8);
    o.u16(channels);
    o.u16(sampleSize);
    o.zeros(4);
    o.u32(rate << 16);
}

template <class T>
T* newChild(ORVO_3GP_Heap* heap, bool& ok) {
    T* a = UserHeapManaged::New<T>(heap);
    if (!a) ok = false;
    return a;
}

template <class T>
T* newTable(ORVO_3GP_Heap* heap, bool& ok) {
    T* a = newChild<T>(heap, ok);
    if (a) {
        a->entries = vect_ctr(heap, 10000);
        if (!a->entries) ok = false;
    }
    return a;
}

}  // namespace

int GetTypeByOperator(int op) { return op == 2 ? FILE_TYPE_3G2 : FILE_TYPE_3GP; }

uint32_t UnixTimeTo3GPTime(int64_t t) { return uint32_t(t + 2082844800LL); }

uint32_t ComponentSubType(int kind) {
    switch (kind) {
    case 0: case 1: case 2: return FourCC("vide");
    case 3: case 4: case 5: case 6: return FourCC("soun");
    case 7: return FourCC("text");
    default: return FourCC("none");
    }
}

bool IsAudioKind(int kind) { return kind == TRACK_AAC || kind == TRACK_AMR || kind == TRACK_QCELP; }

uint32_t WriteAtomHeader(const Mp4AtomHeader& header, uint8_t* out) {
    if (out) {
        BoxOut o(out);
        o.pos = 0;
        o.u32(header.size);
        o.u32(header.type);
    }
    return 8;
}

UuidAtom_Ver2::~UuidAtom_Ver2() {
    for (int i = 0; i < childCount; ++i) DeleteAtom(children[i]);
}

bool UuidAtom_Ver2::AddMetadata(uint32_t type, const char* text, uint32_t len) {
    if (childCount >= 4 || len > MetadataUuidAtom::TEXT_MAX) return false;
    MetadataUuidAtom* m = UserHeapManaged::New<MetadataUuidAtom>(m_heap, type);
    if (!m) return false;
    if (len) std::memcpy(m->text, text, len);
    m->textLen = len;
    children[childCount++] = m;
    return true;
}

uint32_t WriteFtypAtom(FtypAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(a->majorBrand);
    o.u32(a->minorVersion);
    o.bytes(a->brands, a->brandsLen);
    return o.done(a);
}

uint32_t WriteMetadataUuidAtom(MetadataUuidAtom* a, uint8_t* out) {
    if (a->textLen == 0) return 0;  // an empty text is left out
    BoxOut o(out);
    o.bytes(a->text, a->textLen);
    return o.done(a);
}

uint32_t WriteUuidAtom_Ver2(UuidAtom_Ver2* a, uint8_t* out) {
    static const uint8_t userType[16] = {'p', 'r', 'o', 'p', 0xA8, 0x8C, 0x11, 0xD4,
                                         0x81, 0x97, 0x00, 0x90, 0x27, 0x08, 0x77, 0x03};
    BoxOut o(out);
    o.bytes(userType, 16);
    o.u32(0);
    for (int i = 0; i < a->childCount; ++i) o.child(WriteMetadataUuidAtom(a->children[i], o.here()));
    o.u32(12);
    o.u32(FourCC("vrsn"));
    o.u32(0x00203005);
    return o.done(a);
}

uint32_t WriteMvhdAtom(MvhdAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->creation);
    o.u32(a->modification);
    o.u32(a->timeScale);
    o.u32(a->duration);
    o.u32(0x00010000);
    o.u16(0x0100);
    o.zeros(10);
    o.matrix();
    o.zeros(24);
    o.u32(a->nextTrackId);
    return o.done(a);
}

uint32_t WriteTkhdAtom(TkhdAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(a->flags);  // version 0
    o.u32(a->creation);
    o.u32(a->modification);
    o.u32(a->trackId);
    o.zeros(4);
    o.u32(a->duration);
    o.zeros(8);
    o.u16(0);  // layer
    o.u16(0);  // alternate group
    o.u16(a->volume);
    o.zeros(2);
    o.matrix();
    o.u32(a->width);
    o.u32(a->height);
    return o.done(a);
}

uint32_t EditListAtom::Write(uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(1);
    o.u32(segmentDuration);
    o.u32(uint32_t(mediaTime));
    o.u32(mediaRate);
    return o.done(this);
}

uint32_t EditAtom::Write(uint8_t* out) {
    BoxOut o(out);
    o.child(elst->Write(o.here()));
    return o.done(this);
}

uint32_t WriteMdhdAtom(MdhdAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->creation);
    o.u32(a->modification);
    o.u32(a->timeScale);
    o.u32(a->duration);
    o.u16(a->language);
    o.u16(0);
    return o.done(a);
}

uint32_t WriteHdlrAtom(HdlrAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(0);
    o.u32(a->handlerType);
    o.zeros(12);
    o.u8(0);  // empty name
    return o.done(a);
}

uint32_t WriteVmhdAtom(VmhdAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(1);  // version 0, flags 1
    o.zeros(8);
    return o.done(a);
}

uint32_t WriteSmhdAtom(SmhdAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u16(0);
    o.u16(0);
    return o.done(a);
}

uint32_t WriteDinfAtom(DinfAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(28);
    o.u32(FourCC("dref"));
    o.u32(0);
    o.u32(1);
    o.u32(12);
    o.u32(FourCC("url "));
    o.u32(1);  // self-contained
    return o.done(a);
}

uint32_t WriteSttsAtom(SttsAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->entryCount);
    if (!out) {
        o.pos += 8 * a->entryCount;
    } else {
        for (uint32_t i = 0; i < a->entryCount; ++i) {
            o.u32(u32at(a->entries, int(i), 0));
            o.u32(u32at(a->entries, int(i), 1));
        }
    }
    return o.done(a);
}

uint32_t WriteStssAtom(StssAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->entryCount);
    if (!out) {
        o.pos += 4 * a->entryCount;
    } else {
        for (uint32_t i = 0; i < a->entryCount; ++i) o.u32(u32at(a->entries, int(i), 0));
    }
    return o.done(a);
}

uint32_t WriteStscAtom(StscAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->entryCount);
    if (!out) {
        o.pos += 12 * a->entryCount;
    } else {
        for (uint32_t i = 0; i < a->entryCount; ++i)
            for (int f = 0; f < 3; ++f) o.u32(u32at(a->entries, int(i), f));
    }
    return o.done(a);
}

uint32_t WriteStszAtom(StszAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->sampleSize);
    o.u32(a->sampleCount);
    if (!out) {
        o.pos += 4 * a->sampleCount;
    } else {
        for (uint32_t i = 0; i < a->sampleCount; ++i) o.u32(u32at(a->entries, int(i), 0));
    }
    return o.done(a);
}

uint32_t WriteStcoAtom(StcoAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(a->entryCount);
    if (!out) {
        o.pos += 4 * a->entryCount;
    } else {
        for (uint32_t i = 0; i < a->entryCount; ++i) o.u32(u32at(a->entries, int(i), 0));
    }
    return o.done(a);
}

uint32_t WriteEsdsAtom(EsdsAtom* a, uint8_t* out) {
    BoxOut o(out);
    const uint32_t L = a->configLen;
    auto len = [&](uint32_t n) {
        if (a->longLengths) {
            o.u8(0x80 | ((n >> 7) & 0x7F));
            o.u8(n & 0x7F);
        } else {
            o.u8(n);
        }
    };
    const uint32_t lb = a->longLengths ? 2 : 1;  // bytes of one length
    const uint32_t dsi = 1 + lb + L;
    const uint32_t dcd = 13 + dsi;
    const uint32_t sl = 1 + lb + 1;
    o.u32(0);
    o.u8(0x03);
    len(3 + (1 + lb + dcd) + sl);
    o.u16(a->esId);
    o.u8(a->esFlags);
    o.u8(0x04);
    len(dcd);
    o.u8(a->objectType);
    o.u8(a->streamType);
    o.u24(a->bufferSizeDB);
    o.u32(a->maxBitrate);
    o.u32(a->avgBitrate);
    o.u8(0x05);
    len(L);
    o.bytes(a->config, L);
    o.u8(0x06);
    len(1);
    o.u8(0x02);
    return o.done(a);
}

uint32_t WriteMp4vAtom(Mp4vAtom* a, uint8_t* out) {
    BoxOut o(out);
    visualEntry(o, a->width, a->height);
    o.child(WriteEsdsAtom(a->esds, o.here()));
    return o.done(a);
}

uint32_t WriteAvccAtom(AvccAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u8(1);
    o.u8(a->profile);
    o.u8(a->compatibility);
    o.u8(a->level);
    o.u8(0xFF);  // 4-byte NAL unit lengths
    o.u8(0xE1);  // one sequence parameter set
    o.u16(a->spsLen);
    o.bytes(a->sps, a->spsLen);
    o.u8(1);
    o.u16(a->ppsLen);
    o.bytes(a->pps, a->ppsLen);
    return o.done(a);
}

uint32_t WriteAvc1Atom(Avc1Atom* a, uint8_t* out) {
    BoxOut o(out);
    visualEntry(o, a->width, a->height);
    o.child(WriteAvccAtom(a->avcc, o.here()));
    return o.done(a);
}

uint32_t WriteD263Atom(D263Atom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(a->vendor);
    o.u8(a->decoderVersion);
    o.u8(a->level);
    o.u8(a->profile);
    return o.done(a);
}

uint32_t WriteS263Atom(S263Atom* a, uint8_t* out) {
    BoxOut o(out);
    visualEntry(o, a->width, a->height);
    o.child(WriteD263Atom(a->d263, o.here()));
    return o.done(a);
}

uint32_t WriteDamrAtom(DamrAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(a->vendor);
    o.u8(a->decoderVersion);
    o.u16(a->modeSet);
    o.u8(a->modeChangePeriod);
    o.u8(a->framesPerSample);
    return o.done(a);
}

uint32_t WriteSamrAtom(SamrAtom* a, uint8_t* out) {
    BoxOut o(out);
    audioEntry(o, a->channels, a->sampleSize, a->sampleRate);
    o.child(WriteDamrAtom(a->damr, o.here()));
    return o.done(a);
}

uint32_t WriteMp4aAtom(Mp4aAtom* a, uint8_t* out) {
    BoxOut o(out);
    audioEntry(o, a->channels, a->sampleSize, a->sampleRate);
    o.child(WriteEsdsAtom(a->esds, o.here()));
    return o.done(a);
}

uint32_t WriteStsdAtom(StsdAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(1);
    switch (a->kind) {
    case TRACK_H264: o.child(WriteAvc1Atom(a->avc1, o.here())); break;
    case TRACK_MPEG4: o.child(WriteMp4vAtom(a->mp4v, o.here())); break;
    case TRACK_H263: o.child(WriteS263Atom(a->s263, o.here())); break;
    case TRACK_AMR: o.child(WriteSamrAtom(a->samr, o.here())); break;
    default: o.child(WriteMp4aAtom(a->mp4a, o.here())); break;  // AAC, QCELP
    }
    return o.done(a);
}

uint32_t WriteStblAtom(StblAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.child(WriteStsdAtom(a->stsd, o.here()));
    o.child(WriteSttsAtom(a->stts, o.here()));
    if (!a->noStss) o.child(WriteStssAtom(a->stss, o.here()));
    o.child(WriteStscAtom(a->stsc, o.here()));
    o.child(WriteStszAtom(a->stsz, o.here()));
    o.child(WriteStcoAtom(a->stco, o.here()));
    return o.done(a);
}

uint32_t WriteMinfAtom(MinfAtom* a, uint8_t* out) {
    BoxOut o(out);
    if (a->smhd)
        o.child(WriteSmhdAtom(a->smhd, o.here()));
    else
        o.child(WriteVmhdAtom(a->vmhd, o.here()));
    o.child(WriteDinfAtom(a->dinf, o.here()));
    o.child(WriteStblAtom(a->stbl, o.here()));
    return o.done(a);
}

uint32_t WriteMdiaAtom(MdiaAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.child(WriteMdhdAtom(a->mdhd, o.here()));
    o.child(WriteHdlrAtom(a->hdlr, o.here()));
    o.child(WriteMinfAtom(a->minf, o.here()));
    return o.done(a);
}

uint32_t WriteTrakAtom(TrakAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.child(WriteTkhdAtom(a->tkhd, o.here()));
    o.child(a->edts->Write(o.here()));
    o.child(WriteMdiaAtom(a->mdia, o.here()));
    return o.done(a);
}

uint32_t WriteMoovAtom(MoovAtom* a, uint8_t* out) {
    BoxOut o(out);
    a->mvhd->nextTrackId = uint32_t(a->trackCount) + 1;
    o.child(WriteMvhdAtom(a->mvhd, o.here()));
    for (int i = 0; i < a->trackCount; ++i) o.child(WriteTrakAtom(a->trak[i], o.here()));
    return o.done(a);
}

uint32_t WriteFreeAtom(FreeAtom* a, uint8_t* out) {
    BoxOut o(out);
    return o.done(a);
}

uint32_t WriteWideAtom(WideAtom* a, uint8_t* out) {
    BoxOut o(out);
    o.u32(0);
    o.u32(FourCC("mdat"));
    return o.done(a);
}

uint32_t WriteMdatAtom(MdatAtom* a, uint8_t* out) {
    uint32_t wide = a->wide ? WriteWideAtom(a->wide, out ? out + 8 : nullptr) : 0;
    a->header.size = 8 + wide + a->dataSize;
    WriteAtomHeader(a->header, out);
    return 8 + wide;
}

FtypAtom* NewFtypAtom(ORVO_3GP_Heap* heap, int fileType, int op, uint32_t major, uint32_t minor, const char* brands) {
    FtypAtom* a = UserHeapManaged::New<FtypAtom>(heap);
    if (!a) return nullptr;
    static const char* const defaults[3] = {"mmp43gp53gp4", "kddi3g2amp42", "mp41"};
    if (!brands || !*brands) brands = defaults[fileType];
    size_t n = std::strlen(brands);
    if (n > FtypAtom::BRANDS_MAX) n = FtypAtom::BRANDS_MAX;
    std::memcpy(a->brands, brands, n);
    a->brandsLen = uint32_t(n);
    a->fileType = fileType;
    a->op = op;
    a->majorBrand = major;
    a->minorVersion = minor;
    return a;
}

MoovAtom* NewMoovAtom(ORVO_3GP_Heap* heap, int fileType, uint32_t now) {
    MoovAtom* a = UserHeapManaged::New<MoovAtom>(heap);
    if (!a) return nullptr;
    a->fileType = fileType;
    a->mvhd = UserHeapManaged::New<MvhdAtom>(heap, now);
    if (!a->mvhd) {
        DeleteAtom(a);
        return nullptr;
    }
    return a;
}

MdatAtom* NewMdatAtom(ORVO_3GP_Heap* heap, int fileType) {
    MdatAtom* a = UserHeapManaged::New<MdatAtom>(heap);
    if (!a) return nullptr;
    if (fileType == FILE_TYPE_3G2) {
        a->wide = UserHeapManaged::New<WideAtom>(heap);
        if (!a->wide) {
            DeleteAtom(a);
            return nullptr;
        }
    }
    return a;
}

TrakAtom* NewTrakAtom(ORVO_3GP_Heap* heap, uint32_t now) {
    bool ok = true;
    TrakAtom* t = newChild<TrakAtom>(heap, ok);
    if (!t) return nullptr;
    if ((t->tkhd = UserHeapManaged::New<TkhdAtom>(heap, now)) == nullptr) ok = false;
    if ((t->edts = newChild<EditAtom>(heap, ok)) != nullptr) t->edts->elst = newChild<EditListAtom>(heap, ok);
    if ((t->mdia = newChild<MdiaAtom>(heap, ok)) != nullptr) {
        MdiaAtom* m = t->mdia;
        if ((m->mdhd = UserHeapManaged::New<MdhdAtom>(heap, now)) == nullptr) ok = false;
        m->hdlr = newChild<HdlrAtom>(heap, ok);
        if ((m->minf = newChild<MinfAtom>(heap, ok)) != nullptr) {
            MinfAtom* mi = m->minf;
            mi->dinf = newChild<DinfAtom>(heap, ok);
            if ((mi->stbl = newChild<StblAtom>(heap, ok)) != nullptr) {
                StblAtom* s = mi->stbl;
                s->stsd = newChild<StsdAtom>(heap, ok);
                s->stts = newTable<SttsAtom>(heap, ok);
                s->stss = newTable<StssAtom>(heap, ok);
                s->stsc = newTable<StscAtom>(heap, ok);
                s->stsz = newTable<StszAtom>(heap, ok);
                s->stco = newTable<StcoAtom>(heap, ok);
            }
        }
    }
    if (!ok) {
        DeleteAtom(t);
        return nullptr;
    }
    return t;
}

bool Mp4Stream_UpdateESDSAtom(EsdsAtom* esds, const TrackInfo& info, int fileType, int op) {
    (void)fileType;
    uint32_t limit = esds->longLengths ? 16383 - 32 : ESDS_SHORT_MAX;
    if (info.configLen < 0 || uint32_t(info.configLen) > limit || info.configLen > int(sizeof(esds->config)))
        return false;
    esds->streamType = info.isAudio ? 0x15 : 0x11;
    if (op == 0) {
        if (info.maxChunkSize > 0xFFFFFF) return false;  // 24 bits in the file
        esds->bufferSizeDB = info.maxChunkSize;
        esds->maxBitrate = info.maxBitrate;
        esds->avgBitrate = info.avgBitrate;
    } else {
        esds->bufferSizeDB = 0;
        esds->maxBitrate = 64000;
        esds->avgBitrate = 64000;
    }
    std::memcpy(esds->config, info.config, size_t(info.configLen));
    esds->configLen = uint32_t(info.configLen);
    return true;
}

namespace {
// Next NAL unit after a start code (00 00 01, or 00 00 00 01) at or after *pos.
bool nextNal(const uint8_t* d, int n, int* pos, int* begin, int* end) {
    int i = *pos;
    while (i + 3 <= n && !(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) ++i;
    if (i + 3 > n) return false;
    *begin = i + 3;
    int j = *begin;
    while (j + 3 <= n && !(d[j] == 0 && d[j + 1] == 0 && (d[j + 2] == 1 || (d[j + 2] == 0 && j + 3 < n && d[j + 3] == 1))))
        ++j;
    if (j + 3 > n) j = n;
    *end = j;
    *pos = j;
    return *end > *begin;
}
}  // namespace

bool Mp4Stream_UpdateAvccAtom(AvccAtom* avcc, const TrackInfo& info) {
    int pos = 0, sb, se, pb, pe;
    if (!nextNal(info.config, info.configLen, &pos, &sb, &se)) return false;
    if ((info.config[sb] & 0x1F) != 7 || se - sb < 4) return false;
    if (!nextNal(info.config, info.configLen, &pos, &pb, &pe)) return false;
    if ((info.config[pb] & 0x1F) != 8) return false;
    avcc->profile = info.config[sb + 1];
    avcc->compatibility = info.config[sb + 2];
    avcc->level = info.config[sb + 3];
    avcc->spsLen = uint16_t(se - sb);
    std::memcpy(avcc->sps, info.config + sb, size_t(se - sb));
    avcc->ppsLen = uint16_t(pe - pb);
    std::memcpy(avcc->pps, info.config + pb, size_t(pe - pb));
    return true;
}
