// Start-up as a person meets it: the folder the viewer is started on, the password form, the
// forms made as the program makes them, the view file refused, Qt's own texts translated.
#include <QApplication>
#include <QChartView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWebEngineView>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "forms.h"
#include "list_control.h"
#include "main_form.h"
#include "play_control.h"
#include "recording_header.h"
#include "startup.h"
#include "ui_seams.h"
#include "view_password.h"
#include "view_settings.h"
#include "viewer_common.h"
#include "viewer_start.h"
#include "viewer_test_support.h"
#include "viewer_wait.h"

namespace {
// Answers every message with its first button and records its number in `shown`.
void RecordMessages(std::vector<int>* shown) {
    MessageResponder() = [shown](int code, const QString&) {
        shown->push_back(code);
        return 1;
    };
}
// The start's own making of the forms on `viewerFolder`, before any password is given.
bool CreateFormsOn(const QString& viewerFolder) {
    ResetTerminateForTest();
    SetViewerFolder(viewerFolder);
    Viewer().accessGranted = false;
    return CreateViewerForms();
}
}  // namespace

TEST(StartFolder, OnlyAViewerFolderOnACardIsTaken) {
    vt::Card card;
    QTemporaryDir plain;
    QDir().mkpath(plain.filePath("Viewer/Icon"));  // a viewer folder without its FFDShow folder
    const struct {
        const char* name;
        QString start;
        QString problemNames;  // empty: taken
    } cases[] = {
        {"the card's root", card.root, ""},
        {"the viewer folder", card.viewer, ""},
        {"a writable folder that is no viewer folder", card.data, "Icon、FFDShow"},
        {"a viewer folder without FFDShow", plain.path(), "FFDShow"},
    };
    for (const auto& c : cases) {
        SetViewerFolder(c.start);
        const QString problem = ViewerFolderProblem(Viewer().viewerFolder);
        if (c.problemNames.isEmpty()) {
            EXPECT_TRUE(problem.isEmpty()) << c.name << ": " << problem;
            continue;
        }
        EXPECT_TRUE(problem.contains(Viewer().viewerFolder)) << c.name << ": " << problem;
        EXPECT_TRUE(problem.contains(c.problemNames)) << c.name << ": " << problem;
        EXPECT_TRUE(problem.contains("Icon と FFDShow")) << c.name << ": what is expected";
        EXPECT_FALSE(problem.contains("書き込みに失敗")) << c.name;
    }
}

TEST(PasswordForm, EnterOnAWrongPasswordShowsTheMessageOnce) {
    vt::Card card;
    std::string error;
    ASSERT_TRUE(ViewerPassword().Change(card.viewer, StoredPassword::FromPlain("1234"), &error)) << error;
    std::vector<int> shown;
    RecordMessages(&shown);
    TSDDlg dialog;
    TPassWordInput form;
    int accepted = 0;
    QObject::connect(&form, &TPassWordInput::PasswordAccepted, [&] { ++accepted; });
    form.show();
    form.Edit1->setFocus();
    QTest::keyClicks(form.Edit1, "9999");
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    EXPECT_EQ(shown, std::vector<int>({13}));
    EXPECT_EQ(accepted, 0);

    form.Edit1->setText("1234");
    QTest::keyClick(form.Edit1, Qt::Key_Enter);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(accepted, 1);
    MessageResponder() = nullptr;
}

namespace {
// The graph pane seen in the middle of the graph panel: the one on top.
TGraphControl* VisibleGraph() {
    QWidget* w = MainForm->PanelGraph->childAt(MainForm->PanelGraph->rect().center());
    while (w && !qobject_cast<TGraphControl*>(w)) w = w->parentWidget();
    return qobject_cast<TGraphControl*>(w);
}
TMapControl* VisibleMap() {
    QWidget* w = MainForm->PanelMap->childAt(MainForm->PanelMap->rect().center());
    while (w && !qobject_cast<TMapControl*>(w)) w = w->parentWidget();
    return qobject_cast<TMapControl*>(w);
}
}  // namespace

