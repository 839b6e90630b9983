// Box classes of the 3GP writer: one class per box on the common base C3GPPBaseAtom. Each box
// owns its children. Every box has one write operation that returns its size in bytes: with a
// null output it only measures, otherwise it writes exactly that many bytes at the output.
// Fields are kept in host order; the write operations store them big-endian.
#ifndef KAVRI_3GPP_ATOMS_H
#define KAVRI_3GPP_ATOMS_H

#include <cstdint>

#include "heap.h"
#include "vect.h"

// File types.
enum { FILE_TYPE_3GP = 0, FILE_TYPE_3G2 = 1, FILE_TYPE_MP4 = 2 };

// Track kinds.
enum {
    TRACK_H264 = 0,
    TRACK_MPEG4 = 1,
    TRACK_H263 = 2,
    TRACK_AAC = 3,
    TRACK_AMR = 4,
    TRACK_QCELP = 5,
    TRACK_KIND_COUNT = 6,
};

enum { MOVIE_TIME_SCALE = 90000, ESDS_SHORT_MAX = 104, MAX_TRACKS = 10 };

constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

int GetTypeByOperator(int op);
uint32_t UnixTimeTo3GPTime(int64_t t);
// Handler type by track kind.
uint32_t ComponentSubType(int kind);
bool IsAudioKind(int kind);

struct Mp4AtomHeader {
    uint32_t size;  // 8 until the box is written
    uint32_t type;
};

// Writes the 8 header bytes when out is not null; returns 8.
uint32_t WriteAtomHeader(const Mp4AtomHeader& header, uint8_t* out);

// What the writer knows of one track.
struct TrackInfo {
    int kind;
    bool isAudio;
    uint8_t config[200];  // decoder configuration
    int configLen;
    uint32_t timeScale;   // media time scale: 90000 for video, the sample rate for audio
    uint32_t maxChunkSize;
    uint32_t avgBitrate;
    uint32_t maxBitrate;
    uint32_t sampleRate;
    uint16_t bitsPerSample;
    uint16_t channels;
    uint16_t width;
    uint16_t height;
    int profile;
    int level;
};

class C3GPPBaseAtom : public UserHeapManaged {
public:
    C3GPPBaseAtom(ORVO_3GP_Heap* heap, uint32_t type) : UserHeapManaged(heap), header{8, type} {}
    Mp4AtomHeader header;
};

// Deletes a child box (null allowed).
inline void DeleteAtom(UserHeapManaged* a) { UserHeapManaged::Delete(a); }

struct FtypAtom : C3GPPBaseAtom {
    enum { BRANDS_MAX = 4096 };
    FtypAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("ftyp")) {}
    int fileType = FILE_TYPE_3GP;
    int op = 0;
    uint32_t majorBrand = 0;
    uint32_t minorVersion = 0;
    char brands[BRANDS_MAX];
    uint32_t brandsLen = 0;
};

struct MetadataUuidAtom : C3GPPBaseAtom {
    enum { TEXT_MAX = 1024 };
    MetadataUuidAtom(ORVO_3GP_Heap* h, uint32_t type) : C3GPPBaseAtom(h, type) {}
    char text[TEXT_MAX];
    uint32_t textLen = 0;
};

// "uuid" with user type "prop": metadata children, then the "vrsn" trailer.
struct UuidAtom_Ver2 : C3GPPBaseAtom {
    UuidAtom_Ver2(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("uuid")) {}
    ~UuidAtom_Ver2() override;
    MetadataUuidAtom* children[4] = {};
    int childCount = 0;
    // Adds a child with the text (left out of the file when the text is empty). False when
    // the allocation fails or there is no room.
    bool AddMetadata(uint32_t type, const char* text, uint32_t len);
};

struct MvhdAtom : C3GPPBaseAtom {
    MvhdAtom(ORVO_3GP_Heap* h, uint32_t now) : C3GPPBaseAtom(h, FourCC("mvhd")), creation(now), modification(now) {}
    uint32_t creation, modification;
    uint32_t timeScale = MOVIE_TIME_SCALE;
    uint32_t duration = 0;
    uint32_t nextTrackId = 1;
};

struct TkhdAtom : C3GPPBaseAtom {
    TkhdAtom(ORVO_3GP_Heap* h, uint32_t now) : C3GPPBaseAtom(h, FourCC("tkhd")), creation(now), modification(now) {}
    uint32_t flags = 1;
    uint32_t creation, modification;
    uint32_t trackId = 0;
    uint32_t duration = 0;
    uint16_t volume = 0;
    uint32_t width = 0, height = 0;  // 16.16
};

