// The viewer's common helpers, its settings reader and its log ring.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "card_files.h"
#include "file_list.h"
#include "ini_file.h"
#include "log_module.h"
#include "recording_header.h"
#include "test_files.h"
#include "view_settings.h"
#include "viewer_common.h"
#include "viewer_test_support.h"

namespace {

std::vector<std::string> Lines(const QString& path) {
    const QByteArray b = vt::ReadBytes(path);
    std::vector<std::string> out;
    const std::string s(b.constData(), size_t(b.size()));
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t end = s.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(s.substr(pos) + "<no CR LF>");
            break;
        }
        out.push_back(s.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

std::string Stamp(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2009/04/01 %02d:%02d:%02d", n / 3600 % 24, n / 60 % 60, n % 60);
    return buf;
}

// ---- helpers ------------------------------------------------------------------------------

TEST(Helpers, RoundToStrRoundsHalvesToEven) {
    const struct {
        double in;
        const char* out;
    } cases[] = {{2.5, "2"}, {3.5, "4"}, {41.49, "41"}, {-2.5, "-2"}, {0.4, "0"}, {-0.4, "0"}, {99.5, "100"}};
    for (const auto& c : cases) EXPECT_EQ(RoundToStr(c.in), c.out) << c.in;
}

TEST(Helpers, StrToFloatZeroTakesEmptyAndZeroAndRejectsText) {
    EXPECT_EQ(StrToFloatZero(""), 0.0);
    EXPECT_EQ(StrToFloatZero("0"), 0.0);
    EXPECT_EQ(StrToFloatZero("35.5"), 35.5);
    EXPECT_EQ(StrToFloatZero("-0.063"), -0.063);
    EXPECT_THROW(StrToFloatZero("abc"), std::invalid_argument);
    EXPECT_THROW(StrToFloatZero("35,5"), std::invalid_argument);
}

TEST(Helpers, MsecToTimeSplitsADayAndRefusesMore) {
    EXPECT_EQ(MsecToTime(3723004), QTime(1, 2, 3, 4));
    EXPECT_EQ(MsecToTime(86399999), QTime(23, 59, 59, 999));
    EXPECT_THROW(MsecToTime(86400000), std::range_error);
}

TEST(Helpers, WriteProbeDeletesAStaleProbeAndFailsWithoutTheIconFolder) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Viewer/Icon"));
    SetViewerFolder(dir.path());
    EXPECT_EQ(Viewer().viewerFolder, QDir::cleanPath(dir.filePath("Viewer")));
    vt::WriteBytes(dir.filePath("Viewer/Icon/.rd"), "stale");
    EXPECT_TRUE(CheckWritable());
    EXPECT_FALSE(QFile::exists(dir.filePath("Viewer/Icon/.rd")));
    EXPECT_TRUE(CheckWritable());
    EXPECT_FALSE(QFile::exists(dir.filePath("Viewer/Icon/.rd")));
    QDir(dir.filePath("Viewer/Icon")).removeRecursively();
    EXPECT_FALSE(CheckWritable());
}

// ---- the card ----------------------------------------------------------------------------

namespace {

void Link(const QString& target, const QString& link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << link;
}
void Pipe(const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << path; }

// A disk holding recordings in its own DATA, and in a folder of it a copy of a card: its viewer
// folder, and in place of its DATA what the case lays there.
struct DiskWithCopy {
    QTemporaryDir dir;
    QString disk = QDir(dir.path()).canonicalPath(), copy = disk + "/copy";
    DiskWithCopy() {
        QDir().mkpath(disk + "/DATA/00");
        QDir().mkpath(copy + "/Viewer/Icon");
        QDir().mkpath(copy + "/Viewer/FFDShow");
    }
};

// The card files' log lines, in order.
std::vector<std::string> CardFileLines(const QString& logFile) {
    std::vector<std::string> out;
    for (const std::string& l : Lines(logFile)) {
        const size_t at = l.find("Card file: ");
        if (at != std::string::npos) out.push_back(l.substr(at));
    }
    return out;
}

}  // namespace

// The card is the folder that holds the viewer folder, and its data folder is looked for there
// only, whatever it is and whatever the disk around the card holds.
TEST(CardRoot, TheCardIsTheFolderHoldingTheViewerFolder) {
    const struct {
        const char* name;
        std::function<void(const DiskWithCopy&)> lay;
        const char* dataName;  // the list's folder at start, in the copy
    } cases[] = {
        {"DATA a folder", [](const DiskWithCopy& d) { QDir().mkpath(d.copy + "/DATA/00"); }, "DATA"},
        {"data a folder (any case)", [](const DiskWithCopy& d) { QDir().mkpath(d.copy + "/data"); }, "data"},
        {"DATA missing", [](const DiskWithCopy&) {}, "DATA"},
        {"DATA a file", [](const DiskWithCopy& d) { vt::WriteBytes(d.copy + "/DATA", "x"); }, "DATA"},
        {"DATA a pipe", [](const DiskWithCopy& d) { Pipe(d.copy + "/DATA"); }, "DATA"},
        {"DATA a link to the disk's DATA", [](const DiskWithCopy& d) { Link(d.disk + "/DATA", d.copy + "/DATA"); },
         "DATA"},
    };
    for (const auto& c : cases) {
        DiskWithCopy d;
        c.lay(d);
        for (const QString& start : {d.copy, d.copy + "/Viewer", d.copy + "/Viewer/Icon/.."}) {
            SCOPED_TRACE(std::string(c.name) + ", started from " + start.toStdString());
            SetViewerFolder(start);
            EXPECT_EQ(Viewer().viewerFolder, d.copy + "/Viewer");
            EXPECT_EQ(Viewer().cardRoot, d.copy);
            EXPECT_EQ(CardFilesRoot(), d.copy);
            EXPECT_EQ(CardDataFolder(), d.copy + "/" + c.dataName);
        }
    }
    // A folder given through a link is taken where the link leads, as the current directory is.
    DiskWithCopy d;
    Link(d.copy + "/Viewer", d.disk + "/viewer-link");
    for (const QString& start : {d.disk + "/viewer-link", d.disk + "/viewer-link/.."}) {
        SCOPED_TRACE(start.toStdString());
        SetViewerFolder(start);
        EXPECT_EQ(Viewer().viewerFolder, d.copy + "/Viewer");
        EXPECT_EQ(Viewer().cardRoot, d.copy);
    }

    EXPECT_TRUE(DriveStillPresent());
    SetDriveProbeForTest([](const QString&) { return false; });
    EXPECT_FALSE(DriveStillPresent());
    EXPECT_FALSE(PathDriveReady(d.copy + "/DATA/00"));
    SetDriveProbeForTest(nullptr);
}

// Once the card is known, a path outside it reaches nothing, whichever call is asked, and is
// logged once; a folder the user chose to list is reached like the card.
TEST(CardFiles, APathOutsideTheCardIsRefusedAndLoggedOnce) {
    DiskWithCopy d;
    QDir().mkpath(d.copy + "/DATA/00");
    vt::WriteBytes(d.disk + "/outside.txt", "outside");
    vt::WriteBytes(d.disk + "/DATA/00/FILE00001.ASF", "a recording of the disk");
    Link(d.copy, d.disk + "/copy-link");
    Link(d.disk + "/DATA", d.copy + "/DATA/elsewhere");
    SetViewerFolder(d.copy);
    ASSERT_EQ(CardFilesRoot(), d.copy);
    const QString logFile = d.copy + "/Viewer/Icon/Log.log";
    TMyLogModule log(d.copy + "/Viewer");
    MyLogModule = &log;

    const struct {
        const char* name;
        QString path;
        CardStatus status;
        const char* logged;  // the line, with the path cleaned, or nullptr for none
    } cases[] = {
        {"\"..\" out of the card", d.copy + "/DATA/../../outside.txt", CardStatus::Refused,
         "/outside.txt is outside the card, not used"},
        {"absolute, outside", d.disk + "/DATA/00/FILE00001.ASF", CardStatus::Refused,
         "/DATA/00/FILE00001.ASF is outside the card, not used"},
        {"outside, through a link that leads into the card", d.disk + "/copy-link/DATA/x.ASF", CardStatus::Refused,
         "/copy-link/DATA/x.ASF is outside the card, not used"},
        {"inside, through a link that leads out", d.copy + "/DATA/elsewhere/00/FILE00001.ASF", CardStatus::Refused,
         "/DATA/elsewhere is a link, not followed"},
        {"\"..\" within the card", d.copy + "/DATA/00/../../inside.txt", CardStatus::Ok, nullptr},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            vt::WriteBytes(d.copy + "/inside.txt", "inside");
            const QString folder = QFileInfo(c.path).path();
            struct stat st {};
            int fd = -1;
            EXPECT_EQ(ReadCardFile(c.path, 1024).status, c.status);
            EXPECT_EQ(StatCardEntry(c.path, &st), c.status);
            EXPECT_EQ(OpenCardFile(c.path, O_RDWR | O_CREAT, &fd), c.status);
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(WriteCardFile(c.path, "written"), c.status);
            EXPECT_EQ(RemoveCardFile(c.path), c.status);
            EXPECT_EQ(CardFolder(folder).Status() == CardStatus::Ok, c.status == CardStatus::Ok);
            EXPECT_EQ(MakeCardFolder(folder + "/made") == CardStatus::Refused, c.status == CardStatus::Refused);
            EXPECT_FALSE(CopyCardFile(c.path, d.dir.path() + "/copied-" + QString::number(round)) &&
                         c.status != CardStatus::Ok);
        }
    EXPECT_EQ(vt::ReadBytes(d.disk + "/outside.txt"), "outside");
    EXPECT_EQ(vt::ReadBytes(d.disk + "/DATA/00/FILE00001.ASF"), "a recording of the disk");
    EXPECT_FALSE(QFile::exists(d.disk + "/DATA/x.ASF"));
    EXPECT_FALSE(QFile::exists(d.disk + "/made"));
    EXPECT_FALSE(QFile::exists(d.disk + "/DATA/00/made"));

    // The folder the user chose: below it as on the card, and refused again once it is given up.
    const QString chosen = d.disk + "/DATA/00/FILE00001.ASF";
    SetChosenCardFolder(d.disk + "/DATA");
    EXPECT_EQ(ReadCardFile(chosen, 1024).status, CardStatus::Ok);
    EXPECT_EQ(ReadCardFile(d.disk + "/outside.txt", 1024).status, CardStatus::Refused);
    SetChosenCardFolder(QString());
    EXPECT_EQ(ReadCardFile(chosen, 1024).status, CardStatus::Refused);

    MyLogModule = nullptr;
    log.CloseLog();
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.logged) {
            const QString cleaned = QString::fromUtf8(c.logged);
            const QString base = cleaned.startsWith("/DATA/elsewhere") ? d.copy : d.disk;
            expected.push_back(("Card file: " + base + cleaned).toStdString());
        }
    std::vector<std::string> lines = CardFileLines(logFile);
    for (const std::string& e : expected)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), e), 1) << e;
}