// The start as the program runs it, on a card as delivered (its view file asks for the default
// password): the password typed, the first recording is cued and the graph a person sees holds
// its speed and G curves, and its cursor moves while it plays. Every pane exists once.
// MARVANE_SCREENSHOT_DIR keeps a picture of the window while it plays.
TEST(StartPath, WithThePasswordTypedTheVisibleGraphShowsTheCuedRecording) {
    vt::Card card;
    QFile::remove(card.viewer + "/Icon/view");
    ASSERT_TRUE(QFile::copy(QFileInfo(vt::PackagedPlaceholder()).path() + "/../Icon/view", card.viewer + "/Icon/view"));
    vt::MakeRecording(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 8);
    std::vector<int> shown;
    RecordMessages(&shown);
    ASSERT_TRUE(CreateFormsOn(card.viewer));
    ASSERT_TRUE(PassWordInput->isVisible());
    ASSERT_FALSE(MainForm->isVisible());
    PassWordInput->Edit1->setFocus();
    QTest::keyClicks(PassWordInput->Edit1, QString::fromStdString(LoadSecuritySettings().defaultPassword));
    QTest::keyClick(PassWordInput->Edit1, Qt::Key_Return);
    ASSERT_TRUE(MainForm->isVisible());
    EXPECT_EQ(MainForm->findChildren<TGraphControl*>().size(), 1);
    EXPECT_EQ(MainForm->findChildren<TMapControl*>().size(), 1);

    TGraphControl* graph = VisibleGraph();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph, MainForm->Graph()) << "the pane on top is the one the window feeds";
    EXPECT_EQ(VisibleMap(), MainForm->Map());
    ASSERT_TRUE(vt::WaitUntil([&] { return ListControl->RowCount() == 1 && !graph->SpeedPoints().empty(); }))
        << "rows " << ListControl->RowCount();
    EXPECT_GT(graph->GPointCount(), 50);
    MainForm->ImagePlay->click();
    ASSERT_TRUE(vt::WaitUntil([&] { return graph->cursor > 2000 && !graph->speedText.isEmpty(); }))
        << "cursor " << graph->cursor;
    EXPECT_LE(graph->PageMin(), graph->cursor);
    EXPECT_GE(graph->PageMax(), graph->cursor);
    EXPECT_TRUE(shown.empty());
    // MARVANE_SCREENSHOT_DIR keeps a picture of the window as it is now.
    const QString dir = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        EXPECT_TRUE(MainForm->grab().save(QDir(dir).filePath("start-with-password.png")));
    }
    MainForm->close();
    DestroyViewerForms();
    MessageResponder() = nullptr;
    Viewer().accessGranted = true;
}

// The real start on a card holding what a card pulled during a copy leaves: a recording cut short
// and one without its index. Both are listed with the lengths their data holds, play, and the
// end of the first one's data moves on to the second, whose telemetry shows.
TEST(StartPath, RecordingsCutShortOrWithoutTheirIndexAreListedAndPlay) {
    vt::Card card;
    const QString source = card.root + "/good.asf";
    vt::MakeRecording(source, vt::FileTime(2025, 1, 31, 9, 0, 0), 4);
    const QByteArray good = vt::ReadBytes(source);
    const vt::Damage damages[] = {vt::Damage::CutInPacketHalfway, vt::Damage::WithoutIndex};
    for (int i = 0; i < 2; ++i)
        vt::WriteBytes(card.data + QString("/00/FILE0000%1.ASF").arg(i + 1),
                       vt::WithLe64(vt::Damaged(good, damages[i]), 78, vt::FileTime(2025, 1, 31, 10, i, 0)));
    vt::WriteBytes(card.viewer + "/Icon/view", QByteArray("[SYSTEM]\r\np_m=\r\n"));
    std::vector<int> shown;
    RecordMessages(&shown);
    ASSERT_TRUE(CreateFormsOn(card.viewer));
    ASSERT_TRUE(MainForm->isVisible());
    ASSERT_TRUE(vt::WaitUntil([] { return ListControl->RowCount() == 2; })) << ListControl->RowCount();
    const uint64_t cutLength = ReadRecordingHeader(card.data + "/00/FILE00001.ASF")->playDuration;
    ASSERT_GT(cutLength, 15000000u);
    ASSERT_LT(cutLength, 25000000u);
    const std::string cutText = DurationText(cutLength);
    EXPECT_EQ(ListControl->fileList.Items(ListControl->RowFileIndex(0))->durationText, cutText);
    EXPECT_EQ(ListControl->fileList.Items(ListControl->RowFileIndex(1))->durationText, "00:00:03");
    EXPECT_EQ(MainForm->LabelPlayTime->text(), "00:00:00/" + QString::fromStdString(cutText));
    MainForm->ImagePlay->click();
    ASSERT_TRUE(vt::WaitUntil([] { return ListControl->currentRow == 1; })) << "the end of the data moves on";
    TGraphControl* graph = MainForm->Graph();
    ASSERT_TRUE(vt::WaitUntil([&] { return graph->cursor > 1000 && !graph->speedText.isEmpty(); }))
        << "cursor " << graph->cursor;
    EXPECT_TRUE(MainForm->LabelPlayTime->text().endsWith("/00:00:03")) << MainForm->LabelPlayTime->text();
    EXPECT_TRUE(shown.empty());
    MainForm->close();
    DestroyViewerForms();
    MessageResponder() = nullptr;
    Viewer().accessGranted = true;
}

