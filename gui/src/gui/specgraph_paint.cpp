// Drawing of the spectrum graph: the visible points and the vertical scale
// are recomputed only when data, window or scale change (repaint level), and
// everything is drawn into the off-screen pixmap that paintEvent shows.
#include "gui/specgraph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace {
constexpr float kLabelGap = 1.2f; // neighbouring labels at least this many label widths apart
// No axis has more labels than this, whatever the step and the range: a
// label loop ends after it even where adding a step no longer changes the
// value.
constexpr int kMaxLabels = 1000;

QString axisNumber(double v) {
  const double a = std::fabs(v);
  if (a >= 1e6) return QString::number(v / 1e6, 'g', 3) + "M";
  if (a >= 1e4) return QString::number(v / 1e3, 'g', 3) + "k";
  if (a >= 1 || a == 0) return QString::number(std::lround(v));
  return QString::number(v, 'g', 2);
}
} // namespace

// A size change moves every margin and the pixels per channel, so everything is recomputed; the
// pixmap itself is reallocated in paintEvent.
void SpecGraph::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  invalidate(kRecompute);
}

// The repaint level picks how much work the paint does: kRecompute rebuilds the points and the
// scale and then redraws, kDraw only redraws the pixmap, and kBlit just copies the last pixmap to
// the screen.
void SpecGraph::paintEvent(QPaintEvent*) {
  const qreal dpr = devicePixelRatioF();
  const QSize want = size() * dpr;
  // The pixmap is sized in device pixels while drawing uses logical coordinates. A new pixmap
  // holds no picture, so the level is forced up to a full recompute and redraw.
  if (doubleBuffer.size() != want) {
    doubleBuffer = QPixmap(want);
    doubleBuffer.setDevicePixelRatio(dpr);
    m_repaint_level = kRecompute;
  }
  // computeScale runs last because it reads gtop and gbottom from computeGeometry and
  // spectrumScale from computePoints.
  if (m_repaint_level >= kRecompute) {
    updateWindow();
    computeGeometry();
    computePoints();
    computeScale();
  }
  if (m_repaint_level >= kDraw) render();
  // Later paints with no new change only blit the pixmap.
  m_repaint_level = kBlit;
  QPainter p(this);
  p.drawPixmap(0, 0, doubleBuffer);
}

void SpecGraph::computeGeometry() {
  QFont f = font();
  f.setPointSize(params.axis_font_size);
  QFontMetrics fm(f);
  // Room is kept for a label as wide as "500k" plus 4 pixels; without y labels only 2 pixels are
  // kept.
  const int label_w = params.draw_axis_y_lab ? fm.horizontalAdvance("500k") + 4 : 2;
  buff.gleft = params.left_margin + label_w;
  buff.gright = width() - 1 - params.right_margin - 3;
  // Room for the caption line, and for half the top scale label below it.
  buff.gtop = params.top_margin + fm.height() + fm.height() / 2 + 2;
  buff.gbottom = height() - 1 - params.bottom_margin - (params.draw_axis_x_lab ? fm.height() + 2 : 2);
  // At least one pixel of width and height is kept, so the pixel steps stay positive on a tiny
  // widget.
  if (buff.gright <= buff.gleft) buff.gright = buff.gleft + 1;
  if (buff.gbottom <= buff.gtop) buff.gbottom = buff.gtop + 1;
  // At least one channel is counted, so dx stays finite. For example, 800 plot pixels over
  // channels 0 to 1024 gives about 0.78 pixels per channel.
  const int shown = std::max(1, buff.to_channel - buff.from_channel);
  buff.dx = (float)(buff.gright - buff.gleft) / shown;
  buff.from_x = buff.gleft;
  buff.to_x = buff.gright;
}