// Entries the list scan passes over unopened, as links or pipes, are logged as every other
// refusal is, once, where they could have been a folder scanned or a recording listed.
TEST(CardFiles, LinksAndPipesTheListScanPassesOverAreLogged) {
    DiskWithCopy d;
    const QString data = d.copy + "/DATA";
    QDir().mkpath(data + "/00");
    vt::WriteHeaderOnly(data + "/00/FILE00001.ASF", vt::FileTime(2025, 1, 31, 10, 0, 0), 50000000);
    vt::WriteHeaderOnly(d.disk + "/DATA/00/FILE00002.ASF", vt::FileTime(2025, 1, 31, 11, 0, 0), 50000000);
    Link(d.disk + "/DATA/00", data + "/01");                                // a folder
    Link(d.disk + "/DATA/00/FILE00002.ASF", data + "/00/FILE00003.ASF");    // a recording
    Pipe(data + "/00/FILE00004.ASF");                                        // a pipe named as one
    Pipe(data + "/00/notes");                                                // no recording: no line
    Link(d.disk + "/outside.txt", data + "/00/notes.txt");                   // in the last level
    SetViewerFolder(d.copy);
    const QString logFile = d.copy + "/Viewer/Icon/Log.log";
    {
        TMyLogModule log(d.copy + "/Viewer");
        MyLogModule = &log;
        for (int round = 0; round < 2; ++round) {
            TFileList list;
            ScanContext ctx;
            TFileList::CreateList(list, data, 2, ctx);
            ASSERT_EQ(list.Count(), 1);
            EXPECT_EQ(list.Items(0)->path, data + "/00/FILE00001.ASF");
        }
        MyLogModule = nullptr;
        log.CloseLog();
    }
    const std::vector<std::string> expected = {
        ("Card file: " + data + "/00/FILE00003.ASF is a link, not followed").toStdString(),
        ("Card file: " + data + "/00/FILE00004.ASF is not a regular file").toStdString(),
        ("Card file: " + data + "/01 is a link, not followed").toStdString(),
    };
    std::vector<std::string> lines = CardFileLines(logFile);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
}

