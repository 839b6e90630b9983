// The files through which the viewer changes the recorder's settings on its card: the settings
// file "setup.ini" (three G-sensor keys of section [Monitor]) and the clock-setting file
// "TIMESET.ini", both in the card's root. 8-bit text, CR LF line ends.
//
// setup.ini is read by key with the recorder's own rules (section and key names without regard
// to case, blanks around keys and values ignored, ';' comments, the first match wins), so a
// file with other keys, another order or short lines reads right. Writing it changes only the
// three keys and keeps every other line; a file the viewer writes afresh is exactly
//   [Monitor] / PROTECT_EVFILE=p / GSS_THRESHOLD=t / GSS_EVENT_ENABLE=e   (CR LF each).
// The recorder applies only a root entry named exactly "setup.ini": a file of the same name in
// another case is replaced by one of that name.
//
// Both are card files: reached without links and used only when they are regular files; a
// setup.ini larger than kMaxSetupIniBytes is no settings file (the recorder does not apply it)
// and is neither read nor replaced.
#ifndef MARVANE_DEVICE_SETTINGS_H
#define MARVANE_DEVICE_SETTINGS_H

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>

#include "card_files.h"

extern const char* const kSetupIniName;  // "setup.ini"
extern const char* const kTimesetName;   // "TIMESET.ini"
constexpr long long kMaxSetupIniBytes = 64 * 1024;

// The G-sensor page of the device settings.
struct GSensorSettings {
    bool overwriteAllowed = true;  // PROTECT_EVFILE=1: event recordings may be overwritten
    int slider = 2;                // 0 (low, 0.6 G) .. 4 (high, 0.3 G)
    bool eventsEnabled = true;     // GSS_EVENT_ENABLE=1
    bool operator==(const GSensorSettings& o) const {
        return overwriteAllowed == o.overwriteAllowed && slider == o.slider && eventsEnabled == o.eventsEnabled;
    }
};

// GSS_THRESHOLD of a slider position: 9 (position 0) .. 5 (position 4).
int ThresholdForSlider(int slider);
// The slider position of a threshold: 9 - threshold, kept within 0..4.
int SliderForThreshold(int threshold);

struct SetupIniRead {
    bool found = false;      // the card holds the file, read
    QString refused;         // not empty: the card holds an entry of that name that was not read, and why
    GSensorSettings values;  // the file's values; a missing key gives its default
    // One text per key whose value the recorder would not take; that key keeps the value of
    // `current` given to the reader.
    QStringList problems;
};
SetupIniRead ParseSetupIni(const QByteArray& text, const GSensorSettings& current);
// Reads the card's settings file (the root entry named setup.ini in any case).
SetupIniRead ReadSetupIni(const QString& cardRoot, const GSensorSettings& current);

// The file as the viewer writes it afresh: the four lines.
QByteArray NewSetupIni(const GSensorSettings& values);
// `existing` with the three keys of its first [Monitor] section set to `values` (missing keys
// added after the section's last line, a missing section added at the end); every other line is
// kept as it was. An empty `existing` gives NewSetupIni.
QByteArray UpdateSetupIni(const QByteArray& existing, const GSensorSettings& values);
// Writes the card's setup.ini: Ok, else `error` says why. Refused: the card holds a setup.ini
// that is no settings file the viewer takes (a link, no regular file, too large), which is not
// replaced; Failed (or Missing): the card would not take the write.
CardStatus WriteSetupIni(const QString& cardRoot, const GSensorSettings& values, QString* error);

// The 18 bytes of the clock-setting file: "YYYY/MM/DD HH:MM" CR LF.
QByteArray TimesetBytes(const QDate& date, const QTime& time);
// Writes the card's TIMESET.ini (an older, longer file is cut to the 18 bytes): false with
// `error` set when it could not be written.
bool WriteTimeset(const QString& cardRoot, const QDate& date, const QTime& time, QString* error);

#endif
