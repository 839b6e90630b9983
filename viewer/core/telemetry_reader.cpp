#include "telemetry_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "card_files.h"
#include "log_module.h"
#include "recording_header.h"
#include "viewer_common.h"

namespace {

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// Bytes of a field by its 2-bit length type.
uint32_t LengthTypeSize(unsigned type) {
    static const uint32_t kSize[4] = {0, 1, 2, 4};
    return kSize[type & 3];
}

constexpr int kHeaderObjectPart = 30;  // the Header Object's own header
constexpr int kDataObjectPart = 50;    // the Data Object's own part

// A number field: "" and "0" are 0; anything that is not a finite number throws.
double Number(const std::string& text) {
    const double v = StrToFloatZero(text);
    if (!std::isfinite(v)) throw std::invalid_argument("'" + text + "' is not a valid floating point value");
    return v;
}

// ddmm.mmmm (or dddmm.mmmm) as decimal degrees: whole degrees plus minutes / 60.
long double Degrees(const std::string& text) {
    const long double x = Number(text);
    const long double scaled = x * 0.01L;
    const long double whole = std::trunc(scaled);
    return (scaled - whole) * 100.0L * (1.0L / 60.0L) + whole;
}

// A G-sensor axis: hexadecimal digits, the low byte taken as a signed 8-bit value.
int8_t HexAxis(const std::string& text) {
    if (text.empty() || text.size() > 8) throw std::invalid_argument("'" + text + "' is not a valid integer value");
    uint32_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else throw std::invalid_argument("'" + text + "' is not a valid integer value");
        v = v << 4 | d;
    }
    return int8_t(uint8_t(v & 0xFF));
}

}  // namespace

void TAsfFileInfo::Clear() {
    loaded = false;
    gpsCursor = 0;
    gpsList.Clear();
    gSensorList.Clear();
}

std::string FloatToStrGeneral(long double value) {
    if (value == 0 || std::isnan(value)) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15LG", value);
    std::string s = buf;
    const size_t e = s.find('E');
    if (e == std::string::npos) return s;
    // "1.5E-05" / "1E+20" as the class library writes them: "1.5E-5" / "1E20".
    const int exponent = std::atoi(s.c_str() + e + 1);
    return s.substr(0, e) + "E" + std::to_string(exponent);
}

