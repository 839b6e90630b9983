// The search dialog: the row chosen for a date and time, the dialog over a real recording list
// (what it plays, the event filter, an empty list, a time that is none) and the hour and minute
// arrows.
#include <QDateEdit>
#include <QFileInfo>
#include <QLineEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

#include "forms.h"
#include "list_control.h"
#include "main_form.h"
#include "search_form.h"
#include "viewer_test_support.h"

namespace {
QDateTime At(const char* text) {
    const QString t(text);
    return QDateTime(QDate::fromString(t.left(10), "yyyy/MM/dd"), QTime::fromString(t.mid(11), "HH:mm"), Qt::UTC);
}
}  // namespace

TEST(SearchRow, NearestEarlierRowOnlyWhenStrictlyNearer) {
    const QStringList rows = {"2025/01/30 23:59:00", "2025/01/31 00:10:00", "2025/01/31 10:00:00",
                              "2025/01/31 10:05:00", "2025/01/31 10:20:00"};
    const struct {
        const char* target;
        int row;
    } cases[] = {
        {"2025/01/31 10:07", 3},  // 2 minutes after 10:05 against 13 before 10:20
        {"2025/01/31 10:13", 4},  // 8 against 7
        {"2025/01/31 10:05", 3},  // exactly a row's time
        {"2025/01/29 12:00", 0},  // before the first row
        {"2025/02/01 09:00", 4},  // after the last row
        {"2025/01/31 00:00", 1},  // midnight: the day's first recording, although 23:59 is nearer
        {"2025/01/31 00:04", 0},  // not midnight: 23:59 is nearer (5 minutes against 6)
        {"2025/01/31 00:06", 1},  // 7 against 4
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseSearchRow(rows, At(c.target), QString(c.target).endsWith("00:00")), c.row) << c.target;
    // Midnight on a day after the last row: the last row.
    EXPECT_EQ(ChooseSearchRow(rows, At("2025/02/02 00:00"), true), 4);
    // Equally near: the later row.
    EXPECT_EQ(ChooseSearchRow({"2025/01/31 10:00:00", "2025/01/31 10:10:00"}, At("2025/01/31 10:05"), false), 1);
    EXPECT_EQ(ChooseSearchRow({}, At("2025/01/31 10:05"), false), -1);
}

class SearchDialog : public testing::Test {
protected:
    void SetUp() override {
        qputenv("HOME", home.path().toUtf8());
        vt::WriteHeaderOnly(card.data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 400000000);
        vt::WriteHeaderOnly(card.data + "/00/SAVE00002.ASF", vt::FileTime(2025, 1, 31, 10, 5, 0), 400000000);
        vt::WriteHeaderOnly(card.data + "/00/FILE00003.ASF", vt::FileTime(2025, 1, 31, 10, 20, 0), 400000000);
        viewer = std::make_unique<vt::Viewer>(card.viewer);
        ListControl->TimerInitTimer();
    }
    void TearDown() override { viewer.reset(); }
    // Opens the dialog from the list and searches hour:minute of 2025/01/31.
    QString Search(const QString& hour, const QString& minute) {
        ListControl->ImageFindClick();
        EXPECT_TRUE(FormSearch->isVisible());
        FormSearch->DateTimePicker1->setDate(QDate(2025, 1, 31));
        FormSearch->EditHour->setText(hour);
        FormSearch->EditTime->setText(minute);
        FormSearch->ButtonSearchClick();
        return Playing();
    }
    QString Playing() const { return QFileInfo(viewer->fake->source).fileName(); }
    vt::Card card;
    QTemporaryDir home;
    std::unique_ptr<vt::Viewer> viewer;
};

TEST_F(SearchDialog, PlaysTheRowFoundAndSelectsIt) {
    ASSERT_EQ(ListControl->RowCount(), 3);
    EXPECT_EQ(Search("10", "13"), "FILE00003.ASF");
    EXPECT_FALSE(FormSearch->isVisible());
    EXPECT_EQ(ListControl->currentRow, 2);
    EXPECT_EQ(ListControl->SelectedRow(), 2);
    EXPECT_EQ(Search("10", "07"), "SAVE00002.ASF");
    EXPECT_EQ(ListControl->currentRow, 1);
    EXPECT_EQ(Search("", ""), "FILE00001.ASF") << "empty fields search 00:00";
    EXPECT_EQ(FormSearch->EditHour->text(), "00");
    EXPECT_EQ(FormSearch->EditTime->text(), "00");
}

TEST_F(SearchDialog, WithTheEventFilterOnlyEventRowsAreSearched) {
    ListControl->ListView1ColumnClick(TListControl::ColEvent);
    ASSERT_EQ(ListControl->RowCount(), 1);
    EXPECT_EQ(Search("10", "20"), "SAVE00002.ASF");
    EXPECT_EQ(ListControl->currentRow, 0);
}

TEST_F(SearchDialog, AnEmptyListOrATimeThatIsNoneChangesNothing) {
    ListControl->ImageFindClick();
    // An hour of 24 or a minute of 60: the numbered message, the dialog stays, nothing plays.
    for (const auto& hm : {std::pair<const char*, const char*>{"24", "00"}, {"10", "60"}}) {
        viewer->shown.clear();
        const QString before = Playing();
        const int row = ListControl->currentRow;
        FormSearch->EditHour->setText(hm.first);
        FormSearch->EditTime->setText(hm.second);
        FormSearch->ButtonSearchClick();
        EXPECT_EQ(viewer->shown, std::vector<int>{TFormSearch::kBadTimeMessage}) << hm.first << ":" << hm.second;
        EXPECT_TRUE(FormSearch->isVisible());
        EXPECT_EQ(Playing(), before);
        EXPECT_EQ(ListControl->currentRow, row);
    }
    // A list without rows: nothing happens (the dialog was opened while rows were there).
    QTreeWidget empty;
    FormSearch->SetListView(&empty);
    viewer->shown.clear();
    FormSearch->EditHour->setText("10");
    FormSearch->EditTime->setText("05");
    FormSearch->ButtonSearchClick();
    EXPECT_TRUE(viewer->shown.empty());
    EXPECT_TRUE(FormSearch->isVisible());
    FormSearch->ButtonCancelClick();
    EXPECT_FALSE(FormSearch->isVisible());
}

TEST_F(SearchDialog, ArrowsStepTheFieldsAndWrap) {
    const struct {
        bool hour, up;
        const char *from, *to;
    } cases[] = {{true, true, "23", "00"}, {true, false, "00", "23"}, {true, true, "", "01"}, {true, false, "", "23"},
                 {true, true, "09", "10"}, {false, false, "00", "59"}, {false, true, "59", "00"},
                 {false, true, "7", "08"}};
    for (const auto& c : cases) {
        QLineEdit* field = c.hour ? FormSearch->EditHour : FormSearch->EditTime;
        field->setText(c.from);
        if (c.hour)
            FormSearch->ScrollBarHourStep(c.up);
        else
            FormSearch->ScrollBarMinuteStep(c.up);
        EXPECT_EQ(field->text(), c.to) << (c.hour ? "hour " : "minute ") << c.from << (c.up ? " up" : " down");
    }
    // No limit to the clicks in one direction.
    FormSearch->EditTime->setText("00");
    for (int i = 0; i < 2400; ++i) FormSearch->ScrollBarMinuteUp->click();
    EXPECT_EQ(FormSearch->EditTime->text(), "00");
}
