#include "search_form.h"

#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>

#include "messages.h"
#include "log_module.h"
#include "play_control.h"

TFormSearch* FormSearch = nullptr;

namespace {

// A row's date text read as a calendar date and time, without any time zone (so that no clock
// change makes a time unreadable or moves it).
QDateTime ReadDateText(const QString& text) {
    const QDate d = QDate::fromString(text.left(10), "yyyy/MM/dd");
    const QTime t = QTime::fromString(text.mid(11, 8), "HH:mm:ss");
    if (!d.isValid() || !t.isValid() || text.size() < 19) return QDateTime();
    return QDateTime(d, t, Qt::UTC);
}

QString TwoDigits(int v) { return QString::asprintf("%02d", v); }

}  // namespace

int ChooseSearchRow(const QStringList& rowDates, const QDateTime& target, bool midnight) {
    int previous = -1;  // the last readable row before the one looked at
    QDateTime previousTime;
    for (int i = 0; i < rowDates.size(); ++i) {
        const QDateTime t = ReadDateText(rowDates[i]);
        if (!t.isValid()) continue;
        if (t > target) {
            if (midnight && t.date() == target.date()) return i;  // the day's first recording
            if (previous >= 0 && previousTime.msecsTo(target) < target.msecsTo(t)) return previous;
            return i;
        }
        previous = i;
        previousTime = t;
    }
    return rowDates.isEmpty() ? -1 : int(rowDates.size()) - 1;
}

TFormSearch::TFormSearch(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    FormSearch = this;
    setWindowTitle("検索");
    setModal(false);
    LabelHeader = new QLabel("ファイルの日時を入力", this);
    LabelDate = new QLabel("日付", this);
    DateTimePicker1 = new QDateEdit(this);
    DateTimePicker1->setDisplayFormat("yyyy/MM/dd");
    DateTimePicker1->setCalendarPopup(true);
    LabelTime = new QLabel("時刻", this);
    auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]{0,2}"), this);
    auto field = [this, digits] {
        auto* e = new QLineEdit(this);
        e->setMaxLength(2);
        e->setValidator(digits);
        e->setFixedWidth(32);
        e->setAlignment(Qt::AlignRight);
        return e;
    };
    auto arrow = [this](Qt::ArrowType type) {
        auto* b = new QToolButton(this);
        b->setArrowType(type);
        b->setAutoRepeat(true);
        b->setFixedSize(16, 11);
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    EditHour = field();
    LabelHH = new QLabel("時", this);
    ScrollBarHourUp = arrow(Qt::UpArrow);
    ScrollBarHourDown = arrow(Qt::DownArrow);
    EditTime = field();
    LabelMM = new QLabel("分", this);
    ScrollBarMinuteUp = arrow(Qt::UpArrow);
    ScrollBarMinuteDown = arrow(Qt::DownArrow);
    ButtonSearch = new QPushButton("検索", this);
    ButtonSearch->setDefault(true);
    ButtonCancel = new QPushButton("キャンセル", this);
    ButtonCancel->setAutoDefault(false);

    auto* v = new QVBoxLayout(this);
    v->addWidget(LabelHeader);
    auto* grid = new QGridLayout;
    grid->addWidget(LabelDate, 0, 0);
    grid->addWidget(DateTimePicker1, 0, 1);
    grid->addWidget(LabelTime, 1, 0);
    auto* time = new QHBoxLayout;
    auto updown = [](QToolButton* up, QToolButton* down) {
        auto* l = new QVBoxLayout;
        l->setSpacing(0);
        l->addWidget(up);
        l->addWidget(down);
        return l;
    };
    time->addWidget(EditHour);
    time->addLayout(updown(ScrollBarHourUp, ScrollBarHourDown));
    time->addWidget(LabelHH);
    time->addSpacing(8);
    time->addWidget(EditTime);
    time->addLayout(updown(ScrollBarMinuteUp, ScrollBarMinuteDown));
    time->addWidget(LabelMM);
    time->addStretch();
    grid->addLayout(time, 1, 1);
    v->addLayout(grid);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonSearch);
    buttons->addWidget(ButtonCancel);
    v->addLayout(buttons);

    connect(ButtonSearch, &QPushButton::clicked, this, &TFormSearch::ButtonSearchClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &TFormSearch::ButtonCancelClick);
    connect(ScrollBarHourUp, &QToolButton::clicked, this, [this] { ScrollBarHourStep(true); });
    connect(ScrollBarHourDown, &QToolButton::clicked, this, [this] { ScrollBarHourStep(false); });
    connect(ScrollBarMinuteUp, &QToolButton::clicked, this, [this] { ScrollBarMinuteStep(true); });
    connect(ScrollBarMinuteDown, &QToolButton::clicked, this, [this] { ScrollBarMinuteStep(false); });
}

TFormSearch::~TFormSearch() {
    if (FormSearch == this) FormSearch = nullptr;
}

void TFormSearch::showEvent(QShowEvent* e) {
    // Centred on the main window.
    if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        adjustSize();
        const QRect r = owner->frameGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(e);
}

void TFormSearch::PostRepaint() {
    if (PlayControl) QMetaObject::invokeMethod(PlayControl, "FormPaint", Qt::QueuedConnection, Q_ARG(int, 1));
}

namespace {
void Step(QLineEdit* field, bool up, int top) {
    int v = field->text().isEmpty() ? 0 : field->text().toInt();
    v += up ? 1 : -1;
    if (v > top) v = 0;
    if (v < 0) v = top;
    field->setText(TwoDigits(v));
}
}  // namespace

void TFormSearch::ScrollBarHourStep(bool up) { Step(EditHour, up, 23); }
void TFormSearch::ScrollBarMinuteStep(bool up) { Step(EditTime, up, 59); }

void TFormSearch::ButtonSearchClick() {
    try {
        if (!list_ || list_->topLevelItemCount() == 0) return;  // nothing to search
        if (EditHour->text().isEmpty()) EditHour->setText("00");
        if (EditTime->text().isEmpty()) EditTime->setText("00");
        bool okHour = false, okMinute = false;
        const int hour = EditHour->text().toInt(&okHour);
        const int minute = EditTime->text().toInt(&okMinute);
        const QDate date = DateTimePicker1->date();
        if (!okHour || !okMinute || hour < 0 || hour > 23 || minute < 0 || minute > 59 || !date.isValid()) {
            ShowMsg(kBadTimeMessage);
            QLineEdit* bad = (!okHour || hour < 0 || hour > 23) ? EditHour : EditTime;
            bad->setFocus();
            bad->selectAll();
            return;
        }
        const QDateTime target(date, QTime(hour, minute, 0), Qt::UTC);
        QStringList dates;
        for (int i = 0; i < list_->topLevelItemCount(); ++i)
            dates << list_->topLevelItem(i)->text(dateColumn_);
        const int row = ChooseSearchRow(dates, target, hour == 0 && minute == 0);
        if (row < 0) return;
        hide();
        QTreeWidgetItem* item = list_->topLevelItem(row);
        list_->setCurrentItem(item);
        item->setSelected(true);
        if (selectRow_) selectRow_(row);
        list_->scrollToItem(item);
        PostRepaint();
        list_->setFocus();
    } catch (const std::exception& e) {
        LogError(std::string("TFormSearch::ButtonSearchClick ERROR:") + e.what());
    }
}

void TFormSearch::ButtonCancelClick() {
    hide();
    PostRepaint();
}
