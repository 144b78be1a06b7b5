/*
 * Runs a small state machine (IDLE, RECORDING, PLAYING, STOPPED in m_status) that turns key
 * presses and R52Protocol progress events into calls to record, play, stop and assign a voice
 * note. The W, X, A and D keys move the highlight over the four buttons, and S acts on the
 * highlighted one. Recording, playback and storing all go through the protocol object given to
 * setProtocol, using the note id returned by startRecordAudio or set from outside. The sound
 * inhibition is tracked in m_inhibited, so lift() only clears an inhibition that actually took
 * effect. exitDialog() is the common way out: it stops whatever runs, lifts the inhibition, emits
 * exit and hides.
 */
#include "gui/recordsoundwidget.h"

#include "link/r52_codes.h"
#include "rlk_cpp/r52protocol.h"
#include "utils/key_focus.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Two style sheets, for an idle and a highlighted button; select() gives exactly one button the
// highlighted sheet.
const char* const kIdle =
    "color: white; font-size: 13px; padding: 0px; Background-color:#3f3f3f;border-style: outset; border-width: 1px; border-color: beige;border-radius:4";
const char* const kSelected = "color: white; font-size: 13px; padding: 0px; Background-color: rgba(40,105,253,60%);border-style: outset; border-width: 1px; "
                              "border-color: beige;border-radius:4";
// Button numbers are 1-based and follow the order of the texts, so select() compares them with i +
// 1 and m_buttons[0] is Rec.
enum { BUTTON_RECORD = 1, BUTTON_PLAY = 2, BUTTON_STORE = 3, BUTTON_EXIT = 4 };
enum { IDLE = 0, RECORDING = 1, PLAYING = 2, STOPPED = 3 };
} // namespace

// The window flags make the dialog a frameless top-level window, even when it has a parent.
RecordSoundWidget::RecordSoundWidget(int mode, int note_type, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_mode(mode), m_note_type(note_type) {
  // The dialog takes the keys itself; the buttons get NoFocus below, so every key reaches
  // keyPressEvent instead of a button.
  setFocusPolicy(Qt::StrongFocus);
  // The object name is what the #recorder selector in the sheet below matches, and
  // WA_StyledBackground lets a plain QWidget paint that background.
  setObjectName("recorder");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#recorder{background-color: black; border: 2px solid white; border-radius: 7px;} "
                "QLabel{color: white; background: transparent;} QPushButton{color: white; font-size: 13px; padding: 0px;}");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 8);
  layout->setSpacing(4);
  auto* caption = new QLabel(tr("Record Note"), this);
  caption->setAlignment(Qt::AlignCenter);
  layout->addWidget(caption);
  m_status_label = new QLabel(this);
  m_status_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(m_status_label);
  m_bar = new QProgressBar(this);
  // The bar shows percent; progressData scales each position against its total.
  m_bar->setRange(0, 100);
  m_bar->setTextVisible(false);
  m_bar->setFixedHeight(12);
  layout->addWidget(m_bar);
  auto* row = new QGridLayout();
  row->setSpacing(4);
  const QStringList texts = {tr("Rec"), tr("Play"), tr("Store"), tr("Exit")};
  for (int i = 0; i < 4; ++i) {
    m_buttons[i] = new QPushButton(texts[i], this);
    m_buttons[i]->setFocusPolicy(Qt::NoFocus);
    m_buttons[i]->setFixedSize(44, 26);
    row->addWidget(m_buttons[i], 0, i);
  }
  layout->addLayout(row);
  select(BUTTON_RECORD);
}

// Lifting on destruction keeps an inhibition from outliving the dialog; it does nothing if none is
// set.
RecordSoundWidget::~RecordSoundWidget() { lift(); }

// The old protocol's connections to this widget are cut first, so a replaced protocol can no
// longer deliver progress here.
void RecordSoundWidget::setProtocol(std::shared_ptr<R52Protocol> protocol) {
  if (m_r52protocol) m_r52protocol->disconnect(this);
  m_r52protocol = protocol;
  if (protocol) connect(protocol.get(), &R52Protocol::progressData, this, &RecordSoundWidget::progressData);
}