namespace {
// What a region of a screenshot holds: its pixels, those far from black, and those close to a colour.
struct Region {
    QImage image;
    QRect rect;
    int Count(const std::function<bool(QRgb)>& take) const {
        int n = 0;
        const QRect r = rect.intersected(image.rect());
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) n += take(image.pixel(x, y)) ? 1 : 0;
        return n;
    }
    int Pixels() const { return rect.intersected(image.rect()).width() * rect.intersected(image.rect()).height(); }
    int Lit() const {
        return Count([](QRgb c) { return qRed(c) + qGreen(c) + qBlue(c) > 120; });
    }
    int Near(const QColor& colour) const {
        return Count([&](QRgb c) {
            return std::abs(qRed(c) - colour.red()) < 60 && std::abs(qGreen(c) - colour.green()) < 60 &&
                   std::abs(qBlue(c) - colour.blue()) < 60;
        });
    }
};

// The rectangle of `w` in the main window's coordinates.
QRect InWindow(const QWidget* w) { return QRect(w->mapTo(MainForm, QPoint(0, 0)), w->size()); }

// What the screen shows of the main window: the window system's picture of it (under X, what a
// person sees), else the window painted into an image.
QImage ScreenShotOfMainWindow() {
    QImage shot;
    if (QScreen* screen = MainForm->screen()) shot = screen->grabWindow(MainForm->winId()).toImage();
    if (shot.isNull() || shot.size() != MainForm->size()) shot = MainForm->grab().toImage();
    return shot.convertToFormat(QImage::Format_RGB32);
}
}  // namespace