struct EditListAtom : C3GPPBaseAtom {
    EditListAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("elst")) {}
    uint32_t Write(uint8_t* out);
    uint32_t segmentDuration = 0;
    int32_t mediaTime = 0;
    uint32_t mediaRate = 0x00010000;
};

struct EditAtom : C3GPPBaseAtom {
    EditAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("edts")) {}
    ~EditAtom() override { DeleteAtom(elst); }
    uint32_t Write(uint8_t* out);
    EditListAtom* elst = nullptr;
};

struct MdhdAtom : C3GPPBaseAtom {
    MdhdAtom(ORVO_3GP_Heap* h, uint32_t now) : C3GPPBaseAtom(h, FourCC("mdhd")), creation(now), modification(now) {}
    uint32_t creation, modification;
    uint32_t timeScale = MOVIE_TIME_SCALE;
    uint32_t duration = 0;
    uint16_t language = 0;
};

struct HdlrAtom : C3GPPBaseAtom {
    HdlrAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("hdlr")) {}
    uint32_t handlerType = 0;
};

struct VmhdAtom : C3GPPBaseAtom {
    VmhdAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("vmhd")) {}
};

struct SmhdAtom : C3GPPBaseAtom {
    SmhdAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("smhd")) {}
};

struct DinfAtom : C3GPPBaseAtom {
    DinfAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("dinf")) {}
};

// Sample tables: a count and a vector of entries (each a separate block).
struct SttsAtom : C3GPPBaseAtom {  // entries {sample count, sample delta}
    SttsAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stts")) {}
    ~SttsAtom() override { vect_dtr(entries); }
    uint32_t entryCount = 0;
    _vect* entries = nullptr;
};
struct StssAtom : C3GPPBaseAtom {  // entries {1-based sample number}
    StssAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stss")) {}
    ~StssAtom() override { vect_dtr(entries); }
    uint32_t entryCount = 0;
    _vect* entries = nullptr;
};
struct StscAtom : C3GPPBaseAtom {  // entries {first chunk, samples per chunk, description index}
    StscAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stsc")) {}
    ~StscAtom() override { vect_dtr(entries); }
    uint32_t entryCount = 0;
    _vect* entries = nullptr;
};
struct StszAtom : C3GPPBaseAtom {  // entries {sample size}
    StszAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stsz")) {}
    ~StszAtom() override { vect_dtr(entries); }
    uint32_t sampleSize = 0;
    uint32_t sampleCount = 0;
    _vect* entries = nullptr;
};
struct StcoAtom : C3GPPBaseAtom {  // entries {chunk offset}
    StcoAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stco")) {}
    ~StcoAtom() override { vect_dtr(entries); }
    uint32_t entryCount = 0;
    _vect* entries = nullptr;
};

struct EsdsAtom : C3GPPBaseAtom {
    EsdsAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("esds")) {}
    uint16_t esId = 1;
    uint8_t esFlags = 0x10;
    uint8_t objectType = 0x20;
    uint8_t streamType = 0x15;
    uint32_t bufferSizeDB = 128000;  // 24 bits in the file
    uint32_t maxBitrate = 64000;
    uint32_t avgBitrate = 64000;
    bool longLengths = false;  // every descriptor length in two bytes
    uint8_t config[200];
    uint32_t configLen = 0;
};

struct Mp4vAtom : C3GPPBaseAtom {
    Mp4vAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("mp4v")) {}
    ~Mp4vAtom() override { DeleteAtom(esds); }
    uint16_t width = 0, height = 0;
    EsdsAtom* esds = nullptr;
};

struct AvccAtom : C3GPPBaseAtom {
    AvccAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("avcC")) {}
    uint8_t profile = 0, compatibility = 0, level = 0;
    uint8_t sps[200];
    uint16_t spsLen = 0;
    uint8_t pps[200];
    uint16_t ppsLen = 0;
};

struct Avc1Atom : C3GPPBaseAtom {
    Avc1Atom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("avc1")) {}
    ~Avc1Atom() override { DeleteAtom(avcc); }
    uint16_t width = 0, height = 0;
    AvccAtom* avcc = nullptr;
};

struct D263Atom : C3GPPBaseAtom {
    D263Atom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("d263")) {}
    uint32_t vendor = FourCC("orvo");
    uint8_t decoderVersion = 0, level = 0, profile = 0;
};

