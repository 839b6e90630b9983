// The recording list: the scan of a fixture card, the rows it shows, stepping, the event filter,
// copying and deleting.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

#include "card_files.h"
#include "file_list.h"
#include "forms.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "play_control.h"
#include "recording_header.h"
#include "viewer_common.h"
#include "viewer_test_support.h"

namespace {

// One scanned list item as the text the list pane shows: the file's base name, its date text and
// its duration text.
struct Row {
    QString name, date, duration;
};

// Lists recordings under the given folder with 2 as the depth argument, so a recording three
// folders down (as in the first scan test) is not listed. It then sorts by date and keeps only the
// base name, so callers must know which subfolder a name came from.
std::vector<Row> ScanRows(const QString& folder) {
    TFileList list;
    ScanContext ctx;
    TFileList::CreateList(list, folder, 2, ctx);
    list.SortByDate();
    std::vector<Row> rows;
    for (int i = 0; i < list.Count(); ++i)
        rows.push_back({QFileInfo(list.Items(i)->path).fileName(), QString::fromStdString(list.Items(i)->dateText),
                        QString::fromStdString(list.Items(i)->durationText)});
    return rows;
}

// tzset makes the C library reread TZ at once. Without it, local-time conversions later in the
// process could keep the zone that was in force before.
void SetTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// ---- scan of a fixture card ---------------------------------------------------------------

TEST(Scan, RecordingsOfTheWriterAndNothingElseAgreeingWithFfprobeInTwoZones) {
    vt::Card card;
    const QString d00 = card.data + "/00", d01 = card.data + "/01";
    // FileTime values count 10,000,000 per second, as the 40-second headers elsewhere show
    // ("00:00:40" from 400000000). t1 is the last second of a day and of a month, so any zone
    // shift would change the date text.
    const uint64_t t1 = vt::FileTime(2025, 1, 31, 23, 59, 59), t2 = vt::FileTime(2024, 5, 17, 8, 30, 15);
    vt::MakeRecording(d00 + "/a.asf", t1, 3);
    vt::MakeRecording(d01 + "/B.ASF", t2, 2);
    // None of the files written from here down to h.asf may become a row: the test expects only
    // a.asf and B.ASF. These cover a wrong or doubled extension, an empty file, files cut at 60
    // and 101 bytes, foreign bytes and a RIFF start.
    vt::WriteBytes(d00 + "/c.asf.bak", vt::ReadBytes(d00 + "/a.asf"));
    vt::WriteBytes(d00 + "/d.asf.asf", vt::ReadBytes(d00 + "/a.asf"));
    vt::WriteBytes(d00 + "/e.asf", QByteArray());
    vt::WriteBytes(d00 + "/f.asf", vt::ReadBytes(d00 + "/a.asf").left(60));
    vt::WriteBytes(d00 + "/g.asf", vt::ReadBytes(d00 + "/a.asf").left(101));
    QByteArray foreign(4096, 'x');
    vt::WriteBytes(d00 + "/._FILE00001.ASF", foreign);
    vt::WriteBytes(d00 + "/RIFF.asf", QByteArray("RIFF") + QByteArray(3000, '\1'));
    // Overwrites the 8-byte little-endian file time at byte offset 78 with one second past
    // 9999/12/31 23:59:59. That is a date no four-digit year can show.
    QByteArray farFuture = vt::ReadBytes(d00 + "/a.asf");
    const uint64_t year10000 = vt::FileTime(9999, 12, 31, 23, 59, 59) + 10000000;
    for (int i = 0; i < 8; ++i) farFuture[78 + i] = char(uint8_t(year10000 >> (8 * i)));
    vt::WriteBytes(d00 + "/h.asf", farFuture);
    vt::MakeRecording(card.data + "/00/deep/too/i.asf", t1, 2);  // depth 3

    // The expected date text is the same in UTC and in Tokyo, so the listed date must not depend
    // on the local zone.
    for (const char* tz : {"UTC", "Asia/Tokyo"}) {
        SetTimeZone(tz);
        const std::vector<Row> rows = ScanRows(card.data);
        // B.ASF (2024) comes before a.asf (2025) because ScanRows sorts by date, not by name or
        // folder.
        ASSERT_EQ(rows.size(), 2u) << tz;
        EXPECT_EQ(rows[0].name, "B.ASF");
        EXPECT_EQ(rows[0].date, "2024/05/17 08:30:15") << tz;
        EXPECT_EQ(rows[1].name, "a.asf");
        EXPECT_EQ(rows[1].date, "2025/01/31 23:59:59") << tz;
        for (const Row& r : rows) {
            const QString path = (r.name == "a.asf" ? d00 : d01) + "/" + r.name;
            // ffprobe's duration is floored to whole seconds and printed as HH:MM:SS. For example,
            // 2.9 s gives s = 2 and "00:00:02", which the row must match.
            const QJsonObject fmt = QJsonDocument::fromJson(
                vt::Run(vt::FfprobeProgram(), {"-v", "error", "-show_format", "-of", "json", path}))
                                        .object()["format"].toObject();
            const long s = long(std::floor(fmt["duration"].toString().toDouble()));
            EXPECT_EQ(r.duration, QString::asprintf("%02ld:%02ld:%02ld", s / 3600, s % 3600 / 60, s % 60)) << r.name;
        }
    }
    // Restores UTC so tests run after this one do not inherit Tokyo.
    SetTimeZone("UTC");
}

// Recordings a pulled or damaged card leaves (cut short, without their index, grown with zeros,
// never closed) and headers that claim more than the file holds each get a row with the length
// their data holds; none is passed over with a log line.
TEST(Scan, DamagedRecordingsAreListedWithTheLengthTheirDataHolds) {
    vt::Card card;
    const QString source = card.root + "/good.asf";
    vt::MakeRecording(source, vt::FileTime(2025, 1, 31, 9, 0, 0), 10);
    const QByteArray good = vt::ReadBytes(source);
    const struct {
        vt::Damage damage;
        bool whole;  // the data is all there
    } cases[] = {{vt::Damage::CutInPacketHalfway, false}, {vt::Damage::CutAtAQuarter, false},
                 {vt::Damage::CutAfterFirstPacket, false}, {vt::Damage::WithoutIndex, true},
                 {vt::Damage::ZerosAfter, true},          {vt::Damage::DurationOf25Hours, true},
                 {vt::Damage::PacketCountAll, true},      {vt::Damage::NeverClosedWithZeros, true}};
    // Each damaged copy gets its own file time, 10:00 plus i minutes, at offset 78. Sorting by
    // date then keeps the rows in case order, and the check loop depends on that because it pairs
    // rows[i] with cases[i].
    for (int i = 0; i < int(std::size(cases)); ++i)
        vt::WriteBytes(card.data + QString("/00/FILE%1.ASF").arg(i + 1, 5, 10, QChar('0')),
                       vt::WithLe64(vt::Damaged(good, cases[i].damage), 78, vt::FileTime(2025, 1, 31, 10, i, 0)));
    // The viewer's Icon folder and a log module are set up so that a recording passed over during
    // the scan would leave a line in Log.log, which the last check reads.
    QDir().mkpath(card.viewer + "/Icon");
    SetViewerFolder(card.viewer);
    TMyLogModule log(card.viewer);
    MyLogModule = &log;
    const std::vector<Row> rows = ScanRows(card.data);
    // The global pointer is cleared before the local log goes out of scope. The log is closed
    // before its file is read below.
    MyLogModule = nullptr;
    log.CloseLog();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(vt::DamageName(cases[i].damage));
        const std::optional<RecordingHeader> h = ReadRecordingHeader(card.data + "/00/" + rows[i].name);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(rows[i].duration, QString::fromStdString(DurationText(h->playDuration)));
        if (cases[i].whole) {
            EXPECT_EQ(rows[i].duration, "00:00:09");
        } else {
            // The durations are fixed-width "HH:MM:SS" strings, so a plain string comparison
            // orders them by time.
            EXPECT_LT(rows[i].duration, "00:00:09");
        }
    }
    EXPECT_FALSE(QString::fromUtf8(vt::ReadBytes(card.viewer + "/Icon/Log.log")).contains("not a recording"));
}

