// The viewer's numbered messages: their texts and buttons, and the call that shows one in the
// running viewer's message dialog. Panes that only report need this header, not the forms'.
#ifndef MARVANE_MESSAGES_H
#define MARVANE_MESSAGES_H

#include <QString>

// Messages of the viewer beyond those of the recording list and the player: a file for the
// recorder or the view file that could not be written, a view file that the start cannot go by
// (too large, unreadable, its password value damaged), a new password that is too long, a
// setup.ini that is no settings file the viewer reads or replaces.
constexpr int kMsgSetupIniNotWritten = 25;
constexpr int kMsgTimesetNotWritten = 26;
constexpr int kMsgPasswordNotSaved = 27;
constexpr int kMsgViewNotWritten = 28;    // the view file (Icon/view) with the layout choice
constexpr int kMsgViewTooLarge = 29;      // the view file is larger than a view file can be
constexpr int kMsgViewUnreadable = 30;    // a link, no regular file, or not readable
constexpr int kMsgViewDamaged = 31;       // its password value is no hash of this viewer's
constexpr int kMsgPasswordTooLong = 32;   // a new password longer than kMaxPasswordChars
constexpr int kMsgSetupIniRefused = 33;   // setup.ini is a link, no regular file or too large

// The end of a copy: message 20, with the numbers of files copied and skipped as `arg`.
constexpr int kMsgCopyFinished = 20;

// The numbered messages of the viewer; `arg` fills the file name of message 10 and the counts
// of message 20.
QString MessageText(int code, const QString& arg = QString());
// The captions of the first and second button of message `code` (the second may be empty).
QString MessageFirstButton(int code);
QString MessageSecondButton(int code);
// The counts line of message 20.
QString CopyCountsText(int copied, int skipped);

// ShowMsg of the running viewer's message dialog; 2 when there is none.
int ShowMsg(int code, const QString& arg = QString());

#endif
