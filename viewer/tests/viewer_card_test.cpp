// A card that reaches outside itself or holds what no card file should be: links to files and
// folders outside the card, pipes in place of the viewer's files, files far larger than the
// viewer keeps. The viewer runs as a person uses it: it starts on the card, a layout button is
// clicked, the device settings are opened and both of their files written, every recording is
// checked and deleted, and the viewer ends. Nothing outside the card may change, the start may
// not hang, and each refusal is logged and, where the person acted, told with the message for
// that file.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "device_settings.h"
#include "forms.h"
#include "list_control.h"
#include "log_module.h"
#include "main_form.h"
#include "messages.h"
#include "play_control.h"
#include "startup.h"
#include "ui_seams.h"
#include "view_settings.h"
#include "viewer_common.h"
#include "viewer_start.h"
#include "viewer_test_support.h"
#include "viewer_wait.h"

namespace {

// Every regular file under `folder` with its bytes, and every other entry by its kind: what the
// viewer must leave as it is.
std::map<QString, QByteArray> Snapshot(const QString& folder) {
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        out[path] = S_ISREG(st.st_mode) ? vt::ReadBytes(path)
                                        : QByteArray("(kind ") + QByteArray::number(st.st_mode & S_IFMT) + ")";
    }
    return out;
}

// Releases anything the viewer waits for at a pipe once `deadline` has passed without the run
// ending: the test then fails on `blocked` instead of hanging. The deadline only catches a hang:
// a run takes seconds at the most, however slow the machine.
class PipeWatch {
public:
    PipeWatch(std::vector<QString> pipes, std::chrono::milliseconds deadline) : pipes_(std::move(pipes)) {
        thread_ = std::thread([this, deadline] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_for(lock, deadline, [this] { return done_; })) return;
            blocked = true;
            while (!done_) {
                for (const QString& p : pipes_)
                    for (int mode : {O_WRONLY, O_RDONLY}) {
                        const int fd = ::open(QFile::encodeName(p).constData(), mode | O_NONBLOCK);
                        if (fd >= 0) ::close(fd);
                    }
                cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
            }
        });
    }
    ~PipeWatch() { Done(); }
    void Done() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> blocked{false};

private:
    std::vector<QString> pipes_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

void Link(const QString& target, const QString& link) {
    QFile::remove(link);
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << link;
}

void Pipe(const QString& path) {
    QFile::remove(path);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << path;
}

QString Stamp(int n) {
    return QString::asprintf("2024/05/01 %02d:%02d:%02d", n / 3600 % 24, n / 60 % 60, n % 60);
}

// What a run did.
struct ViewerRun {
    bool started = false;
    bool blocked = false;
    int rowsListed = -1;
    std::vector<int> shown;          // numbered messages
    std::vector<std::string> boxes;  // the log's message boxes
    QByteArray log;                  // the card's log file afterwards (when it is a regular file)
};

