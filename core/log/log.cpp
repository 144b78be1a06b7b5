// Named log levels, the error channel and the log fifo.
//
// Every thread logs. Each call formats into its own stack buffer, escapes
// what is not printable text (messages carry bytes that clients sent), and
// writes each file destination with a single write(), so a fifo record
// (text + NUL) never interleaves with another. The level table is filled at
// start-up, before the threads exist; afterwards it is only read.
//
// Standard output and standard error, when they lead to a pipe, a socket or
// a terminal, are written by a console writer thread of their own: whoever
// reads them may stall or go away, and that must never stop a thread that
// logs (the acquisition thread among them). A line that does not fit into
// the writer's queue is dropped and counted; the count is written to the
// output once it flows again, and to the error file.
#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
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


bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false; // logging never stops the caller
    data += n;
    len -= (size_t)n;
  }
  return true;
}

// ---- escaping ---------------------------------------------------------

// Length of the valid UTF-8 sequence of a printable character at p (at most
// left bytes), or 0: overlong forms, surrogates, values past U+10FFFF and
// the C1 controls U+0080..U+009F do not count.
size_t utf8_printable(const unsigned char* p, size_t left) {
  unsigned c = p[0];
  size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) return 0;
  return n;
}

// Copies a formatted message into out (size bytes, NUL-terminated) so that
// it shows as one line of text whatever bytes it carries: control bytes,
// DEL, stray or invalid UTF-8 bytes become \xHH (\n, \r for line breaks),
// a backslash becomes \\, and only the message's own trailing newline stays.
// Too long a result is cut, keeping that newline. Returns the length.
size_t escape_line(const char* in, size_t len, char* out, size_t size) {
  bool newline = len > 0 && in[len - 1] == '\n';
  if (newline) --len;
  size_t room = size - 1 - (newline ? 1 : 0), n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < len;) {
    unsigned c = p[i];
    char esc[4];
    size_t k = 0;
    const char* src = esc;
    if (c == '\\') {
      esc[0] = esc[1] = '\\';
      k = 2;
    } else if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      src = in + i;
      k = 1;
    } else if (c >= 0x80 && (k = utf8_printable(p + i, len - i)) > 0) {
      src = in + i;
    } else if (c == '\n' || c == '\r') {
      esc[0] = '\\';
      esc[1] = c == '\n' ? 'n' : 'r';
      k = 2;
    } else {
      esc[0] = '\\';
      esc[1] = 'x';
      esc[2] = hex[c >> 4];
      esc[3] = hex[c & 15];
      k = 4;
    }
    if (n + k > room) break;
    memcpy(out + n, src, k);
    n += k;
    i += src == esc ? 1 : k;
  }
  if (newline) out[n++] = '\n';
  out[n] = 0;
  return n;
}