// Both ways the viewer starts, with the password typed and with no password in the view file
// (the password change leaves none when the new one is empty), on screens of the four layout
// presets: the window a person sees holds the list with its row, the cued recording's picture,
// the graph's speed and G curves and the map page. MARVANE_START_SHOTS keeps the screenshots.
TEST(StartScreens, BothStartPathsShowEveryPaneAtEveryPreset) {
    vt::Card card;
    vt::MakeRecording(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 8);
    const QByteArray delivered = vt::ReadBytes(QFileInfo(vt::PackagedPlaceholder()).path() + "/../Icon/view");
    ASSERT_FALSE(delivered.isEmpty());
    const QString shots = qEnvironmentVariable("MARVANE_START_SHOTS");
    if (!shots.isEmpty()) QDir().mkpath(shots);
    const auto savedArea = TMainForm::WorkArea();
    std::vector<int> shown;
    RecordMessages(&shown);
    const QSize screens[] = {{1920, 1080}, {1280, 1024}, {1366, 768}, {800, 600}};
    const int presets[] = {0, 1, 2, 3};
    for (const bool withPassword : {true, false}) {
        for (int s = 0; s < 4; ++s) {
            const QSize screen = screens[s];
            const QString name =
                QString("%1-%2x%3").arg(withPassword ? "password" : "no-password").arg(screen.width()).arg(screen.height());
            SCOPED_TRACE(name.toStdString());
            vt::WriteBytes(card.viewer + "/Icon/view", withPassword ? delivered : QByteArray("[SYSTEM]\r\np_m=\r\n"));
            TMainForm::WorkArea() = [screen] { return QRect(QPoint(0, 0), screen); };
            ASSERT_TRUE(CreateFormsOn(card.viewer));
            if (MapControl->Timer1) MapControl->Timer1->setInterval(50);  // the page's readiness check
            EXPECT_EQ(PassWordInput->isVisible(), withPassword);
            EXPECT_EQ(MainForm->isVisible(), !withPassword);
            if (withPassword) {
                PassWordInput->Edit1->setFocus();
                QTest::keyClicks(PassWordInput->Edit1, QString::fromStdString(LoadSecuritySettings().defaultPassword));
                QTest::keyClick(PassWordInput->Edit1, Qt::Key_Return);
            }
            ASSERT_TRUE(MainForm->isVisible());
            EXPECT_EQ(MainForm->LayoutIndex(), presets[s]);
            TGraphControl* graph = MainForm->Graph();
            TMapControl* map = MainForm->Map();
            ASSERT_TRUE(vt::WaitUntil(
                [&] {
                    return ListControl->RowCount() == 1 && !graph->SpeedPoints().empty() &&
                           (!map->WebBrowser1 || map->ready);
                }))
                << "rows " << ListControl->RowCount();
            for (QWidget* pane : {static_cast<QWidget*>(ListControl), static_cast<QWidget*>(PlayControl),
                                  static_cast<QWidget*>(map), static_cast<QWidget*>(graph)})
                EXPECT_TRUE(pane->isVisible()) << pane->metaObject()->className();
            // What a person sees once the panes have painted what they were given (the page and
            // the picture paint a moment after their data arrives): each pane's part of the shot.
            struct Seen {
                int speed = 0, gx = 0, gy = 0, gz = 0;
                int picture = 0, pictureAll = 1, list = 0, listAll = 1, map = 0, mapAll = 1;
                bool Enough(bool page) const {
                    return speed > 20 && gx > 20 && gy > 20 && gz > 20 && picture > pictureAll / 5 &&
                           list > listAll / 20 && (page ? map > mapAll / 2 : map > 50);
                }
            } seen;
            QImage shot;
            const bool page = map->WebBrowser1 != nullptr;
            (void)vt::WaitUntil(
                [&] {
                    shot = ScreenShotOfMainWindow();
                    const Region chart{shot, InWindow(graph->ChartSD)};
                    const Region picture{shot, InWindow(MainForm->PanelVideo)};
                    const Region list{shot, InWindow(MainForm->PanelList)};
                    const Region mapArea{shot, InWindow(MainForm->PanelMap)};
                    seen = {chart.Near(graph->speedColour), chart.Near(graph->gxColour),
                            chart.Near(graph->gyColour),    chart.Near(graph->gzColour),
                            picture.Lit(),                  picture.Pixels(),
                            list.Lit(),                     list.Pixels(),
                            mapArea.Lit(),                  mapArea.Pixels()};
                    return seen.Enough(page);
                });
            if (!shots.isEmpty()) {
                EXPECT_TRUE(shot.save(QDir(shots).filePath(name + ".png")));
            }
            // The graph's curves in its chart: the speed in its colour, the three G axes in theirs.
            EXPECT_GT(seen.speed, 20) << "speed curve";
            EXPECT_GT(seen.gx, 20) << "G curve (up and down)";
            EXPECT_GT(seen.gy, 20) << "G curve (left and right)";
            EXPECT_GT(seen.gz, 20) << "G curve (back and forth)";
            // The cued recording's picture, the list and the map page are drawn, not left black.
            EXPECT_GT(seen.picture, seen.pictureAll / 5) << "picture";
            EXPECT_GT(seen.list, seen.listAll / 20) << "list";
            if (page) {
                EXPECT_GT(seen.map, seen.mapAll / 2) << "map page";
            } else {
                EXPECT_GT(seen.map, 50) << "the map's line saying why there is no map";
            }

            MainForm->close();
            DestroyViewerForms();
        }
    }
    EXPECT_TRUE(shown.empty());
    TMainForm::WorkArea() = savedArea;
    MessageResponder() = nullptr;
    Viewer().accessGranted = true;
}