// Copies the visible part of every drawn layer (averaging channelZoom
// channels per point) and finds the largest value among them. Layers
// without channels are skipped.
void SpecGraph::computePoints() {
  buff.num_channel = m_num_channels;
  const int zoom = std::max(1, channelZoom);
  float largest = 0;
  double total = 0;
  for (int l = 0; l < GRAPH_MAX_LAYERS; ++l) {
    const TGraphSpectrum& layer = m_layers[l];
    if (!layer.Enabled || !params.draw_spec[l] || layer.nch <= 0) continue;
    // Each layer stops at its own length, so a shorter layer yields fewer points.
    const int to = std::min(buff.to_channel, layer.nch);
    int k = 0;
    for (int ch = buff.from_channel; ch < to; ch += zoom, ++k) {
      // Point k averages channels from+k*zoom onwards. With zoom 4 and a window starting at 100,
      // point 0 averages 100 to 103. A last group cut short by `to` is divided by its own size,
      // not by zoom.
      const int end = std::min(to, ch + zoom);
      float sum = 0;
      for (int c = ch; c < end; ++c) sum += layer.spectrum[c];
      const float v = sum / (end - ch);
      buff.spec[l][k] = v;
      // The absolute value is used, so large negative values also raise the automatic scale.
      largest = std::max(largest, std::fabs(v));
      // Only the active layer's averaged points are summed.
      if (l == ActiveSpectIndex) total += v;
    }
  }
  spectrumScale = largest;
  buff.spec_summ_cnt = (float)total;
}

void SpecGraph::computeScale() {
  int index;
  // A valid scale_ind fixes the scale. Otherwise the first table entry at or above the largest
  // value is chosen, or the last entry if none is big enough. With entries 100, 200 and 500 and a
  // largest value of 150, entry 200 is chosen.
  if (buff.scale_ind >= 0 && buff.scale_ind < GRAPH_SCALES) {
    index = buff.scale_ind;
  } else {
    index = GRAPH_SCALES - 1;
    for (int i = 0; i < GRAPH_SCALES; ++i)
      if (params.spec_scale[i] >= spectrumScale) {
        index = i;
        break;
      }
  }
  buff.calc_scale_ind = index;
  const float full = params.spec_scale[index];
  // Small full scales get their labels multiplied, so a full scale of 0.05 uses ×100 and its top
  // label reads 5.
  m_multiplier = full < 0.01f ? 1000 : full < 0.1f ? 100 : full < 1 ? 10 : 1;
  float height = (float)(buff.gbottom - buff.gtop);
  // With negative values the zero line sits mid-plot, so each sign gets half the height.
  if (m_negative) height /= 2;
  const float t = transform(full);
  // dy is pixels per transformed unit; it is 0 when the transformed full scale is not positive.
  buff.dy = t > 0 ? height / t : 0;
}

int SpecGraph::valueToY(float v) const {
  // Negative values are mirrored through transform(-v), so the transform acts on the magnitude.
  // The clamp pins off-scale values to the plot edge.
  const int zero = m_negative ? (buff.gtop + buff.gbottom) / 2 : buff.gbottom;
  const float t = v < 0 ? -transform(-v) : transform(v);
  const int y = zero - (int)std::lround(t * buff.dy);
  return std::clamp(y, buff.gtop, buff.gbottom);
}

// The first step of the table whose labels stand far enough apart; when none
// does (many channels on a narrow plot), ever larger steps of the same kind
// until one fits, so that there always is a step.
float SpecGraph::labelStep(const QFontMetrics& fm) {
  const int plot_w = buff.gright - buff.gleft;
  const float shown = (float)std::max(1, buff.to_channel - buff.from_channel);
  // Energy labels are used only on the channel axis, with energy on and outside data mode.
  const bool energy = m_axis_x_type == 0 && params.axis_energy_on && !m_data_mode;
  const float last_value = energy ? ch2ene((float)buff.to_channel) : (float)buff.to_channel;
  // The label width is measured on the text of the right-hand end value.
  const float label_w = fm.horizontalAdvance(m_axis_x_type == 1 ? QString("00:00:00") : axisNumber(last_value));
  auto fits = [&](float step_value) {
    float step_ch = step_value;
    if (energy) {
      // An energy step is turned into channels at the window's left edge, so a nonlinear
      // calibration is judged where the labels begin.
      const float c0 = ene2ch(ch2ene((float)buff.from_channel));
      step_ch = ene2ch(ch2ene(c0) + step_value) - c0;
    }
    // A step fits when its pixel span is at least kLabelGap label widths. For example, with 800
    // pixels, 1024 channels and 30-pixel labels, a 50-channel step spans about 39 pixels, which is
    // at least 36, so it fits.
    return step_ch > 0 && step_ch * plot_w / shown >= kLabelGap * label_w;
  };
  for (int i = 0; i < 5; ++i)
    if (params.spec_scale_x[i] > 0 && fits(params.spec_scale_x[i])) return params.spec_scale_x[i];
  // The fallback tries 500, 1000, 2000, 5000, 10000 and so on, while the decade stays below 1e9.
  for (float decade = 500; decade < 1e9f; decade *= 10)
    for (float m : {1.0f, 2.0f, 5.0f})
      if (fits(decade * m)) return decade * m;
  // The last resort is a step as large as the end value, at least 1, which leaves about one label.
  return std::max(1.0f, last_value);
}

