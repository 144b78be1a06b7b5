// Finding and registering the GUI's resource file "/opt/fw/data/res.dat".
#pragma once

#include <QString>

// The resource file in use: "/opt/fw/data/res.dat" under the root directory
// named by the environment variable TQ70_ROOT (the instrument's "/" when it
// is unset), or else the one built in this build tree.
QString resourceFilePath();

// Registers it; false (with a message on standard output) when there is none.
bool registerResourceFile();
