/*
 * Draws a carousel of SVG icons in a graphics scene, with the current item's label and a highlight
 * box at the centre. A roll animates the index property from 0 to m_delta (±1), and setIndex
 * shifts every icon by index × m_step from the positions saved when the last roll ended. A key
 * press first shrinks the centre icon through the scale property. When the shrink ends,
 * makeItemMove starts the roll, and animationFinished saves the new positions, shows the label and
 * grows the new centre icon. Presses made during a move are queued in m_fast_move and replayed as
 * further rolls. setup must come before setWindowSize, which builds the scene from setup's lists.
 */
#include "gui/mainmenu.h"

#include "gui/roundedrect.h"
#include "utils/sessionsettings.h"

#include <QEasingCurve>
#include <QGraphicsScene>
#include <QGraphicsSvgItem>
#include <QGraphicsTextItem>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <cmath>

namespace {
// Icons rest at 1.2× their natural size, and the centre icon grows to 2×.
constexpr qreal kRestScale = 1.2;
constexpr qreal kCentreScale = 2.0;
constexpr int kRollMs = 400;
constexpr int kFastRollMs = 300;
constexpr int kResizeMs = 300;
constexpr int kFadeMs = 600;
constexpr int kSnap = 6;         // px either side of the centre slot, exclusive
constexpr int kMaxQueued = 2;    // queued moves in either direction
const QColor kLabelColor(250, 250, 250, 255);
} // namespace

MainMenu::MainMenu(QWidget* parent) : QGraphicsView(parent) {
  setScene(new QGraphicsScene(this));
  setRenderHint(QPainter::Antialiasing);
  setRenderHint(QPainter::SmoothPixmapTransform);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  setStyleSheet("background:transparent;border:none;");

  // Only the roll's finish is connected here, once. The other two animations get their finish
  // handler anew on each run in setAnimation.
  m_animation = new QPropertyAnimation(this, "index", this);
  m_animation->setEasingCurve(QEasingCurve::InOutSine);
  connect(m_animation, &QPropertyAnimation::finished, this, &MainMenu::animationFinished);
  m_animation_icon_size = new QPropertyAnimation(this, "scale", this);
  m_animation_text = new QPropertyAnimation(this, "textColor", this);
}

void MainMenu::setup(QStringList labels, QStringList icons) {
  m_menu_text = labels;
  m_icon_names = icons;
}

// m_step is a third of the width, so 300 px gives a step of 100 and a midpoint of 150.
// setIndex(1.0) shifts the icons one step right, and the direct animationFinished takes that as
// the rest layout and shows the label; through normalAnimationFinished it brings
// m_waiting_for_end_animation back from 1 to 0.
void MainMenu::setWindowSize(QSize size) {
  setFixedSize(size);
  m_size = size;
  m_midpoint = size.width() / 2;
  m_step = size.width() / 3;
  setupScene();
  preparation();
  setIndex(1.0);
  m_waiting_for_end_animation = 1;
  animationFinished();
}

void MainMenu::setupScene() {
  QGraphicsScene* s = scene();
  // Animations are stopped before the scene is cleared, so none of them moves items that clear
  // deletes.
  m_animation->stop();
  m_animation_icon_size->stop();
  m_animation_text->stop();
  s->clear();
  m_highlight = nullptr;
  m_menu_text_item = nullptr;
  s->setSceneRect(0, 0, m_size.width(), m_size.height());
  m_icons.clear();
  m_positions.clear();
  m_icon_width = 0;
  m_icon_height = 0;

  const int height = m_size.height();
  for (int i = 0; i < m_icon_names.size(); ++i) {
    auto* item = new QGraphicsSvgItem(m_icon_names[i]);
    item->setZValue(1);
    QRectF b = item->boundingRect();
    // All icons are drawn at one size; the last icon's values stand.
    m_icon_width = (int)(b.width() * kRestScale);
    m_icon_height = (int)(b.height() * kRestScale);
    // Icon i starts at midpoint + (i−1) steps, less half its width. With step 100, midpoint 150
    // and width 40, icon 0 sits at 30 and icon 1 at 130, the centre slot.
    float x = m_step * i + (m_midpoint - m_step) - m_icon_width / 2;
    float y = height / 2 - m_icon_height - 8;
    item->setPos(x, y);
    // The tool tip is how an icon tells its item number.
    item->setToolTip(QString::number(i));
    item->setScale(kRestScale);
    s->addItem(item);
    m_icons.append(item);
    m_positions.append(x);
    m_midpoint_height = (int)y;
  }

  const int h = m_icon_height;
  // The highlight box is 3.6 icon heights tall and is centred 16 px above the middle of the view.
  const int box_height = (int)(2 * (h * 1.8));
  const int box_top = (int)(height / 2 - box_height * 0.5 - 16);
  m_menu_text_item = new QGraphicsTextItem();
  QFont font = m_menu_text_item->font();
  // A point-sized font reports pixel size -1, which makes the label 14 px.
  font.setPixelSize(font.pixelSize() + 15);
  font.setWeight(QFont::Bold);
  m_menu_text_item->setFont(font);
  m_menu_text_item->setDefaultTextColor(kLabelColor);
  m_menu_text_item->setPos(m_midpoint - m_icon_width,
                           (height / 2 + 0.4 * h + box_top + box_height) * 0.5 -
                               s->font().pointSize() - 8);
  m_menu_text_item->setZValue(1);
  s->addItem(m_menu_text_item);

  // The box is 1.8 rest-size icon widths wide, centred on the midpoint.
  const int box_width = (int)(m_icon_width * 1.8 * kRestScale);
  m_highlight = new RoundedRect(QRectF((int)(m_midpoint - box_width * 0.5), box_top, box_width, box_height));
  m_highlight->setPen(QPen(Qt::white));
  m_highlight->setBrush(QBrush(sessionColor("Colors/Menu/Active"), Qt::SolidPattern));
  m_highlight->setRounded(12);
  m_highlight->setZValue(0);
  s->addItem(m_highlight);
}

