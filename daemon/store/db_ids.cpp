// Id files: per record kind, the next id to use, kept outside the database so
// that ids keep rising after the newest rows are deleted.
//
// A file is replaced by writing a new one beside it and renaming it over the
// old, so a power cut leaves either the old or the new value, never a torn
// line. Only the writer thread touches these files. Within one transaction
// the ids handed out are kept in the handle and each kind's file is written
// once, before the commit: a file may run ahead of its table (ids are then
// skipped), never behind it.
#include "etc/fsutil.h"
#include "log/log.h"
#include "store/db_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

int db_id_file_read(db_t* db, int kind) {
  char path[PATH_MAX];
  if (db_id_file_path(db, kind, path, sizeof path) != 0) return 1;
  FILE* f = fopen(path, "r");
  if (!f) return 1;
  char line[32] = "";
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  fclose(f);
  char* end = nullptr;
  errno = 0;
  long v = strtol(line, &end, 10);
  if (end == line || errno != 0 || v < 1 || v > INT_MAX) {
    log_error("DB - id file %s holds no valid id; the table's ids are used.\n", path);
    return 1;
  }
  return (int)v;
}

namespace {

// Replaces the id file of kind; its directory is synced by the caller.
int replace_file(db_t* db, int kind, int next_id, char* path, size_t size) {
  char tmp[PATH_MAX + 8];
  if (db_id_file_path(db, kind, path, size) != 0) return -1;
  snprintf(tmp, sizeof tmp, "%s.new", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && fs_make_parent_dirs(tmp) == 0)
    fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_error("DB - cannot write id file %s: %s\n", tmp, strerror(errno));
    return -1;
  }
  char line[32];
  int len = snprintf(line, sizeof line, "%d\n", next_id);
  bool ok = write(fd, line, (size_t)len) == len && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp, path) != 0) {
    log_error("DB - cannot write id file %s: %s\n", path, strerror(errno));
    unlink(tmp);
    return -1;
  }
  return 0;
}

// The renames must reach the disk before the rows that used the ids.
void sync_dir_of(const char* path) {
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  int dfd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

} // namespace

int db_id_file_write(db_t* db, int kind, int next_id) {
  char path[PATH_MAX];
  if (replace_file(db, kind, next_id, path, sizeof path) != 0) return -1;
  sync_dir_of(path);
  return 0;
}

int db_id_files_remove(db_t* db) {
  int rc = 0;
  for (int kind = 1; kind <= DB_KINDS; ++kind) {
    char path[PATH_MAX];
    if (db_id_file_path(db, kind, path, sizeof path) != 0) continue;
    if (unlink(path) != 0 && errno != ENOENT) {
      log_error("DB - cannot remove id file %s: %s\n", path, strerror(errno));
      rc = -1;
    }
  }
  return rc;
}

int db_ids_take(db_t* db, int kind, int max_id) {
  unsigned bit = 1u << kind;
  if (!(db->id_loaded & bit)) {
    db->id_next[kind] = db_id_file_read(db, kind);
    db->id_loaded |= bit;
  }
  int id = db->id_next[kind] > max_id ? db->id_next[kind] : max_id + 1;
  db->id_next[kind] = id + 1;
  db->id_dirty |= bit;
  return id;
}

int db_ids_flush(db_t* db) {
  int rc = 0;
  char path[PATH_MAX] = "";
  for (int kind = 1; kind <= DB_KINDS; ++kind) {
    unsigned bit = 1u << kind;
    if (!(db->id_dirty & bit)) continue;
    // Every id file lives in the one directory db_indices_path names: one
    // sync of it covers all the renames.
    char p[PATH_MAX];
    if (replace_file(db, kind, db->id_next[kind], p, sizeof p) != 0)
      rc = -1;
    else
      snprintf(path, sizeof path, "%s", p);
    db->id_dirty &= ~bit;
  }
  if (path[0]) sync_dir_of(path);
  return rc;
}

void db_ids_forget(db_t* db) {
  db->id_loaded = 0;
  db->id_dirty = 0;
}
