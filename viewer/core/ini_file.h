// A small INI reader and writer for the files the viewer shares with the recorder or keeps on the card:
// 8-bit text, lines ended by CR LF (LF and CR alone are accepted), sections and keys compared
// without regard to case, blanks around keys and values ignored. The files are card files:
// reached without links, and only when they are regular files of at most kMaxBytes bytes.
#ifndef MARVANE_INI_FILE_H
#define MARVANE_INI_FILE_H

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class IniFile {
public:
    // A settings file holds a handful of values: a larger file is no settings file (the recorder
    // refuses its own over this size too) and is neither read nor replaced.
    static constexpr long long kMaxBytes = 64 * 1024;

    // False when the file cannot be read (missing, a link, no regular file, larger than
    // kMaxBytes); the file then reads as empty.
    bool Load(const QString& path);
    void LoadText(const std::string& text);

    bool HasValue(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // A binary value: two hexadecimal digits per byte; reading stops at the first pair that is
    // not hexadecimal.
    std::vector<uint8_t> ReadBinary(const std::string& section, const std::string& key) const;

    // Sets a value in place, or appends it to its section (the section to the file).
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Upper-case hexadecimal, two digits per byte.
    void WriteBinary(const std::string& section, const std::string& key, const std::vector<uint8_t>& bytes);
    // Writes every section in order with CR LF line ends, replacing the file whole; false when
    // it cannot be written (a link or an entry that is no regular file is left alone).
    bool Save(const QString& path) const;

private:
    struct Entry {
        std::string section, key, value;
    };
    std::vector<Entry> entries_;
};

#endif
