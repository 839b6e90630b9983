#include "telemetry_loader.h"

#include <QMetaObject>

#include <exception>
#include <limits>

#include "log_module.h"

TGInfoLoadThread::TGInfoLoadThread(const std::atomic<uint64_t>& latest) : latest_(latest) {}

void TGInfoLoadThread::OnGInfoLoad(quint64 request, const QString& path) {
    // A newer request is already on its way: this one would only be dropped.
    if (request < latest_.load()) return;
    try {
        if (beforeLoad) beforeLoad(path);
        auto info = std::make_shared<TAsfFileInfo>();
        info->path = path;
        TGetGPSFromASF walker;
        const int code = walker.LoadFile(path, *info, [&] { return request < latest_.load(); });
        info->loaded = code == kGpsLoadOk;
        emit Answer(request, code, std::move(info));
    } catch (const std::exception& e) {
        LogError(std::string("TGInfoLoadThread::OnGInfoLoad ERROR:") + e.what());
        emit Answer(request, kGpsLoadNoMemory, std::make_shared<TAsfFileInfo>());
    }
}

TDataLoad::TDataLoad(QObject* parent) : QObject(parent) {
    qRegisterMetaType<std::shared_ptr<TAsfFileInfo>>();
    worker_ = new TGInfoLoadThread(latest_);
    worker_->moveToThread(&thread_);
    connect(worker_, &TGInfoLoadThread::Answer, this, &TDataLoad::OnAnswer, Qt::QueuedConnection);
    thread_.setObjectName("TGInfoLoadThread");
    thread_.start();
}

TDataLoad::~TDataLoad() {
    try {
        // Every request becomes stale: a running walk stops at its next packet, queued ones are
        // passed over, and no answer reaches this (dying) object.
        latest_.store(std::numeric_limits<uint64_t>::max());
        disconnect(worker_, nullptr, this, nullptr);
        thread_.quit();
        thread_.wait();
        delete worker_;
        worker_ = nullptr;
    } catch (const std::exception& e) {
        LogError(std::string("TDataLoad::~TDataLoad ERROR:") + e.what());
    }
}

bool TDataLoad::NotifyLoadGInfo(TAsfFileInfo* record) {
    try {
        if (record == nullptr) throw std::invalid_argument("No record");
        const quint64 request = latest_.load() + 1;
        record->Clear();
        record_ = record;
        outstanding_ = true;
        latest_.store(request);
        const QString path = record->path;
        const bool posted = QMetaObject::invokeMethod(
            worker_, [w = worker_, request, path] { w->OnGInfoLoad(request, path); }, Qt::QueuedConnection);
        if (!posted) throw std::runtime_error("the loader thread does not take requests");
        return true;
    } catch (const std::exception& e) {
        outstanding_ = false;
        LogError(std::string("TDataLoad::NotifyLoadGInfo ERROR:") + e.what());
        return false;
    }
}

void TDataLoad::Cancel() {
    latest_.store(latest_.load() + 1);
    record_ = nullptr;
    outstanding_ = false;
}

void TDataLoad::OnAnswer(quint64 request, int code, std::shared_ptr<TAsfFileInfo> info) {
    // The answer of an older request than the newest one is not the window's any more.
    if (request != latest_.load() || record_ == nullptr || !info) return;
    TAsfFileInfo* record = record_;
    outstanding_ = false;
    record->gpsList = std::move(info->gpsList);
    record->gSensorList = std::move(info->gSensorList);
    record->gpsCursor = 0;
    record->loaded = code == kGpsLoadOk;
    if (code == kGpsLoadOk)
        emit GInfoLoadEnd(record);
    else
        emit GInfoLoadFail(record, code);
}
