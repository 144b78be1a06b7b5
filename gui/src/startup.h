// The application-wide preparation of tq70_gui before its main window exists.
#pragma once

#include <QSize>

// The display size from the two command-line arguments; a missing or
// non-positive one gives the instrument's 320 x 240.
QSize displaySizeFromArguments(int argc, char** argv);

// Registers the resource file, sets the application font, the settings
// identity and the session keys for a display of this size.
void prepareApplication(QSize display);

// The daemon's TCP port: 4444, or the environment variable TQ70_PORT.
int daemonPort();