// A pipe named like a recording neither blocks the scan nor the header read (on the old code the
// test never returns: its time limit fails it); links, to a recording or to a folder, are not
// followed, so no recording is listed twice.
TEST(Scan, OnlyRegularFilesAreReadAndLinksAreNotFollowed) {
    vt::Card card;
    const QString d00 = card.data + "/00";
    // A header-only recording that claims 40 s. The entries added after it are a pipe, a link to
    // it and a link from folder 01 to folder 00.
    vt::WriteHeaderOnly(d00 + "/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 40ULL * 10000000);
    ASSERT_EQ(mkfifo(QFile::encodeName(d00 + "/FILE00002.ASF").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(d00 + "/FILE00001.ASF", d00 + "/FILE00003.ASF"));
    ASSERT_TRUE(QFile::link(d00, card.data + "/01"));
    std::string why;
    // The optional second argument receives the reason a header read failed. Here it must name the
    // pipe as not a regular file.
    EXPECT_FALSE(ReadRecordingHeader(d00 + "/FILE00002.ASF", &why).has_value());
    EXPECT_NE(why.find("FILE00002.ASF is not a regular file"), std::string::npos) << why;
    const std::vector<Row> rows = ScanRows(card.data);
    // One row only: neither the file link nor the folder link 01 → 00 adds a second copy of
    // FILE00001.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "FILE00001.ASF");
}

TEST(Scan, SameDatesOrderByPathAndTheCandidateLimitHolds) {
    vt::Card card;
    const uint64_t t = vt::FileTime(2025, 3, 1, 10, 0, 0);
    // Two recordings share time t and a third is one second later. The tie between the first two
    // is broken by full path, so /00/FILE00009 comes before /01/FILE00002 even though its name
    // sorts later.
    vt::WriteHeaderOnly(card.data + "/01/FILE00002.ASF", t, 0);
    vt::WriteHeaderOnly(card.data + "/00/FILE00009.ASF", t, 0);
    vt::WriteHeaderOnly(card.data + "/00/FILE00001.ASF", t + 10000000, 0);
    const std::vector<Row> rows = ScanRows(card.data);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "FILE00009.ASF");  // .../00/... before .../01/...
    EXPECT_EQ(rows[1].name, "FILE00002.ASF");
    EXPECT_EQ(rows[2].name, "FILE00001.ASF");

    QTemporaryDir many;
    QByteArray header;
    // One header-only file is written and read back as the byte image copied into every candidate.
    // It is then removed so it does not count as a candidate itself.
    vt::WriteHeaderOnly(many.filePath("x"), t, 0);
    header = vt::ReadBytes(many.filePath("x"));
    QFile::remove(many.filePath("x"));
    // 10,001 candidates, one more than the limit the count check expects.
    for (int i = 0; i < 10001; ++i) vt::WriteBytes(many.filePath(QString::asprintf("F%05d.ASF", i)), header);
    TFileList list;
    ScanContext ctx;
    // A clock that moves 7 ms per candidate: the progress shows about every 100 ms, not per file.
    int64_t now = 0;
    ctx.clockMs = [&] { return now += 7; };
    std::vector<int> shown;
    ctx.progress = [&](int count) { shown.push_back(count); };
    TFileList::CreateList(list, many.path(), 2, ctx);
    // One candidate is not listed, and the item at index 9999 is F09999.ASF.
    EXPECT_EQ(list.Count(), 10000);
    EXPECT_EQ(QFileInfo(list.Items(9999)->path).fileName(), "F09999.ASF");
    // Each clock read adds 7 ms, and the counts below step by 15 candidates (105 ms). With 10000 ×
    // 7 / 105 = 666 calls, the first report shows 16, the second 31, and so on.
    ASSERT_EQ(shown.size(), 10000u * 7 / 105);  // 15 candidates of 7 ms per call
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], int(i + 1) * 15 + 1) << i;
}

