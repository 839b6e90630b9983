// Files and folders on the card, reached without following links and without waiting.
//
// A card is written on any PC, so a link on it could lead the viewer, run with its user's
// rights, to read, write or delete a file outside the card; and a pipe or a device named like a
// card file would hold the viewer in open() or read() for ever. So every path below the card's
// root is reached one folder at a time, each opened under the descriptor of the folder above it
// without following a link (O_NOFOLLOW), and a file is opened without waiting (O_NONBLOCK) and
// used only when it is a regular file. A link met on the way or as the entry itself, and an
// entry that is no regular file, are refused: the call fails, `why` says so, and the refusal is
// logged once per path ("Card file: <path> is a link, not followed").
//
// The card's root itself, and the folders above it, are the user's choice and are reached as
// usual. A path outside the card is refused ("Card file: <path> is outside the card, not
// used"), unless it lies below a folder the user chose to list: that folder is reached as usual
// and the path below it as a path of the card.
#ifndef MARVANE_CARD_FILES_H
#define MARVANE_CARD_FILES_H

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

// The folder below which paths are walked without links: the card's root, set by the start-up
// (SetViewerFolder). Empty: no card, only the last name of a path is checked.
void SetCardFilesRoot(const QString& root);
QString CardFilesRoot();
// The folder the user chose to list when it lies outside the card (the list's folder dialog or
// path field): paths below it are walked from it as card paths are from the root. Empty: none.
void SetChosenCardFolder(const QString& folder);

// Logs a refusal of a card entry once ("Card file: " + why), for an entry that a caller passes
// over without opening it (a link or a pipe met in a folder listing).
void NoteCardRefusal(const QString& why);

enum class CardStatus {
    Ok,
    Missing,  // the entry, or a folder on the way to it, does not exist
    Refused,  // a link, an entry that is no regular file (or no folder where one is needed), too
              // large, or a path outside the card
    Failed,   // any other failure of the system call (read-only card, no room, ...)
};

struct CardRead {
    CardStatus status = CardStatus::Failed;
    QByteArray bytes;
    qint64 fileSize = 0;  // the whole file's size
    QString why;          // when not Ok: the path and what is wrong with it
};

// The regular file at `path` when it holds at most `maxBytes` bytes; a larger one is refused
// unread.
CardRead ReadCardFile(const QString& path, qint64 maxBytes);
// The last `maxBytes` bytes of the regular file at `path` (all of it when it is no larger).
CardRead ReadCardFileTail(const QString& path, qint64 maxBytes);

// Opens the regular file at `path` with open(2) `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC
// added; a file that O_CREAT makes gets mode 0666 less the umask). Ok with the descriptor in
// `fd`, which the caller closes.
CardStatus OpenCardFile(const QString& path, int flags, int* fd, QString* why = nullptr);

// Replaces the regular file at `path`, or creates it, with `bytes`: they are written to a new
// file in the same folder, flushed and renamed over the old one, so a failed write leaves the
// old file as it was. A link or an entry that is no regular file at `path` is refused and left
// alone.
CardStatus WriteCardFile(const QString& path, const QByteArray& bytes, QString* why = nullptr);

// Creates the folder `path` in its folder (Failed when something of that name is there).
CardStatus MakeCardFolder(const QString& path, QString* why = nullptr);

// Deletes the file at `path`; a link and a folder are refused and left alone.
CardStatus RemoveCardFile(const QString& path, QString* why = nullptr);

// The entry's own status: a link is reported as a link (S_ISLNK), never followed.
CardStatus StatCardEntry(const QString& path, struct stat* st, QString* why = nullptr);

// Copies the card file `source` into the new file `target`, which is no card file: its path is
// followed as usual, and an existing target is not replaced. False with `why` on failure; a
// partly written target is removed.
bool CopyCardFile(const QString& source, const QString& target, QString* why = nullptr);

// A folder on the card, open for listing its entries and opening them by name.
class CardFolder {
public:
    explicit CardFolder(const QString& path);
    ~CardFolder();
    CardFolder(const CardFolder&) = delete;
    CardFolder& operator=(const CardFolder&) = delete;

    CardStatus Status() const { return status_; }
    bool IsOpen() const { return fd_ >= 0; }
    const QString& Why() const { return why_; }
    const QString& Path() const { return path_; }

    struct Entry {
        QString name;
        mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ... of the entry itself
        qint64 size = 0;
    };
    // Every entry but "." and "..", sorted by name; empty when the folder is not open.
    std::vector<Entry> Entries() const;
    // OpenCardFile for the entry `name` of this folder.
    CardStatus OpenFile(const QString& name, int flags, int* fd, QString* why = nullptr) const;

private:
    int fd_ = -1;
    CardStatus status_ = CardStatus::Failed;
    QString path_, why_;
};

// While one lives on a thread, refusals on that thread are not logged: the log uses it for its
// own file, which it cannot log into.
class CardRefusalsUnlogged {
public:
    CardRefusalsUnlogged();
    ~CardRefusalsUnlogged();
    CardRefusalsUnlogged(const CardRefusalsUnlogged&) = delete;
    CardRefusalsUnlogged& operator=(const CardRefusalsUnlogged&) = delete;
};

#endif
