/*
 * Reads and writes the viewer password, kept in key p_m of section SYSTEM of the view file in the
 * Icon folder. The stored text is a libsodium Argon2id hash string, one of two marker texts
 * standing for the configured default password, or the password scrambled byte by byte with a
 * repeating key. ReadViewPassword turns it into a StoredPassword holding either plain text or a
 * hash, while WriteViewPassword always stores a hash. Verify accepts a hash only when its cost and
 * lengths are exactly those HashPassword writes.
 */
#include "view_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <sodium.h>

#include <string>
#include <vector>

#include "card_files.h"
#include "ini_file.h"

#ifndef MARVANE_DEFAULT_PASSWORD
#error "MARVANE_DEFAULT_PASSWORD is set by the build"
#endif
#ifndef MARVANE_SCRAMBLE_KEY
#error "MARVANE_SCRAMBLE_KEY is set by the build"
#endif

// Stored p_m texts that mean the configured default password rather than scrambled text.
const char* const kDefaultPasswordMarker = "SkawQvqhZsqq";
const char* const kOtherDefaultPasswordMarker = "KcijDsfqCbbn";

// Values in the application's settings win over the build's; an empty stored scramble key falls
// back to the build's, as decoding takes the key's length as a modulus.
SecuritySettings LoadSecuritySettings() {
    QSettings s("Marvane", "Marvane");
    SecuritySettings out;
    out.defaultPassword = s.value("security/default_password", MARVANE_DEFAULT_PASSWORD).toString().toStdString();
    out.scrambleKey = s.value("security/scramble_key", MARVANE_SCRAMBLE_KEY).toString().toStdString();
    if (out.scrambleKey.empty()) out.scrambleKey = MARVANE_SCRAMBLE_KEY;
    return out;
}

// Byte i is XORed with key byte i mod key length, then 0x30 is added modulo 256: 'A' (0x41) with
// key byte 0x01 gives 0x40 + 0x30 = 0x70.
std::string EncodePassword(const std::string& plain, const std::string& key) {
    std::string out(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i)
        out[i] = char(uint8_t((uint8_t(plain[i]) ^ uint8_t(key[i % key.size()])) + 0x30));
    return out;
}

// The inverse step: 0x70 - 0x30 = 0x40, XOR 0x01 gives back 0x41.
std::string DecodePassword(const std::string& scrambled, const std::string& key) {
    std::string out(scrambled.size(), '\0');
    for (size_t i = 0; i < scrambled.size(); ++i)
        out[i] = char(uint8_t(uint8_t(scrambled[i]) - 0x30) ^ uint8_t(key[i % key.size()]));
    return out;
}

namespace {
bool SodiumReady() {
    // Initialised once; a result of 1 means libsodium was already set up, so any value of 0 or
    // more counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}
// Any text in p_m that starts so is taken for a hash (no scrambled password of ASCII characters
// does).
bool IsHashText(const std::string& s) { return s.rfind("$argon2", 0) == 0; }

// The hash the viewer writes: Argon2id at the interactive cost. Its text is
// "$argon2id$v=19$m=<KiB>,t=<passes>,p=1$<salt>$<hash>": libsodium writes version 19 and one
// lane, the salt (16 bytes) and the hash (32 bytes) in base64 without padding.
constexpr int kHashAlgorithm = crypto_pwhash_ALG_ARGON2ID13;
constexpr unsigned long long kHashPasses = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t kHashMemory = crypto_pwhash_MEMLIMIT_INTERACTIVE;
constexpr size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr size_t kHashBytes = 32;

// With libsodium's interactive limits, 64 MiB and 2 passes, this reads
// "$argon2id$v=19$m=65536,t=2,p=1$".
const std::string& HashParameters() {
    static const std::string text = std::string(crypto_pwhash_argon2id_STRPREFIX) +
                                    "v=19$m=" + std::to_string(kHashMemory / 1024) +
                                    ",t=" + std::to_string(kHashPasses) + ",p=1$";
    return text;
}

// True when `b64` is exactly the unpadded base64 text of `bytes` bytes.
bool IsBase64Of(const std::string& b64, size_t bytes) {
    // Unpadded base64 of n bytes is (4n + 2) / 3 characters: 22 for the 16-byte salt, 43 for the
    // 32-byte hash.
    if (b64.size() != (bytes * 4 + 2) / 3) return false;
    unsigned char bin[64];
    size_t length = 0;
    const char* end = nullptr;
    // The size check runs first so the 64-byte buffer is never asked for more; decoding must use
    // every character and give exactly `bytes` bytes.
    return bytes <= sizeof bin &&
           sodium_base642bin(bin, sizeof bin, b64.data(), b64.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL_NO_PADDING) == 0 &&
           end == b64.data() + b64.size() && length == bytes;
}
}  // namespace

// Empty when libsodium is not ready or hashing fails, which callers treat as failure. Each call
// draws a new salt, so one password hashes differently each time.
std::string HashPassword(const std::string& password) {
    if (!SodiumReady()) return std::string();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashPasses, kHashMemory, kHashAlgorithm))
        return std::string();
    return out;
}

