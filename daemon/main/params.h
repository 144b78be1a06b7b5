// The parameter files: loading, saving and the factory defaults.
#pragma once

#include "etc/params_record.h"

#define PARAMS_SAVE_PUBLIC 1
#define PARAMS_SAVE_SECRET 2
#define PARAMS_SAVE_DEFAULT 4


// The four parameter files as resolved at start (roles: secret, public, hal,
// public default), for the link commands that save.
struct params_files_t {
  char secret[4096];
  char public_[4096];
  char hal[4096];
  char public_default[4096];
};
extern params_files_t params_files;

void params_init(params_t* p);
int params_load(params_t* p, const char* secret, const char* public_, const char* hal,
                const char* public_default);
int params_save(params_t* p, const char* secret, const char* public_, const char* hal,
                const char* public_default, int flags);
int params_save_defaults(params_t* p, const char* public_default, const char* public_,
                         const char* secret, const char* hal);
int params_load_defaults(params_t* p, const char* public_default, const char* public_,
                         const char* secret, const char* hal);
int params_process_public(public_t* pub, const char* path, int mode);
int params_process_secret(params_t* p, const char* path, int mode);
// The hal file overrides the built-in hal values it names; it is only ever
// read, and a missing file leaves them all.
int params_process_hal(hal_t* hal, const char* path, int mode);

// Number of keys written to a public file.
int params_public_key_count();
