// Plain text of the export formats.
#include "exp_text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>

void exp_nominal_calibration(size_t channels, double cal[3]) {
  cal[0] = 0.0;
  // With no channels the slope is 0 rather than a division by zero; otherwise the nominal range is
  // spread evenly, so 1024 channels give EXP_NOMINAL_RANGE_KEV / 1024 keV per channel and no
  // offset or quadratic term.
  cal[1] = channels ? EXP_NOMINAL_RANGE_KEV / (double)channels : 0.0;
  cal[2] = 0.0;
}

std::string exp_number_text(double v) {
  if (!std::isfinite(v)) return "nan";
  char text[400];
  int digits = 1;
  // Tries 1 to 17 significant digits and keeps the first that strtod reads back exactly. For 0.1,
  // "%.1g" already gives "0.1"; 17 digits are enough for any finite double.
  for (; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (strtod(text, nullptr) == v) break;
  }
  // Plain decimals for the sizes people read (1500, not 1.5e+03).
  const double a = std::fabs(v);
  if (strchr(text, 'e') && a >= 1e-4 && a < 1e15) {
    const int exponent = (int)std::floor(std::log10(a));
    // The digits found above are kept after the point: for 1500, "%.2g" gives "1.5e+03", so digits
    // 2 and exponent 3 give max(0, 2 - 1 - 3) = 0 decimals, "1500".
    snprintf(text, sizeof text, "%.*f", std::max(0, digits - 1 - exponent), v);
  }
  return text;
}

int exp_sim_write(const exp_spectrum_t& s, std::string* text, std::string* why) {
  if (s.counts.size() != EXP_SIM_CHANNELS) {
    *why = "the simulator's format holds " + std::to_string(EXP_SIM_CHANNELS) + " channels, not " +
           std::to_string(s.counts.size());
    return -1;
  }
  if (s.live_us < 0 || s.real_us < 0) {
    *why = "the simulator's format needs the live and real time, and they are unknown";
    return -1;
  }
  std::string out = std::to_string(s.live_us) + "\n" + std::to_string(s.real_us) + "\n";
  for (uint64_t c : s.counts) {
    // The simulator's format has no room above INT_MAX, so such a spectrum is refused whole.
    if (c > (uint64_t)INT_MAX) {
      *why = "a count above " + std::to_string(INT_MAX) + ", more than the simulator's format holds";
      return -1;
    }
    out += std::to_string(c);
    out += '\n';
  }
  *text = std::move(out);
  return 0;
}
