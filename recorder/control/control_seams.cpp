#include "control_seams.h"

namespace {

ControlSeams& Current() {
    static ControlSeams seams = DefaultControlSeams();
    return seams;
}

}  // namespace

ControlSeams DefaultControlSeams() {
    return {CodecManager, CheckSDC, FileListMode, GetNextTranscodeFile, Get3GPSavePath};
}

const ControlSeams& Seams() {
    return Current();
}

void InstallControlSeams(const ControlSeams& seams) {
    Current() = seams;
}
