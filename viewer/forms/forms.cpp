#include "forms.h"

#include <QApplication>
#include <QDateEdit>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "log_module.h"
#include "ui_seams.h"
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
};

const MessageRow* FindRow(int code) {
    for (const MessageRow& r : kMessages)
        if (r.code == code) return &r;
    return nullptr;
}
}  // namespace

QString MessageText(int code, const QString& arg) {
    const MessageRow* row = FindRow(code);
    if (!row) return "B_no = " + QString::number(code);
    QString text = QString::fromUtf8(row->text);
    if (code == 10) text.replace("%s", arg);
    return text;
}

int ShowMsg(int code, const QString& arg) { return SDDlg ? SDDlg->ShowMsg(code, arg) : 2; }

// ---- TSDDlg -------------------------------------------------------------------------------

TSDDlg::TSDDlg(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    SDDlg = this;
    setWindowTitle("ダイアログ");
    setModal(true);
    Line2Label = new QLabel(this);
    OKSDLabel = new QPushButton(this);
    NGLabel = new QPushButton(this);
    StopSDLabel = new QPushButton(this);
    auto* v = new QVBoxLayout(this);
    v->addWidget(Line2Label);
    auto* h = new QHBoxLayout;
    h->setSpacing(30);
    h->addStretch();
    h->addWidget(OKSDLabel);
    h->addWidget(NGLabel);
    h->addWidget(StopSDLabel);
    h->addStretch();
    v->addLayout(h);
    connect(OKSDLabel, &QPushButton::clicked, this, [this] {
        result_ = 1;
        busy_ = false;
        accept();
    });
    connect(NGLabel, &QPushButton::clicked, this, [this] {
        result_ = 2;
        busy_ = false;
        reject();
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

int TSDDlg::ShowMsg(int code, const QString& arg) {
    try {
        ResetTexts();
        const MessageRow* row = FindRow(code);
        const QString text = MessageText(code, arg);
        Line2Label->setText(text);
        OKSDLabel->setText(row ? QString::fromUtf8(row->first) : QString("OK"));
        NGLabel->setText(row ? QString::fromUtf8(row->second) : QString());
        OKSDLabel->setVisible(!OKSDLabel->text().isEmpty());
        NGLabel->setVisible(!NGLabel->text().isEmpty());
        if (busy_) return 2;
        busy_ = true;
        int r;
        if (MessageResponder()) {
            r = MessageResponder()(code, text);
        } else {
            result_ = 2;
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
    connect(BtnStop, &QPushButton::clicked, this, [this] {
        stop_ = true;
        for (int i = 0; i < 3; ++i) ProcessMessages();
    });
    resize(360, 110);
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

// ---- TPassWordInput -----------------------------------------------------------------------

TPassWordInput::TPassWordInput(QWidget* parent) : QDialog(parent, Qt::WindowStaysOnTopHint) {
    PassWordInput = this;
    LogDebug("TPassWordInput::TPassWordInput() START");
    setWindowTitle("Marvane II");
    auto* v = new QVBoxLayout(this);
    v->addWidget(new QLabel("パスワードを入力してください", this));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("パスワード：", this));
    Edit1 = new QLineEdit(this);
    Edit1->setEchoMode(QLineEdit::Password);
    row->addWidget(Edit1);
    v->addLayout(row);
    auto* buttons = new QHBoxLayout;
    // Enter in the text presses OK, the default button, once: the text's own return signal is
    // not connected as well, which would check the password twice and show a wrong one twice.
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    auto* cancel = new QPushButton("キャンセル", this);
    cancel->setAutoDefault(false);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    v->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(cancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
}

TPassWordInput::~TPassWordInput() {
    LogDebug("TPassWordInput::~TPassWordInput() END");
    if (PassWordInput == this) PassWordInput = nullptr;
}

void TPassWordInput::ButtonOKClick() {
    try {
        if (!expected_.Verify(Edit1->text().toStdString())) {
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

// ---- forms whose work is done elsewhere -------------------------------------------------

TPWChange::TPWChange(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    PWChange = this;
    setWindowTitle("パスワード変更");
}
TPWChange::~TPWChange() {
    if (PWChange == this) PWChange = nullptr;
}

TTimeSet::TTimeSet(QWidget* parent) : QDialog(parent, Qt::Tool) { TimeSet = this; }
TTimeSet::~TTimeSet() {
    if (TimeSet == this) TimeSet = nullptr;
}
