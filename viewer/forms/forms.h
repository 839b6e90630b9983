// The small forms of the viewer: the numbered message dialog, the progress window, the
// password form, and the forms whose work lies in other units (password change, device
// settings); the search dialog and the map and graph panes have units of their own, included
// here. Every form exists from the start.
#ifndef MARVANE_FORMS_H
#define MARVANE_FORMS_H

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <string>

#include "graph_control.h"
#include "map_control.h"
#include "search_form.h"
#include "view_settings.h"

class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

// The numbered messages of the viewer; `arg` fills the file name of message 10.
QString MessageText(int code, const QString& arg = QString());

class TSDDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSDDlg(QWidget* parent = nullptr);
    ~TSDDlg() override;
    // Shows message `code` modally: 1 first button, 2 second, 3 stop; 2 while already showing.
    int ShowMsg(int code, const QString& arg = QString());

private:
    void ResetTexts();
    QLabel* Line2Label;
    QPushButton* OKSDLabel;
    QPushButton* NGLabel;
    QPushButton* StopSDLabel;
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

private:
    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QPushButton* BtnStop;
    QString title_;
    bool stop_ = false;
};

class TPassWordInput : public QDialog {
    Q_OBJECT
public:
    explicit TPassWordInput(QWidget* parent = nullptr);
    ~TPassWordInput() override;
    void SetPassword(const StoredPassword& password) { expected_ = password; }
    void ButtonOKClick();
    void ButtonCancelClick();
    QLineEdit* Edit1;

signals:
    void PasswordAccepted();   // the main window shows
    void PasswordCancelled();  // the main window closes

private:
    StoredPassword expected_;
};

class TPWChange : public QDialog {
    Q_OBJECT
public:
    explicit TPWChange(QWidget* parent = nullptr);
    ~TPWChange() override;
};

class TTimeSet : public QDialog {
    Q_OBJECT
public:
    explicit TTimeSet(QWidget* parent = nullptr);
    ~TTimeSet() override;
};

extern TSDDlg* SDDlg;
extern TProgForm* ProgForm;
extern TPassWordInput* PassWordInput;
extern TPWChange* PWChange;
extern TTimeSet* TimeSet;
extern TFormSearch* FormSearch;
extern TMapControl* MapControl;
extern TGraphControl* GraphControl;

// ShowMsg of the running viewer's dialog; 2 when there is none.
int ShowMsg(int code, const QString& arg = QString());

#endif
