/*
 * Runs one assay through the shared R52Protocol and shows it as it grows. showEvent clears the
 * screen, connects the protocol's spectrum, total and result signals and calls startNew, which
 * sets the inhibition and starts the assay on the daemon. Each spectrumData call draws the
 * spectrum and moves the progress bar on until the actual sample reaches the total. Then finish
 * stops the assay, lifts the inhibition and swaps the graph for the results table that assayData
 * fills. The flags m_progress_menu, m_show_spectrum and m_assay_finished decide which menu layout,
 * which menu handler and which S-key behaviour apply. hideEvent undoes what showEvent set up, so
 * leave only has to hide the widget.
 */
#include "gui/assaylandscapewidget.h"

#include "gui/contextmenu.h"
#include "gui/messagebox.h"
#include "gui/recordsoundwidget.h"
#include "gui/specgraph.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/spectrum.h"
#include "utils/dose_utils.h"
#include "utils/key_focus.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstring>

namespace {
// Screen numbers passed to switchWidget when leaving; kSurvey also selects the LED mode that leave
// sets.
constexpr int kSurvey = 6;
constexpr int kMainMenu = 11;
// spectrumData ignores spectra with any other channel count.
constexpr int kChannels = 1024;
// Measuring time used when the calibration method gives none. It is also the progress range until
// the first spectrum supplies its own total.
constexpr int kDefaultMeasTime = 60;

// Reads a fixed-size char field that need not be zero-terminated. strnlen stops at n, so an 8-byte
// field holding 8 letters gives all 8 without reading past it.
QString fixedText(const char* s, size_t n) { return QString::fromLatin1(s, (int)strnlen(s, n)); }

// Shared look of both tables: no headers, focus, selection or scroll bars, and fixed 18 px rows,
// so the two-row top table fits its 36 px height exactly.
void styleTable(QTableWidget* t) {
  t->horizontalHeader()->hide();
  t->verticalHeader()->hide();
  t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  t->verticalHeader()->setMinimumSectionSize(18);
  t->verticalHeader()->setDefaultSectionSize(18);
  t->setFocusPolicy(Qt::NoFocus);
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setShowGrid(false);
  t->setStyleSheet("QTableWidget{border: none; background-color: black; color: white; font-size: 14px;}");
}
} // namespace

// Lays out the dose and DR table beside a column with the caption over the count, then the
// progress bar, then the graph and the results table sharing the rest. The results table starts
// hidden and only replaces the graph after finish.
AssayLandscapeWidget::AssayLandscapeWidget(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setFocusPolicy(Qt::StrongFocus);
  setStyleSheet("background-color: black; color: white;");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  auto* top = new QHBoxLayout();
  m_table = new QTableWidget(2, 2, this);
  styleTable(m_table);
  m_table->setFixedHeight(36);
  const QStringList captions = {tr("Dose"), tr("DR")};
  for (int r = 0; r < 2; ++r) {
    m_table->setItem(r, 0, new QTableWidgetItem(captions[r]));
    setCell(r, "      -      ");
  }
  top->addWidget(m_table, 1);
  auto* side = new QVBoxLayout();
  m_caption = new QLabel(this);
  m_caption->setStyleSheet("font-size: 12px;");
  m_count = new QLabel("-", this);
  m_count->setStyleSheet("font-size: 14px;");
  for (QLabel* l : {m_caption, m_count}) {
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setContentsMargins(0, 0, 4, 0);
    side->addWidget(l);
  }
  top->addLayout(side);
  layout->addLayout(top);
  m_progress = new QProgressBar(this);
  m_progress->setFixedHeight(14);
  m_progress->setStyleSheet("QProgressBar{font-size: 11px; color: white; border: 1px solid gray; text-align: center;}");
  layout->addWidget(m_progress);
  m_graph = new SpecGraph(this);
  layout->addWidget(m_graph, 1);
  m_results = new QTableWidget(0, 3, this);
  styleTable(m_results);
  layout->addWidget(m_results, 1);
  m_results->hide();
  // The menu and the message box are created without a parent, so the destructor deletes them.
  m_menu = new ContextMenu();
  m_menu->hide();
  // One menu serves both layouts. m_progress_menu, set by finish, decides which handler receives
  // the index, so an index means whatever the layout built by showContextMenu put there.
  connect(m_menu, &ContextMenu::selectedItem, this, [this](int index) {
    if (m_progress_menu)
      menuAssayProgress(index);
    else
      menuAssay(index);
  });
  m_msg = new MessageBox();
  m_msg->hide();
}

