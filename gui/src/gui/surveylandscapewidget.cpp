/*
 * Survey screen in landscape: a four-row table of counts, background, dose rate and dose sits
 * above a rolling time graph of gamma counts and neutrons. totalData adds each total to capped
 * histories. While the screen is live and no menu animates, it also redraws the graph and the
 * table. statusData updates the recording mark and the background cell. The S key opens a context
 * menu, and contextMenu maps each choice back to a fixed action slot. Pausing turns the graph into
 * a browsable view with a cursor, scaling and an extent zoom. init can run again without
 * duplicating its menu connections.
 */
#include "gui/surveylandscapewidget.h"

#include "gui/contextmenu.h"
#include "gui/recordsoundwidget.h"
#include "gui/specgraph.h"
#include "rlk_cpp/r52protocol.h"
#include "utils/dose_utils.h"
#include "utils/key_focus.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QTimer>
#include <cstring>

namespace {
constexpr int kRowHeight = 20;
constexpr int kMainMenu = 11;
constexpr int kAssay = 7;
// Placeholder for a value not yet received.
const char* const kDash = "      -      ";

// Keeps only the newest kHistory values; one value past the cap drops the oldest.
void appendCapped(QVector<int>& v, int value) {
  v.append(value);
  if (v.size() > SurveyLandscapeWidget::kHistory) v.remove(0, v.size() - SurveyLandscapeWidget::kHistory);
}
} // namespace

SurveyLandscapeWidget::SurveyLandscapeWidget(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setFocusPolicy(Qt::StrongFocus);
  setStyleSheet("background-color: black; color: white;");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);

  // Column 0 holds the captions and column 1 the values as QLabel cell widgets. While the
  // background is being acquired, row 1 holds a progress bar instead.
  m_table = new QTableWidget(4, 2, this);
  m_table->horizontalHeader()->hide();
  m_table->verticalHeader()->hide();
  m_table->setFocusPolicy(Qt::NoFocus);
  m_table->setSelectionMode(QAbstractItemView::NoSelection);
  m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_table->setShowGrid(false);
  m_table->setStyleSheet("QTableWidget{border: none; background-color: black; color: white; font-size: 15px;} "
                         "QLabel{font-size: 15px;}");
  m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_table->verticalHeader()->setMinimumSectionSize(kRowHeight);
  m_table->verticalHeader()->setDefaultSectionSize(kRowHeight);
  const QStringList captions = {tr("CPS"), tr("Bg"), tr("DR"), tr("Dose")};
  for (int r = 0; r < 4; ++r) {
    m_table->setRowHeight(r, kRowHeight);
    auto* item = new QTableWidgetItem(captions[r]);
    item->setFlags(Qt::ItemIsEnabled);
    m_table->setItem(r, 0, item);
  }
  m_label_counts = new QLabel(kDash, this);
  m_label_counts->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_label_counts->setContentsMargins(0, 0, 4, 0);
  m_table->setCellWidget(0, 1, m_label_counts);
  // Rows 1 to 3 start with the dash placeholder, in labels made by setCustomValues.
  for (int r = 1; r < 4; ++r) setCustomValues(kDash, "", r, 1);
  m_table->setFixedHeight(4 * kRowHeight);
  layout->addWidget(m_table);

  m_graph = new SpecGraph(this);
  layout->addWidget(m_graph, 1);

  // The menu has no parent and is deleted in the destructor, as is the recorder.
  m_menu = new ContextMenu();
  m_menu->hide();
}

SurveyLandscapeWidget::~SurveyLandscapeWidget() {
  delete m_menu;
  delete m_sound;
}

void SurveyLandscapeWidget::setProtocol(std::shared_ptr<R52Protocol> protocol) {
  // All connections from the old protocol to this widget are dropped before the new protocol's
  // totalData and statusData are connected.
  if (m_r52protocol) m_r52protocol->disconnect(this);
  m_r52protocol = protocol;
  connect(protocol.get(), &R52Protocol::totalData, this, &SurveyLandscapeWidget::totalData);
  connect(protocol.get(), &R52Protocol::statusData, this, &SurveyLandscapeWidget::statusData);
}