void SpecGraph::render() {
  QPainter p(&doubleBuffer);
  // Layers of the picture: axes and grid first, then ROIs and lines, then spectra over them, then
  // texts on top.
  p.fillRect(rect(), Qt::black);
  QFont f = font();
  f.setPointSize(params.axis_font_size);
  p.setFont(f);
  drawAxes(p);
  drawOverlays(p);
  drawLayers(p);
  drawTexts(p);
}

void SpecGraph::drawAxes(QPainter& p) {
  const QFontMetrics fm = p.fontMetrics();
  const bool energy = m_axis_x_type == 0 && params.axis_energy_on && !m_data_mode;
  const QPen grid(params.grid_col, 1, Qt::DotLine);
  const QPen axis(params.axis_col, 1);

  // Vertical scale: five divisions (or decades when logarithmic).
  const float full = params.spec_scale[buff.calc_scale_ind];
  QVector<float> ticks;
  if (buff.log) {
    float v = 1;
    // Log ticks are 1, 10, 100 and so on up to the full scale. The 1.0001 factor keeps a full
    // scale of exactly 1000 despite float rounding.
    for (int k = 0; k < kMaxLabels && v <= full * 1.0001f; ++k, v *= 10) ticks.append(v);
  } else {
    const int marks = std::max(1, params.mark_step_y);
    // Linear ticks split the full scale evenly; a full scale of 500 with 5 marks gives 100, 200,
    // 300, 400 and 500.
    for (int k = 1; k <= marks; ++k) ticks.append(full * k / marks);
  }
  if (m_negative)
    for (int i = 0, n = ticks.size(); i < n; ++i) ticks.append(-ticks[i]);
  for (float v : ticks) {
    const int y = valueToY(v);
    p.setPen(grid);
    p.drawLine(buff.gleft + 1, y, buff.gright, y);
    if (params.draw_axis_y_lab) {
      p.setPen(axis);
      const QString t = axisNumber(v * m_multiplier);
      p.drawText(QRect(0, y - fm.height() / 2, buff.gleft - 3, fm.height()), Qt::AlignRight | Qt::AlignVCenter, t);
    }
  }

  // Horizontal labels.
  const float step = labelStep(fm);
  // The chosen step is stored in channels, converted at the left edge when the axis shows energy.
  m_label_step = energy ? ene2ch(ch2ene((float)buff.from_channel) + step) - (float)buff.from_channel : step;
  const float first_value = energy ? ch2ene((float)buff.from_channel) : (float)buff.from_channel;
  const float last_value = energy ? ch2ene((float)buff.to_channel) : (float)buff.to_channel;
  // The first label is the first multiple of the step at or above the left value; channel 130 with
  // a step of 50 gives 150.
  const double first_label = std::ceil((double)first_value / step) * step;
  if (params.draw_axis_x_lab && step > 0 && std::isfinite(first_label) && std::isfinite(last_value)) {
    const double span = ((double)last_value - first_label) / step;
    // The label count is floor(span)+1, capped at kMaxLabels. Ending at 1024 gives a span of
    // 17.48, so 18 labels from 150 to 1000.
    const int labels = span < 0 ? 0 : (int)std::min<double>(kMaxLabels, std::floor(span) + 1);
    int last_right = -1000;
    for (int i = 0; i < labels; ++i) {
      const float v = (float)(first_label + (double)i * step);
      const float ch = energy ? ene2ch(v) : v;
      const int x = channelToX(ch);
      if (x < buff.gleft || x > buff.gright) continue;
      p.setPen(axis);
      if (m_show_marker_x) p.drawLine(x, buff.gbottom, x, buff.gbottom + 3);
      QString t;
      if (m_axis_x_type == 1)
        t = m_time.isValid() ? m_time.addSecs((int)v).toString("hh:mm:ss") : axisNumber(v);
      else
        t = axisNumber(v);
      const int w = fm.horizontalAdvance(t);
      // Labels are kept inside the widget. last_right starts far left, so the first label always
      // shows.
      int left = std::clamp(x - w / 2, 0, width() - w);
      if (left < last_right + 2) continue; // never overlap a label
      p.drawText(left, buff.gbottom + 3 + fm.ascent(), t);
      last_right = left + w;
    }
  }

  p.setPen(axis);
  if (params.draw_axis_y) p.drawLine(buff.gleft, buff.gtop, buff.gleft, buff.gbottom);
  if (params.draw_axis_x) {
    const int zero = m_negative ? (buff.gtop + buff.gbottom) / 2 : buff.gbottom;
    p.drawLine(buff.gleft, zero, buff.gright, zero);
  }
}

