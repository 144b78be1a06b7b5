// Named log levels, the error channel and the log fifo.
//
// Every thread logs. Each call formats into its own stack buffer and writes
// each destination with a single write(), so a fifo record (text + NUL) never
// interleaves with another. The level table is filled at start-up, before the
// threads exist; afterwards it is only read.
#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct log_file_t {
  char file_name[255];
  int fd;             // -1 when closed
  int max_size;       // 0: no limit
};

struct log_level_t {
  char name[20];
  char file_name[255];
  int display;
  int fd;
  int first;
  int max_size;
};

struct log_state_t {
  log_level_t levels[LOG_MAX_LEVELS];
  int levels_num;
  int error_display;
  int error_write_log;
  log_file_t error_file;
  int log_num_errors;
  int fifo_fd; // 0 when none
  log_redirect_t redirect_output;
  std::mutex rotate_lock; // serialises the size check and rename of capped files
};

log_state_t logs = {{}, 0, 1, 0, {{0}, -1, 0}, 0, 0, nullptr, {}};

void copy_text(char* dst, size_t size, const char* src) {
  if (!src) src = "";
  snprintf(dst, size, "%s", src);
}

// Formats and returns the length actually held in buf (cut at the buffer).
size_t format_into(char* buf, size_t size, const char* fmt, va_list ap) {
  int n = vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  return (size_t)n < size ? (size_t)n : size - 1;
}

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // logging never stops the caller
    data += n;
    len -= (size_t)n;
  }
}

int open_log_file(const char* fname, int append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (append ? 0 : O_TRUNC);
  int fd = open(fname, flags, 0644);
  if (fd < 0) {
    log_error("Error opening logfile '%s': %s\n", fname, strerror(errno));
    return -1;
  }
  if (append) write_all(fd, "\n", 1);
  return fd;
}

// A file with a size cap keeps at most max_size bytes: when a line would go
// past it, the file moves to "<name>.old" (replacing an older one) and a new
// file starts, so the newest lines are always kept and the disk never fills.
int cap_file(int fd, const char* fname, int max_size, size_t add) {
  if (max_size <= 0 || fd < 0) return fd;
  std::lock_guard<std::mutex> guard(logs.rotate_lock);
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size + (off_t)add <= max_size) return fd;
  char old_name[270];
  snprintf(old_name, sizeof old_name, "%s.old", fname);
  if (rename(fname, old_name) != 0) {
    // Cannot keep the old lines: start over rather than grow without bound.
    if (ftruncate(fd, 0) != 0) {}
    return fd;
  }
  int nfd = open(fname, O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0644);
  if (nfd < 0) return fd;
  dup2(nfd, fd); // keep the descriptor number that other levels share
  close(nfd);
  return fd;
}

void write_stamped(int fd, const char* fname, int max_size, const char* sep, const char* text,
                   size_t len) {
  char line[LOG_MSG_MAX + 64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  size_t n = strftime(line, 32, "%d/%m/%Y %H:%M:%S", &tmv);
  size_t sep_len = strlen(sep);
  memcpy(line + n, sep, sep_len);
  n += sep_len;
  memcpy(line + n, text, len);
  n += len;
  cap_file(fd, fname, max_size, n);
  write_all(fd, line, n);
}

void fifo_copy(const char* text, size_t len) {
  if (logs.fifo_fd <= 0) return;
  // One write per record: a full fifo loses the record for the fifo only.
  ssize_t r = write(logs.fifo_fd, text, len + 1);
  (void)r;
}

log_level_t* find_level(const char* level) {
  for (int i = logs.levels_num - 1; i >= 0; --i)
    if (strcmp(logs.levels[i].name, level) == 0) return &logs.levels[i];
  return nullptr;
}

void level_output(const char* level, int stamped_file, int to_fifo, const char* fmt, va_list ap) {
  log_level_t* lv = nullptr;
  if (level) {
    lv = find_level(level);
    if (!lv) return;
  }
  char buf[LOG_MSG_MAX];
  size_t len = format_into(buf, sizeof buf, fmt, ap);
  if (!lv || lv->display) {
    if (!logs.redirect_output || !logs.redirect_output(level ? level : "", 0, buf)) {
      write_all(STDOUT_FILENO, buf, len);
    }
    if (to_fifo) fifo_copy(buf, len);
  }
  if (lv && lv->fd >= 0) {
    if (stamped_file)
      write_stamped(lv->fd, lv->file_name, lv->max_size, " ", buf, len);
    else
      write_all(lv->fd, buf, len);
  }
}

} // namespace

void utils_unbuff() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