void SurveyLandscapeWidget::init(QSize size, QSize pos) {
  m_size = size;
  setFixedSize(size);
  move(pos.width(), pos.height());
  m_table->setColumnWidth(0, 60);
  // The value column takes the width left after the 60 px caption column, minus 2 px.
  m_table->setColumnWidth(1, size.width() - 62);
  // The graph shows 90 points on a rolling time axis, without captions or cursor until it is
  // paused.
  m_graph->setNumChannels(90);
  m_graph->setAxisXType(1);
  m_graph->setGraphRolling(true);
  m_graph->continueLive(true);
  m_graph->setVisibleCaptionX(false);
  m_graph->setVisibleCaptionY(false);
  m_graph->setGraphPointer(false);
  m_menu->init(size, 0.6f, 0.8f, QPoint(pos.width(), pos.height()));
  // UniqueConnection keeps repeated init calls from connecting the menu twice.
  connect(m_menu, &ContextMenu::selectedItem, this, &SurveyLandscapeWidget::contextMenu, Qt::UniqueConnection);
  connect(m_menu, &ContextMenu::animationStarted, this, &SurveyLandscapeWidget::menuAnimationStarted,
          Qt::UniqueConnection);
  connect(m_menu, &ContextMenu::animationStopped, this, &SurveyLandscapeWidget::menuAnimationStopped,
          Qt::UniqueConnection);
  // A lambda cannot be a unique connection: connect it on the first set-up only.
  if (!m_init)
    connect(m_graph, &SpecGraph::graphPointerMoved, this, [this](int channel) {
            // Shows the layer 0 value at the cursor's channel in the counts cell, when that
            // channel lies inside the layer.
            const int shown = m_graph->layer(0) ? m_graph->layer(0)->nch : 0;
            if (channel >= 0 && channel < shown) updateInfoPanel(m_graph->layer(0)->spectrum[channel], channel, 0);
          });
  m_init = 1;
}

void SurveyLandscapeWidget::activateProtocols() {
  // Resumes drawing: clears the menu flag and redraws the stored history at once.
  m_refresh_spect = true;
  menuAnimationStopped();
  if (m_r52protocol) m_r52protocol->setLeds(0);
  showActivated(this);
}

void SurveyLandscapeWidget::hideEvent(QHideEvent* event) {
  // While the screen is hidden nothing is drawn, but totalData keeps adding to the histories.
  m_refresh_spect = false;
  m_menu_in_progress = false;
  QWidget::hideEvent(event);
}

void SurveyLandscapeWidget::redraw() {
  // Neutrons go to layer 1 and gamma counts to layer 0, each over the full kHistory span.
  m_graph->liveData(0, 0, m_neutrons, 1, kHistory);
  m_graph->liveData(0, 0, m_counts, 0, kHistory);
}

void SurveyLandscapeWidget::menuAnimationStopped() {
  m_menu_in_progress = false;
  redraw();
}

void SurveyLandscapeWidget::setCustomValues(QString value, QString unit, int row, int col) {
  // Out-of-range cells are ignored. A cell without a label gets a new one, which replaces any
  // other widget there.
  if (row < 0 || row >= m_table->rowCount() || col < 0 || col >= m_table->columnCount()) return;
  auto* label = qobject_cast<QLabel*>(m_table->cellWidget(row, col));
  if (!label) {
    label = new QLabel();
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setContentsMargins(0, 0, 4, 0);
    m_table->setCellWidget(row, col, label);
  }
  // The unit follows the value after a space; with an empty unit the value shows alone.
  label->setText(unit.isEmpty() ? value : value + " " + unit);
}

QString SurveyLandscapeWidget::cellText(int row) const {
  if (row == 0) return m_label_counts->text();
  auto* label = qobject_cast<QLabel*>(m_table->cellWidget(row, 1));
  return label ? label->text() : QString();
}

QProgressBar* SurveyLandscapeWidget::backgroundBar() const {
  QWidget* cell = m_table->cellWidget(1, 1);
  // Null while the background cell shows text rather than the progress bar.
  return cell ? cell->findChild<QProgressBar*>() : nullptr;
}

QString SurveyLandscapeWidget::countText() const { return m_label_counts->text(); }

void SurveyLandscapeWidget::updateInfoPanel(int counts, int, int) { m_label_counts->setText(QString::number(counts)); }

void SurveyLandscapeWidget::totalData(std::shared_ptr<R52_total_data> total) {
  if (!total) return;
  // The values are appended before any checks, so the history keeps growing while the screen is
  // paused, hidden or under the menu.
  appendCapped(m_neutrons, (int)total->neut_ok);
  appendCapped(m_counts, (int)total->gamma_total);
  if (m_menu_in_progress || !m_refresh_spect || !m_rolling) return;
  R52_params params;
  // Zeroed so that a failed getParams leaves dose_units at 0.
  std::memset(&params, 0, sizeof params);
  m_r52protocol->getParams(params);
  redraw();
  m_label_counts->setText(QString::number(total->gamma_total));
  QString value, unit;
  formatDose(total->dose_rate, params.dose_units, &value, &unit);
  // The dose rate gets "/hr" after its unit; the accumulated dose uses the unit alone.
  setCustomValues(value, unit + "/hr", 2, 1);
  formatDose(total->acc_dose, params.dose_units, &value, &unit);
  setCustomValues(value, unit, 3, 1);
}

