// status and watch: the status record in readable form, and one line per
// second of the live measurement.
#include "ctl.h"
#include "ctl_json.h"

#include "link/r52_codes.h"
#include "rlk_comm/r52_client.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* yes(uint32_t v) { return v ? "yes" : "no"; }

// The alarm word: the highest level of each kind, or "none".
std::string alarm_text(uint32_t word) {
  // Kind k occupies bits 4k to 4k+3. The level is the position of the highest set bit plus one.
  // For example, word 0x52 gives gamma nibble 2 (L2) and neutron nibble 5 (32-29 = 3, L3), so the
  // text is "gamma L2, neutron L3".
  static const char* kinds[] = {"gamma", "neutron", "dose rate", "dose"};
  std::string out;
  for (int k = 0; k < 4; ++k) {
    uint32_t levels = (word >> (4 * k)) & 0xF;
    // Skipping empty nibbles also keeps __builtin_clz away from 0, where its result is undefined.
    if (!levels) continue;
    int level = 32 - __builtin_clz(levels);
    if (!out.empty()) out += ", ";
    out += std::string(kinds[k]) + " L" + std::to_string(level);
  }
  // Bit 30 is shown as "horn", after any kind levels.
  if (word & (1u << 30)) out += out.empty() ? "horn" : ", horn";
  return out.empty() ? "none" : out;
}

// The self-test bits of the system-status word, as the daemon sets them.
const struct {
  uint32_t bit;
  const char* says;
} kSystemStatusBits[] = {
    {SYS_GPP_FAULT, "front end not OK"},
    {SYS_CHARGER_FAULT, "battery charger not readable"},
    {SYS_GPS_FAULT, "GPS receiver not alive"},
    {SYS_LIGHTSENS_FAULT, "light sensor not OK"},
    {SYS_MOTIONSENS_FAULT, "motion sensor never OK"},
    {SYS_LEDS_FAULT, "LED driver not OK"},
    {SYS_NO_WIFI, "no Wi-Fi state"},
    {SYS_NO_BT, "no Bluetooth adapter"},
    {SYS_NO_CFG, "/opt/cfg not mounted"},
    {SYS_NO_AUX, "/opt/aux not mounted (no firmware commands)"},
    {SYS_NO_DATA, "/opt/data not mounted (no records stored)"},
};

} // namespace

// The word is shown as hex padded to at least three digits. Bits found in the table are named in
// table order, and each remaining set bit is then listed as "unknown bit 0x..." in ascending
// order. A word of 0 gives the "no fault reported" text.
std::string ctl_system_status_text(uint32_t word) {
  char hex[16];
  snprintf(hex, sizeof hex, "0x%03x", word);
  if (word == 0) return std::string(hex) + " (no fault reported)";
  std::string out;
  uint32_t named = 0;
  for (const auto& b : kSystemStatusBits) {
    if (!(word & b.bit)) continue;
    named |= b.bit;
    out += out.empty() ? "" : ", ";
    out += b.says;
  }
  // The shift takes bit past bit 31 to 0, which ends the loop after 32 steps.
  for (uint32_t bit = 1; bit; bit <<= 1) {
    if (!(word & bit) || (named & bit)) continue;
    char unknown[32];
    snprintf(unknown, sizeof unknown, "unknown bit 0x%x", bit);
    out += out.empty() ? "" : ", ";
    out += unknown;
  }
  return std::string(hex) + ": " + out;
}

// Code 1 gives nSv/h and code 2 gives µR/h, written as UTF-8 bytes. Every other code, including 0,
// gives nGy/h.
const char* ctl_rate_unit(int units) {
  switch (units) {
  case 1: return "nSv/h";
  case 2: return "\xC2\xB5R/h";
  default: return "nGy/h";
  }
}

