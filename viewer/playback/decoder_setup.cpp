/*
 * Checks that the linked FFmpeg has the ASF demuxer and the H.264 and G.726 decoders, and restarts
 * the viewer with a counter kept in QSettings. The probe, the process starter and the terminator
 * are function objects held in function-local statics and returned by reference, so tests can
 * replace them. RestartViewer reads the counter, refuses once three restarts were made, raises the
 * counter before starting the new process and puts it back to 0 on every refusal or failure, then
 * ends this viewer through the terminator.
 */
#include "decoder_setup.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "log_module.h"
#include "viewer_common.h"

namespace {

const char* const kRestartKey = "restart_cnt";

QString& RestartSettingsFile() {
    static QString path;
    return path;
}

// A new settings object on each call: the test's INI file when one is set, otherwise the user's
// settings.
std::unique_ptr<QSettings> RestartSettings() {
    if (!RestartSettingsFile().isEmpty())
        return std::make_unique<QSettings>(RestartSettingsFile(), QSettings::IniFormat);
    return std::make_unique<QSettings>("Marvane", "Marvane");
}

QStringList ProbeLinkedFfmpeg() {
    QStringList missing;
    if (!av_find_input_format("asf")) missing << "ASF demuxer";
    if (!avcodec_find_decoder(AV_CODEC_ID_H264)) missing << "H.264 decoder";
    if (!avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726)) missing << "G.726 decoder";
    return missing;
}

}  // namespace

std::function<QStringList()>& DecoderProbe() {
    static std::function<QStringList()> probe = ProbeLinkedFfmpeg;
    return probe;
}

// An emptied probe falls back to the linked check.
QStringList MissingDecoders() { return DecoderProbe() ? DecoderProbe()() : ProbeLinkedFfmpeg(); }

bool FFDShowRegister() {
    LogDebug("-----------------FFDShowRegister START----------");
    const QStringList missing = MissingDecoders();
    if (!missing.isEmpty())
        LogError("FFDShowRegister ERROR:FFmpeg lacks " + missing.join(", ").toStdString());
    LogDebug("-----------------FFDShowRegister END----------");
    return missing.isEmpty();
}

// Nothing was registered, so nothing is undone.
void FFDShowUnRegister() {}

void SetRestartSettingsFileForTest(const QString& path) { RestartSettingsFile() = path; }

int GetRestartCount() {
    // Read as the integer it is written as; anything else counts as 0.
    bool ok = false;
    const int n = RestartSettings()->value(kRestartKey, 0).toInt(&ok);
    // Negative values and values that are not integers also count as 0.
    return ok && n > 0 ? n : 0;
}

void SetRestartCount(int n) {
    auto s = RestartSettings();
    s->setValue(kRestartKey, n);
    // Synced so the count is stored before a new viewer reads it.
    s->sync();
    if (s->status() != QSettings::NoError) LogError("SetRestartCount ERROR:the viewer's settings cannot be written");
}

void ResetRestartCount() { SetRestartCount(0); }

std::function<bool(const QString&, const QStringList&)>& ViewerStarter() {
    static std::function<bool(const QString&, const QStringList&)> starter =
        [](const QString& program, const QStringList& args) { return QProcess::startDetached(program, args); };
    return starter;
}

std::function<void()>& ViewerTerminator() {
    static std::function<void()> end = [] {
        if (QCoreApplication::instance()) QCoreApplication::quit();
    };
    return end;
}

bool RestartViewer() {
    const int n = GetRestartCount();
    // Counts 0, 1 and 2 allow a restart; the third writes 3, and the next call refuses and resets.
    if (n > 2) {
        ResetRestartCount();
        return false;
    }
    // The viewer's own program by its absolute path, never a name looked up in the current
    // folder or the search path.
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty()) {
        LogError("RestartViewer ERROR:the viewer's program path is unknown");
        ResetRestartCount();
        return false;
    }
    // Written before the start so that the new viewer already sees the raised count.
    SetRestartCount(n + 1);
    LogError("Marvane Restarting... ...  restart_cnt:" + std::to_string(n + 1));
    if (!ViewerStarter()(program, {Viewer().viewerFolder})) {
        LogError("RestartViewer ERROR:" + program.toStdString() + " could not be started");
        ResetRestartCount();
        return false;
    }
    // An emptied terminator leaves this viewer running beside the new one.
    if (ViewerTerminator()) ViewerTerminator()();
    return true;
}