// After the fixed parameters the text up to the next '$' is the salt and the rest the hash, so a
// hash of another cost, version or length is refused.
bool IsViewerPasswordHash(const std::string& text) {
    const std::string& parameters = HashParameters();
    if (text.compare(0, parameters.size(), parameters) != 0) return false;
    const size_t split = text.find('$', parameters.size());
    if (split == std::string::npos) return false;
    return IsBase64Of(text.substr(parameters.size(), split - parameters.size()), kSaltBytes) &&
           IsBase64Of(text.substr(split + 1), kHashBytes);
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

// Plain text takes precedence over a hash; lengths are compared first because sodium_memcmp
// compares a fixed count of bytes.
bool StoredPassword::Verify(const std::string& typed) const {
    if (!plain_.empty())
        return typed.size() == plain_.size() && sodium_memcmp(plain_.data(), typed.data(), plain_.size()) == 0;
    if (hash_.empty()) return true;
    // The cost of the check is the viewer's own: a hash of any other form checks nothing.
    if (!SodiumReady() || !IsViewerPasswordHash(hash_)) return false;
    return crypto_pwhash_str_verify(hash_.c_str(), typed.data(), typed.size()) == 0;
}

// A plain password is hashed anew with a fresh salt; otherwise the held hash, empty when none is
// set.
std::string StoredPassword::HashForSave() const {
    if (!plain_.empty()) return HashPassword(plain_);
    return hash_;
}

namespace {
// The Icon folder in whatever case the card holds it.
QString IconFolder(const QString& viewerFolder) {
    // Falls back to "Icon" when no entry matches; if several differ only in case, the last one
    // listed wins.
    QString icon = QDir(viewerFolder).filePath("Icon");
    for (const QString& e : QDir(viewerFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (e.compare("Icon", Qt::CaseInsensitive) == 0) icon = QDir(viewerFolder).filePath(e);
    return icon;
}
}  // namespace

StoredPassword ReadViewPassword(const QString& viewerFolder, const SecuritySettings& security,
                                ViewFileFault* fault, std::string* why) {
    // Reset first so every path that does not refuse reports no fault.
    if (fault) *fault = ViewFileFault::None;
    auto refuse = [&](ViewFileFault f, const QString& text) {
        if (fault) *fault = f;
        if (why) *why = text.toStdString();
        return StoredPassword::None();
    };
    const QString path = IconFolder(viewerFolder) + "/view";
    const CardRead file = ReadCardFile(path, kMaxViewFileBytes);
    // A missing view file means no password, not a fault.
    if (file.status == CardStatus::Missing) return StoredPassword::None();
    if (file.status != CardStatus::Ok)
        return refuse(file.fileSize > kMaxViewFileBytes ? ViewFileFault::TooLarge : ViewFileFault::Unreadable,
                      file.why);
    IniFile ini;
    ini.LoadText(std::string(file.bytes.constData(), size_t(file.bytes.size())));
    const std::vector<uint8_t> bytes = ini.ReadBinary("SYSTEM", "p_m");
    std::string stored;
    for (uint8_t b : bytes) {
        if (b == 0) break;
        stored += char(b);
    }
    if (stored.empty()) return StoredPassword::None();
    if (IsHashText(stored)) {
        if (!IsViewerPasswordHash(stored))
            return refuse(ViewFileFault::DamagedPassword,
                          path + ": p_m holds no password hash of the form this viewer writes");
        return StoredPassword::FromHash(stored);
    }
    if (stored == kDefaultPasswordMarker || stored == kOtherDefaultPasswordMarker)
        return StoredPassword::FromPlain(security.defaultPassword);
    return StoredPassword::FromPlain(DecodePassword(stored, security.scrambleKey));
}

// Judged by a stat alone, without reading, and only for a regular file.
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
    // An existing file is loaded first so its other keys are written back unchanged.
    if (QFileInfo::exists(path) && !ini.Load(path)) {
        if (error) *error = "cannot read " + path.toStdString();
        return false;
    }
    StoredPassword kept = StoredPassword::None();
    if (!password.IsSet()) {
        // An empty p_m reads back as no password.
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
    // Set only after the file is written, so a failed save leaves the caller's value as it was.
    if (saved) *saved = kept;
    return true;
}
