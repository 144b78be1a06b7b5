// JSON texts of tq70ctl's --json, one line each.
#pragma once

#include "link/r52_wire.h"

#include <string>
#include <vector>

std::string ctl_status_json(const R52_status_data& s, const std::string& serial, const std::string& where);
// now: seconds since 1970; units: the dose-rate unit code.
std::string ctl_watch_json(long long now, const R52_total_data& t, int units, uint32_t alarm);
std::string ctl_params_json(const R52_params& p);
std::string ctl_ids_json(const std::string& kind, const std::vector<uint32_t>& ids);
