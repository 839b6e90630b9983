// The telemetry loader: reads a recording's telemetry on a worker thread and hands the result to
// the window that asked, by queued signals. The worker never waits for the window and never
// touches the window's record: it fills a record of its own, which the window's thread moves in.
//
// How the window uses it (all on the window's thread):
//
//   TDataLoad loader;                                   // starts the worker thread
//   TAsfFileInfo info;                                  // the window's record; outlives the loader
//   connect(&loader, &TDataLoad::GInfoLoadEnd, this, [&](TAsfFileInfo* r) { /* r == &info, loaded */ });
//   connect(&loader, &TDataLoad::GInfoLoadFail, this, [&](TAsfFileInfo* r, int code) {
//       /* r == &info holds what was read before the failure; r->loaded is false */ });
//   info.path = recordingPath;
//   loader.NotifyLoadGInfo(&info);                      // clears `info` now, answers later
//
// Each request replaces the one before: its record is cleared when it is posted, and the answer
// of any older request is dropped, so the signals only ever announce the newest request. Until
// the answer the record stays empty (loaded false) and the window may read it at any time.
#ifndef MARVANE_TELEMETRY_LOADER_H
#define MARVANE_TELEMETRY_LOADER_H

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "telemetry_reader.h"

Q_DECLARE_METATYPE(std::shared_ptr<TAsfFileInfo>)

// The worker: lives on the loader's thread and runs one load per request.
class TGInfoLoadThread : public QObject {
    Q_OBJECT
public:
    // `latest` is the number of the newest request; a request older than it is not loaded, and a
    // load running when a newer request arrives stops early.
    explicit TGInfoLoadThread(const std::atomic<uint64_t>& latest);

    // Test seam: called on the worker thread before each load with the recording's path.
    std::function<void(const QString& path)> beforeLoad;

public slots:
    void OnGInfoLoad(quint64 request, const QString& path);

signals:
    // `info` holds every record read (on a failure, those before it); `code` is a TGpsLoadCode.
    void Answer(quint64 request, int code, std::shared_ptr<TAsfFileInfo> info);

private:
    const std::atomic<uint64_t>& latest_;
};

class TDataLoad : public QObject {
    Q_OBJECT
public:
    explicit TDataLoad(QObject* parent = nullptr);
    // Stops the worker thread and waits for it; a load in progress is cut short. Answers still
    // queued are dropped.
    ~TDataLoad() override;

    // Asks for the telemetry of record->path. The record is cleared at once (lists emptied,
    // loaded false) and filled when the answer arrives; it must stay alive until then or until
    // the next request. False only when the request could not be posted (logged).
    bool NotifyLoadGInfo(TAsfFileInfo* record);

    // Drops the outstanding request: its answer is never handed over and a load of it still
    // running stops early. The record is left as it is.
    void Cancel();

    // True from a request until its answer has been handed over.
    bool Busy() const { return outstanding_; }

    // Test seam: the worker (to install its beforeLoad before the first request).
    TGInfoLoadThread* WorkerForTest() { return worker_; }

signals:
    // The load of record->path succeeded: the lists are complete and record->loaded is true.
    void GInfoLoadEnd(TAsfFileInfo* record);
    // The load failed with `code` (a TGpsLoadCode); the record keeps what was read before the
    // failure and record->loaded is false.
    void GInfoLoadFail(TAsfFileInfo* record, int code);

private:
    void OnAnswer(quint64 request, int code, std::shared_ptr<TAsfFileInfo> info);

    QThread thread_;
    TGInfoLoadThread* worker_ = nullptr;  // owned by the thread once it runs; deleted when it ends
    std::atomic<uint64_t> latest_{0};
    TAsfFileInfo* record_ = nullptr;      // the record of the newest request
    bool outstanding_ = false;
};

#endif
