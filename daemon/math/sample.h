// The assay sample: the measured spectrum going into the activity
// calculation and the results coming out of it.
#pragma once

#include <cstdint>

#define SAMPLE_MAX_COMPONENTS 6
#define SAMPLE_CHANNELS 1024

typedef struct {
  float weight;     // sample mass
  float summ_limit; // limit of the summary activity
  int64_t live_time;  // milliseconds
  int64_t clock_time; // milliseconds
  int spec[SAMPLE_CHANNELS];
  float activity[SAMPLE_MAX_COMPONENTS];
  float act_sd[SAMPLE_MAX_COMPONENTS]; // standard deviation of activity
  float q_of_fit;
  float summ_act;
  float summ_norm_act;
  int part_above_limit[SAMPLE_MAX_COMPONENTS];
  int below_det[SAMPLE_MAX_COMPONENTS];
  int above_limit; // LSQ_ABOVE_* bits
  int unknown_nuclide;
  float gain_correction;
  // Names, units and detection limits are kept by calibration rank 0..6
  // (rank 0 is the background row), so they hold one entry more than the
  // per-component results.
  char component_name[SAMPLE_MAX_COMPONENTS + 1][8];
  char unit[SAMPLE_MAX_COMPONENTS + 1][8];
  int active_method;
  int component_count;
  char method[16];
  float det_limit_value[SAMPLE_MAX_COMPONENTS + 1];
} sample_t;