struct S263Atom : C3GPPBaseAtom {
    S263Atom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("s263")) {}
    ~S263Atom() override { DeleteAtom(d263); }
    uint16_t width = 0, height = 0;
    D263Atom* d263 = nullptr;
};

struct DamrAtom : C3GPPBaseAtom {
    DamrAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("damr")) {}
    uint32_t vendor = FourCC("orvo");
    uint8_t decoderVersion = 0;
    uint16_t modeSet = 0x81FF;
    uint8_t modeChangePeriod = 0;
    uint8_t framesPerSample = 1;
};

struct SamrAtom : C3GPPBaseAtom {
    SamrAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("samr")) {}
    ~SamrAtom() override { DeleteAtom(damr); }
    uint16_t channels = 0, sampleSize = 0;
    uint32_t sampleRate = 0;  // Hz
    DamrAtom* damr = nullptr;
};

struct Mp4aAtom : C3GPPBaseAtom {
    Mp4aAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("mp4a")) {}
    ~Mp4aAtom() override { DeleteAtom(esds); }
    uint16_t channels = 0, sampleSize = 0;
    uint32_t sampleRate = 0;  // Hz
    EsdsAtom* esds = nullptr;
};

struct StsdAtom : C3GPPBaseAtom {
    StsdAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stsd")) {}
    ~StsdAtom() override {
        DeleteAtom(mp4a);
        DeleteAtom(mp4v);
        DeleteAtom(avc1);
        DeleteAtom(samr);
        DeleteAtom(s263);
    }
    int kind = TRACK_MPEG4;  // selects the sample entry that is written
    Mp4aAtom* mp4a = nullptr;
    Mp4vAtom* mp4v = nullptr;
    Avc1Atom* avc1 = nullptr;
    SamrAtom* samr = nullptr;
    S263Atom* s263 = nullptr;
};

struct StblAtom : C3GPPBaseAtom {
    StblAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("stbl")) {}
    ~StblAtom() override {
        DeleteAtom(stsd);
        DeleteAtom(stts);
        DeleteAtom(stss);
        DeleteAtom(stsc);
        DeleteAtom(stsz);
        DeleteAtom(stco);
    }
    StsdAtom* stsd = nullptr;
    SttsAtom* stts = nullptr;
    StssAtom* stss = nullptr;
    StscAtom* stsc = nullptr;
    StszAtom* stsz = nullptr;
    StcoAtom* stco = nullptr;
    uint64_t trackBytes = 0;
    bool noStss = false;
};

struct MinfAtom : C3GPPBaseAtom {
    MinfAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("minf")) {}
    ~MinfAtom() override {
        DeleteAtom(vmhd);
        DeleteAtom(smhd);
        DeleteAtom(dinf);
        DeleteAtom(stbl);
    }
    VmhdAtom* vmhd = nullptr;  // exactly one of vmhd, smhd
    SmhdAtom* smhd = nullptr;
    DinfAtom* dinf = nullptr;
    StblAtom* stbl = nullptr;
};

struct MdiaAtom : C3GPPBaseAtom {
    MdiaAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("mdia")) {}
    ~MdiaAtom() override {
        DeleteAtom(mdhd);
        DeleteAtom(hdlr);
        DeleteAtom(minf);
    }
    MdhdAtom* mdhd = nullptr;
    HdlrAtom* hdlr = nullptr;
    MinfAtom* minf = nullptr;
};

struct TrakAtom : C3GPPBaseAtom {
    TrakAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("trak")) {}
    ~TrakAtom() override {
        DeleteAtom(tkhd);
        DeleteAtom(edts);
        DeleteAtom(mdia);
    }
    TkhdAtom* tkhd = nullptr;
    EditAtom* edts = nullptr;
    MdiaAtom* mdia = nullptr;
    TrackInfo info{};
};

struct MoovAtom : C3GPPBaseAtom {
    MoovAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("moov")) {}
    ~MoovAtom() override {
        DeleteAtom(mvhd);
        for (int i = 0; i < trackCount; ++i) DeleteAtom(trak[i]);
    }
    MvhdAtom* mvhd = nullptr;
    TrakAtom* trak[MAX_TRACKS] = {};
    int trackCount = 0;
    int fileType = FILE_TYPE_3GP;
};

struct FreeAtom : C3GPPBaseAtom {
    FreeAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("free")) {}
};

struct WideAtom : C3GPPBaseAtom {
    WideAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("wide")) {}
};

