/*
 * Holds the one viewer password in a function-local static and keeps it in step with the view
 * file: Load reads it and rewrites an older stored form as a hash, and Change holds a new password
 * only once the file has it.
 */
#include "view_password.h"

#include "log_module.h"

ViewPassword& ViewerPassword() {
    static ViewPassword password;
    return password;
}

ViewFileFault ViewPassword::Load(const QString& viewerFolder, const SecuritySettings& security, std::string* why) {
    ViewFileFault fault = ViewFileFault::None;
    held_ = ReadViewPassword(viewerFolder, security, &fault, why);
    if (!held_.NeedsRewrite()) return fault;
    StoredPassword hashed;
    std::string error;
    if (WriteViewPassword(viewerFolder, held_, &hashed, &error))
        held_ = hashed;
    else
        LogError("ViewPassword::Load ERROR:the stored password stays in its older form: " + error);
    return fault;
}

bool ViewPassword::Change(const QString& viewerFolder, const StoredPassword& next, std::string* error) {
    StoredPassword kept;
    if (!WriteViewPassword(viewerFolder, next, &kept, error)) return false;
    held_ = kept;
    return true;
}
