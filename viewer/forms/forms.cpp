#include "forms.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDateEdit>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <stdexcept>

#include "log_module.h"
#include "ui_seams.h"
#include "view_password.h"
#include "viewer_common.h"

TSDDlg* SDDlg = nullptr;
TProgForm* ProgForm = nullptr;
TPassWordInput* PassWordInput = nullptr;
TPWChange* PWChange = nullptr;
TTimeSet* TimeSet = nullptr;

namespace {
struct MessageRow {
    int code;
    const char* text;
    const char* first;
    const char* second;
};
const MessageRow kMessages[] = {
    {2, "静止画を保存しました。", "確認", ""},
    {3, "静止画保存が失敗しました。", "確認", ""},
    {4, "印刷が完了しました。", "確認", ""},
    {5, "印刷が失敗しました。", "確認", ""},
    {6, "ファイルを再生できません。", "確認", ""},
    {7, "ファイルを再生できません。", "確認", ""},
    {8, "再生するファイルを選択してください。", "確認", ""},
    {9, "ファイルのコピーが失敗しました。指定パスが読取専用か、\nディスクが一杯かを確かめください！", "確認", ""},
    {10, "既存ファイル(%s)があります。\n上書きしますか。", "実行", "キャンセル"},
    {11, "ファイルの上書きが失敗しました！\n指定ファイルが読取専用かを確かめください。", "確認", ""},
    {12, "選択したファイルを削除しますか。", "はい", "いいえ"},
    {13, "パスワードが違います。", "確認", ""},
    {14, "確認パスワードが違います。", "確認", ""},
    {15, "パスワードを保存しました。", "確認", ""},
    {16, "既存パスワードが違います。", "確認", ""},
    {17, "再生リストにファイルがありません。", "確認", ""},
    {18, "削除するファイルが選択されていません。", "確認", ""},
    {19, "コピーするファイルが選択されていません。", "確認", ""},
    {20, "コピーが終了しました。", "確認", ""},
    {21, "ASFファイルがありません。", "確認", ""},
    {22, "ファイルを再生できません。", "確認", ""},
    {23, "      終了しますか。     ", "はい", "キャンセル"},
    {24, "時刻を正しく入力してください。", "確認", ""},
    {kMsgSetupIniNotWritten,
     "設定ファイル(setup.ini)の書き込みに失敗しました。\nカードが読取専用か、抜かれていないかを確かめてください。", "確認", ""},
    {kMsgTimesetNotWritten,
     "時刻設定ファイル(TIMESET.ini)の書き込みに失敗しました。\nカードが読取専用か、抜かれていないかを確かめてください。",
     "確認", ""},
    {kMsgPasswordNotSaved, "パスワードを保存できませんでした。\nパスワードは変更されていません。", "確認", ""},
    {kMsgViewNotWritten, "ビューワの設定ファイル(view)の書き込みに失敗しました。\nカードが読取専用か、抜かれていないかを確かめてください。",
     "確認", ""},
    {kMsgViewTooLarge,
     "ビューワの設定ファイル(view)が大きすぎるため読み込めません。\nビューワを終了します。カードの設定ファイルを確かめてください。",
     "確認", ""},
    {kMsgViewUnreadable,
     "ビューワの設定ファイル(view)を読み込めません。\nビューワを終了します。カードの設定ファイルを確かめてください。",
     "確認", ""},
    {kMsgViewDamaged,
     "ビューワの設定ファイル(view)のパスワードが壊れています。\nビューワを終了します。カードの設定ファイルを確かめてください。",
     "確認", ""},
    {kMsgPasswordTooLong, "パスワードは8文字以内で入力してください。", "確認", ""},
    {kMsgSetupIniRefused,
     "設定ファイル(setup.ini)が通常のファイルでないか大きすぎるため、読み書きできません。\nカードの設定ファイルを確かめてください。",
     "確認", ""},
};

const MessageRow* FindRow(int code) {
    for (const MessageRow& r : kMessages)
        if (r.code == code) return &r;
    return nullptr;
}

void CentreOn(QWidget* w, QWidget* owner) {
    w->adjustSize();
    const QRect area = owner && owner->isVisible()
                           ? owner->frameGeometry()
                           : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                               : QRect(0, 0, 1024, 768));
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

// The row of two buttons at the bottom right of a form: its action and "キャンセル".
QHBoxLayout* ButtonRow(QWidget* page, const char* action, QPushButton** actionButton,
                       QPushButton** cancelButton) {
    auto* row = new QHBoxLayout;
    *actionButton = new QPushButton(action, page);
    *cancelButton = new QPushButton("キャンセル", page);
    (*cancelButton)->setAutoDefault(false);
    row->addStretch();
    row->addWidget(*actionButton);
    row->addWidget(*cancelButton);
    return row;
}
}  // namespace

