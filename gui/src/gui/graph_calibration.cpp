#include "gui/graph_types.h"

#include <cmath>

// Solves a + b x + c x^2 = y for the root a calibration means: the first
// root, or the other one when the first is negative; never negative. A
// calibration without a solution (no slope, or no real root) gives 0.
static float solve_calibration(float y, float a, float b, float c) {
  float x;
  if (c != 0) {
    const float disc = b * b - 4 * c * (a - y);
    if (!(disc >= 0)) return 0;
    x = (-b + std::sqrt(disc)) / (2 * c);
    if (x < 0) x = (-b - std::sqrt(disc)) / (2 * c);
  } else {
    if (b == 0) return 0;
    x = (y - a) / b;
  }
  return std::isfinite(x) && x > 0 ? x : 0;
}

float graph_ch2ene(float ch, float a, float b, float c, int calc) {
  if (calc == 0) return a + b * ch + c * ch * ch;
  return solve_calibration(ch, a, b, c);
}

float graph_ene2ch(float energy, float a, float b, float c, int calc) {
  if (calc == 0) return solve_calibration(energy, a, b, c);
  return a + b * energy + c * energy * energy;
}

bool graph_calibration_usable(float a, float b, float c, int calc, int channels) {
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || channels < 1) return false;
  constexpr int kSamples = 16;
  float previous = 0;
  for (int i = 0; i <= kSamples; ++i) {
    const float e = graph_ch2ene((float)channels * i / kSamples, a, b, c, calc);
    if (!std::isfinite(e) || std::fabs(e) > GRAPH_MAX_ABS_ENERGY) return false;
    if (i > 0 && e < previous) return false;
    previous = e;
  }
  return previous > graph_ch2ene(0, a, b, c, calc);
}