int cmd_status(CtlLink& l, const ctl_options_t& o) {
  R52_status_data s;
  if (int rc = l.check(R52_get_status(l.id(), &s, 1), "status")) return rc;
  // The serial buffer starts empty and the call's result is not checked, so status is still
  // printed if the serial cannot be read.
  char serial[9] = "";
  R52_get_serial_number(l.id(), serial, 1);
  if (o.json) {
    fputs(ctl_status_json(s, serial, l.where()).c_str(), stdout);
    return EXIT_OK;
  }
  printf("instrument        %s at %s\n", serial, l.where().c_str());
  printf("time              %02u:%02u (UTC)\n", s.hours, s.minutes);
  printf("system status     %s\n", ctl_system_status_text(s.system_status).c_str());
  printf("front end         %s\n", s.gpp_status ? "OK" : "not OK");
  printf("alarm             %s\n", alarm_text(s.alarm).c_str());
  printf("stabilised        %s\n", yes(s.stabilization_status));
  printf("background        %.0f %% acquired, %.1f cps\n", s.bg_acq_perc, s.bg_avg_cps);
  printf("survey recording  %s\n", yes(s.record_survey));
  printf("battery           %.2f V, %.0f %%, charger %s\n", s.bat_voltage / 1000.0f, s.bat_gauge,
         s.bat_charger_status & 1 ? (s.bat_charger_status & 2 ? "charging" : "idle") : "not readable");
  printf("USB cable         %s\n", yes(s.usb_status));
  printf("Bluetooth         %s\n", yes(s.bt_status));
  printf("Wi-Fi             %s%s, signal %u\n", s.wifi_status & 1 ? "present" : "absent",
         s.wifi_status & 4 ? ", connected" : "", s.wifi_signal);
  printf("GPS               power %s, %u satellites, %.5f %.5f, %.0f m\n", s.gps_power_status ? "on" : "off",
         s.gps_satellites, s.gps_latitude, s.gps_longitude, s.gps_altitude);
  printf("light sensor      %s, %u\n", s.lightsens_status ? "OK" : "not OK", s.lightsens_int);
  printf("database writer   %s%s\n", s.db_status ? "writing" : "idle", s.db_suspend ? ", suspended" : "");
  // Bit 0 is tested before bit 2, so a word with both set reads "none recorded". Any word with
  // neither bit set reads "valid or not checked".
  printf("dose calibration  %s\n", s.dose_calib_status & 1 ? "none recorded"
                                   : s.dose_calib_status & 4 ? "expired"
                                                             : "valid or not checked");
  return EXIT_OK;
}

// The parameters are read first only to learn the dose-rate unit. The event hooks are installed
// before the event filter is switched on, so events sent right after are already queued.
int cmd_watch(CtlLink& l, const ctl_options_t& o) {
  R52_params p;
  if (int rc = l.check(R52_get_params(l.id(), &p, 1), "params")) return rc;
  l.collect({R52_EVT_TOTAL, R52_EVT_STATUS, R52_EVT_ALARM});
  if (int rc = l.check(R52_set_event_filter(l.id(), 1, 1), "event filter")) return rc;
  // alarm starts at 0 ("none") and is updated by status and alarm events. Each total event prints
  // one line using the latest alarm word.
  uint32_t alarm = 0;
  int lines = 0;
  ctl_event_t e;
  // A count of 0 means no limit: the loop runs until interrupted or until an error occurs.
  while (!ctl_interrupted && (o.count == 0 || lines < o.count)) {
    // A false return is told apart in order: an interruption ends the loop normally, then a lost
    // link, and otherwise 5 s passed with no event.
    if (!l.next_event(&e, 5000, &ctl_interrupted)) {
      if (ctl_interrupted) break;
      if (l.lost()) return ctl_fail(EXIT_LINK_LOST, "link to " + l.where() + " lost");
      return ctl_fail(EXIT_TIMEOUT, "no measurement from " + l.where() + " for 5 s");
    }
    // Payloads shorter than the record are ignored. Copying into a local avoids any assumption
    // about the payload buffer's alignment.
    if (e.code == R52_EVT_STATUS && e.payload.size() >= sizeof(R52_status_data)) {
      R52_status_data s;
      memcpy(&s, e.payload.data(), sizeof s);
      alarm = s.alarm;
    } else if (e.code == R52_EVT_ALARM && e.payload.size() >= 4) {
      memcpy(&alarm, e.payload.data(), 4);
    } else if (e.code == R52_EVT_TOTAL && e.payload.size() >= sizeof(R52_total_data)) {
      R52_total_data t;
      memcpy(&t, e.payload.data(), sizeof t);
      // The time is the host's clock when the event is handled, not the instrument's. The text
      // form shows it as UTC.
      time_t now = time(nullptr);
      if (o.json) {
        fputs(ctl_watch_json((long long)now, t, p.dose_units, alarm).c_str(), stdout);
        fflush(stdout);
        ++lines;
        // continue skips the text output. Lines are counted in both forms, so --count limits
        // either one.
        continue;
      }
      tm u;
      gmtime_r(&now, &u);
      char when[32];
      strftime(when, sizeof when, "%H:%M:%S", &u);
      printf("%s  dose rate %10.2f %s  gamma %6u cps  neutrons %3u  GM %4u  alarm %s\n", when, t.dose_rate,
             ctl_rate_unit(p.dose_units), t.gamma_total, t.neut_ok, t.gm_total, alarm_text(alarm).c_str());
      fflush(stdout);
      ++lines;
    }
  }
  // The event filter is switched off when the loop ends normally, and the result of that call is
  // ignored.
  R52_set_event_filter(l.id(), 0, 1);
  return EXIT_OK;
}
