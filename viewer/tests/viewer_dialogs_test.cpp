// The small dialogs (numbered messages, password, password change, progress), the device
// settings with the files they leave on the card, the decoder check and the self-restart.
// Pictures of every dialog, checked for texts shown whole (kept in MARVANE_DIALOG_SHOTS when set).
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include "decoder_setup.h"
#include "device_settings.h"
#include "forms.h"
#include "log_module.h"
#include "main_form.h"
#include "picture_layout.h"
#include "play_control.h"
#include "startup.h"
#include "ui_seams.h"
#include "view_password.h"
#include "view_settings.h"
#include "viewer_common.h"
#include "viewer_test_support.h"

namespace {

// Writes the bytes to the file, creating it or truncating an existing one so no tail of a longer
// earlier file survives. A failed open records a fatal failure and returns from this helper only;
// the calling test goes on.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path;
    f.write(bytes);
}

// Messages shown by number, and alerts (message boxes of the log) by text.
struct Sinks {
    // Codes passed to the message hook, in order. Tests compare the whole vector, so order and
    // repeats both count.
    std::vector<int> shown;
    // Texts passed to the log module's message box hook, also in the order they came.
    std::vector<std::string> alerts;
    // Installs both hooks for the object's lifetime. The lambdas capture this, so no hook may be
    // called after the Sinks is gone.
    Sinks() {
        MessageResponder() = [this](int code, const QString&) {
            shown.push_back(code);
            // Answers as the first button would, so two-button questions go on as if confirmed.
            return 1;
        };
        TMyLogModule::MessageBox() = [this](const std::string& text, int) { alerts.push_back(text); };
    }
    ~Sinks() {
        // Clearing both hooks means no later test calls into a destroyed Sinks.
        MessageResponder() = nullptr;
        TMyLogModule::MessageBox() = nullptr;
    }
};

// The exact bytes expected on the card for overwrite allowed, slider 3 and events enabled. The
// tables below map slider s to threshold 9 − s, so slider 3 is written as 6.
const QByteArray kViewerSetupIni = "[Monitor]\r\nPROTECT_EVFILE=1\r\nGSS_THRESHOLD=6\r\nGSS_EVENT_ENABLE=1\r\n";

}  // namespace

// ---- numbered messages --------------------------------------------------------------------