// ---- the list pane with a fake player ------------------------------------------------------

class ListPane : public testing::Test {
protected:
    // HOME points at a temporary folder, so anything the viewer writes under home (the copy test
    // checks Brekka/Data) stays out of the real home folder.
    void SetUp() override {
        qputenv("HOME", home.path().toUtf8());
        // Rows A, B, C (by date), D is an event recording.
        vt::WriteHeaderOnly(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 400000000);
        vt::WriteHeaderOnly(card.data + "/00/FILE00002.ASF", vt::FileTime(2025, 1, 31, 11, 0, 0), 400000000);
        vt::WriteHeaderOnly(card.data + "/01/SAVE00003.ASF", vt::FileTime(2025, 2, 1, 9, 0, 0), 400000000);
        viewer = std::make_unique<vt::Viewer>(card.viewer);
        // Runs the start-up timer's work at once. The tests then begin with the card's data folder
        // listed and its first row cued, as the first test checks.
        ListControl->TimerInitTimer();
    }
    // Drops the viewer and its global forms before the card and home folders are removed with the
    // fixture.
    void TearDown() override { viewer.reset(); }
    // Maps a visible row to its file-list item through RowFileIndex, because the event filter can
    // show only some items.
    QString Name(int row) const {
        return QFileInfo(ListControl->fileList.Items(ListControl->RowFileIndex(row))->path).fileName();
    }
    // The base name of whatever the fake player was last given, cued or playing.
    QString Playing() const { return QFileInfo(viewer->fake->source).fileName(); }
    vt::Card card;
    QTemporaryDir home;
    std::unique_ptr<vt::Viewer> viewer;
};

