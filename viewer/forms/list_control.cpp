/*
 * Lists the recordings of a folder and drives playback from that list. ListRefresh scans the
 * folder into fileList and sorts it by date, then ShowFileList builds one tree row per record that
 * is not deleted, optionally only event recordings, storing each record's fileList index in the
 * row. Selection, next/previous and deletion move currentRow and ask the rest of the viewer,
 * through signals, to play, stop or clear. Copy and delete of checked rows run under BusyScope, so
 * every entry point that checks busy_ returns early while their loops let events run.
 * RecorderCardRoot finds the card a folder lies on, where deletion leaves a FILE_DEL marker.
 */
#include "list_control.h"

#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QStorageInfo>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "card_files.h"
#include "forms.h"
#include "log_module.h"
#include "ui_seams.h"
#include "viewer_common.h"

// Set by the constructor; the destructor resets it only while it still points at this object.
TListControl* ListControl = nullptr;

namespace {
// The row's fileList index, stored on ColFileId and read back by RowFileIndex.
constexpr int kFileIdRole = Qt::UserRole;
// The played flag lives in ColPlayed's data, not only in its icon, so RowPlayedMark can read it
// back.
constexpr int kPlayedRole = Qt::UserRole + 1;

// Draws a 12 x 12 transparent pixmap holding either a centred 10 px circle or a centred 8 px
// square.
QIcon MarkIcon(QColor colour, bool round) {
    QPixmap pm(12, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    if (round)
        p.drawEllipse(1, 1, 10, 10);
    else
        p.drawRect(2, 2, 8, 8);
    return QIcon(pm);
}
// The red square marks event recordings, both on rows and on the event column's header.
QIcon EventIcon() { return MarkIcon(QColor(230, 60, 40), false); }
// The blue circle marks rows already played.
QIcon PlayedIcon() { return MarkIcon(QColor(90, 170, 255), true); }
// The yellow square replaces the event icon in the header while the list shows only event
// recordings.
QIcon FilterIcon() { return MarkIcon(QColor(255, 200, 0), false); }

// Turns the exception text into a std::string, so it can be appended to the log messages.
std::string Msg(const std::exception& e) { return e.what(); }

// Column 2's caption, shown beside its picture where the pane is wide enough for it.
const char* const kEventCaption = "イベント";
}  // namespace

// Row-changing input waits while a copy or delete loop lets events run.
class TListControl::BusyScope {
public:
    // Each entry point that checks busy_ returns at once while it is set, so events run by
    // ProcessMessages inside a copy, delete or scan cannot start another one. The destructor
    // undoes every step, also when an exception leaves the scope.
    explicit BusyScope(TListControl* l) : l_(l) {
        l_->busy_ = true;
        l_->ListView1->setEnabled(false);
        l_->ListView1->header()->setSectionsClickable(false);
        l_->EnableFolderSelect(false);
    }
    ~BusyScope() {
        l_->busy_ = false;
        l_->ListView1->setEnabled(true);
        l_->ListView1->header()->setSectionsClickable(true);
        l_->EnableFolderSelect(true);
    }

private:
    TListControl* l_;
};

// The list's check boxes on its black ground: a light frame, filled and ticked when checked.
class ListCheckStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    // Only the item-view check indicator is drawn here; every other element goes to the base
    // style.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_IndicatorItemViewItemCheck) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // The box is at most 12 px and never larger than the cell's shorter side, and it is
        // centred: a 20 x 16 cell gives side 12, offset 4 across and 2 down.
        const int side = std::min({option->rect.width(), option->rect.height(), 12});
        const QRectF box(option->rect.x() + (option->rect.width() - side) / 2,
                         option->rect.y() + (option->rect.height() - side) / 2, side, side);
        const bool checked = option->state & State_On;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        const QColor frame = checked ? QColor(0x4a, 0xa3, 0xff) : QColor(0xd8, 0xd8, 0xd8);
        painter->setPen(QPen(frame, 1));
        painter->setBrush(checked ? frame : QColor(0x10, 0x10, 0x10));
        // The half-pixel inset puts the 1 px frame on pixel centres, so it is drawn sharp.
        painter->drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
        if (checked) {
            QPainterPath tick;
            // The tick is placed by fractions of the side: for side 12 it runs from (2.64, 6.24)
            // to (5.04, 8.88) to (9.6, 3.36) within the box.
            tick.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
            tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.74);
            tick.lineTo(box.left() + side * 0.80, box.top() + side * 0.28);
            // The stroke scales with the box, 2 px at side 12, and is never thinner than 1.5 px.
            painter->setPen(QPen(Qt::white, std::max(1.5, side / 6.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        }
        painter->restore();
    }
};

namespace {
// True when the clean absolute path `path` is `top` or lies below it.
bool Below(const QString& path, const QString& top) {
    // An empty top matches nothing. A '/' is appended before the prefix test, so "/mnt/cards" is
    // not below "/mnt/card". The root "/" gets no second slash, so every absolute path is below
    // it.
    return !top.isEmpty() && (path == top || path.startsWith(top == "/" ? top : top + "/"));
}

// True when `folder` holds a folder, not a link to one, named `name` in any case. Only names are
// looked at: this finds the card a folder lies on, before any of it is reached as a card file.
bool HoldsFolder(const QString& folder, const QString& name) {
    // First an exact-case lstat, which does not follow a link. Then a case-insensitive scan of the
    // entries, which excludes links and includes hidden folders.
    struct stat st {};
    if (::lstat(QFile::encodeName(folder + "/" + name).constData(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    const QDir dir(folder, name, QDir::NoSort, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& e : dir.entryList())
        if (e.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}
}  // namespace

// Returns the nearest folder, starting with `folder` itself, that holds both a DATA and a Viewer
// folder, or an empty string. For example, /mnt/sd/DATA/sub is tested, then /mnt/sd/DATA, then
// /mnt/sd, which is returned when it holds both.
QString RecorderCardRoot(const QString& folder) {
    QString p = QDir::cleanPath(QDir(folder).absolutePath());
    // On the viewer's card the card is the one the viewer was started from, never a folder above.
    const QString card = Viewer().cardRoot;
    const bool onCard = Below(p, card);
    // The walk ends at the root of the file system the folder lies on, so a folder above that
    // mount point is never taken as the card.
    const QString mountRoot = QDir::cleanPath(QStorageInfo(p).rootPath());
    while (!p.isEmpty()) {
        // On the viewer's own card only the card root can answer, and it needs only DATA; the walk
        // never goes above it.
        if (onCard && p == card) return HoldsFolder(p, "DATA") ? p : QString();
        if (HoldsFolder(p, "DATA") && HoldsFolder(p, "Viewer")) return p;
        // At "/" QFileInfo::path returns the path itself, so this also ends the walk there.
        if (p == mountRoot || QFileInfo(p).path() == p) break;
        p = QFileInfo(p).path();
    }
    return QString();
}

// listFolder keeps the folder as given. Within the viewer's card an empty string is passed on.
// Elsewhere the card holding the folder is passed, or the folder itself when it lies on no card.
void TListControl::TakeChosenFolder(const QString& folder) {
    listFolder = folder;
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    if (Below(clean, Viewer().cardRoot)) {
        SetChosenCardFolder(QString());
        return;
    }
    // A folder outside the card is the user's to list, with the card that holds it (where its
    // deletion marker goes) when it lies on one.
    const QString card = RecorderCardRoot(clean);
    SetChosenCardFolder(card.isEmpty() ? clean : card);
}

TListControl::TListControl(QWidget* parent) : QWidget(parent) {
    ListControl = this;
    LogDebug("TListControl::TListControl() START");
    listFolder = CardDataFolder();

    ListView1 = new QTreeWidget(this);
    ListView1->setColumnCount(7);
    ListView1->setHeaderLabels({"", "", "", "録画日時", "長さ", "フレーム長さ", "file_id"});
    ListView1->headerItem()->setToolTip(ColCheck, "すべて選択／選択解除");
    ListView1->headerItem()->setToolTip(ColEvent, QString(kEventCaption) + "：イベント録画だけを表示／すべてを表示");
    ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListView1->header()->setStretchLastSection(false);
    ListView1->header()->setMinimumSectionSize(8);
    ListView1->header()->setSectionResizeMode(QHeaderView::Fixed);
    // The style is parented to the list view, so it is deleted with it; setStyle does not take
    // ownership.
    auto* checkStyle = new ListCheckStyle;
    checkStyle->setParent(ListView1);
    ListView1->setStyle(checkStyle);
    ListView1->setRootIsDecorated(false);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The hidden columns still carry data: RowDurationText reads the duration, and RowFileIndex
    // reads the file id's role.
    for (int c : {ColDuration, ColFrames, ColFileId}) ListView1->setColumnHidden(c, true);
    ListView1->headerItem()->setIcon(ColEvent, EventIcon());
    QPalette pal = ListView1->palette();
    pal.setColor(QPalette::Base, Qt::black);
    pal.setColor(QPalette::Text, Qt::white);
    ListView1->setPalette(pal);
    QFont f = ListView1->font();
    f.setPixelSize(11);
    ListView1->setFont(f);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(ListView1);

    // A selection the user makes plays that row. SelectRow and ClearRows set selecting_, which
    // makes ListView1SelectItem ignore the changes they cause.
    connect(ListView1, &QTreeWidget::itemSelectionChanged, this, [this] {
        const int row = SelectedRow();
        if (row >= 0) ListView1SelectItem(row);
    });
    connect(ListView1->header(), &QHeaderView::sectionClicked, this, [this](int c) { ListView1ColumnClick(c); });
    // When a click leaves no row selected, currentRow is selected again, so a row stays selected
    // while the list has rows.
    connect(ListView1, &QTreeWidget::itemClicked, this, [this] {
        if (SelectedRow() < 0 && RowCount() > 0 && currentRow >= 0 && currentRow < RowCount()) SelectRow(currentRow);
    });

    // Polls every 100 ms. The first scan waits in TimerInitTimer until access is granted, and the
    // timer stops then.
    TimerInit = new QTimer(this);
    TimerInit->setInterval(100);
    connect(TimerInit, &QTimer::timeout, this, [this] { TimerInitTimer(); });
    TimerInit->start();

    // Starts with no rows and with the columns sized for the parent pane.
    ClearRows();
    FitToPanel();
}

TListControl::~TListControl() {
    // Records are released here, before the list view goes with the widget's children.
    fileList.Clear();
    LogDebug("TListControl::~TListControl() END");
    if (ListControl == this) ListControl = nullptr;
}

// ---- rows ---------------------------------------------------------------------------------

int TListControl::SelectedRow() const {
    // Single selection, so the first selected item is the only one; -1 when none is selected.
    const QList<QTreeWidgetItem*> sel = ListView1->selectedItems();
    return sel.isEmpty() ? -1 : ListView1->indexOfTopLevelItem(sel.first());
}

int TListControl::RowCount() const { return ListView1->topLevelItemCount(); }

// topLevelItem returns null for a row out of range, so such a row gives -1.
int TListControl::RowFileIndex(int row) const {
    const QTreeWidgetItem* it = ListView1->topLevelItem(row);
    return it ? it->data(ColFileId, kFileIdRole).toInt() : -1;
}

// Null when the row is missing or its index lies outside fileList.
TFindData* TListControl::RowRecord(int row) const {
    const int id = RowFileIndex(row);
    return id >= 0 && id < fileList.Count() ? fileList.Items(id) : nullptr;
}

bool TListControl::RowPlayedMark(int row) const {
    const QTreeWidgetItem* it = ListView1->topLevelItem(row);
    return it && it->data(ColPlayed, kPlayedRole).toBool();
}

QString TListControl::RowDurationText() const {
    const QTreeWidgetItem* it = ListView1->topLevelItem(SelectedRow());
    return it ? it->text(ColDuration) : QString();
}

void TListControl::SetRowChecked(int row, bool checked) {
    if (QTreeWidgetItem* it = ListView1->topLevelItem(row)) it->setCheckState(ColCheck, checked ? Qt::Checked : Qt::Unchecked);
}

// Setting the mark also sets the record's playedMark, which ShowFileList reads when it rebuilds
// the rows. Clearing it changes only the row, so the mark is hidden just on the row being played.
void TListControl::SetPlayedMark(int row, bool played) {
    QTreeWidgetItem* it = ListView1->topLevelItem(row);
    if (!it) return;
    it->setData(ColPlayed, kPlayedRole, played);
    it->setIcon(ColPlayed, played ? PlayedIcon() : QIcon());
    if (played)
        if (TFindData* rec = RowRecord(row)) rec->playedMark = 1;
}

// selecting_ keeps this programmatic change from starting playback through the selection signal;
// callers play on their own.
void TListControl::SelectRow(int row) {
    QTreeWidgetItem* it = ListView1->topLevelItem(row);
    if (!it) return;
    selecting_ = true;
    ListView1->setCurrentItem(it);
    it->setSelected(true);
    selecting_ = false;
}

// Clearing the view changes the selection too; selecting_ keeps that from reaching
// ListView1SelectItem.
void TListControl::ClearRows() {
    selecting_ = true;
    ListView1->clear();
    selecting_ = false;
}

void TListControl::PostRepaint() { emit RepaintRequested(1); }

// clockMs, when set, takes the place of the steady clock. The steady clock is not moved by changes
// to the wall clock, so the intervals measured from it stay true.
int64_t TListControl::NowMs() const {
    if (clockMs) return clockMs();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// Counts checked rows among the rows shown, not among all of fileList.
int TListControl::GetCheckedCnt() {
    try {
        int n = 0;
        for (int r = 0; r < RowCount(); ++r)
            if (ListView1->topLevelItem(r)->checkState(ColCheck) == Qt::Checked) ++n;
        return n;
    } catch (const std::exception& e) {
        LogError("TListControl::GetCheckedCnt ERROR:" + Msg(e));
        return 0;
    }
}

// ---- scan and fill ------------------------------------------------------------------------

void TListControl::ListRefresh(const QString& folder) {
    // Does nothing while busy. The scan runs inside BusyScope; progress and stop are wired only
    // when ProgForm exists.
    if (busy_) return;
    try {
        {
            BusyScope busy(this);
            ScanContext ctx;
            if (ProgForm) {
                ProgForm->Start(false);
                ProgForm->SetTitle("読込み中....");
                // Progress during the scan is measured against the candidate limit, because the
                // final count is not known yet.
                ctx.progress = [](int count) { ProgForm->SetProgress(count, ScanContext::kMaxCandidates, 3); };
                ctx.stopRequested = [] { return ProgForm->StopRequested(); };
            }
            fileList.Clear();
            TFileList::CreateList(fileList, folder, 2, ctx);
            if (ProgForm) {
                // Once the scan ends, the bar is set to count of count, so it shows complete.
                ProgForm->SetProgress(ctx.count, ctx.count, 3);
                ProgForm->hide();
            }
            ProcessMessages();
            ProcessMessages();
        }
        // eventFilter is cleared after the scope ends. ShowFileList reads it and then toggles it,
        // so a fresh list shows all recordings and the next event-header click shows only event
        // ones.
        PostRepaint();
        eventFilter = false;
        if (fileList.Count() > 0) {
            // Sorting comes before the rows are built, so rows follow date order and the indices
            // stored in them are the sorted ones.
            fileList.SortByDate();
            ShowFileList(0);
        } else {
            emit ControlsEnabled(false);
            emit DummyMediaRequested();
        }
        // Emitted whether or not anything was found.
        emit ListLoaded();
    } catch (const std::exception& e) {
        LogError("TListControl::ListRefresh ERROR:" + Msg(e));
    }
}

// Rebuilds the rows from fileList. Deleted records are always skipped, and non-event names are
// skipped while eventFilter is set. wantedFileIndex chooses the row to select, row 0 when that
// record is not listed. For example, with records 0 to 4 and records 1 and 3 filtered out, wanted
// 4 lands on row 2.
void TListControl::ShowFileList(int wantedFileIndex) {
    if (busy_) return;
    try {
        emit StopRequested();
        ClearRows();
        emit ControlsEnabled(false);
        int selectRow = 0;
        // Kept set for the whole fill, so adding items cannot start playback row by row.
        selecting_ = true;
        for (int i = 0; i < fileList.Count(); ++i) {
            const TFindData* rec = fileList.Items(i);
            if (rec->deleted) continue;
            const QString name = QFileInfo(rec->path).fileName();
            if (eventFilter && !IsEventName(name)) continue;
            auto* it = new QTreeWidgetItem;
            it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            it->setCheckState(ColCheck, Qt::Unchecked);
            it->setData(ColPlayed, kPlayedRole, rec->playedMark == 1);
            if (rec->playedMark == 1) it->setIcon(ColPlayed, PlayedIcon());
            if (IsEventName(name)) it->setIcon(ColEvent, EventIcon());
            it->setText(ColDate, QString::fromStdString(rec->dateText));
            it->setText(ColDuration, QString::fromStdString(rec->durationText));
            it->setText(ColFrames, "0");
            // The text shows the index; the role is what RowFileIndex reads.
            it->setText(ColFileId, QString::number(i));
            it->setData(ColFileId, kFileIdRole, i);
            ListView1->addTopLevelItem(it);
            if (i == wantedFileIndex) selectRow = ListView1->topLevelItemCount() - 1;
        }
        selecting_ = false;
        // The header shows the filter icon exactly while the list just built is filtered.
        ListView1->headerItem()->setIcon(ColEvent, eventFilter ? FilterIcon() : EventIcon());
        if (RowCount() == 0) {
            emit DummyMediaRequested();
            emit PlayStateChanged(1);
        } else {
            emit ControlsEnabled(true);
            currentRow = selectRow;
            SelectRow(selectRow);
            // The row about to play loses its played mark before playback is requested.
            SetPlayedMark(selectRow, false);
            ListView1->scrollToItem(ListView1->topLevelItem(selectRow));
            PlaySelListFiles(true);
        }
        // Toggled here, so the next call switches between the event-only list and the full one.
        eventFilter = !eventFilter;
    } catch (const std::exception& e) {
        // Reset here as well, so later user selections are not ignored.
        selecting_ = false;
        LogError("TListControl::ShowFileList ERROR:" + Msg(e));
    }
}

void TListControl::ListView1ColumnClick(int column) {
    if (busy_) return;
    try {
        // The check header toggles every row between all checked and all unchecked, following
        // checkAll rather than the rows' current states.
        if (column == ColCheck) {
            checkAll = !checkAll;
            for (int r = 0; r < RowCount(); ++r) {
                SetRowChecked(r, checkAll);
                ListView1->scrollToItem(ListView1->topLevelItem(r));
            }
        } else if (column == ColEvent) {
            // The event header rebuilds the list with the current recording's file index, so that
            // recording stays selected when it is still listed.
            int w = 0;
            if (RowCount() > 0 && currentRow >= 0 && currentRow < RowCount()) w = RowFileIndex(currentRow);
            ShowFileList(w);
        }
    } catch (const std::exception& e) {
        LogError("TListControl::ListView1ColumnClick ERROR:" + Msg(e));
    }
}

// ---- selection and play -------------------------------------------------------------------

void TListControl::ListView1SelectItem(int row) {
    // Ignored while busy, during programmatic selection and when the row is already current. The
    // list is disabled while the previous row gets its played mark and the new one starts.
    if (busy_ || selecting_) return;
    try {
        if (row == currentRow) return;
        ListView1->setEnabled(false);
        if (currentRow >= 0 && currentRow < RowCount()) SetPlayedMark(currentRow, true);
        currentRow = row;
        SetPlayedMark(row, false);
        PlaySelListFiles(true);
        ListView1->setEnabled(true);
    } catch (const std::exception& e) {
        ListView1->setEnabled(true);
        LogError("TListControl::ListView1SelectItem ERROR:" + Msg(e));
    }
}

void TListControl::PlaySelListFiles(bool /*autoplay*/) {
    try {
        // A selection must exist; the record played is the one at currentRow.
        if (SelectedRow() < 0) return;
        TFindData* rec = RowRecord(currentRow);
        if (!rec) return;
        // Marking the record keeps it shown as played after the rows are rebuilt.
        rec->playedMark = 1;
        emit PlayRequested(rec->path, QString::fromStdString(rec->durationText));
    } catch (const std::exception& e) {
        LogError("TListControl::PlaySelListFiles ERROR:" + Msg(e));
    }
}

void TListControl::PlayNextFile() {
    if (busy_) return;
    try {
        if (SelectedRow() < 0 || RowCount() == 0) return;
        SetPlayedMark(currentRow, true);
        // Wraps: with 5 rows, current row 4 moves to row 0.
        currentRow = currentRow + 1 >= RowCount() ? 0 : currentRow + 1;
        SelectRow(currentRow);
        SetPlayedMark(currentRow, false);
        ListView1->setFocus();
        PlaySelListFiles(true);
        ListView1->scrollToItem(ListView1->topLevelItem(currentRow));
    } catch (const std::exception& e) {
        LogError("TListControl::PlayNextFile ERROR:" + Msg(e));
    }
}

void TListControl::PlayPrevFile() {
    if (busy_) return;
    try {
        if (SelectedRow() < 0 || RowCount() == 0) return;
        SetPlayedMark(currentRow, true);
        // Wraps: with 5 rows, current row 0 moves to row 4.
        currentRow = currentRow - 1 < 0 ? RowCount() - 1 : currentRow - 1;
        SelectRow(currentRow);
        SetPlayedMark(currentRow, false);
        ListView1->setFocus();
        PlaySelListFiles(true);
        ListView1->scrollToItem(ListView1->topLevelItem(currentRow));
    } catch (const std::exception& e) {
        LogError("TListControl::PlayPrevFile ERROR:" + Msg(e));
    }
}

// Passed on as a signal; BusyScope uses it to lock folder choice while it is held.
void TListControl::EnableFolderSelect(bool enable) { emit FolderSelectEnabled(enable); }

void TListControl::FitToPanel() {
    try {
        if (QWidget* panel = parentWidget()) setGeometry(0, 0, panel->width(), panel->height());
        // The largest font (11 pixels down to 8) with which the check, played and event columns
        // and the whole date fit the pane's width without scrolling sideways; the event column
        // with its caption beside its picture when that fits as well, with the picture alone
        // (the caption in its tip) otherwise.
        if (layout()) layout()->activate();
        // Room for a vertical scroll bar is always taken from the width, whether or not the bar
        // shows.
        const int bar = ListView1->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ListView1);
        const int avail = ListView1->maximumViewportSize().width() - bar;
        const int headerMargin = ListView1->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, ListView1->header());
        QFont f = ListView1->font();
        int mark = 0, date = 0, event = 0;
        bool fits = false;
        for (bool caption : {true, false}) {
            // Once a size fits, both loops stop, and mark, date, event and f keep that size's
            // values. Say at 11 px mark is 17, date 130 and event 60: 34 + 6 + 60 + 130 = 230 is
            // over an avail of 200, so 10 px is tried next.
            for (int px = 11; px >= 8 && !fits; --px) {
                f.setPixelSize(px);
                const QFontMetrics fm(f);
                mark = std::max(16, fm.height() + 4);
                date = fm.horizontalAdvance("0000/00/00 00:00:00") + 12;
                event = caption ? std::max(mark, fm.horizontalAdvance(kEventCaption) + 12 + 4 * headerMargin + 4) : mark;
                fits = 2 * mark + 6 + event + date <= avail;
            }
            if (fits) {
                ListView1->headerItem()->setText(ColEvent, caption ? QString(kEventCaption) : QString());
                break;
            }
        }
        // When nothing fits, the no-caption pass ran last, so f is at 8 px and the event column is
        // as narrow as a mark.
        if (!fits) ListView1->headerItem()->setText(ColEvent, QString());
        ListView1->setFont(f);
        ListView1->header()->setFont(f);
        ListView1->setColumnWidth(ColCheck, mark + 6);
        ListView1->setColumnWidth(ColPlayed, mark);
        ListView1->setColumnWidth(ColEvent, event);
        // The date column takes what is left, and never less than 40 px.
        ListView1->setColumnWidth(ColDate, std::max(40, avail - 2 * mark - 6 - event));
    } catch (const std::exception& e) {
        LogError("TListControl::FitToPanel ERROR:" + Msg(e));
    }
}

// Builds a name from the date's last two year digits, month, day, hour, minute and second, which
// sit at characters 2, 5, 8, 11, 14 and 17 of a "YYYY/MM/DD hh:mm:ss" text, then '_', then the
// file name without its last four characters, then ".jpg".
bool TListControl::GetScreeshotFileName(QString& name) {
    try {
        if (SelectedRow() < 0) return false;
        const TFindData* rec = RowRecord(currentRow);
        // Fewer than 19 characters would put the substr positions beyond the date.
        if (!rec || rec->dateText.size() < 19) return false;
        const std::string& d = rec->dateText;
        QString base = QFileInfo(rec->path).fileName();
        base.chop(4);
        name = QString::fromStdString(d.substr(2, 2) + d.substr(5, 2) + d.substr(8, 2) + d.substr(11, 2) +
                                      d.substr(14, 2) + d.substr(17, 2)) +
               "_" + base + ".jpg";
        return true;
    } catch (const std::exception& e) {
        LogError("TListControl::GetScreeshotFileName ERROR:" + Msg(e));
        return false;
    }
}

void TListControl::ImageFindClick() {
    try {
        if (SelectedRow() < 0) {
            ShowMsg(17);
            return;
        }
        const TFindData* rec = RowRecord(currentRow);
        if (!rec || !FormSearch) return;
        const QString date = QString::fromStdString(rec->dateText);
        // The search form gets the list and a callback through ListView1SelectItem, so a row it
        // finds is played like a user's choice.
        FormSearch->SetListView(ListView1, ColDate, [this](int row) { ListView1SelectItem(row); });
        // The form opens on the current recording's date, hour and minute, taken from the same
        // "YYYY/MM/DD hh:mm:ss" positions.
        FormSearch->DateTimePicker1->setDate(QDate::fromString(date.left(10), "yyyy/MM/dd"));
        FormSearch->EditHour->setText(date.mid(11, 2));
        FormSearch->EditTime->setText(date.mid(14, 2));
        FormSearch->show();
    } catch (const std::exception& e) {
        LogError("TListControl::ImageFindClick ERROR:" + Msg(e));
    }
}

void TListControl::ImageFolderClick() {
    if (busy_) return;
    try {
        // No chooser, or an empty answer, leaves the list as it was.
        const QString dir = FolderChooser() ? FolderChooser()("再生するフォルダを選択", listFolder) : QString();
        if (dir.isEmpty()) return;
        TakeChosenFolder(QDir::cleanPath(dir));
        // The map, the graph and the rows are cleared, and currentRow reset, before the new scan;
        // when it finds nothing, no row stays current.
        emit GpsViewClearRequested();
        emit GraphClearRequested();
        ClearRows();
        currentRow = -1;
        emit ListFolderChanged(listFolder);
        emit StopRequested();
        ListRefresh(listFolder);
        ListView1->setFocus();
    } catch (const std::exception& e) {
        LogError("TListControl::ImageFolderClick ERROR:" + Msg(e));
    }
}

void TListControl::Edit2Change(const QString& text) {
    // Ignored while busy, or when the text already names the listed folder.
    if (busy_ || text == listFolder) return;
    try {
        emit GpsViewClearRequested();
        emit GraphClearRequested();
        ClearRows();
        emit StopRequested();
        TakeChosenFolder(text);
        currentRow = -1;
        // Only an existing folder is scanned; any other text leaves an empty list with the
        // controls disabled.
        if (!text.isEmpty() && QFileInfo(text).isDir()) {
            ListRefresh(listFolder);
            ListView1->setFocus();
        } else {
            emit ControlsEnabled(false);
            fileList.Clear();
            emit DummyMediaRequested();
        }
    } catch (const std::exception& e) {
        LogError("TListControl::Edit2Change ERROR:" + Msg(e));
    }
}

void TListControl::TimerInitTimer() {
    try {
        // Keeps polling until access is granted, then scans once.
        if (!Viewer().accessGranted) return;
        TimerInit->stop();
        emit ListFolderChanged(listFolder);
        ClearRows();
        ListRefresh(listFolder);
    } catch (const std::exception& e) {
        LogError("TListControl::TimerInitTimer ERROR:" + Msg(e));
    }
}

// ---- copy ---------------------------------------------------------------------------------

void TListControl::ImageDownLoadClick() {
    if (busy_) return;
    try {
        const int n = GetCheckedCnt();
        if (RowCount() == 0 || n == 0) {
            ShowMsg(19);
            return;
        }
        // The chooser starts in Brekka/Data under the home folder, created first so that it
        // exists.
        const QString brekka = QDir::homePath() + "/Brekka";
        QDir().mkdir(brekka);
        QDir().mkdir(brekka + "/Data");
        const QString dest = FolderChooser() ? FolderChooser()("コピー先フォルダを選択", brekka + "/Data") : QString();
        if (dest.isEmpty()) return;

        BusyScope busy(this);
        if (ProgForm) {
            ProgForm->Start(true);
            ProgForm->SetTitle("コピー中....");
        }
        int copied = 0, skipped = 0;
        bool failed = false;
        QString lastDay, dayFolder;
        for (int r = 0; r < RowCount(); ++r) {
            if (ProgForm) ProgForm->SetProgress(copied, n, 1);
            ProcessMessages();
            ProcessMessages();
            // Stopping returns with no summary, leaving the copies already made in place.
            if (ProgForm && ProgForm->StopRequested()) {
                ProgForm->hide();
                PostRepaint();
                return;
            }
            if (ListView1->topLevelItem(r)->checkState(ColCheck) != Qt::Checked) continue;
            const TFindData* rec = RowRecord(r);
            if (!rec) continue;
            // Copies go into a folder per day named from the date with its slashes removed,
            // "YYYY/MM/DD" giving "YYYYMMDD". The folder is looked up again only when the day
            // changes.
            const QString day = QString::fromStdString(rec->dateText.substr(0, 10)).remove('/');
            if (day != lastDay) {
                lastDay = day;
                dayFolder = QDir(dest).filePath(day);
                if (!QFileInfo(dayFolder).isDir() && !QDir().mkdir(dayFolder)) {
                    ShowMsg(9);
                    LogError("TListControl::ImageDownLoadClick ERROR:cannot create " + dayFolder.toStdString());
                    failed = true;
                    break;
                }
            }
            const QString target = QDir(dayFolder).filePath(QFileInfo(rec->path).fileName());
            if (QFileInfo::exists(target)) {
                copyTargetName = target;
                // An existing target is replaced only when the answer is 1; otherwise, or when it
                // cannot be removed, the row counts as skipped.
                if (ShowMsg(10, QFileInfo(target).fileName()) != 1) {
                    ++skipped;
                    continue;
                }
                if (!QFile::remove(target)) {
                    ShowMsg(11);
                    ++skipped;
                    continue;
                }
            }
            QString why;
            // A failed copy, like a day folder that cannot be made, ends the loop; failed then
            // suppresses the summary message.
            if (!CopyCardFile(rec->path, target, &why)) {
                ShowMsg(9);
                LogError("TListControl::ImageDownLoadClick ERROR:cannot copy " + rec->path.toStdString() + " (" +
                         why.toStdString() + ")");
                failed = true;
                break;
            }
            ++copied;
        }
        if (ProgForm) ProgForm->hide();
        if (!failed) ShowMsg(kMsgCopyFinished, CopyCountsText(copied, skipped));
        PostRepaint();
    } catch (const std::exception& e) {
        if (ProgForm) ProgForm->hide();
        LogAlert("ファイルのコピーが失敗しました。 ERROR:" + Msg(e), LOG_WARNING);
    }
}

// ---- delete -------------------------------------------------------------------------------

void TListControl::DeleteCheckedFiles() {
    if (busy_) return;
    try {
        // The card is found before anything is deleted, so the marker can still be placed after
        // the files are gone.
        const QString cardRoot = RecorderCardRoot(listFolder);
        const int n = GetCheckedCnt();
        if (RowCount() == 0 || n == 0) {
            ShowMsg(18);
            return;
        }
        // Only the answer 1 goes on to delete.
        if (ShowMsg(12) != 1) return;
        // Exactly the recordings checked when the user confirmed.
        std::set<int> confirmed;
        for (int r = 0; r < RowCount(); ++r)
            if (ListView1->topLevelItem(r)->checkState(ColCheck) == Qt::Checked) confirmed.insert(RowFileIndex(r));

        BusyScope busy(this);
        if (ProgForm) {
            ProgForm->Start(true);
            ProgForm->SetTitle("ファイル削除中....");
        }
        int deleted = 0;
        bool playingDeleted = false;
        QStringList failures;
        // Rows whose recordings are deleted leave the list together, a run of neighbouring rows
        // in one step, whenever the progress is shown and at the end: taking them out one by
        // one made the list view redo its rows each time. Until then the walk goes on past them.
        std::vector<int> gone;
        int r = 0;
        // Runs are taken from the end backwards, so the indices still to remove stay valid. With
        // gone {2, 3, 4, 7}, row 7 is removed first, then rows 2 to 4 in one call. currentRow
        // moves back by the gone rows before it: 5 becomes 2. r moves back by all of them, since
        // every gone row lies behind it.
        auto takeGone = [&] {
            if (gone.empty()) return;
            selecting_ = true;
            for (size_t end = gone.size(); end > 0;) {
                size_t first = end - 1;
                while (first > 0 && gone[first - 1] == gone[first] - 1) --first;
                ListView1->model()->removeRows(gone[first], int(end - first));
                end = first;
            }
            selecting_ = false;
            // The current row keeps its recording, or (when that was deleted) its place.
            currentRow -= int(std::count_if(gone.begin(), gone.end(), [&](int g) { return g < currentRow; }));
            r -= int(gone.size());
            gone.clear();
        };
        // The progress window is brought up to date, and pending events run (its Stop button
        // among them), at most every kProgressIntervalMs rather than for every row: each run
        // laid out and painted the whole list again, which cost far more than the deletion.
        int64_t lastProgress = -1;
        while (r < RowCount()) {
            const int64_t now = NowMs();
            // The first pass always brings the progress up to date, because lastProgress starts at
            // -1.
            if (lastProgress < 0 || now - lastProgress >= ScanContext::kProgressIntervalMs) {
                lastProgress = now;
                takeGone();
                if (ProgForm) ProgForm->SetProgress(deleted, n, 1);
                ProcessMessages();
                ProcessMessages();
            }
            // Stopping ends the walk, but the rows and the marker below are still handled for what
            // was already deleted.
            if (ProgForm && ProgForm->StopRequested()) {
                ProgForm->hide();
                PostRepaint();
                break;
            }
            const int fileIndex = RowFileIndex(r);
            TFindData* rec = RowRecord(r);
            // Rows left unchecked at confirmation, rows without a record and files on a drive that
            // is not ready are passed over.
            if (!rec || !confirmed.count(fileIndex) || !PathDriveReady(rec->path)) {
                ++r;
                continue;
            }
            const bool isCurrent = r == currentRow;
            // Playback stops before the playing recording's file is removed.
            if (isCurrent) emit StopRequested();
            // A card file: a link in its place is not followed (and not deleted).
            QString why;
            const CardStatus removed = RemoveCardFile(rec->path, &why);
            // A file already missing counts as deleted; any other failure keeps its row and is
            // reported at the end.
            if (removed != CardStatus::Ok && removed != CardStatus::Missing) {
                failures << QFileInfo(rec->path).fileName();
                LogError("TListControl::DeleteCheckedFiles ERROR:cannot delete " + rec->path.toStdString() + " (" +
                         why.toStdString() + ")");
                ++r;
                continue;
            }
            if (isCurrent) playingDeleted = true;
            // The record stays in fileList, marked deleted, so the indices held by the other rows
            // stay right.
            rec->deleted = true;
            gone.push_back(r);
            ++r;
            ++deleted;
        }
        takeGone();
        if (deleted > 0 && !cardRoot.isEmpty()) {
            // On the card: a linked DATA or FILE_DEL is not followed, and the marker is not made.
            QString data = FindEntryNoCase(cardRoot, "DATA");
            QString why;
            if (data.isEmpty()) {
                data = cardRoot + "/DATA";
                MakeCardFolder(data, &why);
            }
            // O_EXCL creates the marker only if it is new; an existing FILE_DEL, found in any
            // case, is left as it is.
            if (FindEntryNoCase(data, "FILE_DEL").isEmpty()) {
                int fd = -1;
                if (OpenCardFile(data + "/FILE_DEL", O_WRONLY | O_CREAT | O_EXCL, &fd, &why) == CardStatus::Ok)
                    ::close(fd);
                else
                    LogError("TListControl::DeleteCheckedFiles ERROR:cannot create " + data.toStdString() +
                             "/FILE_DEL (" + why.toStdString() + ")");
            }
        }
        // When the playing recording was deleted, playback moves to the row now at currentRow;
        // otherwise the current row is selected again.
        if (playingDeleted) PlayFileDeleted();
        else if (currentRow >= 0 && currentRow < RowCount()) SelectRow(currentRow);
        if (ProgForm) ProgForm->hide();
        PostRepaint();
        if (!failures.isEmpty())
            LogAlert("ファイルの削除が失敗しました。 ERROR:" + failures.join(", ").toStdString(), LOG_WARNING);
    } catch (const std::exception& e) {
        if (ProgForm) ProgForm->hide();
        LogAlert("ファイルの削除が失敗しました。 ERROR:" + Msg(e), LOG_WARNING);
    }
}

// After a deletion, currentRow is brought back into range (row 0 when it falls outside) and that
// row plays; an empty list gets the dummy media and disabled controls.
void TListControl::PlayFileDeleted() {
    try {
        if (RowCount() > 0) {
            if (currentRow >= RowCount() || currentRow < 0) currentRow = 0;
            SelectRow(currentRow);
            SetPlayedMark(currentRow, false);
            ListView1->update();
            PlaySelListFiles(true);
        } else {
            currentRow = -1;
            emit DummyMediaRequested();
            emit ControlsEnabled(false);
        }
    } catch (const std::exception& e) {
        LogError("TListControl::PlayFileDeleted ERROR:" + Msg(e));
    }
}