TEST(MessageDialog, EveryNumberHasItsTextAndButtons) {
    Sinks sinks;
    TSDDlg dialog;
    // Each code with the text its message must start with and the two button captions; an empty
    // second caption means a one-button message. Code 10 carries the file name passed to ShowMsg,
    // and codes without their own text, such as 1 and 99, show a B_no text with OK.
    const struct {
        int code;
        QString text, first, second;
    } cases[] = {
        {1, "B_no = 1", "OK", ""},
        {2, "静止画を保存しました。", "確認", ""},
        {9, "ファイルのコピーが失敗しました。指定パスが読取専用か、\nディスクが一杯かを確かめください！", "確認", ""},
        {10, "既存ファイル(FILE00012.ASF)があります。\n上書きしますか。", "実行", "キャンセル"},
        {12, "選択したファイルを削除しますか。", "はい", "いいえ"},
        {13, "パスワードが違います。", "確認", ""},
        {16, "既存パスワードが違います。", "確認", ""},
        {22, "ファイルを再生できません。", "確認", ""},
        {23, "      終了しますか。     ", "はい", "キャンセル"},
        {kMsgSetupIniNotWritten, "設定ファイル(setup.ini)の書き込みに失敗しました。", "確認", ""},
        {kMsgTimesetNotWritten, "時刻設定ファイル(TIMESET.ini)の書き込みに失敗しました。", "確認", ""},
        {kMsgPasswordNotSaved, "パスワードを保存できませんでした。", "確認", ""},
        {kMsgViewNotWritten, "ビューワの設定ファイル(view)の書き込みに失敗しました。", "確認", ""},
        {kMsgViewTooLarge, "ビューワの設定ファイル(view)が大きすぎるため読み込めません。", "確認", ""},
        {kMsgViewUnreadable, "ビューワの設定ファイル(view)を読み込めません。", "確認", ""},
        {kMsgViewDamaged, "ビューワの設定ファイル(view)のパスワードが壊れています。", "確認", ""},
        {kMsgPasswordTooLong, "パスワードは8文字以内で入力してください。", "確認", ""},
        {24, "時刻を正しく入力してください。", "確認", ""},
        {99, "B_no = 99", "OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // What the dialog holds while the message shows.
        QString text, first, second;
        // The defaults fail the checks if the hook never runs: firstShown starts false and
        // stopShown starts true.
        bool firstShown = false, secondShown = false, stopShown = true;
        int width = 0, labelWidth = 0, group = 0;
        // Runs while the message is on screen, so it samples the dialog then. It answers 1 for
        // one-button messages and 2 (the second button) otherwise, and ShowMsg must return that
        // same answer.
        MessageResponder() = [&](int, const QString&) {
            text = dialog.Line2Label->text();
            first = dialog.OKSDLabel->text();
            second = dialog.NGLabel->text();
            firstShown = dialog.OKSDLabel->isVisibleTo(&dialog);
            secondShown = dialog.NGLabel->isVisibleTo(&dialog);
            stopShown = dialog.StopSDLabel->isVisibleTo(&dialog);
            width = dialog.width();
            labelWidth = dialog.Line2Label->width();
            // Width of the button group: the first button alone, or both buttons plus a 30-pixel
            // gap. For example, two buttons 80 wide give 190.
            group = dialog.OKSDLabel->width() + (secondShown ? 30 + dialog.NGLabel->width() : 0);
            return c.second.isEmpty() ? 1 : 2;
        };
        EXPECT_EQ(dialog.ShowMsg(c.code, "FILE00012.ASF"), c.second.isEmpty() ? 1 : 2);
        EXPECT_TRUE(text.startsWith(c.text)) << text;
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_TRUE(firstShown);
        EXPECT_EQ(secondShown, !c.second.isEmpty());
        EXPECT_FALSE(stopShown);
        // The message plus 60 wide (the buttons' group plus 60 when that is wider), the group
        // centred.
        EXPECT_EQ(width, std::max(labelWidth + 60, group + 60));
        // Worked example: a 200-pixel message with that 190 group gives max(260, 250) = 260, and
        // the first button sits at (260 − 190) / 2 = 35.
        EXPECT_EQ(dialog.OKSDLabel->x(), (width - group) / 2);
        // Afterwards the dialog is reset.
        EXPECT_TRUE(dialog.Line2Label->text().isEmpty());
        EXPECT_FALSE(dialog.OKSDLabel->isVisibleTo(&dialog));
        // Not busy means the next ShowMsg runs normally instead of being answered at once.
        EXPECT_FALSE(dialog.Busy());
    }
}

TEST(MessageDialog, ASecondRequestWhileShowingGetsTwoAndLeavesTheFirstAlone) {
    // With the hook cleared, ShowMsg runs the dialog itself, so the answers below come from
    // zero-delay timers that fire once its loop is running.
    MessageResponder() = nullptr;
    TSDDlg dialog;
    int second = 0;
    QString textDuringSecond;
    // Fires inside the first ShowMsg(12). The nested request is answered 2 at once and must not
    // change the text or buttons of the message already showing. Clicking the first button then
    // ends the outer call with 1.
    QTimer::singleShot(0, [&] {
        second = dialog.ShowMsg(13);
        textDuringSecond = dialog.Line2Label->text();
        EXPECT_EQ(dialog.OKSDLabel->text(), "はい");
        dialog.OKSDLabel->click();
    });
    EXPECT_EQ(dialog.ShowMsg(12), 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(textDuringSecond, "選択したファイルを削除しますか。");

    // The second button answers 2, Esc as well.
    QTimer::singleShot(0, [&] { dialog.NGLabel->click(); });
    EXPECT_EQ(dialog.ShowMsg(23), 2);
    QTimer::singleShot(0, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
    EXPECT_EQ(dialog.ShowMsg(12), 2);
    // After three ended dialogs, none is left marked busy.
    EXPECT_FALSE(dialog.Busy());
}

// ---- password change ----------------------------------------------------------------------

TEST(PasswordChange, TableOfAnswers) {
    // One row per attempt: the password stored before, the three fields typed, whether the view
    // file can be written, the codes expected, whether the new password is kept, and whether the
    // form closes.
    struct Case {
        const char* name;
        const char* current;  // "" no password
        const char* old;
        const char* fresh;
        const char* conf;
        bool saveWorks;  // false: the view file cannot be written
        std::vector<int> shown;
        bool saved;
        bool hidden;
    };
    const Case cases[] = {
        {"change", "1234", "1234", "abcd", "abcd", true, {15}, true, true},
        {"wrong old", "1234", "1235", "abcd", "abcd", true, {16}, false, false},
        {"old in another case", "abCD", "ABCD", "x", "x", true, {16}, false, false},
        {"mismatch", "1234", "1234", "abcd", "abce", true, {14}, false, false},
        {"eight characters", "1234", "1234", "abcdefgh", "abcdefgh", true, {15}, true, true},
        {"nine characters", "1234", "1234", "abcdefghi", "abcdefghi", true, {kMsgPasswordTooLong}, false, false},
        {"empty new removes the password", "1234", "1234", "", "", true, {15}, true, true},
        {"no password: the old field empty", "", "", "77", "77", true, {15}, true, true},
        {"no password: anything else is wrong", "", "1234", "77", "77", true, {16}, false, false},
        {"not saved", "1234", "1234", "abcd", "abcd", false, {kMsgPasswordNotSaved}, false, false},
    };
    Sinks sinks;
    vt::Card card;
    SetViewerFolder(card.viewer);
    const QString view = card.viewer + "/Icon/view";
    TSDDlg dialog;
    TPWChange form;
    // The same form and dialog serve every row. Each row therefore rebuilds the view file and
    // hides the form at its end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sinks.shown.clear();
        // Removes the view path whether it is a file or the folder left by the not-saved row, so
        // Change can write it afresh.
        QDir(view).removeRecursively();
        std::string error;
        // Sets the row's starting password through the same store the form uses. An empty plain
        // text stands for no password.
        ASSERT_TRUE(ViewerPassword().Change(card.viewer, StoredPassword::FromPlain(c.current), &error)) << error;
        // Kept to prove that a refused change leaves the file byte for byte as it was.
        const QByteArray before = vt::ReadBytes(view);
        if (!c.saveWorks) {
            // A folder in the file's place, which even root cannot write.
            QFile::remove(view);
            ASSERT_TRUE(QDir().mkpath(view));
        }
        // Each show must open with all three fields empty, even after a row that typed into them.
        form.show();
        EXPECT_TRUE(form.EditOld->text().isEmpty() && form.EditNew->text().isEmpty() && form.EditConf->text().isEmpty());
        form.EditOld->setText(c.old);
        form.EditNew->setText(c.fresh);
        form.EditConf->setText(c.conf);
        QTest::keyClick(form.EditConf, Qt::Key_Return);  // Enter in any field is OK
        EXPECT_EQ(sinks.shown, c.shown);
        // The password in force and the view file's: the new one when it was saved, else the old.
        const std::string expected = c.saved ? c.fresh : c.current;
        // Read back from the card with the loaded security settings, apart from the in-memory
        // password, so both places are checked.
        const StoredPassword onCard = ReadViewPassword(card.viewer, LoadSecuritySettings());
        EXPECT_EQ(ViewerPassword().IsSet(), expected != "");
        // When the view path is a folder nothing can be read from it, so only the in-memory
        // password is compared.
        if (c.saveWorks) {
            EXPECT_EQ(onCard.IsSet(), expected != "");
        }
        if (expected != "") {
            EXPECT_TRUE(ViewerPassword().Verify(expected));
            if (c.saveWorks) {
                EXPECT_TRUE(onCard.Verify(expected));
            }
        }
        if (!c.saved && c.saveWorks) {
            EXPECT_EQ(vt::ReadBytes(view), before) << "the view file is left as it was";
        }
        EXPECT_EQ(form.isVisible(), !c.hidden);
        // A mismatch or an overlong new password empties the confirmation field, so it must be
        // typed again.
        if (c.shown == std::vector<int>{14} || c.shown == std::vector<int>{kMsgPasswordTooLong}) {
            EXPECT_TRUE(form.EditConf->text().isEmpty());
        }
        form.hide();
    }
}

// Every password field takes what is typed whole; a new password longer than eight characters
// is refused with its message, never kept cut short (the same typed at the next start would be
// refused), and the password in force stays.
TEST(PasswordChange, ANewPasswordLongerThanEightCharactersIsRefusedNotCut) {
    Sinks sinks;
    vt::Card card;
    SetViewerFolder(card.viewer);
    TSDDlg dialog;
    TPWChange form;
    std::string error;
    ASSERT_TRUE(ViewerPassword().Change(card.viewer, StoredPassword::FromPlain("1234"), &error)) << error;
    const QByteArray before = vt::ReadBytes(card.viewer + "/Icon/view");
    form.show();
    // Typed key by key rather than set, so any input limit on the fields would show here.
    QTest::keyClicks(form.EditOld, "1234");
    QTest::keyClicks(form.EditNew, "123456789");
    QTest::keyClicks(form.EditConf, "123456789");
    // All nine characters stay in both fields. The limit is applied on OK, not while typing.
    EXPECT_EQ(form.EditNew->text(), "123456789");
    EXPECT_EQ(form.EditConf->text(), "123456789");
    QTest::keyClick(form.EditConf, Qt::Key_Return);
    EXPECT_EQ(sinks.shown, std::vector<int>({kMsgPasswordTooLong}));
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(ViewerPassword().Verify("1234"));
    EXPECT_FALSE(ViewerPassword().Verify("12345678"));
    EXPECT_EQ(vt::ReadBytes(card.viewer + "/Icon/view"), before);
    TPassWordInput login;
    // The login field must also take nine, so no password is silently cut at login.
    QTest::keyClicks(login.Edit1, "123456789");
    EXPECT_EQ(login.Edit1->text(), "123456789") << "the password form's field takes as many";

    // Eight are taken.
    sinks.shown.clear();
    // EditOld still holds 1234, because the refused attempt left the form open with it.
    form.EditConf->setText("12345678");
    form.EditNew->setText("12345678");
    form.ButtonOKClick();
    EXPECT_EQ(sinks.shown, std::vector<int>({15}));
    const StoredPassword onCard = ReadViewPassword(card.viewer, LoadSecuritySettings());
    EXPECT_TRUE(onCard.Verify("12345678"));
    EXPECT_FALSE(onCard.Verify("1234"));
    // The file holds the p_m= entry but never the password's plain text.
    EXPECT_TRUE(vt::ReadBytes(card.viewer + "/Icon/view").contains("p_m="));
    EXPECT_FALSE(vt::ReadBytes(card.viewer + "/Icon/view").contains("12345678"));

    // An empty new password removes it.
    sinks.shown.clear();
    form.show();
    // New and confirmation fields are empty after the form shows again, so this OK sets an empty
    // password, which removes it.
    form.EditOld->setText("12345678");
    form.ButtonOKClick();
    EXPECT_EQ(sinks.shown, std::vector<int>({15}));
    EXPECT_FALSE(ReadViewPassword(card.viewer, LoadSecuritySettings()).IsSet());

    // The view file cannot be written (a folder in its place, which even root cannot write):
    // the message says so and the password in force is unchanged.
    QFile::remove(card.viewer + "/Icon/view");
    ASSERT_TRUE(QDir().mkpath(card.viewer + "/Icon/view"));
    sinks.shown.clear();
    // EditOld is left empty: with no password in force, the old field must be empty to pass.
    form.show();
    form.EditNew->setText("5555");
    form.EditConf->setText("5555");
    form.ButtonOKClick();
    EXPECT_EQ(sinks.shown, std::vector<int>({kMsgPasswordNotSaved}));
    // Still no password in memory, since a failed save is not applied.
    EXPECT_FALSE(ViewerPassword().IsSet());
    EXPECT_TRUE(form.isVisible());
    form.hide();
}

TEST(ViewFile, AFailedSaveOfTheMainWindowIsShown) {
    vt::Card card;
    vt::Viewer viewer(card.viewer);
    // Startup may already have shown messages; only those from the saves below count.
    viewer.shown.clear();
    MainForm->SaveSettings();
    EXPECT_EQ(viewer.shown, std::vector<int>());
    QFile::remove(card.viewer + "/Icon/view");
    // A folder in the view file's place makes the next save fail with its numbered message.
    ASSERT_TRUE(QDir().mkpath(card.viewer + "/Icon/view"));
    MainForm->SaveSettings();
    EXPECT_EQ(viewer.shown, std::vector<int>({kMsgViewNotWritten}));
}

// The still's save dialog carries its title.
TEST(StillDialog, TheSaveDialogIsTitled) {
    // Qt's own dialog widgets instead of the platform's, so the poll can reach the dialog through
    // activeModalWidget.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    QString title;
    QTimer poll;
    // Every 10 ms, looks for a modal file dialog, keeps its title and cancels it, which makes the
    // chooser return an empty path.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            title = d->windowTitle();
            d->reject();
        }
    });
    poll.start(10);
    EXPECT_TRUE(StillFileChooser()("250131100000_FILE00001.jpg").isEmpty()) << "cancelled";
    EXPECT_EQ(title.toStdString(), "静止画ファイル保存");
}