TEST_F(ListPane, TheFirstLoadFillsSortedRowsAndCuesTheFirst) {
    ASSERT_EQ(ListControl->listFolder, QDir::cleanPath(card.data));
    EXPECT_EQ(MainForm->EditPath->text(), ListControl->listFolder);
    ASSERT_EQ(ListControl->RowCount(), 3);
    EXPECT_EQ(Name(0), "FILE00001.ASF");
    EXPECT_EQ(Name(2), "SAVE00003.ASF");
    EXPECT_EQ(ListControl->ListView1->topLevelItem(0)->text(TListControl::ColDate), "2025/01/31 10:00:00");
    EXPECT_EQ(ListControl->ListView1->topLevelItem(0)->text(TListControl::ColDuration), "00:00:40");
    EXPECT_EQ(ListControl->currentRow, 0);
    EXPECT_EQ(Playing(), "FILE00001.ASF");
    EXPECT_EQ(viewer->fake->state, GraphState::Stopped) << "a fresh start only cues";
    EXPECT_TRUE(MainForm->ImagePlay->isEnabled());
    QString still;
    // The still's name is the recording's date as yyMMddHHmmss, an underscore and the base name
    // with .jpg: 2025/01/31 10:00:00 and FILE00001.ASF give 250131100000_FILE00001.jpg.
    ASSERT_TRUE(ListControl->GetScreeshotFileName(still));
    EXPECT_EQ(still, "250131100000_FILE00001.jpg");
}

// A checked row's box shows a tick, an unchecked row's box none (rows 1 and 2: not selected).
TEST_F(ListPane, ACheckedBoxShowsATick) {
    QTreeWidget* list = ListControl->ListView1;
    ListControl->SetRowChecked(1, true);
    ListControl->SetRowChecked(2, false);
    // The viewport is grabbed once. The lambda below measures both rows in this one picture.
    const QImage view = list->viewport()->grab().toImage();
    // Pixels of the box that differ strongly from its most common colour inside its frame.
    auto marks = [&](int row) {
        // The check column's cell in the row: horizontal span from the header section, vertical
        // span from the item's rectangle.
        const QRect rowRect = list->visualItemRect(list->topLevelItem(row));
        const QRect cell(list->header()->sectionViewportPosition(TListControl::ColCheck), rowRect.top(),
                         list->header()->sectionSize(TListControl::ColCheck), rowRect.height());
        // The cell's top-left pixel is taken as the background. The box is the bounding rectangle
        // of every pixel that differs from it.
        const QRgb ground = view.pixel(cell.topLeft());
        QRect box;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                if (view.pixel(x, y) != ground) box |= QRect(x, y, 1, 1);
        // Shrinking by 2 pixels on each side leaves the box's frame out, so only the inside is
        // counted.
        const QRect inside = box.adjusted(2, 2, -2, -2);
        std::map<QRgb, int> counts;
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x) ++counts[view.pixel(x, y)];
        // -1 when the inside is empty, which fails both checks below.
        if (counts.empty()) return -1;
        const QRgb most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                              return a.second < b.second;
                          })->first;
        int n = 0;
        // Counts the pixels whose summed red, green and blue distance from the most common inside
        // colour exceeds 150. A tick's dark strokes on a light box pass this bar; light
        // anti-aliasing does not.
        for (const auto& [c, k] : counts)
            if (std::abs(qRed(c) - qRed(most)) + std::abs(qGreen(c) - qGreen(most)) + std::abs(qBlue(c) - qBlue(most)) > 150)
                n += k;
        return n;
    };
    EXPECT_GE(marks(1), 3) << "the checked box holds a tick";
    EXPECT_EQ(marks(2), 0) << "the unchecked box is empty";
}

TEST_F(ListPane, NextAndPreviousWrapAroundAndMarkTheRowLeft) {
    // Row 2 is made current and played, so the first Next has to wrap past the last row.
    ListControl->currentRow = 2;
    ListControl->PlaySelListFiles(true);
    const struct {
        bool next;
        int row;
        const char* file;
    } steps[] = {{true, 0, "FILE00001.ASF"}, {false, 2, "SAVE00003.ASF"}, {false, 1, "FILE00002.ASF"}};
    int from = 2;
    for (const auto& s : steps) {
        if (s.next)
            ListControl->PlayNextFile();
        else
            ListControl->PlayPrevFile();
        EXPECT_EQ(ListControl->currentRow, s.row);
        EXPECT_EQ(ListControl->SelectedRow(), s.row);
        EXPECT_EQ(Playing(), s.file);
        // Leaving a row sets its played mark. Entering a row leaves its mark clear.
        EXPECT_TRUE(ListControl->RowPlayedMark(from)) << "the row left behind";
        EXPECT_FALSE(ListControl->RowPlayedMark(s.row)) << "the row entered";
        from = s.row;
    }
}

