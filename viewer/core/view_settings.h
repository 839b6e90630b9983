// The password kept in the viewer's settings file Icon/view ([SYSTEM] p_m, scrambled, as hex
// bytes). One reader serves the start-up and the main window, so both treat the marker of the
// default password alike. The default password and the scrambling key are settings of the
// viewer (QSettings), never texts of the program.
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

// Reads p_m of viewerFolder/Icon/view and answers the password (empty: none).
std::string ReadViewPassword(const QString& viewerFolder, const SecuritySettings& security);

#endif
