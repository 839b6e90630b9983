// Decoder set-up as the player calls it. With FFmpeg linked in there is nothing to install or
// register: the set-up checks that the decoders are there, and a restart could not supply a
// missing one.
#ifndef MARVANE_DECODER_SETUP_H
#define MARVANE_DECODER_SETUP_H

bool FFDShowRegister();
void FFDShowUnRegister();
void ResetRestartCount();
// True when the viewer restarts itself; the caller then stops its set-up.
bool RestartViewer();

#endif
