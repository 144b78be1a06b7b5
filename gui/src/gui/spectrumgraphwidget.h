// A spectrum graph as part of a screen: the graph, an information line, two
// caption lines and a context menu, driven by the instrument's keys (A/D
// cursor, W/X scale, S menu; after "Zoom" the next S starts a zoom at the
// cursor and the one after that applies it).
#pragma once

#include <QList>
#include <QSize>
#include <QStringList>
#include <QWidget>
#include <memory>

class ContextMenu;
class QLabel;
class R52Protocol;
class SpecGraph;
class Spectrum;

class SpectrumGraphWidget : public QWidget {
  Q_OBJECT
public:
  // Entries of the context menu; which ones it offers depends on the
  // context type.
  enum MenuEntry { Continue, Autoscale, Zoom, BackToMenu, Results, NewIdentify, Search, NewAssay, Survey };
  // Context types: the live spectrum, an assay, an identification.
  enum ContextType { LiveContext = 0, AssayContext = 1, IdentifyContext = 2 };

  explicit SpectrumGraphWidget(QWidget* parent = nullptr);
  ~SpectrumGraphWidget() override;

  void init(QSize size);
  void setProtocol(std::shared_ptr<R52Protocol> protocol);
  void setSpectrum(std::shared_ptr<Spectrum> spectrum);
  void switchToLayer(int layer);
  void setContextType(int type);
  void setInfoLabels(bool visible);
  void setCountInfoLabels(bool visible);
  void setAdvancedInfoLabels(bool visible);
  void setlabel1Caption(QString caption);
  void setlabel2Caption(QString caption);
  void updateInfoPanel(int live_time, int clock_time, int counts); // times in µs
  void setMonochromatic(int mono);
  SpecGraph* graph() const { return m_graph; }

  // For tests and screenshots.
  ContextMenu* contextMenu() const { return m_menu; }
  QList<int> menuEntries() const { return m_entries; }
  int zoomStage() const { return m_zoom_stage; }
  QString infoText() const;

signals:
  // The screen number to switch to ("Back to menu": the main menu).
  void switchWidget(int number);
  // An entry the embedding screen acts on (Results, New identify, ...).
  void menuAction(int entry);

public slots:
  void spectrumData(std::shared_ptr<Spectrum> spectrum);
  void menuSelected(int index);

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void openMenu();

  SpecGraph* m_graph;
  QLabel* m_info_count;
  QLabel* m_info_advanced;
  QLabel* m_label1;
  QLabel* m_label2;
  ContextMenu* m_menu;
  std::shared_ptr<R52Protocol> m_r52;
  int m_context_type = LiveContext;
  QList<int> m_entries;
  int m_zoom_stage = 0; // 1: "Zoom" chosen, 2: zoom started at the cursor
  QSize m_size;
};
