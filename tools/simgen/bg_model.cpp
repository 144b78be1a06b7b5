// A model of the natural gamma background seen by a 3x3" NaI(Tl) detector.
#include "bg_model.h"

#include <cmath>
#include <vector>

// Interaction rates of a typical site at about 80 nGy/h.
const bg_line_t bg_model_lines[] = {
    {"Ra-226", 186.2, 2.0},  {"Pb-212", 238.6, 18.0}, {"Pb-214", 241.9, 4.5},  {"Pb-214", 295.2, 11.0},
    {"Ac-228", 338.3, 4.5},  {"Pb-214", 351.9, 20.0}, {"Tl-208", 510.8, 4.0},  {"Tl-208", 583.2, 14.0},
    {"Bi-214", 609.3, 25.0}, {"Bi-214", 768.4, 2.5},  {"Tl-208", 860.6, 2.0},  {"Ac-228", 911.2, 10.0},
    {"Bi-214", 934.1, 1.5},  {"Ac-228", 969.0, 6.0},  {"Bi-214", 1120.3, 8.0}, {"Bi-214", 1238.1, 3.0},
    {"K-40", 1460.8, 40.0},  {"Bi-214", 1764.5, 7.0}, {"Bi-214", 2204.2, 2.5}, {"Tl-208", 2614.5, 9.0},
};
const int bg_model_line_count = sizeof bg_model_lines / sizeof bg_model_lines[0];

namespace {

constexpr double ME_KEV = 511.0;
constexpr double BIN_KEV = 1.0;     // energy-deposit histogram step
constexpr double MAX_KEV = 3200.0;  // above the highest line
constexpr double LLD_KEV = 30.0;    // discriminator
constexpr double SCATTER_CPS = 160.0; // surroundings' scattered radiation
constexpr double SCATTER_KEV = 110.0; // its fall-off
constexpr double COSMIC_CPS = 4.0;    // muons and their showers, up to high energies
constexpr double COSMIC_KEV = 1500.0;

// Share of interacting photons absorbed whole.
double photofraction(double kev) { return 1.0 / (1.0 + std::pow(kev / 650.0, 1.2)); }

// Klein-Nishina energy transfer distribution, unnormalised, at t = T/E.
double klein_nishina(double alpha, double t) {
  if (t >= 1) return 0;
  double a = t / (alpha * (1 - t));
  return 2 + a * a + t / (1 - t) * (t - 2 / alpha);
}

void add_line(std::vector<double>& dep, double kev, double cps) {
  auto bin = [](double e) { return (int)(e / BIN_KEV); };
  double pf = photofraction(kev);
  dep[bin(kev)] += cps * pf;
  double rest = cps * (1 - pf);
  // One Compton scatter, the photon escaping, for most of the rest; several
  // scatters fill the valley between the edge and the peak.
  double multiple = 0.12 * rest, single = rest - multiple;
  double alpha = kev / ME_KEV;
  double edge = kev * 2 * alpha / (1 + 2 * alpha);
  int n_edge = bin(edge);
  std::vector<double> w((size_t)n_edge + 1);
  double sum = 0;
  for (int i = 0; i <= n_edge; ++i) sum += w[(size_t)i] = klein_nishina(alpha, (i + 0.5) * BIN_KEV / kev);
  for (int i = 0; i <= n_edge && sum > 0; ++i) dep[(size_t)i] += single * w[(size_t)i] / sum;
  int n_peak = bin(kev);
  for (int i = n_edge; i < n_peak; ++i) dep[(size_t)i] += multiple / (n_peak - n_edge);
}

} // namespace

double bg_model_fwhm(double kev) { return 0.08 * 662.0 * std::sqrt(kev / 662.0); }

void bg_model_rates(double rates[BG_MODEL_CHANNELS]) {
  int nbins = (int)(MAX_KEV / BIN_KEV);
  std::vector<double> dep((size_t)nbins, 0.0);
  for (int i = 0; i < bg_model_line_count; ++i) add_line(dep, bg_model_lines[i].kev, bg_model_lines[i].cps);
  double norm = 0;
  for (int i = 0; i < nbins; ++i) norm += std::exp(-(i + 0.5) * BIN_KEV / SCATTER_KEV);
  for (int i = 0; i < nbins; ++i) dep[(size_t)i] += SCATTER_CPS * std::exp(-(i + 0.5) * BIN_KEV / SCATTER_KEV) / norm;
  norm = 0;
  for (int i = 0; i < nbins; ++i) norm += std::exp(-(i + 0.5) * BIN_KEV / COSMIC_KEV);
  for (int i = 0; i < nbins; ++i) dep[(size_t)i] += COSMIC_CPS * std::exp(-(i + 0.5) * BIN_KEV / COSMIC_KEV) / norm;

  for (int c = 0; c < BG_MODEL_CHANNELS; ++c) rates[c] = 0;
  // Each deposited energy spreads over the channels by the resolution.
  for (int i = 0; i < nbins; ++i) {
    if (dep[(size_t)i] <= 0) continue;
    double e = (i + 0.5) * BIN_KEV;
    double sigma = bg_model_fwhm(e) / 2.3548;
    double lo = (e - 5 * sigma) / BG_MODEL_KEV_PER_CHANNEL, hi = (e + 5 * sigma) / BG_MODEL_KEV_PER_CHANNEL;
    for (int c = lo < 0 ? 0 : (int)lo; c <= (int)hi && c < BG_MODEL_CHANNELS; ++c) {
      double a = (c * BG_MODEL_KEV_PER_CHANNEL - e) / (sigma * M_SQRT2);
      double b = ((c + 1) * BG_MODEL_KEV_PER_CHANNEL - e) / (sigma * M_SQRT2);
      rates[c] += dep[(size_t)i] * 0.5 * (std::erf(b) - std::erf(a));
    }
  }
  for (int c = 0; c < BG_MODEL_CHANNELS; ++c) {
    double e = (c + 0.5) * BG_MODEL_KEV_PER_CHANNEL;
    rates[c] /= 1 + std::exp(-(e - LLD_KEV) / 4.0);
  }
}
