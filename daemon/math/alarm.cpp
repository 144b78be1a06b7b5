// The alarms.
#include "math/alarm.h"

#include "etc/params.h"
#include "math/bg.h"
#include "math/dose.h"
#include "math/inhibit.h"

#include <cmath>
#include <ctime>

alarms_t alarms;

namespace {

// A count of consecutive seconds below 1 would make a level fire on every
// second without cause; it stands for 1.
int seconds_in_row(int count) { return count < 1 ? 1 : count; }

void raise(alarms_t* a, std::atomic<int>& kind, int bit) {
  kind = bit;
  a->horn_alarm = 1;
  if (a->hooks.event) a->hooks.event(alarm_status(a), a->hooks.arg);
}

// Counts consecutive seconds above each level and returns the highest
// level whose count is reached (>=: a level held back by a higher one or by
// the inhibition fires once free) and that is above the kind's raised level
// (raised: its level bits shifted down to 0x1..0x8), or -1.
int counted_levels(int raised, int* counter, const bool* above, int count, bool allowed) {
  for (int k = 0; k < ALARM_LEVELS; ++k) counter[k] = above[k] ? counter[k] + 1 : 0;
  if (!allowed) return -1;
  for (int k = ALARM_LEVELS - 1; k >= 0; --k) {
    if (counter[k] >= count && raised < (1 << k)) {
      counter[k] = 0;
      return k;
    }
  }
  return -1;
}

} // namespace

float alarm_threshold_to_gy(float threshold, int unit_code) {
  int base = unit_code < 3 ? DOSE_UNITS_GY : unit_code < 6 ? DOSE_UNITS_SV : DOSE_UNITS_R;
  return dose_conv_to_gy(threshold, base);
}

int alarm_gamma_threshold(float background, int multiplier) {
  double b = background > 0 ? background : 0;
  return (int)std::lround(b + multiplier * std::sqrt(b));
}

void alarm_init(alarms_t* a, const alarm_hooks_t* hooks) {
  a->gamma_alarm = a->neutron_alarm = a->dose_alarm = a->dose_rate_alarm = 0;
  a->horn_alarm = 0;
  for (int k = 0; k < ALARM_LEVELS; ++k) a->gamma_counter[k] = a->dose_rate_counter[k] = 0;
  a->dose_confirmed = 0;
  a->counter = a->save_alarm_mask = a->save_alarm_time = a->note_id = 0;
  filter_init(&a->neut_filter);
  a->hooks = hooks ? *hooks : alarm_hooks_t{};
}

int alarm_add_gamma(alarms_t* a, int total) {
  const public_t p = params_public();
  if (!p.gamma_alarm_status || !bg_gamma_is_complete(&bg)) return 0;
  float b = bg_gamma_get_avg(&bg);
  const int m[ALARM_LEVELS] = {p.gamma_alarm_threshold_l1, p.gamma_alarm_threshold_l2, p.gamma_alarm_threshold_l3,
                               p.gamma_alarm_threshold_l4};
  bool above[ALARM_LEVELS];
  for (int k = 0; k < ALARM_LEVELS; ++k) above[k] = total > alarm_gamma_threshold(b, m[k]);
  int k = counted_levels(a->gamma_alarm, a->gamma_counter, above, seconds_in_row(p.gamma_alarm_threshold_count),
                         alarm_inhibited(a) == 0);
  if (k >= 0) {
    // A source that lingers must not raise the background, and every
    // threshold with it: the floating update waits for the confirmation.
    bg_gamma_suspend(&bg, 1);
    raise(a, a->gamma_alarm, 1 << k);
  }
  return 0;
}

int alarm_add_neutron(alarms_t* a, int neutron) {
  const public_t p = params_public();
  if (!p.neutron_alarm_status) return 0;
  // One value a second, whatever the levels do with it.
  float avg = filter(&a->neut_filter, (float)neutron, p.neutron_alarm_filter_len);
  if (alarm_inhibited(a) > 1) return 0;
  const int t[ALARM_LEVELS] = {p.neutron_alarm_threshold_l1, p.neutron_alarm_threshold_l2,
                               p.neutron_alarm_threshold_l3, p.neutron_alarm_threshold_l4};
  for (int k = ALARM_LEVELS - 1; k >= 0; --k) {
    int bit = 1 << (4 + k);
    if (avg > (float)t[k] && a->neutron_alarm < bit) {
      raise(a, a->neutron_alarm, bit);
      break;
    }
  }
  return 0;
}

