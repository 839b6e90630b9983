// Marvane, the PC viewer of the recorder's card: `marvane [folder]`, where the folder is the
// viewer's folder on the card or the card's root (default: the current directory).
#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>

#include <clocale>
#include <cstdio>

#include "decoder_setup.h"
#include "forms.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "play_control.h"
#include "startup.h"
#include "ui_seams.h"
#include "view_settings.h"
#include "viewer_common.h"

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

    const StoredPassword password = ReadViewPassword(Viewer().viewerFolder, LoadSecuritySettings());

    MyLogModule = new TMyLogModule(Viewer().viewerFolder);
    LogDebug(StartLogLine(Viewer().viewerFolder));

    if (password.IsSet()) {
        new TPassWordInput;
        new TMainForm;
        PassWordInput->SetPassword(password);
        MainForm->hide();
        PassWordInput->show();
    } else {
        Viewer().accessGranted = true;
        new TMainForm;
        new TPassWordInput;
        PassWordInput->SetPassword(StoredPassword::None());
        MainForm->show();
    }

    new TSDDlg(MainForm);
    new TProgForm;
    new TTimeSet(MainForm);
    new TFormSearch(MainForm);
    new TPlayControl(MainForm->PanelVideo);
    new TListControl(MainForm->PanelList);
    new TPWChange(MainForm);
    new TMapControl(MainForm->PanelMap);
    new TGraphControl(MainForm->PanelGraph);
    MainForm->DockPanes(ListControl, PlayControl);
    QObject::connect(PassWordInput, &TPassWordInput::PasswordAccepted, MainForm, &QWidget::show);
    QObject::connect(PassWordInput, &TPassWordInput::PasswordCancelled, MainForm, &QWidget::close);
    // The password and device-settings buttons open their dialogs, shown without being modal.
    auto opens = [](QPushButton* button, QWidget* dialog) {
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog] {
            if (!DriveStillPresent()) return;
            dialog->show();
            dialog->raise();
            dialog->activateWindow();
        });
    };
    opens(MainForm->ImagePassword, PWChange);
    opens(MainForm->ImageTime, TimeSet);
    // The password change asks the main window for the password in force and hands it the new
    // one once the view file holds it.
    PWChange->currentPassword = [] { return MainForm->Password(); };
    PWChange->savePassword = [](const StoredPassword& p) {
        StoredPassword kept;
        std::string error;
        if (!WriteViewPassword(Viewer().viewerFolder, p, &kept, &error)) {
            LogError("TPWChange::ButtonOKClick ERROR:" + error);
            return false;
        }
        MainForm->SetPassword(kept);
        return true;
    };
    // A form closed over the picture: the player paints it again.
    for (TModelessForm* form : {static_cast<TModelessForm*>(PWChange), static_cast<TModelessForm*>(TimeSet)}) {
        QObject::connect(form, &TModelessForm::Hidden, PlayControl, [] { PlayControl->FormPaint(1); },
                         Qt::QueuedConnection);
    }
    PlayControl->show();
    ListControl->show();

    int rc = 0;
    if (!TerminateRequested()) rc = app.exec();
    instance.unlock();

    delete GraphControl;
    delete MapControl;
    delete PWChange;
    delete ListControl;
    delete PlayControl;
    delete FormSearch;
    delete TimeSet;
    delete ProgForm;
    delete SDDlg;
    delete MainForm;
    delete PassWordInput;
    delete MyLogModule;
    MyLogModule = nullptr;
    return rc;
}
