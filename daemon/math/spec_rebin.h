// Re-binning of a spectrum from one energy calibration to another, for
// spectra of other detectors and for simulating a gain change.
#pragma once

// Moves the counts of src (src_nch channels, calibration src_a3 =
// {offset, keV/ch, keV/ch^2}) into dst (dst_nch channels, calibration
// dst_a3), each source channel spread evenly over its energy interval.
// Counts that fall outside dst are dropped; the rounding to whole counts
// carries its remainder on, so the total is kept. 0, or -1 when either
// calibration is not increasing over its channels.
int spec_rebin(const int* src, int src_nch, const float* src_a3, int* dst, int dst_nch,
               const float* dst_a3);
