// The root directory under which every absolute path of the daemon lives.
//
// On the instrument it is "/"; a sandboxed daemon (tests, a PC) gets its own
// directory, so it never touches the host's files, reboots or powers it off.
#pragma once

#include <cstddef>

// 0, or -1 when dir is not an absolute path or too long.
int sysroot_set(const char* dir);
const char* sysroot_get();
// Writes path resolved under the root into out: 0, or -1 (logged) when it
// does not fit. Relative paths are returned as they are.
int sysroot_path(const char* path, char* out, size_t size);