// The print dialog's file for printing to a file: the job's name as a PDF in the user's
// documents folder, not in the folder the viewer was started in; after a print to a file, in
// that file's folder.
TEST(PrintDialog, ItsFileIsInTheDocumentsFolderThenInTheFolderLastPrintedInto) {
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    // The Documents and started folders are made under home.dir, which the expected paths treat as
    // the user's home.
    const vt::HomeScope home;
    ASSERT_TRUE(QDir().mkpath(home.dir.filePath("Documents")));
    ASSERT_TRUE(QDir().mkpath(home.dir.filePath("started")));
    QTemporaryDir other;
    // The current folder is saved and then moved to started, so a dialog offering the current
    // folder fails the first check.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(home.dir.filePath("started")));
    QStringList offered;
    QString printTo;  // empty: the dialog is cancelled
    QTimer poll;
    // Each poll that finds the print dialog records the file name it offers. It cancels when
    // printTo is empty; otherwise it picks the last printer entry, types printTo and accepts.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        auto* file = d->findChild<QLineEdit*>("filename");
        offered << (file ? file->text() : QString("(no file field)"));
        if (printTo.isEmpty() || !file) {
            d->reject();
            return;
        }
        // Printing to a file, whatever printers the system has.
        if (auto* printers = d->findChild<QComboBox*>("printers"))
            printers->setCurrentIndex(printers->count() - 1);
        file->setText(printTo);
        d->accept();
    });
    poll.start(10);
    // Each call builds a fresh printer named after a still, so the offered PDF keeps that name
    // with the .pdf ending.
    auto print = [] {
        QPrinter printer(QPrinter::HighResolution);
        printer.setDocName("250131100000_FILE00001.jpg");
        return PrintDialogRunner()(printer);
    };
    // Three runs: cancelled, printed to mine.pdf in the other folder, cancelled. The offers
    // expected are Documents twice, then the folder of mine.pdf.
    EXPECT_FALSE(print()) << "cancelled";
    printTo = other.filePath("mine.pdf");
    EXPECT_TRUE(print());
    printTo.clear();
    EXPECT_FALSE(print());
    // Restored before the check, so later tests run in the original folder.
    QDir::setCurrent(before);
    EXPECT_EQ(offered, QStringList({home.dir.filePath("Documents/250131100000_FILE00001.pdf"),
                                    home.dir.filePath("Documents/250131100000_FILE00001.pdf"),
                                    other.filePath("250131100000_FILE00001.pdf")}));
}

