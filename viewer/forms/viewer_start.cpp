#include "viewer_start.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPushButton>
#include <QTranslator>

#include "forms.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "play_control.h"
#include "view_password.h"
#include "view_settings.h"
#include "viewer_common.h"

int InstallQtTranslations(const QLocale& locale) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    int taken = 0;
    // qtbase holds the widgets' dialogs (files, printing, messages); qt bundles the modules'.
    for (const char* name : {"qtbase", "qt"}) {
        auto* translator = new QTranslator(qApp);
        if (translator->load(locale, name, "_", folder) && QCoreApplication::installTranslator(translator)) {
            ++taken;
        } else {
            delete translator;
        }
    }
    return taken;
}

namespace {
// The message for a view file that the start cannot go by.
int ViewFileMessage(ViewFileFault fault) {
    switch (fault) {
        case ViewFileFault::TooLarge: return kMsgViewTooLarge;
        case ViewFileFault::DamagedPassword: return kMsgViewDamaged;
        default: return kMsgViewUnreadable;
    }
}
}  // namespace

bool CreateViewerForms() {
    // A view file that is there but cannot be gone by is not a missing one: whether a password
    // is asked for is not known, so the viewer does not start.
    std::string why;
    const ViewFileFault fault = ViewerPassword().Load(Viewer().viewerFolder, LoadSecuritySettings(), &why);
    if (fault != ViewFileFault::None) {
        LogError("CreateViewerForms ERROR:" + why + "; the viewer ends");
        TSDDlg dialog;
        dialog.ShowMsg(ViewFileMessage(fault));
        return false;
    }
    const bool asked = ViewerPassword().IsSet();

    // The password form first when a password is set (it is the form a person meets), the main
    // window first otherwise. Nothing shows before every pane is made and docked: both ways
    // build the same window.
    if (asked) {
        new TPassWordInput;
        new TMainForm;
    } else {
        Viewer().accessGranted = true;
        new TMainForm;
        new TPassWordInput;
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
    MainForm->DockPanes(ListControl, PlayControl, MapControl, GraphControl);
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
    // A form closed over the picture: the player paints it again.
    for (TModelessForm* form : {static_cast<TModelessForm*>(PWChange), static_cast<TModelessForm*>(TimeSet)}) {
        QObject::connect(form, &TModelessForm::Hidden, PlayControl, [] { PlayControl->FormPaint(1); },
                         Qt::QueuedConnection);
    }
    if (asked)
        PassWordInput->show();
    else
        MainForm->show();
    return true;
}

void DestroyViewerForms() {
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
}
