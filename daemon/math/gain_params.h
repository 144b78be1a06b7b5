// The detector operating point that gain control corrects and the
// acquisition task applies to the front end.
#pragma once

typedef struct {
  float hv;         // photomultiplier high voltage, volts; above 0 also switches it on
  float gain;       // digital gain of the spectrometer, 1.0 = nominal
  float fwhm_cs137; // resolution figure of the Cs-137 line used by stabilisation
  float hv_exp;     // exponent of the gain-versus-high-voltage power law
} gain_params_t;

#define GAIN_PARAMS_DEFAULT {650.0f, 1.0f, 8.0f, 8.127f}

// The range the acquisition task configures the high-voltage supply for;
// a request outside it is clamped by the supply.
#define GAIN_HV_MIN 400.0f
#define GAIN_HV_MAX 1000.0f
