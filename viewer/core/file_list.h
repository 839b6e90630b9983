// The recordings found on the card: one TFindData per file, kept in a TFileList that owns them.
#ifndef MARVANE_FILE_LIST_H
#define MARVANE_FILE_LIST_H

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An owning list: it deletes its items.
template <class T>
class TContainerList {
public:
    int Count() const { return int(items_.size()); }
    T* Items(int i) const { return items_[size_t(i)].get(); }
    T* Add(std::unique_ptr<T> item) {
        items_.push_back(std::move(item));
        return items_.back().get();
    }
    void Clear() { items_.clear(); }
    template <class Less>
    void Sort(Less less) {
        std::stable_sort(items_.begin(), items_.end(),
                         [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) { return less(*a, *b); });
    }

private:
    std::vector<std::unique_ptr<T>> items_;
};

struct TFindData {
    std::string dateText;      // "YYYY/MM/DD hh:mm:ss" from the header
    std::string durationText;  // "hh:mm:ss"
    QString path;              // folder + "/" + file name
    bool deleted = false;      // deleted by the viewer; such records make no row
    int playedMark = -1;       // -1 none, 1 played
};

// What one refresh of the list shares across the folders it scans.
struct ScanContext {
    static constexpr int kMaxCandidates = 10000;
    static constexpr int64_t kProgressIntervalMs = 100;
    int count = 0;  // candidates looked at so far
    // Called with the count when at least kProgressIntervalMs have passed since the scan began or
    // since the last call: repainting a progress window costs far more than reading a header.
    std::function<void(int count)> progress;
    std::function<bool()> stopRequested;      // checked before each entry
    std::function<int64_t()> clockMs;         // unset: a steady clock
    bool stopped = false;
    int64_t lastProgressMs = -1;

    void CandidateSeen();
};

class TFileList : public TContainerList<TFindData> {
public:
    // Scans `folder` and, while depth > 1, its subfolders; appends a record per recording.
    static void CreateList(TFileList& list, const QString& folder, int depth, ScanContext& ctx);
    // Ascending by date text, ties by full path.
    void SortByDate();
};

// True when the name ends in ".asf" at its first occurrence (any case).
bool IsRecordingName(const QString& fileName);
// True when the file name (without folder) marks an event recording.
bool IsEventName(const QString& fileName);

#endif
