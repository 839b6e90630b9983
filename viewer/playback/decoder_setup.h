// Decoder set-up as the player calls it. FFmpeg is linked into the viewer, so there is nothing
// to install, register or borrow: the set-up checks that the ASF demuxer and the H.264 and
// G.726 decoders are there. When the player's set-up still fails, the viewer restarts itself
// (its own program, by absolute path, on its folder), at most three times in a row; the count
// is kept in the viewer's settings (QSettings "Marvane", key "restart_cnt", an integer).
#ifndef MARVANE_DECODER_SETUP_H
#define MARVANE_DECODER_SETUP_H

#include <QString>
#include <QStringList>

#include <functional>

// True when every decoder the recordings need is there; logs what is missing otherwise.
bool FFDShowRegister();
void FFDShowUnRegister();

// The names of the missing demuxer and decoders (empty: all there); replaceable for tests.
std::function<QStringList()>& DecoderProbe();
QStringList MissingDecoders();

// The restart counter: automatic restarts in a row.
int GetRestartCount();
void SetRestartCount(int n);
void ResetRestartCount();
// Test seam: keeps the counter in this INI file instead of the user's settings (empty: back).
void SetRestartSettingsFileForTest(const QString& path);

// Starts a program with its arguments, detached; true when it started. Replaceable for tests.
std::function<bool(const QString& program, const QStringList& args)>& ViewerStarter();

// Ends this viewer once a new one was started (the start-up installs its own end; by default the
// application's event loop is left).
std::function<void()>& ViewerTerminator();

// Restarts the viewer unless three restarts in a row were made: true when a new viewer was
// started on the viewer folder and this one is ending; false (the counter back at 0) when the
// caller is to show its message and end.
bool RestartViewer();

#endif
