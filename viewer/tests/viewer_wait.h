// Waiting in the viewer's tests: always for a condition or a count, never for a moment. The
// limits only stop a test that hangs; they lie far beyond what the slowest run (a sanitizer
// build on two busy cores) takes.
#ifndef MARVANE_VIEWER_WAIT_H
#define MARVANE_VIEWER_WAIT_H

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSemaphore>
#include <QTest>

#include <memory>

namespace vt {

constexpr int kHangLimitMs = 90000;

// Processes events until `done` holds; false only when the hang limit passed first.
template <typename Condition>
bool WaitUntil(Condition done, int limitMs = kHangLimitMs) {
    return QTest::qWaitFor(done, limitMs);
}

// Counts a signal's emissions as they are made, on whichever thread makes them: a wait for the
// n-th one cannot miss one made before the wait began (as a spy's wait for the next one can).
class Emissions {
public:
    template <typename Sender, typename Signal>
    Emissions(const Sender* sender, Signal signal) : made_(std::make_shared<QSemaphore>()) {
        // Without a context object the count is made on the emitting thread, as the signal is emitted.
        connection_ = QObject::connect(sender, signal, [made = made_] { made->release(); });
    }
    ~Emissions() { QObject::disconnect(connection_); }
    Emissions(const Emissions&) = delete;
    Emissions& operator=(const Emissions&) = delete;

    // Waits until `n` more emissions have been made than the waits before took, and takes them.
    bool Take(int n, int limitMs = kHangLimitMs) { return made_->tryAcquire(n, limitMs); }
    // Emissions made and not taken.
    int Untaken() const { return made_->available(); }

private:
    std::shared_ptr<QSemaphore> made_;  // shared with the connection: an emission racing the end is harmless
    QMetaObject::Connection connection_;
};

// Every call queued to `object`'s thread before this one has run there, and what those calls
// posted back to this thread (queued signals, answers) has been delivered here.
inline void Drain(QObject* object) {
    QMetaObject::invokeMethod(object, [] {}, Qt::BlockingQueuedConnection);
    QCoreApplication::sendPostedEvents();
}

}  // namespace vt

#endif
