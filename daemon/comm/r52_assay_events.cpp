// The assay-results event.
#include "comm/r52_assay_events.h"

#include "comm/r52_events.h"
#include "link/r52_codes.h"
#include "math/sample.h"

#include <cstring>

void R52_fill_assay_results(const sample_t* s, float dose, float dr, R52_assay_results* out) {
  // Zeroing clears the unused result entries and any padding, so the wire record carries no
  // leftover stack bytes.
  memset(out, 0, sizeof *out);
  int count = s->component_count;
  // A negative count becomes 0, and the cap keeps the loop inside out->results and the value
  // within uint16_t.
  if (count < 0) count = 0;
  if (count > R52_MAX_ASSAY_RESULTS) count = R52_MAX_ASSAY_RESULTS;
  out->count = (uint16_t)count;
  R52_copy_text(out->method, sizeof out->method, s->method);
  out->q_of_fit = s->q_of_fit;
  out->gain_correction = s->gain_correction;
  out->dose = dose;
  out->dr = dr;
  for (int i = 0; i < count; ++i) {
    R52_assay_result& r = out->results[i];
    R52_copy_text(r.name, sizeof r.name, s->component_name[i + 1]);
    R52_copy_text(r.unit, sizeof r.unit, s->unit[i + 1]);
    // A component below its detection limit reports the detection-limit value instead of its
    // activity. below_det and part_above_limit are sent converted to float.
    r.value = s->below_det[i] ? s->det_limit_value[i + 1] : s->activity[i];
    r.corr = s->act_sd[i];
    r.det_limit = (float)s->below_det[i];
    r.alarm_limit = (float)s->part_above_limit[i];
  }
}

int R52_Send_Assay_Results_Event(const sample_t* s, float dose, float dr, comm_write_data_t writer, int arg) {
  R52_assay_results r;
  R52_fill_assay_results(s, dose, dr, &r);
  return R52_Send_Event(R52_EVT_ASSAY_RESULTS, &r, sizeof r, writer, arg);
}
