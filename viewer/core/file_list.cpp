#include "file_list.h"

#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "card_files.h"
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
    // The folder is reached without links (a linked DATA is refused, and logged, here).
    const CardFolder dir(folder);
    for (const CardFolder::Entry& e : dir.Entries()) {
        if (ctx.stopRequested && ctx.stopRequested()) {
            ctx.stopped = true;
            return;
        }
        // Links are not followed (a link to a recording would list it twice), and only regular
        // files are candidates: a pipe or a device named like a recording would block the read.
        // Each is logged, once, where it could have been a folder scanned or a recording listed.
        if (S_ISLNK(e.type)) {
            if (depth > 1 || IsRecordingName(e.name))
                NoteCardRefusal(QDir::cleanPath(folder + "/" + e.name) + " is a link, not followed");
            continue;
        }
        if (S_ISDIR(e.type)) {
            CreateList(list, folder + "/" + e.name, depth - 1, ctx);
            if (ctx.stopped || ctx.count > ScanContext::kMaxCandidates) return;
            continue;
        }
        if (!IsRecordingName(e.name)) continue;
        if (!S_ISREG(e.type)) {
            NoteCardRefusal(QDir::cleanPath(folder + "/" + e.name) + " is not a regular file");
            continue;
        }
        ++ctx.count;
        if (ctx.count > ScanContext::kMaxCandidates) return;
        ctx.CandidateSeen();
        const QString path = folder + "/" + e.name;
        std::string why;
        std::optional<RecordingHeader> header;
        int fd = -1;
        QString refused;
        if (dir.OpenFile(e.name, O_RDONLY, &fd, &refused) == CardStatus::Ok) {
            header = ReadRecordingHeaderFrom(fd, &why);
            ::close(fd);
        } else {
            why = refused.toStdString();
        }
        const std::optional<std::string> date = header ? FileTimeText(header->creationDate) : std::nullopt;
        if (!date) {
            LogInfo("TFileList::CreateList: not a recording (" + why + "): " + path.toStdString());
            continue;
        }
        auto rec = std::make_unique<TFindData>();
        rec->dateText = *date;
        rec->durationText = DurationText(header->playDuration);
        rec->path = path;
        list.Add(std::move(rec));
    }
}

void TFileList::SortByDate() {
    Sort([](const TFindData& a, const TFindData& b) {
        if (a.dateText != b.dateText) return a.dateText < b.dateText;
        return a.path.toStdString() < b.path.toStdString();
    });
}