// The viewer started on the card as its main starts it, then used as described at the top.
ViewerRun UseTheViewer(const QString& viewerFolder, const std::vector<QString>& pipes) {
    ViewerRun run;
    PipeWatch watch(pipes, std::chrono::milliseconds(vt::kHangLimitMs));
    MessageResponder() = [&](int code, const QString&) {
        run.shown.push_back(code);
        return 1;
    };
    auto savedBox = TMyLogModule::MessageBox();
    TMyLogModule::MessageBox() = [&](const std::string& text, int) { run.boxes.push_back(text); };
    auto savedFactory = PlaybackLayerFactory();
    PlaybackLayerFactory() = [] { return std::unique_ptr<PlaybackLayer>(new vt::FakeLayer); };
    ResetTerminateForTest();
    Viewer().accessGranted = false;

    SetViewerFolder(viewerFolder);
    if (CheckWritable()) {
        MyLogModule = new TMyLogModule(Viewer().viewerFolder);
        LogDebug(StartLogLine(Viewer().viewerFolder));
        run.started = CreateViewerForms();
        if (run.started) {
            if (vt::WaitUntil([] { return !ListControl->TimerInit->isActive(); }))
                run.rowsListed = ListControl->RowCount();
            MainForm->Image2Screen->click();
            TimeSet->show();
            TimeSet->ButtonOKClick();
            TimeSet->show();
            TimeSet->Button1Click();
            for (int r = 0; r < ListControl->RowCount(); ++r) ListControl->SetRowChecked(r, true);
            if (ListControl->RowCount() > 0) ListControl->DeleteCheckedFiles();
            MainForm->close();
            DestroyViewerForms();
        }
        delete MyLogModule;
        MyLogModule = nullptr;
    }
    watch.Done();
    run.blocked = watch.blocked;
    MessageResponder() = nullptr;
    TMyLogModule::MessageBox() = savedBox;
    PlaybackLayerFactory() = savedFactory;
    Viewer().accessGranted = true;
    struct stat st {};
    const QString log = Viewer().viewerFolder + "/Icon/Log.log";
    if (::lstat(QFile::encodeName(log).constData(), &st) == 0 && S_ISREG(st.st_mode)) run.log = vt::ReadBytes(log);
    return run;
}

const std::string kSetupIniMissing = "設定ファイルが見つかりません。";

bool Has(const std::vector<int>& v, int code) { return std::find(v.begin(), v.end(), code) != v.end(); }
bool HasText(const std::vector<std::string>& v, const std::string& text) {
    return std::find(v.begin(), v.end(), text) != v.end();
}

}  // namespace

