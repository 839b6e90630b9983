// The main window: presets from the work area and from the window's size, what a person sees at
// each preset, the settings file, closing while the progress window is up, the GPS tick.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QFocusEvent>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <QChartView>

#include "forms.h"
#include "ini_file.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "play_control.h"
#include "telemetry_fixture.h"
#include "telemetry_reader.h"
#include "ui_seams.h"
#include "view_settings.h"
#include "viewer_common.h"
#include "viewer_test_support.h"
#include "viewer_wait.h"

namespace {

// A work area for the windows made while it lives.
struct WorkAreaScope {
    explicit WorkAreaScope(QRect r) : saved(TMainForm::WorkArea()) { TMainForm::WorkArea() = [r] { return r; }; }
    ~WorkAreaScope() { TMainForm::WorkArea() = saved; }
    std::function<QRect()> saved;
};

class MainWindow : public testing::Test {
protected:
    void Start(QRect work) {
        area = std::make_unique<WorkAreaScope>(work);
        for (int i = 1; i <= 3; ++i)
            vt::WriteHeaderOnly(card.data + QString("/00/FILE%1.ASF").arg(i, 5, 10, QChar('0')),
                                vt::FileTime(2025, 1, 31, 10, i, 0), 40ULL * 10000000);
        viewer = std::make_unique<vt::Viewer>(card.viewer);
        ListControl->TimerInitTimer();
        ASSERT_EQ(ListControl->RowCount(), 3);
        MainForm->show();
        QCoreApplication::processEvents();
    }
    static void Resize(const QSize& s) {
        MainForm->resize(s);
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        viewer.reset();
        area.reset();
    }
    vt::Card card;
    std::unique_ptr<WorkAreaScope> area;
    std::unique_ptr<vt::Viewer> viewer;
};

QRect WorkFor(int preset) {
    const QSize s = TMainForm::PresetClientSize(preset);
    return QRect(0, 0, s.width() + 10, s.height() + 25);
}

}  // namespace

