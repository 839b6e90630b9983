// A small INI reader for the files the viewer shares with the recorder or keeps on the card:
// 8-bit text, lines ended by CR LF (LF and CR alone are accepted), sections and keys compared
// without regard to case, blanks around keys and values ignored.
#ifndef MARVANE_INI_FILE_H
#define MARVANE_INI_FILE_H

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class IniFile {
public:
    // False when the file cannot be read; the file then reads as empty.
    bool Load(const QString& path);
    void LoadText(const std::string& text);

    bool HasValue(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // A binary value: two hexadecimal digits per byte; reading stops at the first pair that is
    // not hexadecimal.
    std::vector<uint8_t> ReadBinary(const std::string& section, const std::string& key) const;

private:
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries_;
};

#endif