TEST_F(ListPane, EventHeaderTogglesEventRowsKeepingTheCurrentRecording) {
    ListControl->PlayNextFile();
    ListControl->PlayNextFile();  // SAVE00003 current
    // The first click on the event column shows only event recordings (the SAVE file). The second
    // click shows every row again and keeps SAVE00003 current at its full-list row, 2.
    ListControl->ListView1ColumnClick(TListControl::ColEvent);
    ASSERT_EQ(ListControl->RowCount(), 1);
    EXPECT_EQ(Name(0), "SAVE00003.ASF");
    ListControl->ListView1ColumnClick(TListControl::ColEvent);
    ASSERT_EQ(ListControl->RowCount(), 3);
    EXPECT_EQ(ListControl->currentRow, 2);
    EXPECT_EQ(Playing(), "SAVE00003.ASF");

    // With the only event recording gone, the event filter shows no rows and Play is turned off.
    // Turning the filter off shows the two that are left.
    QFile::remove(card.data + "/01/SAVE00003.ASF");
    ListControl->ListRefresh(ListControl->listFolder);
    ListControl->ListView1ColumnClick(TListControl::ColEvent);
    EXPECT_EQ(ListControl->RowCount(), 0);
    EXPECT_FALSE(MainForm->ImagePlay->isEnabled());
    ListControl->ListView1ColumnClick(TListControl::ColEvent);
    EXPECT_EQ(ListControl->RowCount(), 2);
}

TEST_F(ListPane, DeletingThePlayingRowAndRowsAboveItOnACardLeavesOneMarker) {
    // FILE00004 is dated after SAVE00003, so it becomes row 3, the row after the one that is
    // playing.
    vt::WriteHeaderOnly(card.data + "/01/FILE00004.ASF", vt::FileTime(2025, 2, 2, 9, 0, 0), 400000000);
    ListControl->ListRefresh(ListControl->listFolder);
    ListControl->PlayNextFile();
    ListControl->PlayNextFile();  // SAVE00003 (row 2) current
    ListControl->SetRowChecked(0, true);
    ListControl->SetRowChecked(2, true);
    ListControl->DeleteCheckedFiles();
    // Only message 12 appears: the same message that, answered 2, stops the delete in a later
    // test.
    EXPECT_EQ(viewer->shown, std::vector<int>({12}));
    ASSERT_EQ(ListControl->RowCount(), 2);
    EXPECT_EQ(Name(0), "FILE00002.ASF");
    EXPECT_EQ(Name(1), "FILE00004.ASF");
    EXPECT_FALSE(QFile::exists(card.data + "/00/FILE00001.ASF"));
    EXPECT_FALSE(QFile::exists(card.data + "/01/SAVE00003.ASF"));
    // Rows 0 and 2 go, leaving FILE00002 and FILE00004. The current row moves to FILE00004, which
    // was after the deleted playing row and is now row 1.
    EXPECT_EQ(ListControl->currentRow, 1) << "the row after the deleted playing row";
    EXPECT_EQ(Playing(), "FILE00004.ASF");
    // A delete on a card leaves an empty FILE_DEL marker in its data folder.
    EXPECT_TRUE(QFile::exists(card.data + "/FILE_DEL"));
    EXPECT_EQ(QFileInfo(card.data + "/FILE_DEL").size(), 0);

    vt::WriteBytes(card.data + "/FILE_DEL", "kept");
    ListControl->SetRowChecked(0, true);
    ListControl->DeleteCheckedFiles();
    EXPECT_EQ(vt::ReadBytes(card.data + "/FILE_DEL"), "kept") << "an existing marker stays as it is";
    ASSERT_EQ(ListControl->RowCount(), 1);
    EXPECT_EQ(Playing(), "FILE00004.ASF") << "the current recording survives";

    // Deleting the last row leaves no current row (-1) and Play off.
    ListControl->SetRowChecked(0, true);
    ListControl->DeleteCheckedFiles();
    EXPECT_EQ(ListControl->RowCount(), 0);
    EXPECT_EQ(ListControl->currentRow, -1);
    EXPECT_FALSE(MainForm->ImagePlay->isEnabled());
}

