// Small file-system helpers.
#include "etc/fsutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Creates each prefix that ends at a slash, in turn, starting after the first character so a
// leading "/" is not a component: "/a/b/c" makes "/a" and "/a/b". A directory that already exists
// counts as success.
int fs_make_parent_dirs(const char* path) {
  char dir[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s", path) >= (int)sizeof dir) return -1;
  for (char* p = dir + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  return 0;
}

int fs_read_first_line(const char* path, char* out, int size) {
  out[0] = 0;
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  if (!fgets(out, size, f)) out[0] = 0;
  fclose(f);
  size_t n = strlen(out);
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = 0;
  return 0;
}