QString MessageText(int code, const QString& arg) {
    const MessageRow* row = FindRow(code);
    if (!row) return "B_no = " + QString::number(code);
    QString text = QString::fromUtf8(row->text);
    if (code == 10) text.replace("%s", arg);
    if (code == kMsgCopyFinished && !arg.isEmpty()) text += "\n" + arg;
    return text;
}

QString MessageFirstButton(int code) {
    const MessageRow* row = FindRow(code);
    return row ? QString::fromUtf8(row->first) : QString("OK");
}

QString MessageSecondButton(int code) {
    const MessageRow* row = FindRow(code);
    return row ? QString::fromUtf8(row->second) : QString();
}

QString CopyCountsText(int copied, int skipped) {
    return QString("コピー：%1件　スキップ：%2件").arg(copied).arg(skipped);
}

int ShowMsg(int code, const QString& arg) { return SDDlg ? SDDlg->ShowMsg(code, arg) : 2; }

// ---- TSDDlg -------------------------------------------------------------------------------

namespace {
constexpr int kButtonGap = 30;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 30;
constexpr int kMargin = 30;  // on each side of the message: the dialog is the message + 60 wide
}  // namespace

TSDDlg::TSDDlg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    SDDlg = this;
    setWindowTitle("ダイアログ");
    setModal(true);
    QFont f("MS Gothic");
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(16);
    setFont(f);
    Line2Label = new QLabel(this);
    Line2Label->setTextFormat(Qt::PlainText);
    OKSDLabel = new QPushButton(this);
    NGLabel = new QPushButton(this);
    StopSDLabel = new QPushButton(this);
    connect(OKSDLabel, &QPushButton::clicked, this, [this] {
        result_ = 1;
        busy_ = false;
        accept();
    });
    connect(NGLabel, &QPushButton::clicked, this, [this] {
        result_ = 2;
        busy_ = false;
        QDialog::reject();
    });
    connect(StopSDLabel, &QPushButton::clicked, this, [this] {
        result_ = 3;
        accept();
    });
    ResetTexts();
}

TSDDlg::~TSDDlg() {
    if (SDDlg == this) SDDlg = nullptr;
}

void TSDDlg::ResetTexts() {
    Line2Label->clear();
    for (QPushButton* b : {OKSDLabel, NGLabel, StopSDLabel}) {
        b->setText(QString());
        b->hide();
    }
}

void TSDDlg::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    ResetTexts();
}

void TSDDlg::reject() {
    // The dialog has no close box; Esc answers as the second button would.
    result_ = 2;
    QDialog::reject();
}

// The message label sized to its text, the dialog 60 wider, the buttons that have a text
// centred below it as one group, 30 pixels apart.
void TSDDlg::PlaceButtons() {
    Line2Label->adjustSize();
    std::vector<QPushButton*> placed;
    for (QPushButton* b : {OKSDLabel, NGLabel, StopSDLabel}) {
        if (b->text().isEmpty()) break;  // the buttons fill in order: first, second, stop
        placed.push_back(b);
    }
    int group = 0;
    for (QPushButton* b : placed) {
        b->resize(std::max(kButtonWidth, b->sizeHint().width()), kButtonHeight);
        group += b->width();
    }
    if (!placed.empty()) group += kButtonGap * int(placed.size() - 1);
    const int width = std::max(Line2Label->width() + 2 * kMargin, group + 2 * kMargin);
    const int labelTop = 24;
    Line2Label->move((width - Line2Label->width()) / 2, labelTop);
    const int buttonTop = labelTop + Line2Label->height() + 24;
    int x = (width - group) / 2;
    for (QPushButton* b : placed) {
        b->move(x, buttonTop);
        b->show();
        x += b->width() + kButtonGap;
    }
    setFixedSize(width, buttonTop + kButtonHeight + 20);
}

