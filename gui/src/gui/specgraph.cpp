/*
 * Shows up to GRAPH_MAX_LAYERS spectra as layers, together with peak, ROI and calibration-line
 * overlays, an energy or channel axis, a zoom window and a cursor. Spectra come in through the
 * showSpectrum overloads, liveData and openFile, and are copied into m_layers; display settings
 * live in params, and overlays and scale state in buff. Every change goes through invalidate,
 * which keeps the strongest pending repaint level and schedules an update. The zoom is held as
 * position and windowSize, fractions of m_num_channels that updateWindow turns into from_channel
 * and to_channel. A context menu of QActions reaches the scale, zoom and save slots.
 */
#include "gui/specgraph.h"

#include "gui/messagebox.h"
#include "gui/spectrum_file.h"
#include "rlk_cpp/spectrum.h"
#include "utils/sessionsettings.h"
#include "utils/key_focus.h"

#include <QAction>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// With 1024 channels the narrowest window is 16 channels.
constexpr float kMinWindow = 1.0f / 64; // deepest zoom, as a fraction of all channels
constexpr int kBlinkMs = 500;

} // namespace

// buff refers to the heap buffer held in buffer_storage; it and every layer are zeroed before
// graphInitSpect writes its defaults into them.
SpecGraph::SpecGraph(QWidget* parent, int width, int height, bool data_mode, bool monochromatic)
    : QWidget(parent), buffer_storage(std::make_unique<graph_spect_buff_t>()), buff(*buffer_storage),
      m_layers(GRAPH_MAX_LAYERS) {
  m_data_mode = data_mode;
  m_monochromatic = monochromatic;
  std::memset(&buff, 0, sizeof buff);
  for (TGraphSpectrum& l : m_layers) std::memset(&l, 0, sizeof l);
  graphInitSpect();
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  if (width > 0 && height > 0) resize(width, height);
  m_blink_timer.setInterval(kBlinkMs);
  // Each tick flips the corner text on or off and asks for a redraw.
  connect(&m_blink_timer, &QTimer::timeout, this, [this] {
    m_corner_on = !m_corner_on;
    invalidate(kDraw);
  });
  createActions();
}

SpecGraph::~SpecGraph() = default;

