/*
 * Builds the alarm screen and keeps it in step with the alarm status word. setAlarm reads four
 * 4-bit level fields into the kind lines and picks which buttons show and which one is selected.
 * With the horn bit set only Horn shows; with no alarm bit set only Continue shows; otherwise
 * Continue, Reset and Note show. The arrow keys move the selection among Continue, Reset and Note,
 * and S runs the selected action. Horn and Reset send confirmations through the R52 protocol. Note
 * hides this screen and shows a recorder widget, made once and deleted with this screen, whose
 * exit brings this screen back.
 */
#include "gui/alarmswidget.h"

#include "gui/recordsoundwidget.h"
#include "rlk_cpp/r52protocol.h"
#include "utils/key_focus.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const char* const kIdle =
    "Background-color:#3f3f3f;border-style: outset; border-width: 1px; border-color: beige;border-radius:4";
const char* const kSelected = "Background-color: rgba(40,105,253,60%);border-style: outset; border-width: 1px; "
                              "border-color: beige;border-radius:4";
// Indexed by field number: field k holds bits 4k to 4k+3 of the status word.
const char* const kKinds[4] = {"GAMMA", "NEUTRON", "DOSE RATE", "DOSE"};
// The selection cycles among these while no horn sounds.
const int kCycle[3] = {AlarmsWidget::KEY_CONTINUE, AlarmsWidget::KEY_RESET, AlarmsWidget::KEY_NOTE};
} // namespace

AlarmsWidget::AlarmsWidget(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setFocusPolicy(Qt::StrongFocus);
  setObjectName("alarms");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("#alarms{background-color: black; border: 2px solid white; border-radius: 7px;} "
                "QLabel{color: white; background: transparent;} QPushButton{color: white; font-size: 13px;}");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  layout->setSpacing(2);
  m_label_alarm = new QLabel(tr("ALARM"), this);
  m_label_alarm->setStyleSheet("color: #ff3030; font-size: 20px; font-weight: bold;");
  m_label_no_alarm = new QLabel(tr("NO ALARM"), this);
  m_label_no_alarm->setStyleSheet("color: #26e722; font-size: 20px; font-weight: bold;");
  for (QLabel* l : {m_label_alarm, m_label_no_alarm}) {
    l->setAlignment(Qt::AlignCenter);
    layout->addWidget(l);
  }
  for (int i = 0; i < 4; ++i) {
    m_lines[i] = new QLabel(this);
    m_lines[i]->setAlignment(Qt::AlignCenter);
    m_lines[i]->setStyleSheet("font-size: 14px;");
    layout->addWidget(m_lines[i]);
  }
  m_label_no_alarms = new QLabel(tr("No active alarms"), this);
  m_label_no_alarms->setAlignment(Qt::AlignCenter);
  m_label_no_alarms->setStyleSheet("font-size: 14px;");
  layout->addWidget(m_label_no_alarms);
  layout->addStretch(1);
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  const QStringList texts = {tr("Horn"), tr("Continue"), tr("Reset"), tr("Note")};
  for (int i = 0; i < 4; ++i) {
    m_buttons[i] = new QPushButton(texts[i], this);
    m_buttons[i]->setFocusPolicy(Qt::NoFocus);
    m_buttons[i]->setFixedHeight(28);
    row->addWidget(m_buttons[i]);
  }
  layout->addLayout(row);
  setAlarm(0);
}

AlarmsWidget::~AlarmsWidget() { delete m_sound; }

void AlarmsWidget::setSize(QSize window, QSize size) {
  m_window = window;
  setFixedSize(size);
  move((window.width() - size.width()) / 2, (window.height() - size.height()) / 2);
}

