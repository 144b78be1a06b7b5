// The records of the spectrum graph: layers, peak and ROI overlays, display
// parameters and the working state of one redraw.
#pragma once

#include <QColor>
#include <QString>

#define GRAPH_MAX_CHANNELS 8096
#define GRAPH_MAX_LAYERS 10
#define GRAPH_MAX_PEAKS 50
#define GRAPH_MAX_ROIS 50
#define GRAPH_SCALES 19

// One layer (also the layout of the active spectrum and of its copies).
struct TGraphSpectrum {
  int live_time;
  int clock_time;
  int tot_cnt;
  int fwhmCs137;
  int info;
  int nch; // channels in use
  int chsum_LUT;
  int seq_number;
  int spectrum[GRAPH_MAX_CHANNELS];
  float spectrum_f[GRAPH_MAX_CHANNELS];
  float a3[3]; // energy calibration: offset, linear, quadratic
  float Fwhm;
  int Cosmic;
  int Enabled; // the layer is drawn
  int neutrons;
};

struct graph_peak_t {
  float channel;
  float amplitude;
  float fwhm;
  float area;
  float energy;
  float left;
  float right;
  float bg_a0;
  float bg_a1;
  int dublet;
  char nuc_name[32];
};

struct graph_peaks {
  int num;
  graph_peak_t peaks[GRAPH_MAX_PEAKS];
};

struct graph_roi_t {
  float from;
  float to;
};

struct graph_rois_t {
  int num;
  graph_roi_t roi[GRAPH_MAX_ROIS];
};

struct graph_spect_params_t {
  QColor bg_col;
  QColor spec_col[GRAPH_MAX_LAYERS];
  QColor spec_col_mono[GRAPH_MAX_LAYERS];
  QColor axis_col, grid_col;
  QColor peak_col, dublet_col, roi_col;
  QColor marker_col, stab_channel_col;
  QColor label_back, mouse_selection;
  QColor calib_line_counts, calib_line_channels;
  int left_margin, right_margin, top_margin, bottom_margin;
  float spec_scale_x[GRAPH_SCALES];
  float spec_scale[GRAPH_SCALES];
  bool draw_spec[GRAPH_MAX_LAYERS];
  bool draw_axis_x, draw_axis_y, draw_axis_x_lab, draw_axis_y_lab, draw_axis_caption;
  bool draw_dose, draw_nuclides, draw_spec_cap, draw_stab_chann, draw_stab_limit;
  bool draw_peaks, draw_peaklab, axis_energy_on;
  bool draw_rois, roi_energy_on;
  int label_step_x, label_step_y, mark_step_x, mark_step_y;
  int axis_font_size;
  int stab_channel1, stab_channel2, stab_limit;
  float energy_offset, energy_slope, energy_quad;
  int energy_calc;
  QString axis_x_cap;
};

struct graph_spect_buff_t {
  float dose;
  int num_channel;                                 // channels of the displayed layers
  float spec[GRAPH_MAX_LAYERS][GRAPH_MAX_CHANNELS]; // the layers as drawn
  float spec_summ_cnt;
  graph_peaks peaks;
  graph_rois_t rois;
  int log;            // 0 linear, 1 logarithmic
  int scale_ind;      // fixed vertical scale, -1 automatic
  int calc_scale_ind; // scale in use
  int gleft, gright, gtop, gbottom;
  float dx, dy;       // pixels per channel, per transformed count
  int from_channel, to_channel;
  int from_x, to_x;
  int from_channel_memory, to_channel_memory;
  int from_channel_old, to_channel_old;
  int from_x_memory, to_x_memory;
};

// Both ways between channel and energy with the coefficients (offset a,
// slope b, quadratic c). calc 0: the polynomial gives energy from channel;
// otherwise it gives channel from energy. Never negative.
float graph_ch2ene(float ch, float a, float b, float c, int calc);
float graph_ene2ch(float energy, float a, float b, float c, int calc);

// Energies a calibration may give for this instrument's channels, keV: far
// beyond any gamma line, and small enough that a label step still changes
// a float. A calibration outside them is a fault in its source.
#define GRAPH_MAX_ABS_ENERGY 1.0e5f
// True when the calibration gives finite energies within that bound over
// channels 0..channels and they rise from the first channel to the last.
bool graph_calibration_usable(float a, float b, float c, int calc, int channels);