void SurveyLandscapeWidget::statusData(std::shared_ptr<R52_status> status) {
  if (!status) return;
  m_record_survey = (int)status->record_survey;
  // The recording mark updates even during a menu animation.
  m_graph->setCornerText(m_record_survey ? tr("REC") : QString(), m_record_survey != 0);
  if (m_menu_in_progress) return;
  const float perc = status->bg_acq_perc;
  // A percentage in [0, 100) shows progress, so 42.7 sets the bar to 42. Any other value,
  // including 100, replaces the bar with the average background rate.
  if (perc < 100.0f && perc >= 0.0f) {
    QProgressBar* bar = backgroundBar();
    if (!bar) {
      auto* cell = new QWidget();
      bar = new QProgressBar(cell);
      bar->setGeometry(40, 4, 97, 12);
      bar->setTextVisible(false);
      bar->setRange(0, 100);
      // setCellWidget replaces the label that was in the cell.
      m_table->setCellWidget(1, 1, cell);
    }
    bar->setValue((int)perc);
    return;
  }
  // Removing the bar's cell leaves the cell empty, so setCustomValues creates a new label there.
  if (backgroundBar()) m_table->removeCellWidget(1, 1);
  setCustomValues(QString::number(status->bg_avg_cps, 'f', 1), "cps", 1, 1);
}

void SurveyLandscapeWidget::showContextMenu() {
  if (m_r52protocol) {
    R52_status status;
    std::memset(&status, 0, sizeof status);
    // The recording state is refreshed from the daemon so that the record entry's text matches it.
    if (m_r52protocol->getStatus(status)) m_record_survey = (int)status.record_survey;
    m_r52protocol->setLeds(2);
  }
  QStringList texts, icons;
  // The first five entries are fixed. Store note, AutoScale with Extent Mode, and Main Menu follow
  // only when recording, when paused, and in manual mode, in that order.
  texts << tr("Continue") << tr("Assay") << (m_record_survey ? tr("Stop record") : tr("Start record"))
        << (m_rolling ? tr("Pause") : tr("Resume")) << tr("Reacquire bg");
  icons << ":/icons/continue.svg" << ":/icons/spectrum.svg" << ":/icons/record.svg"
        << (m_rolling ? ":/icons/pause.svg" : ":/icons/resume.svg") << ":/icons/reaquire_bg.svg";
  if (m_record_survey) {
    texts << tr("Store note");
    icons << ":/icons/note.svg";
  }
  if (!m_rolling) {
    texts << tr("AutoScale") << tr("Extent Mode");
    icons << ":/icons/autoscale.svg" << ":/icons/extent.svg";
  }
  if (!m_automatic_mode) {
    texts << tr("Main Menu");
    icons << ":/icons/main_menu.svg";
  }
  // Saved so that contextMenu can read back the text shown at each index.
  m_menu_texts = texts;
  m_menu->setupMenu(icons, texts, 4);
  m_menu->init(m_size, 0.6f, 0.8f, pos());
  m_menu->show();
}

