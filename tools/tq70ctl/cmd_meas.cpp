// survey and alarm: switching the survey recording, confirming alarms and
// replaying the simulator's alarm files.
#include "ctl.h"

#include "link/r52_codes.h"
#include "rlk_comm/r52_client.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Every level of every kind and the horn.
constexpr uint32_t CONFIRM_ALL = 0x4000FFFF;

} // namespace

int cmd_survey(CtlLink& l, const ctl_options_t& o) {
  const std::string& what = o.args[1];
  if (what != "start" && what != "stop") return ctl_fail(EXIT_USAGE, "survey start or survey stop");
  // on is 1 for "start" and 0 for "stop".
  uint32_t on = what == "start";
  if (int rc = l.check(R52_record_survey(l.id(), on, 1), "survey")) return rc;
  printf(on ? "survey recording on: one record a minute\n"
            : "survey recording off: the seconds since the last record are stored\n");
  return EXIT_OK;
}

int cmd_alarm(CtlLink& l, const ctl_options_t& o) {
  const std::string& what = o.args[1];
  if (what == "confirm") {
    uint32_t mask = CONFIRM_ALL;
    if (o.args.size() > 2) {
      char* end = nullptr;
      // Base 0 accepts hex with 0x, octal with a leading 0, or decimal. An empty argument, any
      // trailing characters, or a value beyond 32 bits is rejected.
      unsigned long v = strtoul(o.args[2].c_str(), &end, 0);
      if (o.args[2].empty() || *end || v > 0xFFFFFFFFul) return ctl_fail(EXIT_USAGE, "MASK is a number (0x4000FFFF: all)");
      mask = (uint32_t)v;
    }
    if (int rc = l.check(R52_confirm_alarms(l.id(), mask, 1), "confirm")) return rc;
    // The status is read after the confirm, so the printed alarm word shows which bits are still
    // set.
    R52_status_data st;
    if (int rc = l.check(R52_get_status(l.id(), &st, 1), "status")) return rc;
    printf("alarms confirmed (0x%08x); alarm word now 0x%08x\n", mask, st.alarm);
    return EXIT_OK;
  }
  if (what == "simulate") {
    if (o.args.size() != 3 || (o.args[2] != "gamma" && o.args[2] != "neutron"))
      return ctl_fail(EXIT_USAGE, "alarm simulate gamma or alarm simulate neutron");
    uint32_t kind = o.args[2] == "gamma" ? R52_SIM_ALARM_GAMMA : R52_SIM_ALARM_NEUTRON;
    // The raw result is tested for RLK_ERROR_REPLY before check, so a refusal gets the
    // simulator-specific message instead of check's generic "refused". Any other failure still
    // goes through check.
    int rc = R52_simulate_alarm(l.id(), kind, 1);
    if (rc == RLK_ERROR_REPLY) return ctl_fail(EXIT_REFUSED, "simulate: no data simulator runs on the instrument");
    if (int e = l.check(rc, "simulate")) return e;
    printf("%s alarm file replayed once by the simulator\n", o.args[2].c_str());
    return EXIT_OK;
  }
  return ctl_fail(EXIT_USAGE, "alarm confirm [MASK] or alarm simulate gamma|neutron");
}