// ---- settings file and password -----------------------------------------------------------

TEST(Settings, PasswordScramblingRoundTripsAndWrapsTheKey) {
    const std::string key = "Kv7pQz2mWx9tLr4nHs6b";
    EXPECT_EQ(EncodePassword("", key), "");
    const std::string two = EncodePassword("ab", key);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(DecodePassword(two, key), "ab");
    const std::string longer = "abcdefghijklmnopqrstuv";  // 22 characters
    const std::string s = EncodePassword(longer, key);
    EXPECT_EQ(uint8_t(s[20]), uint8_t((uint8_t('u') ^ uint8_t(key[0])) + 0x30));
    EXPECT_EQ(DecodePassword(s, key), longer);
}

TEST(Settings, OneReaderForThePasswordMarkerAndScrambledValues) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Icon"));
    const SecuritySettings sec{"4826", "Kv7pQz2mWx9tLr4nHs6b"};
    auto hex = [](const std::string& s) { return QByteArray(s.data(), int(s.size())).toHex().toUpper(); };
    const struct {
        const char* name;
        QByteArray file;
        std::string password;
    } cases[] = {
        {"marker", "[SYSTEM]\r\np_m=" + hex(kDefaultPasswordMarker) + "\r\n", "4826"},
        {"the other marker", "[SYSTEM]\r\np_m=" + hex("KcijDsfqCbbn") + "\r\n", "4826"},
        {"scrambled", "[system]\r\nP_M = " + hex(EncodePassword("pw12", sec.scrambleKey)) + "\r\n", "pw12"},
        {"text ends at a zero byte", "[SYSTEM]\r\np_m=" + hex(EncodePassword("pw", sec.scrambleKey)) + "00414243\r\n",
         "pw"},
        {"empty value", "[SYSTEM]\r\np_m=\r\n", ""},
        {"no value", "[SYSTEM]\r\nscreen=2\r\n", ""},
        {"other section", "[VIEWER_VER]\r\np_m=" + hex(kDefaultPasswordMarker) + "\r\n", ""},
    };
    for (const auto& c : cases) {
        vt::WriteBytes(dir.filePath("Icon/view"), c.file);
        const StoredPassword p = ReadViewPassword(dir.path(), sec);
        EXPECT_EQ(p.IsSet(), !c.password.empty()) << c.name;
        if (!c.password.empty()) {
            EXPECT_TRUE(p.Verify(c.password)) << c.name;
            EXPECT_FALSE(p.Verify(c.password + "0")) << c.name;
            EXPECT_FALSE(p.Verify(c.password.substr(1))) << c.name;
            EXPECT_TRUE(p.NeedsRewrite()) << c.name << ": an older form is written as a hash at the next save";
        }
    }
    QFile::remove(dir.filePath("Icon/view"));
    EXPECT_FALSE(ReadViewPassword(dir.path(), sec).IsSet()) << "missing file";
}

// The file keeps a salted hash: the same password hashes differently each time, the hash checks
// it, and nothing of the password is in the file.
TEST(Settings, ThePasswordIsKeptAsASaltedHash) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Icon"));
    const SecuritySettings sec{"4826", "Kv7pQz2mWx9tLr4nHs6b"};
    const std::string h1 = StoredPassword::FromPlain("pw12").HashForSave(), h2 = HashPassword("pw12");
    ASSERT_FALSE(h1.empty());
    EXPECT_NE(h1, h2) << "salted";
    IniFile ini;
    ini.WriteBinary("SYSTEM", "p_m", std::vector<uint8_t>(h1.begin(), h1.end()));
    ASSERT_TRUE(ini.Save(dir.filePath("Icon/view")));
    const QByteArray file = vt::ReadBytes(dir.filePath("Icon/view"));
    EXPECT_FALSE(file.contains("pw12"));
    EXPECT_FALSE(file.contains(QByteArray("pw12").toHex().toUpper()));
    const StoredPassword p = ReadViewPassword(dir.path(), sec);
    EXPECT_FALSE(p.NeedsRewrite());
    EXPECT_EQ(p.Hash(), h1);
    EXPECT_TRUE(p.Verify("pw12"));
    EXPECT_FALSE(p.Verify("pw1"));
    EXPECT_FALSE(p.Verify(""));
}