// Before every roll, the icon that would roll off one edge is moved to the
// other, so the carousel wraps around.
void MainMenu::preparation() {
  if (m_menu_text_item) m_menu_text_item->setPlainText(QString());
  const int n = m_icons.size();
  // Icons more than k steps from the centre wrap to the other side. k is 2, or 1 with four icons,
  // where a zero direction also becomes 1.
  int k = 2;
  if (n == 4) {
    k = 1;
    if (m_delta == 0) m_delta = 1;
  }
  const float right = m_midpoint + k * m_step - m_icon_width / 2;
  const float left = m_midpoint - k * m_step - m_icon_width / 2;
  auto held = [this](float x) {
    for (float p : m_positions)
      if (std::fabs(p - x) < 0.5f) return true;
    return false;
  };
  for (int i = 0; i < n; ++i) {
    const qreal x = m_icons[i]->x();
    // If the wrap slot is already taken, the icon goes (n−i) further steps out, so two icons never
    // share a position.
    if (x > right && m_delta >= 0)
      m_positions[i] = held(left) ? left - (n - i) * m_step : left;
    else if (x < left && m_delta == -1)
      m_positions[i] = held(right) ? right + (n - i) * m_step : right;
  }
  scene()->update();
}

// An icon within kSnap of the centre slot keeps its fractional x and becomes the current item,
// read back from its tool-tip number. The other icons are rounded to whole pixels.
void MainMenu::setIndex(qreal f) {
  if (m_menu_text_item) m_menu_text_item->setPlainText(QString());
  const float centre = m_midpoint - m_icon_width / 2;
  for (int i = 0; i < m_icons.size() && i < m_positions.size(); ++i) {
    QGraphicsItem* icon = m_icons[i];
    icon->setScale(kRestScale);
    const float x = m_positions[i] + f * m_step;
    if (centre - kSnap < x && x < centre + kSnap) {
      icon->setPos(x, icon->y());
      m_current_item = icon->toolTip().toInt();
    } else {
      icon->setPos(std::round(x), icon->y());
    }
  }
  m_index = f;
  scene()->update();
}

// Keeps the current icon centred on the midpoint horizontally and on its rest-size centre
// vertically. An icon 40 high at scale 2 therefore moves up 40 − 24 = 16 px.
void MainMenu::setScale(qreal s) {
  if (!validItem(m_current_item)) return;
  m_scale = s;
  QGraphicsItem* icon = m_icons[m_current_item];
  const QRectF b = icon->boundingRect();
  const qreal w = b.width(), h = b.height();
  icon->setScale(s);
  icon->setPos(m_midpoint - (int)(s * w * 0.5),
               m_midpoint_height - (int)(s * h * 0.5 - h * kRestScale * 0.5));
}

QColor MainMenu::textColor() const {
  return m_menu_text_item ? m_menu_text_item->defaultTextColor() : kLabelColor;
}

void MainMenu::setText(QColor c) {
  if (!m_menu_text_item) return;
  m_menu_text_item->setDefaultTextColor(c);
  if (m_current_item >= 0 && m_current_item < m_menu_text.size())
    m_menu_text_item->setPos(m_midpoint - m_menu_text_item->boundingRect().width() / 2,
                             m_menu_text_item->y());
}

QString MainMenu::label() const { return m_menu_text_item ? m_menu_text_item->toPlainText() : QString(); }

// The shrink only counts as moving while m_scalling is 1. The grow that follows a roll never
// blocks a new press.
bool MainMenu::isMoving() const {
  return m_animation->state() == QAbstractAnimation::Running ||
         (m_scalling == 1 && m_animation_icon_size->state() == QAbstractAnimation::Running);
}

