#include "startup.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include "viewer_common.h"

QString InstanceLockPath() { return QDir::temp().filePath("MUX_Marvane.lock"); }

bool AcquireSingleInstance(QLockFile& lock, int retries, int waitMs) {
    return AcquireSingleInstance(lock, retries, waitMs,
                                 [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
}

bool AcquireSingleInstance(QLockFile& lock, int retries, int waitMs, const std::function<void(int ms)>& wait) {
    lock.setStaleLockTime(0);  // a lock whose process is gone is taken over at once
    for (int i = 0; i < retries; ++i) {
        if (lock.tryLock(0)) return true;
        wait(waitMs);
    }
    return lock.tryLock(0);
}

QString ViewerFolderProblem(const QString& viewerFolder) {
    QStringList missing;
    for (const char* name : {"Icon", "FFDShow"}) {
        const QString entry = FindEntryNoCase(viewerFolder, name);
        if (entry.isEmpty() || !QFileInfo(entry).isDir()) missing << name;
    }
    if (missing.isEmpty()) return QString();
    return QString("フォルダ %1 はビューワのフォルダではありません（%2 フォルダがありません）。\n"
                   "カードのルート（DATA と Viewer のあるフォルダ）か、その Viewer フォルダ"
                   "（Icon と FFDShow のあるフォルダ）を指定してください。")
        .arg(QDir::toNativeSeparators(viewerFolder), missing.join("、"));
}

QString WriteProbeMessage(const QString& card) {
    return QString("ドライブ（%1：内）の書き込みに失敗しました。").arg(card);
}

std::string StartLogLine(const QString& viewerFolder) {
    return "================================== Application [Marvane] START!  (App Path:" + viewerFolder.toStdString() +
           ")========================";
}