void SpecGraph::graphInitSpect() {
  params.bg_col = QColor(255, 255, 255, 255);
  const int col[GRAPH_MAX_LAYERS][4] = {{241, 233, 28, 250}, {246, 47, 47, 230},  {40, 105, 253, 220},
                                        {38, 231, 34, 210},  {219, 32, 32, 200},  {3, 251, 234, 190},
                                        {157, 2, 20, 180},   {221, 61, 253, 170}, {65, 40, 3, 160},
                                        {219, 135, 9, 150}};
  const int mono[GRAPH_MAX_LAYERS][4] = {{250, 250, 250, 240}, {190, 190, 190, 230}, {150, 150, 150, 220},
                                         {130, 130, 130, 210}, {110, 110, 110, 200}, {100, 100, 100, 240},
                                         {90, 90, 90, 230},    {80, 80, 80, 220},    {70, 70, 70, 210},
                                         {60, 60, 60, 200}};
  for (int i = 0; i < GRAPH_MAX_LAYERS; ++i) {
    params.spec_col[i] = QColor(col[i][0], col[i][1], col[i][2], col[i][3]);
    params.spec_col_mono[i] = QColor(mono[i][0], mono[i][1], mono[i][2], mono[i][3]);
    params.draw_spec[i] = false;
  }
  params.axis_col = QColor(220, 220, 220);
  params.grid_col = QColor(170, 170, 170);
  params.peak_col = QColor(255, 104, 93);
  params.dublet_col = QColor(160, 170, 255);
  params.roi_col = QColor(18, 196, 12);
  params.marker_col = QColor(150, 150, 150);
  params.stab_channel_col = QColor(219, 32, 32, 100);
  params.label_back = QColor(40, 105, 253);
  params.mouse_selection = QColor(60, 120, 210);
  params.calib_line_counts = QColor(255, 60, 190);
  params.calib_line_channels = QColor(230, 120, 60);
  params.left_margin = params.right_margin = params.top_margin = params.bottom_margin = 0;
  const float scale_x[6] = {5, 10, 50, 100, 250, 500};
  // Only six x-scales are given; any further entries are set to 0.
  for (int i = 0; i < GRAPH_SCALES; ++i) params.spec_scale_x[i] = i < 6 ? scale_x[i] : 0;
  const float scale[GRAPH_SCALES] = {5,      10,     50,      100,     200,     500,     1000,
                                     2000,   5000,   10000,   20000,   50000,   100000,  200000,
                                     500000, 1000000, 2000000, 5000000, 10000000};
  for (int i = 0; i < GRAPH_SCALES; ++i) params.spec_scale[i] = scale[i];
  params.draw_axis_x = params.draw_axis_y = params.draw_axis_x_lab = params.draw_axis_y_lab = true;
  params.draw_axis_caption = params.draw_dose = params.draw_nuclides = params.draw_spec_cap = true;
  params.draw_stab_chann = params.draw_stab_limit = params.draw_peaks = params.draw_peaklab = true;
  params.axis_energy_on = true;
  params.draw_rois = params.roi_energy_on = false;
  params.label_step_x = 10;
  params.label_step_y = 50;
  params.mark_step_x = 5;
  params.mark_step_y = 5;
  params.axis_font_size = 8;
  params.stab_channel1 = 220;
  params.stab_channel2 = 11;
  params.stab_limit = 600;
  params.energy_offset = 0;
  params.energy_slope = 3.0f;
  params.energy_quad = 0;
  params.energy_calc = 0;
  params.axis_x_cap = tr("cnts");

  buff.log = 0;
  // A scale index of -1 means autoscale: Scale() then falls back to calc_scale_ind.
  buff.scale_ind = -1;
  buff.calc_scale_ind = 0;
  buff.from_channel_memory = 0;
  // The zoom-back memory starts as the whole channel range.
  buff.to_channel_memory = m_num_channels;
}