TEST(Presets, ChosenFromTheWorkAreaWithTheFrameMargins) {
    const struct {
        int w, h, preset;
    } cases[] = {{1450, 1055, 0}, {1449, 1055, 1}, {1450, 1054, 1}, {1210, 883, 1}, {910, 669, 2},
                 {685, 508, 3},   {684, 508, -1},  {685, 507, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(TMainForm::PresetForWorkArea(QSize(c.w, c.h)), c.preset) << c.w << "x" << c.h;
    EXPECT_EQ(TMainForm::PresetForClient(QSize(1440, 1030)), 0);
    EXPECT_EQ(TMainForm::PresetForClient(QSize(1439, 2000)), 1);
    EXPECT_EQ(TMainForm::PresetForClient(QSize(100, 100)), 3) << "the smallest when none fits";
}

TEST_F(MainWindow, TheWindowSitsInTheWorkAreaAndFollowsItsSizeAndTheWorkArea) {
    Start(QRect(100, 30, 1449, 1055));
    EXPECT_EQ(MainForm->LayoutIndex(), 1);
    EXPECT_EQ(MainForm->size(), QSize(1200, 858));
    EXPECT_EQ(MainForm->pos(), QPoint(100 + (1449 - 1200) / 2, 30)) << "the work area's origin counts";

    Resize(QSize(1000, 700));
    EXPECT_EQ(MainForm->LayoutIndex(), 2) << "a smaller window takes the preset that fits it";
    EXPECT_EQ(MainForm->PanelMain->geometry(), QRect(50, 28, 900, 644)) << "centred";
    Resize(QSize(1500, 1100));
    EXPECT_EQ(MainForm->LayoutIndex(), 0) << "a maximised window the largest";

    // The work area changes in one dimension only: the preset follows it.
    TMainForm::WorkArea() = [] { return QRect(100, 30, 1449, 700); };
    MainForm->FormResize();
    QCoreApplication::processEvents();
    EXPECT_EQ(MainForm->LayoutIndex(), 2);
    EXPECT_EQ(MainForm->size(), QSize(900, 644));
}

// What a person sees: at every preset each caption shows whole inside the window, the list's
// check column and the whole date are visible without scrolling sideways.
TEST_F(MainWindow, EveryLabelWholeAndTheCheckColumnVisibleAtEachPreset) {
    Start(WorkFor(3));
    for (int preset = 3; preset >= 0; --preset) {
        Resize(TMainForm::PresetClientSize(preset));
        ASSERT_EQ(MainForm->LayoutIndex(), preset);
        const QRect client(QPoint(0, 0), MainForm->PanelMain->size());
        for (QLabel* l : MainForm->PanelMain->findChildren<QLabel*>()) {
            if (!l->isVisibleTo(MainForm) || l->text().isEmpty() || l->wordWrap()) continue;
            const QRect r(l->mapTo(MainForm->PanelMain, QPoint(0, 0)), l->size());
            EXPECT_TRUE(client.contains(r)) << preset << ": " << l->text();
            const QFontMetrics fm(l->font());
            const QStringList lines = l->text().split('\n');
            for (const QString& line : lines)
                EXPECT_LE(fm.horizontalAdvance(line), l->width()) << preset << ": " << line;
            EXPECT_LE(fm.height() * lines.size(), l->height()) << preset << ": " << l->text();
        }
        QTreeWidget* list = ListControl->ListView1;
        const int viewport = list->viewport()->width();
        int used = 0;
        for (int c : {TListControl::ColCheck, TListControl::ColPlayed, TListControl::ColEvent, TListControl::ColDate})
            used += list->columnWidth(c);
        EXPECT_LE(used, viewport) << preset;
        EXPECT_GE(list->columnWidth(TListControl::ColCheck),
                  list->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list))
            << preset;
        const QString date = list->topLevelItem(0)->text(TListControl::ColDate);
        EXPECT_LE(QFontMetrics(list->font()).horizontalAdvance(date), list->columnWidth(TListControl::ColDate))
            << preset;
        EXPECT_EQ(list->horizontalScrollBar()->value(), 0) << preset;
        // Column 2's caption beside its picture, whole, where the pane is wide enough (always at
        // the largest preset); the picture alone with the caption in its tip otherwise.
        const QString caption = list->headerItem()->text(TListControl::ColEvent);
        if (caption.isEmpty()) {
            EXPECT_NE(preset, 0);
            EXPECT_TRUE(list->headerItem()->toolTip(TListControl::ColEvent).startsWith("イベント")) << preset;
        } else {
            EXPECT_EQ(caption.toStdString(), "イベント");
            EXPECT_GE(list->columnWidth(TListControl::ColEvent),
                      QFontMetrics(list->header()->font()).horizontalAdvance(caption) + 12)
                << preset;
        }

        // The graph fills its panel at this preset and every number of its axes shows whole.
        TGraphControl* graph = MainForm->Graph();
        ASSERT_EQ(graph->parentWidget(), MainForm->PanelGraph);
        EXPECT_EQ(graph->geometry(), MainForm->PanelGraph->rect()) << preset;
        for (QWidget* part : {static_cast<QWidget*>(graph->ChartSD), graph->PanelRight, graph->ImageXZoom})
            EXPECT_TRUE(graph->rect().contains(part->geometry())) << preset << ": " << part->metaObject()->className();
        graph->RenderChart();
        int texts = 0;
        for (QGraphicsItem* item : graph->ChartSD->scene()->items()) {
            auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(item);
            if (!text || !text->isVisible() || text->toPlainText().isEmpty()) continue;
            ++texts;
            EXPECT_FALSE(text->toPlainText().contains(QChar(0x2026)) || text->toPlainText().endsWith("..."))
                << preset << ": " << text->toPlainText();
        }
        EXPECT_GE(texts, 8) << preset << ": the axes' numbers and titles are drawn";
    }
}

// What a person sees of the buttons at every preset: the ten icons' pictures fill their place
// alike; the captions under the transport and camera buttons share one font size and none runs
// into its neighbour; the speed shown under the normal-speed button is the only speed that
// column shows.
TEST_F(MainWindow, IconsCaptionsAndTheSpeedShowAlikeAtEachPreset) {
    Start(WorkFor(3));
    // The extent of what a picture paints: its pixels that are not transparent.
    auto painted = [](const QPixmap& pm) {
        const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
        QRect box;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) > 32) box |= QRect(x, y, 1, 1);
        return std::max(box.width(), box.height());
    };
    const QPushButton* icons[10] = {MainForm->Image2Screen, MainForm->Image4Screen, MainForm->ImagePassword,
                                    MainForm->ImageScreenShot, MainForm->ImagePrint, MainForm->ImageTime,
                                    MainForm->ImageFind, MainForm->ImageDL, MainForm->ImageDel,
                                    MainForm->ImageFolderSel};
    QLabel* row[8] = {MainForm->LabelComaPre,   MainForm->LabelPlay,  MainForm->LabelComaNext,
                      MainForm->LabelStop,      MainForm->LabelSpeedDown, MainForm->LabelSpeed,
                      MainForm->LabelSpeedUp,   MainForm->LabelZoom};
    for (int preset = 3; preset >= 0; --preset) {
        Resize(TMainForm::PresetClientSize(preset));
        ASSERT_EQ(MainForm->LayoutIndex(), preset);
        for (const QPushButton* b : icons) {
            const int side = b->iconSize().width();
            EXPECT_GE(painted(b->icon().pixmap(b->iconSize())), side * 3 / 4)
                << preset << ": " << b->accessibleName() << " in " << side << " pixels";
        }
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(row[i]->font().pixelSize(), row[0]->font().pixelSize()) << preset << ": " << row[i]->text();
            if (i == 0) continue;
            const QFontMetrics left(row[i - 1]->font()), right(row[i]->font());
            const int leftEnd = row[i - 1]->geometry().center().x() + left.horizontalAdvance(row[i - 1]->text()) / 2;
            const int rightStart = row[i]->geometry().center().x() - right.horizontalAdvance(row[i]->text()) / 2;
            EXPECT_LE(leftEnd, rightStart) << preset << ": " << row[i - 1]->text() << " | " << row[i]->text();
        }
    }
    // At four times the speed, no button over the speed display shows another speed.
    MainForm->UpdateSpeedButtons(4);
    const QString speed = MainForm->LabelSpeed->text().trimmed();
    ASSERT_EQ(speed, "×4");
    const int column = MainForm->LabelSpeed->geometry().center().x();
    for (QPushButton* b : MainForm->PanelMain->findChildren<QPushButton*>()) {
        if (b->geometry().left() > column || b->geometry().right() < column) continue;
        if (b->text().contains(QRegularExpression("×\\s*\\d"))) {
            EXPECT_EQ(b->text().trimmed(), speed) << "the button over the speed display";
        }
    }
}

