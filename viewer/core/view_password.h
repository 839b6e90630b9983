// The viewer's password, kept in one place: read once from the view file at start, checked there
// by the password form and the password change, and written to the view file only from here (a
// change, and an older stored form turned into a hash once when it is read). The main window's
// settings write leaves p_m as this keeper wrote it.
#ifndef MARVANE_VIEW_PASSWORD_H
#define MARVANE_VIEW_PASSWORD_H

#include <QString>

#include <string>

#include "view_settings.h"

class ViewPassword {
public:
    // Reads p_m of viewerFolder's view file and holds it. An older form (a default marker or
    // the scrambled text) is written back as a hash at once; when that fails it is held as read
    // (still accepted), the failure is logged and the next start tries again. A view file that
    // cannot be gone by (ReadViewPassword) gives its fault, with `why`; nothing is held then
    // and the viewer must not start.
    ViewFileFault Load(const QString& viewerFolder, const SecuritySettings& security, std::string* why = nullptr);
    bool IsSet() const { return held_.IsSet(); }
    // True when `typed` is the password; anything is when none is set.
    bool Verify(const std::string& typed) const { return held_.Verify(typed); }
    // Writes `next` (none: no password) to viewerFolder's view file and holds it once the file
    // has it. False, with `error` set and the held password unchanged, when it was not written.
    bool Change(const QString& viewerFolder, const StoredPassword& next, std::string* error);

private:
    StoredPassword held_;
};

// The viewer's one keeper of the password.
ViewPassword& ViewerPassword();

#endif
