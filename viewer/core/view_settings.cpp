#include "view_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <sodium.h>


#include "card_files.h"
#include "ini_file.h"

#ifndef MARVANE_DEFAULT_PASSWORD
#error "MARVANE_DEFAULT_PASSWORD is set by the build"
#endif
#ifndef MARVANE_SCRAMBLE_KEY
#error "MARVANE_SCRAMBLE_KEY is set by the build"
#endif

const char* const kDefaultPasswordMarker = "SkawQvqhZsqq";

SecuritySettings LoadSecuritySettings() {
    QSettings s("Marvane", "Marvane");
    SecuritySettings out;
    out.defaultPassword = s.value("security/default_password", MARVANE_DEFAULT_PASSWORD).toString().toStdString();
    out.scrambleKey = s.value("security/scramble_key", MARVANE_SCRAMBLE_KEY).toString().toStdString();
    if (out.scrambleKey.empty()) out.scrambleKey = MARVANE_SCRAMBLE_KEY;
    return out;
}

std::string EncodePassword(const std::string& plain, const std::string& key) {
    std::string out(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i)
        out[i] = char(uint8_t((uint8_t(plain[i]) ^ uint8_t(key[i % key.size()])) + 0x30));
    return out;
}

std::string DecodePassword(const std::string& scrambled, const std::string& key) {
    std::string out(scrambled.size(), '\0');
    for (size_t i = 0; i < scrambled.size(); ++i)
        out[i] = char(uint8_t(uint8_t(scrambled[i]) - 0x30) ^ uint8_t(key[i % key.size()]));
    return out;
}

namespace {
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}
bool IsHashText(const std::string& s) { return s.rfind("$argon2", 0) == 0; }
}  // namespace

std::string HashPassword(const std::string& password) {
    if (!SodiumReady()) return std::string();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::string();
    return out;
}

StoredPassword StoredPassword::FromHash(std::string hash) {
    StoredPassword p;
    p.hash_ = std::move(hash);
    return p;
}

StoredPassword StoredPassword::FromPlain(std::string plain) {
    StoredPassword p;
    p.plain_ = std::move(plain);
    return p;
}

bool StoredPassword::Verify(const std::string& typed) const {
    if (!plain_.empty())
        return typed.size() == plain_.size() && sodium_memcmp(plain_.data(), typed.data(), plain_.size()) == 0;
    if (hash_.empty()) return true;
    if (!SodiumReady()) return false;
    return crypto_pwhash_str_verify(hash_.c_str(), typed.data(), typed.size()) == 0;
}

std::string StoredPassword::HashForSave() const {
    if (!plain_.empty()) return HashPassword(plain_);
    return hash_;
}

StoredPassword ReadViewPassword(const QString& viewerFolder, const SecuritySettings& security) {
    IniFile ini;
    ini.Load(viewerFolder + "/Icon/view");
    const std::vector<uint8_t> bytes = ini.ReadBinary("SYSTEM", "p_m");
    std::string stored;
    for (uint8_t b : bytes) {
        if (b == 0) break;
        stored += char(b);
    }
    if (stored.empty()) return StoredPassword::None();
    if (IsHashText(stored)) return StoredPassword::FromHash(stored);
    if (stored == kDefaultPasswordMarker) return StoredPassword::FromPlain(security.defaultPassword);
    return StoredPassword::FromPlain(DecodePassword(stored, security.scrambleKey));
}

namespace {
// The Icon folder in whatever case the card holds it.
QString IconFolder(const QString& viewerFolder) {
    QString icon = QDir(viewerFolder).filePath("Icon");
    for (const QString& e : QDir(viewerFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (e.compare("Icon", Qt::CaseInsensitive) == 0) icon = QDir(viewerFolder).filePath(e);
    return icon;
}
}  // namespace

bool ViewFileTooLarge(const QString& viewerFolder) {
    struct stat st {};
    return StatCardEntry(IconFolder(viewerFolder) + "/view", &st) == CardStatus::Ok && S_ISREG(st.st_mode) &&
           st.st_size > kMaxViewFileBytes;
}

bool WriteViewPassword(const QString& viewerFolder, const StoredPassword& password, StoredPassword* saved,
                       std::string* error) {
    const QString icon = IconFolder(viewerFolder);
    const QString path = icon + "/view";
    if (!QFileInfo(icon).isDir()) {
        if (error) *error = icon.toStdString() + " is no folder";
        return false;
    }
    IniFile ini;
    if (QFileInfo::exists(path) && !ini.Load(path)) {
        if (error) *error = "cannot read " + path.toStdString();
        return false;
    }
    StoredPassword kept = StoredPassword::None();
    if (!password.IsSet()) {
        ini.WriteString("SYSTEM", "p_m", "");
    } else {
        const std::string hash = password.HashForSave();
        if (hash.empty()) {
            if (error) *error = "the password could not be hashed";
            return false;
        }
        ini.WriteBinary("SYSTEM", "p_m", std::vector<uint8_t>(hash.begin(), hash.end()));
        kept = StoredPassword::FromHash(hash);
    }
    if (!ini.Save(path)) {
        if (error) *error = "cannot write " + path.toStdString();
        return false;
    }
    if (saved) *saved = kept;
    return true;
}