int log_addlevel(const char* level, int write_log, int display, int append, int max_log_size,
                 const char* fname) {
  utils_unbuff();
  if (!level || logs.levels_num >= LOG_MAX_LEVELS) return -1;
  log_level_t lv;
  memset(&lv, 0, sizeof lv);
  copy_text(lv.name, sizeof lv.name, level);
  copy_text(lv.file_name, sizeof lv.file_name, fname);
  lv.display = display;
  lv.fd = -1;
  lv.first = 1;
  lv.max_size = max_log_size;
  for (int i = 0; i < logs.levels_num; ++i) {
    if (lv.file_name[0] && strcmp(logs.levels[i].file_name, lv.file_name) == 0) {
      lv.first = 0;
      lv.fd = logs.levels[i].fd;
      break;
    }
  }
  if (lv.first && write_log && lv.file_name[0]) {
    lv.fd = open_log_file(lv.file_name, append);
    if (lv.fd < 0) return -1;
  }
  logs.levels[logs.levels_num++] = lv;
  return 0;
}

int log_seterror(int write_log, int display, int append, int max_log_size, const char* fname) {
  utils_unbuff();
  logs.error_display = display;
  logs.error_write_log = write_log;
  copy_text(logs.error_file.file_name, sizeof logs.error_file.file_name, fname);
  logs.error_file.max_size = max_log_size;
  if (logs.error_file.fd >= 0) {
    close(logs.error_file.fd);
    logs.error_file.fd = -1;
  }
  if (write_log && logs.error_file.file_name[0]) {
    int fd = open_log_file(logs.error_file.file_name, append);
    if (fd < 0) return -1;
    logs.error_file.fd = fd;
  }
  return 0;
}

int log_setlevel(const char* level, int display) {
  log_level_t* lv = level ? find_level(level) : nullptr;
  if (!lv) return -1;
  lv->display = display;
  return 0;
}

void log_redirect(log_redirect_t fn) { logs.redirect_output = fn; }

void log_vwrite(const char* level, const char* fmt, va_list ap) { level_output(level, 1, 1, fmt, ap); }

void log_write(const char* level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  level_output(level, 1, 1, fmt, ap);
  va_end(ap);
}

void log_append(const char* level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  level_output(level, 0, 0, fmt, ap);
  va_end(ap);
}

void log_error(const char* fmt, ...) {
  char buf[LOG_MSG_MAX];
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_into(buf, sizeof buf, fmt, ap);
  va_end(ap);
  __atomic_add_fetch(&logs.log_num_errors, 1, __ATOMIC_RELAXED);
  if (logs.error_display) {
    if (!logs.redirect_output || !logs.redirect_output("ERROR", 1, buf))
      write_all(STDERR_FILENO, buf, len);
    fifo_copy(buf, len);
  }
  if (logs.error_file.fd >= 0)
    write_stamped(logs.error_file.fd, logs.error_file.file_name, logs.error_file.max_size, ":",
                  buf, len);
}

int log_create_fifo(const char* path) {
  if (mkfifo(path, 0666) != 0 && errno != EEXIST) {
    fprintf(stderr, "Cannot open log fifo: %s\n", strerror(errno));
    return -1;
  }
  // Read-write so that opening never waits for a reader and writes fail
  // (instead of blocking) once the fifo is full.
  int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Cannot open log fifo: %s\n", strerror(errno));
    return -1;
  }
  if (logs.fifo_fd > 0) close(logs.fifo_fd);
  logs.fifo_fd = fd;
  return 0;
}

int log_reinit() {
  int rc = 0;
  for (int i = 0; i < logs.levels_num; ++i) {
    log_level_t& lv = logs.levels[i];
    if (!lv.first || lv.fd < 0) continue;
    int old = lv.fd;
    close(old);
    lv.fd = open(lv.file_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (lv.fd < 0) {
      log_error("Error opening logfile '%s': %s\n", lv.file_name, strerror(errno));
      rc = -1;
    }
    for (int j = i + 1; j < logs.levels_num; ++j)
      if (!logs.levels[j].first && logs.levels[j].fd == old) logs.levels[j].fd = lv.fd;
  }
  if (logs.error_file.fd >= 0) {
    close(logs.error_file.fd);
    logs.error_file.fd =
        open(logs.error_file.file_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logs.error_file.fd < 0) {
      log_error("Error opening logfile '%s': %s\n", logs.error_file.file_name, strerror(errno));
      rc = -1;
    }
  }
  return rc;
}

void log_close() {
  for (int i = 0; i < logs.levels_num; ++i) {
    log_level_t& lv = logs.levels[i];
    if (lv.first && lv.fd >= 0) close(lv.fd);
    lv.fd = -1;
  }
  logs.levels_num = 0;
  if (logs.error_file.fd >= 0) close(logs.error_file.fd);
  logs.error_file.fd = -1;
  if (logs.fifo_fd > 0) close(logs.fifo_fd);
  logs.fifo_fd = 0;
}

int log_num_errors() { return __atomic_load_n(&logs.log_num_errors, __ATOMIC_RELAXED); }

int log_error_fd() { return logs.error_file.fd; }
