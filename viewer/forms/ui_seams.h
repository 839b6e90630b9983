// Points where the viewer meets the person in front of it or ends itself, so that tests can
// answer dialogs and watch the end of the program without a display or a person.
#ifndef MARVANE_UI_SEAMS_H
#define MARVANE_UI_SEAMS_H

#include <QString>

#include <functional>

// Answers a numbered message instead of showing the dialog: (code, text) -> button 1, 2 or 3.
std::function<int(int code, const QString& text)>& MessageResponder();
// Chooses a folder (title, start folder) -> the folder, empty when cancelled.
std::function<QString(const QString& title, const QString& start)>& FolderChooser();

// Ends the application (the message loop is left, or never entered).
void RequestTerminate();
bool TerminateRequested();
void ResetTerminateForTest();

// Lets pending events run, as the long loops do between steps.
void ProcessMessages();

#endif