// With every row deleted there is no picture to keep or print: the still and print buttons
// are off with the other controls, also after the player's stop arrives; a recording shown
// again brings them back.
TEST_F(ListPane, DeletingEveryRowTurnsTheStillAndPrintButtonsOffUntilARecordingIsShown) {
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "while playing" : "cued");
        ListControl->ListRefresh(ListControl->listFolder);
        ASSERT_EQ(ListControl->RowCount(), 3);
        // playState 2 is playing and 0 is cued, as the next check states for each pass.
        if (playing) MainForm->ImagePlay->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(Viewer().playState, playing ? 2 : 0);
        for (int r = 0; r < ListControl->RowCount(); ++r) ListControl->SetRowChecked(r, true);
        ListControl->DeleteCheckedFiles();
        QCoreApplication::processEvents();  // the player's stop, posted
        ASSERT_EQ(ListControl->RowCount(), 0);
        EXPECT_FALSE(MainForm->ImageScreenShot->isEnabled());
        EXPECT_FALSE(MainForm->ImagePrint->isEnabled());

        // The three recordings are written again, so a refresh brings back the fixture's rows. The
        // second pass of the loop also starts from these rows.
        vt::WriteHeaderOnly(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 400000000);
        vt::WriteHeaderOnly(card.data + "/00/FILE00002.ASF", vt::FileTime(2025, 1, 31, 11, 0, 0), 400000000);
        vt::WriteHeaderOnly(card.data + "/01/SAVE00003.ASF", vt::FileTime(2025, 2, 1, 9, 0, 0), 400000000);
        ListControl->ListRefresh(ListControl->listFolder);
        QCoreApplication::processEvents();
        ASSERT_EQ(ListControl->RowCount(), 3);
        EXPECT_EQ(Viewer().playState, 0) << "the first row cued";
        EXPECT_TRUE(MainForm->ImageScreenShot->isEnabled());
        EXPECT_TRUE(MainForm->ImagePrint->isEnabled());
    }
}

// A delete of many rows shows its progress (and lets events run) about every 100 ms, not for
// every row, and the deleted rows leave the list in runs, not one by one: both redid the
// whole list for each row, which made a delete of 2,000 recordings take most of a minute.
TEST_F(ListPane, ManyDeletedRowsLeaveTogetherWithTheProgressShownEvery100Ms) {
    // Names 00010 to 00046 add 37 recordings, which with the fixture's 3 gives 40. Their dates are
    // all later than the fixture's.
    for (int i = 10; i < 47; ++i)
        vt::WriteHeaderOnly(card.data + QString("/01/FILE%1.ASF").arg(i, 5, 10, QChar('0')),
                            vt::FileTime(2025, 3, 1, 10, i, 0), 400000000);
    ListControl->ListRefresh(ListControl->listFolder);
    const int rows = ListControl->RowCount();
    ASSERT_EQ(rows, 40);
    for (int r = 0; r < rows; ++r) ListControl->SetRowChecked(r, true);
    int64_t now = 0;
    ListControl->clockMs = [&] { return now += 10; };  // 10 ms a row
    int progressShown = 0, removals = 0;
    // Counts progress-bar updates and model row removals. Fewer of either than rows means the
    // delete batched its work.
    QObject::connect(ProgForm->ProgressBar1, &QProgressBar::valueChanged, [&] { ++progressShown; });
    QObject::connect(ListControl->ListView1->model(), &QAbstractItemModel::rowsRemoved, [&] { ++removals; });
    ListControl->DeleteCheckedFiles();
    // The clock lambda holds a reference to a local, so it is cleared before the test returns.
    ListControl->clockMs = nullptr;
    EXPECT_EQ(ListControl->RowCount(), 0);
    EXPECT_TRUE(QDir(card.data + "/00").entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(card.data + "/01").entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QFile::exists(card.data + "/FILE_DEL"));
    // 40 rows at 10 ms take 400 ms, so about 4 updates at 100 ms. rows / 8 = 5 is the upper bound,
    // and at least 2 must show.
    EXPECT_LE(progressShown, rows / 8) << "about every 100 ms of 10 ms rows";
    EXPECT_GE(progressShown, 2);
    EXPECT_LE(removals, rows / 8);
}

TEST_F(ListPane, AFolderThatIsNotACardGetsNoMarker) {
    QTemporaryDir other;
    // A folder that is not a card: no card layout around DATA.
    vt::WriteHeaderOnly(other.filePath("DATA/x/FILE00007.ASF"), vt::FileTime(2025, 1, 1, 0, 0, 0), 0);
    MainForm->EditPath->setText(other.filePath("DATA"));
    // Confirming the typed path lists that folder, here with its single recording.
    QTest::keyClick(MainForm->EditPath, Qt::Key_Return);  // the typed folder confirmed
    ASSERT_EQ(ListControl->RowCount(), 1);
    ListControl->SetRowChecked(0, true);
    ListControl->DeleteCheckedFiles();
    EXPECT_EQ(ListControl->RowCount(), 0);
    // No marker is written in the picked folder, and none on the card either.
    EXPECT_FALSE(QFile::exists(other.filePath("DATA/FILE_DEL")));
    EXPECT_FALSE(QFile::exists(card.data + "/FILE_DEL"));
}