// Formats, escapes and returns the length held in buf (cut at the buffer).
size_t format_into(char* buf, size_t size, const char* fmt, va_list ap) {
  char raw[LOG_MSG_MAX];
  int n = vsnprintf(raw, sizeof raw, fmt, ap);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  size_t len = (size_t)n < sizeof raw ? (size_t)n : sizeof raw - 1;
  // A message cut short still ends its line when it was meant to.
  size_t fmt_len = strlen(fmt);
  if ((size_t)n >= sizeof raw && fmt_len > 0 && fmt[fmt_len - 1] == '\n') raw[len - 1] = '\n';
  // The common case, plain text, is taken as it is.
  bool plain = true;
  for (size_t i = 0; plain && i < len; ++i) {
    unsigned char c = (unsigned char)raw[i];
    plain = ((c >= 0x20 && c < 0x7F) || c == '\t' || (c == '\n' && i + 1 == len)) && c != '\\';
  }
  if (plain && len < size) {
    memcpy(buf, raw, len + 1);
    return len;
  }
  return escape_line(raw, len, buf, size);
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

// ---- the console writer ------------------------------------------------

// Room for a few seconds of start-up chatter; a reader that falls further
// behind loses lines rather than stopping the daemon.
constexpr size_t CONSOLE_QUEUE_BYTES = 256 * 1024;
constexpr size_t CONSOLE_HDR = 1 + sizeof(uint32_t); // descriptor, length
// How long the end of the process waits for queued lines to go out.
constexpr int CONSOLE_FLUSH_MS = 1000;

struct console_t {
  std::mutex lock;
  std::condition_variable wake; // the writer: lines queued
  std::condition_variable idle; // flushers: queue empty, nothing being written
  char ring[CONSOLE_QUEUE_BYTES];
  size_t head, used;
  unsigned long records; // lines in the queue
  pid_t writer_pid; // the process whose writer thread runs; 0: none
  int writing;      // the writer holds a line taken from the queue
  int gave_up;      // a flush timed out and nothing went out since
  std::atomic<unsigned long> dropped;
  unsigned long unreported; // dropped lines not yet written about
};

// Created once and never freed: the writer thread may still run while the
// process's static objects are destroyed.
std::atomic<console_t*> console{nullptr};
std::once_flag console_once;

void note_drops(int fd, unsigned long n);

void ring_put(console_t* c, const void* data, size_t len) {
  const char* d = static_cast<const char*>(data);
  size_t tail = (c->head + c->used) % CONSOLE_QUEUE_BYTES;
  size_t first = len < CONSOLE_QUEUE_BYTES - tail ? len : CONSOLE_QUEUE_BYTES - tail;
  memcpy(c->ring + tail, d, first);
  memcpy(c->ring, d + first, len - first);
  c->used += len;
}

void ring_get(console_t* c, void* data, size_t len) {
  char* d = static_cast<char*>(data);
  size_t first = len < CONSOLE_QUEUE_BYTES - c->head ? len : CONSOLE_QUEUE_BYTES - c->head;
  memcpy(d, c->ring + c->head, first);
  memcpy(d + first, c->ring, len - first);
  c->head = (c->head + len) % CONSOLE_QUEUE_BYTES;
  c->used -= len;
}

void* console_writer(void*) {
  console_t* c = console.load();
  static char line[LOG_MSG_MAX]; // one writer per process
  std::unique_lock<std::mutex> lk(c->lock);
  for (;;) {
    while (c->used == 0) {
      c->idle.notify_all();
      c->wake.wait(lk);
    }
    uint8_t fd;
    uint32_t len;
    ring_get(c, &fd, 1);
    ring_get(c, &len, sizeof len);
    ring_get(c, line, len);
    c->records--;
    c->writing = 1;
    unsigned long dropped = 0;
    lk.unlock();
    if (write_all(fd, line, len)) {
      lk.lock();
      c->gave_up = 0;
      dropped = c->unreported;
      c->unreported = 0;
      lk.unlock();
      if (dropped) note_drops(fd, dropped);
    }
    lk.lock();
    c->writing = 0;
  }
  return nullptr;
}

void console_flush(int timeout_ms) {
  console_t* c = console.load();
  if (!c) return;
  std::unique_lock<std::mutex> lk(c->lock);
  // A reader that did not move during one flush is not waited for again.
  if (c->writer_pid != getpid() || c->gave_up) return;
  if (!c->idle.wait_for(lk, std::chrono::milliseconds(timeout_ms), [c] { return c->used == 0 && !c->writing; }))
    c->gave_up = 1;
}

void console_at_exit() { console_flush(CONSOLE_FLUSH_MS); }

void console_create() {
  console_t* c = new console_t();
  c->head = c->used = 0;
  c->records = 0;
  c->writer_pid = 0;
  c->writing = 0;
  c->gave_up = 0;
  c->unreported = 0;
  console = c;
  // A fork (detaching) must not copy a lock that another thread holds; the
  // child starts its own writer when it first writes.
  pthread_atfork([] { console.load()->lock.lock(); }, [] { console.load()->lock.unlock(); },
                 [] {
                   console.load()->writing = 0;
                   console.load()->lock.unlock();
                 });
  atexit(console_at_exit);
}

// With the lock held: a writer thread runs in this process; false when none
// can be started.
bool console_writer_running(console_t* c) {
  pid_t me = getpid();
  if (c->writer_pid == me) return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // The writer must not take signals meant for the process's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  int rc = pthread_create(&t, &attr, console_writer, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  c->writer_pid = me;
  return true;
}

// Output that can be held up by its reader goes through the writer thread;
// files and the like are written at once.
bool may_block(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

void console_write(int fd, const char* text, size_t len) {
  if (len == 0) return;
  if (!may_block(fd)) {
    write_all(fd, text, len);
    return;
  }
  std::call_once(console_once, console_create);
  console_t* c = console.load();
  std::lock_guard<std::mutex> lk(c->lock);
  if (CONSOLE_HDR + len > CONSOLE_QUEUE_BYTES - c->used || !console_writer_running(c)) {
    c->dropped++;
    c->unreported++;
    return;
  }
  uint8_t f = (uint8_t)fd;
  uint32_t n = (uint32_t)len;
  ring_put(c, &f, 1);
  ring_put(c, &n, sizeof n);
  ring_put(c, text, len);
  c->records++;
  c->wake.notify_one();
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
      console_write(STDOUT_FILENO, buf, len);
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

void note_drops(int fd, unsigned long n) {
  char text[160];
  int len = snprintf(text, sizeof text, "log: %lu lines of standard output and error dropped: nobody read them in time\n", n);
  if (len <= 0) return;
  if (fd >= 0) write_all(fd, text, (size_t)len);
  if (logs.error_file.fd >= 0)
    write_stamped(logs.error_file.fd, logs.error_file.file_name, logs.error_file.max_size, ":", text, (size_t)len);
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
      console_write(STDERR_FILENO, buf, len);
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
  console_flush(CONSOLE_FLUSH_MS);
  if (console_t* c = console.load()) {
    unsigned long n;
    {
      // What the writer still holds after the flush will not go out either.
      std::lock_guard<std::mutex> lk(c->lock);
      n = c->unreported + (c->gave_up ? c->records + c->writing : 0);
      c->unreported = 0;
    }
    if (n) note_drops(-1, n); // the output is stuck: the error file keeps the count
  }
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

unsigned long log_num_dropped() {
  console_t* c = console.load();
  return c ? c->dropped.load() : 0;
}

void log_flush() { console_flush(CONSOLE_FLUSH_MS); }