// p_m takes a hash only in the form the viewer writes, so checking a password costs what the
// viewer chose: another algorithm, version, cost or lane count, or a malformed text, is a damaged
// view file, refused without hashing anything (a cost of 4 GiB and 64 passes would take minutes).
TEST(Settings, OnlyTheViewersOwnHashFormIsTaken) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Icon"));
    const SecuritySettings sec{"4826", "Kv7pQz2mWx9tLr4nHs6b"};
    // Hashes of "pw12": one as the viewer wrote it, and real ones at another cost or algorithm.
    const std::string own =
        "$argon2id$v=19$m=65536,t=2,p=1$q/6V9uppHsRzktbfrHtXXA$OSIRcpQdT+20J9srEfG55n9Ax+XTnJziDy84WFYUy5I";
    const std::string cheaper =
        "$argon2id$v=19$m=8,t=1,p=1$q5jN7H28wKcYOO6TPBeCVg$q7SvCfCEQozLPssGNdJtld6fOnOn14GkA90n83H9EHo";
    const std::string argon2i =
        "$argon2i$v=19$m=65536,t=3,p=1$lg8WCcVm/BBx/Sqr1oeBzg$UC2BEcVh1T2WgK3HZHfISLLM/IfWAn/Os8JSz/6vFCw";
    const std::string salt = "$q/6V9uppHsRzktbfrHtXXA$", hash = "OSIRcpQdT+20J9srEfG55n9Ax+XTnJziDy84WFYUy5I";
    const std::string params = "$argon2id$v=19$m=65536,t=2,p=1";
    const struct {
        const char* name;
        std::string text;
        bool taken;
    } cases[] = {
        {"as the viewer wrote it", own, true},
        {"as the viewer writes it now", HashPassword("pw12"), true},
        {"4 GiB and 64 passes", "$argon2id$v=19$m=4194304,t=64,p=1" + salt + hash, false},
        {"more memory", "$argon2id$v=19$m=131072,t=2,p=1" + salt + hash, false},
        {"more passes", "$argon2id$v=19$m=65536,t=3,p=1" + salt + hash, false},
        {"more lanes", "$argon2id$v=19$m=65536,t=2,p=4" + salt + hash, false},
        {"less cost (a real hash of the password)", cheaper, false},
        {"argon2i (a real hash of the password)", argon2i, false},
        {"argon2d", "$argon2d$v=19$m=65536,t=2,p=1" + salt + hash, false},
        {"another version", "$argon2id$v=16$m=65536,t=2,p=1" + salt + hash, false},
        {"no version", "$argon2id$m=65536,t=2,p=1" + salt + hash, false},
        {"a leading zero", "$argon2id$v=19$m=065536,t=2,p=1" + salt + hash, false},
        {"parameters in another order", "$argon2id$v=19$t=2,m=65536,p=1" + salt + hash, false},
        {"a parameter more", "$argon2id$v=19$m=65536,t=2,p=1,k=1" + salt + hash, false},
        {"no parameters", "$argon2id$v=19" + salt + hash, false},
        {"the parameters alone", params, false},
        {"a short salt", params + "$q/6V9uppHsRzktbfrHtXX$" + hash, false},
        {"a long salt", params + "$q/6V9uppHsRzktbfrHtXXAA$" + hash, false},
        {"a salt not in base64", params + "$q/6V9uppHsRzktbfrHt*XA$" + hash, false},
        {"a salt with bits past its end", params + "$q/6V9uppHsRzktbfrHtXXB$" + hash, false},
        {"a short hash", params + salt + hash.substr(1), false},
        {"text after the hash", params + salt + hash + "A", false},
        {"a padded hash", params + salt + hash + "=", false},
        {"no hash", params + salt, false},
        {"the prefix alone", "$argon2", false},
    };
    auto hex = [](const std::string& s) { return QByteArray(s.data(), int(s.size())).toHex().toUpper(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsViewerPasswordHash(c.text), c.taken);
        vt::WriteBytes(dir.filePath("Icon/view"), "[SYSTEM]\r\nscreen=2\r\np_m=" + hex(c.text) + "\r\n");
        ViewFileFault fault = ViewFileFault::None;
        std::string why;
        const StoredPassword read = ReadViewPassword(dir.path(), sec, &fault, &why);
        if (c.taken) {
            EXPECT_EQ(fault, ViewFileFault::None) << why;
            EXPECT_TRUE(read.Verify("pw12"));
            EXPECT_FALSE(read.Verify("pw1"));
            EXPECT_FALSE(read.NeedsRewrite());
            continue;
        }
        if (fault != ViewFileFault::DamagedPassword) {
            ADD_FAILURE() << "taken as a password (never checked here: it could cost what the text asks)";
            continue;
        }
        EXPECT_FALSE(read.IsSet());
        EXPECT_NE(why.find("p_m"), std::string::npos) << why;
        // Nor does a hash of another form check a password when it is held.
        EXPECT_FALSE(StoredPassword::FromHash(c.text).Verify("pw12"));
    }
}

// Sections are written in the order they first appear, a section named again in another case
// joins the first; a file of many sections is written whole (one pass over the values), and
// being larger than a settings file can be, it is not read back.
TEST(Settings, TheViewFileIsWrittenSectionBySectionInOrder) {
    QTemporaryDir dir;
    IniFile ini;
    ini.LoadText("[A]\r\nk1=1\r\n[b]\r\nk2=2\r\n[a]\r\nk3=3\r\n[B]\r\nk4=4\r\n");
    ini.WriteString("c", "k5", "5");
    ASSERT_TRUE(ini.Save(dir.filePath("view")));
    EXPECT_EQ(vt::ReadBytes(dir.filePath("view")).toStdString(),
              "[A]\r\nk1=1\r\nk3=3\r\n\r\n[b]\r\nk2=2\r\nk4=4\r\n\r\n[c]\r\nk5=5\r\n\r\n");

    std::string many;
    for (int i = 0; i < 40000; ++i) many += "[S" + std::to_string(i) + "]\r\nv=" + std::to_string(i) + "\r\n";
    ini.LoadText(many);
    ASSERT_TRUE(ini.Save(dir.filePath("many")));
    const QByteArray written = vt::ReadBytes(dir.filePath("many"));
    EXPECT_TRUE(written.startsWith("[S0]\r\nv=0\r\n\r\n[S1]\r\n"));
    EXPECT_TRUE(written.endsWith("[S39999]\r\nv=39999\r\n\r\n"));
    EXPECT_EQ(written.count("\r\n\r\n"), 40000);
    IniFile back;
    EXPECT_FALSE(back.Load(dir.filePath("many"))) << "larger than any settings file: not read";
}

TEST(Settings, TheDeliveredSettingsFileAsksForTheConfiguredDefaultPassword) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Icon"));
    QFile::copy(QFileInfo(vt::PackagedPlaceholder()).path() + "/../Icon/view", dir.filePath("Icon/view"));
    const QByteArray view = vt::ReadBytes(dir.filePath("Icon/view"));
    ASSERT_FALSE(view.isEmpty());
    EXPECT_TRUE(view.contains("\r\n")) << "CR LF lines";
    EXPECT_FALSE(view.contains("7351")) << "the password is not in the file";
    EXPECT_TRUE(ReadViewPassword(dir.path(), SecuritySettings{"7351", "Kv7pQz2mWx9tLr4nHs6b"}).Verify("7351"));
}

