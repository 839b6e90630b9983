// Marvane, the PC viewer of the recorder's card: `marvane [folder]`, where the folder is the
// viewer's folder on the card or the card's root (default: the current directory).
#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>

#include <clocale>
#include <cstdio>

#include "decoder_setup.h"
#include "log_module.h"
#include "startup.h"
#include "ui_seams.h"
#include "viewer_common.h"
#include "viewer_start.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Qt takes the environment's locale; numbers in files and in the map's calls are written and
    // read with a decimal point whatever the user's language.
    std::setlocale(LC_NUMERIC, "C");

    QLockFile instance(InstanceLockPath());
    if (!AcquireSingleInstance(instance, 80, 100)) {
        QMessageBox::critical(nullptr, "Error", "ビューワは既に起動しています。");
        return 0;
    }

    QApplication::setApplicationDisplayName(QString("Marvane II  ") + kViewerVersion);
    Viewer().accessGranted = false;

    const QStringList args = QCoreApplication::arguments();
    SetViewerFolder(args.size() > 1 ? args.at(1) : QDir::currentPath());

    const QString problem = ViewerFolderProblem(Viewer().viewerFolder);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
        QMessageBox::warning(nullptr, "Error", problem);
        return 0;
    }
    if (!CheckWritable()) {
        QMessageBox::warning(nullptr, "Error", WriteProbeMessage(Viewer().cardRoot));
        return 0;
    }

    // A viewer that restarts itself ends as every other way of ending does.
    ViewerTerminator() = RequestTerminate;

    MyLogModule = new TMyLogModule(Viewer().viewerFolder);
    LogDebug(StartLogLine(Viewer().viewerFolder));

    // Qt's own dialogs (files, printing) in the desktop's language, as the rest of the viewer.
    InstallQtTranslations(QLocale::system());
    if (!CreateViewerForms()) {
        delete MyLogModule;
        MyLogModule = nullptr;
        return 0;
    }

    int rc = 0;
    if (!TerminateRequested()) rc = app.exec();
    instance.unlock();

    DestroyViewerForms();
    delete MyLogModule;
    MyLogModule = nullptr;
    return rc;
}
