#include "card_files.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "log_module.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kMaxRefusalsLogged = 1024;  // a card full of links logs this many, then stops

std::mutex& RootLock() {
    static std::mutex lock;
    return lock;
}
QString& Root() {
    static QString root;
    return root;
}
QString& Chosen() {
    static QString chosen;
    return chosen;
}

thread_local int t_unlogged = 0;

// Logs a refusal once per text (the path and what is wrong with it).
void NoteRefusal(const QString& why) {
    if (t_unlogged > 0) return;
    {
        static std::mutex lock;
        static std::set<QString> logged;
        std::lock_guard<std::mutex> guard(lock);
        if (logged.size() >= kMaxRefusalsLogged || !logged.insert(why).second) return;
    }
    // Before the log exists (the start's write probe) the refusal goes to the standard error.
    if (MyLogModule) LogError("Card file: " + why.toStdString());
    else std::fprintf(stderr, "Card file: %s\n", why.toLocal8Bit().constData());
}

struct Outcome {
    CardStatus status = CardStatus::Ok;
    QString why;
};

Outcome Fail(CardStatus status, const QString& why) {
    if (status == CardStatus::Refused) NoteRefusal(why);
    return {status, why};
}

// Failure of a system call on `shown`, by its errno.
Outcome FromErrno(int err, const QString& shown) {
    if (err == ENOENT) return {CardStatus::Missing, shown + ": no such file or folder"};
    return {CardStatus::Failed, shown + ": " + QString::fromLocal8Bit(std::strerror(err))};
}

// A path cut into the folder the walk starts from (reached as usual) and the names below it.
struct Split {
    QString base;
    std::vector<QByteArray> names;
    QString shown;         // the whole path, for messages
    bool outside = false;  // outside the card and the chosen folder: not to be reached at all
};

// True when the clean absolute path `abs` is `top` or lies below it.
bool Below(const QString& abs, const QString& top) {
    return !top.isEmpty() && (abs == top || abs.startsWith(top == "/" ? top : top + "/"));
}

// The path is made absolute and its "." and ".." are resolved by name, as the path reads, so a
// ".." never climbs out of the card through a link.
Split SplitPath(const QString& path) {
    Split s;
    const QString abs =
        QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    s.shown = abs;
    QString root, chosen;
    {
        std::lock_guard<std::mutex> guard(RootLock());
        root = Root();
        chosen = Chosen();
    }
    if (Below(abs, root)) {
        s.base = root;
    } else if (Below(abs, chosen)) {
        s.base = chosen;
    } else if (!root.isEmpty()) {
        s.outside = true;
        return s;
    } else {
        const int slash = int(abs.lastIndexOf('/'));
        s.base = slash <= 0 ? QString("/") : abs.left(slash);
    }
    QString rel = abs.mid(s.base.size());
    if (rel.startsWith('/')) rel.remove(0, 1);
    for (const QString& n : rel.split('/', Qt::SkipEmptyParts)) s.names.push_back(QFile::encodeName(n));
    return s;
}

Outcome Outside(const Split& s) { return Fail(CardStatus::Refused, s.shown + " is outside the card, not used"); }

// What the name `name` in the folder `dirfd` is when it could not be opened as wanted: a link
// or something else than was needed is refused, anything else is reported by `err`.
Outcome Classify(int dirfd, const QByteArray& name, const QString& shown, int err, bool wantFolder) {
    struct stat st {};
    if (::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Fail(CardStatus::Refused, shown + " is a link, not followed");
        if (wantFolder && !S_ISDIR(st.st_mode)) return Fail(CardStatus::Refused, shown + " is not a folder");
        if (!wantFolder && !S_ISREG(st.st_mode))
            return Fail(CardStatus::Refused, shown + " is not a regular file");
    }
    return FromErrno(err, shown);
}

QString Shown(const Split& s, size_t count) {
    QString out = s.base;
    for (size_t i = 0; i < count && i < s.names.size(); ++i)
        out += (out.endsWith('/') ? "" : "/") + QFile::decodeName(s.names[i]);
    return out;
}