// Centres the dialog over the area: an area of (0,0,320,240) and a size of 220x120 put it at
// (50,60).
void RecordSoundWidget::place(QRect area, QSize size) {
  setFixedSize(size);
  move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

// Returns empty while the label is hidden, as it is right after each showing.
QString RecordSoundWidget::statusText() const { return m_status_label->isVisible() ? m_status_label->text() : QString(); }
int RecordSoundWidget::progress() const { return m_bar->value(); }

void RecordSoundWidget::select(int button) {
  m_button = button;
  for (int i = 0; i < 4; ++i) m_buttons[i]->setStyleSheet(i + 1 == button ? kSelected : kIdle);
}

void RecordSoundWidget::inhibit() {
  // The flag is set only when setInhibition reports success, so a failed or missing protocol
  // leaves nothing for lift() to undo.
  if (m_r52protocol && m_r52protocol->setInhibition(1, 2)) m_inhibited = true;
}

void RecordSoundWidget::lift() {
  // Without a protocol the flag is still cleared, so the next inhibit() starts fresh.
  if (!m_inhibited) return;
  if (m_r52protocol) m_r52protocol->setInhibition(0, 0);
  m_inhibited = false;
}

// Every showing resets the label, the bar and the highlight to Rec.
void RecordSoundWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  m_status_label->hide();
  m_bar->setValue(0);
  select(BUTTON_RECORD);
  // Mode 1 waits for the user to press Rec; any other mode plays the note at once, and startPlay
  // closes the dialog if it cannot.
  if (m_mode == 1) {
    m_recorded = false;
    m_status = IDLE;
  } else {
    startPlay();
  }
}

void RecordSoundWidget::startRecord() {
  inhibit();
  // The id stays -1 unless startRecordAudio fills it in.
  int id = -1;
  if (!m_r52protocol || !m_r52protocol->startRecordAudio(id)) {
    // Nothing records: the inhibition goes with the attempt.
    lift();
    m_status_label->setText(tr("Recording failed"));
    m_status_label->show();
    return;
  }
  // The id is kept for playback, for storing and for exitDialog's choice between STOPPED and IDLE.
  m_file_note_id = id;
  m_status_label->setText(tr("Recording..."));
  m_status_label->show();
  m_status = RECORDING;
}

// Stopping a recording leads straight into playing it back, so S on Rec first records and then
// replays.
void RecordSoundWidget::cancelRecord() {
  if (m_r52protocol) m_r52protocol->stopRecordAudio();
  startPlay();
  // The playback sets its own inhibition when it runs; a failed one has
  // closed the dialog already.
  if (m_status != PLAYING) lift();
}

// Any failure (no protocol, no note id, playAudio refused) closes the whole dialog instead of
// showing an error; on success Play is highlighted, so the next S stops the playback.
void RecordSoundWidget::startPlay() {
  inhibit();
  if (!m_r52protocol || m_file_note_id < 0 || !m_r52protocol->playAudio(m_file_note_id)) {
    exitDialog();
    return;
  }
  m_status_label->setText(tr("Playing..."));
  m_status_label->show();
  m_status = PLAYING;
  select(BUTTON_PLAY);
}

// Marks the note as heard, which unlocks free button movement and Store in keyPressEvent.
void RecordSoundWidget::cancelPlay() {
  if (m_r52protocol) m_r52protocol->stopAudio();
  m_recorded = true;
  m_status = STOPPED;
  lift();
  emit canceledPlay();
}

void RecordSoundWidget::storeRecord() {
  // Without a protocol or a note id nothing is stored, yet the dialog still closes; only a refused
  // assignNote keeps it open with "Not stored".
  if (m_r52protocol && m_file_note_id >= 0 && !m_r52protocol->assignNote(m_note_type, m_file_note_id)) {
    m_status_label->setText(tr("Not stored"));
    m_status_label->show();
    return;
  }
  exitDialog();
}

