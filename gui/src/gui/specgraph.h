// The plotting widget of the GUI: up to ten spectra ("layers") over a channel
// or energy axis, or a rolling time series, with fixed vertical scales
// (linear or logarithmic), peaks, regions of interest, calibration lines, a
// channel cursor, zooming by dragging, and spectrum text files.
//
// Drawing goes to an off-screen pixmap; a change only marks what has to be
// recomputed (the repaint level) and the next paint does the work once.
#pragma once

#include "gui/graph_types.h"
#include "peaks/pk_peak.h"

#include <QPixmap>
#include <QPoint>
#include <QTime>
#include <QTimer>
#include <QVector>
#include <QWidget>
#include <memory>
#include <vector>

class MessageBox;
class Spectrum;

class SpecGraph : public QWidget {
  Q_OBJECT
public:
  // width and height: the initial size (0 leaves it to the layout);
  // data_mode: the layers hold values rather than spectra (data files, no
  // times or calibration); monochromatic: grey pens for the mono display.
  explicit SpecGraph(QWidget* parent = nullptr, int width = 0, int height = 0, bool data_mode = false,
                     bool monochromatic = false);
  ~SpecGraph() override;

  // Layers
  void showSpectrum(int layer, std::shared_ptr<Spectrum> spectrum, graph_peaks* peaks = nullptr);
  void showSpectrum(int layer, TGraphSpectrum* spectrum, graph_peaks* peaks = nullptr);
  void showSpectrum(int layer, const QVector<int>& channels, int live_time, int clock_time, float fwhm,
                    graph_peaks* peaks = nullptr);
  void liveData(int live_time, int clock_time, const QVector<int>& data, int layer = -1, int max_length = 0);
  void moveTimeGraph(int step);
  void spectClear(int layer);
  void enableLayer(int layer, bool enabled);
  const TGraphSpectrum* layer(int index) const;
  int activeLayer() const { return ActiveSpectIndex; }
  void setActiveLayer(int layer);

  // Overlays
  void setPeaks(graph_peaks* peaks);
  void setPeaks(const PK_peak_t* peaks, unsigned int count);
  void spectClearPeaks();
  const graph_peaks& peaks() const { return buff.peaks; }
  void setRois(graph_rois_t rois, bool draw, bool energy);
  void setCalibLines(QVector<int> counts, QVector<int> channels);
  void getCalibLines(QVector<int>& counts, QVector<int>& channels) const;

  // Energy axis
  void setEnergyParams(float offset, float slope, float quad, int calc);
  float ch2ene(float channel) const;
  float ene2ch(float energy) const;
  bool energyAxis() const { return params.axis_energy_on; }

  // Vertical scale
  void SetScale(int index);
  int Scale() const;
  float fullScale() const;
  bool isLog() const { return buff.log != 0; }
  void setNegativeValues(bool on);

  // Channel window and cursor
  void zoomExt(bool armed);
  bool zoomArmed() const { return extentMode; }
  void setPosition(float position);
  float windowPosition() const { return position; }
  float windowFraction() const { return windowSize; }
  int fromChannel() const { return buff.from_channel; }
  int toChannel() const { return buff.to_channel; }
  void setNumChannels(int channels);
  int numChannels() const { return m_num_channels; }
  void graphPointer(int move);
  void setGraphPointer(bool visible);
  int graphPointerChannel() const { return m_graph_pointer; }
  // The plot's x of a channel and the channel at an x (for the keyboard zoom).
  int channelToX(float channel) const;
  float xToChannel(int x) const;
  QRect plotRect() const;
  // Begins and ends a drag-to-zoom at a plot x, as the mouse does.
  void zoomPress(int x);
  void zoomRelease(int x);

  // Appearance
  void setMonochromatic(bool mono);
  void setVisibleMarkerX(bool visible);
  void setVisibleCaptionX(bool visible);
  void setVisibleCaptionY(bool visible);
  void setAxisXType(int type); // 0 channel/energy, 1 time
  void setTime(QTime time);
  void setGraphRolling(bool rolling);
  void continueLive(bool follow);
  void setEnableScrollGraph(bool enabled);
  void setCornerText(QString text, bool blinking);
  void setInfoPanel(QString text);
  void setXCaption(QString caption);
  bool dataMode() const { return m_data_mode; }

  // Files
  bool saveFile(QString path);
  bool openFile(QString path);
  QString lastError() const { return m_last_error; }

  // The horizontal label step in channels chosen at the last redraw.
  float labelStepChannels() const { return m_label_step; }
  const graph_spect_params_t& parameters() const { return params; }

signals:
  void zoomChanged(float position, float window_size);
  void graphPointerMoved(int channel);

public slots:
  void scaleUp();
  void scaleDown();
  void autoScale();
  void scaleLog();
  void scaleEnergy();
  void zoomFull();
  void zoomExtent();
  void saveSpectrum();
  void loadSpectrum();

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  enum RepaintLevel { kBlit = 0, kDraw = 1, kRecompute = 2 };
  void graphInitSpect();
  void createActions();
  void invalidate(RepaintLevel level);
  void updateWindow();
  void computePoints();
  void computeScale();
  void computeGeometry();
  void render();
  void drawAxes(QPainter& p);
  void drawLayers(QPainter& p);
  void drawOverlays(QPainter& p);
  void drawTexts(QPainter& p);
  float transform(float x) const;
  int valueToY(float v) const;
  float labelStep(const QFontMetrics& fm);
  void reportFileError(const QString& title, const QString& text);

  float position = 0;
  float windowSize = 1;
  int m_num_channels = 1024;
  bool extentMode = false;
  graph_spect_params_t params;
  std::unique_ptr<graph_spect_buff_t> buffer_storage;
  graph_spect_buff_t& buff;
  std::vector<TGraphSpectrum> m_layers;
  int ActiveSpectIndex = 0;
  int m_graph_pointer = 0;
  bool m_show_pointer = true;
  QPixmap doubleBuffer;
  int channelZoom = 1;
  float spectrumScale = 0;
  int m_multiplier = 1;
  bool m_graph_roll = true;
  int m_graph_roll_from = 0;
  bool m_continue_live = true;
  bool m_scroll_enabled = true;
  int m_axis_x_type = 0;
  QTime m_time;
  QVector<int> m_live_data;
  int m_live_max = 0;
  QString m_corner_text;
  bool m_corner_blinking = false;
  bool m_corner_on = true;
  QTimer m_blink_timer;
  QString m_info_text;
  QVector<int> m_calib_counts;
  QVector<int> m_calib_channels;
  bool m_monochromatic = false;
  bool m_data_mode = false;
  bool m_negative = false;
  bool m_energy_calibrated = false;
  bool m_show_marker_x = true;
  bool m_show_caption_x = true;
  bool m_show_caption_y = true;
  int m_repaint_level = kRecompute;
  int m_press_x = -1;
  float m_label_step = 0;
  QString m_last_error;
  MessageBox* m_error_box = nullptr;
};