// Only the header of "mdat" is built; its payload is the streamed sample bytes.
struct MdatAtom : C3GPPBaseAtom {
    MdatAtom(ORVO_3GP_Heap* h) : C3GPPBaseAtom(h, FourCC("mdat")) {}
    ~MdatAtom() override { DeleteAtom(wide); }
    WideAtom* wide = nullptr;  // 3G2 only
    uint32_t dataSize = 0;     // sample bytes
};

uint32_t WriteFtypAtom(FtypAtom* a, uint8_t* out);
uint32_t WriteUuidAtom_Ver2(UuidAtom_Ver2* a, uint8_t* out);
uint32_t WriteMetadataUuidAtom(MetadataUuidAtom* a, uint8_t* out);
uint32_t WriteMoovAtom(MoovAtom* a, uint8_t* out);
uint32_t WriteMvhdAtom(MvhdAtom* a, uint8_t* out);
uint32_t WriteTrakAtom(TrakAtom* a, uint8_t* out);
uint32_t WriteTkhdAtom(TkhdAtom* a, uint8_t* out);
uint32_t WriteMdiaAtom(MdiaAtom* a, uint8_t* out);
uint32_t WriteMdhdAtom(MdhdAtom* a, uint8_t* out);
uint32_t WriteHdlrAtom(HdlrAtom* a, uint8_t* out);
uint32_t WriteMinfAtom(MinfAtom* a, uint8_t* out);
uint32_t WriteVmhdAtom(VmhdAtom* a, uint8_t* out);
uint32_t WriteSmhdAtom(SmhdAtom* a, uint8_t* out);
uint32_t WriteDinfAtom(DinfAtom* a, uint8_t* out);
uint32_t WriteStblAtom(StblAtom* a, uint8_t* out);
uint32_t WriteStsdAtom(StsdAtom* a, uint8_t* out);
uint32_t WriteSttsAtom(SttsAtom* a, uint8_t* out);
uint32_t WriteStssAtom(StssAtom* a, uint8_t* out);
uint32_t WriteStscAtom(StscAtom* a, uint8_t* out);
uint32_t WriteStszAtom(StszAtom* a, uint8_t* out);
uint32_t WriteStcoAtom(StcoAtom* a, uint8_t* out);
uint32_t WriteMp4vAtom(Mp4vAtom* a, uint8_t* out);
uint32_t WriteEsdsAtom(EsdsAtom* a, uint8_t* out);
uint32_t WriteAvc1Atom(Avc1Atom* a, uint8_t* out);
uint32_t WriteAvccAtom(AvccAtom* a, uint8_t* out);
uint32_t WriteS263Atom(S263Atom* a, uint8_t* out);
uint32_t WriteD263Atom(D263Atom* a, uint8_t* out);
uint32_t WriteSamrAtom(SamrAtom* a, uint8_t* out);
uint32_t WriteDamrAtom(DamrAtom* a, uint8_t* out);
uint32_t WriteMp4aAtom(Mp4aAtom* a, uint8_t* out);
uint32_t WriteFreeAtom(FreeAtom* a, uint8_t* out);
uint32_t WriteWideAtom(WideAtom* a, uint8_t* out);
// The mdat header (8 bytes, plus the wide box in 3G2); its size counts the sample bytes.
uint32_t WriteMdatAtom(MdatAtom* a, uint8_t* out);

// Construction of the box tree. Each returns null when an allocation fails (nothing is left).
FtypAtom* NewFtypAtom(ORVO_3GP_Heap* heap, int fileType, int op, uint32_t major, uint32_t minor, const char* brands);
MoovAtom* NewMoovAtom(ORVO_3GP_Heap* heap, int fileType, uint32_t now);
MdatAtom* NewMdatAtom(ORVO_3GP_Heap* heap, int fileType);
// A track with every box that each kind has; the kind-dependent boxes come with SetTrackInfo.
TrakAtom* NewTrakAtom(ORVO_3GP_Heap* heap, uint32_t now);

// Fills an esds from the track (the DoCoMo rule, operator 0, takes the buffer size and bit
// rates from the track; the others keep 0, 64000, 64000). False when the decoder
// configuration does not fit the descriptor lengths.
bool Mp4Stream_UpdateESDSAtom(EsdsAtom* esds, const TrackInfo& info, int fileType, int op);
// Fills avcC from the first two NAL units (start-code separated) of the decoder configuration:
// false unless they are a sequence and a picture parameter set.
bool Mp4Stream_UpdateAvccAtom(AvccAtom* avcc, const TrackInfo& info);

#endif
