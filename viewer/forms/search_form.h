// The search dialog: jumps to the recording nearest to a date and time. The recording list
// presets it with the playing row's date, hour and minute and hands it its list view; "検索"
// picks a row of that view (rows are in date order; with the event filter on, only event rows
// are there) and lets the list play it.
#ifndef MARVANE_SEARCH_FORM_H
#define MARVANE_SEARCH_FORM_H

#include <functional>

#include <QDateTime>
#include <QDialog>
#include <QStringList>

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;

// The row the search chooses among rows of date texts "yyyy/MM/dd HH:mm:ss" in date order for the
// target date and time; `midnight` when the searched time was 00:00. -1 when there is no row.
int ChooseSearchRow(const QStringList& rowDates, const QDateTime& target, bool midnight);

class TFormSearch : public QDialog {
    Q_OBJECT
public:
    static constexpr int kBadTimeMessage = 24;  // the hour or minute field holds no time

    explicit TFormSearch(QWidget* parent = nullptr);
    ~TFormSearch() override;
    // The list searched, the column of its dates, and what selects a row of it (the list's own
    // selection handler).
    void SetListView(QTreeWidget* list, int dateColumn = 1, std::function<void(int)> selectRow = {}) {
        list_ = list;
        dateColumn_ = dateColumn;
        selectRow_ = std::move(selectRow);
    }
    QTreeWidget* ListView() const { return list_; }

    void ButtonSearchClick();
    void ButtonCancelClick();
    // The up/down arrows of the hour and minute fields: the value steps by one and wraps
    // (23 <-> 0, 59 <-> 0).
    void ScrollBarHourStep(bool up);
    void ScrollBarMinuteStep(bool up);

    QLabel* LabelHeader;
    QLabel* LabelDate;
    QDateEdit* DateTimePicker1;
    QLabel* LabelTime;
    QLineEdit* EditHour;
    QLabel* LabelHH;
    QToolButton *ScrollBarHourUp, *ScrollBarHourDown;
    QLineEdit* EditTime;  // the minute
    QLabel* LabelMM;
    QToolButton *ScrollBarMinuteUp, *ScrollBarMinuteDown;
    QPushButton* ButtonSearch;
    QPushButton* ButtonCancel;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void PostRepaint();
    int dateColumn_ = 1;
    std::function<void(int)> selectRow_;
    QTreeWidget* list_ = nullptr;
};

extern TFormSearch* FormSearch;

#endif
