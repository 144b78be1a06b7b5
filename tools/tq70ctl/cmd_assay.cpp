// tq70ctl assay: runs an assay with the active calibration method for the
// method's measuring time and prints each evaluation's results.
#include "ctl.h"

#include "link/r52_codes.h"
#include "rlk_comm/r52_client.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Device fields are fixed-width and may lack a terminator; the copy stops at the first NUL or at
// size bytes.
std::string text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void print_results(const R52_assay_results& r, int sec, int tot) {
  printf("%d s of %d: method %s, quality of fit %.3f, gain correction %.4f, dose rate %.2f nGy/h\n", sec, tot,
         r.method[0] ? text(r.method, sizeof r.method).c_str() : "(none)", r.q_of_fit, r.gain_correction, r.dr);
  // The count comes from the instrument; clamping it keeps the loop inside the results array
  // however large it is.
  int count = r.count > R52_MAX_ASSAY_RESULTS ? R52_MAX_ASSAY_RESULTS : r.count;
  for (int i = 0; i < count; ++i) {
    const R52_assay_result& c = r.results[i];
    // The detection-limit flag takes precedence over the alarm flag; a value below the limit is
    // printed with "<" and without its uncertainty.
    const char* mark = c.det_limit != 0 ? "  below detection limit" : c.alarm_limit != 0 ? "  ABOVE ALARM LIMIT" : "";
    if (c.det_limit != 0)
      printf("  %-8s < %10.2f %-8s%s\n", text(c.name, sizeof c.name).c_str(), c.value,
             text(c.unit, sizeof c.unit).c_str(), mark);
    else
      printf("  %-8s %12.2f +- %-8.2f %-8s%s\n", text(c.name, sizeof c.name).c_str(), c.value, c.corr,
             text(c.unit, sizeof c.unit).c_str(), mark);
  }
  fflush(stdout);
}

} // namespace

int cmd_assay(CtlLink& l, const ctl_options_t&) {
  l.collect({R52_EVT_ASSAY_RESULTS, R52_EVT_SPECTRUM});
  if (int rc = l.check(R52_set_event_filter(l.id(), 1, 1), "event filter")) return rc;
  // A failed start turns the event filter off again before returning, undoing the step above.
  if (int rc = l.check(R52_start_assay_acc_spectrum(l.id(), 1), "assay start")) {
    R52_set_event_filter(l.id(), 0, 1);
    return rc;
  }
  printf("assay started\n");
  fflush(stdout);
  // The results of an evaluation come just before that second's assay
  // spectrum, which tells the second.
  auto results = std::make_unique<R52_assay_results>();
  bool waiting = false, done = false;
  // Bytes up to the channel array; a shorter spectrum event cannot hold the type and channel count
  // read below and is skipped.
  const size_t head = offsetof(R52_spectrum_event, spectrum) + offsetof(R52_spectrum_data, spectrum);
  ctl_event_t e;
  while (!done) {
    if (!l.next_event(&e, 5000, &ctl_interrupted)) {
      if (ctl_interrupted) {
        R52_stop_assay_acc_spectrum(l.id(), 1);
        R52_set_event_filter(l.id(), 0, 1);
        return ctl_fail(EXIT_USAGE, "interrupted; assay stopped");
      }
      if (l.lost()) return ctl_fail(EXIT_LINK_LOST, "link to " + l.where() + " lost");
      return ctl_fail(EXIT_TIMEOUT, "no assay progress from " + l.where() + " for 5 s");
    }
    // Results are kept and marked pending; they are printed only when the next assay spectrum
    // supplies the second and the total.
    if (e.code == R52_EVT_ASSAY_RESULTS && e.payload.size() >= sizeof(R52_assay_results)) {
      memcpy(results.get(), e.payload.data(), sizeof *results);
      waiting = true;
      continue;
    }
    if (e.code != R52_EVT_SPECTRUM || e.payload.size() < head) continue;
    auto ev = std::make_unique<R52_spectrum_event>();
    // make_unique value-initializes the event, so a payload shorter than the struct leaves the
    // remaining fields zero rather than indeterminate.
    memcpy(ev.get(), e.payload.data(), std::min(sizeof *ev, e.payload.size()));
    if (ev->type != R52_SPECT_ASSAY || ev->spectrum.nch != R52_SPECTRUM_CHANNELS) continue;
    int sec = (int)ev->spectrum.act_sample, tot = (int)ev->spectrum.total_sample;
    if (waiting) print_results(*results, sec, tot);
    waiting = false;
    // Example: act_sample 60 of total_sample 60 ends the loop; with a total of 0 the loop keeps
    // waiting.
    done = tot > 0 && sec >= tot;
  }
  R52_set_event_filter(l.id(), 0, 1);
  printf("assay complete\n");
  return EXIT_OK;
}
