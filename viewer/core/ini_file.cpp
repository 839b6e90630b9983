#include "ini_file.h"

#include <cctype>
#include <unordered_map>

#include "card_files.h"

namespace {
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

bool IniFile::Load(const QString& path) {
    entries_.clear();
    const CardRead r = ReadCardFile(path, kMaxBytes);
    if (r.status != CardStatus::Ok) return false;
    LoadText(std::string(r.bytes.constData(), size_t(r.bytes.size())));
    return true;
}

void IniFile::LoadText(const std::string& text) {
    entries_.clear();
    std::string section;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(pos, end - pos));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        pos = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        entries_.push_back({section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
    }
}

bool IniFile::HasValue(const std::string& section, const std::string& key) const {
    for (const Entry& e : entries_)
        if (SameNoCase(e.section, section) && SameNoCase(e.key, key)) return true;
    return false;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    for (const Entry& e : entries_)
        if (SameNoCase(e.section, section) && SameNoCase(e.key, key)) return e.value;
    return def;
}

std::vector<uint8_t> IniFile::ReadBinary(const std::string& section, const std::string& key) const {
    const std::string hex = ReadString(section, key, "");
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    size_t lastOfSection = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!SameNoCase(entries_[i].section, section)) continue;
        if (SameNoCase(entries_[i].key, key)) {
            entries_[i].value = value;
            return;
        }
        lastOfSection = i;
    }
    const auto at = lastOfSection == entries_.size() ? entries_.end() : entries_.begin() + long(lastOfSection) + 1;
    entries_.insert(at, Entry{section, key, value});
}

void IniFile::WriteBinary(const std::string& section, const std::string& key, const std::vector<uint8_t>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    WriteString(section, key, hex);
}

bool IniFile::Save(const QString& path) const {
    // Sections in the order they first appear, each with its values in order: one pass to group
    // the values by section, one to write them.
    std::vector<std::vector<const Entry*>> sections;
    std::unordered_map<std::string, size_t> index;  // section name in lower case -> its group
    for (const Entry& e : entries_) {
        std::string key = e.section;
        for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        const auto [it, added] = index.emplace(std::move(key), sections.size());
        if (added) sections.emplace_back();
        sections[it->second].push_back(&e);
    }
    std::string out;
    for (const std::vector<const Entry*>& group : sections) {
        out += "[" + group.front()->section + "]\r\n";
        for (const Entry* e : group) out += e->key + "=" + e->value + "\r\n";
        out += "\r\n";
    }
    return WriteCardFile(path, QByteArray(out.data(), qsizetype(out.size()))) == CardStatus::Ok;
}
