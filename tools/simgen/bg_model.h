// A model of the natural gamma background seen by a 3x3" NaI(Tl) detector:
// the lines of K-40 and of the uranium and thorium series at the
// instrument's resolution, each with its Compton continuum and the counts
// scattered between edge and peak, on a falling continuum of radiation
// scattered in the surroundings, cut off at the discriminator.
#pragma once

#define BG_MODEL_CHANNELS 1024
#define BG_MODEL_KEV_PER_CHANNEL 3.0

struct bg_line_t {
  const char* nuclide;
  double kev;
  double cps; // photons per second interacting in the crystal
};

extern const bg_line_t bg_model_lines[];
extern const int bg_model_line_count;

// FWHM in keV at energy kev: 8 % at 662 keV, scaling with sqrt(E).
double bg_model_fwhm(double kev);
// Expected counts per second in each channel.
void bg_model_rates(double rates[BG_MODEL_CHANNELS]);