void SurveyLandscapeWidget::contextMenu(int index) {
  if (index < 0) index = 0; // leaving the menu is "Continue"
  // The menu as shown: the entry's text decides, so that a missing "Store
  // note" or "Main Menu" cannot shift a choice onto another action.
  const QString text = index < m_menu_texts.size() ? m_menu_texts[index] : QString();
  // Maps the shown index onto fixed slots: 0–4 fixed, 5 Store note, 6 AutoScale (paused) or Main
  // Menu (rolling), 7 Extent Mode, 8 Main Menu. Without recording, indices from 5 move up by one.
  // For example, when paused in manual mode, shown index 7 (Main Menu) becomes slot 8.
  if (!m_record_survey && index >= 5) ++index;
  // Slot 6 while rolling, or slot 8 while paused, acts only if its shown text is Main Menu;
  // otherwise the choice does nothing.
  if (m_rolling && index == 6 && text != tr("Main Menu")) return;
  if (!m_rolling && index == 8 && text != tr("Main Menu")) return;
  switch (index) {
  case 0:
    if (m_r52protocol) m_r52protocol->setLeds(0);
    showActivated(this);
    break;
  case 1:
    m_refresh_spect = false;
    hide();
    emit switchWidget(kAssay, -1);
    break;
  case 2:
    if (m_r52protocol) m_r52protocol->recordSurvey(m_record_survey ? 0 : 1);
    showActivated(this);
    break;
  case 3:
    if (m_rolling) {
      // Pausing stops the live scroll and puts the cursor on the last channel. Resuming rescales,
      // jumps to the newest data and redraws.
      m_rolling = false;
      m_graph->continueLive(false);
      m_graph->setGraphRolling(false);
      m_graph->setGraphPointer(true);
      m_graph->graphPointer(m_graph->numChannels());
      if (m_r52protocol) m_r52protocol->setLeds(3);
    } else {
      m_graph->autoScale();
      moveToEndOfGraph();
      m_graph->setGraphPointer(false);
      m_graph->continueLive(true);
      m_graph->setGraphRolling(true);
      m_rolling = true;
      redraw();
      if (m_r52protocol) m_r52protocol->setLeds(0);
    }
    showActivated(this);
    break;
  case 4:
    if (m_r52protocol) m_r52protocol->reaquireBg();
    showActivated(this);
    break;
  // Store note opens the recorder, which returns focus here through its exit signal.
  case 5: openRecorder(); break;
  case 6:
    if (m_rolling) {
      exitSurvey();
    } else {
      m_graph->autoScale();
      showActivated(this);
    }
    break;
  case 7:
    // Extent mode 1 waits for S: the first press starts the zoom at the cursor and the second
    // applies it.
    m_extent_mode = 1;
    showActivated(this);
    break;
  case 8: exitSurvey(); break;
  default: showActivated(this); break;
  }
}

void SurveyLandscapeWidget::openRecorder() {
  // The recorder is created on first use with no parent, and its exit lambda returns focus to this
  // screen.
  if (!m_sound) {
    m_sound = new RecordSoundWidget(1, R52_NOTE_SURVEY_TYPE);
    connect(m_sound, &RecordSoundWidget::exit, this, [this] { showActivated(this); });
  }
  m_sound->setProtocol(m_r52protocol);
  m_sound->place(QRect(pos(), m_size), QSize(210, 140));
  showActivated(m_sound);
}

void SurveyLandscapeWidget::moveToEndOfGraph() {
  // Events queued meanwhile run first, so the end reached is the newest.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  // Moving by the whole history length lands on its end.
  m_graph->moveTimeGraph(kHistory);
}

void SurveyLandscapeWidget::makeGraphMove(int move) { m_graph->moveTimeGraph(move); }

void SurveyLandscapeWidget::exitSurvey() {
  // The rolling view is restored before leaving, so the screen starts live next time.
  m_graph->setGraphRolling(true);
  m_graph->continueLive(true);
  m_rolling = true;
  m_graph->setGraphPointer(false);
  m_refresh_spect = false;
  hide();
  emit switchWidget(kMainMenu, -1);
}

void SurveyLandscapeWidget::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_A:
  case Qt::Key_D: {
    // The cursor keys work only while paused.
    if (m_rolling) return;
    const int dir = event->key() == Qt::Key_D ? 1 : 0;
    // Repeated presses in one direction speed up: D, D, D gives steps 1, 2, 3, capped at 6. A
    // change of direction starts again at 1.
    m_move = dir == m_key ? std::min(m_move + 1, 6) : 1;
    m_key = dir;
    const int step = dir ? m_move : -m_move;
    const int before = m_graph->graphPointerChannel();
    m_graph->graphPointer(step);
    // When the cursor did not move, as at an edge, the graph scrolls by the same step instead.
    if (m_graph->graphPointerChannel() == before) makeGraphMove(step);
    return;
  }
  case Qt::Key_W:
    if (!m_rolling) m_graph->scaleUp();
    return;
  case Qt::Key_X:
    if (!m_rolling) m_graph->scaleDown();
    return;
  case Qt::Key_S: {
    const int x = m_graph->channelToX((float)m_graph->graphPointerChannel());
    if (m_extent_mode == 1) {
      m_graph->zoomExt(true);
      m_graph->zoomPress(x);
      m_extent_mode = 2;
    } else if (m_extent_mode == 2) {
      m_graph->zoomRelease(x);
      m_extent_mode = 0;
    } else {
      showContextMenu();
    }
    return;
  }
  default: QWidget::keyPressEvent(event);
  }
}