void SpecGraph::createActions() {
  struct Entry {
    const char* text;
    void (SpecGraph::*slot)();
  };
  const Entry entries[] = {{QT_TR_NOOP("&Scale Up"), &SpecGraph::scaleUp},
                           {QT_TR_NOOP("&Scale Down"), &SpecGraph::scaleDown},
                           {QT_TR_NOOP("&Autoscale"), &SpecGraph::autoScale},
                           {QT_TR_NOOP("Zoom extent"), &SpecGraph::zoomExtent},
                           {QT_TR_NOOP("Zoom whole spectrum"), &SpecGraph::zoomFull}};
  for (const Entry& e : entries) {
    auto* a = new QAction(tr(e.text), this);
    connect(a, &QAction::triggered, this, e.slot);
    addAction(a);
  }
  auto* linear = new QAction(tr("Linear scale"), this);
  // These actions set a state instead of flipping it: each calls the toggle only when the current
  // state differs.
  connect(linear, &QAction::triggered, this, [this] {
    if (buff.log) scaleLog();
  });
  addAction(linear);
  auto* log = new QAction(tr("Logarithmic scale"), this);
  connect(log, &QAction::triggered, this, [this] {
    if (!buff.log) scaleLog();
  });
  addAction(log);
  auto* channel = new QAction(tr("Channel"), this);
  connect(channel, &QAction::triggered, this, [this] {
    if (params.axis_energy_on) scaleEnergy();
  });
  addAction(channel);
  auto* kev = new QAction(tr("KeV"), this);
  connect(kev, &QAction::triggered, this, [this] {
    if (!params.axis_energy_on) scaleEnergy();
  });
  addAction(kev);
  auto* save = new QAction(tr("Save spectrum"), this);
  connect(save, &QAction::triggered, this, &SpecGraph::saveSpectrum);
  addAction(save);
  // ActionsContextMenu turns the actions added above into the right-click menu.
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

void SpecGraph::invalidate(RepaintLevel level) {
  // The higher of the pending level and the new one is kept, so a later, lighter request does not
  // weaken an earlier, heavier one.
  m_repaint_level = std::max(m_repaint_level, (int)level);
  update();
}

// ---- Layers -----------------------------------------------------------------

const TGraphSpectrum* SpecGraph::layer(int index) const {
  // Returns nullptr for an index out of range.
  if (index < 0 || index >= GRAPH_MAX_LAYERS) return nullptr;
  return &m_layers[index];
}

void SpecGraph::setActiveLayer(int layer) {
  if (layer < 0 || layer >= GRAPH_MAX_LAYERS) return;
  ActiveSpectIndex = layer;
  invalidate(kRecompute);
}

void SpecGraph::enableLayer(int layer, bool enabled) {
  if (layer < 0 || layer >= GRAPH_MAX_LAYERS) return;
  m_layers[layer].Enabled = enabled;
  params.draw_spec[layer] = enabled;
  invalidate(kRecompute);
}

void SpecGraph::spectClear(int layer) {
  if (layer < 0 || layer >= GRAPH_MAX_LAYERS) return;
  // Zeroes the whole layer, including Enabled and its data.
  std::memset(&m_layers[layer], 0, sizeof(TGraphSpectrum));
  params.draw_spec[layer] = false;
  invalidate(kRecompute);
}

// Peaks given with the spectrum replace the overlay; without them it stays.
void SpecGraph::showSpectrum(int layer, std::shared_ptr<Spectrum> spectrum, graph_peaks* peaks) {
  if (!spectrum) return;
  // Forwards to the QVector overload; a null spectrum is ignored.
  showSpectrum(layer, spectrum->data(), (int)spectrum->liveTime(), (int)spectrum->clockTime(),
               spectrum->fwhmCs137(), peaks);
}

void SpecGraph::showSpectrum(int layer, TGraphSpectrum* spectrum, graph_peaks* peaks) {
  if (layer < 0 || layer >= GRAPH_MAX_LAYERS || !spectrum) return;
  TGraphSpectrum& l = m_layers[layer];
  // The copy is skipped when the caller passes the layer itself.
  if (&l != spectrum) std::memcpy(&l, spectrum, sizeof l);
  // The channel count is clamped before it sets the window or the calibration.
  l.nch = std::clamp(l.nch, 0, GRAPH_MAX_CHANNELS);
  l.Enabled = 1;
  params.draw_spec[layer] = true;
  ActiveSpectIndex = layer;
  if (l.nch > 0) setNumChannels(l.nch);
  // The layer's own calibration goes through the usability check and keeps the current calculation
  // mode.
  setEnergyParams(l.a3[0], l.a3[1], l.a3[2], params.energy_calc);
  if (peaks) setPeaks(peaks);
  invalidate(kRecompute);
}

void SpecGraph::showSpectrum(int layer, const QVector<int>& channels, int live_time, int clock_time, float fwhm,
                             graph_peaks* peaks) {
  if (layer < 0 || layer >= GRAPH_MAX_LAYERS) return;
  TGraphSpectrum& l = m_layers[layer];
  // Channels beyond GRAPH_MAX_CHANNELS are dropped.
  const int n = std::min<int>(channels.size(), GRAPH_MAX_CHANNELS);
  l.live_time = live_time;
  l.clock_time = clock_time;
  l.Fwhm = fwhm;
  l.nch = n;
  int total = 0;
  for (int i = 0; i < n; ++i) {
    l.spectrum[i] = channels[i];
    l.spectrum_f[i] = (float)channels[i];
    total += channels[i];
  }
  l.tot_cnt = total;
  // Spectra of any channel count span 0-3072 keV until a calibration is set.
  l.a3[0] = 0;
  // 4096 channels give 0.75 keV per channel; an empty spectrum keeps 3.
  l.a3[1] = n > 0 ? 3072.0f / n : 3.0f;
  l.a3[2] = 0;
  l.Enabled = 1;
  params.draw_spec[layer] = true;
  ActiveSpectIndex = layer;
  if (n > 0) setNumChannels(n);
  if (peaks) setPeaks(peaks);
  invalidate(kRecompute);
}

void SpecGraph::liveData(int live_time, int clock_time, const QVector<int>& data, int layer, int max_length) {
  if (layer == -1) layer = ActiveSpectIndex;
  if (layer < 0 || layer >= GRAPH_MAX_LAYERS) return;
  TGraphSpectrum& l = m_layers[layer];
  // Live data may be up to 64 times longer than a layer, and only a window of `shown` values is
  // copied.
  const int len = std::min<int>(data.size(), GRAPH_MAX_CHANNELS * 64);
  const int shown = std::min({len, m_num_channels, GRAPH_MAX_CHANNELS});
  int from;
  // When rolling, the window shows the newest end and remembers where it starts (1500 values with
  // 1024 shown start at 476); otherwise the remembered start is clamped into the data.
  if (m_graph_roll) {
    from = len - shown;
    m_graph_roll_from = from;
  } else {
    from = std::clamp(m_graph_roll_from, 0, std::max(0, len - shown));
  }
  for (int i = 0; i < shown; ++i) {
    l.spectrum[i] = data[from + i];
    l.spectrum_f[i] = (float)data[from + i];
  }
  l.nch = shown;
  l.live_time = live_time;
  l.clock_time = clock_time;
  l.Enabled = 1;
  params.draw_spec[layer] = true;
  // On the time axis (type 1), the first sample or a full buffer sets m_time to the time of the
  // first sample, one second per sample back from now: 60 samples give now minus 59 seconds.
  if (m_axis_x_type == 1 && len > 0 && (len == 1 || len == max_length))
    m_time = QDateTime::currentDateTimeUtc().time().addSecs(len == 1 ? 0 : -(len - 1));
  m_live_data = data;
  m_live_max = max_length;
  // Only a change to the active layer triggers a redraw.
  if (layer == ActiveSpectIndex) invalidate(kRecompute);
}

void SpecGraph::moveTimeGraph(int step) {
  if (!m_scroll_enabled) return;
  const int len = m_live_data.size();
  const int shown = std::min({len, m_num_channels, GRAPH_MAX_CHANNELS});
  const int last = std::max(0, len - shown);
  // Following the newest data resumes only when the window reaches the end and live following is
  // on.
  m_graph_roll_from = std::clamp(m_graph_roll_from + step, 0, last);
  m_graph_roll = m_graph_roll_from >= last && m_continue_live;
  const bool roll = m_graph_roll;
  // Rolling is switched off for this redraw, so liveData keeps the start just clamped instead of
  // jumping to the end; the flag is restored afterwards.
  m_graph_roll = false;
  liveData(m_layers[ActiveSpectIndex].live_time, m_layers[ActiveSpectIndex].clock_time, m_live_data,
           ActiveSpectIndex, m_live_max);
  m_graph_roll = roll;
}

// ---- Overlays -----------------------------------------------------------------

void SpecGraph::setPeaks(graph_peaks* peaks) {
  if (!peaks) return;
  // The count is clamped to the buffer, and each nuclide name is cut at 32 bytes.
  buff.peaks.num = std::clamp(peaks->num, 0, GRAPH_MAX_PEAKS);
  std::memcpy(buff.peaks.peaks, peaks->peaks, sizeof(graph_peak_t) * buff.peaks.num);
  for (int i = 0; i < buff.peaks.num; ++i) buff.peaks.peaks[i].nuc_name[31] = 0;
  invalidate(kDraw);
}

// Converts peak-search results; a null array means no peaks, and no nuclide names are set.
void SpecGraph::setPeaks(const PK_peak_t* peaks, unsigned int count) {
  buff.peaks.num = 0;
  if (!peaks) count = 0;
  const int n = (int)std::min<unsigned>(count, GRAPH_MAX_PEAKS);
  for (int i = 0; i < n; ++i) {
    graph_peak_t& g = buff.peaks.peaks[i];
    const PK_peak_t& p = peaks[i];
    g.channel = p.pos;
    g.amplitude = p.ampl;
    g.fwhm = p.fwhm;
    g.area = (float)p.area;
    g.energy = p.energy;
    g.left = (float)p.left;
    g.right = (float)p.right;
    g.bg_a0 = p.bg_a0;
    g.bg_a1 = p.bg_a1;
    g.dublet = p.dublet;
    g.nuc_name[0] = 0;
  }
  buff.peaks.num = n;
  invalidate(kDraw);
}

void SpecGraph::spectClearPeaks() {
  buff.peaks.num = 0;
  invalidate(kDraw);
}

void SpecGraph::setRois(graph_rois_t rois, bool draw, bool energy) {
  // The ROI count is clamped like the peak count.
  buff.rois.num = std::clamp(rois.num, 0, GRAPH_MAX_ROIS);
  std::memcpy(buff.rois.roi, rois.roi, sizeof(graph_roi_t) * buff.rois.num);
  params.draw_rois = draw;
  params.roi_energy_on = energy;
  invalidate(kDraw);
}

void SpecGraph::setCalibLines(QVector<int> counts, QVector<int> channels) {
  m_calib_counts = counts;
  m_calib_channels = channels;
  invalidate(kDraw);
}

void SpecGraph::getCalibLines(QVector<int>& counts, QVector<int>& channels) const {
  counts = m_calib_counts;
  channels = m_calib_channels;
}

// ---- Energy -----------------------------------------------------------------

// A calibration that gives no usable energies over the channels (no slope,
// non-finite or absurd values, falling) counts as none: the axis, its labels
// and the cursor read-out would otherwise show nonsense or never finish.
void SpecGraph::setEnergyParams(float offset, float slope, float quad, int calc) {
  // On fallback, setNumChannels replaces the default 3 keV slope with 3072 / channels outside data
  // mode; 1024 channels give 3 again.
  if (slope == 0 || !graph_calibration_usable(offset, slope, quad, calc, m_num_channels)) {
    params.energy_offset = 0;
    params.energy_slope = 3.0f;
    params.energy_quad = 0;
    params.energy_calc = 0;
    m_energy_calibrated = false;
    setNumChannels(m_num_channels);
  } else {
    params.energy_offset = offset;
    params.energy_slope = slope;
    params.energy_quad = quad;
    params.energy_calc = calc;
    m_energy_calibrated = true;
  }
  invalidate(kDraw);
}

float SpecGraph::ch2ene(float channel) const {
  return graph_ch2ene(channel, params.energy_offset, params.energy_slope, params.energy_quad, params.energy_calc);
}

float SpecGraph::ene2ch(float energy) const {
  return graph_ene2ch(energy, params.energy_offset, params.energy_slope, params.energy_quad, params.energy_calc);
}

// ---- Scale ------------------------------------------------------------------

void SpecGraph::SetScale(int index) {
  // Index 0 is the smallest full scale (5), so scaleUp lowers the index and makes the trace
  // taller.
  buff.scale_ind = std::clamp(index, 0, GRAPH_SCALES - 1);
  invalidate(kRecompute);
}

int SpecGraph::Scale() const {
  if (buff.scale_ind >= 0 && buff.scale_ind < GRAPH_SCALES) return buff.scale_ind;
  return buff.calc_scale_ind;
}

float SpecGraph::fullScale() const { return params.spec_scale[Scale()]; }

void SpecGraph::scaleUp() { SetScale(std::max(0, Scale() - 1)); }

void SpecGraph::scaleDown() { SetScale(std::min(GRAPH_SCALES - 1, Scale() + 1)); }

// Autoscale also shows the whole spectrum again and clears the calibration lines.
void SpecGraph::autoScale() {
  buff.scale_ind = -1;
  position = 0;
  windowSize = 1;
  m_calib_counts.clear();
  m_calib_channels.clear();
  invalidate(kRecompute);
  emit zoomChanged(position, windowSize);
}

void SpecGraph::scaleLog() {
  buff.log = buff.log ? 0 : 1;
  invalidate(kRecompute);
}

void SpecGraph::scaleEnergy() {
  params.axis_energy_on = !params.axis_energy_on;
  invalidate(kDraw);
}

void SpecGraph::setNegativeValues(bool on) {
  m_negative = on;
  invalidate(kRecompute);
}

float SpecGraph::transform(float x) const {
  if (!buff.log) return x;
  // In log mode, counts of 1 or less plot at 0.
  return x > 1 ? std::log(x) : 0;
}

// ---- Window and cursor --------------------------------------------------------

void SpecGraph::setNumChannels(int channels) {
  // The channel count is never below 1, so the divisions by it throughout this file never divide
  // by zero.
  m_num_channels = std::clamp(channels, 1, GRAPH_MAX_CHANNELS);
  // A calibration that was usable for the old channel count may not be for
  // the new one.
  if (m_energy_calibrated && !graph_calibration_usable(params.energy_offset, params.energy_slope,
                                                       params.energy_quad, params.energy_calc, m_num_channels))
    m_energy_calibrated = false;
  // Without a calibration the axis spans 0-3072 keV whatever the channel
  // count (3 keV per channel at 1024).
  if (!m_energy_calibrated && !m_data_mode) {
    params.energy_offset = 0;
    params.energy_slope = 3072.0f / m_num_channels;
    params.energy_quad = 0;
    params.energy_calc = 0;
  }
  // The cursor is kept inside the new channel range.
  m_graph_pointer = std::clamp(m_graph_pointer, 0, m_num_channels - 1);
  invalidate(kRecompute);
}

void SpecGraph::setPosition(float p) {
  if (!std::isfinite(p)) return;
  // The window never runs past the end; non-finite positions are ignored.
  position = std::clamp(p, 0.0f, std::max(0.0f, 1.0f - windowSize));
  invalidate(kRecompute);
}

// Arms or disarms a zoom by dragging and forgets any press already made.
void SpecGraph::zoomExt(bool armed) {
  extentMode = armed;
  m_press_x = -1;
}

void SpecGraph::zoomExtent() { zoomExt(true); }

void SpecGraph::zoomFull() {
  // Saves the current window for zoom-back, then shows every channel and arms a drag zoom.
  buff.from_channel_memory = buff.from_channel;
  buff.to_channel_memory = buff.to_channel;
  position = 0;
  windowSize = 1;
  zoomExt(true);
  invalidate(kRecompute);
  emit zoomChanged(position, windowSize);
}

void SpecGraph::updateWindow() {
  const int n = m_num_channels;
  windowSize = std::clamp(windowSize, kMinWindow, 1.0f);
  int width = std::max(1, (int)std::lround(windowSize * n));
  // With 1024 channels, a window of 0.25 and a position of 0.9, the width is 256 and the start of
  // 922 is clamped to 768, so channels 768 to 1024 are shown.
  int from = std::clamp((int)std::lround(position * n), 0, std::max(0, n - width));
  buff.from_channel = from;
  buff.to_channel = std::min(n, from + width);
}

void SpecGraph::graphPointer(int move) {
  m_graph_pointer = std::clamp(m_graph_pointer + move, 0, m_num_channels - 1);
  updateWindow();
  // The cursor takes the window with it when it leaves it.
  const int width = buff.to_channel - buff.from_channel;
  if (m_graph_pointer < buff.from_channel)
    position = (float)m_graph_pointer / m_num_channels;
  else if (m_graph_pointer >= buff.to_channel)
    position = (float)(m_graph_pointer - width + 1) / m_num_channels;
  invalidate(kRecompute);
  emit graphPointerMoved(m_graph_pointer);
}

void SpecGraph::setGraphPointer(bool visible) {
  m_show_pointer = visible;
  invalidate(kDraw);
}

QRect SpecGraph::plotRect() const { return QRect(QPoint(buff.gleft, buff.gtop), QPoint(buff.gright, buff.gbottom)); }

int SpecGraph::channelToX(float channel) const {
  return buff.gleft + (int)std::lround((channel - buff.from_channel) * buff.dx);
}

float SpecGraph::xToChannel(int x) const {
  // dx is pixels per channel; without a positive dx every x maps to the window start.
  if (buff.dx <= 0) return (float)buff.from_channel;
  return buff.from_channel + (x - buff.gleft) / buff.dx;
}

void SpecGraph::zoomPress(int x) {
  if (!extentMode) return;
  m_press_x = std::clamp(x, buff.gleft, buff.gright);
}

void SpecGraph::zoomRelease(int x) {
  if (!extentMode || m_press_x < 0) return;
  extentMode = false;
  x = std::clamp(x, buff.gleft, buff.gright);
  const int x1 = std::min(m_press_x, x), x2 = std::max(m_press_x, x);
  m_press_x = -1;
  const int shown = std::max(1, buff.to_channel - buff.from_channel);
  // The minimum drag grows with the zoom: 10 pixels with all 1024 channels shown, 40 with 256
  // shown.
  const int min_px = (int)std::lround(10.0 * m_num_channels / shown);
  const int plot_w = std::max(1, buff.gright - buff.gleft);
  if (x2 - x1 < min_px) {
    // Too small a drag: back to the window remembered before the last zoom.
    const int from = buff.from_channel_memory, to = std::max(from + 1, buff.to_channel_memory);
    buff.from_channel_memory = buff.from_channel;
    buff.to_channel_memory = buff.to_channel;
    position = (float)from / m_num_channels;
    windowSize = (float)(to - from) / m_num_channels;
  } else {
    const int first = std::clamp((int)xToChannel(x1), 0, m_num_channels - 1);
    buff.from_channel_memory = buff.from_channel;
    buff.to_channel_memory = buff.to_channel;
    // The new width is the dragged share of the plot times the current width: a 50-pixel drag over
    // a 200-pixel plot of the whole spectrum gives 0.25, starting at the channel under the drag's
    // left end.
    windowSize = std::max(kMinWindow, (float)(x2 - x1) / plot_w * windowSize);
    position = (float)first / m_num_channels;
  }
  invalidate(kRecompute);
  emit zoomChanged(position, windowSize);
}

void SpecGraph::mousePressEvent(QMouseEvent* event) {
  // Only the left button zooms; the event still goes on to QWidget.
  if (event->button() == Qt::LeftButton) zoomPress(event->position().toPoint().x());
  QWidget::mousePressEvent(event);
}

void SpecGraph::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) zoomRelease(event->position().toPoint().x());
  QWidget::mouseReleaseEvent(event);
}