void RecordSoundWidget::exitDialog() {
  // Whatever is still running stops, and the sounds come back.
  if (m_r52protocol) {
    if (m_status == RECORDING) m_r52protocol->stopRecordAudio();
    if (m_status == PLAYING) m_r52protocol->stopAudio();
  }
  // A running state must not survive the hide: a recording with id 7 ends as STOPPED, and one
  // without an id ends as IDLE.
  if (m_status == RECORDING || m_status == PLAYING) m_status = m_file_note_id >= 0 ? STOPPED : IDLE;
  lift();
  emit exit();
  hide();
}

void RecordSoundWidget::progressData(std::shared_ptr<R52_progress_indication> p) {
  // Progress of other kinds, and any progress while the dialog is hidden, is ignored.
  if (!p || p->id != R52_PROGRESS_AUDIO || !isVisible()) return;
  // Kind 0 is recording and any other kind is playback, as the texts below choose.
  const int kind = (int)p->arg[0];
  const uint32_t pos = p->arg[1], total = p->arg[2];
  // A zero total is dropped before the division below.
  if (total == 0) return;
  // The position is capped at the total: pos 30 of 120 gives 25, and pos 150 of 120 gives 100.
  m_bar->setValue((int)(100.0 * std::min(pos, total) / total));
  if (pos < total) {
    m_status_label->setText(kind == 0 ? tr("Recording...") : tr("Playing..."));
    m_status_label->show();
    return;
  }
  // A recording end counts only while still RECORDING, so an end that arrives after cancelRecord
  // is not played twice; the inhibition set by startRecord stays for this playback.
  if (kind == 0) {
    if (m_status != RECORDING) return;
    // The recording reached the daemon's limit and ended by itself.
    if (!m_r52protocol || !m_r52protocol->playAudio(m_file_note_id)) {
      exitDialog();
      return;
    }
    m_status = PLAYING;
    select(BUTTON_PLAY);
    return;
  }
  // A playback end is handled like cancelPlay, but it emits finishedPlay and closes the dialog
  // when hideAfterPlay was set.
  if (m_status != PLAYING) return;
  m_recorded = true;
  m_status = STOPPED;
  lift();
  emit finishedPlay();
  if (m_hide_after_play) exitDialog();
}

void RecordSoundWidget::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_W:
  case Qt::Key_X: {
    const int step = event->key() == Qt::Key_X ? 1 : -1;
    // Once a note has been heard and nothing runs, W and X step one button, clamped to 1..4 (X on
    // Exit stays on Exit); before that only Rec and Exit are reachable in IDLE, and otherwise the
    // highlight stays.
    if (m_recorded && m_status != RECORDING && m_status != PLAYING) {
      select(std::clamp(m_button + step, 1, 4));
    } else if (m_status == IDLE) {
      select(step > 0 ? BUTTON_EXIT : BUTTON_RECORD);
    }
    return;
  }
  case Qt::Key_A:
  case Qt::Key_D: {
    // The left and right keys move along the row of buttons as well.
    QKeyEvent e(QEvent::KeyPress, event->key() == Qt::Key_D ? Qt::Key_X : Qt::Key_W, Qt::NoModifier);
    keyPressEvent(&e);
    return;
  }
  case Qt::Key_S:
    switch (m_button) {
    case BUTTON_EXIT: exitDialog(); break;
    // Rec toggles: S while recording stops and plays back, S while playing does nothing, and any
    // other state starts a new recording.
    case BUTTON_RECORD:
      if (m_status == RECORDING)
        cancelRecord();
      else if (m_status != PLAYING)
        startRecord();
      break;
    // Play stops a running playback, replays in STOPPED and does nothing in IDLE.
    case BUTTON_PLAY:
      if (m_status == PLAYING)
        cancelPlay();
      else if (m_status == STOPPED)
        startPlay();
      break;
    case BUTTON_STORE:
      // Store needs a heard note and nothing running.
      if (m_recorded && m_status == STOPPED) storeRecord();
      break;
    }
    return;
  // Other keys go to the default QWidget handling.
  default: QWidget::keyPressEvent(event);
  }
}
