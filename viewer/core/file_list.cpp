#include "file_list.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>

#include "log_module.h"
#include "recording_header.h"
#include "viewer_common.h"

bool IsRecordingName(const QString& fileName) {
    const std::string lower = fileName.toLower().toStdString();
    const size_t at = lower.find(".asf");
    return at != std::string::npos && at + 4 == lower.size();
}

bool IsEventName(const QString& fileName) { return fileName.contains("SAVE"); }

void ScanContext::CandidateSeen() {
    if (!progress) return;
    const int64_t now = clockMs ? clockMs()
                                : std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    if (lastProgressMs < 0) lastProgressMs = now;
    if (now - lastProgressMs < kProgressIntervalMs) return;
    lastProgressMs = now;
    progress(count);
}

void TFileList::CreateList(TFileList& list, const QString& folder, int depth, ScanContext& ctx) {
    if (ctx.stopped || folder.isEmpty() || depth < 1 || !PathDriveReady(folder)) return;
    QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& fi : entries) {
        if (ctx.stopRequested && ctx.stopRequested()) {
            ctx.stopped = true;
            return;
        }
        // Links are not followed (a link to a recording would list it twice), and only regular
        // files are candidates: a pipe or a device named like a recording would block the read.
        if (fi.isSymLink()) continue;
        if (fi.isDir()) {
            CreateList(list, fi.filePath(), depth - 1, ctx);
            if (ctx.stopped || ctx.count > ScanContext::kMaxCandidates) return;
            continue;
        }
        if (!fi.isFile() || !IsRecordingName(fi.fileName())) continue;
        ++ctx.count;
        if (ctx.count > ScanContext::kMaxCandidates) return;
        ctx.CandidateSeen();
        std::string why;
        const std::optional<RecordingHeader> header = ReadRecordingHeader(fi.filePath(), &why);
        const std::optional<std::string> date = header ? FileTimeText(header->creationDate) : std::nullopt;
        if (!date) {
            LogInfo("TFileList::CreateList: not a recording (" + why + "): " + fi.filePath().toStdString());
            continue;
        }
        auto rec = std::make_unique<TFindData>();
        rec->dateText = *date;
        rec->durationText = DurationText(header->playDuration);
        rec->path = folder + "/" + fi.fileName();
        list.Add(std::move(rec));
    }
}

void TFileList::SortByDate() {
    Sort([](const TFindData& a, const TFindData& b) {
        if (a.dateText != b.dateText) return a.dateText < b.dateText;
        return a.path.toStdString() < b.path.toStdString();
    });
}
