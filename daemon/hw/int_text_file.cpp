// Readers of the plain-number text files of the front end and the simulator.
#include "hw/int_text_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads one token; 1 with the value, 0 at end of file, -1 on a bad token.
int next_int(FILE* f, int* value, char* tok, size_t tok_len) {
  int c;
  do c = fgetc(f);
  while (c != EOF && isspace(c));
  if (c == EOF) return 0;
  size_t n = 0;
  while (c != EOF && !isspace(c)) {
    if (n + 1 < tok_len) tok[n++] = (char)c;
    else return -1; // far longer than any int
    c = fgetc(f);
  }
  tok[n] = 0;
  char* end;
  errno = 0;
  long v = strtol(tok, &end, 10);
  if (*end != 0 || end == tok || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  *value = (int)v;
  return 1;
}

} // namespace

int int_text_file_read(const char* path, int* values, int max, int* count, char* err, size_t err_len) {
  *count = 0;
  if (err_len) err[0] = 0;
  FILE* f = fopen(path, "rt");
  if (!f) return INT_TEXT_FILE_MISSING;
  char tok[32];
  int rc = INT_TEXT_FILE_OK;
  for (;;) {
    int v;
    int r = next_int(f, &v, tok, sizeof tok);
    if (r == 0) break;
    if (r < 0) {
      snprintf(err, err_len, "value %d is not an integer", *count + 1);
      rc = INT_TEXT_FILE_BAD;
      break;
    }
    if (*count == max) {
      *count = max + 1;
      break;
    }
    values[(*count)++] = v;
  }
  fclose(f);
  return rc;
}

int int_text_file_read_spectrum(const char* path, int* live_us, int* clock_us, int* counts, int nch,
                           char* err, size_t err_len) {
  // Two times, nch counts, and one more slot to notice a longer file.
  int* buf = (int*)malloc(sizeof(int) * (size_t)(nch + 3));
  if (!buf) return INT_TEXT_FILE_BAD;
  int n = 0;
  int rc = int_text_file_read(path, buf, nch + 2, &n, err, err_len);
  if (rc == INT_TEXT_FILE_OK && n != nch + 2) {
    snprintf(err, err_len, "%s than %d channels", n > nch + 2 ? "more" : "fewer", nch);
    rc = INT_TEXT_FILE_BAD;
  }
  for (int i = 2; rc == INT_TEXT_FILE_OK && i < nch + 2; ++i)
    if (buf[i] < 0) {
      snprintf(err, err_len, "channel %d is negative", i - 2);
      rc = INT_TEXT_FILE_BAD;
    }
  if (rc == INT_TEXT_FILE_OK && (buf[0] < 0 || buf[1] < 0)) {
    snprintf(err, err_len, "negative time");
    rc = INT_TEXT_FILE_BAD;
  }
  if (rc == INT_TEXT_FILE_OK) {
    *live_us = buf[0];
    *clock_us = buf[1];
    memcpy(counts, buf + 2, sizeof(int) * (size_t)nch);
  }
  free(buf);
  return rc;
}
