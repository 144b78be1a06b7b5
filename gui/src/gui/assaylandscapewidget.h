// The assay screen: runs one assay on the daemon, shows the growing assay
// spectrum with the progress of its samples, the dose rate and dose, and,
// once the sample is complete, the results of the selected calibration
// method. Its menus start a new assay, show the spectrum, record a note,
// store the assay, or leave. Alarm sounds are inhibited while the assay
// runs and come back as soon as it has finished.
#pragma once

#include <QSize>
#include <QWidget>
#include <memory>

#include "link/r52_wire.h"

class ContextMenu;
class MessageBox;
class QLabel;
class QProgressBar;
class QTableWidget;
class R52Protocol;
class RecordSoundWidget;
class SpecGraph;
class Spectrum;

class AssayLandscapeWidget : public QWidget {
  Q_OBJECT
public:
  explicit AssayLandscapeWidget(QWidget* parent = nullptr);
  ~AssayLandscapeWidget() override;

  // For tests and screenshots.
  bool finished() const { return m_assay_finished; }
  bool inhibited() const { return m_inhibited; }
  int measTime() const { return m_meas_time; }
  QString methodName() const { return m_current_method; }
  QProgressBar* progressBar() const { return m_progress; }
  ContextMenu* contextMenuWidget() const { return m_menu; }
  QStringList menuTexts() const { return m_menu_texts; }
  MessageBox* notice() const { return m_msg; }
  QTableWidget* results() const { return m_results; }
  SpecGraph* graph() const { return m_graph; }
  RecordSoundWidget* recorder() const { return m_sound; }
  int drawnSpectra() const { return m_drawn; }
  // Text of the results' first column at a row.
  QString resultText(int row, int col) const;

  static QString formatValue(float value);

signals:
  void switchWidget(int widget);

public slots:
  void setProtocol(std::shared_ptr<R52Protocol> protocol);
  void init(QSize size, QSize pos);
  void init(QSize size) { init(size, QSize(0, 0)); }
  void prepareShow() { checkMeasureMethod(); }
  void checkMeasureMethod();
  void clear();
  void spectrumData(std::shared_ptr<Spectrum> spectrum);
  void totalData(std::shared_ptr<R52_total_data> total);
  void assayData(std::shared_ptr<R52_assay_results> results);
  void menuAssay(int index);
  void menuAssayProgress(int index);
  void setMonochromatic(int) {}

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void finish();
  void startNew();
  void leave(int screen);
  void lift();
  void showContextMenu();
  void setCell(int row, const QString& text);

  QTableWidget* m_table = nullptr;
  QLabel* m_count = nullptr;
  QLabel* m_caption = nullptr;
  QProgressBar* m_progress = nullptr;
  SpecGraph* m_graph = nullptr;
  QTableWidget* m_results = nullptr;
  ContextMenu* m_menu = nullptr;
  MessageBox* m_msg = nullptr;
  RecordSoundWidget* m_sound = nullptr;
  std::shared_ptr<R52Protocol> m_r52protocol;
  bool m_assay_finished = false;
  bool m_show_spectrum = false;
  bool m_progress_menu = false;
  bool m_inhibited = false;
  bool m_running = false;
  int m_extent_mode = 0;
  int m_current_meas_method = 0;
  QString m_current_method;
  int m_meas_time = 60;
  int m_drawn = 0;
  QSize m_size;
  QStringList m_menu_texts;
};
