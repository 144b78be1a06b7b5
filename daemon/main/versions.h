// The version record that clients read.
#pragma once

#define CORVID_VERSION "0.4.0"
#define CORVID_ARCH "arm"

struct versions_t {
  char overall[32];
  char file_system[32];
  char gui[32];
  char corvid[32];
  char gpp[32];
  char kernel[255];
};

extern versions_t versions;

void versions_init(versions_t* v);
int get_version(const char* path, char* dst);
void versions_set_gui_ver(versions_t* v, const char* text);
void versions_set_gpp_ver(versions_t* v, const char* text);
