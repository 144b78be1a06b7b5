// Where the measurement will feed parts of the daemon that are not built
// yet: the rate sound. Each call site is in its place in the one-second
// order; these do nothing until their module exists, and nothing pretends
// otherwise.
#pragma once

// Tone generator of the rate sound.
inline void pending_mixer_generator_set_value(int value) { (void)value; }