// ---- Appearance -------------------------------------------------------------

void SpecGraph::setMonochromatic(bool mono) {
  m_monochromatic = mono;
  invalidate(kDraw);
}
void SpecGraph::setVisibleMarkerX(bool visible) {
  m_show_marker_x = visible;
  invalidate(kDraw);
}
void SpecGraph::setVisibleCaptionX(bool visible) {
  m_show_caption_x = visible;
  invalidate(kDraw);
}
void SpecGraph::setVisibleCaptionY(bool visible) {
  m_show_caption_y = visible;
  invalidate(kDraw);
}
void SpecGraph::setAxisXType(int type) {
  m_axis_x_type = type;
  invalidate(kDraw);
}
void SpecGraph::setTime(QTime time) {
  m_time = time;
  invalidate(kDraw);
}
void SpecGraph::setGraphRolling(bool rolling) { m_graph_roll = rolling; }
void SpecGraph::continueLive(bool follow) { m_continue_live = follow; }
void SpecGraph::setEnableScrollGraph(bool enabled) { m_scroll_enabled = enabled; }
void SpecGraph::setCornerText(QString text, bool blinking) {
  m_corner_text = text;
  m_corner_blinking = blinking;
  m_corner_on = true;
  // The timer runs only for non-empty blinking text; m_corner_on makes new text appear at once.
  if (blinking && !text.isEmpty())
    m_blink_timer.start();
  else
    m_blink_timer.stop();
  invalidate(kDraw);
}
void SpecGraph::setInfoPanel(QString text) {
  m_info_text = text;
  invalidate(kDraw);
}
void SpecGraph::setXCaption(QString caption) {
  params.axis_x_cap = caption;
  invalidate(kDraw);
}