int TSDDlg::ShowMsg(int code, const QString& arg) {
    try {
        // A second request while a message shows gets 2 at once and leaves that message alone.
        if (busy_) return 2;
        ResetTexts();
        const QString text = MessageText(code, arg);
        Line2Label->setText(text);
        OKSDLabel->setText(MessageFirstButton(code));
        NGLabel->setText(MessageSecondButton(code));
        PlaceButtons();
        busy_ = true;
        int r;
        if (MessageResponder()) {
            r = MessageResponder()(code, text);
        } else {
            result_ = 2;
            CentreOn(this, parentWidget());
            exec();
            r = result_;
        }
        busy_ = false;
        ResetTexts();
        return r;
    } catch (...) {
        busy_ = false;
        return 2;
    }
}

// ---- TProgForm ----------------------------------------------------------------------------

TProgForm::TProgForm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    ProgForm = this;
    setObjectName("ProgForm");
    setAttribute(Qt::WA_StyledBackground, true);
    // Without a frame of its own the window keeps a thin border, to stand apart from the window
    // under it.
    setStyleSheet("#ProgForm { border: 1px solid #7a7a7a; }");
    Label1 = new QLabel(this);
    QFont f = Label1->font();
    f.setBold(true);
    Label1->setFont(f);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setTextVisible(false);
    BtnStop = new QPushButton("中断", this);
    BtnStop->hide();
    auto* v = new QVBoxLayout(this);
    v->addWidget(Label1);
    v->addWidget(ProgressBar1);
    v->addWidget(BtnStop, 0, Qt::AlignHCenter);
    v->addStretch();
    connect(BtnStop, &QPushButton::clicked, this, [this] {
        stop_ = true;
        for (int i = 0; i < 3; ++i) ProcessMessages();
    });
    setFixedSize(360, 110);
    CentreOn(this, nullptr);  // in the work area
    hide();
}

TProgForm::~TProgForm() {
    if (ProgForm == this) ProgForm = nullptr;
}

void TProgForm::Start(bool withStop) {
    BtnStop->setVisible(withStop);
    stop_ = false;
    ProgressBar1->setValue(0);
    Label1->clear();
    show();
    raise();
    activateWindow();
}

void TProgForm::SetTitle(const QString& title) {
    title_ = title;
    Label1->setText(title);
    repaint();
}

void TProgForm::SetProgress(int position, int maximum, int mode) {
    ProgressBar1->setMaximum(maximum);
    ProgressBar1->setValue(std::min(position, maximum));
    if (mode == 1)
        Label1->setText(title_ + QString("  [%1/%2]").arg(position).arg(maximum));
    else if (mode == 3)
        Label1->setText(title_ + QString::fromUtf8("\u3000[%1件]").arg(position));
    repaint();
    ProcessMessages();
}

QString TProgForm::LabelText() const { return Label1->text(); }

// ---- dialogs shown without being modal ----------------------------------------------------

void TModelessForm::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    emit Hidden();
}

// ---- TPassWordInput -----------------------------------------------------------------------

TPassWordInput::TPassWordInput(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    PassWordInput = this;
    LogDebug("TPassWordInput::TPassWordInput() START");
    setWindowTitle("Marvane II");
    auto* v = new QVBoxLayout(this);
    LabelHeader = new QLabel("パスワードを入力してください", this);
    v->addWidget(LabelHeader);
    auto* row = new QHBoxLayout;
    LabelPsw = new QLabel("パスワード：", this);
    row->addWidget(LabelPsw);
    Edit1 = new QLineEdit(this);
    Edit1->setEchoMode(QLineEdit::Password);
    Edit1->setMinimumWidth(160);
    row->addWidget(Edit1);
    v->addLayout(row);
    v->addLayout(ButtonRow(this, "OK", &ButtonOK, &ButtonCancel));
    // Enter in the text presses OK, the default button, once: the text's own return signal is
    // not connected as well, which would check the password twice and show a wrong one twice.
    ButtonOK->setDefault(true);
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
    CentreOn(this, parent);
}

