// The front end's configuration files.
#include "hw/gpp_files.h"

#include "etc/fsutil.h"
#include "log/log.h"
#include "hw/int_text_file.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void gain_params_default(gain_params_t* p) { *p = GAIN_PARAMS_DEFAULT; }

int load_data(int* data, int* num_data, int max_num_data, int num_per_line, const char* fn) {
  *num_data = 0;
  if (num_per_line != 1 && num_per_line != 2) return -1;
  int max_tokens = max_num_data * num_per_line;
  // The buffer holds one token more than max_tokens, so an overlong file shows up as n >
  // max_tokens and is reported as max_num_data + 1 entries.
  int* tokens = (int*)malloc(sizeof(int) * (size_t)(max_tokens + 1));
  if (!tokens) return -1;
  int n = 0;
  char err[96];
  int rc = int_text_file_read(fn, tokens, max_tokens, &n, err, sizeof err);
  if (rc == INT_TEXT_FILE_MISSING) {
    log_error("Could not open file '%s'!\n", fn);
  } else if (rc == INT_TEXT_FILE_BAD) {
    log_error("Bad data in file '%s': %s!\n", fn, err);
  } else if (n > max_tokens) {
    *num_data = max_num_data + 1;
  } else if (n % num_per_line != 0) {
    log_error("Bad data in file '%s': a line lacks its second value!\n", fn);
    rc = INT_TEXT_FILE_BAD;
  } else {
    *num_data = n / num_per_line;
    // Keeps the last token of each line: with num_per_line 2 and tokens 5 17 6 23, data gets 17
    // and 23.
    for (int i = 0; i < *num_data; ++i) data[i] = tokens[i * num_per_line + num_per_line - 1];
  }
  free(tokens);
  // An overfull file still returns 0, so callers must check *num_data against the count they need.
  return rc == INT_TEXT_FILE_OK ? 0 : -1;
}

int gain_params_load(gain_params_t* p, const char* fn) {
  FILE* f = fopen(fn, "rt");
  if (!f) return -1;
  float v[4];
  int n = 0;
  char line[128];
  // The first line that is not one finite float ends the loop with n below 4. Lines after the
  // fourth are never read.
  while (n < 4 && fgets(line, sizeof line, f)) {
    char* end;
    errno = 0;
    v[n] = strtof(line, &end);
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (end == line || *end != 0 || errno == ERANGE || !std::isfinite(v[n])) break;
    ++n;
  }
  fclose(f);
  if (n != 4) {
    log_error("GPPCOMM bad params file '%s', defaults kept!\n", fn);
    return -2;
  }
  p->hv_exp = v[0];
  p->hv = v[1];
  p->gain = v[2];
  p->fwhm_cs137 = v[3];
  return 0;
}

int gain_params_save(const gain_params_t* p, const char* fn) {
  char tmp[PATH_MAX];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", fn) >= (int)sizeof tmp) return -1;
  fs_make_parent_dirs(fn);
  FILE* f = fopen(tmp, "wt");
  bool ok = f != nullptr;
  if (ok) {
    ok = fprintf(f, "%f\n%f\n%f\n%f\n", (double)p->hv_exp, (double)p->hv, (double)p->gain, (double)p->fwhm_cs137) > 0;
    // Each step runs even after an earlier one failed, so the stream is always closed.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
  }
  // Rename swaps the whole file in one step. On failure the temporary is removed and fn keeps its
  // old contents.
  if (ok) ok = rename(tmp, fn) == 0;
  if (!ok) {
    log_error("GPPCOMM cannot save params '%s': %s!\n", fn, strerror(errno));
    unlink(tmp);
    return -1;
  }
  return 0;
}
