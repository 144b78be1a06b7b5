// The root directory under which every absolute path of the daemon lives.
#include "etc/sysroot.h"

#include "log/log.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {
char root_dir[PATH_MAX] = "/";
}

int sysroot_set(const char* dir) {
  if (!dir || dir[0] != '/' || strlen(dir) >= sizeof root_dir) return -1;
  snprintf(root_dir, sizeof root_dir, "%s", dir);
  size_t n = strlen(root_dir);
  while (n > 1 && root_dir[n - 1] == '/') root_dir[--n] = 0;
  return 0;
}

const char* sysroot_get() { return root_dir; }

int sysroot_path(const char* path, char* out, size_t size) {
  int n;
  if (!path) path = "";
  // Under root "/tmp/sb", "/dev/fb0" becomes "/tmp/sb/dev/fb0". A null path counts as the empty
  // relative path.
  if (path[0] != '/' || strcmp(root_dir, "/") == 0)
    n = snprintf(out, size, "%s", path);
  else
    n = snprintf(out, size, "%s%s", root_dir, path);
  if (n < 0 || (size_t)n >= size) {
    log_error("Path too long under root '%s': %s\n", root_dir, path);
    if (size) out[0] = 0;
    return -1;
  }
  return 0;
}