// ---- recording header ---------------------------------------------------------------------

TEST(RecordingHeader, TextsOfDatesAndDurations) {
    EXPECT_EQ(DurationText(12345678901ULL), "00:20:34");
    EXPECT_EQ(DurationText(50000000000ULL), "01:23:20");
    EXPECT_EQ(DurationText(3600ULL * 101 * 10000000ULL + 59 * 10000000ULL), "101:00:59");
    EXPECT_EQ(DurationText(9999999ULL), "00:00:00");
    EXPECT_EQ(FileTimeText(vt::FileTime(2025, 1, 31, 23, 59, 59)).value_or("none"), "2025/01/31 23:59:59");
    EXPECT_EQ(FileTimeText(vt::FileTime(2024, 2, 29, 0, 0, 0)).value_or("none"), "2024/02/29 00:00:00");
    EXPECT_EQ(FileTimeText(0).value_or("none"), "1601/01/01 00:00:00");
    EXPECT_EQ(FileTimeText(vt::FileTime(9999, 12, 31, 23, 59, 59) + 9999999).value_or("none"), "9999/12/31 23:59:59");
    EXPECT_FALSE(FileTimeText(vt::FileTime(9999, 12, 31, 23, 59, 59) + 10000000).has_value()) << "year 10000";
    EXPECT_FALSE(FileTimeText(UINT64_MAX).has_value());
}

namespace {
QByteArray Put64(QByteArray b, int at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = char(uint8_t(v >> (8 * i)));
    return b;
}
QByteArray Put32(QByteArray b, int at, uint32_t v) {
    PutLe32(b, size_t(at), v);
    return b;
}
}  // namespace

// A row needs a header that reads; what it says of the data is checked against the data: crafted
// files from a recording of our writer.
TEST(RecordingHeader, OnlyHeadersThatReadGiveValues) {
    QTemporaryDir dir;
    const QString rec = dir.filePath("rec.asf");
    const uint64_t created = vt::FileTime(2025, 1, 31, 10, 0, 0);
    vt::MakeRecording(rec, created, 3);
    const QByteArray good = vt::ReadBytes(rec);
    const int h = int(uint8_t(good[16])) | int(uint8_t(good[17])) << 8;  // header object size
    ASSERT_GT(h, 134);
    ASSERT_GT(good.size(), 5000);
    {
        const std::optional<RecordingHeader> v = ReadRecordingHeader(rec);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->creationDate, created);
        EXPECT_GE(v->playDuration, 2 * 10000000u);
        EXPECT_EQ(v->playDuration, v->headerDuration) << "a whole recording holds what its header says";
    }
    const uint64_t length = ReadRecordingHeader(rec)->playDuration;
    const uint64_t all = ~0ULL;
    const uint64_t firstPacketEnd = [&] {
        uint64_t end = 0;
        EXPECT_TRUE(PacketEndTime(reinterpret_cast<const uint8_t*>(good.constData()) + h + 50, 3200, &end));
        return end * 10000;
    }();
    const uint64_t none = ~0ULL - 1;  // not listed
    const struct {
        const char* name;
        QByteArray bytes;
        uint64_t length;  // the length listed
    } cases[] = {
        {"never closed: sizes, counts and duration 0",
         Put64(Put64(Put64(Put64(Put64(good, 70, 0), 86, 0), 94, 0), 102, 0), h + 16, 0), length},
        {"written size below the real size", Put64(good, 70, uint64_t(good.size()) - 1), length},
        {"cut to 133 bytes", good.left(133), none},
        {"cut to 134 bytes", good.left(134), none},
        {"cut within the header", good.left(h - 1), none},
        {"cut after the data object header", good.left(h + 50), 0},
        {"cut within the first packet", good.left(h + 50 + 3199), 0},
        {"cut after the first packet", good.left(h + 50 + 3200), firstPacketEnd},
        {"header size 2^64-1", Put64(good, 16, all), none},
        {"header size below the properties", Put64(good, 16, 100), none},
        {"object count 2^32-1", Put32(good, 24, 0xFFFFFFFFu), none},
        {"object count 0", Put32(good, 24, 0), none},
        {"wrong header GUID", QByteArray(good).replace(0, 1, "X"), none},
        {"wrong properties GUID", QByteArray(good).replace(30, 1, "X"), none},
        {"properties size 103", Put64(good, 46, 103), none},
        {"properties size 2^64-1", Put64(good, 46, all), none},
        {"written size beyond the file", Put64(good, 70, uint64_t(good.size()) + 1), length},
        {"date of 1601", Put64(good, 78, 0), none},
        {"date in the year 10000", Put64(good, 78, vt::FileTime(9999, 12, 31, 23, 59, 59) + 10000000), none},
        {"packet count 2^40", Put64(good, 86, 1ULL << 40), length},
        {"duration 2^64-1", Put64(good, 94, all), length},
        {"duration of 100 hours", Put64(good, 94, 100ULL * 3600 * 10000000), length},
        {"packet sizes differ", Put32(good, 122, 3100), none},
        {"packet size 0", Put32(Put32(good, 122, 0), 126, 0), none},
        {"packet size 2^32-1", Put32(Put32(good, 122, ~0u), 126, ~0u), none},
        {"no data object GUID", QByteArray(good).replace(h, 1, "X"), none},
        {"data object size 49", Put64(good, h + 16, 49), none},
        {"data object size 2^64-1", Put64(good, h + 16, all), length},
        {"data object size one beyond the file", Put64(good, h + 16, uint64_t(good.size() - h) + 1), length},
        {"data object size of one packet", Put64(good, h + 16, 50 + 3200), firstPacketEnd},
        {"first packet damaged", QByteArray(good).replace(h + 50, 1, "\x92"), length},
        {"every packet zeros", good.left(h + 50) + QByteArray(good.size() - h - 50, '\0'), 0},
        {"zeros", QByteArray(2000, '\0'), none},
    };
    for (const auto& c : cases) {
        const QString p = dir.filePath("case.asf");
        vt::WriteBytes(p, c.bytes);
        std::string why;
        const std::optional<RecordingHeader> v = ReadRecordingHeader(p, &why);
        EXPECT_EQ(v.has_value(), c.length != none) << c.name << " (" << why << ")";
        if (c.length == none) {
            EXPECT_FALSE(why.empty()) << c.name;
        } else if (v) {
            EXPECT_EQ(v->playDuration, c.length) << c.name;
        }
    }

    // The smallest file of the test fixtures passes with the length it was made for.
    vt::WriteHeaderOnly(dir.filePath("min.asf"), created, 3000ULL * 10000000);
    ASSERT_TRUE(ReadRecordingHeader(dir.filePath("min.asf")).has_value());
    EXPECT_EQ(ReadRecordingHeader(dir.filePath("min.asf"))->playDuration, 3000ULL * 10000000);
}

