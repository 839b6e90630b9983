// The password kept in the viewer's settings file Icon/view ([SYSTEM] p_m as hex bytes). The
// file keeps a salted hash (libsodium's crypto_pwhash_str text), never the password itself. Two
// older forms are still read: a marker of the configured default password and the scrambled
// form; either is taken once and written as a hash at the next save. One reader serves the
// start-up and the main window, so both treat every form alike. The default password and the
// scrambling key are settings of the viewer (QSettings), never texts of the program.
//
// A hash is taken only in the one form this viewer writes (the algorithm and the cost below):
// checking a password costs what the viewer chose, never what a card asks for. Any other hash
// text is a damaged view file.
#ifndef MARVANE_VIEW_SETTINGS_H
#define MARVANE_VIEW_SETTINGS_H

#include <QString>

#include <string>

// The texts in p_m that stand for the configured default password: the one of the delivered
// view file, and the one the older viewer's main window read. Both mean the same; neither is
// written.
extern const char* const kDefaultPasswordMarker;
extern const char* const kOtherDefaultPasswordMarker;

// The longest password, in characters: a longer new one is refused, never cut short.
constexpr int kMaxPasswordChars = 8;

struct SecuritySettings {
    std::string defaultPassword;  // four digits
    std::string scrambleKey;      // 20 characters
};
// The configured values (QSettings "Marvane"/"security"), falling back to the delivered ones.
SecuritySettings LoadSecuritySettings();

std::string EncodePassword(const std::string& plain, const std::string& key);
std::string DecodePassword(const std::string& scrambled, const std::string& key);

// The password as the viewer holds it: a hash, or (from an older form) the password itself
// until the next save turns it into a hash.
class StoredPassword {
public:
    static StoredPassword None() { return StoredPassword(); }
    static StoredPassword FromHash(std::string hash);
    static StoredPassword FromPlain(std::string plain);  // empty: none

    bool IsSet() const { return !hash_.empty() || !plain_.empty(); }
    bool NeedsRewrite() const { return !plain_.empty(); }
    bool Verify(const std::string& typed) const;
    // The p_m value to write: the hash (made now from an older form); empty for none. Empty as
    // well when hashing fails (out of memory), so callers keep the file as it was.
    std::string HashForSave() const;
    const std::string& Hash() const { return hash_; }

private:
    std::string hash_;
    std::string plain_;
};

// The text of a fresh salted hash of `password` (crypto_pwhash_str with the viewer's algorithm
// and cost); empty on failure.
std::string HashPassword(const std::string& password);
// True when `text` is a hash in the form HashPassword writes: the same algorithm, version and
// cost, a salt and a hash of their lengths. Decided without hashing anything.
bool IsViewerPasswordHash(const std::string& text);

// The largest view file the viewer takes: it holds a handful of values, so a larger file is no
// view file of this viewer's and is refused whole (neither read nor written).
constexpr long long kMaxViewFileBytes = 64 * 1024;
// True when viewerFolder's Icon/view is a regular file larger than kMaxViewFileBytes.
bool ViewFileTooLarge(const QString& viewerFolder);

// Why the view file gives no password to go by. A missing file (or value) is none of these: it
// means no password.
enum class ViewFileFault {
    None,
    TooLarge,         // larger than kMaxViewFileBytes
    Unreadable,       // a link, no regular file, or it could not be read
    DamagedPassword,  // p_m holds a hash text that is not of the form this viewer writes
};

// Reads p_m of viewerFolder/Icon/view. When the file cannot be gone by, the password is none,
// `fault` says why and `why` names the file and its fault; the caller must not take that none
// for "no password".
StoredPassword ReadViewPassword(const QString& viewerFolder, const SecuritySettings& security,
                                ViewFileFault* fault = nullptr, std::string* why = nullptr);

// Writes `password` as p_m of viewerFolder/Icon/view (a hash; empty for none), keeping the
// file's other values. The password as it is now kept (a hash) goes to `saved`. False, with
// `error` set, when it could not be hashed or the file could not be written.
bool WriteViewPassword(const QString& viewerFolder, const StoredPassword& password, StoredPassword* saved,
                       std::string* error);

#endif
