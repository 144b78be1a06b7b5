// The emulated display panel of the PC instrument: an ILI9341 model on SPI
// bus 2 behind the device seam, which renders what it shows to a PNG file
// whenever the display is switched on or a frame write fills its window.
// It stands in front of the back end selected before it and hands that
// every other bus and line.
#pragma once

#include "hw/hwio.h"

// Starts the panel, rendering to png_path; 0 or -1.
int panel_emul_start(const char* png_path);
void panel_emul_stop();
// Frames rendered since start; whether the display is on.
int panel_emul_frames();
int panel_emul_display_on();