// The viewer holds its password once, through the real start on a card whose view file keeps the
// password in its older scrambled form: the start turns it into a hash once; a change made in the
// password change is what the password form, the password change and the view file all check
// afterwards, and the main window's own saves of the view file keep it.
TEST(StartPath, ThePasswordHasOneKeeperFromTheStartToAChange) {
    vt::Card card;
    const SecuritySettings security = LoadSecuritySettings();
    const std::string scrambled = EncodePassword("pw12", security.scrambleKey);
    vt::WriteBytes(card.viewer + "/Icon/view",
                   "[SYSTEM]\r\np_m=" + QByteArray(scrambled.data(), int(scrambled.size())).toHex().toUpper() + "\r\n");
    std::vector<int> shown;
    RecordMessages(&shown);
    ASSERT_TRUE(CreateFormsOn(card.viewer));
    const StoredPassword atStart = ReadViewPassword(card.viewer, security);
    EXPECT_FALSE(atStart.NeedsRewrite()) << "the older form is a hash once the viewer has started";
    EXPECT_TRUE(atStart.Verify("pw12"));
    PassWordInput->Edit1->setText("pw12");
    PassWordInput->ButtonOKClick();
    ASSERT_TRUE(MainForm->isVisible());
    EXPECT_TRUE(shown.empty());

    // A change, then a save of the view file by the layout buttons.
    MainForm->ImagePassword->click();
    ASSERT_TRUE(PWChange->isVisible());
    PWChange->EditOld->setText("pw12");
    PWChange->EditNew->setText("new7");
    PWChange->EditConf->setText("new7");
    PWChange->ButtonOKClick();
    EXPECT_EQ(shown, std::vector<int>({15}));
    MainForm->SaveSettings();

    EXPECT_TRUE(ReadViewPassword(card.viewer, security).Verify("new7")) << "the view file";
    EXPECT_FALSE(ReadViewPassword(card.viewer, security).Verify("pw12"));
    // The password form checks the new password and refuses the old one.
    shown.clear();
    PassWordInput->Edit1->setText("pw12");
    PassWordInput->ButtonOKClick();
    EXPECT_EQ(shown, std::vector<int>({13})) << "the old password is refused";
    PassWordInput->Edit1->setText("new7");
    PassWordInput->ButtonOKClick();
    EXPECT_EQ(shown, std::vector<int>({13})) << "the new password is taken";
    // The password change asks for the new one as the old.
    shown.clear();
    PWChange->show();
    PWChange->EditOld->setText("new7");
    PWChange->EditNew->setText("");
    PWChange->EditConf->setText("");
    PWChange->ButtonOKClick();
    EXPECT_EQ(shown, std::vector<int>({15}));
    EXPECT_FALSE(ReadViewPassword(card.viewer, security).IsSet()) << "an empty new password removes it";
    MainForm->SaveSettings();
    EXPECT_FALSE(ReadViewPassword(card.viewer, security).IsSet()) << "and the main window's save keeps none";

    MainForm->close();
    DestroyViewerForms();
    MessageResponder() = nullptr;
    Viewer().accessGranted = true;
}

namespace {
// Reads nothing that its mode keeps from its owner's group and others: a test run as root takes
// the rights of "nobody" for files (this thread's file system user) while it lives.
class AsNobodyForFiles {
public:
    AsNobodyForFiles() {
        if (::geteuid() == 0) previous_ = ::setfsuid(65534);
    }
    ~AsNobodyForFiles() {
        if (previous_ >= 0) ::setfsuid(uid_t(previous_));
    }
    AsNobodyForFiles(const AsNobodyForFiles&) = delete;
    AsNobodyForFiles& operator=(const AsNobodyForFiles&) = delete;

private:
    int previous_ = -1;
};
}  // namespace

