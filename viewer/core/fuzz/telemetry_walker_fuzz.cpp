// libFuzzer target for the telemetry walker. Each input is a whole recording, walked from memory.
// Aborts when the walk answers a code it does not define or makes more records than the
// recording's packets can hold; the sanitizers catch any read outside the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QBuffer>
#include <QByteArray>

#include "telemetry_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) std::abort();
    TAsfFileInfo info;
    TGetGPSFromASF walker;
    const int code = walker.LoadDevice(buffer, info);
    switch (code) {
    case kGpsLoadOk: case kGpsLoadShortRead: case kGpsLoadBadLayout: case kGpsLoadOpaqueData:
    case kGpsLoadEcLengthType: case kGpsLoadEcData:
        break;
    default:
        std::abort();
    }
    // At most 63 payloads a packet, each completing at most one record.
    const size_t records = size_t(info.gpsList.Count()) + size_t(info.gSensorList.Count());
    if (records > 63 * (size / TGetGPSFromASF::kPacketSize + 1)) std::abort();
    if (info.loaded) std::abort();  // only the loader marks a record loaded
    return 0;
}