// m_sound is created only on the first note recording and may still be null here; deleting null
// does nothing.
AssayLandscapeWidget::~AssayLandscapeWidget() {
  delete m_menu;
  delete m_msg;
  delete m_sound;
}

void AssayLandscapeWidget::setProtocol(std::shared_ptr<R52Protocol> protocol) { m_r52protocol = protocol; }

// pos arrives as a QSize whose width is x and height is y. The third results column gets what is
// left after 90 + 130 + 2 px, so a 480 px wide screen gives it 258 px.
void AssayLandscapeWidget::init(QSize size, QSize pos) {
  m_size = size;
  setFixedSize(size);
  move(pos.width(), pos.height());
  m_table->setColumnWidth(0, 50);
  m_table->setColumnWidth(1, 150);
  m_results->setColumnWidth(0, 90);
  m_results->setColumnWidth(1, 130);
  m_results->setColumnWidth(2, size.width() - 222);
  m_graph->setVisibleCaptionX(false);
  m_menu->init(size, 0.6f, 0.8f, QPoint(pos.width(), pos.height()));
}

void AssayLandscapeWidget::setCell(int row, const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_table->setItem(row, 1, item);
}

// Values above 99 drop the decimal: 123.4 gives "123" and 12.34 gives "12.3". A field width of 3
// pads short values with spaces.
QString AssayLandscapeWidget::formatValue(float value) {
  return value > 99 ? QString("%1").arg(value, 3, 'f', 0) : QString("%1").arg(value, 3, 'f', 1);
}

// Sets the default time and an empty method name first, so any failed read further on leaves those
// defaults in place.
void AssayLandscapeWidget::checkMeasureMethod() {
  m_meas_time = kDefaultMeasTime;
  m_current_method.clear();
  if (!m_r52protocol) return;
  R52_params params;
  std::memset(&params, 0, sizeof params);
  if (!m_r52protocol->getParams(params)) return;
  m_current_meas_method = (int)params.active_meas_method;
  R52_calibration_method_name names;
  std::memset(&names, 0, sizeof names);
  if (!m_r52protocol->getCalibrationMethodNames(names)) return;
  // The method list may be shorter than the index the parameters name (a
  // method deleted since): then there is no method, and the default time.
  const int count = std::min<int>((int)names.count, R52_MAX_CALIB_METHOD_NAMES);
  if (m_current_meas_method < 0 || m_current_meas_method >= count) return;
  m_current_method = fixedText(names.name[m_current_meas_method], sizeof names.name[0]);
  m_caption->setText(m_current_method);
  // Method 0 keeps its name but always uses the default time. For any other method, a positive
  // meas_time of its first calibration entry replaces the default.
  if (m_current_meas_method == 0) return;
  R52_calibration_methods methods;
  std::memset(&methods, 0, sizeof methods);
  if (m_r52protocol->getCalibMethods(m_current_method, methods) && methods.method[0].meas_time > 0)
    m_meas_time = (int)methods.method[0].meas_time;
}