TEST(PasswordForm, EscapeIsCancel) {
    // The terminate flag is cleared before and after, so this test neither sees nor leaves a
    // request from elsewhere.
    ResetTerminateForTest();
    TPassWordInput form;
    int cancelled = 0;
    QObject::connect(&form, &TPassWordInput::PasswordCancelled, [&] { ++cancelled; });
    form.show();
    // Escape in the field must emit PasswordCancelled once and also ask the viewer to end.
    QTest::keyClick(form.Edit1, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(TerminateRequested());
    ResetTerminateForTest();
}

// ---- progress -----------------------------------------------------------------------------

TEST(ProgressWindow, LabelsAndStopRequest) {
    TProgForm form;
    // Start(true) shows the stop button, with an empty label until a title and progress are set.
    form.Start(true);
    EXPECT_TRUE(form.BtnStop->isVisible());
    EXPECT_TRUE(form.LabelText().isEmpty());
    form.SetTitle("コピー中....");
    form.SetProgress(3, 10, 1);
    // With step 1 the label is the title, two spaces and [done/total]. The bar's maximum follows
    // the total and its value the count.
    EXPECT_EQ(form.LabelText(), "コピー中....  [3/10]");
    EXPECT_EQ(form.ProgressBar1->maximum(), 10);
    EXPECT_EQ(form.ProgressBar1->value(), 3);
    form.BtnStop->click();
    EXPECT_TRUE(form.StopRequested());
    // Starting again clears the stop request and the bar, and Start(false) hides the stop button.
    form.Start(false);
    EXPECT_FALSE(form.StopRequested());
    EXPECT_FALSE(form.BtnStop->isVisible());
    EXPECT_EQ(form.ProgressBar1->value(), 0);
    form.SetTitle("読込み中....");
    // Called for every count up to 120 against a total of 5000, with third argument 3. The label
    // then shows only the count after an ideographic space, not the total.
    for (int i = 1; i <= 120; ++i) form.SetProgress(i, 5000, 3);
    EXPECT_EQ(form.LabelText(), QString::fromUtf8("読込み中....\u3000[120件]"));
    form.hide();
}

// ---- device settings ----------------------------------------------------------------------

class DeviceSettings : public ::testing::Test {
protected:
    // Each test gets its viewer folder on the card and a fixed clock of 2025-01-31 23:59:41, so
    // the pickers' starting values can be checked exactly.
    void SetUp() override {
        SetViewerFolder(card.viewer);
        TTimeSet::Now() = [] { return QDateTime(QDate(2025, 1, 31), QTime(23, 59, 41)); };
    }
    // Puts the real clock back for later tests.
    void TearDown() override { TTimeSet::Now() = [] { return QDateTime::currentDateTime(); }; }
    QString Root(const QString& name) const { return card.root + "/" + name; }
    // Declared before sinks and dialog, so the card is made first and destroyed last.
    vt::Card card;
    Sinks sinks;
    TSDDlg dialog;
};

TEST_F(DeviceSettings, WritesTheViewersSetupIniAndReadsItBack) {
    TTimeSet form;
    // Shown with no setup.ini: one log alert, default settings, the first tab, and the pickers at
    // the fixed time with the seconds dropped.
    form.show();
    // No file yet: one warning, the defaults.
    EXPECT_EQ(sinks.alerts, std::vector<std::string>({"設定ファイルが見つかりません。"}));
    EXPECT_EQ(form.GSettings(), GSensorSettings());
    EXPECT_EQ(form.PageControl1->currentIndex(), 0);
    EXPECT_EQ(form.PageControl1->tabText(0), "G感度調整");
    EXPECT_EQ(form.DateTimePicker1->date(), QDate(2025, 1, 31));
    EXPECT_EQ(form.DateTimePicker2->time(), QTime(23, 59));

    // Slider 3 with both yes buttons must give exactly kViewerSetupIni, and OK closes the dialog
    // after writing.
    form.TrackBarGSet->setValue(3);
    form.RadioButtonEYes->setChecked(true);
    form.RadioButtonGYes->setChecked(true);
    form.ButtonOK->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(vt::ReadBytes(Root("setup.ini")), kViewerSetupIni);

    // Read back with other values in the controls.
    form.SetGSettings({false, 0, false});
    form.show();
    EXPECT_EQ(form.GSettings(), (GSensorSettings{true, 3, true}));
    // The file now exists, so no second alert is raised.
    EXPECT_EQ(sinks.alerts.size(), 1u);
    form.ButtonCancel->click();
    EXPECT_FALSE(form.isVisible());
    // Neither OK nor Cancel showed a numbered message.
    EXPECT_EQ(sinks.shown, std::vector<int>());
}

TEST_F(DeviceSettings, TheClockFileIsEighteenBytes) {
    TTimeSet form;
    form.show();
    // The second tab holds the clock pickers; Button1 writes TIMESET.ini and closes the dialog.
    form.PageControl1->setCurrentIndex(1);
    form.DateTimePicker1->setDate(QDate(2025, 1, 31));
    form.DateTimePicker2->setTime(QTime(23, 59));
    form.Button1->click();
    EXPECT_FALSE(form.isVisible());
    // Date and time as yyyy/MM/dd hh:mm plus CRLF: 10 + 1 + 5 + 2 = 18 bytes.
    EXPECT_EQ(vt::ReadBytes(Root("TIMESET.ini")), QByteArray("2025/01/31 23:59\r\n"));
    EXPECT_EQ(vt::ReadBytes(Root("TIMESET.ini")).size(), 18);

    // Over an older, longer file: nothing of it is left.
    WriteAll(Root("TIMESET.ini"), QByteArray(40, 'x'));
    // Written over a 40-byte file, the new 18 bytes must be all that remains, so the write
    // truncates.
    form.show();
    form.DateTimePicker1->setDate(QDate(2001, 2, 3));
    form.DateTimePicker2->setTime(QTime(4, 5));
    form.Button1->click();
    EXPECT_EQ(vt::ReadBytes(Root("TIMESET.ini")), QByteArray("2001/02/03 04:05\r\n"));
    // The picker keeps to the recorder's years.
    form.DateTimePicker1->setDate(QDate(2040, 1, 1));
    EXPECT_LE(form.DateTimePicker1->date().year(), 2037);
    form.hide();
}

TEST_F(DeviceSettings, FailedWritesAreShownAndTheDialogStays) {
    // A folder in place of setup.ini is there but is no settings file: told so when the dialog
    // shows and on OK, not as a missing file or a card that takes no writes, and left alone. A
    // folder in place of TIMESET.ini: not even root can write it.
    ASSERT_TRUE(QDir().mkpath(Root("setup.ini")));
    ASSERT_TRUE(QDir().mkpath(Root("TIMESET.ini")));
    TTimeSet form;
    form.show();
    EXPECT_EQ(sinks.alerts, std::vector<std::string>());
    form.ButtonOKClick();
    EXPECT_TRUE(form.isVisible());
    form.Button1Click();
    EXPECT_TRUE(form.isVisible());
    // Order counts: setup.ini is refused twice (once on show, once on OK), then the clock write
    // fails. The dialog stays open after each failure.
    EXPECT_EQ(sinks.shown, std::vector<int>({kMsgSetupIniRefused, kMsgSetupIniRefused, kMsgTimesetNotWritten}));
    EXPECT_TRUE(QFileInfo(Root("setup.ini")).isDir());
    form.hide();

    // A card root that is a file (on the card: no folder where one is needed).
    QString error;
    // A path under folders that do not exist counts as Missing. A root that is a plain file counts
    // as Refused and fills the error text, and the clock write there fails too.
    EXPECT_EQ(WriteSetupIni(card.data + "/00/nothing/below", GSensorSettings(), &error), CardStatus::Missing);
    WriteAll(card.root + "/plain", "x");
    EXPECT_EQ(WriteSetupIni(card.root + "/plain", GSensorSettings(), &error), CardStatus::Refused);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(WriteTimeset(card.root + "/plain", QDate(2025, 1, 31), QTime(23, 59), &error));

    // The card gone: its setup.ini is missing, and the write fails.
    sinks.shown.clear();
    // The whole root removed stands for a removed card: the show alerts a missing file, and OK
    // fails with the not-written message rather than refused.
    ASSERT_TRUE(QDir(card.root).removeRecursively());
    form.show();
    EXPECT_EQ(sinks.alerts, std::vector<std::string>({"設定ファイルが見つかりません。"}));
    form.ButtonOKClick();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(sinks.shown, std::vector<int>({kMsgSetupIniNotWritten}));
    form.hide();
}

TEST_F(DeviceSettings, AnUpperCaseSettingsFileIsReadAndReplacedByTheRecordersName) {
    // Upper-case name, another key, and threshold 8, which reads as slider 1.
    WriteAll(Root("SETUP.INI"), "[Monitor]\r\nREC_DURATION=60\r\nGSS_THRESHOLD=8\r\n");
    TTimeSet form;
    form.show();
    // Found under its upper-case name, so no missing-file alert is raised.
    EXPECT_TRUE(sinks.alerts.empty());
    EXPECT_EQ(form.GSettings().slider, 1);
    form.ButtonOKClick();
    // After OK only the lower-case name remains. The other keys keep their place, and the absent
    // keys are appended after them.
    const QStringList entries = QDir(card.root).entryList(QDir::Files);
    EXPECT_TRUE(entries.contains("setup.ini"));
    EXPECT_FALSE(entries.contains("SETUP.INI")) << entries.join(",").toStdString();
    EXPECT_EQ(vt::ReadBytes(Root("setup.ini")),
              QByteArray("[Monitor]\r\nREC_DURATION=60\r\nGSS_THRESHOLD=8\r\nPROTECT_EVFILE=1\r\nGSS_EVENT_ENABLE=1\r\n"));
}

TEST(SetupIniByKey, ReadTable) {
    // The controls' values passed in. The refused-values row expects them back whole.
    const GSensorSettings current{false, 4, false};
    // Each row gives the file text, the settings expected and the count of problems reported.
    // Slider = 9 − threshold clamped to 0..4: 6 gives 3, 8 gives 1, 12 gives 0, 1 gives 4. Absent
    // keys take true, 2, true rather than the controls' values. Section and key names match in any
    // case with blanks trimmed. Lines outside Monitor and after a semicolon are ignored, and the
    // first match counts.
    const struct {
        const char* name;
        QByteArray text;
        GSensorSettings want;
        int problems;
    } cases[] = {
        {"the viewer's file", kViewerSetupIni, {true, 3, true}, 0},
        {"other keys first", "[Monitor]\r\nVIDEO_BITRATE=1024\r\nREC_DURATION=60\r\nPROTECT_EVFILE=0\r\n"
                             "GSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=0\r\n", {false, 0, false}, 0},
        {"another order, LF, blanks, lower case", "[monitor]\n gss_event_enable = 0 \nGss_Threshold=5\n"
                                                  "protect_evfile=1\n", {true, 4, false}, 0},
        {"short lines and a missing key", "[Monitor]\nA=\nGSS_THRESHOLD=7", {true, 2, true}, 0},
        {"threshold 12 is less sensitive than the lowest step", "[Monitor]\nGSS_THRESHOLD=12\n", {true, 0, true}, 0},
        {"threshold 1 is more sensitive than the highest step", "[Monitor]\nGSS_THRESHOLD=1\n", {true, 4, true}, 0},
        {"comment and another section", "[Other]\nGSS_THRESHOLD=5\n[Monitor]\n;GSS_THRESHOLD=5\nGSS_THRESHOLD=8\n"
                                        "[Next]\nPROTECT_EVFILE=0\n", {true, 1, true}, 0},
        {"first match wins", "[Monitor]\nGSS_THRESHOLD=6\nGSS_THRESHOLD=9\n", {true, 3, true}, 0},
        {"values the recorder refuses keep the controls",
         "[Monitor]\nPROTECT_EVFILE=yes\nGSS_THRESHOLD=x7\nGSS_EVENT_ENABLE=2\n", current, 3},
        {"no section", "PROTECT_EVFILE=0\n", {true, 2, true}, 0},
        {"empty", "", {true, 2, true}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SetupIniRead r = ParseSetupIni(c.text, current);
        EXPECT_EQ(r.values.overwriteAllowed, c.want.overwriteAllowed);
        EXPECT_EQ(r.values.slider, c.want.slider);
        EXPECT_EQ(r.values.eventsEnabled, c.want.eventsEnabled);
        EXPECT_EQ(r.problems.size(), c.problems);
    }
}

TEST(SetupIniByKey, UpdateKeepsEveryOtherLine) {
    const GSensorSettings v{false, 0, true};  // PROTECT_EVFILE=0, GSS_THRESHOLD=9, GSS_EVENT_ENABLE=1
    // Each row gives the file before and after writing v.
    const struct {
        const char* name;
        QByteArray before, after;
    } cases[] = {
        {"nothing: the viewer's four lines", "", "[Monitor]\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=1\r\n"},
        {"the viewer's file", kViewerSetupIni, "[Monitor]\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=1\r\n"},
        {"other keys and order kept",
         ";user settings\r\n[Monitor]\r\nVIDEO_BITRATE=1024\r\ngss_threshold = 6\r\nREC_DURATION=60\r\n"
         "GSS_EVENT_ENABLE=0\r\nPROTECT_EVFILE=1\r\n",
         ";user settings\r\n[Monitor]\r\nVIDEO_BITRATE=1024\r\nGSS_THRESHOLD=9\r\nREC_DURATION=60\r\n"
         "GSS_EVENT_ENABLE=1\r\nPROTECT_EVFILE=0\r\n"},
        {"missing keys go to the end of the section, LF kept",
         "[Monitor]\nREC_DURATION=60\n\n[Other]\nX=1\n",
         "[Monitor]\nREC_DURATION=60\nPROTECT_EVFILE=0\nGSS_THRESHOLD=9\nGSS_EVENT_ENABLE=1\n\n[Other]\nX=1\n"},
        {"last line without its end", "[Monitor]\r\nAUTO_REC=1",
         "[Monitor]\r\nAUTO_REC=1\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=1\r\n"},
        {"no Monitor section", "[Other]\r\nX=1\r\n",
         "[Other]\r\nX=1\r\n[Monitor]\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys are rewritten in place, in upper case with no blanks. Keys absent from Monitor go
        // at its end, before any blank line, in the viewer's order and with the file's own line
        // ending. A file with no Monitor section gets one at the end, and an empty file gets the
        // viewer's four lines.
        const QByteArray after = UpdateSetupIni(c.before, v);
        EXPECT_EQ(after, c.after);
        // Reading the result back must give v again, whatever the file held before.
        EXPECT_EQ(ParseSetupIni(after, GSensorSettings()).values, v);
    }
}

// ---- decoder check and restart ------------------------------------------------------------

TEST(DecoderCheck, TheLinkedFfmpegHasWhatTheRecordingsNeed) {
    // Prints whatever is reported missing, so a failure names the decoders.
    EXPECT_TRUE(MissingDecoders().isEmpty()) << MissingDecoders().join(", ").toStdString();
    EXPECT_TRUE(FFDShowRegister());
}

TEST(DecoderCheck, AMissingDecoderShows1001AndEndsTheViewer) {
    Sinks sinks;
    vt::Card card;
    // The probe is replaced so it reports one missing decoder.
    DecoderProbe() = [] { return QStringList{"G.726 decoder"}; };
    {
        // The viewer lives in an inner scope, so it is torn down before the probe and terminate
        // flag are reset. It must raise one alert carrying 1001 and request termination.
        vt::Viewer viewer(card.viewer);
        ASSERT_EQ(sinks.alerts.size(), 1u);
        EXPECT_NE(sinks.alerts[0].find("1001"), std::string::npos) << sinks.alerts[0];
        EXPECT_TRUE(TerminateRequested());
    }
    DecoderProbe() = nullptr;
    ResetTerminateForTest();
}

namespace {
// A layer whose test connection fails, as when the decoder cannot be used.
struct BrokenLayer : vt::FakeLayer {
    // Every connection test fails, which the restart test uses to make a start fail.
    bool TestConnect(const QString&) override { return false; }
};
}  // namespace

TEST(Restart, ThreeFailingStartsRestartTheFourthGivesUp) {
    QTemporaryDir dir;
    // The restart count lives in a settings file in a temporary folder.
    SetRestartSettingsFileForTest(dir.filePath("Marvane.conf"));
    std::vector<std::pair<QString, QStringList>> started;
    int ended = 0;
    // Records each start instead of running a process; returning true means it started.
    ViewerStarter() = [&](const QString& program, const QStringList& args) {
        started.push_back({program, args});
        return true;
    };
    // Counts how often the running viewer is told to end.
    ViewerTerminator() = [&] { ++ended; };
    Sinks sinks;
    vt::Card card;
    SetViewerFolder(card.viewer);
    // Kept so the real factory can be put back at the end.
    const auto saved = PlaybackLayerFactory();
    bool broken = true;
    // While broken is true every player gets BrokenLayer, so each start fails.
    PlaybackLayerFactory() = [&]() -> std::unique_ptr<PlaybackLayer> {
        if (broken) return std::make_unique<BrokenLayer>();
        return std::make_unique<vt::FakeLayer>();
    };
    // One start of the viewer, with the terminate flag reset first. Main form, message dialog and
    // player are built and then torn down, the player and dialog before the main form that parents
    // them.
    auto start = [&] {
        ResetTerminateForTest();
        auto* main = new TMainForm;
        new TSDDlg(main);
        auto* player = new TPlayControl(main->PanelVideo);
        delete player;
        delete SDDlg;
        delete main;
    };
    // Runs 1 to 3 must each restart once, raise the count to the run's number and raise no alert.
    // Run 4 gives up.
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE(run);
        start();
        if (run <= 3) {
            ASSERT_EQ(started.size(), size_t(run));
            EXPECT_EQ(GetRestartCount(), run);
            EXPECT_EQ(ended, run);
            EXPECT_TRUE(sinks.alerts.empty());
        }
    }
    // The fourth start shows the player's message and the counter is 0 again.
    EXPECT_EQ(started.size(), 3u);
    // Exactly one alert, raised by the fourth start.
    ASSERT_EQ(sinks.alerts.size(), 1u);
    EXPECT_NE(sinks.alerts[0].find("【ｴﾗｰ番号：1013】"), std::string::npos) << sinks.alerts[0];
    EXPECT_EQ(GetRestartCount(), 0);
    // Every restart starts this very program by its absolute path on the viewer folder.
    for (const auto& s : started) {
        EXPECT_TRUE(QFileInfo(s.first).isAbsolute()) << s.first;
        EXPECT_EQ(s.first, QCoreApplication::applicationFilePath());
        EXPECT_EQ(s.second, QStringList{card.viewer});
    }
    // A good start resets a count left by failing ones.
    SetRestartCount(2);
    broken = false;
    start();
    EXPECT_EQ(GetRestartCount(), 0);
    // The count is an integer in the settings and reads back as one; other text counts as 0.
    SetRestartCount(2);
    // Stored as an integer under restart_cnt and read back as 2. A text value reads as 0.
    EXPECT_EQ(QSettings(dir.filePath("Marvane.conf"), QSettings::IniFormat).value("restart_cnt").toInt(), 2);
    EXPECT_EQ(GetRestartCount(), 2);
    QSettings(dir.filePath("Marvane.conf"), QSettings::IniFormat).setValue("restart_cnt", "x");
    EXPECT_EQ(GetRestartCount(), 0);
    // A program that cannot be started: no restart, the counter back at 0.
    ViewerStarter() = [](const QString&, const QStringList&) { return false; };
    EXPECT_FALSE(RestartViewer());
    EXPECT_EQ(GetRestartCount(), 0);

    // Restores the factory, a starter that detaches a real process, the terminator, the settings
    // file and the terminate flag for later tests.
    PlaybackLayerFactory() = saved;
    ViewerStarter() = [](const QString& p, const QStringList& a) { return QProcess::startDetached(p, a); };
    ViewerTerminator() = nullptr;
    SetRestartSettingsFileForTest(QString());
    ResetTerminateForTest();
}

TEST(Restart, TheNewViewerWaitsForTheOldOnesLock) {
    QTemporaryDir dir;
    // Two QLockFile objects on one path play the old and the new viewer.
    const QString path = dir.filePath("MUX_Marvane.lock");
    QLockFile old(path);
    // tryLock(0) takes the lock without waiting.
    ASSERT_TRUE(old.tryLock(0));
    QLockFile fresh(path);
    int waits = 0;
    // The old viewer ends after three waits of the new one.
    EXPECT_TRUE(AcquireSingleInstance(fresh, 80, 100, [&](int ms) {
        EXPECT_EQ(ms, 100);
        if (++waits == 3) old.unlock();
    }));
    EXPECT_EQ(waits, 3);
    fresh.unlock();
    // A lock held for the whole 8 s: the new viewer gives up after its 80 waits.
    ASSERT_TRUE(old.tryLock(0));
    QLockFile late(path);
    waits = 0;
    EXPECT_FALSE(AcquireSingleInstance(late, 80, 100, [&](int) { ++waits; }));
    EXPECT_EQ(waits, 80);
}

// ---- pictures -----------------------------------------------------------------------------

// What a person would miss in the picture of `top`: a widget cut off by the window's edge, or a
// text that its label or button is too small to show whole. One line per fault.
QStringList CutShort(QWidget* top) {
    QStringList faults;
    // Walks every descendant, not only direct children, and counts a widget as visible relative to
    // top even when top is not on screen.
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(top)) continue;
        QString text;
        bool whole = true;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            text = l->text();
            // A wrapping label is whole when the height it needs at its current width fits its
            // height. Any other label needs its size hint in both directions.
            whole = l->wordWrap() ? l->heightForWidth(l->width()) <= l->height()
                                  : l->sizeHint().width() <= l->width() && l->sizeHint().height() <= l->height();
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            text = b->text();
            // Buttons are checked for width only.
            whole = b->sizeHint().width() <= b->width();
        } else {
            continue;
        }
        // Widgets with no text are skipped, so icons and empty labels never count as faults.
        if (text.isEmpty()) continue;
        // The widget's rectangle, mapped into top's coordinates, must lie inside top. For example,
        // a label at x 250 that is 80 wide, in a 300-wide window, ends at 330 and is reported.
        if (!top->rect().contains(QRect(w->mapTo(top, QPoint(0, 0)), w->size())))
            faults << "past the window's edge: " + text;
        if (!whole) faults << "cut short: " + text;
    }
    return faults;
}