namespace {
// What ffprobe reads of a recording: its pictures and the greatest time of any packet, 100 ns.
struct Probed {
    int pictures = 0;
    int64_t last = 0;
};
Probed Probe(const QString& path) {
    Probed p;
    p.pictures = QString(vt::Run(vt::FfprobeProgram(), {"-v", "quiet", "-count_frames", "-select_streams", "v",
                                                         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                         path}))
                     .trimmed()
                     .toInt();
    const QStringList times = QString(vt::Run(vt::FfprobeProgram(), {"-v", "quiet", "-show_entries", "packet=pts_time",
                                                                      "-of", "csv=p=0", path}))
                                  .split('\n', Qt::SkipEmptyParts);
    for (const QString& t : times) p.last = std::max(p.last, int64_t(std::llround(t.toDouble() * 10000000)));
    return p;
}
}  // namespace

// Recordings that a pulled card or a damaged one leaves, and headers that claim more than the file
// holds: each is taken with the length its data holds, as ffprobe reads it (its last packet's time,
// within a picture's time: the length counts whole packets, ffprobe reads into a cut one too).
TEST(RecordingHeader, DamagedRecordingsGiveTheLengthTheirDataHolds) {
    QTemporaryDir dir;
    const QString rec = dir.filePath("rec.asf");
    vt::MakeRecording(rec, vt::FileTime(2025, 1, 31, 10, 0, 0), 10);
    const QByteArray good = vt::ReadBytes(rec);
    const Probed whole = Probe(rec);
    ASSERT_EQ(whole.pictures, 150);
    for (vt::Damage d : {vt::Damage::CutInPacketHalfway, vt::Damage::CutAtAQuarter, vt::Damage::CutAfterFirstPacket,
                         vt::Damage::WithoutIndex, vt::Damage::ZerosAfter, vt::Damage::DurationOf25Hours,
                         vt::Damage::PacketCountAll, vt::Damage::NeverClosedWithZeros}) {
        SCOPED_TRACE(vt::DamageName(d));
        const QString p = dir.filePath(QString("%1.asf").arg(int(d)));
        vt::WriteBytes(p, vt::Damaged(good, d));
        const Probed probed = Probe(p);
        std::string why;
        const std::optional<RecordingHeader> h = ReadRecordingHeader(p, &why);
        ASSERT_TRUE(h.has_value()) << why;
        EXPECT_NEAR(double(h->playDuration), double(probed.last), 670000.0);
        if (probed.pictures == 150) EXPECT_EQ(h->playDuration, ReadRecordingHeader(rec)->playDuration);
        else EXPECT_LT(probed.pictures, 150);
    }
}

// The packets written are found wherever they end: k packets written and zeros after them (a
// file sized ahead, a copy cut short), in files of many sizes, the file ending after a whole
// packet or inside one (a written one or a zeroed one), with a header that says nothing of the
// data (never closed) and with one that counts every whole packet of the file. The length is the
// end time of the last packet held.
TEST(RecordingHeader, TheWrittenPacketsAreFoundWhereverTheyEnd) {
    constexpr uint32_t kPacket = 48;
    constexpr uint64_t kFirst = 100;  // the header and the data object header before the packets
    // Packet i: error correction data as the recorder writes it, a 16-bit padding length (0),
    // send time 1000 i + 7 ms and duration 40 ms; the rest of it zeros.
    auto packetEnd = [](uint64_t i) { return 1000 * i + 7 + 40; };
    auto file = [&](uint64_t written, uint64_t size) {
        std::vector<uint8_t> f(size, 0);
        std::fill(f.begin(), f.begin() + std::min<uint64_t>(kFirst, size), uint8_t(0xA5));
        for (uint64_t i = 0; i < written; ++i) {
            uint8_t p[kPacket] = {0x82, 0, 0, 0x10, 0x5D};
            const uint32_t send = uint32_t(1000 * i + 7);
            for (int b = 0; b < 4; ++b) p[7 + b] = uint8_t(send >> (8 * b));
            p[11] = 40;
            const uint64_t at = kFirst + i * kPacket;
            for (uint64_t b = 0; b < kPacket && at + b < size; ++b) f[at + b] = p[b];
        }
        return f;
    };
    std::vector<uint64_t> sizes;  // whole packets the file holds
    for (uint64_t n = 0; n <= 40; ++n) sizes.push_back(n);
    for (uint64_t n : {63, 64, 65, 127, 128, 1000}) sizes.push_back(n);
    int layouts = 0;
    std::vector<std::string> wrong;
    for (const uint64_t whole : sizes) {
        std::set<uint64_t> writtenCounts;
        if (whole <= 40) {
            for (uint64_t k = 0; k <= whole + 1; ++k) writtenCounts.insert(k);
        } else {
            for (uint64_t k : {uint64_t(0), uint64_t(1), uint64_t(2), whole / 2 - 1, whole / 2, whole / 2 + 1,
                               whole - 2, whole - 1, whole, whole + 1})
                writtenCounts.insert(k);
        }
        for (const uint64_t written : writtenCounts)
            for (const uint64_t cutInside : {uint64_t(0), uint64_t(1), uint64_t(kPacket / 2), uint64_t(kPacket - 1)}) {
                // One more written than the whole packets: the file ends inside a written packet.
                if (written > whole && cutInside == 0) continue;
                const uint64_t size = kFirst + whole * kPacket + cutInside;
                const std::vector<uint8_t> bytes = file(written, size);
                const ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t n) -> size_t {
                    if (offset >= bytes.size()) return 0;
                    const size_t got = size_t(std::min<uint64_t>(n, bytes.size() - offset));
                    std::memcpy(buffer, bytes.data() + offset, got);
                    return got;
                };
                const uint64_t held = std::min(written, whole);
                const uint64_t duration = held == 0 ? 0 : packetEnd(held - 1) * 10000;
                for (const bool counted : {false, true}) {
                    ++layouts;
                    const DataHeld d = counted ? ReadDataHeld(read, size, kFirst, kPacket, 50 + whole * kPacket, whole)
                                               : ReadDataHeld(read, size, kFirst, kPacket, 0, 0);
                    if (d.packets != held || d.duration != duration)
                        wrong.push_back(std::to_string(written) + " written of " + std::to_string(whole) +
                                        " packets, cut " + std::to_string(cutInside) + " bytes into a packet" +
                                        (counted ? ", header counting them" : "") + ": " +
                                        std::to_string(d.packets) + " packets, " + std::to_string(d.duration) +
                                        " (want " + std::to_string(held) + ", " + std::to_string(duration) + ")");
                }
            }
    }
    EXPECT_GT(layouts, 3000);
    std::string first;
    for (size_t i = 0; i < wrong.size() && i < 12; ++i) first += "\n  " + wrong[i];
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << layouts << " layouts wrong:" << first;
}