// ---- Files ------------------------------------------------------------------

bool SpecGraph::saveFile(QString path) {
  const TGraphSpectrum& l = m_layers[ActiveSpectIndex];
  SpectrumFile f;
  f.live_time = l.live_time;
  f.clock_time = l.clock_time;
  // Counts are padded with zeros up to the current channel count, and the FWHM is stored in
  // hundredths.
  f.counts.resize(m_num_channels);
  for (int i = 0; i < m_num_channels; ++i) f.counts[i] = i < l.nch ? l.spectrum[i] : 0;
  f.fwhm100 = (int)std::lround(l.Fwhm * 100);
  // The calibration saved is whatever params holds, including the default.
  f.a3[0] = params.energy_offset;
  f.a3[1] = params.energy_slope;
  f.a3[2] = params.energy_quad;
  QString error = writeSpectrumFile(path, f, m_data_mode);
  if (!error.isEmpty()) {
    reportFileError(tr("Save spectrum"), error);
    return false;
  }
  m_last_error.clear();
  return true;
}

bool SpecGraph::openFile(QString path) {
  SpectrumFile f;
  QString error = readSpectrumFile(path, m_num_channels, GRAPH_MAX_CHANNELS, m_data_mode, &f);
  if (!error.isEmpty()) {
    reportFileError(tr("File open error"), error);
    return false;
  }
  m_last_error.clear();
  // In data mode the file becomes live data shown from its newest end, with the channel count
  // equal to its length, capped at GRAPH_MAX_CHANNELS.
  if (m_data_mode) {
    m_graph_roll = true;
    const int n = std::min<int>(f.counts.size(), GRAPH_MAX_CHANNELS);
    setNumChannels(n);
    liveData(0, 0, f.counts, ActiveSpectIndex, n);
    return true;
  }
  showSpectrum(ActiveSpectIndex, f.counts, f.live_time, f.clock_time, f.fwhm100 / 100.0f);
  // The file's calibration replaces the default that showSpectrum set.
  if (f.has_calibration) setEnergyParams(f.a3[0], f.a3[1], f.a3[2], 0);
  return true;
}

