// JSON for scripts: the status record, one object a second of the live
// measurement, the parameters by their keys, and lists of record ids.
#include "ctl.h"
#include "ctl_json.h"
#include "param_keys.h"

#include "exp_json.h"
#include "exp_records.h"

#include <cstdlib>
#include <cstring>

// Builds the one-line JSON texts behind --json: the status record, one live measurement, every
// public parameter and a list of record ids. Each function fills a fresh ExpJson object with
// chained key and value calls, opening nested objects or arrays and closing them in the same
// order, and returns the text followed by a newline. The watch command writes one such line per
// measurement, so scripts can read the output line by line. Alarm texts, GPS fix tests and unit
// names come from the shared helpers, so the JSON and the readable output agree.
std::string ctl_status_json(const R52_status_data& s, const std::string& serial, const std::string& where) {
  ExpJson j;
  j.begin_object();
  j.key("instrument").value(serial).key("address").value(where);
  // Each of hours and minutes is written as two digits from its tens and units, so 7 hours and 5
  // minutes give "07:05".
  j.key("time").value(std::to_string(s.hours / 10) + std::to_string(s.hours % 10) + ":" +
                      std::to_string(s.minutes / 10) + std::to_string(s.minutes % 10));
  j.key("system_status").value((unsigned)s.system_status);
  j.key("system_status_text").value(ctl_system_status_text(s.system_status));
  j.key("front_end_ok").value(s.gpp_status != 0);
  j.key("alarm_mask").value((unsigned)s.alarm).key("alarm").value(exp_alarm_text(s.alarm));
  j.key("stabilised").value(s.stabilization_status != 0);
  j.key("background_acquired_percent").value((double)s.bg_acq_perc);
  j.key("background_cps").value((double)s.bg_avg_cps);
  j.key("survey_recording").value(s.record_survey != 0);
  j.key("battery").begin_object();
  // The record carries millivolts.
  j.key("voltage_V").value(s.bat_voltage / 1000.0).key("gauge_percent").value((double)s.bat_gauge);
  // Bit 0 of the charger word means it could be read, and bit 1 means it is charging. "charging"
  // needs both bits, so a word of 2 gives false and a word of 3 gives true, which matches the
  // readable status output.
  j.key("charger_readable").value((s.bat_charger_status & 1) != 0);
  j.key("charging").value((s.bat_charger_status & 3) == 3);
  j.end_object();
  j.key("usb_cable").value(s.usb_status != 0).key("bluetooth").value(s.bt_status != 0);
  j.key("wifi").begin_object();
  // Bit 0 of the Wi-Fi word means present and bit 2 means connected. The signal is written whether
  // or not a connection exists.
  j.key("present").value((s.wifi_status & 1) != 0).key("connected").value((s.wifi_status & 4) != 0);
  j.key("signal").value((unsigned)s.wifi_signal).end_object();
  j.key("gps").begin_object();
  j.key("power").value(s.gps_power_status != 0).key("satellites").value((unsigned)s.gps_satellites);
  // Only latitude and longitude are copied into a zeroed GPS record, so exp_gps_has_fix can judge
  // a fix from the status record's coordinates.
  R52_gps_data g{};
  g.latitude = s.gps_latitude;
  g.longitude = s.gps_longitude;
  j.key("fix").value(exp_gps_has_fix(g));
  // Without a fix the latitude, longitude and altitude keys are left out, so scripts must treat
  // them as optional.
  if (exp_gps_has_fix(g)) {
    j.key("latitude").value((double)s.gps_latitude).key("longitude").value((double)s.gps_longitude);
    j.key("altitude_m").value((double)s.gps_altitude);
  }
  j.end_object();
  j.key("light_sensor").begin_object();
  j.key("ok").value(s.lightsens_status != 0).key("intensity").value((unsigned)s.lightsens_int).end_object();
  j.key("database").begin_object();
  j.key("writing").value(s.db_status != 0).key("suspended").value(s.db_suspend != 0).end_object();
  j.key("dose_calibration_status").value((unsigned)s.dose_calib_status);
  j.end_object();
  return j.text() + "\n";
}

// The alarm word is passed in separately, not taken from t: it is whatever status or alarm event
// the caller saw last.
std::string ctl_watch_json(long long now, const R52_total_data& t, int units, uint32_t alarm) {
  ExpJson j;
  j.begin_object();
  j.key("time").value(now);
  j.key("dose_rate").value((double)t.dose_rate).key("dose_rate_unit").value(ctl_rate_unit(units));
  j.key("acc_dose").value((double)t.acc_dose);
  j.key("gamma_cps").value((unsigned)t.gamma_total).key("neutrons").value((unsigned)t.neut_ok);
  j.key("gm_counts").value((unsigned)t.gm_total);
  j.key("alarm_mask").value((unsigned)alarm).key("alarm").value(exp_alarm_text(alarm));
  j.end_object();
  return j.text() + "\n";
}

// The keys are written in param_keys order. Each value is typed by its wire kind: text values stay
// strings, float values are read from the record itself, and every other kind is parsed from
// param_get's text as a base-10 integer. For that last case, text that is not a number gives 0.
std::string ctl_params_json(const R52_params& p) {
  ExpJson j;
  j.begin_object();
  for (const param_field_t* f : param_keys()) {
    const std::string v = param_get(p, *f);
    j.key(f->key);
    if (f->wire == PARAM_WIRE_TEXT) {
      j.value(v);
    } else if (f->wire == PARAM_WIRE_F32) {
      // The float itself: the text form keeps six digits only.
      float x;
      // The float is copied from wire_offset bytes into the record, so neither its alignment nor
      // its type has to match a member.
      memcpy(&x, reinterpret_cast<const uint8_t*>(&p) + f->wire_offset, sizeof x);
      j.value((double)x);
    } else {
      j.value(strtoll(v.c_str(), nullptr, 10));
    }
  }
  j.end_object();
  return j.text() + "\n";
}

std::string ctl_ids_json(const std::string& kind, const std::vector<uint32_t>& ids) {
  ExpJson j;
  j.begin_object().key("kind").value(kind).key("ids").begin_array();
  // The ids are written in the order given, with no sorting or removal of duplicates.
  for (uint32_t id : ids) j.value((unsigned)id);
  j.end_array().end_object();
  return j.text() + "\n";
}