// A view file that is there but cannot be gone by stops the start with its numbered message: no
// form is made (in particular no main window without the password) and the file stays as it
// is. A refused file is not a missing one. The view file asking a 4 GiB, 64-pass hash is
// answered at once, without hashing.
TEST(StartPath, AViewFileTheStartCannotGoByStopsItWithItsMessage) {
    vt::Card card;
    const QString view = card.viewer + "/Icon/view";
    const QByteArray noPassword = "[SYSTEM]\r\nscreen=2\r\np_m=\r\n";
    const QString elsewhere = card.root + "/view-elsewhere";
    vt::WriteBytes(elsewhere, noPassword);
    const std::string costly =
        "$argon2id$v=19$m=4194304,t=64,p=1$q/6V9uppHsRzktbfrHtXXA$OSIRcpQdT+20J9srEfG55n9Ax+XTnJziDy84WFYUy5I";
    const struct {
        const char* name;
        std::function<void()> make;
        int message;
        bool asNobody = false;  // read with a file system user that the file's mode keeps out
    } cases[] = {
        {"a link to a view file without a password", [&] { ASSERT_TRUE(QFile::link(elsewhere, view)); },
         kMsgViewUnreadable},
        {"a link to nowhere", [&] { ASSERT_TRUE(QFile::link(card.root + "/nothing", view)); }, kMsgViewUnreadable},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(view).constData(), 0644), 0); }, kMsgViewUnreadable},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(view)); }, kMsgViewUnreadable},
        {"unreadable",
         [&] {
             vt::WriteBytes(view, noPassword);
             // Only the file itself keeps the reader out: the folders above it are open to all.
             for (const QString& folder : {card.root, card.viewer, card.viewer + "/Icon"})
                 ASSERT_TRUE(QFile::setPermissions(folder, QFile::Permissions(0x7755)));
             ASSERT_TRUE(QFile::setPermissions(view, QFile::Permissions()));
         },
         kMsgViewUnreadable, true},
        {"oversized",
         [&] { vt::WriteBytes(view, "[SYSTEM]\r\nscreen=2\r\n" + QByteArray(int(kMaxViewFileBytes), ';')); },
         kMsgViewTooLarge},
        {"a hash asking 4 GiB and 64 passes",
         [&] {
             vt::WriteBytes(view,
                            "[SYSTEM]\r\np_m=" + QByteArray::fromStdString(costly).toHex().toUpper() + "\r\n");
         },
         kMsgViewDamaged},
    };
    std::vector<int> shown;
    RecordMessages(&shown);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        QFile::remove(view);
        QDir(view).removeRecursively();
        c.make();
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(view).constData(), &before), 0);
        const QByteArray bytes = S_ISREG(before.st_mode) ? vt::ReadBytes(view) : QByteArray();
        ResetTerminateForTest();
        SetViewerFolder(card.viewer);
        Viewer().accessGranted = false;
        bool started = false;
        if (c.asNobody) {
            AsNobodyForFiles nobody;
            started = CreateViewerForms();
        } else {
            started = CreateViewerForms();
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(shown, std::vector<int>({c.message}));
        EXPECT_EQ(MainForm, nullptr);
        EXPECT_EQ(PassWordInput, nullptr);
        EXPECT_EQ(SDDlg, nullptr);
        EXPECT_FALSE(Viewer().accessGranted);
        if (started) {
            MainForm->close();
            DestroyViewerForms();
        }
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(view).constData(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (S_ISREG(before.st_mode)) {
            QFile::setPermissions(view, QFile::ReadOwner | QFile::WriteOwner);
            EXPECT_EQ(vt::ReadBytes(view), bytes) << "left as it was";
        }
    }
    EXPECT_EQ(vt::ReadBytes(elsewhere), noPassword);
    MessageResponder() = nullptr;
    Viewer().accessGranted = true;
}

