// The small forms of the viewer: the numbered message dialog, the progress window, the
// password form, and the forms whose work lies in other units (password change, device
// settings, search, map and graph panes), which exist from the start like every form.
#ifndef MARVANE_FORMS_H
#define MARVANE_FORMS_H

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <string>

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

class TFormSearch : public QDialog {
    Q_OBJECT
public:
    explicit TFormSearch(QWidget* parent = nullptr);
    ~TFormSearch() override;
    void SetListView(QTreeWidget* list) { list_ = list; }
    QDateEdit* DateTimePicker1;
    QLineEdit* EditHour;
    QLineEdit* EditTime;

private:
    QTreeWidget* list_ = nullptr;
};

// The map pane as far as the main window drives it: the car's position and the trace. Until the
// map itself is built it says what it is for, and that a recording has no GPS records.
class TMapControl : public QWidget {
    Q_OBJECT
public:
    explicit TMapControl(QWidget* parent = nullptr);
    ~TMapControl() override;
    // Moves the car marker; false when the map cannot take it (not ready).
    bool SetCarPos(const std::string& latitude, const std::string& longitude, float course);
    void ClearCarTrace();
    void FitToPanel();
    void SetHasTelemetry(bool has);  // false: "no GPS records" in place of the purpose

    bool ready = true;
    int carPosCalls = 0;
    std::string lastLatitude, lastLongitude;

private:
    QLabel* text_;
};

// The graph pane as far as the main window drives it: the cursor and the speed text. Until the
// graph itself is built it says what it is for, and that a recording has no telemetry.
class TGraphControl : public QWidget {
    Q_OBJECT
public:
    explicit TGraphControl(QWidget* parent = nullptr);
    ~TGraphControl() override;
    void SetPos(int32_t ms);
    void SetSpeedText(const QString& text);
    void ClearGraph();
    void FitToPanel();
    void SetHasTelemetry(bool has);

    int32_t cursor = -1;
    QString speedText;

private:
    void Show();
    QLabel* text_;
    bool hasTelemetry_ = true;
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
