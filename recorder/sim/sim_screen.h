// The unit's display on a simulated board: what `kavri_sim create` puts on the board for it
// (the display fonts, and the markers that make the simulated video output keep the picture on
// the screen and the framebuffer keep a copy of the graphics plane), and `kavri_sim screen`,
// which composes the two as the board's display does (the graphics plane over the video, the
// video showing through where the plane holds the colour key) into a PNG file.
#ifndef KAVRI_SIM_SCREEN_H
#define KAVRI_SIM_SCREEN_H

#include <string>

// Fonts from the PC's font package at the display's font paths; the markers. 0 or 1 (a font
// is missing; the board then runs without a display).
int SimScreenCreate(const std::string& root);

// Writes the display of the board at `root` as it is now to `png`. 0, or 1 with a message.
int SimScreen(const std::string& root, const std::string& png);

#endif
