/*
 * Builds a frameless top-level dialog, a black framed column with caption, optional icon, two
 * wrapping text lines and two buttons, and drives it from the keyboard. Callers clear it, set
 * caption, text and buttons, size it and show it; every setter stops the one-shot hide timer so an
 * old countdown cannot close a new message. m_active_btn marks the highlighted button, 1 for the
 * left and 0 for the right, changeStatus paints it and S emits that value. Showing and hiding go
 * through popupShown, activateShown and popupHidden so the keys reach the box and then go back.
 */
#include "gui/messagebox.h"

#include "utils/cache_svg.h"
#include "utils/sessionsettings.h"
#include "utils/key_focus.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const char* const kActiveStyle =
    "background-color: QLinearGradient( x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #44d, stop: 0.1 #66e, "
    "stop: 0.49 #44c, stop: 0.5 #33b, stop: 1 #44c);border-style: outset; border-width: 1px; "
    "border-color: beige; border-radius:4;";
const char* const kInactiveStyle =
    "background-color: QLinearGradient( x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #555, stop: 0.1 #777, "
    "stop: 0.49 #555, stop: 0.5 #444, stop: 1 #555); border-style: outset; border-width: 1px; "
    "border-color: beige;border-radius:4;";
} // namespace

MessageBox::MessageBox(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_hide_timer(new QTimer(this)) {
  m_active_color = sessionColor("Colors/Menu/Active");
  m_inactive_color = sessionColor("Colors/Button/Inactive");
  setFocusPolicy(Qt::StrongFocus);
  // The box is small: a smaller face than the screens' keeps two lines of
  // text inside it.
  QFont f = font();
  // For example, a 14-point face becomes 11 while a 9-point face stays 9.
  if (f.pointSize() > 11) f.setPointSize(11);
  setFont(f);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  m_ui.frame = new QFrame(this);
  // The object name lets the #frame selector style only this frame, so its border is not inherited
  // by the labels and buttons inside.
  m_ui.frame->setObjectName("frame");
  m_ui.frame->setStyleSheet("#frame{background-color:black;border:2px solid white;border-radius:6;}"
                            "QLabel{color:white;} QPushButton{color:white;}");
  outer->addWidget(m_ui.frame);

  auto* column = new QVBoxLayout(m_ui.frame);
  column->setContentsMargins(4, 4, 4, 6);
  column->setSpacing(3);
  m_ui.label_caption = new QLabel(m_ui.frame);
  m_ui.label_caption->setAlignment(Qt::AlignCenter);
  // The caption colour comes from the session setting read once at construction; later changes to
  // that setting do not reach an existing box.
  m_ui.label_caption->setStyleSheet(QString("background-color:rgb(%1,%2,%3);border-radius:6;")
                                        .arg(m_active_color.red())
                                        .arg(m_active_color.green())
                                        .arg(m_active_color.blue()));
  column->addWidget(m_ui.label_caption);
  m_ui.label_icon = new QLabel(m_ui.frame);
  m_ui.label_icon->setAlignment(Qt::AlignCenter);
  column->addWidget(m_ui.label_icon);
  m_ui.label = new QLabel(m_ui.frame);
  m_ui.label2 = new QLabel(m_ui.frame);
  for (QLabel* l : {m_ui.label, m_ui.label2}) {
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setStyleSheet("color:white;");
    // Stretch 1 on both lines shares the box's spare height between them.
    column->addWidget(l, 1);
  }
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  row->addStretch(1);
  m_ui.button = new QPushButton(m_ui.frame);
  m_ui.button2 = new QPushButton(m_ui.frame);
  for (QPushButton* b : {m_ui.button, m_ui.button2}) {
    // NoFocus keeps the keys on the box itself, where keyPressEvent handles A, D and S; the
    // buttons are only styled, their clicked signals are not connected here.
    b->setFocusPolicy(Qt::NoFocus);
    b->setMinimumWidth(64);
    row->addWidget(b);
  }
  row->addStretch(1);
  column->addLayout(row);

  connect(m_hide_timer, &QTimer::timeout, this, &QWidget::hide);
  m_hide_timer->setSingleShot(true);
  // Starts with every part hidden, so a box shows only what its caller sets.
  clear();
}

void MessageBox::cancelTimer() { m_hide_timer->stop(); }

bool MessageBox::hideTimerActive() const { return m_hide_timer->isActive(); }

// A box that is filled anew is a new message: a hide timer left from the last
// one must not close it.
void MessageBox::clear() {
  cancelTimer();
  m_ui.button->hide();
  m_ui.button2->hide();
  m_ui.label_icon->hide();
  m_ui.label->hide();
  m_ui.label2->hide();
  // The caption is emptied, not hidden, so it still takes its place at the top.
  m_ui.label_caption->clear();
}

void MessageBox::setSize(QSize parent_size, QSize size) {
  setFixedSize(size);
  // Centres below the status bar: a 320x240 parent, a 220x120 box and a 20-pixel bar give x = 50
  // and y = 20 + 60 = 80.
  move((parent_size.width() - size.width()) / 2,
       statusBarHeight() + (parent_size.height() - size.height()) / 2);
}

void MessageBox::setCaption(QString caption) {
  cancelTimer();
  m_ui.label_caption->setText(caption);
}

void MessageBox::setText(QString text) {
  cancelTimer();
  m_ui.label->setText(text);
  m_ui.label->show();
}

void MessageBox::setText2(QString text) {
  cancelTimer();
  m_ui.label2->setText(text);
  m_ui.label2->show();
}

void MessageBox::setIcon(QString path_icon, QSize size) {
  if (path_icon.isEmpty()) {
    m_ui.label_icon->hide();
    return;
  }
  m_ui.label_icon->setPixmap(cachedPixmap(path_icon, size.width(), size.height()));
  m_ui.label_icon->show();
}

void MessageBox::setButton(QString text) {
  cancelTimer();
  m_ui.button->setText(text);
  m_ui.button->show();
  // Highlights the left button; a later setButton2 with text moves the highlight to the right, as
  // the exit question's No shows.
  m_active_btn = 1;
  changeStatus();
}

void MessageBox::setButton2(QString text) {
  cancelTimer();
  // An empty second label hides that button and hands the highlight back to the left one.
  if (text.isEmpty()) {
    m_ui.button2->hide();
    m_active_btn = 1;
  } else {
    m_ui.button2->setText(text);
    m_ui.button2->show();
    m_active_btn = 0;
  }
  changeStatus();
}

void MessageBox::changeStatus() {
  // Any value other than 0 or 1 leaves both styles as they are.
  if (m_active_btn == 1) {
    m_ui.button->setStyleSheet(kActiveStyle);
    m_ui.button2->setStyleSheet(kInactiveStyle);
  } else if (m_active_btn == 0) {
    m_ui.button->setStyleSheet(kInactiveStyle);
    m_ui.button2->setStyleSheet(kActiveStyle);
  }
}

// A negative time is clamped to 0, which hides the box on the next pass of the event loop.
void MessageBox::setOneTimeTimer(int msec) { m_hide_timer->start(qMax(0, msec)); }

QPushButton* MessageBox::activeButtonWidget() const {
  if (m_active_btn == 1) return m_ui.button;
  if (m_active_btn == 0) return m_ui.button2;
  return nullptr;
}

void MessageBox::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_A:
    // A does nothing when the left button is hidden, so the highlight cannot land on an invisible
    // button.
    if (!m_ui.button->isHidden()) {
      m_active_btn = 1;
      changeStatus();
    }
    break;
  case Qt::Key_D:
    if (!m_ui.button2->isHidden()) {
      m_active_btn = 0;
      changeStatus();
    }
    break;
  case Qt::Key_S: {
    // A notice without buttons has nothing to confirm.
    QPushButton* b = activeButtonWidget();
    // Emits 1 for the left button and 0 for the right, e.g. Yes on the exit question sends 1.
    if (b && !b->isHidden()) emit selectedItem(m_active_btn);
    break;
  }
  // Any other key goes to QWidget's own handler.
  default: QWidget::keyPressEvent(event); break;
  }
}

// Every showing activates the box: with no window manager nothing else
// would, and the forwarded keys would find no focus widget.
void MessageBox::setVisible(bool visible) {
  if (visible) popupShown(this);
  QWidget::setVisible(visible);
  if (visible) activateShown(this);
}

// A box that goes, however it goes (an answer, its timer, its owner), gives
// the keys back to the screen underneath.
void MessageBox::hideEvent(QHideEvent* event) {
  // Stops the countdown so a box shown again later is not closed by the earlier timer.
  cancelTimer();
  QWidget::hideEvent(event);
  popupHidden(this);
}

// Deleted while shown: the base class would hide it without hideEvent.
MessageBox::~MessageBox() {
  // Hiding here runs hideEvent, so popupHidden still hands the keys back.
  if (isVisible()) hide();
}
