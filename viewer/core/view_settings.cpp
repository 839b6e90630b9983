#include "view_settings.h"

#include <QSettings>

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

std::string ReadViewPassword(const QString& viewerFolder, const SecuritySettings& security) {
    IniFile ini;
    ini.Load(viewerFolder + "/Icon/view");
    const std::vector<uint8_t> bytes = ini.ReadBinary("SYSTEM", "p_m");
    std::string stored;
    for (uint8_t b : bytes) {
        if (b == 0) break;
        stored += char(b);
    }
    if (stored == kDefaultPasswordMarker) return security.defaultPassword;
    if (stored.empty()) return std::string();
    return DecodePassword(stored, security.scrambleKey);
}