void SpecGraph::reportFileError(const QString& title, const QString& text) {
  m_last_error = text;
  // The error goes both to stdout and to a message box that is created once, hidden by its OK
  // button and reused.
  printf("%s: %s\n", qPrintable(title), qPrintable(text));
  fflush(stdout);
  if (!m_error_box) {
    m_error_box = new MessageBox(this);
    connect(m_error_box, &MessageBox::selectedItem, m_error_box, &QWidget::hide);
  }
  const SessionSettings& s = SessionSettings::instance();
  m_error_box->clear();
  // The box is sized to the display dimensions from the session settings, 320x240 when none are
  // set.
  m_error_box->setSize(QSize(s.value("Display/Width", 320).toInt(), s.value("Display/Height", 240).toInt()),
                       QSize(220, 120));
  m_error_box->setCaption(title);
  m_error_box->setText(text);
  m_error_box->setButton(tr("OK"));
  m_error_box->setButton2(QString());
  showActivated(m_error_box);
}

void SpecGraph::saveSpectrum() {
  QSettings settings;
  // The last directory used is remembered under LastSaveLoadDir; a cancelled dialog returns an
  // empty path and changes nothing.
  const QString dir = settings.value("LastSaveLoadDir", QDir::homePath()).toString();
  QString path = m_data_mode ? QFileDialog::getSaveFileName(this, tr("Save a data file"), dir + "/data.dat",
                                                            tr("Data files (*.dat)"))
                             : QFileDialog::getSaveFileName(this, tr("Save a spectrum file"),
                                                            dir + "/spectrum.spc", tr("Spectrum files (*.spc)"));
  if (path.isEmpty()) return;
  settings.setValue("LastSaveLoadDir", QFileInfo(path).absolutePath());
  saveFile(path);
}

void SpecGraph::loadSpectrum() {
  QSettings settings;
  const QString dir = settings.value("LastSaveLoadDir", QDir::homePath()).toString();
  // The file filter follows the mode: data files in data mode, spectrum files otherwise.
  QString path = m_data_mode
                     ? QFileDialog::getOpenFileName(this, tr("Choose a data file"), dir, tr("Data files (*.dat)"))
                     : QFileDialog::getOpenFileName(this, tr("Choose a spectrum file"), dir,
                                                    tr("Spectrum files (*.spc)"));
  if (path.isEmpty()) return;
  settings.setValue("LastSaveLoadDir", QFileInfo(path).absolutePath());
  openFile(path);
}