TPassWordInput::~TPassWordInput() {
    LogDebug("TPassWordInput::~TPassWordInput() END");
    if (PassWordInput == this) PassWordInput = nullptr;
}

void TPassWordInput::ButtonOKClick() {
    try {
        if (!ViewerPassword().Verify(Edit1->text().toStdString())) {
            ShowMsg(13);
            Edit1->setFocus();
            Edit1->selectAll();
            return;
        }
        hide();
        Viewer().accessGranted = true;
        emit PasswordAccepted();
    } catch (...) {
    }
}

void TPassWordInput::ButtonCancelClick() {
    hide();
    emit PasswordCancelled();
    RequestTerminate();
}

void TPassWordInput::reject() { ButtonCancelClick(); }

// ---- TPWChange ----------------------------------------------------------------------------

TPWChange::TPWChange(QWidget* parent)
    : TModelessForm(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    PWChange = this;
    setWindowTitle("パスワード変更");
    auto* v = new QVBoxLayout(this);
    LabelHeader = new QLabel("パスワードを入力", this);
    v->addWidget(LabelHeader);
    auto* grid = new QGridLayout;
    auto field = [this, grid](const char* caption, int row) {
        grid->addWidget(new QLabel(QString::fromUtf8(caption), this), row, 0);
        auto* e = new QLineEdit(this);
        // As the password form's field: what is typed is taken whole, a new password too long
        // is refused when it is to be saved.
        e->setEchoMode(QLineEdit::Password);
        e->setMinimumWidth(140);
        grid->addWidget(e, row, 1);
        return e;
    };
    EditOld = field("古いパスワード", 0);
    EditNew = field("新しいパスワード", 1);
    EditConf = field("新しいパスワード（確認）", 2);
    v->addLayout(grid);
    v->addLayout(ButtonRow(this, "変更", &ButtonOK, &ButtonCancel));
    ButtonOK->setDefault(true);  // Enter in any field
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
}

TPWChange::~TPWChange() {
    if (PWChange == this) PWChange = nullptr;
}

void TPWChange::showEvent(QShowEvent* e) {
    for (QLineEdit* f : {EditOld, EditNew, EditConf}) f->clear();
    CentreOn(this, parentWidget());
    TModelessForm::showEvent(e);
    EditOld->setFocus();
}

void TPWChange::ButtonOKClick() {
    try {
        const ViewPassword& current = ViewerPassword();
        const std::string old = EditOld->text().toStdString();
        // Without a password the old field must be empty as well.
        const bool oldRight = current.IsSet() ? current.Verify(old) : old.empty();
        if (!oldRight) {
            EditOld->setFocus();
            EditOld->selectAll();
            ShowMsg(16);
            return;
        }
        if (EditNew->text().size() > kMaxPasswordChars) {
            ShowMsg(kMsgPasswordTooLong);
            EditNew->setFocus();
            EditNew->selectAll();
            EditConf->clear();
            return;
        }
        if (EditNew->text() != EditConf->text()) {
            ShowMsg(14);
            EditNew->setFocus();
            EditNew->selectAll();
            EditConf->clear();
            return;
        }
        const std::string fresh = EditNew->text().toStdString();
        const StoredPassword next = fresh.empty() ? StoredPassword::None() : StoredPassword::FromPlain(fresh);
        std::string error;
        if (!ViewerPassword().Change(Viewer().viewerFolder, next, &error)) {
            // The password in force stays what the view file holds.
            LogError("TPWChange::ButtonOKClick ERROR:" + error);
            ShowMsg(kMsgPasswordNotSaved);
            return;
        }
        ShowMsg(15);
        hide();
    } catch (const std::exception& e) {
        LogError(std::string("TPWChange::ButtonOKClick ERROR:") + e.what());
    }
}

void TPWChange::ButtonCancelClick() { hide(); }

void TPWChange::reject() { ButtonCancelClick(); }