// Resets the display for a new assay. The progress range comes from m_meas_time, so
// checkMeasureMethod must run before this for the range to be right.
void AssayLandscapeWidget::clear() {
  for (int layer = 0; layer < 2; ++layer) m_graph->spectClear(layer);
  m_progress->setRange(0, m_meas_time);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  m_results->hide();
  m_results->setRowCount(0);
  m_graph->show();
  m_assay_finished = false;
  m_progress_menu = false;
  m_show_spectrum = false;
  m_drawn = 0;
}

// Qt::UniqueConnection stops repeated shows from connecting each slot twice.
void AssayLandscapeWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!m_r52protocol) return;
  clear();
  connect(m_r52protocol.get(), &R52Protocol::assaySpectrumData, this, &AssayLandscapeWidget::spectrumData,
          Qt::UniqueConnection);
  connect(m_r52protocol.get(), &R52Protocol::totalData, this, &AssayLandscapeWidget::totalData,
          Qt::UniqueConnection);
  connect(m_r52protocol.get(), &R52Protocol::assayResultsData, this, &AssayLandscapeWidget::assayData,
          Qt::UniqueConnection);
  startNew();
  m_r52protocol->setLeds(3);
}

// Reverses showEvent. The assay is stopped only if startNew reported it running, and cutting the
// signals makes a hidden screen ignore late data.
void AssayLandscapeWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!m_r52protocol) return;
  lift();
  if (m_running) m_r52protocol->stopAssay();
  m_running = false;
  disconnect(m_r52protocol.get(), &R52Protocol::assaySpectrumData, this, &AssayLandscapeWidget::spectrumData);
  disconnect(m_r52protocol.get(), &R52Protocol::totalData, this, &AssayLandscapeWidget::totalData);
  disconnect(m_r52protocol.get(), &R52Protocol::assayResultsData, this, &AssayLandscapeWidget::assayData);
}

// Only undoes an inhibition that startNew actually obtained, so the calls from both finish and
// hideEvent send it at most once.
void AssayLandscapeWidget::lift() {
  if (!m_inhibited || !m_r52protocol) return;
  m_r52protocol->setInhibition(0, 0);
  m_inhibited = false;
}

// A new assay on the daemon: a running one is stopped first, and the stop
// followed at once by the start makes the daemon begin a fresh sample.
void AssayLandscapeWidget::startNew() {
  clear();
  if (m_r52protocol->setInhibition(1, 1)) m_inhibited = true;
  if (m_running) m_r52protocol->stopAssay();
  m_running = m_r52protocol->startAssay();
  m_progress->setRange(0, m_meas_time);
  m_progress->setValue(0);
}

// Progress switches from the m_meas_time range to the spectrum's own sample count: actSample 30 of
// totalSample 60 shows "30/60". max(1, …) prevents a zero range, and clamp keeps a stray value
// inside it. Spectra arriving after finish are dropped.
void AssayLandscapeWidget::spectrumData(std::shared_ptr<Spectrum> spectrum) {
  if (!spectrum || spectrum->size() != kChannels || m_assay_finished) return;
  m_graph->showSpectrum(0, spectrum);
  ++m_drawn;
  const int total = std::max(1, spectrum->totalSample());
  m_progress->setRange(0, total);
  m_progress->setValue(std::clamp(spectrum->actSample(), 0, total));
  m_progress->setFormat("%v/%m");
  m_progress->setTextVisible(true);
  // At or past the end: a lost spectrum event must not keep the assay going.
  if (spectrum->actSample() >= total) finish();
}

// Marks the assay done so spectrumData drops later spectra, and routes menu choices to
// menuAssayProgress. It then lifts the inhibition, stops the daemon's assay and shows the results
// table in place of the graph.
void AssayLandscapeWidget::finish() {
  m_assay_finished = true;
  m_progress_menu = true;
  lift();
  m_menu->hide();
  if (m_r52protocol) {
    m_r52protocol->stopAssay();
    m_r52protocol->setLeds(2);
  }
  m_running = false;
  m_graph->hide();
  m_results->show();
}