void SpecGraph::drawOverlays(QPainter& p) {
  const int top = buff.gtop, bottom = buff.gbottom;
  if (params.draw_rois) {
    QColor c = params.roi_col;
    // ROIs are filled translucently, so spectra and grid show through them.
    c.setAlpha(70);
    for (int i = 0; i < buff.rois.num; ++i) {
      float from = buff.rois.roi[i].from, to = buff.rois.roi[i].to;
      if (params.roi_energy_on) {
        // Energy ROIs are converted to channels before placing them.
        from = ene2ch(from);
        to = ene2ch(to);
      }
      const int x1 = std::clamp(channelToX(from), buff.gleft, buff.gright);
      const int x2 = std::clamp(channelToX(to), buff.gleft, buff.gright);
      // A ROI clamped to nothing, wholly outside the window, is not drawn.
      if (x2 > x1) p.fillRect(QRect(x1, top, x2 - x1, bottom - top), c);
    }
  }
  if (params.draw_stab_chann && !m_data_mode && m_axis_x_type == 0) {
    const int x = channelToX((float)params.stab_channel1);
    if (x > buff.gleft && x < buff.gright) {
      p.setPen(QPen(params.stab_channel_col, 1));
      p.drawLine(x, top, x, bottom);
    }
  }
  p.setPen(QPen(params.calib_line_channels, 1, Qt::DashLine));
  for (int ch : m_calib_channels) {
    const int x = channelToX((float)ch);
    if (x >= buff.gleft && x <= buff.gright) p.drawLine(x, top, x, bottom);
  }
  p.setPen(QPen(params.calib_line_counts, 1, Qt::DashLine));
  for (int c : m_calib_counts) {
    // Calibration counts are horizontal lines at the height of that value on the current scale.
    const int y = valueToY((float)c);
    p.drawLine(buff.gleft, y, buff.gright, y);
  }
}

void SpecGraph::drawLayers(QPainter& p) {
  const int zoom = std::max(1, channelZoom);
  const float step_px = buff.dx * zoom;
  const int zero = valueToY(0);
  auto draw_layer = [&](int l) {
    const TGraphSpectrum& layer = m_layers[l];
    if (!layer.Enabled || !params.draw_spec[l] || layer.nch <= 0) return;
    const int to = std::min(buff.to_channel, layer.nch);
    // Here count = ceil((to - from) / zoom), matching the points computePoints filled; channels 0
    // to 10 with zoom 4 give 3 points.
    const int count = (to - buff.from_channel + zoom - 1) / zoom;
    if (count <= 0) return;
    const QColor colour = m_monochromatic ? params.spec_col_mono[l] : params.spec_col[l];
    // One vertex per pixel column at most: where several points share a
    // column, the column shows their highest value, so no peak is lost.
    QPolygonF line;
    line.reserve(std::min(count, buff.gright - buff.gleft + 1) + 2);
    // The polygon starts and ends on the zero line, so the active layer's fill closes along the
    // baseline; the outline skips these two end points.
    line.append(QPointF(buff.gleft, zero));
    // INT32_MIN never equals a real column, so the first point always opens a column.
    int column = INT32_MIN;
    int column_y = 0;
    for (int k = 0; k < count; ++k) {
      const int x = buff.gleft + (int)(k * step_px + step_px / 2);
      const int y = valueToY(buff.spec[l][k]);
      if (x == column) {
        // A smaller y is higher on screen, so the column keeps its highest value.
        if (y < column_y) {
          column_y = y;
          line.last().setY(y);
        }
        continue;
      }
      column = x;
      column_y = y;
      line.append(QPointF(x, y));
    }
    line.append(QPointF(line.last().x(), zero));
    // Only the active layer is filled, with a third of its colour's alpha.
    if (l == ActiveSpectIndex) {
      QColor fill = colour;
      fill.setAlpha(colour.alpha() / 3);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawPolygon(line);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour, 1));
    p.drawPolyline(line.constData() + 1, line.size() - 2);
  };
  // The active layer is drawn last, so it is never hidden by the others.
  for (int l = 0; l < GRAPH_MAX_LAYERS; ++l)
    if (l != ActiveSpectIndex) draw_layer(l);
  draw_layer(ActiveSpectIndex);

  if (params.draw_peaks) {
    const QFontMetrics fm = p.fontMetrics();
    for (int i = 0; i < buff.peaks.num; ++i) {
      const graph_peak_t& pk = buff.peaks.peaks[i];
      const int x = channelToX(pk.channel);
      if (x < buff.gleft || x > buff.gright) continue;
      const int ch = std::clamp((int)pk.channel, 0, GRAPH_MAX_CHANNELS - 1);
      // The marker stands on the active layer's raw count at the peak channel; the channel is
      // clamped to the array bounds.
      const int y = valueToY((float)m_layers[ActiveSpectIndex].spectrum[ch]);
      p.setPen(QPen(pk.dublet ? params.dublet_col : params.peak_col, 1));
      // The tick runs from 14 to 3 pixels above the count and stays below the plot top.
      const int y_top = std::max(buff.gtop, y - 14);
      p.drawLine(x, y_top, x, std::max(y_top, y - 3));
      if (params.draw_peaklab) {
        QString t = params.draw_nuclides && pk.nuc_name[0] ? QString::fromUtf8(pk.nuc_name)
                                                           : QString::number(std::lround(pk.energy));
        const int w = fm.horizontalAdvance(t);
        p.drawText(std::clamp(x - w / 2, buff.gleft, buff.gright - w), std::max(buff.gtop + fm.ascent(), y_top - 2), t);
      }
    }
  }

  if (m_show_pointer && m_axis_x_type == 0) {
    // The cursor line is placed at the middle of its channel.
    const int x = channelToX(m_graph_pointer + 0.5f);
    if (x >= buff.gleft && x <= buff.gright) {
      p.setPen(QPen(params.marker_col, 1));
      p.drawLine(x, buff.gtop, x, buff.gbottom);
    }
  }
}