// A folder the user picks outside the card stays the user's choice: it is listed, played and
// deleted from, and the card it lies on (a folder of it here) gets the deletion marker in its
// data folder, above the folder picked.
TEST_F(ListPane, AFolderPickedOutsideTheCardIsListedPlayedAndDeletedFrom) {
    vt::Card other;
    vt::WriteHeaderOnly(other.data + "/00/FILE00011.ASF", vt::FileTime(2025, 3, 1, 10, 0, 0), 400000000);
    vt::WriteHeaderOnly(other.data + "/00/FILE00012.ASF", vt::FileTime(2025, 3, 1, 11, 0, 0), 400000000);
    // The fake folder dialog answers with this path when the folder button is clicked.
    viewer->chosenFolder = other.data + "/00";
    ListControl->ImageFolderClick();
    ASSERT_EQ(ListControl->RowCount(), 2);
    EXPECT_EQ(Playing(), "FILE00011.ASF");
    ListControl->SetRowChecked(0, true);
    ListControl->DeleteCheckedFiles();
    EXPECT_EQ(ListControl->RowCount(), 1);
    EXPECT_FALSE(QFile::exists(other.data + "/00/FILE00011.ASF"));
    // The marker goes into the other card's data folder, above the 00 folder that was picked, and
    // not onto the first card.
    EXPECT_TRUE(QFile::exists(other.data + "/FILE_DEL"));
    EXPECT_FALSE(QFile::exists(card.data + "/FILE_DEL"));

    // Back on the card: the folder picked before is no longer reached.
    viewer->chosenFolder = card.data;
    ListControl->ImageFolderClick();
    EXPECT_EQ(ListControl->RowCount(), 3);
    // Once the list is back on the first card, a read of a file under the folder picked before is
    // refused (1 << 20 is the size limit passed).
    EXPECT_EQ(ReadCardFile(other.data + "/00/FILE00012.ASF", 1 << 20).status, CardStatus::Refused);
}

TEST_F(ListPane, NothingCheckedOrNotConfirmedDeletesNothing) {
    // With nothing checked, message 18 appears and nothing is deleted.
    ListControl->DeleteCheckedFiles();
    ListControl->SetRowChecked(1, true);
    // Answer 2 to message 12 declines the delete, so all three rows stay and no marker is made.
    viewer->answers[12] = 2;
    ListControl->DeleteCheckedFiles();
    EXPECT_EQ(viewer->shown, std::vector<int>({18, 12}));
    EXPECT_EQ(ListControl->RowCount(), 3);
    EXPECT_FALSE(QFile::exists(card.data + "/FILE_DEL"));
}

TEST_F(ListPane, CheckAllDuringTheLoopDoesNotWidenTheDeletion) {
    ListControl->SetRowChecked(1, true);
    bool clicked = false;
    // While the loop lets events run, the check-all header is clicked.
    QTimer::singleShot(0, [&] {
        ListControl->ListView1ColumnClick(TListControl::ColCheck);
        ListControl->ListView1->header()->sectionClicked(TListControl::ColCheck);
        MainForm->EditPath->setText("/");
        QTest::keyClick(MainForm->EditPath, Qt::Key_Return);
        clicked = true;
    });
    ListControl->DeleteCheckedFiles();
    EXPECT_TRUE(clicked);
    // Only the row checked before the delete began is removed. The list folder is still the card's
    // data folder, so the typed "/" was not loaded into it.
    EXPECT_EQ(ListControl->RowCount(), 2);
    EXPECT_TRUE(QFile::exists(card.data + "/00/FILE00001.ASF"));
    EXPECT_FALSE(QFile::exists(card.data + "/00/FILE00002.ASF"));
    EXPECT_TRUE(QFile::exists(card.data + "/01/SAVE00003.ASF"));
    EXPECT_EQ(ListControl->listFolder, QDir::cleanPath(card.data));
}

TEST_F(ListPane, AFailedDeleteIsReportedAndItsRowStays) {
    // A folder in place of a recording's file cannot be removed as a file.
    QFile::remove(card.data + "/00/FILE00002.ASF");
    // Writing a file under the recording's path leaves a folder where FILE00002.ASF was.
    vt::WriteHeaderOnly(card.data + "/00/FILE00002.ASF/keep", 0, 0);
    std::vector<std::string> alerts;
    // The message-box hook is swapped for one that records texts and is restored right after the
    // delete, so later tests get the real one back.
    auto saved = TMyLogModule::MessageBox();
    TMyLogModule::MessageBox() = [&](const std::string& t, int) { alerts.push_back(t); };
    ListControl->fileList.Items(1)->path = card.data + "/00/FILE00002.ASF";
    ListControl->SetRowChecked(0, true);
    ListControl->SetRowChecked(1, true);
    ListControl->DeleteCheckedFiles();
    TMyLogModule::MessageBox() = saved;
    // FILE00001 is deleted, and the folder row stays as row 0. Exactly one alert is raised, and it
    // names the file.
    ASSERT_EQ(ListControl->RowCount(), 2);
    EXPECT_EQ(Name(0), "FILE00002.ASF");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("ファイルの削除が失敗しました。 ERROR:"), std::string::npos);
    EXPECT_NE(alerts[0].find("FILE00002.ASF"), std::string::npos);
}