TEST(ViewFile, WrittenAtStartWithTheLayoutModeVersionAndAHashedPassword) {
    vt::Card card;
    const SecuritySettings sec = LoadSecuritySettings();
    const std::string old = EncodePassword("pw12", sec.scrambleKey);
    const QByteArray hexOld = QByteArray(old.data(), int(old.size())).toHex().toUpper();
    vt::WriteBytes(card.viewer + "/Icon/view", "[SYSTEM]\r\np_m=" + hexOld + "\r\nscreen=3\r\n");
    WorkAreaScope area(WorkFor(3));
    {
        vt::Viewer viewer(card.viewer);
        EXPECT_EQ(MainForm->LayoutMode(), 2) << "any value but 2 is the four-camera layout";
    }
    const QByteArray file = vt::ReadBytes(card.viewer + "/Icon/view");
    EXPECT_TRUE(file.contains("screen=4\r\n")) << file.toStdString();
    EXPECT_TRUE(file.contains("[VIEWER_VER]\r\nversion=V04R02\r\n")) << file.toStdString();
    EXPECT_FALSE(file.contains(hexOld)) << "the scrambled form is gone";
    const StoredPassword p = ReadViewPassword(card.viewer, sec);
    EXPECT_FALSE(p.NeedsRewrite());
    EXPECT_EQ(p.Hash().rfind("$argon2", 0), 0u);
    EXPECT_TRUE(p.Verify("pw12"));

    // No Icon folder: nothing is written.
    QDir(card.viewer + "/Icon").removeRecursively();
    { vt::Viewer viewer(card.viewer); }
    EXPECT_FALSE(QFile::exists(card.viewer + "/Icon/view"));
}

TEST_F(MainWindow, ClosingWhileTheProgressWindowIsUpAsksFirst) {
    Start(WorkFor(3));
    ProgForm->show();
    viewer->answers[23] = 2;
    EXPECT_FALSE(MainForm->close());
    EXPECT_TRUE(MainForm->isVisible());
    EXPECT_FALSE(ProgForm->StopRequested());
    viewer->answers[23] = 1;
    EXPECT_TRUE(MainForm->close());
    EXPECT_TRUE(ProgForm->StopRequested());
    EXPECT_EQ(viewer->shown, std::vector<int>({23, 23}));
    EXPECT_FALSE(MainForm->TimerGps->isActive());
    ProgForm->hide();
}

