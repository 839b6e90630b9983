// The viewer's start-up steps that tests can run on their own: the single-instance lock (80 tries
// 100 ms apart: a viewer restarting itself hands the lock over within those 8 s), the write
// probe message and the start line of the log.
#ifndef MARVANE_STARTUP_H
#define MARVANE_STARTUP_H

#include <QLockFile>
#include <QString>

#include <functional>
#include <string>

// Takes the viewer's instance lock, retrying up to `retries` times `waitMs` apart while another
// viewer holds it; false when it is still held after the last try.
bool AcquireSingleInstance(QLockFile& lock, int retries, int waitMs);
// The same with the wait between tries given (`wait(waitMs)`), so that tests need not sleep.
bool AcquireSingleInstance(QLockFile& lock, int retries, int waitMs, const std::function<void(int ms)>& wait);
QString InstanceLockPath();

// Empty when `viewerFolder` (worked out from the start folder) is the viewer's folder on a card:
// it holds the folders Icon and FFDShow. Otherwise the message to show, naming the folder and
// what was expected.
QString ViewerFolderProblem(const QString& viewerFolder);

// "ドライブ（%c：内）の書き込みに失敗しました。" with the card in place of %c.
QString WriteProbeMessage(const QString& card);
std::string StartLogLine(const QString& viewerFolder);

#endif