// The program itself, started on a card whose view file asks for a hash of 4 GiB and 64 passes:
// it refuses the file at once (its log says so while the message shows) and never comes near
// the memory the hash asks for.
TEST(StartProgram, AViewFileAskingACostlyHashIsRefusedAtOnce) {
    vt::Card card;
    const std::string costly =
        "$argon2id$v=19$m=4194304,t=64,p=1$q/6V9uppHsRzktbfrHtXXA$OSIRcpQdT+20J9srEfG55n9Ax+XTnJziDy84WFYUy5I";
    vt::WriteBytes(card.viewer + "/Icon/view",
                   "[SYSTEM]\r\np_m=" + QByteArray::fromStdString(costly).toHex().toUpper() + "\r\n");
    QTemporaryDir home;  // the instance lock and the user's settings, the program's own
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TMPDIR", home.path());
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    QProcess viewer;
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::ForwardedChannels);
    viewer.start(MARVANE_TEST_PROGRAM, {card.viewer});
    ASSERT_TRUE(viewer.waitForStarted(vt::kHangLimitMs));
    const QString log = card.viewer + "/Icon/Log.log";
    const bool refused = vt::WaitUntil(
        [&] {
            return viewer.state() != QProcess::Running ||
                   vt::ReadBytes(log).contains("CreateViewerForms ERROR:" + QFile::encodeName(card.viewer));
        });
    // The peak of the program's memory so far (it waits in the message now).
    qint64 peakKiB = -1;
    for (const QByteArray& line : vt::ReadBytes(QString("/proc/%1/status").arg(viewer.processId())).split('\n'))
        if (line.startsWith("VmHWM:")) peakKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    const bool running = viewer.state() == QProcess::Running;
    viewer.kill();
    viewer.waitForFinished(vt::kHangLimitMs);
    EXPECT_TRUE(refused) << vt::ReadBytes(log).toStdString();
    EXPECT_TRUE(running) << "the message is shown until it is answered";
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, 1024 * 1024) << "KiB at the most";
    EXPECT_TRUE(vt::ReadBytes(log).contains("no password hash of the form this viewer writes"));
}

// Both texts that mark the default password in a view file ask for the configured default
// password at the real start, which takes it and keeps it as a hash from then on.
TEST(StartPath, EitherDefaultMarkerAsksForTheDefaultPassword) {
    const std::string password = LoadSecuritySettings().defaultPassword;
    ASSERT_FALSE(password.empty());
    for (const char* marker : {kDefaultPasswordMarker, kOtherDefaultPasswordMarker}) {
        SCOPED_TRACE(marker);
        vt::Card card;
        vt::WriteBytes(card.viewer + "/Icon/view",
                       "[SYSTEM]\r\nscreen=4\r\np_m=" + QByteArray(marker).toHex().toUpper() + "\r\n");
        std::vector<int> shown;
        RecordMessages(&shown);
        ASSERT_TRUE(CreateFormsOn(card.viewer));
        EXPECT_TRUE(PassWordInput->isVisible());
        EXPECT_FALSE(MainForm->isVisible());
        PassWordInput->Edit1->setFocus();
        QTest::keyClicks(PassWordInput->Edit1, QString::fromStdString(password));
        QTest::keyClick(PassWordInput->Edit1, Qt::Key_Return);
        EXPECT_TRUE(shown.empty()) << "message " << (shown.empty() ? 0 : shown[0]);
        EXPECT_TRUE(MainForm->isVisible());
        const StoredPassword kept = ReadViewPassword(card.viewer, LoadSecuritySettings());
        EXPECT_FALSE(kept.NeedsRewrite()) << "kept as a hash";
        EXPECT_TRUE(kept.Verify(password));
        MainForm->close();
        DestroyViewerForms();
        MessageResponder() = nullptr;
        Viewer().accessGranted = true;
    }
}

// Qt's own dialogs speak the desktop's language: with Japanese, the file and print dialogs'
// texts come from Qt's Japanese translations.
TEST(QtTranslations, QtsOwnDialogsFollowTheDesktopsLanguage) {
    ASSERT_GE(InstallQtTranslations(QLocale(QLocale::Japanese, QLocale::Japan)), 1);
    for (const auto& [context, text] : {std::pair<const char*, const char*>{"QFileDialog", "Look in:"},
                                        {"QFileDialog", "File &name:"},
                                        {"QPrintDialog", "Print"},
                                        {"QPlatformTheme", "Cancel"}})
        EXPECT_NE(QCoreApplication::translate(context, text), QString(text)) << context << " " << text;
    for (QTranslator* t : qApp->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(t);
        delete t;
    }
}
