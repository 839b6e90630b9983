#include "log_module.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "card_files.h"
#include "viewer_common.h"

TMyLogModule* MyLogModule = nullptr;

namespace {
const char* const kTags[4] = {" [Debug]  ", " [Info]   ", " [W A R N I N G]   ", " [E  R  R  O  R]   "};

void ShowBox(const std::string& text, int level) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    auto show = [text, level] {
        const QString t = QString::fromStdString(text);
        if (level == LOG_ERROR)
            QMessageBox::critical(QApplication::activeWindow(), "Error", t);
        else
            QMessageBox::warning(QApplication::activeWindow(), "Warning", t);
    };
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        show();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), show, Qt::BlockingQueuedConnection);
}

// A line break inside an entry would split it into two lines of the ring; an entry is cut at
// kMaxEntryText bytes, so that a ring of the viewer's lines always fits the part of the file
// the log reads back.
std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(std::min(text.size(), TMyLogModule::kMaxEntryText));
    bool inBreak = false;
    for (char c : text) {
        if (out.size() >= TMyLogModule::kMaxEntryText) {
            // Not in the middle of a UTF-8 character.
            size_t end = out.size();
            while (end > 0 && (uint8_t(out[end - 1]) & 0xC0) == 0x80) --end;
            if (end > 0 && uint8_t(out[end - 1]) >= 0xC0) out.resize(end - 1);
            break;
        }
        if (c == '\r' || c == '\n') {
            if (!inBreak) out += ' ';
            inBreak = true;
        } else {
            out += c;
            inBreak = false;
        }
    }
    return out;
}
}  // namespace

std::string TMyLogModule::LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::function<std::string()>& TMyLogModule::Clock() {
    static std::function<std::string()> clock = &TMyLogModule::LocalStamp;
    return clock;
}

std::function<void(const std::string&, int)>& TMyLogModule::MessageBox() {
    static std::function<void(const std::string&, int)> box = &ShowBox;
    return box;
}

TMyLogModule::TMyLogModule(const QString& viewerFolder) : viewerFolder_(viewerFolder) { OpenLog(); }

TMyLogModule::~TMyLogModule() { CloseLog(); }

void TMyLogModule::OpenLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = std::make_unique<std::vector<std::string>>();
    path_ = viewerFolder_ + "/Icon/Log.log";
    position_ = 0;
    // Only the end of the file is read: what a ring of kRingLines of the viewer's lines takes.
    // The log cannot log a refusal of its own file: that goes to the standard error.
    CardRefusalsUnlogged unlogged;
    const CardRead read = ReadCardFileTail(path_, kTailBytes);
    if (read.status != CardStatus::Ok) {
        if (read.status == CardStatus::Refused)
            std::fprintf(stderr, "Card file: %s\n", read.why.toLocal8Bit().constData());
        return;
    }
    const QByteArray& all = read.bytes;
    const bool cut = read.fileSize > qint64(all.size());
    // Lines end in CR LF, LF or CR; a break at the very end opens no further line. When only the
    // end of the file was read, its first line is a piece of a line and is dropped.
    int i = 0;
    if (cut) {
        while (i < all.size() && all[i] != '\r' && all[i] != '\n') ++i;
        if (i < all.size() && all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
        ++i;
    }
    std::string cur;
    for (; i < all.size(); ++i) {
        const char c = all[i];
        if (c == '\r' || c == '\n') {
            lines_->push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines_->push_back(cur);
    // A file longer than the ring (not one the viewer kept) keeps its last kRingLines lines and
    // is written back at once as the ring.
    const bool longer = cut || lines_->size() > size_t(kRingLines);
    if (lines_->size() > size_t(kRingLines))
        lines_->erase(lines_->begin(), lines_->end() - kRingLines);

    std::string newest;
    int newestIndex = -1;
    for (size_t k = 0; k < lines_->size(); ++k) {
        const std::string& line = (*lines_)[k];
        if (line.size() <= 9) continue;
        const std::string stamp = line.substr(0, 19);
        if (stamp >= newest) {
            newest = stamp;
            newestIndex = int(k);
        }
    }
    position_ = newestIndex < 0 ? 0 : newestIndex + 1;
    if (position_ >= kRingLines) position_ = 0;
    if (longer) SaveLocked();
}

void TMyLogModule::WriteLog(const std::string& text, int level, bool box) {
    if (box && MessageBox()) MessageBox()(text, level);
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lines_ || level < 0) return;
        if (position_ >= kRingLines) position_ = 0;
        if (int(lines_->size()) <= position_) lines_->push_back(std::string());
        const int tag = level > LOG_ERROR ? LOG_ERROR : level;
        (*lines_)[position_] = Clock()() + kTags[tag] + OneLine(text);
        ++position_;
        if (level >= LOG_WARNING) SaveLocked();
    } catch (...) {
        try {
            SaveLog();
        } catch (...) {
        }
    }
}

void TMyLogModule::SaveLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    SaveLocked();
}

void TMyLogModule::SaveLocked() {
    try {
        if (!lines_ || path_.isEmpty()) return;
        if (!PathDriveReady(path_)) return;
        if (!QDir(viewerFolder_).exists()) return;
        QByteArray out;
        for (const std::string& line : *lines_) {
            out.append(line.data(), qsizetype(line.size()));
            out.append("\r\n");
        }
        CardRefusalsUnlogged unlogged;
        QString why;
        if (WriteCardFile(path_, out, &why) == CardStatus::Refused) {
            // Said once: every later save meets the same refusal.
            if (!refusalShown_) std::fprintf(stderr, "Card file: %s\n", why.toLocal8Bit().constData());
            refusalShown_ = true;
        }
    } catch (...) {
    }
}

void TMyLogModule::CloseLog() {
    try {
        SaveLog();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.reset();
    path_.clear();
}

int TMyLogModule::WritePosition() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}

QString TMyLogModule::LogPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void LogDebug(const std::string& text) {
    if (MyLogModule) MyLogModule->Debug(text);
}
void LogInfo(const std::string& text) {
    if (MyLogModule) MyLogModule->Info(text);
}
void LogError(const std::string& text) {
    if (MyLogModule) MyLogModule->Error(text);
}
void LogAlert(const std::string& text, int level) {
    if (MyLogModule)
        MyLogModule->Alert(text, level);
    else if (TMyLogModule::MessageBox())
        TMyLogModule::MessageBox()(text, level);
}
