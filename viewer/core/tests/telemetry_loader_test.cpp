// The loader: answers reach the window by queued signals, only for the newest request that was
// not cancelled, and a failed load hands over what was read before the failure.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <string>

#include "telemetry_fixture.h"
#include "telemetry_loader.h"
#include "viewer_wait.h"

namespace {

void EnsureApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "viewer_telemetry_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        const tfx::Written golden = tfx::Write(tfx::Golden());
        golden_ = dir_.filePath("golden.asf");
        ASSERT_TRUE(tfx::WriteFile(golden_.toStdString(), golden.closed));
        // Packets 0 and 1 whole, packet 2 damaged (its opaque data bit set).
        const size_t dataStart = size_t(golden.closed[16] | golden.closed[17] << 8) + 50;
        std::vector<uint8_t> damaged = golden.closed;
        damaged[dataStart + 2 * 3200] = 0x92;
        damaged_ = dir_.filePath("damaged.asf");
        ASSERT_TRUE(tfx::WriteFile(damaged_.toStdString(), damaged));
        const tfx::Written small = tfx::Write({{2, "$ID1,00000001,$ID2,00000002,$ID3,00000003,$ID4,00000004", 0, 1},
                                               {2, "$GX,01,$GY,02,$GZ,03\r\n", 500, 1}});
        small_ = dir_.filePath("small.asf");
        ASSERT_TRUE(tfx::WriteFile(small_.toStdString(), small.closed));
    }

    QTemporaryDir dir_;
    QString golden_, damaged_, small_;
};

TEST_F(Loader, AnswersByQueuedSignal) {
    TDataLoad loader;
    QSignalSpy end(&loader, &TDataLoad::GInfoLoadEnd);
    QSignalSpy fail(&loader, &TDataLoad::GInfoLoadFail);
    TAsfFileInfo info;
    info.path = small_;
    info.gSensorList.Add(std::make_unique<TGSensorInfo>());
    info.loaded = true;
    info.gpsCursor = 5;
    ASSERT_TRUE(loader.NotifyLoadGInfo(&info));
    // Cleared when posted; the window reads an empty record until the answer.
    EXPECT_EQ(info.gSensorList.Count(), 0);
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(info.gpsCursor, 0);
    EXPECT_TRUE(loader.Busy());
    ASSERT_TRUE(end.wait(vt::kHangLimitMs));
    EXPECT_EQ(fail.count(), 0);
    EXPECT_EQ(end.at(0).at(0).value<TAsfFileInfo*>(), &info);
    EXPECT_FALSE(loader.Busy());
    EXPECT_TRUE(info.loaded);
    ASSERT_EQ(info.gSensorList.Count(), 1);
    EXPECT_EQ(info.gSensorList.Items(0)->time, 500);
    EXPECT_EQ(info.path, small_);
}

TEST_F(Loader, FailureHandsOverWhatWasRead) {
    TDataLoad loader;
    QSignalSpy end(&loader, &TDataLoad::GInfoLoadEnd);
    QSignalSpy fail(&loader, &TDataLoad::GInfoLoadFail);
    TAsfFileInfo info;
    info.path = damaged_;
    ASSERT_TRUE(loader.NotifyLoadGInfo(&info));
    ASSERT_TRUE(fail.wait(vt::kHangLimitMs));
    EXPECT_EQ(end.count(), 0);
    EXPECT_EQ(fail.at(0).at(1).toInt(), int(kGpsLoadOpaqueData));
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(info.gSensorList.Count(), 3);
    EXPECT_EQ(info.gpsList.Count(), 2);
}

// A request made while an older one is loading: the older answer still arrives at the window's
// thread and is dropped there; only the newest request is announced, with its own records.
TEST_F(Loader, StaleAnswerIsDropped) {
    TDataLoad loader;
    QSemaphore entered, release;
    loader.WorkerForTest()->beforeLoad = [&](const QString& path) {
        if (path.endsWith("golden.asf")) {
            entered.release();
            release.acquire();
        }
    };
    // Counted as the worker gives them, after its queued answer to the loader is posted.
    vt::Emissions answers(loader.WorkerForTest(), &TGInfoLoadThread::Answer);
    QSignalSpy end(&loader, &TDataLoad::GInfoLoadEnd);
    QSignalSpy fail(&loader, &TDataLoad::GInfoLoadFail);
    TAsfFileInfo info;
    info.path = golden_;
    ASSERT_TRUE(loader.NotifyLoadGInfo(&info));
    ASSERT_TRUE(entered.tryAcquire(1, vt::kHangLimitMs));
    info.path = small_;
    ASSERT_TRUE(loader.NotifyLoadGInfo(&info));
    release.release();
    ASSERT_TRUE(answers.Take(2)) << "both loads answered";
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(answers.Untaken(), 0);
    EXPECT_EQ(end.count(), 1) << "only the newest announced";
    EXPECT_EQ(fail.count(), 0);
    EXPECT_TRUE(info.loaded);
    ASSERT_EQ(info.gSensorList.Count(), 1);
    EXPECT_EQ(info.gSensorList.Items(0)->time, 500);
    EXPECT_EQ(info.gpsList.Count(), 0);
}

// A request cancelled while it loads (its recording left the screen): its answer is dropped and
// the record stays as the window left it.
TEST_F(Loader, CancelledWhileLoadingAnnouncesNothing) {
    TDataLoad loader;
    QSemaphore entered, release;
    loader.WorkerForTest()->beforeLoad = [&](const QString&) {
        entered.release();
        release.acquire();
    };
    vt::Emissions answers(loader.WorkerForTest(), &TGInfoLoadThread::Answer);
    QSignalSpy end(&loader, &TDataLoad::GInfoLoadEnd);
    QSignalSpy fail(&loader, &TDataLoad::GInfoLoadFail);
    TAsfFileInfo info;
    info.path = golden_;
    ASSERT_TRUE(loader.NotifyLoadGInfo(&info));
    ASSERT_TRUE(entered.tryAcquire(1, vt::kHangLimitMs));
    loader.Cancel();
    EXPECT_FALSE(loader.Busy());
    release.release();
    ASSERT_TRUE(answers.Take(1)) << "the cut-short load still answers";
    QCoreApplication::sendPostedEvents();  // the answer reaches the loader, which drops it
    EXPECT_EQ(end.count() + fail.count(), 0);
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(info.gSensorList.Count() + info.gpsList.Count(), 0);
}

TEST_F(Loader, DestroyedWhileLoadingAnnouncesNothing) {
    TAsfFileInfo info;
    info.path = golden_;
    int announced = 0;
    {
        TDataLoad loader;
        QObject::connect(&loader, &TDataLoad::GInfoLoadEnd, [&] { ++announced; });
        QObject::connect(&loader, &TDataLoad::GInfoLoadFail, [&] { ++announced; });
        ASSERT_TRUE(loader.NotifyLoadGInfo(&info));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(announced, 0);
    EXPECT_FALSE(info.loaded);
}

}  // namespace