// ---- TTimeSet -----------------------------------------------------------------------------

std::function<QDateTime()>& TTimeSet::Now() {
    static std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    return now;
}

TTimeSet::TTimeSet(QWidget* parent)
    : TModelessForm(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    TimeSet = this;
    try {
        setWindowTitle("本体設定");
        auto* outer = new QVBoxLayout(this);
        PageControl1 = new QTabWidget(this);
        outer->addWidget(PageControl1);

        // G-sensor page.
        TabSheet1 = new QWidget;
        auto* g = new QGridLayout(TabSheet1);
        g->setHorizontalSpacing(16);
        g->setVerticalSpacing(10);
        auto pair = [this](QRadioButton*& yes, const char* yesText, QRadioButton*& no, const char* noText) {
            auto* box = new QWidget(TabSheet1);
            auto* h = new QHBoxLayout(box);
            h->setContentsMargins(0, 0, 0, 0);
            yes = new QRadioButton(QString::fromUtf8(yesText), box);
            no = new QRadioButton(QString::fromUtf8(noText), box);
            auto* group = new QButtonGroup(box);
            group->addButton(yes);
            group->addButton(no);
            h->addWidget(yes);
            h->addWidget(no);
            h->addStretch();
            return box;
        };
        g->addWidget(new QLabel("G検知イベント機能", TabSheet1), 0, 0);
        g->addWidget(pair(RadioButtonGYes, "有効", RadioButtonGNo, "無効"), 0, 1);
        g->addWidget(new QLabel("イベントファイル上書き", TabSheet1), 1, 0);
        g->addWidget(pair(RadioButtonEYes, "許可", RadioButtonENo, "禁止"), 1, 1);
        g->addWidget(new QLabel("G感度設定", TabSheet1), 2, 0, Qt::AlignTop);
        auto* sliderBox = new QWidget(TabSheet1);
        auto* sv = new QVBoxLayout(sliderBox);
        sv->setContentsMargins(0, 0, 0, 0);
        TrackBarGSet = new QSlider(Qt::Horizontal, sliderBox);
        TrackBarGSet->setRange(0, 4);
        TrackBarGSet->setPageStep(1);
        TrackBarGSet->setSingleStep(1);
        TrackBarGSet->setTickPosition(QSlider::TicksBelow);
        TrackBarGSet->setTickInterval(1);
        TrackBarGSet->setMinimumWidth(260);
        sv->addWidget(TrackBarGSet);
        auto* scale = new QHBoxLayout;
        auto mark = [sliderBox](const char* top, const char* bottom, Qt::Alignment a) {
            auto* l = new QLabel(QString::fromUtf8(top) + "\n" + QString::fromUtf8(bottom), sliderBox);
            l->setAlignment(a);
            return l;
        };
        scale->addWidget(mark("低", "(0.6G)", Qt::AlignLeft | Qt::AlignTop), 1);
        scale->addWidget(mark("標準", "(0.45G)", Qt::AlignHCenter | Qt::AlignTop), 1);
        scale->addWidget(mark("高", "(0.3G)", Qt::AlignRight | Qt::AlignTop), 1);
        sv->addLayout(scale);
        g->addWidget(sliderBox, 2, 1);
        g->addLayout(ButtonRow(TabSheet1, "G感度設定", &ButtonOK, &ButtonCancel), 3, 0, 1, 2);
        PageControl1->addTab(TabSheet1, "G感度調整");

        // Clock page.
        TabSheet2 = new QWidget;
        auto* c = new QGridLayout(TabSheet2);
        c->setHorizontalSpacing(16);
        c->setVerticalSpacing(10);
        c->addWidget(new QLabel("時刻を入力", TabSheet2), 0, 0, 1, 3);
        c->addWidget(new QLabel("日付", TabSheet2), 1, 0);
        DateTimePicker1 = new QDateEdit(TabSheet2);
        DateTimePicker1->setDisplayFormat("yyyy/MM/dd");
        DateTimePicker1->setDateRange(QDate(2001, 1, 1), QDate(2037, 12, 31));
        DateTimePicker1->setCalendarPopup(true);
        DateTimePicker1->setMinimumWidth(140);
        c->addWidget(DateTimePicker1, 1, 1);
        c->addWidget(new QLabel("時刻", TabSheet2), 2, 0);
        DateTimePicker2 = new QTimeEdit(TabSheet2);
        DateTimePicker2->setDisplayFormat("HH:mm");
        DateTimePicker2->setMinimumWidth(140);
        c->addWidget(DateTimePicker2, 2, 1);
        c->setRowStretch(3, 1);
        c->setColumnStretch(2, 1);
        c->addLayout(ButtonRow(TabSheet2, "時刻設定", &Button1, &Button2), 4, 0, 1, 3);
        PageControl1->addTab(TabSheet2, "時刻設定");
        PageControl1->setCurrentIndex(0);

        for (QPushButton* b : {ButtonOK, ButtonCancel, Button1, Button2}) b->setAutoDefault(false);
        connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
        connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
        connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
        connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
        SetGSettings(GSensorSettings());
    } catch (const std::exception& e) {
        LogError(std::string("TTimeSet::TTimeSet ERROR:") + e.what());
    }
}

