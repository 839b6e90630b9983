// The password kept in the viewer's settings file Icon/view ([SYSTEM] p_m as hex bytes). The
// file keeps a salted hash (libsodium's crypto_pwhash_str text), never the password itself. Two
// older forms are still read: the marker of the configured default password and the scrambled
// form; either is taken once and written as a hash at the next save. One reader serves the
// start-up and the main window, so both treat every form alike. The default password and the
// scrambling key are settings of the viewer (QSettings), never texts of the program.
#ifndef MARVANE_VIEW_SETTINGS_H
#define MARVANE_VIEW_SETTINGS_H

#include <QString>

#include <string>

// The text in p_m that stands for the configured default password.
extern const char* const kDefaultPasswordMarker;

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

// The text of a fresh salted hash of `password` (crypto_pwhash_str); empty on failure.
std::string HashPassword(const std::string& password);

// The largest view file the viewer takes: it holds a handful of values, so a larger file is no
// view file of this viewer's and is refused whole (neither read nor written).
constexpr long long kMaxViewFileBytes = 64 * 1024;
// True when viewerFolder's Icon/view is a regular file larger than kMaxViewFileBytes.
bool ViewFileTooLarge(const QString& viewerFolder);

// Reads p_m of viewerFolder/Icon/view.
StoredPassword ReadViewPassword(const QString& viewerFolder, const SecuritySettings& security);

// Writes `password` as p_m of viewerFolder/Icon/view (a hash; empty for none), keeping the
// file's other values. The password as it is now kept (a hash) goes to `saved`. False, with
// `error` set, when it could not be hashed or the file could not be written.
bool WriteViewPassword(const QString& viewerFolder, const StoredPassword& password, StoredPassword* saved,
                       std::string* error);

#endif