TEST(CardReachingOutside, NothingOutsideChangesTheStartEndsAndEachRefusalIsLoggedAndTold) {
    // A write into a pipe that the watch released fails rather than ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    const uint64_t kRecorded = vt::FileTime(2025, 1, 31, 10, 0, 0);
    const QByteArray outsideSetup = "[Monitor]\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=0\r\n";
    const QByteArray outsideTimeset = "a clock file outside the card, longer than 18 bytes\r\n";
    const QByteArray outsideView = "[SYSTEM]\r\nscreen=4\r\n";
    const QByteArray outsideLog = "2024/05/01 10:00:00 [Info]   a log outside the card\r\n";
    QByteArray bigSetup = "[Monitor]\r\nPROTECT_EVFILE=0\r\nGSS_THRESHOLD=9\r\nGSS_EVENT_ENABLE=0\r\n";
    while (bigSetup.size() <= 64 * 1024) bigSetup += ";" + QByteArray(120, 'x') + "\r\n";
    QByteArray bigLog;
    for (int i = 0; bigLog.size() < 3 * 1024 * 1024; ++i)
        bigLog += (Stamp(i) + " [Info]   line " + QString::number(i) + " of a long log\r\n").toLatin1();
    const QByteArray lastBigLogLine =
        bigLog.left(bigLog.size() - 2).mid(bigLog.lastIndexOf("\r\n", bigLog.size() - 3) + 2);

    struct Case {
        const char* name;
        // Lays the trap on the card, files outside the card going to `outside`; the pipes made.
        std::function<std::vector<QString>(const vt::Card&, const QString& outside)> lay;
        std::vector<int> messages;       // numbered messages the person sees
        std::vector<std::string> boxes;  // message boxes of the log
        const char* logged;              // in the card's log afterwards (nullptr: nothing asked)
        std::function<void(const vt::Card&, const ViewerRun&)> more;
        bool starts = true;  // false: the viewer says why it cannot start (a view file it cannot
                             // go by, a viewer folder it cannot use)
    };
    const auto none = [](const vt::Card&, const ViewerRun&) {};
    const Case cases[] = {
        {"setup.ini a link to a file outside",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteBytes(out + "/setup.ini", outsideSetup);
             Link(out + "/setup.ini", c.root + "/setup.ini");
             return std::vector<QString>();
         },
         {kMsgSetupIniRefused}, {}, "/setup.ini is a link, not followed", none},
        {"TIMESET.ini a link to a file outside",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteBytes(out + "/TIMESET.ini", outsideTimeset);
             Link(out + "/TIMESET.ini", c.root + "/TIMESET.ini");
             return std::vector<QString>();
         },
         {kMsgTimesetNotWritten}, {}, "/TIMESET.ini is a link, not followed", none},
        {"the view file a link to a file outside",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteBytes(out + "/view", outsideView);
             Link(out + "/view", c.viewer + "/Icon/view");
             return std::vector<QString>();
         },
         {kMsgViewUnreadable}, {}, "/Icon/view is a link, not followed", none, false},
        {"the log a link to a file outside",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteBytes(out + "/Log.log", outsideLog);
             Link(out + "/Log.log", c.viewer + "/Icon/Log.log");
             return std::vector<QString>();
         },
         {}, {}, nullptr, none},
        {"the viewer's Icon folder a link to a folder outside",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteBytes(out + "/Icon/view", outsideView);
             vt::WriteBytes(out + "/Icon/Log.log", outsideLog);
             QDir(c.viewer + "/Icon").removeRecursively();
             Link(out + "/Icon", c.viewer + "/Icon");
             return std::vector<QString>();
         },
         {}, {}, nullptr, none, false},
        {"DATA a link to a folder outside holding a recording",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteHeaderOnly(out + "/DATA/00/FILE00001.ASF", kRecorded, 40ULL * 10000000);
             QDir(c.data).removeRecursively();
             Link(out + "/DATA", c.data);
             return std::vector<QString>();
         },
         {}, {}, "/DATA is a link, not followed",
         [](const vt::Card&, const ViewerRun& run) {
             EXPECT_EQ(run.rowsListed, 0) << "nothing listed through the link";
         }},
        {"a pipe in place of the view file",
         [&](const vt::Card& c, const QString&) {
             Pipe(c.viewer + "/Icon/view");
             return std::vector<QString>{c.viewer + "/Icon/view"};
         },
         {kMsgViewUnreadable}, {}, "/Icon/view is not a regular file", none, false},
        {"a pipe in place of the log",
         [&](const vt::Card& c, const QString&) {
             Pipe(c.viewer + "/Icon/Log.log");
             return std::vector<QString>{c.viewer + "/Icon/Log.log"};
         },
         {}, {}, nullptr, none},
        {"a setup.ini far larger than a settings file",
         [&](const vt::Card& c, const QString&) {
             vt::WriteBytes(c.root + "/setup.ini", bigSetup);
             return std::vector<QString>();
         },
         {kMsgSetupIniRefused}, {}, "/setup.ini is larger than 65536 bytes",
         [&](const vt::Card& c, const ViewerRun&) {
             EXPECT_EQ(vt::ReadBytes(c.root + "/setup.ini"), bigSetup) << "neither read nor replaced";
         }},
        {"a log far longer than its ring",
         [&](const vt::Card& c, const QString&) {
             vt::WriteBytes(c.viewer + "/Icon/Log.log", bigLog);
             return std::vector<QString>();
         },
         {}, {}, "Application [Marvane] START!",
         [&](const vt::Card&, const ViewerRun& run) {
             EXPECT_LE(run.log.count("\r\n"), TMyLogModule::kRingLines) << "kept as the ring";
             EXPECT_TRUE(run.log.contains(lastBigLogLine)) << "its newest lines kept";
         }},
        {"all four links at once",
         [&](const vt::Card& c, const QString& out) {
             vt::WriteBytes(out + "/setup.ini", outsideSetup);
             vt::WriteBytes(out + "/TIMESET.ini", outsideTimeset);
             vt::WriteBytes(out + "/Log.log", outsideLog);
             vt::WriteHeaderOnly(out + "/DATA/00/FILE00001.ASF", kRecorded, 40ULL * 10000000);
             Link(out + "/setup.ini", c.root + "/setup.ini");
             Link(out + "/TIMESET.ini", c.root + "/TIMESET.ini");
             Link(out + "/Log.log", c.viewer + "/Icon/Log.log");
             QDir(c.data).removeRecursively();
             Link(out + "/DATA", c.data);
             return std::vector<QString>();
         },
         {kMsgSetupIniRefused, kMsgTimesetNotWritten}, {}, nullptr, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::Card card;
        // A card with a recording, as the viewer meets it.
        vt::WriteHeaderOnly(card.data + "/00/FILE00009.ASF", vt::FileTime(2025, 2, 1, 9, 0, 0), 40ULL * 10000000);
        QTemporaryDir outside;
        const std::vector<QString> pipes = c.lay(card, outside.path());
        const std::map<QString, QByteArray> before = Snapshot(outside.path());
        const ViewerRun run = UseTheViewer(card.viewer, pipes);
        EXPECT_FALSE(run.blocked) << "the viewer waited at a pipe";
        EXPECT_EQ(run.started, c.starts);
        EXPECT_EQ(Snapshot(outside.path()), before) << "a file outside the card changed";
        for (int m : c.messages) EXPECT_TRUE(Has(run.shown, m)) << "message " << m;
        for (const std::string& b : c.boxes) EXPECT_TRUE(HasText(run.boxes, b)) << b;
        if (Has(c.messages, kMsgSetupIniRefused)) {
            // A setup.ini that is there but refused is told as such: not as missing, not as a
            // card that takes no writes.
            EXPECT_FALSE(Has(run.shown, kMsgSetupIniNotWritten));
            EXPECT_FALSE(HasText(run.boxes, kSetupIniMissing));
        }
        if (c.logged) {
            EXPECT_TRUE(run.log.contains(c.logged)) << "the log misses: " << c.logged;
        }
        c.more(card, run);
    }
}

