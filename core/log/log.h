// Named log levels, the error channel and the log fifo shared by the daemon
// and the GUI.
#pragma once

#include <cstdarg>
#include <cstddef>

#define LOG_MAX_LEVELS 25
#define LOG_MSG_MAX 8192 // one formatted message; longer ones are cut

// Takes over displayed output; a non-zero result means "already shown".
typedef int (*log_redirect_t)(const char* level, int is_error, const char* text);

int log_addlevel(const char* level, int write_log, int display, int append, int max_log_size,
                 const char* fname);
int log_seterror(int write_log, int display, int append, int max_log_size, const char* fname);
int log_setlevel(const char* level, int display);
void log_redirect(log_redirect_t fn);

void log_write(const char* level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_append(const char* level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_vwrite(const char* level, const char* fmt, va_list ap);

int log_create_fifo(const char* path);
int log_reinit();
void log_close();

int log_num_errors();
// Descriptor of the error file, or -1, so that detaching can keep it open.
int log_error_fd();
// Lines meant for standard output or error that were dropped because their
// reader did not keep up (see log.cpp).
unsigned long log_num_dropped();
// Waits (at most a second) until queued standard output and error are
// written.
void log_flush();

void utils_unbuff();