// Opens the folder of the first `count` names of `s`. The descriptor, or -1 with `out` set.
int OpenFolders(const Split& s, size_t count, Outcome* out) {
    if (s.outside) {
        *out = Outside(s);
        return -1;
    }
    int fd = ::open(QFile::encodeName(s.base).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *out = FromErrno(errno, s.base);
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        const int next = ::openat(fd, s.names[i].constData(), kFolderFlags);
        const int err = errno;
        if (next < 0) *out = Classify(fd, s.names[i], Shown(s, i + 1), err, true);
        ::close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    return fd;
}

// Opens the folder holding the last name of `path`; -1 with `out` set.
int OpenParent(const QString& path, Split* s, Outcome* out) {
    *s = SplitPath(path);
    if (s->outside) {
        *out = Outside(*s);
        return -1;
    }
    if (s->names.empty()) {
        *out = {CardStatus::Failed, s->shown + ": not a file of the card"};
        return -1;
    }
    return OpenFolders(*s, s->names.size() - 1, out);
}

// Opens the regular file `name` of the folder `dirfd`.
Outcome OpenIn(int dirfd, const QByteArray& name, const QString& shown, int flags, int* fd) {
    *fd = -1;
    struct stat st {};
    // Looked at first, so that a device or pipe is never opened at all.
    if (::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Fail(CardStatus::Refused, shown + " is a link, not followed");
        if (!S_ISREG(st.st_mode)) return Fail(CardStatus::Refused, shown + " is not a regular file");
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return FromErrno(errno, shown);
    }
    const int f = ::openat(dirfd, name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (f < 0) return Classify(dirfd, name, shown, errno, false);
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return Fail(CardStatus::Refused, shown + " is not a regular file");
    }
    *fd = f;
    return {};
}

CardStatus Report(const Outcome& o, QString* why) {
    if (why) *why = o.why;
    return o.status;
}

// Reads up to `count` bytes from `fd` at `offset`.
bool ReadAt(int fd, qint64 offset, qint64 count, QByteArray* out) {
    out->resize(qsizetype(count));
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out->data() + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += n;
    }
    out->resize(qsizetype(done));
    return true;
}

CardRead ReadPart(const QString& path, qint64 maxBytes, bool tail) {
    CardRead r;
    int fd = -1;
    r.status = OpenCardFile(path, O_RDONLY, &fd, &r.why);
    if (r.status != CardStatus::Ok) return r;
    struct stat st {};
    ::fstat(fd, &st);
    r.fileSize = qint64(st.st_size);
    if (!tail && r.fileSize > maxBytes) {
        ::close(fd);
        r.status = CardStatus::Refused;
        r.why = QDir::cleanPath(path) + " is larger than " + QString::number(maxBytes) + " bytes";
        NoteRefusal(r.why);
        return r;
    }
    const qint64 from = tail ? std::max<qint64>(0, r.fileSize - maxBytes) : 0;
    if (!ReadAt(fd, from, std::min(r.fileSize, maxBytes), &r.bytes)) {
        r.status = CardStatus::Failed;
        r.why = QDir::cleanPath(path) + ": " + QString::fromLocal8Bit(std::strerror(errno));
    }
    ::close(fd);
    return r;
}

}  // namespace

void SetCardFilesRoot(const QString& root) {
    std::lock_guard<std::mutex> guard(RootLock());
    Root() = root.isEmpty() ? QString() : QDir::cleanPath(root);
}

QString CardFilesRoot() {
    std::lock_guard<std::mutex> guard(RootLock());
    return Root();
}

void SetChosenCardFolder(const QString& folder) {
    std::lock_guard<std::mutex> guard(RootLock());
    Chosen() = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

void NoteCardRefusal(const QString& why) { NoteRefusal(why); }

CardRead ReadCardFile(const QString& path, qint64 maxBytes) {
    return ReadPart(path, maxBytes, false);
}

CardRead ReadCardFileTail(const QString& path, qint64 maxBytes) {
    return ReadPart(path, maxBytes, true);
}

CardStatus OpenCardFile(const QString& path, int flags, int* fd, QString* why) {
    *fd = -1;
    Split s;
    Outcome o;
    const int dir = OpenParent(path, &s, &o);
    if (dir < 0) return Report(o, why);
    o = OpenIn(dir, s.names.back(), s.shown, flags, fd);
    ::close(dir);
    return Report(o, why);
}

CardStatus WriteCardFile(const QString& path, const QByteArray& bytes, QString* why) {
    Split s;
    Outcome o;
    const int dir = OpenParent(path, &s, &o);
    if (dir < 0) return Report(o, why);
    const QByteArray& name = s.names.back();
    struct stat st {};
    mode_t keepMode = 0;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) o = Fail(CardStatus::Refused, s.shown + " is a link, not followed");
        else if (!S_ISREG(st.st_mode)) o = Fail(CardStatus::Refused, s.shown + " is not a regular file");
        keepMode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        o = FromErrno(errno, s.shown);
    }
    if (o.status != CardStatus::Ok) {
        ::close(dir);
        return Report(o, why);
    }
    // The new content under a fresh name beside the file, then renamed over it.
    thread_local std::mt19937 random{std::random_device{}()};
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = "." + name + ".new" + QByteArray::number(quint32(random()), 16);
        fd = ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        o = FromErrno(errno, s.shown);
        ::close(dir);
        return Report(o, why);
    }
    qint64 done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += n;
    }
    int err = ok ? 0 : errno;
    if (ok && keepMode) (void)::fchmod(fd, keepMode);  // some card file systems keep no modes
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::renameat(dir, temp.constData(), dir, name.constData()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(dir, temp.constData(), 0);
        o = FromErrno(err ? err : EIO, s.shown);
        if (o.status == CardStatus::Missing) o.status = CardStatus::Failed;
    }
    ::close(dir);
    return Report(o, why);
}