TEST_F(ListPane, CopyGoesIntoDayFoldersAndAsksBeforeOverwriting) {
    // FILE00005 shares FILE00001's day, 2025/01/31, so both must land in the same day folder.
    vt::WriteHeaderOnly(card.data + "/01/FILE00005.ASF", vt::FileTime(2025, 1, 31, 12, 0, 0), 0);
    ListControl->ListRefresh(ListControl->listFolder);
    QTemporaryDir dest;
    viewer->chosenFolder = dest.filePath("Save");
    QDir().mkpath(viewer->chosenFolder);
    for (int r = 0; r < ListControl->RowCount(); ++r)
        ListControl->SetRowChecked(r, Name(r) != "FILE00002.ASF");
    ListControl->ImageDownLoadClick();
    EXPECT_EQ(viewer->shown, std::vector<int>({20}));
    EXPECT_EQ(viewer->shownTexts.back().toStdString(), "コピーが終了しました。\nコピー：3件　スキップ：0件");
    EXPECT_TRUE(QDir(home.filePath("Brekka/Data")).exists());
    // Each copy goes into a yyyyMMdd folder named after its recording date, under the chosen
    // folder.
    EXPECT_EQ(QDir(dest.filePath("Save/20250131")).entryList(QDir::Files),
              QStringList({"FILE00001.ASF", "FILE00005.ASF"}));
    EXPECT_EQ(QDir(dest.filePath("Save/20250201")).entryList(QDir::Files), QStringList({"SAVE00003.ASF"}));

    viewer->shown.clear();
    viewer->shownTexts.clear();
    // After the first copy all three targets exist, so each is asked about (message 10 three
    // times). Answer 2 skips every one, and the old bytes stay.
    vt::WriteBytes(dest.filePath("Save/20250131/FILE00001.ASF"), "old");
    viewer->answers[10] = 2;  // キャンセル
    ListControl->ImageDownLoadClick();
    EXPECT_EQ(vt::ReadBytes(dest.filePath("Save/20250131/FILE00001.ASF")), "old");
    EXPECT_EQ(viewer->shown, std::vector<int>({10, 10, 10, 20}));
    EXPECT_EQ(viewer->shownTexts.back().toStdString(), "コピーが終了しました。\nコピー：0件　スキップ：3件")
        << "every file skipped: the end message says so";
    // Answer 1 overwrites. The first question names FILE00001, the first checked row, and the end
    // message counts all three as copied.
    viewer->answers[10] = 1;  // 実行
    ListControl->ImageDownLoadClick();
    EXPECT_EQ(vt::ReadBytes(dest.filePath("Save/20250131/FILE00001.ASF")),
              vt::ReadBytes(card.data + "/00/FILE00001.ASF"));
    ASSERT_GE(viewer->shownTexts.size(), 2u);
    EXPECT_EQ(viewer->shownTexts[0].toStdString(), "既存ファイル(FILE00001.ASF)があります。\n上書きしますか。");
    EXPECT_EQ(viewer->shownTexts.back().toStdString(), "コピーが終了しました。\nコピー：3件　スキップ：0件");
}

TEST_F(ListPane, ACopyThatCannotMakeItsDayFolderIsNotReportedAsFinished) {
    QTemporaryDir dest;
    viewer->chosenFolder = dest.path();
    // A plain file takes the name the day folder needs, so the folder cannot be made. Only message
    // 9 appears, not the end message 20.
    vt::WriteBytes(dest.filePath("20250131"), "a file where the day folder goes");
    ListControl->SetRowChecked(0, true);
    ListControl->ImageDownLoadClick();
    EXPECT_EQ(viewer->shown, std::vector<int>({9}));

    viewer->shown.clear();
    ListControl->ImageDownLoadClick();
    // An empty chosen folder acts as a cancelled dialog: the copy stops without any message.
    viewer->chosenFolder.clear();  // cancelled folder dialog
    ListControl->ImageDownLoadClick();
    EXPECT_EQ(viewer->shown, std::vector<int>({9}));
    ListControl->SetRowChecked(0, false);
    ListControl->ImageDownLoadClick();
    // With no row checked, message 19 appears.
    EXPECT_EQ(viewer->shown, std::vector<int>({9, 19}));
}

}  // namespace
