#include "viewer_common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "card_files.h"

const char* const kViewerVersion = "V04R02";

namespace {
std::function<bool(const QString&)>& DriveProbe() {
    static std::function<bool(const QString&)> probe;
    return probe;
}

bool Stat(const QString& path, struct stat& st) {
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// The nearest existing folder at or above `path`.
QString ExistingAncestor(const QString& path) {
    QString p = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    while (!p.isEmpty()) {
        if (QFileInfo(p).isDir()) return p;
        const QString up = QFileInfo(p).path();
        if (up == p) break;
        p = up;
    }
    return QString();
}

// The folder as the system resolves it (realpath), as it resolves the current directory: its
// links followed and its ".." taken from where they lead. A path that does not resolve is only
// made absolute and clean.
QString RealPath(const QString& path) {
    const QString abs = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + "/" + path;
    char* real = ::realpath(QFile::encodeName(abs).constData(), nullptr);
    if (!real) return QDir::cleanPath(abs);
    const QString out = QFile::decodeName(real);
    std::free(real);
    return out;
}

// True when `path` is a folder itself, not a link to one.
bool IsCardFolder(const QString& path) {
    struct stat st {};
    return StatCardEntry(path, &st) == CardStatus::Ok && S_ISDIR(st.st_mode);
}
}  // namespace

ViewerState& Viewer() {
    static ViewerState state;
    return state;
}

QString FindEntryNoCase(const QString& dir, const QString& name) {
    const QString exact = QDir(dir).filePath(name);
    struct stat st {};
    if (StatCardEntry(exact, &st) == CardStatus::Ok) return exact;
    const CardFolder folder(dir);
    for (const CardFolder::Entry& e : folder.Entries())
        if (e.name.compare(name, Qt::CaseInsensitive) == 0) return QDir(dir).filePath(e.name);
    return QString();
}

void SetViewerFolder(const QString& startFolder) {
    ViewerState& v = Viewer();
    SetCardFilesRoot(QString());  // until the card is known, paths are checked by their last name
    SetChosenCardFolder(QString());
    QString folder = RealPath(startFolder.isEmpty() ? QString(".") : startFolder);
    const QString sub = FindEntryNoCase(folder, "Viewer");
    if (!sub.isEmpty() && IsCardFolder(sub)) folder = QDir::cleanPath(sub);
    v.viewerFolder = folder;

    // The card is where the viewer folder lies: a copy of a card in a folder of a disk is that
    // folder, never the disk, whatever the disk holds above it.
    const QString root = QFileInfo(folder).path();
    SetCardFilesRoot(root);
    v.cardRoot = root;
    struct stat st {};
    v.haveCardDevice = Stat(root, st);
    v.cardDevice = v.haveCardDevice ? uint64_t(st.st_dev) : 0;
}

QString CardDataFolder() {
    const QString root = Viewer().cardRoot;
    if (root.isEmpty()) return Viewer().viewerFolder;
    const QString data = FindEntryNoCase(root, "DATA");
    return data.isEmpty() ? QDir(root).filePath("DATA") : data;
}

QTime MsecToTime(uint32_t ms) {
    if (ms >= 24u * 3600u * 1000u) throw std::range_error("Invalid argument to time encode");
    return QTime(int(ms / 3600000u), int(ms % 3600000u / 60000u), int(ms % 60000u / 1000u), int(ms % 1000u));
}

double StrToFloatZero(const std::string& text) {
    if (text.empty() || text == "0") return 0.0;
    bool ok = false;
    const double v = QLocale::c().toDouble(QString::fromStdString(text).trimmed(), &ok);
    if (!ok) throw std::invalid_argument("'" + text + "' is not a valid floating point value");
    return v;
}

std::string RoundToStr(double value) {
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    double r = std::nearbyint(value);
    std::fesetround(saved);
    if (r == 0.0) r = 0.0;  // no "-0"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    return buf;
}

int32_t GetFileSizeByName(const QString& path) {
    const QFileInfo fi(path);
    if (!fi.exists() || fi.isDir()) return 0;
    return int32_t(uint32_t(uint64_t(fi.size()) & 0xFFFFFFFFu));
}

bool DriveStillPresent() {
    const ViewerState& v = Viewer();
    if (DriveProbe()) return DriveProbe()(v.cardRoot);
    if (v.cardRoot.isEmpty()) return false;
    struct stat st {};
    if (!Stat(v.cardRoot, st)) return false;
    return !v.haveCardDevice || uint64_t(st.st_dev) == v.cardDevice;
}

bool PathDriveReady(const QString& path) {
    if (path.isEmpty()) return false;
    const ViewerState& v = Viewer();
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (!v.cardRoot.isEmpty() && (clean == v.cardRoot || clean.startsWith(v.cardRoot + "/")))
        return DriveStillPresent();
    if (DriveProbe()) return DriveProbe()(clean);
    const QString existing = ExistingAncestor(clean);
    if (existing.isEmpty()) return false;
    struct statvfs vfs {};
    return ::statvfs(QFile::encodeName(existing).constData(), &vfs) == 0 && vfs.f_blocks > 0;
}

bool CheckWritable() {
    try {
        const QString probe = Viewer().viewerFolder + "/Icon/.rd";
        struct stat st {};
        if (StatCardEntry(probe, &st) == CardStatus::Ok) return RemoveCardFile(probe) == CardStatus::Ok;
        int fd = -1;
        if (OpenCardFile(probe, O_WRONLY | O_CREAT | O_EXCL, &fd) != CardStatus::Ok) return false;
        ::close(fd);
        RemoveCardFile(probe);
        return true;
    } catch (...) {
        return false;
    }
}

void SetDriveProbeForTest(std::function<bool(const QString&)> probe) { DriveProbe() = std::move(probe); }