TEST_F(MainWindow, GpsTickFindsRecordsWithinASecondAndHoldsAStillCar) {
    Start(WorkFor(3));
    TAsfFileInfo& info = PlayControl->Telemetry();
    info.Clear();
    auto add = [&](int32_t time, const char* lat, const char* lon, const char* speed) {
        auto r = std::make_unique<TGpsInfo>();
        r->time = time;
        r->latitude = lat;
        r->longitude = lon;
        r->speed = speed;
        info.gpsList.Add(std::move(r));
    };
    add(3000, "35.0000", "139.0000", "30.4");
    add(5000, "35.0001", "139.0002", "1");  // standing still
    add(7000, "35.0100", "139.0100", "12.5");
    add(8000, "35.0200", "139.0200", "40");
    info.loaded = true;
    TMapControl* map = MainForm->Map();
    map->ScriptHook = [](const QString&) {};  // no web engine here: the calls go nowhere
    map->ready = true;
    TGraphControl* graph = MainForm->Graph();
    MainForm->StartGpsView();

    MainForm->GpsTick(3999);
    EXPECT_EQ(graph->cursor, 3999);
    EXPECT_EQ(graph->speedText, "30");
    EXPECT_EQ(map->carPosCalls, 1);
    EXPECT_EQ(info.gpsCursor, 1);
    MainForm->GpsTick(4000);  // 1000 ms after the record: no match, the speed stays
    EXPECT_EQ(graph->speedText, "30");
    MainForm->GpsTick(4801);  // 1801 ms: the speed text is cleared
    EXPECT_EQ(graph->speedText, "");

    MainForm->GpsTick(5500);  // below 2 km/h within the thresholds: the marker stays
    EXPECT_EQ(graph->speedText, "1");
    EXPECT_EQ(map->carPosCalls, 1);

    map->ready = false;  // a map that is not ready gets the same record at the next search
    MainForm->GpsTick(7100);
    EXPECT_EQ(map->carPosCalls, 1);
    EXPECT_EQ(info.gpsCursor, 1);
    EXPECT_EQ(graph->speedText, "12") << "rounded half to even";
    map->ready = true;
    MainForm->GpsTick(8050);  // the next search starts where the map last took a record
    EXPECT_EQ(map->carPosCalls, 2);
    EXPECT_EQ(map->lastLatitude, "35.0200");
    EXPECT_EQ(info.gpsCursor, 4);

    MainForm->GpsTick(3500);  // a backward seek: found behind the cursor
    EXPECT_EQ(graph->speedText, "30");
    EXPECT_EQ(map->carPosCalls, 3);
    EXPECT_EQ(map->lastLatitude, "35.0000");
}

// A recording with GPS records: the player asks for its telemetry when it is cued, the tick
// starts once the answer is in, and the speed follows the position.
TEST_F(MainWindow, TheSpeedOfARecordingWithTelemetryFollowsThePosition) {
    Start(WorkFor(3));
    const std::string path = (card.data + "/01/FILE00009.ASF").toStdString();
    QDir().mkpath(card.data + "/01");
    ASSERT_TRUE(tfx::WriteFile(path, tfx::Write(tfx::LongRecording(6)).closed));
    ListControl->ListRefresh(ListControl->listFolder);
    ASSERT_EQ(ListControl->RowCount(), 4);
    int row = -1;
    for (int r = 0; r < ListControl->RowCount(); ++r)
        if (ListControl->fileList.Items(ListControl->RowFileIndex(r))->path.endsWith("FILE00009.ASF")) row = r;
    ASSERT_GE(row, 0);
    if (row == ListControl->currentRow) ListControl->PlayNextFile();  // cue another first
    ListControl->ListView1->setCurrentItem(ListControl->ListView1->topLevelItem(row));
    // Cueing stops the tick; the telemetry answer starts it again.
    ASSERT_TRUE(vt::WaitUntil([] { return MainForm->TimerGps->isActive(); })) << "the telemetry answer starts the tick";
    const TAsfFileInfo& info = PlayControl->Telemetry();
    ASSERT_TRUE(info.loaded);
    ASSERT_GE(info.gpsList.Count(), 5);
    auto speedAt = [&](int32_t ms) {
        std::string s;
        for (int i = 0; i < info.gpsList.Count(); ++i)
            if (info.gpsList.Items(i)->time <= ms) s = RoundToStr(StrToFloatZero(info.gpsList.Items(i)->speed));
        return QString::fromStdString(s);
    };
    for (int32_t t : {3500, 4200, 1100}) {
        MainForm->GpsTick(t);
        EXPECT_EQ(MainForm->Graph()->speedText, speedAt(t)) << t;
        EXPECT_FALSE(MainForm->Graph()->speedText.isEmpty()) << t;
    }
}

