// The spectrum pipeline, called once a second with the spectra of the last
// second (1024 and 256 channels) on the acquisition thread: dose rate and
// dose, the live-spectrum events, and the accumulating procedures.
#pragma once

struct spectrum_t;

void spect_proc_init();
void spect_proc_do(spectrum_t* spect1024, spectrum_t* spect256);
