/*
 * Process-wide hooks that tests can replace: a message responder that starts empty, a folder
 * chooser defaulting to Qt's folder dialog, and a terminate flag that stays set until
 * ResetTerminateForTest.
 */
#include "ui_seams.h"

#include <QApplication>
#include <QFileDialog>

namespace {
bool g_terminate = false;
}

std::function<int(int, const QString&)>& MessageResponder() {
    static std::function<int(int, const QString&)> responder;
    return responder;
}

std::function<QString(const QString&, const QString&)>& FolderChooser() {
    static std::function<QString(const QString&, const QString&)> chooser =
        [](const QString& title, const QString& start) {
            return QFileDialog::getExistingDirectory(QApplication::activeWindow(), title, start);
        };
    return chooser;
}

void RequestTerminate() {
    g_terminate = true;
    // With no application yet, only the flag records the request, so a later check of
    // TerminateRequested still sees it.
    if (QCoreApplication::instance()) QCoreApplication::quit();
}

bool TerminateRequested() { return g_terminate; }
void ResetTerminateForTest() { g_terminate = false; }

void ProcessMessages() { QCoreApplication::processEvents(); }