void AlarmsWidget::setAlarm(int word) {
  m_word = word;
  m_label_no_alarms->hide();
  for (int kind = 0; kind < 4; ++kind) {
    // For word 0x0120, field 1 is 2 and field 2 is 1, so only NEUTRON ALARM L2 and DOSE RATE ALARM
    // L1 are shown.
    const int bits = (word >> (4 * kind)) & 0xF;
    if (!bits) {
      m_lines[kind]->hide();
      continue;
    }
    // The lowest level raised names the line.
    const int level = bits & 1 ? 1 : bits & 2 ? 2 : bits & 4 ? 3 : 4;
    m_lines[kind]->setText(QString("%1 ALARM L%2").arg(kKinds[kind]).arg(level));
    m_lines[kind]->show();
  }
  // The status word puts the dose-rate levels in bits 8-11 and the dose
  // levels in bits 12-15; the lines above read them in that order.
  const bool any = (word & (kAllAlarms | kHorn)) != 0;
  if (word & kHorn) {
    // Button i carries key i+1 (Horn, Continue, Reset, Note, the order they were built in), so
    // each branch picks its buttons by key.
    for (int i = 0; i < 4; ++i) m_buttons[i]->setVisible(i + 1 == KEY_HORN);
    m_label_alarm->show();
    m_label_no_alarm->hide();
    setActiveKey(KEY_HORN);
  } else if (!any) {
    m_label_no_alarm->show();
    m_label_no_alarms->show();
    m_label_alarm->hide();
    for (int i = 0; i < 4; ++i) m_buttons[i]->setVisible(i + 1 == KEY_CONTINUE);
    setActiveKey(KEY_CONTINUE);
  } else {
    for (int i = 0; i < 4; ++i) m_buttons[i]->setVisible(i + 1 != KEY_HORN);
    m_label_alarm->show();
    m_label_no_alarm->hide();
    setActiveKey(KEY_CONTINUE);
  }
}

void AlarmsWidget::setActiveKey(int key) {
  m_active_key = key;
  for (int i = 0; i < 4; ++i) m_buttons[i]->setStyleSheet(i + 1 == key ? kSelected : kIdle);
}

QString AlarmsWidget::lineText(int kind) const {
  // The range check keeps the index inside m_lines, so an out-of-range kind gives an empty string.
  if (kind < 0 || kind > 3 || m_lines[kind]->isHidden()) return QString();
  return m_lines[kind]->text();
}

bool AlarmsWidget::buttonShown(int key) const { return key >= 1 && key <= 4 && !m_buttons[key - 1]->isHidden(); }
bool AlarmsWidget::noAlarmShown() const { return !m_label_no_alarms->isHidden(); }

void AlarmsWidget::keyHorn() {
  // The daemon answers with a new alarm event, which redraws the screen.
  if (m_r52protocol) m_r52protocol->confirmAlarms(kHorn);
}

void AlarmsWidget::keyReset() {
  // The lines are cleared here only when confirmAlarms reports success; the screen closes either
  // way.
  if (m_r52protocol && m_r52protocol->confirmAlarms(kHorn | kAllAlarms)) setAlarm(0);
  keyContinue();
}

void AlarmsWidget::keyContinue() {
  hide();
  emit exit();
}

void AlarmsWidget::keyNote() {
  // The recorder is made on the first Note and kept for later ones; the destructor deletes it.
  if (!m_sound) {
    m_sound = new RecordSoundWidget(1, R52_NOTE_ALARM_TYPE);
    connect(m_sound, &RecordSoundWidget::exit, this, &AlarmsWidget::exitNoteMenu);
  }
  m_sound->setProtocol(m_r52protocol);
  // The recorder is placed within the window area given to setSize, or within this screen's own
  // size when setSize has not been called.
  m_sound->place(QRect(QPoint(0, 0), m_window.isValid() ? m_window : size()), QSize(210, 140));
  hide();
  showActivated(m_sound);
}

void AlarmsWidget::exitNoteMenu() { showActivated(this); }

void AlarmsWidget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_W || key == Qt::Key_X || key == Qt::Key_A || key == Qt::Key_D) {
    // Only one button is visible in these two cases, so the arrows have nothing to move between.
    if (m_active_key == KEY_HORN || noAlarmShown()) return;
    int at = 0;
    while (at < 3 && kCycle[at] != m_active_key) ++at;
    // From Reset (index 1), W or A gives (1+2)%3 = 0, Continue; X or D gives 2, Note.
    const int step = key == Qt::Key_W || key == Qt::Key_A ? 2 : 1; // back is two forward of three
    setActiveKey(kCycle[(at + step) % 3]);
    return;
  }
  // Keys other than the arrows and S go to the default QWidget handling.
  if (key != Qt::Key_S) {
    QWidget::keyPressEvent(event);
    return;
  }
  // With no default case, an active key outside the enum does nothing.
  switch (m_active_key) {
  case KEY_HORN: keyHorn(); break;
  case KEY_RESET: keyReset(); break;
  case KEY_CONTINUE: keyContinue(); break;
  case KEY_NOTE: keyNote(); break;
  }
}