CardStatus MakeCardFolder(const QString& path, QString* why) {
    Split s;
    Outcome o;
    const int dir = OpenParent(path, &s, &o);
    if (dir < 0) return Report(o, why);
    if (::mkdirat(dir, s.names.back().constData(), 0777) != 0) {
        o = FromErrno(errno, s.shown);
        if (o.status == CardStatus::Missing) o.status = CardStatus::Failed;
    }
    ::close(dir);
    return Report(o, why);
}

CardStatus RemoveCardFile(const QString& path, QString* why) {
    Split s;
    Outcome o;
    const int dir = OpenParent(path, &s, &o);
    if (dir < 0) return Report(o, why);
    const QByteArray& name = s.names.back();
    struct stat st {};
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) o = FromErrno(errno, s.shown);
    else if (S_ISLNK(st.st_mode)) o = Fail(CardStatus::Refused, s.shown + " is a link, not followed");
    else if (S_ISDIR(st.st_mode)) o = Fail(CardStatus::Refused, s.shown + " is a folder");
    else if (::unlinkat(dir, name.constData(), 0) != 0) o = FromErrno(errno, s.shown);
    ::close(dir);
    return Report(o, why);
}

CardStatus StatCardEntry(const QString& path, struct stat* st, QString* why) {
    Split s;
    Outcome o;
    const int dir = OpenParent(path, &s, &o);
    if (dir < 0) return Report(o, why);
    if (::fstatat(dir, s.names.back().constData(), st, AT_SYMLINK_NOFOLLOW) != 0) o = FromErrno(errno, s.shown);
    ::close(dir);
    return Report(o, why);
}

bool CopyCardFile(const QString& source, const QString& target, QString* why) {
    int fd = -1;
    if (OpenCardFile(source, O_RDONLY, &fd, why) != CardStatus::Ok) return false;
    QFile in;
    if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (why) *why = source + ": " + in.errorString();
        return false;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (why) *why = target + ": " + out.errorString();
        return false;
    }
    QByteArray block;
    while (true) {
        block = in.read(1 << 20);
        if (block.isEmpty()) break;
        if (out.write(block) != block.size()) {
            if (why) *why = target + ": " + out.errorString();
            out.remove();
            return false;
        }
    }
    if (in.error() != QFileDevice::NoError || !out.flush()) {
        if (why)
            *why = (in.error() != QFileDevice::NoError ? source + ": " + in.errorString()
                                                       : target + ": " + out.errorString());
        out.remove();
        return false;
    }
    out.close();
    if (out.error() != QFileDevice::NoError) {
        if (why) *why = target + ": " + out.errorString();
        out.remove();
        return false;
    }
    return true;
}

CardFolder::CardFolder(const QString& path) {
    const Split s = SplitPath(path);
    path_ = s.shown;
    Outcome o;
    fd_ = OpenFolders(s, s.names.size(), &o);
    status_ = o.status;
    why_ = o.why;
}

CardFolder::~CardFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<CardFolder::Entry> CardFolder::Entries() const {
    std::vector<Entry> out;
    if (fd_ < 0) return out;
    const int copy = ::dup(fd_);  // closedir closes the descriptor it was given
    if (copy < 0) return out;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return out;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({QFile::decodeName(e->d_name), mode_t(st.st_mode & S_IFMT), qint64(st.st_size)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

CardStatus CardFolder::OpenFile(const QString& name, int flags, int* fd, QString* why) const {
    *fd = -1;
    if (fd_ < 0) return Report({status_, why_}, why);
    const Outcome o = OpenIn(fd_, QFile::encodeName(name), path_ + "/" + name, flags, fd);
    return Report(o, why);
}

CardRefusalsUnlogged::CardRefusalsUnlogged() {
    ++t_unlogged;
}
CardRefusalsUnlogged::~CardRefusalsUnlogged() {
    --t_unlogged;
}