// The telemetry of a recording whose packet count goes beyond its data loads (the speed shows);
// one whose walk fails on a damaged packet says so over the graph and the map (the curves keep what
// was read), and the next recording's loaded telemetry takes the line away again.
TEST_F(MainWindow, ATelemetryLoadThatFailsSaysSo) {
    Start(WorkFor(3));
    QDir().mkpath(card.data + "/01");
    const std::vector<uint8_t> good = tfx::Write(tfx::LongRecording(6)).closed;
    const size_t header = size_t(good[16] | good[17] << 8), firstPacket = header + 50;
    std::vector<uint8_t> counted = good, damaged = good;
    for (size_t at : {size_t(86), header + 40})
        for (size_t i = 0; i < 8; ++i) counted[at + i] = 0xFF;
    damaged[firstPacket + 5 * 3200] = 0x92;  // the opaque data bit
    ASSERT_TRUE(tfx::WriteFile((card.data + "/01/FILE00010.ASF").toStdString(), counted));
    ASSERT_TRUE(tfx::WriteFile((card.data + "/01/FILE00011.ASF").toStdString(), damaged));
    ListControl->ListRefresh(ListControl->listFolder);
    ASSERT_EQ(ListControl->RowCount(), 5);
    auto lines = [] {
        QStringList shown;
        for (QLabel* l : MainForm->findChildren<QLabel*>())
            if (!l->isHidden() && l->text().contains("記録")) shown << l->text();
        shown.sort();
        return shown;
    };
    const struct {
        const char* name;
        QStringList lines;
        bool loaded;
    } cases[] = {
        {"FILE00011.ASF",
         {"この録画の G センサーと GPS の記録を最後まで読み込めませんでした。", "この録画の GPS の記録を読み込めませんでした。"},
         false},
        {"FILE00010.ASF", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int row = -1;
        for (int r = 0; r < ListControl->RowCount(); ++r)
            if (ListControl->fileList.Items(ListControl->RowFileIndex(r))->path.endsWith(c.name)) row = r;
        ASSERT_GE(row, 0);
        ListControl->ListView1->setCurrentItem(ListControl->ListView1->topLevelItem(row));
        ASSERT_TRUE(vt::WaitUntil([] { return MainForm->TimerGps->isActive(); })) << "the answer is in";
        EXPECT_EQ(PlayControl->Telemetry().loaded, c.loaded);
        EXPECT_EQ(lines(), c.lines);
        EXPECT_GT(MainForm->Graph()->GPointCount(), 0) << "what was read is drawn";
        MainForm->GpsTick(3500);
        EXPECT_EQ(MainForm->Graph()->speedText.isEmpty(), !c.loaded);
        // MARVANE_SCREENSHOT_DIR keeps a picture of the window with its lines.
        const QString dir = qEnvironmentVariable("MARVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty()) MainForm->grab().save(QDir(dir).filePath(QString("telemetry-%1.png").arg(c.name)));
    }
}

// A recording with G-sensor records and no GPS: the cursor follows the position and the page
// turns with it.
TEST_F(MainWindow, TheCursorOfARecordingWithoutGpsFollowsThePosition) {
    Start(WorkFor(3));
    TAsfFileInfo& info = PlayControl->Telemetry();
    info.Clear();
    for (int32_t t = 0; t <= 90000; t += 100) {
        auto g = std::make_unique<TGSensorInfo>();
        g->time = t;
        g->gz = 0.25f;
        info.gSensorList.Add(std::move(g));
    }
    info.loaded = true;
    MainForm->StartGpsView();
    TGraphControl* graph = MainForm->Graph();
    for (int32_t t : {1500, 75000, 30000}) {
        MainForm->GpsTick(t);
        EXPECT_EQ(graph->cursor, t);
        EXPECT_LE(graph->PageMin(), t);
        EXPECT_GE(graph->PageMax(), t);
    }
    EXPECT_EQ(graph->speedText, "") << "no GPS, no speed";
}

// Cueing another recording clears the trace the map drew for the last one.
TEST_F(MainWindow, CueingAnotherRecordingClearsTheMapTrace) {
    Start(WorkFor(3));
    TMapControl* map = MainForm->Map();
    QStringList scripts;
    map->ScriptHook = [&](const QString& s) { scripts << s; };
    map->ready = true;
    for (int row : {1, 2, 0}) {
        scripts.clear();
        ListControl->ListView1->setCurrentItem(ListControl->ListView1->topLevelItem(row));
        QCoreApplication::processEvents();
        ASSERT_EQ(ListControl->currentRow, row);
        EXPECT_EQ(scripts.count("ClearCarTrace()"), 1) << row << ": " << scripts.join(", ").toStdString();
    }
}

// A folder typed into the path field is taken when Enter confirms it; until then the list stays
// as it is and the focus timer leaves the field alone.
TEST_F(MainWindow, ATypedFolderIsScannedWhenEnterConfirmsIt) {
    Start(WorkFor(3));
    const QString before = ListControl->listFolder;
    const QString typed = card.data + "/01";
    vt::WriteHeaderOnly(typed + "/FILE00009.ASF", vt::FileTime(2025, 2, 1, 9, 0, 0), 40ULL * 10000000);
    PathEdit* edit = MainForm->EditPath;
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, typed);
    EXPECT_EQ(edit->text(), typed) << "every keystroke reached the field";
    EXPECT_EQ(ListControl->listFolder, before);
    EXPECT_EQ(ListControl->RowCount(), 3);
    MainForm->TimerFocusTimer();
    EXPECT_EQ(MainForm->focusWidget(), edit) << "the focus timer leaves a field being edited";
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(ListControl->listFolder, typed);
    ASSERT_EQ(ListControl->RowCount(), 1);
    EXPECT_EQ(MainForm->focusWidget(), ListControl->ListView1) << "the list takes the focus after the scan";

    // Typed and left without Enter: nothing is scanned and the field shows the listed folder.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, before);
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);  // a click elsewhere
    QCoreApplication::sendEvent(edit, &out);
    EXPECT_EQ(ListControl->listFolder, typed);
    EXPECT_EQ(edit->text(), typed);
    EXPECT_FALSE(edit->isModified());
}

