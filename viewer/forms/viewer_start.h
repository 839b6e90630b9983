// The viewer's forms as the program makes them at start and ends them: one of each, the panes
// docked into the main window's panels and connected, the password form first when a password
// is set. `main` runs these after its checks of the folder and the card; tests run the same.
#ifndef MARVANE_VIEWER_START_H
#define MARVANE_VIEWER_START_H

class QLocale;

// Loads Qt's own translations (its file, print and message dialogs) for `locale` into the
// application; the number of translation files taken.
int InstallQtTranslations(const QLocale& locale);

// Reads the password of the viewer folder's view file and creates the forms in their order: the
// password form and the main window, the message dialog, the progress window, the device
// settings, the search dialog, the player, the list, the password change, the map and the graph.
// Once all are made and docked, shows the password form when a password is set, otherwise the
// main window. False, with the numbered message shown and no form made, when the view file is
// there but cannot be gone by: too large, a link, no regular file, unreadable, or its password
// value damaged.
bool CreateViewerForms();
// Destroys the forms in the reverse order of their creation.
void DestroyViewerForms();

#endif
