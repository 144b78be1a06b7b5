/*
 * Wraps a SpecGraph in a column with two rows of small labels below it (count and time
 * information, then two captions) and drives it from the instrument's keys and a context menu.
 * Live spectra arrive through spectrumData or setSpectrum. They are drawn only when their channel
 * count matches the graph, and each one drawn refreshes the information row. The context type sets
 * which entries openMenu offers; menuSelected handles the view entries itself and passes the rest
 * out as signals. The zoom stage ties the menu's "Zoom" to the next two presses of S.
 */
#include "gui/spectrumgraphwidget.h"

#include "gui/contextmenu.h"
#include "gui/settingsmenu.h"
#include "gui/specgraph.h"
#include "utils/key_focus.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/spectrum.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace {
struct EntryLook {
  const char* text;
  const char* icon;
};
// Indexed by MenuEntry values, so the order here must follow the enum. The texts are only marked
// for translation here; tr() in openMenu translates them in the class's own context.
const EntryLook kEntries[] = {
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Continue"), ":/icons/continue.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Autoscale"), ":/icons/autoscale.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Zoom"), ":/icons/extent.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Back to menu"), ":/icons/settings_menu.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Results"), ":/icons/settings_other.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "New identify"), ":/icons/settings_other.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Search"), ":/icons/settings_other.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "New Assay"), ":/icons/settings_other.svg"},
    {QT_TRANSLATE_NOOP("SpectrumGraphWidget", "Survey"), ":/icons/settings_other.svg"},
};
// Screen number sent with switchWidget for "Back to menu".
constexpr int kMainMenu = 11;
} // namespace

SpectrumGraphWidget::SpectrumGraphWidget(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_graph = new SpecGraph(this);
  column->addWidget(m_graph, 1);

  QFont small = font();
  small.setPointSize(9);
  // Each row holds a left and a right label with equal stretch, the right one right-aligned. Rows
  // are added below the graph in call order.
  auto line = [&](QLabel** left, QLabel** right) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(3, 0, 3, 0);
    *left = new QLabel(this);
    *right = new QLabel(this);
    (*left)->setFont(small);
    (*right)->setFont(small);
    (*right)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(*left, 1);
    row->addWidget(*right, 1);
    column->addLayout(row);
  };
  line(&m_info_count, &m_info_advanced);
  line(&m_label1, &m_label2);
  // The caption row stays hidden until a caption is set.
  m_label1->hide();
  m_label2->hide();

  m_menu = new ContextMenu(this);
  connect(m_menu, &ContextMenu::selectedItem, this, &SpectrumGraphWidget::menuSelected);
  // Fills m_entries with the live list, so the menu has entries before any screen sets a context.
  setContextType(LiveContext);
}

SpectrumGraphWidget::~SpectrumGraphWidget() = default;

void SpectrumGraphWidget::init(QSize size) {
  m_size = size;
  setFixedSize(size);
}

// The old protocol's connections to this widget are dropped. Here the protocol is used to set the
// LEDs when the menu opens.
void SpectrumGraphWidget::setProtocol(std::shared_ptr<R52Protocol> protocol) {
  if (m_r52) disconnect(m_r52.get(), nullptr, this, nullptr);
  m_r52 = std::move(protocol);
}

void SpectrumGraphWidget::setSpectrum(std::shared_ptr<Spectrum> spectrum) {
  if (!spectrum) return;
  const QVector<int> data = spectrum->data();
  // The daemon sends every spectrum twice, at 1024 and at 256 channels: the
  // graph follows the one of its own channel count (1024 unless a screen
  // chose otherwise) instead of redrawing at two resolutions each second.
  if (data.isEmpty() || data.size() != m_graph->numChannels()) return;
  m_graph->liveData((int)spectrum->liveTime(), (int)spectrum->clockTime(), data, -1, data.size());
  updateInfoPanel((int)spectrum->liveTime(), (int)spectrum->clockTime(), spectrum->sum());
}

void SpectrumGraphWidget::spectrumData(std::shared_ptr<Spectrum> spectrum) { setSpectrum(spectrum); }

void SpectrumGraphWidget::switchToLayer(int layer) {
  const TGraphSpectrum* l = m_graph->layer(layer);
  if (!l) return;
  // Only the chosen layer stays enabled. A layer index without data returns before anything
  // changes.
  for (int i = 0; i < GRAPH_MAX_LAYERS; ++i) m_graph->enableLayer(i, i == layer);
  m_graph->setActiveLayer(layer);
  if (l->nch > 0) {
    m_graph->setNumChannels(l->nch);
    // The second energy parameter is 3072 divided by the channel count: 3.0 at 1024 channels and
    // 12.0 at 256. The full scale therefore spans 3072 at either resolution. A layer with no
    // channels keeps the current settings.
    m_graph->setEnergyParams(0, 3072.0f / l->nch, 0, 0);
  }
}