// A failure while the window is made: the numbered alert of its step, and the program ends.
TEST(MainWindowStart, AFailureWhileTheWindowIsMadeShowsItsNumberedAlertAndEnds) {
    vt::Card card;
    SetViewerFolder(card.viewer);
    WorkAreaScope area(WorkFor(3));
    std::vector<std::string> alerts;
    const auto savedBox = TMyLogModule::MessageBox();
    TMyLogModule::MessageBox() = [&](const std::string& text, int) { alerts.push_back(text); };
    const struct {
        const char* step;
        const char* alert;
    } cases[] = {{"TMainForm", "ビューワ初期化に失敗しました。【ｴﾗｰ番号：2002】 エラー:broken"},
                 {"FormCreate", "アプリ初期化に失敗しました。【ｴﾗｰ番号：2001】 エラー:broken"}};
    for (const auto& c : cases) {
        alerts.clear();
        ResetTerminateForTest();
        TMainForm::StepHook() = [&](const char* step) {
            if (std::string(step) == c.step) throw std::runtime_error("broken");
        };
        auto* form = new TMainForm;
        TMainForm::StepHook() = nullptr;
        EXPECT_TRUE(TerminateRequested()) << c.step;
        ASSERT_EQ(alerts.size(), 1u) << c.step;
        EXPECT_EQ(alerts[0], c.alert);
        delete form;
    }
    // A view file far larger than any view file fails the construction the same way.
    vt::WriteBytes(card.viewer + "/Icon/view", "[SYSTEM]\r\nscreen=2\r\n" + QByteArray(int(kMaxViewFileBytes), ';'));
    alerts.clear();
    ResetTerminateForTest();
    delete new TMainForm;
    EXPECT_TRUE(TerminateRequested());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("【ｴﾗｰ番号：2002】"), std::string::npos) << alerts[0];
    EXPECT_EQ(QFileInfo(card.viewer + "/Icon/view").size(), 20 + kMaxViewFileBytes) << "left as it was";
    ResetTerminateForTest();
    TMyLogModule::MessageBox() = savedBox;
}