int alarm_add_dose_rate(alarms_t* a, float dose_rate_gy) {
  const public_t p = params_public();
  if (!p.dose_rate_alarm_status) return 0;
  const float t[ALARM_LEVELS] = {p.dose_rate_alarm_threshold_l1, p.dose_rate_alarm_threshold_l2,
                                 p.dose_rate_alarm_threshold_l3, p.dose_rate_alarm_threshold_l4};
  bool above[ALARM_LEVELS];
  for (int k = 0; k < ALARM_LEVELS; ++k) above[k] = dose_rate_gy > alarm_threshold_to_gy(t[k], p.dose_rate_alarm_unit);
  int k = counted_levels(a->dose_rate_alarm >> 8, a->dose_rate_counter, above,
                         seconds_in_row(p.dose_rate_alarm_threshold_count), alarm_inhibited(a) <= 1);
  if (k >= 0) raise(a, a->dose_rate_alarm, 1 << (8 + k));
  return 0;
}

int alarm_add_dose(alarms_t* a, float dose_gy) {
  const public_t p = params_public();
  if (!p.dose_alarm_status) return 0;
  const float t[ALARM_LEVELS] = {p.dose_alarm_threshold_l1, p.dose_alarm_threshold_l2, p.dose_alarm_threshold_l3,
                                 p.dose_alarm_threshold_l4};
  int highest = -1; // highest level the dose is above
  for (int k = ALARM_LEVELS - 1; k >= 0 && highest < 0; --k)
    if (dose_gy > alarm_threshold_to_gy(t[k], p.dose_alarm_unit)) highest = k;
  // Below every level again (the dose was cleared): a confirmation no
  // longer holds anything back.
  if (highest < 0) {
    a->dose_confirmed = 0;
    return 0;
  }
  if (alarm_inhibited(a) > 1) return 0;
  int bit = 1 << (12 + highest);
  if (a->dose_alarm < bit && a->dose_confirmed < bit) raise(a, a->dose_alarm, bit);
  return 0;
}

void alarm_check_save(alarms_t* a) { alarm_check_save_at(a, (int)time(nullptr)); }

void alarm_check_save_at(alarms_t* a, int now) {
  const public_t p = params_public();
  int m = alarm_status(a);
  int delay = p.alarm_delay;
  if (m != 0 && a->counter == 0) {
    a->counter = 1;
    a->save_alarm_mask = m;
    a->save_alarm_time = now;
    a->note_id = 0;
    alarm_record_req_t r = {now, m, 0, 0, p.alarm_length};
    if (a->hooks.record) a->hooks.record(&r, a->hooks.arg);
  }
  if (a->counter > 0 && a->counter < delay) {
    a->counter = a->counter + 1;
    a->save_alarm_mask = a->save_alarm_mask | m;
  }
  if (a->counter > 0 && a->counter == delay) {
    alarm_record_req_t r = {a->save_alarm_time, a->save_alarm_mask, a->note_id, 1, p.alarm_length};
    if (a->hooks.record) a->hooks.record(&r, a->hooks.arg);
    a->counter = a->counter + 1;
  }
  if (a->counter > delay && m == 0) {
    a->counter = 0;
    a->note_id = 0;
  }
}

int alarm_status(const alarms_t* a) {
  int m = a->gamma_alarm | a->neutron_alarm | a->dose_rate_alarm | a->dose_alarm;
  if (a->horn_alarm) m |= ALARM_HORN;
  return m;
}

void alarm_confirmation(alarms_t* a, int confirm_state) {
  if (confirm_state & ALARM_HORN) a->horn_alarm = 0;
  if (confirm_state & ALARM_GAMMA_MASK) {
    a->gamma_alarm = 0;
    bg_gamma_suspend(&bg, 0);
  }
  if (confirm_state & ALARM_NEUTRON_MASK) a->neutron_alarm = 0;
  if (confirm_state & ALARM_DOSE_RATE_MASK) a->dose_rate_alarm = 0;
  if (confirm_state & ALARM_DOSE_MASK) {
    int level = a->dose_alarm.exchange(0);
    if (level > a->dose_confirmed) a->dose_confirmed = level;
  }
}

// The inhibition is the measurement's one word, shared with whoever else
// sets it (a client, the Cs stabilisation).
void alarm_set_inhibited(alarms_t*, int inhibited) { inhibit.alarm.store(inhibited, std::memory_order_relaxed); }

int alarm_inhibited(const alarms_t*) { return inhibit.alarm.load(std::memory_order_relaxed); }

int alarm_add_note(alarms_t* a, int file_note_id) {
  if (file_note_id <= 0 || a->counter == 0) return -1;
  a->note_id = file_note_id;
  // The episode's row is found by its start time; an empty history keeps
  // the one stored.
  alarm_record_req_t r = {a->save_alarm_time, a->save_alarm_mask, file_note_id, 1, 0};
  if (a->hooks.record) a->hooks.record(&r, a->hooks.arg);
  return 0;
}
