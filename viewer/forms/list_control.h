// The recording list pane: scans the card's data folder, shows one row per recording sorted by
// date, plays the selected row, steps rows with wrap-around, filters event recordings, copies
// checked recordings into day folders, deletes checked recordings (leaving the deletion marker
// for the recorder on its card) and names still pictures after the current recording. It knows
// neither the player nor the main window: it hands the player a recording and tells the window
// what changed through its signals, which the main window connects.
#ifndef MARVANE_LIST_CONTROL_H
#define MARVANE_LIST_CONTROL_H

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "file_list.h"

class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// The card whose data folder takes the deletion marker for recordings deleted from `folder`: on
// the viewer's card, its root when it holds a data folder; elsewhere the folder that holds the
// recorder's card layout (data and viewer folders) at or above `folder`. Empty when `folder` is
// not on such a card.
QString RecorderCardRoot(const QString& folder);

class TListControl : public QWidget {
    Q_OBJECT
public:
    enum Column { ColCheck = 0, ColPlayed, ColEvent, ColDate, ColDuration, ColFrames, ColFileId };

    explicit TListControl(QWidget* parent = nullptr);
    ~TListControl() override;

    void ListRefresh(const QString& folder);
    void ShowFileList(int wantedFileIndex);
    void PlaySelListFiles(bool autoplay);
    void PlayNextFile();
    void PlayPrevFile();
    void ListView1SelectItem(int row);
    void ListView1ColumnClick(int column);
    void EnableFolderSelect(bool enable);
    void FitToPanel();
    bool GetScreeshotFileName(QString& name);
    void ImageFindClick();
    void ImageFolderClick();
    void Edit2Change(const QString& text);
    void ImageDownLoadClick();
    void DeleteCheckedFiles();
    int GetCheckedCnt();
    void PlayFileDeleted();
    void TimerInitTimer();

    // The selected row (-1: none), the rows, and what a row shows.
    int SelectedRow() const;
    int RowCount() const;
    int RowFileIndex(int row) const;
    bool RowPlayedMark(int row) const;
    QString RowDurationText() const;  // of the selected row
    void SetRowChecked(int row, bool checked);
    bool Busy() const { return busy_; }

    QTreeWidget* ListView1;
    QTimer* TimerInit;
    QString listFolder;
    int currentRow = -1;
    QString copyTargetName;
    bool checkAll = false;
    bool eventFilter = false;
    TFileList fileList;
    // Milliseconds of a steady clock for the progress of a delete; unset: the system's.
    std::function<int64_t()> clockMs;

signals:
    // To the player.
    void PlayRequested(const QString& path, const QString& durationText);
    void StopRequested();
    void DummyMediaRequested();
    void RepaintRequested(int reason);  // connected queued, as a posted message
    // To the main window.
    void ControlsEnabled(bool enable);
    void GpsViewClearRequested();
    void GraphClearRequested();
    void PlayStateChanged(int playing);  // connected queued, as a posted message
    void ListFolderChanged(const QString& folder);
    void ListLoaded();
    void FolderSelectEnabled(bool enable);

private:
    class BusyScope;
    void ClearRows();
    void SelectRow(int row);
    void SetPlayedMark(int row, bool played);
    TFindData* RowRecord(int row) const;
    void PostRepaint();
    int64_t NowMs() const;
    // The folder the user chose (folder dialog or path field) becomes the list folder, and one
    // outside the card is let through the card files' refusal of paths outside the card.
    void TakeChosenFolder(const QString& folder);

    bool busy_ = false;
    bool selecting_ = false;
};

extern TListControl* ListControl;

#endif