void SpectrumGraphWidget::setContextType(int type) {
  m_context_type = type;
  // Any type other than assay or identify gets the live list.
  switch (type) {
  case AssayContext: m_entries = {Continue, Results, NewAssay, Autoscale, Zoom, BackToMenu}; break;
  case IdentifyContext: m_entries = {Continue, NewIdentify, Search, Autoscale, Zoom, Survey, BackToMenu}; break;
  default: m_entries = {Continue, Autoscale, Zoom, BackToMenu}; break;
  }
}

void SpectrumGraphWidget::setInfoLabels(bool visible) {
  m_info_count->setVisible(visible);
  m_info_advanced->setVisible(visible);
}
void SpectrumGraphWidget::setCountInfoLabels(bool visible) { m_info_count->setVisible(visible); }
void SpectrumGraphWidget::setAdvancedInfoLabels(bool visible) { m_info_advanced->setVisible(visible); }

void SpectrumGraphWidget::setlabel1Caption(QString caption) {
  m_label1->setText(caption);
  // Both captions share one row. The row shows while either caption has text and hides only when
  // both are empty.
  m_label1->setVisible(!caption.isEmpty() || !m_label2->text().isEmpty());
  m_label2->setVisible(m_label1->isVisible());
}

void SpectrumGraphWidget::setlabel2Caption(QString caption) {
  m_label2->setText(caption);
  m_label2->setVisible(!caption.isEmpty() || !m_label1->text().isEmpty());
  m_label1->setVisible(m_label2->isVisible());
}

// Times in microseconds, as the spectra carry them.
void SpectrumGraphWidget::updateInfoPanel(int live_time, int clock_time, int counts) {
  // A live time of 12345678 µs shows as "LT 12.3 s".
  m_info_count->setText(tr("LT %1 s  %2 cnts").arg(live_time / 1e6, 0, 'f', 1).arg(counts));
  // Dead time is the share of clock time that is not live: 9 s live of a 10 s clock gives 10.0 %.
  // A zero clock time shows 0.0 instead of dividing by zero.
  const double dead = clock_time > 0 ? (1.0 - (double)live_time / clock_time) * 100.0 : 0.0;
  m_info_advanced->setText(tr("RT %1 s  DT %2 %").arg(clock_time / 1e6, 0, 'f', 1).arg(dead, 0, 'f', 1));
}

QString SpectrumGraphWidget::infoText() const { return m_info_count->text() + " | " + m_info_advanced->text(); }

void SpectrumGraphWidget::setMonochromatic(int mono) { m_graph->setMonochromatic(mono == 1); }

void SpectrumGraphWidget::openMenu() {
  QStringList texts, icons;
  for (int e : m_entries) {
    texts << tr(kEntries[e].text);
    icons << kEntries[e].icon;
  }
  // Entries are built from m_entries in order, so the index the menu reports maps straight back in
  // menuSelected.
  m_menu->setupMenu(icons, texts, qMin(5, (int)m_entries.size()));
  // Until init has given a size, the widget's current size is used.
  const QSize area = m_size.isValid() ? m_size : size();
  m_menu->init(area, 0.75f, 0.9f, mapToGlobal(QPoint(0, 0)));
  if (m_r52) m_r52->setLeds(2);
  // showActivated hands key focus to the menu until it reports a choice.
  showActivated(m_menu, m_menu->menu());
}

void SpectrumGraphWidget::menuSelected(int index) {
  // The menu has hidden itself: the keys come back here.
  activateShown(this);
  // A negative index, as when the menu is left without a choice, only returns focus.
  if (index < 0 || index >= m_entries.size()) return;
  switch (m_entries[index]) {
  case Continue: break;
  case Autoscale: m_graph->autoScale(); break;
  // Only sets stage 1; the zoom itself happens on the following S presses in keyPressEvent.
  case Zoom: m_zoom_stage = 1; break;
  case BackToMenu:
    hide();
    emit switchWidget(kMainMenu);
    break;
  // Results, New identify, Search, New Assay and Survey go to the embedding screen, which receives
  // the MenuEntry value.
  default: emit menuAction(m_entries[index]); break;
  }
}

void SpectrumGraphWidget::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_A: m_graph->graphPointer(-1); break;
  case Qt::Key_D: m_graph->graphPointer(1); break;
  case Qt::Key_W: m_graph->scaleUp(); break;
  case Qt::Key_X: m_graph->scaleDown(); break;
  case Qt::Key_S: {
    // The cursor's channel plus 0.5 maps to the centre of that channel's column.
    const int x = m_graph->channelToX(m_graph->graphPointerChannel() + 0.5f);
    // Stage 1 starts the zoom at the cursor, and stage 2 applies it and returns to 0. At stage 0,
    // S opens the menu.
    if (m_zoom_stage == 1) {
      m_graph->zoomExt(true);
      m_graph->zoomPress(x);
      m_zoom_stage = 2;
    } else if (m_zoom_stage == 2) {
      m_graph->zoomRelease(x);
      m_zoom_stage = 0;
    } else {
      openMenu();
    }
    break;
  }
  default: QWidget::keyPressEvent(event); break;
  }
}
