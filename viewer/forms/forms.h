// The small forms of the viewer: the numbered message dialog, the progress window, the
// password form, the password change and the device settings (the files they write are done in
// view_settings and device_settings); the search dialog and the map and graph panes have units
// of their own, included here. Every form exists from the start.
#ifndef MARVANE_FORMS_H
#define MARVANE_FORMS_H

#include <QDateTime>
#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "device_settings.h"
#include "graph_control.h"
#include "map_control.h"
#include "messages.h"
#include "search_form.h"

class QButtonGroup;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class QTimeEdit;

// The numbered message dialog. Modal and not re-entrant: a request while it shows returns 2 and
// leaves the showing message as it is.
class TSDDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSDDlg(QWidget* parent = nullptr);
    ~TSDDlg() override;
    // Shows message `code` modally: 1 first button, 2 second, 3 stop; 2 while already showing.
    int ShowMsg(int code, const QString& arg = QString());
    bool Busy() const { return busy_; }

    QLabel* Line2Label;
    QPushButton* OKSDLabel;
    QPushButton* NGLabel;
    QPushButton* StopSDLabel;

protected:
    void hideEvent(QHideEvent* e) override;
    void reject() override;

private:
    void ResetTexts();
    void PlaceButtons();
    bool busy_ = false;
    int result_ = 2;
};

class TProgForm : public QWidget {
    Q_OBJECT
public:
    explicit TProgForm(QWidget* parent = nullptr);
    ~TProgForm() override;
    void Start(bool withStop);
    void SetTitle(const QString& title);
    // mode 1: title + "  [p/m]"; mode 3: title + "　[p件]".
    void SetProgress(int position, int maximum, int mode);
    bool StopRequested() const { return stop_; }
    void RequestStop() { stop_ = true; }
    QString LabelText() const;

    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QPushButton* BtnStop;

private:
    QString title_;
    bool stop_ = false;
};

// Dialogs that are shown without being modal and only hidden; on hiding they ask the player to
// repaint its picture.
class TModelessForm : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

signals:
    // The form went away: the picture under it is painted again.
    void Hidden();

protected:
    void hideEvent(QHideEvent* e) override;
};

// The password form: the typed text is checked against the viewer's password (ViewerPassword).
class TPassWordInput : public QDialog {
    Q_OBJECT
public:
    explicit TPassWordInput(QWidget* parent = nullptr);
    ~TPassWordInput() override;
    void ButtonOKClick();
    void ButtonCancelClick();
    QLabel* LabelHeader;
    QLabel* LabelPsw;
    QLineEdit* Edit1;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;

signals:
    void PasswordAccepted();   // the main window shows
    void PasswordCancelled();  // the main window closes

protected:
    void reject() override;  // Esc: as Cancel
};

// The password change: the old password is checked against the viewer's password, and a new one
// is kept by it (ViewerPassword, written to the viewer folder's view file).
class TPWChange : public TModelessForm {
    Q_OBJECT
public:
    explicit TPWChange(QWidget* parent = nullptr);
    ~TPWChange() override;
    void ButtonOKClick();
    void ButtonCancelClick();

    QLabel* LabelHeader;
    QLineEdit* EditOld;
    QLineEdit* EditNew;
    QLineEdit* EditConf;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;

protected:
    void showEvent(QShowEvent* e) override;
    void reject() override;  // Esc: as Cancel
};

// The device settings: the recorder's G-sensor settings (setup.ini) and its clock (TIMESET.ini),
// written into the card's root.
class TTimeSet : public TModelessForm {
    Q_OBJECT
public:
    explicit TTimeSet(QWidget* parent = nullptr);
    ~TTimeSet() override;

    GSensorSettings GSettings() const;
    void SetGSettings(const GSensorSettings& s);
    void ButtonOKClick();       // write setup.ini, hide
    void Button1Click();        // write TIMESET.ini, hide
    void ButtonCancelClick();   // hide
    void Button2Click();        // hide

    // Today's date and the time now for the clock page; replaceable for tests.
    static std::function<QDateTime()>& Now();

    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QRadioButton *RadioButtonGYes, *RadioButtonGNo, *RadioButtonEYes, *RadioButtonENo;
    QSlider* TrackBarGSet;
    QPushButton *ButtonOK, *ButtonCancel;
    QDateEdit* DateTimePicker1;
    QTimeEdit* DateTimePicker2;
    QPushButton *Button1, *Button2;

protected:
    void showEvent(QShowEvent* e) override;
    void reject() override;  // Esc: as Cancel
};

extern TSDDlg* SDDlg;
extern TProgForm* ProgForm;
extern TPassWordInput* PassWordInput;
extern TPWChange* PWChange;
extern TTimeSet* TimeSet;
extern TFormSearch* FormSearch;
extern TMapControl* MapControl;
extern TGraphControl* GraphControl;

#endif
