#include "device_settings.h"

#include <QDir>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "card_files.h"
#include "viewer_common.h"

const char* const kSetupIniName = "setup.ini";
const char* const kTimesetName = "TIMESET.ini";

namespace {

const char* const kSection = "Monitor";
const char* const kProtectKey = "PROTECT_EVFILE";
const char* const kThresholdKey = "GSS_THRESHOLD";
const char* const kEventKey = "GSS_EVENT_ENABLE";

// The root entry whose name matches `name` without regard to case, the exact name first;
// empty when there is none.
QString FindRootEntry(const QString& root, const QString& name) { return FindEntryNoCase(root, name); }

QByteArray Trim(const QByteArray& s) {
    int b = 0, e = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.mid(b, e - b);
}

// One line of the file: its text and the line end it had ("\r\n", "\n" or none).
struct Line {
    QByteArray text, end;
};

std::vector<Line> SplitLines(const QByteArray& data) {
    std::vector<Line> lines;
    int start = 0;
    while (start < data.size()) {
        const int lf = data.indexOf('\n', start);
        if (lf < 0) {
            lines.push_back({data.mid(start), QByteArray()});
            break;
        }
        int textEnd = lf;
        if (textEnd > start && data[textEnd - 1] == '\r') --textEnd;
        lines.push_back({data.mid(start, textEnd - start), data.mid(textEnd, lf + 1 - textEnd)});
        start = lf + 1;
    }
    return lines;
}

// True when the line opens the section `name`: it holds "[" and later "]" and the text between
// them is the name (without regard to case), as the recorder finds its section.
bool OpensSection(const QByteArray& line, const char* name) {
    const int open = line.indexOf('[');
    if (open < 0) return false;
    const int close = line.indexOf(']', open);
    if (close < 0) return false;
    return QString::fromLatin1(line.mid(open + 1, close - open - 1)).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// The key of a line inside the section, empty for comments, blank lines and lines without "=".
QByteArray KeyOf(const QByteArray& line) {
    if (line.isEmpty() || line[0] == ';') return QByteArray();
    const int eq = line.indexOf('=');
    if (eq < 0) return QByteArray();
    return Trim(line.left(eq)).toUpper();
}

// The range [first, end) of the lines inside the first [Monitor] section; first = -1 when the
// file has no such section. The section ends at a line beginning with "[".
void MonitorRange(const std::vector<Line>& lines, int& first, int& end) {
    first = -1;
    end = int(lines.size());
    for (int i = 0; i < int(lines.size()); ++i) {
        if (first < 0) {
            if (OpensSection(lines[i].text, kSection)) first = i + 1;
        } else if (!lines[i].text.isEmpty() && lines[i].text[0] == '[') {
            end = i;
            return;
        }
    }
}

// A whole decimal number with an optional sign, as the recorder's number keys are written.
bool ParseInt(const QByteArray& text, long long& out) {
    if (text.isEmpty()) return false;
    int i = 0;
    if (text[0] == '+' || text[0] == '-') i = 1;
    if (i >= text.size() || text.size() - i > 12) return false;
    for (int j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    out = text.toLongLong();
    return true;
}

QByteArray ValueLine(const char* key, int value) { return QByteArray(key) + "=" + QByteArray::number(value); }

// Writes `bytes` as the root entry `name` through a temporary file renamed into place, so that a
// failed write leaves the old file as it was; an entry of the same name in another case is
// removed once the new file is in place. A link or an entry that is no regular file under
// either name is refused and left alone.
CardStatus WriteRootFile(const QString& root, const QString& name, const QByteArray& bytes, QString* error) {
    const QString target = QDir(root).filePath(name);
    const QString other = FindRootEntry(root, name);
    struct stat otherSt {};
    if (!other.isEmpty() && other != target) {
        QString why;
        const CardStatus seen = StatCardEntry(other, &otherSt, &why);
        if (seen != CardStatus::Ok) {
            if (error) *error = why;
            return seen == CardStatus::Missing ? CardStatus::Failed : seen;
        }
        if (!S_ISREG(otherSt.st_mode)) {
            // Refused as a write to it would be.
            const CardStatus refused = WriteCardFile(other, QByteArray(), error);
            if (refused != CardStatus::Ok) return refused;
        }
    }
    const CardStatus written = WriteCardFile(target, bytes, error);
    if (written != CardStatus::Ok) return written;
    if (!other.isEmpty() && other != target) {
        // On a card whose file system ignores case both names are one file: keep it.
        struct stat targetSt {};
        const bool same = StatCardEntry(target, &targetSt) == CardStatus::Ok && targetSt.st_dev == otherSt.st_dev &&
                          targetSt.st_ino == otherSt.st_ino;
        if (!same) {
            const CardStatus removed = RemoveCardFile(other, error);
            if (removed != CardStatus::Ok) return removed;
        }
    }
    return CardStatus::Ok;
}

}  // namespace

int ThresholdForSlider(int slider) { return 9 - std::clamp(slider, 0, 4); }

int SliderForThreshold(int threshold) { return 9 - std::clamp(threshold, 5, 9); }

SetupIniRead ParseSetupIni(const QByteArray& text, const GSensorSettings& current) {
    SetupIniRead r;
    r.found = true;
    const std::vector<Line> lines = SplitLines(text);
    int first, end;
    MonitorRange(lines, first, end);
    bool seenProtect = false, seenThreshold = false, seenEvent = false;
    for (int i = first; first >= 0 && i < end; ++i) {
        const QByteArray key = KeyOf(lines[i].text);
        if (key.isEmpty()) continue;
        const QByteArray value = Trim(lines[i].text.mid(lines[i].text.indexOf('=') + 1));
        if (value.isEmpty()) continue;  // the recorder leaves the field as it was
        if (key == kProtectKey && !seenProtect) {
            seenProtect = true;
            if (value == "1" || value == "0")
                r.values.overwriteAllowed = value == "1";
            else {
                r.values.overwriteAllowed = current.overwriteAllowed;
                r.problems << QString("PROTECT_EVFILE=%1").arg(QString::fromLatin1(value));
            }
        } else if (key == kThresholdKey && !seenThreshold) {
            seenThreshold = true;
            long long t = 0;
            if (ParseInt(value, t) && t >= 0 && t <= 255)
                r.values.slider = SliderForThreshold(int(t));
            else {
                r.values.slider = current.slider;
                r.problems << QString("GSS_THRESHOLD=%1").arg(QString::fromLatin1(value));
            }
        } else if (key == kEventKey && !seenEvent) {
            seenEvent = true;
            long long e = 0;
            if (ParseInt(value, e) && (e == 0 || e == 1))
                r.values.eventsEnabled = e == 1;
            else {
                r.values.eventsEnabled = current.eventsEnabled;
                r.problems << QString("GSS_EVENT_ENABLE=%1").arg(QString::fromLatin1(value));
            }
        }
    }
    return r;
}

SetupIniRead ReadSetupIni(const QString& cardRoot, const GSensorSettings& current) {
    const QString path = FindRootEntry(cardRoot, kSetupIniName);
    const CardRead read =
        path.isEmpty() ? CardRead{CardStatus::Missing, {}, 0, {}} : ReadCardFile(path, kMaxSetupIniBytes);
    if (read.status != CardStatus::Ok) {
        SetupIniRead r;
        r.values = GSensorSettings();
        if (read.status != CardStatus::Missing) r.refused = read.why.isEmpty() ? path : read.why;
        return r;
    }
    return ParseSetupIni(read.bytes, current);
}

QByteArray NewSetupIni(const GSensorSettings& v) {
    return "[Monitor]\r\n" + ValueLine(kProtectKey, v.overwriteAllowed ? 1 : 0) + "\r\n" +
           ValueLine(kThresholdKey, ThresholdForSlider(v.slider)) + "\r\n" +
           ValueLine(kEventKey, v.eventsEnabled ? 1 : 0) + "\r\n";
}

QByteArray UpdateSetupIni(const QByteArray& existing, const GSensorSettings& v) {
    if (Trim(existing).isEmpty()) return NewSetupIni(v);
    std::vector<Line> lines = SplitLines(existing);
    const QByteArray wanted[3] = {ValueLine(kProtectKey, v.overwriteAllowed ? 1 : 0),
                                  ValueLine(kThresholdKey, ThresholdForSlider(v.slider)),
                                  ValueLine(kEventKey, v.eventsEnabled ? 1 : 0)};
    const char* keys[3] = {kProtectKey, kThresholdKey, kEventKey};
    // The line end the file uses, for lines that are added.
    QByteArray eol = "\r\n";
    for (const Line& l : lines)
        if (!l.end.isEmpty()) {
            eol = l.end;
            break;
        }
    int first, end;
    MonitorRange(lines, first, end);
    if (first < 0) {
        if (!lines.empty() && lines.back().end.isEmpty()) lines.back().end = eol;
        lines.push_back({"[Monitor]", eol});
        for (const QByteArray& w : wanted) lines.push_back({w, eol});
    } else {
        // Each key's first line in the section, as the recorder reads it; the others stay.
        std::vector<QByteArray> missing;
        for (int k = 0; k < 3; ++k) {
            int at = -1;
            for (int i = first; i < end && at < 0; ++i)
                if (KeyOf(lines[i].text) == keys[k]) at = i;
            if (at >= 0)
                lines[at].text = wanted[k];
            else
                missing.push_back(wanted[k]);
        }
        if (!missing.empty()) {
            // After the section's last line that is not blank.
            int after = first;
            for (int i = first; i < end; ++i)
                if (!Trim(lines[i].text).isEmpty()) after = i + 1;
            if (after > 0 && lines[after - 1].end.isEmpty()) lines[after - 1].end = eol;
            for (size_t j = 0; j < missing.size(); ++j)
                lines.insert(lines.begin() + after + int(j), Line{missing[j], eol});
        }
    }
    QByteArray out;
    for (const Line& l : lines) out += l.text + l.end;
    return out;
}

CardStatus WriteSetupIni(const QString& cardRoot, const GSensorSettings& values, QString* error) {
    QByteArray existing;
    const QString path = FindRootEntry(cardRoot, kSetupIniName);
    if (!path.isEmpty()) {
        // Its other lines are kept: a file that cannot be read as a settings file is not replaced.
        const CardRead read = ReadCardFile(path, kMaxSetupIniBytes);
        if (read.status != CardStatus::Ok) {
            if (error) *error = read.why;
            return read.status == CardStatus::Missing ? CardStatus::Failed : read.status;
        }
        existing = read.bytes;
    }
    return WriteRootFile(cardRoot, kSetupIniName, UpdateSetupIni(existing, values), error);
}

QByteArray TimesetBytes(const QDate& date, const QTime& time) {
    QByteArray out = date.toString("yyyy/MM/dd").toLatin1() + ' ' + time.toString("HH:mm").toLatin1() + "\r\n";
    return out;
}

bool WriteTimeset(const QString& cardRoot, const QDate& date, const QTime& time, QString* error) {
    if (!date.isValid() || !time.isValid() || date.year() < 1000 || date.year() > 9999) {
        if (error) *error = "invalid date or time";
        return false;
    }
    return WriteRootFile(cardRoot, kTimesetName, TimesetBytes(date, time), error) == CardStatus::Ok;
}
