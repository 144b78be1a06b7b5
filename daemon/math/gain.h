// One gain-stabilisation step: find the peaks, recognise the reference line
// and move it to its nominal channel through digital gain or high voltage.
#pragma once

#include "math/gain_params.h"

// type bits
#define GAIN_BY_HV 1           // type & 3: high voltage only, dead band 0.98..1.02
#define GAIN_BY_GAIN_WIDE 2    // type & 3: digital gain within [0.5, 2.0], else HV
#define GAIN_BY_GAIN_NARROW 3  // type & 3: digital gain within [0.95, 1.05], else HV
#define GAIN_REF_CESIUM 0x04   // reference from a Cs-137 check source
#define GAIN_REF_NATURAL 0x08  // reference from the natural background
#define GAIN_STORE_FWHM 0x10   // after a step without HV change store the measured resolution

// Results
#define GAIN_DONE 0        // no further iteration needed (the gain may have changed)
#define GAIN_MEASURE_AGAIN (-1) // high voltage changed: measure a new spectrum
#define GAIN_NO_PEAKS (-4)
#define GAIN_HV_IMPOSSIBLE (-5) // HV correction needed but hv or hv_exp unusable

// Returns one of the results above or the recogniser's code (-2, -3, -4);
// params is changed only with GAIN_DONE or GAIN_MEASURE_AGAIN. The outputs
// are set to 0 at entry and then to the recognised pair and pattern.
int gain_control_exec(gain_params_t* params, int type, const int* spectrum,
                      int nom_num_channels, int max_num_channels, float* selected_pp,
                      float* found_pp, int* pattern_found);

// The same for a spectrum accumulated over live_time_s seconds: the peak
// search's amplitude floor follows that time (0 = not known).
int gain_control_exec_lt(gain_params_t* params, int type, const int* spectrum,
                         int nom_num_channels, int max_num_channels, float live_time_s,
                         float* selected_pp, float* found_pp, int* pattern_found);
