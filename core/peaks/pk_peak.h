// The peak record and the option bits shared by peak search, fitting,
// the peak utilities, stabilisation and gain control.
#pragma once

#define PK_MAX_CHANNELS 1024 // the longest spectrum the search works on

// Option bits of PK_search_peaks.
#define PK_OPT_CONST_RES 0x01     // resolution model is the constant 1.1 * F
#define PK_OPT_CLASSIFY 0x02      // classify by relative FWHM, drop peaks outside the bands
#define PK_OPT_DECODE 0x04        // with PK_OPT_CLASSIFY: split over-wide peaks into two
#define PK_OPT_SECOND_PASS 0x08   // search again on the spectrum less its continuum
#define PK_OPT_KEEP_WIDE 0x10     // with PK_OPT_DECODE: keep the undecoded wide peak too
#define PK_OPT_RES_CURVE2 0x40    // second resolution curve
// The plain search: every local maximum analysed on its own with its walk
// started beside it, a fit centred outside its region kept, the
// significance judged over the walked region only, and the fixed amplitude
// floor whatever the live time.
#define PK_OPT_EACH_MAXIMUM 0x80

// Values of PK_peak_t.dublet.
#define PK_SINGLET 0
#define PK_LARGE_DUBLET 1  // wider than one peak
#define PK_NARROW_DUBLET 2 // narrower than expected
#define PK_DECODED_WIDE 4  // an over-wide peak that was also decoded into two

typedef struct {
  float ampl;     // Gaussian amplitude above the background, counts per channel (smoothed)
  float fwhm;     // channels
  float pos;      // centre, channels from 0
  float rel_fwhm; // fwhm * 100 / pos, percent
  float energy;   // keV under the caller's calibration
  float bg_a0;    // background under the peak: bg_a0 + bg_a1 * channel
  float bg_a1;
  float qfit;     // mean weighted squared residual of the fit
  int left;       // region of interest, channels left..right
  int right;
  int roi;        // sum of the smoothed spectrum over the region
  int bg;         // sum of the background line over the region
  int area;       // roi less background, at least 1
  int dublet;     // PK_SINGLET or PK_*_DUBLET / PK_DECODED_WIDE bits
} PK_peak_t;