// A recording grown to 2 GB (zeros after its data, and a recording never closed that its file
// system sized ahead) is measured by reading a few packets, never the whole file.
TEST(RecordingHeader, ZerosOfATwoGigabyteFileAreNotRead) {
    QTemporaryDir dir;
    const QString rec = dir.filePath("rec.asf");
    vt::MakeRecording(rec, vt::FileTime(2025, 1, 31, 10, 0, 0), 10);
    const QByteArray good = vt::ReadBytes(rec);
    const uint64_t length = ReadRecordingHeader(rec)->playDuration;
    for (vt::Damage d : {vt::Damage::ZerosAfter, vt::Damage::NeverClosedWithZeros}) {
        SCOPED_TRACE(vt::DamageName(d));
        const QString p = dir.filePath("big.asf");
        vt::WriteBytes(p, vt::Damaged(good, d));
        QFile f(p);
        ASSERT_TRUE(f.resize(2LL << 30));  // sparse where the file system allows
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        uint64_t bytesRead = 0;
        const ReadAt read = [&](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
            if (!f.seek(qint64(offset))) return 0;
            const qint64 got = f.read(reinterpret_cast<char*>(buffer), qint64(size));
            bytesRead += got > 0 ? uint64_t(got) : 0;
            return got > 0 ? size_t(got) : 0;
        };
        const std::optional<RecordingHeader> h = ExamineRecording(read, uint64_t(f.size()));
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->playDuration, length);
        EXPECT_EQ(DurationText(h->playDuration), "00:00:09");
        EXPECT_LT(bytesRead, 200u * 1024) << "a few packets";
    }
}

// Files that give no row leave a line in the log naming the file and why.
TEST(RecordingHeader, JunkGivesALogLineAndNoRow) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Icon"));
    SetViewerFolder(dir.path());
    vt::WriteHeaderOnly(dir.filePath("data/FILE00001.ASF"), vt::FileTime(2025, 1, 31, 10, 0, 0), 50000000);
    vt::WriteBytes(dir.filePath("data/FILE00002.ASF"),
                   Put32(vt::ReadBytes(dir.filePath("data/FILE00001.ASF")), 122, 100));
    {
        TMyLogModule log(dir.path());
        MyLogModule = &log;
        TFileList list;
        ScanContext ctx;
        TFileList::CreateList(list, dir.filePath("data"), 2, ctx);
        MyLogModule = nullptr;
        ASSERT_EQ(list.Count(), 1);
        EXPECT_TRUE(list.Items(0)->path.endsWith("FILE00001.ASF"));
        log.CloseLog();
    }
    const QString text = QString::fromUtf8(vt::ReadBytes(dir.filePath("Icon/Log.log")));
    EXPECT_TRUE(text.contains("not a recording (no fixed packet size)")) << text;
    EXPECT_TRUE(text.contains("FILE00002.ASF")) << text;
    EXPECT_FALSE(text.contains("FILE00001.ASF")) << text;
}

// ---- log ring -----------------------------------------------------------------------------

class LogRing : public testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(dir.filePath("Icon"));
        SetViewerFolder(dir.path());
        TMyLogModule::Clock() = [this] { return Stamp(1000 + clock++); };
    }
    void TearDown() override { TMyLogModule::Clock() = &TMyLogModule::LocalStamp; }
    QString LogFile() const { return dir.filePath("Icon/Log.log"); }
    void WriteLog(const std::vector<std::string>& lines) {
        QByteArray b;
        for (const std::string& l : lines) b += QByteArray::fromStdString(l) + "\r\n";
        vt::WriteBytes(LogFile(), b);
    }
    QTemporaryDir dir;
    int clock = 0;
};

TEST_F(LogRing, NextEntryFollowsTheNewestStampOfAFixtureFile) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int position;
    };
    std::vector<std::string> full, almost, shortOnly;
    for (int i = 0; i < 300; ++i) full.push_back(Stamp(i <= 119 ? 300 + i : i - 120) + " [Info]   x");
    for (int i = 0; i < 299; ++i) almost.push_back(Stamp(i) + " [Info]   y");
    shortOnly = {"", "123456789", "abc"};
    const std::vector<Case> cases = {
        {"300 lines, newest on line 120", full, 120},
        {"299 lines, newest last", almost, 299},
        {"empty file", {}, 0},
        {"only short lines", shortOnly, 0},
        {"equal stamps: the last of them", {Stamp(5) + " a", Stamp(5) + " b", Stamp(4) + " c"}, 2},
    };
    for (const Case& c : cases) {
        WriteLog(c.lines);
        TMyLogModule log(dir.path());
        EXPECT_EQ(log.WritePosition(), c.position) << c.name;
    }
}

