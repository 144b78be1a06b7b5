// The version record that clients read.
#pragma once

#include "link/r52_wire.h"

#define CORVID_VERSION "0.4.0"
#define CORVID_ARCH "arm"

// Kept in the form clients read it in, so the reply is a copy.
typedef R52_versions versions_t;

extern versions_t versions;

void versions_init(versions_t* v);
int get_version(const char* path, char* dst);
void versions_set_gui_ver(versions_t* v, const char* text);
void versions_set_gpp_ver(versions_t* v, const char* text);
