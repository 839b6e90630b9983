// The telemetry of a recording: the GPS sentences and G-sensor values the recorder writes as
// text records into the recording's binary stream (stream 3), read back by a small packet walker
// of our own (TGetGPSFromASF) into two lists stamped with their presentation times.
//
// Only Qt Core: the walker runs on the loader's worker thread (telemetry_loader.h).
#ifndef MARVANE_TELEMETRY_READER_H
#define MARVANE_TELEMETRY_READER_H

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_list.h"  // TContainerList

// One GPS record (an RMC sentence with status "A").
struct TGpsInfo {
    int32_t time = 0;             // presentation time in the recording, ms
    std::string latitude = "0";   // decimal degrees, north positive, e.g. "35.6812345"
    std::string longitude = "0";  // decimal degrees, east positive
    std::string speed;            // km/h; empty when the sentence gives none (or "0")
    float course = 0.0f;          // degrees as the sentence gives them; 0 when absent
};

// One G-sensor record.
struct TGSensorInfo {
    int32_t time = 0;  // presentation time, ms
    float gx = 0.0f;   // acceleration of the three axes, G
    float gy = 0.0f;
    float gz = 0.0f;
};

class TGpsInfoList : public TContainerList<TGpsInfo> {};
class TGSensorInfoList : public TContainerList<TGSensorInfo> {};

// The telemetry of one recording. The player owns the one it shows.
struct TAsfFileInfo {
    TGpsInfoList gpsList;          // in file order
    TGSensorInfoList gSensorList;  // in file order
    QString path;                  // the recording whose telemetry this is
    bool loaded = false;           // true once a load of `path` succeeded
    int32_t gpsCursor = 0;         // where the main window's GPS display starts its search

    // Empties both lists, clears the loaded flag and the cursor; keeps the path.
    void Clear();
};

// Results of a load (and of the walker's file operations).
enum TGpsLoadCode : int {
    kGpsLoadOk = 0,
    kGpsLoadOpenFailed = 1,     // the file cannot be opened
    kGpsLoadShortRead = 2,      // a block could not be read whole: the file ends early
    kGpsLoadBadLayout = 3,      // a size or length in the file points outside its packet or the file
    kGpsLoadOpaqueData = 12,    // a packet's error-correction flags have the opaque-data bit set
    kGpsLoadEcLengthType = 13,  // a packet's error-correction length-type bits are not 0
    kGpsLoadEcData = 14,        // error-correction data length not 2, or its first byte not 0
    kGpsLoadNoMemory = 16,      // no memory for a block
    kGpsLoadNotOpen = 18,       // no file open, a block size of 0 or less, or a file already open
};

// The packet walker: one per load.
class TGetGPSFromASF {
public:
    static constexpr int kPacketSize = 3200;
    static constexpr int kRecordCapacity = 1024;

    TGetGPSFromASF();
    ~TGetGPSFromASF();
    TGetGPSFromASF(const TGetGPSFromASF&) = delete;
    TGetGPSFromASF& operator=(const TGetGPSFromASF&) = delete;

    // Reads the telemetry of the recording at `path` into `record`'s lists (appended; the caller
    // clears the record first). Answers a TGpsLoadCode. On a failure the lists keep every record
    // read before the failing packet. A recording never closed (Total Data Packets 0) is walked to
    // its last whole packet. `stop`, when given, is asked before each packet; true ends the walk
    // early (answering kGpsLoadOk with what was read).
    int LoadFile(const QString& path, TAsfFileInfo& record, const std::function<bool()>& stop = {});

    // The same walk over a recording already open on a random-access device (fuzzing, tests).
    int LoadDevice(QIODevice& device, TAsfFileInfo& record);

    // Turns one telemetry record (exactly `length` bytes of 8-bit text) with presentation time
    // `timeMs` into a GPS or G-sensor record appended to `record`. False when the bytes are no
    // record, a GPS sentence without a valid fix, or a field is malformed (logged).
    bool ParseToGpsInfo(const char* bytes, int length, TAsfFileInfo& record, int32_t timeMs);

    // The file access the walk uses; each answers a TGpsLoadCode.
    int Open(const QString& path);
    int Seek(int64_t offset);
    int Read(int size);  // the block then holds exactly `size` bytes
    void FreeBuffer();
    int Close();
    const uint8_t* Block() const { return block_.data(); }
    int64_t FileSize() const;

private:
    // The gathering of one telemetry object from its pieces.
    struct Gather {
        bool active = false;  // a piece with offset 0 started an object not yet complete
        bool drop = false;    // the object is gathered for its length only (too large)
        uint32_t size = 0;    // the object's size from the replicated data
        uint32_t got = 0;     // bytes of it seen so far
    };
    int Walk(TAsfFileInfo& record, const std::function<bool()>& stop);
    int WalkPacket(TAsfFileInfo& record);
    void TakePiece(const uint8_t* data, uint32_t length, uint32_t objectSize, uint32_t timeMs, bool haveOffset,
                   uint32_t offset, TAsfFileInfo& record);

    QFile file_;
    QIODevice* device_ = nullptr;  // the open file (or the device LoadDevice walks)
    std::vector<uint8_t> block_;
    char recordBuffer_[kRecordCapacity];
    Gather gather_;
};

// The class library's general number text (15 significant digits; "1E-5" for small values).
std::string FloatToStrGeneral(long double value);

// Splits 8-bit text into fields by the comma-text rules: commas separate fields; bytes 1..32
// end a field and are skipped; a zero byte ends the text; a field beginning with a double quote
// runs to the matching quote (a doubled quote inside stands for one); two commas in a row give
// an empty field; a comma at the very end gives a last empty field.
std::vector<std::string> SplitCommaText(const char* text, int length);

#endif