void SpecGraph::drawTexts(QPainter& p) {
  const QFontMetrics fm = p.fontMetrics();
  const int line_y = params.top_margin + fm.ascent() + 1;
  int left = 2;
  p.setPen(params.axis_col);
  if (params.draw_axis_caption && m_show_caption_y) {
    p.drawText(left, line_y, params.axis_x_cap);
    left += fm.horizontalAdvance(params.axis_x_cap) + 8;
  }
  if (m_show_caption_x && params.draw_axis_x_lab) {
    QString unit = m_axis_x_type == 1 ? tr("time") : (params.axis_energy_on && !m_data_mode ? tr("keV") : tr("ch"));
    p.drawText(buff.gright - fm.horizontalAdvance(unit), buff.gtop + fm.ascent(), unit);
  }
  // The cursor read-out: channel, energy and counts under the cursor.
  QString info = m_info_text;
  if (info.isEmpty() && m_show_pointer && m_axis_x_type == 0 && !m_data_mode) {
    const TGraphSpectrum& l = m_layers[ActiveSpectIndex];
    const int c = m_graph_pointer;
    // Beyond the active layer's length the read-out shows zero counts.
    const int counts = c < l.nch ? l.spectrum[c] : 0;
    info = tr("ch %1  %2 keV  %3").arg(c).arg(std::lround(ch2ene((float)c))).arg(counts);
  }
  if (!info.isEmpty()) {
    // 60 pixels at the right are left free for the corner text.
    const QString shown = fm.elidedText(info, Qt::ElideRight, std::max(0, width() - left - 60));
    p.drawText(left, line_y, shown);
  }
  // Blinking corner text is hidden during its off phases.
  if (!m_corner_text.isEmpty() && (!m_corner_blinking || m_corner_on)) {
    const int w = fm.horizontalAdvance(m_corner_text);
    QRect r(width() - w - 6, params.top_margin, w + 4, fm.height());
    p.fillRect(r, params.label_back);
    p.setPen(Qt::white);
    p.drawText(r, Qt::AlignCenter, m_corner_text);
  }
  // While a drag-to-zoom is armed and pressed, a thin bar marks the press position.
  if (extentMode && m_press_x >= 0) {
    QColor c = params.mouse_selection;
    c.setAlpha(90);
    p.fillRect(QRect(m_press_x, buff.gtop, 2, buff.gbottom - buff.gtop), c);
  }
}
