// The survey screen, the start screen: background, dose rate, dose and the
// gamma count rate, with a rolling graph of the gamma and neutron count
// rates over up to six hours that can be paused and scrolled. Its context
// menu starts and stops survey recording, stores voice notes, re-acquires
// the background and leads to the assay screen or the main menu.
#pragma once

#include <QSize>
#include <QVector>
#include <QWidget>
#include <memory>

#include "link/r52_wire.h"

class ContextMenu;
class QLabel;
class QProgressBar;
class QTableWidget;
class R52Protocol;
class RecordSoundWidget;
class SpecGraph;
typedef R52_status_data R52_status;

class SurveyLandscapeWidget : public QWidget {
  Q_OBJECT
public:
  // Six hours of one-second total events.
  static constexpr int kHistory = 21600;

  explicit SurveyLandscapeWidget(QWidget* parent = nullptr);
  ~SurveyLandscapeWidget() override;

  // For tests and screenshots.
  ContextMenu* contextMenuWidget() const { return m_menu; }
  SpecGraph* graph() const { return m_graph; }
  RecordSoundWidget* recorder() const { return m_sound; }
  const QVector<int>& counts() const { return m_counts; }
  const QVector<int>& neutrons() const { return m_neutrons; }
  bool rolling() const { return m_rolling; }
  bool recording() const { return m_record_survey != 0; }
  // The text of a table cell's value (row 1 background, 2 dose rate, 3 dose).
  QString cellText(int row) const;
  QProgressBar* backgroundBar() const;
  QString countText() const;
  QStringList menuTexts() const { return m_menu_texts; }
  void openRecorderForScreenshot() { openRecorder(); }

signals:
  void switchWidget(int widget, int main_widget_cursor);
  void switchWidget(int widget);

public slots:
  void setProtocol(std::shared_ptr<R52Protocol> protocol);
  void setMonochromatic(int) {}
  void setAutomaticMode(bool state) { m_automatic_mode = state; }
  void init(QSize size, QSize pos);
  void init(QSize size) { init(size, QSize(0, 0)); }
  void activateProtocols();
  void exitSurvey();
  void contextMenu(int index);
  void makeGraphMove(int move);
  void updateInfoPanel(int counts, int channel, int energy);
  void menuAnimationStarted() { m_menu_in_progress = true; }
  void menuAnimationStopped();
  void totalData(std::shared_ptr<R52_total_data> total);
  void statusData(std::shared_ptr<R52_status> status);
  void setCustomValues(QString value, QString unit, int row, int col);
  void moveToEndOfGraph();
  void checkMeasureMethod(int current_method) { m_current_meas_method = current_method; }

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void showContextMenu();
  void openRecorder();
  void redraw();

  QTableWidget* m_table = nullptr;
  QLabel* m_label_counts = nullptr;
  SpecGraph* m_graph = nullptr;
  ContextMenu* m_menu = nullptr;
  RecordSoundWidget* m_sound = nullptr;
  QVector<int> m_counts;
  QVector<int> m_neutrons;
  bool m_rolling = true;
  int m_extent_mode = 0;
  int m_key = -1;
  int m_move = 1;
  int m_record_survey = 0;
  std::shared_ptr<R52Protocol> m_r52protocol;
  int m_init = 0;
  bool m_automatic_mode = false;
  bool m_menu_in_progress = false;
  bool m_refresh_spect = false;
  int m_current_meas_method = 0;
  QSize m_size;
  QStringList m_menu_texts;
};
