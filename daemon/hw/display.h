// The display controller of the welcome screen.
//
// The controller sits on its own SPI bus; where that bus is absent (a PC, a
// sandbox root) there is no controller.
#pragma once

#define DISPLAY_SPI_BUS 2
#define DISPLAY_SPI_CS 0

// 1 when the display controller's bus is there.
int display_present();
