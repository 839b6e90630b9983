// The viewer's log: a ring of the last 300 lines in Icon/Log.log under the viewer folder, each
// line a time stamp, a level tag and the text, CR LF, 8-bit text. Warnings and errors are saved
// at once, other lines with the next warning or error or when the log closes. One lock guards
// the lines, the write position and the save; message boxes are shown outside it. The file is a
// card file (reached without links, only when it is a regular file); only its end is read.
#ifndef MARVANE_LOG_MODULE_H
#define MARVANE_LOG_MODULE_H

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum LogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

class TMyLogModule {
public:
    static constexpr int kRingLines = 300;
    // The text of an entry is cut at this many bytes.
    static constexpr size_t kMaxEntryText = 2048;
    // What a ring of the viewer's lines can take (time stamp and tag at most 38 bytes, CR LF):
    // the part of the file read when the log opens.
    static constexpr long long kTailBytes = kRingLines * (38 + kMaxEntryText + 2);

    explicit TMyLogModule(const QString& viewerFolder);
    ~TMyLogModule();
    TMyLogModule(const TMyLogModule&) = delete;
    TMyLogModule& operator=(const TMyLogModule&) = delete;

    void Debug(const std::string& text) { WriteLog(text, LOG_DEBUG, false); }
    void Info(const std::string& text) { WriteLog(text, LOG_INFO, false); }
    void Error(const std::string& text) { WriteLog(text, LOG_ERROR, false); }
    void Alert(const std::string& text, int level) { WriteLog(text, level, true); }
    void WriteLog(const std::string& text, int level, bool box);

    void OpenLog();
    void SaveLog();
    void CloseLog();

    int WritePosition() const;
    QString LogPath() const;

    // Time stamp "YYYY/MM/DD hh:nn:ss" of the local time; replaceable for tests.
    static std::function<std::string()>& Clock();
    // Message box (text, level): "Error" box for level 3, "Warning" box otherwise.
    static std::function<void(const std::string& text, int level)>& MessageBox();
    static std::string LocalStamp();

private:
    void SaveLocked();

    QString viewerFolder_;
    QString path_;
    std::unique_ptr<std::vector<std::string>> lines_;
    int position_ = 0;
    bool refusalShown_ = false;
    mutable std::mutex mutex_;
};

// The log of the running viewer (null before the start-up creates it and after it is destroyed).
extern TMyLogModule* MyLogModule;

// Writes to the running viewer's log when there is one.
void LogDebug(const std::string& text);
void LogInfo(const std::string& text);
void LogError(const std::string& text);
void LogAlert(const std::string& text, int level);

#endif