TEST_F(LogRing, FullRingReplacesTheLineAfterTheNewestAndKeeps300Lines) {
    std::vector<std::string> full;
    for (int i = 0; i < 300; ++i) full.push_back(Stamp(i <= 119 ? 300 + i : i - 120) + " [Info]   old");
    WriteLog(full);
    {
        TMyLogModule log(dir.path());
        log.WriteLog("new entry", LOG_WARNING, false);
    }
    const auto lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[120], Stamp(1000) + " [W A R N I N G]   new entry");
    EXPECT_EQ(lines[119], full[119]);
    EXPECT_EQ(lines[121], full[121]);
}

TEST_F(LogRing, Line300IsAppendedThenTheRingWrapsToLine1) {
    std::vector<std::string> almost;
    for (int i = 0; i < 299; ++i) almost.push_back(Stamp(i) + " [Info]   y");
    WriteLog(almost);
    {
        TMyLogModule log(dir.path());
        log.Error("first");
        EXPECT_EQ(Lines(LogFile()).size(), 300u);
        log.Error("second");
    }
    const auto lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[299], Stamp(1000) + " [E  R  R  O  R]   first");
    EXPECT_EQ(lines[0], Stamp(1001) + " [E  R  R  O  R]   second");
    TMyLogModule reopened(dir.path());
    EXPECT_EQ(reopened.WritePosition(), 1);
}

TEST_F(LogRing, TagsAndSavingRules) {
    TMyLogModule log(dir.path());
    log.Debug("d");
    log.Info("i");
    EXPECT_FALSE(QFile::exists(LogFile())) << "Debug and Info wait for the next save";
    log.WriteLog("w", LOG_WARNING, false);
    auto lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], Stamp(1000) + " [Debug]  d");
    EXPECT_EQ(lines[1], Stamp(1001) + " [Info]   i");
    EXPECT_EQ(lines[2], Stamp(1002) + " [W A R N I N G]   w");
    log.Info("after");
    EXPECT_EQ(Lines(LogFile()).size(), 3u);
    log.CloseLog();
    lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], Stamp(1003) + " [Info]   after");
    log.Error("after close");
    EXPECT_EQ(Lines(LogFile()).size(), 4u) << "writes after closing do nothing";
}

TEST_F(LogRing, AnEntryWithLineBreaksStaysOneLineOfTheRing) {
    {
        TMyLogModule log(dir.path());
        log.Alert("ビューワ初期化に失敗しました。\nWindows管理者権限のあるユーザーで実行して下さい。", LOG_ERROR);
        log.Error("a\r\nb\rc");
    }
    const auto lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Stamp(1000) + " [E  R  R  O  R]   ビューワ初期化に失敗しました。 Windows管理者権限のあるユーザーで実行して下さい。");
    EXPECT_EQ(lines[1], Stamp(1001) + " [E  R  R  O  R]   a b c");
    TMyLogModule reopened(dir.path());
    EXPECT_EQ(reopened.WritePosition(), 2);
}

TEST_F(LogRing, AlertShowsTheBoxForItsLevelBeforeWriting) {
    std::vector<std::pair<std::string, int>> boxes;
    auto saved = TMyLogModule::MessageBox();
    TMyLogModule::MessageBox() = [&](const std::string& t, int level) {
        boxes.push_back({t, level});
        EXPECT_FALSE(QFile::exists(LogFile())) << "the box comes before the entry";
    };
    {
        TMyLogModule log(dir.path());
        log.Alert("warn", LOG_WARNING);
        QFile::remove(LogFile());
        log.Alert("err", LOG_ERROR);
        log.Error("no box");
    }
    TMyLogModule::MessageBox() = saved;
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], std::make_pair(std::string("warn"), int(LOG_WARNING)));
    EXPECT_EQ(boxes[1], std::make_pair(std::string("err"), int(LOG_ERROR)));
}

TEST_F(LogRing, EntriesFromTwoThreadsAreWholeLines) {
    TMyLogModule::Clock() = [] { return Stamp(7); };
    constexpr int kEach = 100;
    {
        TMyLogModule log(dir.path());
        std::atomic<bool> go{false};
        auto writer = [&](char tag) {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) log.WriteLog(std::string(1, tag) + std::to_string(i), i % 10 ? LOG_INFO : LOG_ERROR, false);
        };
        std::thread a(writer, 'A'), b(writer, 'B');
        go = true;
        a.join();
        b.join();
    }
    const auto lines = Lines(LogFile());
    ASSERT_EQ(lines.size(), size_t(2 * kEach));
    // A whole line: the stamp, one of the two tags, then A or B and the entry's number.
    auto whole = [](const std::string& l) {
        const std::string stamp = "2009/04/01 00:00:07 ";
        if (l.compare(0, stamp.size(), stamp) != 0) return false;
        std::string rest = l.substr(stamp.size());
        for (const std::string tag : {"[Info]   ", "[E  R  R  O  R]   "})
            if (rest.compare(0, tag.size(), tag) == 0) {
                rest = rest.substr(tag.size());
                return rest.size() > 1 && (rest[0] == 'A' || rest[0] == 'B') &&
                       rest.find_first_not_of("0123456789", 1) == std::string::npos;
            }
        return false;
    };
    std::set<std::string> seen;
    for (const std::string& l : lines) {
        EXPECT_TRUE(whole(l)) << l;
        seen.insert(l.substr(l.rfind(' ') + 1));
    }
    EXPECT_EQ(seen.size(), size_t(2 * kEach)) << "no entry lost or doubled";
}

TEST_F(LogRing, NoSaveWhenTheCardIsGone) {
    TMyLogModule log(dir.path());
    SetDriveProbeForTest([](const QString&) { return false; });
    log.Error("lost");
    SetDriveProbeForTest(nullptr);
    EXPECT_FALSE(QFile::exists(LogFile()));
}

}  // namespace