// Every dialog as a person sees it: each picture is saved (in MARVANE_DIALOG_SHOTS when it is
// set) and shows every text whole inside the window.
TEST(DialogPictures, EveryDialogAsAPersonSeesIt) {
    QTemporaryDir shots;
    // Pictures go to MARVANE_DIALOG_SHOTS when it is set, else into a temporary folder removed at
    // the end.
    QString dir = qEnvironmentVariable("MARVANE_DIALOG_SHOTS");
    if (dir.isEmpty()) dir = shots.path();
    QDir().mkpath(dir);
    // Without a hook, ShowMsg runs the message dialog itself, which the pictures need. Log alerts
    // are swallowed so none blocks the run.
    MessageResponder() = nullptr;
    TMyLogModule::MessageBox() = [](const std::string&, int) {};
    vt::Card card;
    SetViewerFolder(card.viewer);
    // With setup.ini present, the settings dialog opens without a missing-file alert.
    WriteAll(card.root + "/setup.ini", kViewerSetupIni);
    // Lets pending layout and paint events run before a grab.
    auto settle = [] {
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    };
    auto picture = [&](QWidget* w, const QString& name) {
        SCOPED_TRACE(name.toStdString());
        settle();
        const QImage shot = w->grab().toImage();
        // The grab must give an image the size of the widget.
        EXPECT_EQ(shot.size(), w->size());
        EXPECT_TRUE(shot.save(QDir(dir).filePath(name + ".png")));
        const QStringList faults = CutShort(w);
        EXPECT_TRUE(faults.isEmpty()) << faults.join("; ").toStdString();
    };
    TSDDlg dialog;
    for (int code : {1, 9, 10, 12, 23, kMsgViewTooLarge, kMsgViewUnreadable, kMsgViewDamaged, kMsgPasswordTooLong, kMsgSetupIniRefused}) {
        // Fires once ShowMsg's loop runs, takes the picture and ends the message with OK. The code
        // is captured by value, so each picture is named for its own message.
        QTimer::singleShot(0, [&, code] {
            picture(&dialog, QString("sddlg-%1").arg(code));
            dialog.OKSDLabel->click();
        });
        dialog.ShowMsg(code, "FILE00012.ASF");
    }
    TPassWordInput password;
    password.show();
    QTest::keyClicks(password.Edit1, "1234");
    picture(&password, "password-input");
    password.hide();

    TPWChange change;
    change.show();
    QTest::keyClicks(change.EditOld, "1234");
    QTest::keyClicks(change.EditNew, "abcdefgh");
    picture(&change, "password-change");
    change.hide();

    TProgForm progress;
    // Both progress modes are pictured: copying with the stop button and done/total, then reading
    // with only a count.
    progress.Start(true);
    progress.SetTitle("コピー中....");
    progress.SetProgress(3, 10, 1);
    picture(&progress, "progress-copy");
    progress.Start(false);
    progress.SetTitle("読込み中....");
    progress.SetProgress(120, 5000, 3);
    picture(&progress, "progress-scan");
    progress.hide();

    TTimeSet settings;
    settings.show();
    // Each tab of the settings dialog is pictured in turn.
    picture(&settings, "device-settings-g");
    settings.PageControl1->setCurrentIndex(1);
    picture(&settings, "device-settings-clock");
    settings.hide();
    // Clears the swallowing hook for later tests.
    TMyLogModule::MessageBox() = nullptr;
}