std::vector<std::string> SplitCommaText(const char* text, int length) {
    std::vector<std::string> fields;
    auto at = [&](int k) -> unsigned char { return k < length ? static_cast<unsigned char>(text[k]) : 0; };
    auto blank = [&](int k) { const unsigned char c = at(k); return c >= 1 && c <= 32; };
    int i = 0;
    while (blank(i)) ++i;
    while (at(i) != 0) {
        std::string field;
        if (at(i) == '"') {
            ++i;
            while (at(i) != 0) {
                if (at(i) == '"') {
                    if (at(i + 1) == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += char(at(i++));
            }
        } else {
            const int begin = i;
            while (at(i) > ' ' && at(i) != ',') ++i;
            field.assign(text + begin, size_t(i - begin));
        }
        fields.push_back(std::move(field));
        while (blank(i)) ++i;
        if (at(i) == ',') {
            if (at(i + 1) == 0) fields.emplace_back();
            do {
                ++i;
            } while (blank(i));
        }
    }
    return fields;
}

// ---- the walker ----------------------------------------------------------------------------

TGetGPSFromASF::TGetGPSFromASF() = default;

TGetGPSFromASF::~TGetGPSFromASF() { Close(); }

int TGetGPSFromASF::Open(const QString& path) {
    if (device_) {
        Close();
        LogError("TGetGPSFromASF::Open ERROR:Asf file open error.");
        return kGpsLoadNotOpen;
    }
    QString name = path;
    const int cr = name.indexOf(QChar('\r'));
    if (cr >= 0) name.truncate(cr);
    // A card file: reached without following a link, read only when it is a regular file.
    int fd = -1;
    QString why;
    if (OpenCardFile(name, O_RDONLY, &fd, &why) != CardStatus::Ok) {
        LogError("TGetGPSFromASF::Open ERROR:" + why.toStdString());
        return kGpsLoadOpenFailed;
    }
    if (!file_.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        LogError("TGetGPSFromASF::Open ERROR:" + file_.errorString().toStdString());
        return kGpsLoadOpenFailed;
    }
    device_ = &file_;
    return kGpsLoadOk;
}

int TGetGPSFromASF::Seek(int64_t offset) {
    if (!device_) {
        LogError("TGetGPSFromASF::Seek ERROR:Asf file isn't opening.");
        return kGpsLoadNotOpen;
    }
    if (offset < 0 || !device_->seek(offset)) return kGpsLoadBadLayout;
    return kGpsLoadOk;
}

int TGetGPSFromASF::Read(int size) {
    if (!device_) {
        LogError("TGetGPSFromASF::Read ERROR:Asf file isn't opening.");
        return kGpsLoadNotOpen;
    }
    if (size <= 0) {
        LogError("TGetGPSFromASF::Read ERROR:Parameter [Size] error");
        return kGpsLoadNotOpen;
    }
    try {
        block_.resize(size_t(size));
    } catch (const std::bad_alloc&) {
        LogError("TGetGPSFromASF::Read ERROR:Memory error");
        return kGpsLoadNoMemory;
    }
    // A short read is the end of the data; the walk decides whether that is a failure.
    const qint64 got = device_->read(reinterpret_cast<char*>(block_.data()), size);
    if (got != size) return kGpsLoadShortRead;
    return kGpsLoadOk;
}

void TGetGPSFromASF::FreeBuffer() { block_.clear(); }

int TGetGPSFromASF::Close() {
    if (device_ == &file_) file_.close();
    device_ = nullptr;
    std::vector<uint8_t>().swap(block_);
    return kGpsLoadOk;
}

int64_t TGetGPSFromASF::FileSize() const { return device_ ? device_->size() : 0; }

int TGetGPSFromASF::LoadFile(const QString& path, TAsfFileInfo& record, const std::function<bool()>& stop) {
    int code = Open(path);
    if (code == kGpsLoadOk) {
        code = Walk(record, stop);
        Close();
    }
    if (code != kGpsLoadOk)
        LogDebug("<GPS> File:" + path.toStdString() + " Error:" + std::to_string(code));
    return code;
}

int TGetGPSFromASF::LoadDevice(QIODevice& device, TAsfFileInfo& record) {
    if (device_ || !device.isOpen() || device.isSequential()) return kGpsLoadNotOpen;
    device_ = &device;
    if (!device.seek(0)) {
        Close();
        return kGpsLoadNotOpen;
    }
    const int code = Walk(record, {});
    Close();
    return code;
}

int TGetGPSFromASF::Walk(TAsfFileInfo& record, const std::function<bool()>& stop) {
    gather_ = Gather{};
    if (int c = Read(kHeaderObjectPart)) return c;
    // The Header Object's size (its low 32 bits) is where the Data Object starts.
    const int32_t headerSize = int32_t(Le32(Block() + 16));
    if (headerSize < kHeaderObjectPart) return kGpsLoadBadLayout;
    if (int c = Seek(headerSize)) return c;
    if (int c = Read(kDataObjectPart)) return c;
    const uint64_t dataObjectSize = Le64(Block() + 16);  // 0 while a recording was never closed
    const uint64_t totalPackets = Le64(Block() + 40);    // likewise
    // The packets the file holds, as the list and the player see them: the count the header
    // gives when the file holds them all, else up to the last whole packet (a recording never
    // closed, a copy cut short, a count beyond the data).
    const uint64_t firstPacket = uint64_t(headerSize) + kDataObjectPart;
    const ReadAt readAt = [this](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
        if (!device_->seek(qint64(offset))) return 0;
        const qint64 got = device_->read(reinterpret_cast<char*>(buffer), qint64(size));
        return got > 0 ? size_t(got) : 0;
    };
    const DataHeld held =
        ReadDataHeld(readAt, uint64_t(FileSize()), firstPacket, kPacketSize, dataObjectSize, totalPackets);
    if (int c = Seek(int64_t(firstPacket))) return c;
    for (uint64_t k = 0; k < held.packets; ++k) {
        if (stop && stop()) return kGpsLoadOk;
        if (int c = Read(kPacketSize)) return c;
        if (int c = WalkPacket(record)) return c;
    }
    return kGpsLoadOk;
}

// One 3200-byte packet in the block. Every field is read only when it lies inside the packet's
// payload area (the packet less its padding); one that does not is kGpsLoadBadLayout.
int TGetGPSFromASF::WalkPacket(TAsfFileInfo& record) {
    const uint8_t* p = Block();
    const uint32_t kSize = uint32_t(kPacketSize);

    const uint8_t ecFlags = p[0];
    if (ecFlags & 0x10) return kGpsLoadOpaqueData;
    if (ecFlags & 0x60) return kGpsLoadEcLengthType;
    if ((ecFlags & 0x0F) != 2 || p[1] != 0) return kGpsLoadEcData;

    const uint8_t lengthTypes = p[3];
    const uint8_t properties = p[4];
    uint32_t pos = 5;
    auto field = [&](unsigned type, uint32_t limit, uint32_t& value) {
        const uint32_t n = LengthTypeSize(type);
        if (pos > limit || n > limit - pos) return false;
        value = 0;
        for (uint32_t i = 0; i < n; ++i) value |= uint32_t(p[pos + i]) << (8 * i);
        pos += n;
        return true;
    };
    uint32_t packetLength = 0, sequence = 0, padding = 0;
    field(lengthTypes >> 5, kSize, packetLength);
    field(lengthTypes >> 1, kSize, sequence);
    field(lengthTypes >> 3, kSize, padding);
    pos += 6;  // send time, duration
    if (padding > kSize - pos) return kGpsLoadBadLayout;
    const uint32_t end = kSize - padding;

    const bool multiple = lengthTypes & 1;
    uint32_t payloads = 1;
    unsigned payloadLengthType = 0;
    if (multiple) {
        if (pos >= end) return kGpsLoadBadLayout;
        payloads = p[pos] & 0x3F;
        payloadLengthType = p[pos] >> 6;
        ++pos;
    }
    const unsigned offsetType = (properties >> 2) & 3;
    for (uint32_t i = 0; i < payloads; ++i) {
        if (pos >= end) return kGpsLoadBadLayout;
        const unsigned stream = p[pos++] & 0x7F;
        uint32_t objectNumber = 0, offset = 0, replicated = 0;
        if (!field(properties >> 4, end, objectNumber) || !field(offsetType, end, offset) ||
            !field(properties, end, replicated))
            return kGpsLoadBadLayout;
        if (replicated > end - pos) return kGpsLoadBadLayout;
        uint32_t objectSize = 0, timeMs = 0;
        if (replicated >= 8) {
            objectSize = Le32(p + pos);
            timeMs = Le32(p + pos + 4);
        }
        pos += replicated;
        uint32_t length = 0;
        if (multiple) {
            if (!field(payloadLengthType, end, length)) return kGpsLoadBadLayout;
            if (length > end - pos) return kGpsLoadBadLayout;
        } else {
            length = end - pos;
        }
        if (stream == 3) TakePiece(p + pos, length, objectSize, timeMs, offsetType != 0, offset, record);
        pos += length;
    }
    return kGpsLoadOk;
}

// Pieces of one object join only in order (each piece's offset is the bytes gathered so far);
// a piece out of line drops the object, and an object larger than the record buffer is passed
// over whole.
void TGetGPSFromASF::TakePiece(const uint8_t* data, uint32_t length, uint32_t objectSize, uint32_t timeMs,
                               bool haveOffset, uint32_t offset, TAsfFileInfo& record) {
    if (objectSize == 0) {
        // No object size: the piece stands alone.
        gather_ = Gather{};
        if (length > 0 && length <= uint32_t(kRecordCapacity))
            ParseToGpsInfo(reinterpret_cast<const char*>(data), int(length), record, int32_t(timeMs));
        return;
    }
    if (!haveOffset) offset = gather_.active ? gather_.got : 0;
    if (offset == 0) {
        gather_ = Gather{true, objectSize > uint32_t(kRecordCapacity), objectSize, 0};
    } else if (!gather_.active || offset != gather_.got || objectSize != gather_.size) {
        gather_ = Gather{};
        return;
    }
    if (length > gather_.size - gather_.got) {
        gather_ = Gather{};
        return;
    }
    if (!gather_.drop) std::memcpy(recordBuffer_ + gather_.got, data, length);
    gather_.got += length;
    if (gather_.got == gather_.size) {
        if (!gather_.drop) ParseToGpsInfo(recordBuffer_, int(gather_.got), record, int32_t(timeMs));
        gather_ = Gather{};
    }
}

bool TGetGPSFromASF::ParseToGpsInfo(const char* bytes, int length, TAsfFileInfo& record, int32_t timeMs) {
    try {
        const std::vector<std::string> f = SplitCommaText(bytes, length);
        if (f.size() < 6) return false;
        if (f[0] == "$GPRMC") {
            // 1 time, 2 status, 3 latitude, 4 N/S, 5 longitude, 6 E/W, 7 speed (knots), 8 course
            if (f.size() < 9) return false;
            if (f[2] != "A") return false;
            if ((f[4] != "N" && f[4] != "S") || (f[6] != "E" && f[6] != "W")) return false;
            long double latitude = Degrees(f[3]);
            long double longitude = Degrees(f[5]);
            if (f[4] != "N") latitude = -latitude;
            if (f[6] != "E") longitude = -longitude;
            auto info = std::make_unique<TGpsInfo>();
            info->time = timeMs;
            info->latitude = FloatToStrGeneral(latitude);
            info->longitude = FloatToStrGeneral(longitude);
            if (!f[7].empty() && f[7] != "0") info->speed = FloatToStrGeneral(Number(f[7]) * 1.852);
            if (!f[8].empty() && f[8] != "0") info->course = float(Number(f[8]));
            record.gpsList.Add(std::move(info));
            return true;
        }
        if (f[0] == "$GX") {
            // $GX,xx,$GY,yy,$GZ,zz
            auto info = std::make_unique<TGSensorInfo>();
            info->time = timeMs;
            info->gx = float(HexAxis(f[1]) * 0.063);
            info->gy = float(HexAxis(f[3]) * 0.063);
            info->gz = float(HexAxis(f[5]) * 0.063);
            record.gSensorList.Add(std::move(info));
            return true;
        }
        return true;
    } catch (const std::exception& e) {
        LogError(std::string("TGetGPSFromASF::ParseToGpsInfo ERROR:") + e.what());
        return false;
    }
}