// A and Left give delta 1, which rolls the icons right; D and Right give −1. S reports the current
// item.
void MainMenu::keyPressEvent(QKeyEvent* event) {
  int delta = 0;
  switch (event->key()) {
  case Qt::Key_S: emit selectedMenu(m_current_item); return;
  case Qt::Key_A:
  case Qt::Key_Left: delta = 1; break;
  case Qt::Key_D:
  case Qt::Key_Right: delta = -1; break;
  default: QGraphicsView::keyPressEvent(event); return;
  }
  if (m_icons.isEmpty()) return;

  const QColor active = sessionColor("Colors/Table/Active");
  // At rest the press starts the shrink, and its finish rolls through makeItemMove.
  if (!isMoving()) {
    m_delta = delta;
    m_scalling = 1;
    setAnimation(m_animation_icon_size, kCentreScale, kRestScale, kResizeMs, true, true);
    setAnimation(m_animation_text, kLabelColor, active, kFadeMs, false, false);
    return;
  }
  // A move is under way (the icon shrinking or the roll): the press is queued
  // and taken when the roll ends; the running move keeps its direction.
  if (m_fast_move < -kMaxQueued + 1 || m_fast_move > kMaxQueued - 1) return;
  m_fast_move += delta;
  // While the icon is shrinking, queueing the press is enough. Otherwise the grow is cut short
  // from the current m_scale, the queue is dropped, and a new shrink starts in the new direction.
  if (m_scalling == 1) return;
  m_animation_icon_size->stop();
  m_animation_text->stop();
  m_scalling = 1;
  m_fast_move = 0;
  m_delta = delta;
  setAnimation(m_animation_icon_size, m_scale, kRestScale, kResizeMs, true, true);
  setAnimation(m_animation_text, kLabelColor, active, kFadeMs, false, false);
}

void MainMenu::setAnimation(QPropertyAnimation* animation, const QVariant& from, const QVariant& to,
                            int duration, bool fast, bool connect_end) {
  // Removes any finish handler left from a previous run, so each animation calls at most the one
  // chosen here.
  disconnect(animation, &QPropertyAnimation::finished, nullptr, nullptr);
  animation->stop();
  animation->setDuration(duration);
  animation->setStartValue(from);
  animation->setEndValue(to);
  if (connect_end) {
    if (fast)
      connect(animation, &QPropertyAnimation::finished, this, &MainMenu::makeItemMove);
    else
      connect(animation, &QPropertyAnimation::finished, this, &MainMenu::normalAnimationFinished);
  }
  animation->start();
}

void MainMenu::startRoll() {
  preparation();
  m_animation->stop();
  // Queued rolls run at 300 ms. The last one, with the queue already counted down to 0 by
  // fastMove, runs at the normal 400 ms.
  m_animation->setDuration(m_fast_move == 0 ? kRollMs : kFastRollMs);
  m_animation->setStartValue(0.0);
  m_animation->setEndValue((qreal)m_delta);
  m_animation->start();
}

void MainMenu::makeItemMove() {
  startRoll();
  if (m_waiting_for_end_animation > 0) --m_waiting_for_end_animation;
}

// Freezes the icons' current x as the base for the next roll. With nothing queued, the centre icon
// grows and the label fades in; otherwise the next queued roll starts.
void MainMenu::animationFinished() {
  m_positions.clear();
  for (QGraphicsItem* icon : m_icons) m_positions.append(icon->x());
  if (m_menu_text_item && m_current_item >= 0 && m_current_item < m_menu_text.size())
    m_menu_text_item->setPlainText(m_menu_text[m_current_item]);

  if (m_fast_move == 0) {
    m_scalling = 0;
    setAnimation(m_animation_icon_size, kRestScale, kCentreScale, kResizeMs, false, true);
    setAnimation(m_animation_text, sessionColor("Colors/Table/Active"), kLabelColor, kFadeMs, false, false);
    normalAnimationFinished();
  } else {
    fastMove();
  }
}

void MainMenu::fastMove() {
  if (m_fast_move == 0) return;
  if (m_fast_move < 0) {
    ++m_fast_move;
    m_delta = -1;
  } else {
    --m_fast_move;
    m_delta = 1;
  }
  startRoll();
}

// Runs directly from animationFinished and again when the grow ends. Each call consumes one queued
// step, if any, and rolls again while steps remain.
void MainMenu::normalAnimationFinished() {
  if (m_waiting_for_end_animation > 0) --m_waiting_for_end_animation;
  if (m_fast_move > 0)
    --m_fast_move;
  else if (m_fast_move < 0)
    ++m_fast_move;
  if (m_fast_move != 0) startRoll();
}