// Row 1 gets the dose rate with "/hr" and row 0 the accumulated dose, both in the units from the
// parameters. A failed getParams leaves those units zeroed.
void AssayLandscapeWidget::totalData(std::shared_ptr<R52_total_data> total) {
  if (!total || !m_r52protocol) return;
  R52_params params;
  std::memset(&params, 0, sizeof params);
  m_r52protocol->getParams(params);
  QString value, unit;
  formatDose(total->dose_rate, params.dose_units, &value, &unit);
  setCell(1, value + " " + unit + "/hr");
  formatDose(total->acc_dose, params.dose_units, &value, &unit);
  setCell(0, value + " " + unit);
  m_count->setText(QString::number(total->gamma_total));
}

QString AssayLandscapeWidget::resultText(int row, int col) const {
  QTableWidgetItem* item = m_results->item(row, col);
  return item ? item->text() : QString();
}

// Rows 0–2 hold the method name, the dose and the dose rate. Result i goes to row 3+i with its
// name, its value and unit, and its ± correction. The count is capped at R52_MAX_ASSAY_RESULTS, so
// 5 results give 8 rows. The method read by checkMeasureMethod is preferred over the name in the
// results.
void AssayLandscapeWidget::assayData(std::shared_ptr<R52_assay_results> r) {
  if (!r || !m_r52protocol) return;
  R52_params params;
  std::memset(&params, 0, sizeof params);
  m_r52protocol->getParams(params);
  const int n = std::min<int>(r->count, R52_MAX_ASSAY_RESULTS);
  m_results->setRowCount(3 + n);
  auto put = [this](int row, int col, const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment((col ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    m_results->setItem(row, col, item);
  };
  put(0, 0, m_current_method.isEmpty() ? fixedText(r->method, sizeof r->method) : m_current_method);
  QString value, unit;
  formatDose(r->dose, params.dose_units, &value, &unit);
  put(1, 0, tr("Dose"));
  put(1, 1, value + " " + unit);
  formatDose(r->dr, params.dose_units, &value, &unit);
  put(2, 0, tr("Dose rate"));
  put(2, 1, value + " " + unit + "/hr");
  for (int i = 0; i < n; ++i) {
    const R52_assay_result& c = r->results[i];
    put(3 + i, 0, fixedText(c.name, sizeof c.name));
    put(3 + i, 1, formatValue(c.value) + " " + fixedText(c.unit, sizeof c.unit));
    put(3 + i, 2, QString::fromUtf8("\u00b1") + formatValue(c.corr));
  }
}

// The index sent back follows these lists. In the finished layout 0 is Continue and 6 is Main
// menu; in the running layout 0 is Continue and 4 is Main menu. These match the cases of
// menuAssayProgress and menuAssay, where index 0 falls to default and only reactivates this
// screen.
void AssayLandscapeWidget::showContextMenu() {
  QStringList texts, icons;
  if (m_progress_menu) {
    texts << tr("Continue") << tr("New assay") << tr("Spectrum") << tr("Record note") << tr("Save") << tr("Survey")
          << tr("Main menu");
    icons << ":/icons/continue.svg" << ":/icons/identify.svg" << ":/icons/results.svg" << ":/icons/note.svg"
          << ":/icons/save.svg" << ":/icons/survey.svg" << ":/icons/main_menu.svg";
  } else {
    texts << tr("Continue") << tr("New assay") << tr("Autoscale") << tr("Survey") << tr("Main menu");
    icons << ":/icons/continue.svg" << ":/icons/identify.svg" << ":/icons/autoscale.svg" << ":/icons/survey.svg"
          << ":/icons/main_menu.svg";
  }
  m_menu_texts = texts;
  m_menu->setupMenu(icons, texts, 4);
  m_menu->init(m_size, 0.6f, 0.8f, pos());
  if (m_r52protocol) m_r52protocol->setLeds(2);
  m_menu->show();
}

// Clears m_assay_finished before hiding. The LED mode depends on whether the target is the survey
// screen.
void AssayLandscapeWidget::leave(int screen) {
  m_assay_finished = false;
  hide(); // stops the assay and lifts the inhibition
  if (m_r52protocol) m_r52protocol->setLeds(screen == kSurvey ? 0 : 1);
  emit switchWidget(screen);
}

// Running layout: 1 starts a new assay, 2 autoscales, 3 and 4 leave. Continue and any other index
// reactivate the screen with LED mode 3.
void AssayLandscapeWidget::menuAssay(int index) {
  switch (index) {
  case 1:
    checkMeasureMethod();
    startNew();
    break;
  case 2: m_graph->autoScale(); break;
  case 3: leave(kSurvey); return;
  case 4: leave(kMainMenu); return;
  default: break;
  }
  if (m_r52protocol) m_r52protocol->setLeds(3);
  showActivated(this);
}

// Finished layout: 1 starts a new assay, 2 shows the spectrum, 3 opens the note recorder, which is
// created once and reused, 4 stores the assay behind a 1.5 s notice, and 5 and 6 leave.
void AssayLandscapeWidget::menuAssayProgress(int index) {
  switch (index) {
  case 1:
    checkMeasureMethod();
    startNew();
    if (m_r52protocol) m_r52protocol->setLeds(3);
    break;
  case 2:
    m_progress_menu = false;
    m_show_spectrum = true;
    m_results->hide();
    m_graph->show();
    m_graph->autoScale();
    break;
  case 3:
    if (!m_sound) {
      m_sound = new RecordSoundWidget(1, R52_NOTE_ASSAY_TYPE);
      connect(m_sound, &RecordSoundWidget::exit, this, [this] { showActivated(this); });
    }
    m_sound->setProtocol(m_r52protocol);
    m_sound->place(QRect(pos(), m_size), QSize(210, 140));
    showActivated(m_sound);
    return;
  case 4: {
    // Without a protocol storeAssay is never called, and the notice reports that the assay was not
    // saved.
    const bool stored = m_r52protocol && m_r52protocol->storeAssay();
    m_msg->clear();
    m_msg->setSize(QSize(m_size.width(), m_size.height() + pos().y()), QSize(200, 80));
    m_msg->setCaption(tr("Info"));
    m_msg->setText(stored ? tr("Assay saved.") : tr("Assay not saved."));
    m_msg->setOneTimeTimer(1500);
    showActivated(m_msg);
    if (m_r52protocol) m_r52protocol->setLeds(2);
    return;
  }
  case 5: leave(kSurvey); return;
  case 6: leave(kMainMenu); return;
  default: break;
  }
  showActivated(this);
}

// A and D move the graph pointer, W and X change the scale. S opens the menu, except while the
// finished spectrum is on view.
void AssayLandscapeWidget::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_A: m_graph->graphPointer(-1); return;
  case Qt::Key_D: m_graph->graphPointer(1); return;
  case Qt::Key_W: m_graph->scaleUp(); return;
  case Qt::Key_X: m_graph->scaleDown(); return;
  case Qt::Key_S:
    if (m_show_spectrum) {
      // Inspecting the finished spectrum: S zooms in two steps, or goes back
      // to the results when no zoom is under way.
      const int x = m_graph->channelToX((float)m_graph->graphPointerChannel());
      // The first S zooms at the pointer's x and sets m_extent_mode to 2. The next S releases the
      // zoom there, resets the mode and reopens the finished menu.
      if (m_extent_mode == 0) {
        m_graph->zoomExt(true);
        m_graph->zoomPress(x);
        m_extent_mode = 2;
      } else {
        m_graph->zoomRelease(x);
        m_extent_mode = 0;
        m_show_spectrum = false;
        m_progress_menu = true;
        showContextMenu();
      }
      return;
    }
    showContextMenu();
    return;
  default: QWidget::keyPressEvent(event);
  }
}