namespace {

// What happens to the entries of some folders (not below them): every open, read, write,
// creation, deletion and change, as the kernel reports it (inotify), named "<folder>/<entry>".
class FolderWatch {
public:
    explicit FolderWatch(const std::vector<QString>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const QString& f : folders) {
            const int wd = ::inotify_add_watch(fd_, QFile::encodeName(f).constData(),
                                               IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
            EXPECT_GE(wd, 0) << f;
            folders_[wd] = f;
        }
    }
    ~FolderWatch() { ::close(fd_); }
    // Everything reported so far.
    std::vector<QString> Events() {
        std::vector<QString> out;
        alignas(struct inotify_event) char buf[64 * 1024];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                out.push_back(folders_[e->wd] + "/" + (e->len ? QFile::decodeName(e->name) : QString(".")) +
                              QString(" (mask %1)").arg(e->mask, 0, 16));
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        return out;
    }

private:
    int fd_;
    std::map<int, QString> folders_;
};

}  // namespace

// A copy of a card in a folder of a disk, its data folder missing or no folder, started as the
// program starts (from the copy's viewer folder, its root, or a folder given through a link):
// the copy is the card, whatever the disk holds around it. The disk's recordings (in its own
// DATA and at its top) are not listed, read or deleted, the device settings go into the copy,
// and nothing outside the copy is opened or changed.
TEST(CardCopyOnADisk, TheCopyIsTheCardAndTheDiskAroundItIsLeftAlone) {
    std::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        // Lays out the copy's DATA; the pipes made.
        std::function<std::vector<QString>(const QString& copy, const QString& disk)> data;
        // The folder the viewer is started from.
        std::function<QString(const QString& copy, const QString& disk)> start;
        const char* logged;  // in the copy's log afterwards (nullptr: nothing asked)
    };
    const auto noData = [](const QString&, const QString&) { return std::vector<QString>(); };
    const auto fromViewer = [](const QString& copy, const QString&) { return copy + "/Viewer"; };
    const Case cases[] = {
        {"no DATA, started from the viewer folder", noData, fromViewer, nullptr},
        {"no DATA, started from the copy's root", noData, [](const QString& copy, const QString&) { return copy; },
         nullptr},
        {"no DATA, started through a link on the disk to the viewer folder", noData,
         [](const QString& copy, const QString& disk) {
             Link(copy + "/Viewer", disk + "/viewer-link");
             return disk + "/viewer-link";
         },
         nullptr},
        {"no DATA, started through a link and \"..\" (where cd would lead)", noData,
         [](const QString& copy, const QString& disk) {
             Link(copy + "/Viewer", disk + "/viewer-link");
             return disk + "/viewer-link/..";
         },
         nullptr},
        {"DATA a file",
         [](const QString& copy, const QString&) {
             vt::WriteBytes(copy + "/DATA", "not a folder");
             return std::vector<QString>();
         },
         fromViewer, "/DATA is not a folder"},
        {"DATA a pipe",
         [](const QString& copy, const QString&) {
             Pipe(copy + "/DATA");
             return std::vector<QString>{copy + "/DATA"};
         },
         fromViewer, "/DATA is not a folder"},
        {"DATA a link to the disk's DATA",
         [](const QString& copy, const QString& disk) {
             Link(disk + "/DATA", copy + "/DATA");
             return std::vector<QString>();
         },
         fromViewer, "/DATA is a link, not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir diskDir;
        const QString disk = diskDir.path(), copy = disk + "/copy";
        vt::WriteHeaderOnly(disk + "/DATA/00/FILE00001.ASF", vt::FileTime(2025, 2, 1, 9, 0, 0), 40ULL * 10000000);
        vt::WriteHeaderOnly(disk + "/FILE00002.ASF", vt::FileTime(2025, 2, 1, 10, 0, 0), 40ULL * 10000000);
        ASSERT_TRUE(QDir().mkpath(copy + "/Viewer/Icon"));
        ASSERT_TRUE(QDir().mkpath(copy + "/Viewer/FFDShow"));
        ASSERT_TRUE(QFile::copy(vt::PackagedPlaceholder(), copy + "/Viewer/FFDShow/DummyFile.ASF"));
        const std::vector<QString> pipes = c.data(copy, disk);
        const QString start = c.start(copy, disk);

        auto outsideTheCopy = [&] {
            std::map<QString, QByteArray> all = Snapshot(disk);
            for (auto it = all.begin(); it != all.end();)
                it = it->first == copy || it->first.startsWith(copy + "/") ? all.erase(it) : std::next(it);
            return all;
        };
        const std::map<QString, QByteArray> before = outsideTheCopy();
        std::vector<QString> watched{disk, disk + "/DATA", disk + "/DATA/00"};
        FolderWatch watch(watched);
        const ViewerRun run = UseTheViewer(start, pipes);
        std::vector<QString> events;
        // The copy itself (the card's root) is opened and changed from the disk's side; nothing
        // else of the disk may be.
        for (const QString& e : watch.Events())
            if (!e.startsWith(disk + "/copy ")) events.push_back(e);

        EXPECT_FALSE(run.blocked) << "the viewer waited at a pipe";
        ASSERT_TRUE(run.started);
        EXPECT_EQ(Viewer().cardRoot, copy);
        EXPECT_EQ(run.rowsListed, 0) << "the disk's recordings are not the card's";
        EXPECT_EQ(events, std::vector<QString>()) << "something outside the copy was reached";
        EXPECT_EQ(outsideTheCopy(), before) << "something outside the copy changed";
        EXPECT_TRUE(QFile::exists(disk + "/DATA/00/FILE00001.ASF"));
        EXPECT_TRUE(QFile::exists(disk + "/FILE00002.ASF"));
        EXPECT_EQ(vt::ReadBytes(copy + "/setup.ini"), NewSetupIni(GSensorSettings())) << "into the copy";
        EXPECT_EQ(vt::ReadBytes(copy + "/TIMESET.ini").size(), 18) << "into the copy";
        EXPECT_FALSE(Has(run.shown, kMsgSetupIniNotWritten));
        EXPECT_FALSE(Has(run.shown, kMsgTimesetNotWritten));
        if (c.logged) {
            EXPECT_TRUE(run.log.contains(c.logged)) << "the log misses: " << c.logged;
        }
    }
}
