// A tiny key = value; file reader and writer that maps keys to fields.
//
// Files are small and written rarely, so writes are made atomic (temporary
// file, fsync, rename) under one lock: a power cut or two link clients saving
// at once can never leave a half-written parameter file.
#include "etc/config.h"

#include "etc/fsutil.h"
#include "log/log.h"
#include "params/param_table.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serializes save_file from the temporary file's creation through the rename, so two savers of one
// path never write the same ".tmp" file at once; loading takes no lock.
std::mutex config_write_lock;

// Appends a record that points at storage the caller owns; the list never copies the value, so ptr
// must outlive every later load or save. Returns -1 once CONFIG_MAX_RECORDS records are in use.
int add_record(config_list_t* list, const char* key, int type, void* ptr, int max_len) {
  if (list->num_rec >= CONFIG_MAX_RECORDS) {
    log_error("Config list full, key '%s' not added!\n", key);
    return -1;
  }
  config_rec_t* rec = &list->list[list->num_rec++];
  memset(rec, 0, sizeof *rec);
  // Keeps at most CONFIG_KEY_MAX characters even though name holds 64. This matches parse_token,
  // which cuts file keys to the same length, so an overlong key still finds its record.
  snprintf(rec->name, CONFIG_KEY_MAX + 1, "%s", key);
  rec->type = type;
  rec->ptr = ptr;
  rec->max_len = max_len;
  return 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True when only spaces or tabs follow the end of a number. parse_token leaves trailing blanks in
// a value: "7 ;" gives "7 ".
bool only_blanks(const char* s) {
  while (is_blank(*s)) ++s;
  return *s == 0;
}

// Writes the field's current value in file syntax. A string is quoted and read for at most max_len
// characters.
int format_value(const config_rec_t* rec, char* out, size_t size) {
  switch (rec->type) {
  case CONFIG_INT:
    return snprintf(out, size, "%d", *(int*)rec->ptr);
  case CONFIG_FLOAT:
    return snprintf(out, size, "%.6f", *(float*)rec->ptr);
  case CONFIG_STR:
    return snprintf(out, size, "\"%.*s\"", rec->max_len, (const char*)rec->ptr);
  }
  return -1;
}

int save_file(const char* path, config_list_t* list) {
  // Without a file name the temporary file would be "./.tmp", made, synced
  // and removed in whatever directory the process runs in.
  if (!path || !path[0]) return -1;
  // Pads every key to the longest name plus one so the '=' signs line up. With keys "a" and "abc"
  // the width is 4, and "a" is written as "a    = 1;".
  size_t width = 0;
  for (int i = 0; i < list->num_rec; ++i)
    if (strlen(list->list[i].name) > width) width = strlen(list->list[i].name);
  width += 1;

  std::lock_guard<std::mutex> guard(config_write_lock);
  fs_make_parent_dirs(path); // a fresh root gets its folders
  char tmp[PATH_MAX];
  // A path too long for its ".tmp" sibling is refused rather than cut into another file name.
  if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return -1;
  FILE* f = fopen(tmp, "wt");
  if (!f) {
    log_error("Cannot write '%s': %s\n", tmp, strerror(errno));
    return -1;
  }
  bool ok = true;
  for (int i = 0; i < list->num_rec && ok; ++i) {
    char value[CONFIG_LINE_MAX + 8];
    format_value(&list->list[i], value, sizeof value);
    ok = fprintf(f, "%-*s = %s;\n", (int)width, list->list[i].name, value) > 0;
  }
  // The file is synced before the rename, so the new name never points at blocks that were not yet
  // written.
  ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // errno is taken before fclose, which may change it, so the log names the first failure.
  int saved_errno = errno;
  // fclose runs even after a failure so the stream is released; its own error also fails the save.
  ok = (fclose(f) == 0) && ok;
  if (ok && rename(tmp, path) != 0) {
    saved_errno = errno;
    ok = false;
  }
  if (!ok) {
    log_error("Cannot write '%s': %s\n", path, strerror(saved_errno));
    unlink(tmp);
    return -1;
  }
  // The rename must reach the disk too, not only the file's blocks.
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  // A path with no slash, or one directly under "/", skips the directory sync.
  if (slash && slash != dir) {
    *slash = 0;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  return 0;
}

int load_file(const char* path, config_list_t* list, const char* key, int mode) {
  FILE* f = fopen(path, "rt");
  if (!f) return -1;
  // The two extra bytes hold the newline and the NUL. A line of exactly CONFIG_LINE_MAX characters
  // is read whole; anything longer arrives without its newline.
  char line[CONFIG_LINE_MAX + 2];
  int line_no = 0;
  while (fgets(line, sizeof line, f)) {
    ++line_no;
    size_t len = strlen(line);
    if (len > CONFIG_LINE_MAX && line[len - 1] != '\n') {
      // Read the rest of the overlong line and drop all of it: a piece of a
      // line must never be taken for a key of its own.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {}
      log_error("%s:%d: line longer than %d characters ignored\n", path, line_no, CONFIG_LINE_MAX);
      continue;
    }
    char k[CONFIG_KEY_MAX + 1], v[CONFIG_LINE_MAX + 1];
    // Lines without both a key and a value, such as blank lines or lines with no '=', are skipped
    // without a message.
    if (parse_token(line, k, v) != 0) continue;
    // Print mode only echoes the value of each line whose key matches; the list is not touched.
    if (mode == CONFIG_MODE_PRINT) {
      if (key && strcmp(key, k) == 0) printf("%s\n", v);
      continue;
    }
    // Every record with this name is set. When a key repeats in the file, the later line wins
    // because each one overwrites the field.
    for (int i = 0; i < list->num_rec; ++i)
      if (strcmp(list->list[i].name, k) == 0) config_set_value(&list->list[i], v, path);
  }
  fclose(f);
  return 0;
}

} // namespace

void config_list_init(config_list_t* list) { memset(list, 0, sizeof *list); }

int config_list_add_int(config_list_t* list, const char* key, int* ptr) {
  return add_record(list, key, CONFIG_INT, ptr, (int)sizeof(int));
}

int config_list_add_float(config_list_t* list, const char* key, float* ptr) {
  return add_record(list, key, CONFIG_FLOAT, ptr, (int)sizeof(float));
}

int config_list_add_str(config_list_t* list, const char* key, char* ptr, int max_len) {
  return add_record(list, key, CONFIG_STR, ptr, max_len);
}

int config_list_add_param(config_list_t* list, const param_field_t* f, void* ptr) {
  // Any type other than PARAM_INT or PARAM_FLOAT is stored as a string.
  int type = f->type == PARAM_INT ? CONFIG_INT : f->type == PARAM_FLOAT ? CONFIG_FLOAT : CONFIG_STR;
  if (add_record(list, f->key, type, ptr, (int)f->size) != 0) return -1;
  // Only numeric records get a range; a string is bounded by its size alone.
  if (type != CONFIG_STR) list->list[list->num_rec - 1].range = f;
  return 0;
}

// Example: '  name = "abc";' gives key "name" and value "abc". Blanks and quotes after '=' are
// skipped, and the value ends at ';', a quote or the line end. Key characters past CONFIG_KEY_MAX
// are read but dropped.
int parse_token(const char* line, char* key_out, char* value_out) {
  key_out[0] = value_out[0] = 0;
  const char* p = line;
  while (is_blank(*p)) ++p;
  size_t k = 0;
  while (*p && !is_blank(*p) && *p != '=' && *p != '\r' && *p != '\n') {
    if (k < CONFIG_KEY_MAX) key_out[k++] = *p;
    ++p;
  }
  key_out[k] = 0;
  while (*p && *p != '=') ++p;
  if (*p == '=') ++p;
  while (is_blank(*p) || *p == '"') ++p;
  size_t v = 0;
  while (*p && *p != '\r' && *p != '\n' && *p != ';' && *p != '"') {
    if (v < CONFIG_LINE_MAX) value_out[v++] = *p;
    ++p;
  }
  value_out[v] = 0;
  return (k > 0 && v > 0) ? 0 : 1;
}

int config_set_value(const config_rec_t* rec, const char* value, const char* path) {
  char* end = nullptr;
  // Cleared first so that an ERANGE seen below can only come from this conversion.
  errno = 0;
  const char* why = "not a number of its type";
  switch (rec->type) {
  case CONFIG_INT: {
    long n = strtol(value, &end, 10);
    // long can be wider than int, so a value strtol accepts is still checked against the int
    // limits.
    if (end == value || !only_blanks(end) || errno == ERANGE || n < INT_MIN || n > INT_MAX) break;
    if (rec->range && !param_value_ok(rec->range, (double)n)) {
      why = "out of range";
      break;
    }
    *(int*)rec->ptr = (int)n;
    return 0;
  }
  case CONFIG_FLOAT: {
    float x = strtof(value, &end);
    if (end == value || !only_blanks(end) || errno == ERANGE || !std::isfinite(x)) break;
    if (rec->range && !param_value_ok(rec->range, (double)x)) {
      why = "out of range";
      break;
    }
    *(float*)rec->ptr = x;
    return 0;
  }
  case CONFIG_STR: {
    // Cut at the field: at most max_len - 1 characters and the NUL.
    char* dst = (char*)rec->ptr;
    // Example: max_len 8 and value "abcdefghij" store "abcdefg".
    snprintf(dst, (size_t)rec->max_len, "%s", value);
    return 0;
  }
  }
  // Reached only by a numeric record whose text was refused; the field keeps its value.
  char range[64] = "";
  if (rec->range) {
    char r[48];
    param_range_text(rec->range, r, sizeof r);
    snprintf(range, sizeof range, " (%s)", r);
  }
  log_error("%s: bad value '%s' for '%s', %s%s; kept the previous one\n", path ? path : "config", value,
            rec->name, why, range);
  return -1;
}

int config_str_storable(const char* value, int max_len) { return param_text_storable(value, max_len); }

int config_load(const char* path, config_list_t* list, const char* key, int mode) {
  // Unlike config_process, this never saves: any other mode returns -1.
  if (mode != CONFIG_MODE_LOAD && mode != CONFIG_MODE_PRINT) return -1;
  return load_file(path, list, key, mode);
}

int config_process(const char* path, config_list_t* list, const char* key, int mode) {
  switch (mode) {
  case CONFIG_MODE_LOAD:
  case CONFIG_MODE_PRINT:
    return load_file(path, list, key, mode);
  case CONFIG_MODE_SAVE:
    return save_file(path, list);
  }
  return -1;
}
