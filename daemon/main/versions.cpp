// The version record that clients read.
#include "main/versions.h"

#include "etc/fsutil.h"
#include "log/log.h"
#include "etc/sysroot.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

// The record versions_init fills once; the setters below overwrite only the GUI and GPP fields
// when those texts arrive.
versions_t versions;

namespace {
void set_field(char* dst, const char* text) {
  // The link copies 32 bytes: keep at most 31 characters and the NUL.
  snprintf(dst, 32, "%s", text ? text : "");
}
} // namespace

// The path is resolved through the sysroot before reading, and at most 32 bytes of the first line
// are kept. If either step fails, dst is cleared so the field reads as an empty string, and -1 is
// returned.
int get_version(const char* path, char* dst) {
  char real[PATH_MAX];
  if (sysroot_path(path, real, sizeof real) != 0 || fs_read_first_line(real, dst, 32) != 0) {
    dst[0] = 0;
    log_error("Cannot get version - %s!\n", path);
    return -1;
  }
  return 0;
}

void versions_init(versions_t* v) {
  // Zeroing first leaves a field empty when its source fails, for example when uname fails.
  memset(v, 0, sizeof *v);
  struct utsname u;
  if (uname(&u) == 0) snprintf(v->kernel, sizeof v->kernel, "%s - %s - %s", u.release, u.version, u.machine);
  set_field(v->corvid, CORVID_VERSION);
  // Failures here are only logged: the field stays empty and start-up goes on.
  get_version("/etc/ver", v->overall);
  get_version("/etc/fs_ver", v->file_system);
}

void versions_set_gui_ver(versions_t* v, const char* text) { set_field(v->gui, text); }

void versions_set_gpp_ver(versions_t* v, const char* text) { set_field(v->gpp, text); }
