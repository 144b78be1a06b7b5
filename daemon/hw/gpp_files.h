// The front end's configuration files: integer tables and the operating
// point that survives a restart.
#pragma once

#include "math/gain_params.h"

#define GPP_PARAMS_FILE "/opt/cfg/gpp/params"
#define GPP_COEFFS_FILE "/opt/cfg/gpp/flt_long.coe"
#define GPP_FLT_PARAMS_FILE "/opt/cfg/gpp/flt_params.dat"
#define GPP_LUT_FILE "/opt/cfg/gpp/lut.dat"
#define GPP_BITSTREAM_FILE "/opt/fw/data/gpp.bit"

void gain_params_default(gain_params_t* p);

// Reads integers, one per line (num_per_line 1) or the second of two per
// line (2), up to max_num_data; *num_data is max_num_data + 1 when the file
// holds more. 0, or -1 (logged) when the file cannot be opened, holds a
// token that is not an integer, or num_per_line is not 1 or 2.
int load_data(int* data, int* num_data, int max_num_data, int num_per_line, const char* fn);

// Reads hv_exp, hv, gain, fwhm_cs137 (one number per line) over *p: 0; -1
// when the file is missing; -2 (logged, *p unchanged) when it is malformed.
int gain_params_load(gain_params_t* p, const char* fn);
// Writes them so that a crash never leaves a half-written file: a temporary
// file beside it, flushed to disk, renamed over it. 0, or -1 (logged).
int gain_params_save(const gain_params_t* p, const char* fn);