TTimeSet::~TTimeSet() {
    if (TimeSet == this) TimeSet = nullptr;
}

GSensorSettings TTimeSet::GSettings() const {
    GSensorSettings s;
    s.overwriteAllowed = RadioButtonEYes->isChecked();
    s.slider = TrackBarGSet->value();
    s.eventsEnabled = RadioButtonGYes->isChecked();
    return s;
}

void TTimeSet::SetGSettings(const GSensorSettings& s) {
    (s.overwriteAllowed ? RadioButtonEYes : RadioButtonENo)->setChecked(true);
    TrackBarGSet->setValue(std::clamp(s.slider, 0, 4));
    (s.eventsEnabled ? RadioButtonGYes : RadioButtonGNo)->setChecked(true);
}

void TTimeSet::showEvent(QShowEvent* e) {
    try {
        const QDateTime now = Now()();
        DateTimePicker1->setDate(now.date());
        DateTimePicker2->setTime(QTime(now.time().hour(), now.time().minute()));
        const SetupIniRead read = ReadSetupIni(Viewer().cardRoot, GSettings());
        if (!read.found) {
            SetGSettings(GSensorSettings());
            if (read.refused.isEmpty()) {
                LogAlert("設定ファイルが見つかりません。", LOG_WARNING);
            } else {
                // A setup.ini that is a link, no regular file or far too large is there but is no
                // settings file the viewer reads: the user is told so, the log says why.
                LogError("TTimeSet::FormShow ERROR:" + read.refused.toStdString());
                ShowMsg(kMsgSetupIniRefused);
            }
        } else {
            SetGSettings(read.values);
            if (!read.problems.isEmpty())
                LogError("TTimeSet::FormShow ERROR:setup.ini holds values the recorder does not take: " +
                         read.problems.join(", ").toStdString());
        }
    } catch (const std::exception& ex) {
        LogError(std::string("TTimeSet::FormShow ERROR:") + ex.what());
    }
    CentreOn(this, parentWidget());
    TModelessForm::showEvent(e);
}

void TTimeSet::ButtonOKClick() {
    QString error;
    const CardStatus written = WriteSetupIni(Viewer().cardRoot, GSettings(), &error);
    if (written != CardStatus::Ok) {
        LogError("TTimeSet::ButtonOKClick ERROR:" + error.toStdString());
        ShowMsg(written == CardStatus::Refused ? kMsgSetupIniRefused : kMsgSetupIniNotWritten);
        return;  // the dialog stays open
    }
    hide();
}

void TTimeSet::Button1Click() {
    QString error;
    if (!WriteTimeset(Viewer().cardRoot, DateTimePicker1->date(), DateTimePicker2->time(), &error)) {
        LogError("TTimeSet::Button1Click ERROR:" + error.toStdString());
        ShowMsg(kMsgTimesetNotWritten);
        return;
    }
    hide();
}

void TTimeSet::ButtonCancelClick() { hide(); }
void TTimeSet::Button2Click() { hide(); }
void TTimeSet::reject() { hide(); }
