#include "decoder_setup.h"

#include "ffmpeg_playback.h"

bool FFDShowRegister() { return FfmpegPlayback::DecodersAvailable(); }
void FFDShowUnRegister() {}
void ResetRestartCount() {}
bool RestartViewer() { return false; }
