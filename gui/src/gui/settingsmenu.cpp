/*
 * Builds a scene of menu rows (an optional SVG icon and a label) plus one highlight bar and, for
 * long lists, a scroll bar. Moving through the menu animates the index property with m_animation,
 * and setIndex turns each frame's change into a move of either the bar or all rows. Presses made
 * during a move are counted in m_menu_inc, and AnimationFinished turns them into further, faster
 * steps. setup, setWindowSize and showEvent all reset to row 0 and rebuild the scene, which stays
 * empty until a valid size is known.
 */
#include "gui/settingsmenu.h"

#include "gui/roundedrect.h"
#include "utils/cache_svg.h"
#include "utils/sessionsettings.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QKeyEvent>
#include <QSvgRenderer>

namespace {
// Icons are drawn at this size, which also serves as the row height of rows that have an icon.
constexpr int kIconSize = 29;
constexpr int kMoveMs = 250;
constexpr int kFastMoveMs = 150;
// Pending steps beyond this many, in either direction, cancel the queue.
constexpr int kMaxPending = 3;
constexpr int kTallView = 380; // taller views show six rows
} // namespace

// The animation writes the index property, so each frame calls setIndex.
SettingsMenu::SettingsMenu(QWidget* parent) : QGraphicsView(parent), m_animation(this, "index") {
  setScene(new QGraphicsScene(this));
  setRenderHint(QPainter::Antialiasing);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  setStyleSheet("background:transparent;border:none;");
  m_animation.setEasingCurve(QEasingCurve::Linear);
  connect(&m_animation, &QPropertyAnimation::finished, this, &SettingsMenu::AnimationFinished);
}

// rows is the number of visible rows; align -1 centres the icon column, and any other value is the
// x of the icons.
void SettingsMenu::setup(QStringList labels, QStringList icons, int rows, int align) {
  m_animation.stop();
  m_menu_text = labels;
  m_icon_names = icons;
  m_current_item = 0;
  m_menu_inc = 0;
  m_max_item_menu = rows;
  m_menu_align = align;
  m_index = 0;
  setupScene();
}

void SettingsMenu::setWindowSize(QSize size) {
  setFixedSize(size);
  m_size = size;
  m_animation.stop();
  m_current_item = 0;
  m_menu_inc = 0;
  m_index = 0;
  setupScene();
}

void SettingsMenu::setupScene() {
  QGraphicsScene* s = scene();
  s->clear();
  m_icons.clear();
  m_text.clear();
  m_rounded_rect.clear();
  m_scrollbar = nullptr;
  m_show_scrollbar = false;
  // m_size starts as (-1,-1), so before setWindowSize the lists stay empty and nothing is drawn.
  if (!m_size.isValid()) return; // laid out once the size is known

  const int H = m_size.height();
  const int W = m_size.width();
  s->setSceneRect(0, 0, W, H);
  // A view taller than 380 shows six rows, whatever the caller asked for.
  if (H > kTallView) m_max_item_menu = 6;
  // A caller asking for no rows still gets one: the row height divides by it.
  if (m_max_item_menu < 1) m_max_item_menu = 1;
  step = qMax(1, H / m_max_item_menu);
  // step is the row height and m_max_items_count the index of the last visible row: a height of
  // 240 with 5 rows gives step 48 and index 4.
  m_max_items_count = H / step - 1;

  const int n = m_menu_text.size();
  int longest = 0;
  for (int i = 1; i < n; ++i)
    if (m_menu_text[i].size() > m_menu_text[longest].size()) longest = i;
  qreal tw = 0;
  if (n > 0) {
    QGraphicsTextItem probe(m_menu_text[longest]);
    probe.setFont(font());
    tw = probe.boundingRect().width();
  }

  // x0 leaves a 5% margin on each side, so the bar is 90% of the width: at W 320, x0 is 16 and the
  // bar 288 wide.
  const qreal x0 = (W - 0.9 * W) * 0.5;
  qreal icon_x = 0;
  if (!m_icon_names.isEmpty()) {
    if (m_menu_align == -1) {
      QSvgRenderer first(m_icon_names.first());
      int half_icon = (int)(0.45 * first.defaultSize().width());
      // Centres the block formed by the icon column and the widest label inside the bar.
      icon_x = x0 + ((0.9 * W - x0) - (half_icon + tw)) * 0.5 + 15;
    } else {
      icon_x = m_menu_align;
    }
  }

  int top = 0;
  for (int i = 0; i < n; ++i) {
    auto* label = new QGraphicsTextItem(m_menu_text[i]);
    label->setFont(font());
    label->setDefaultTextColor(Qt::white);
    label->setZValue(1);
    const bool with_icon = i < m_icon_names.size();
    const int item_height = with_icon ? kIconSize : (int)label->boundingRect().height();
    // Centres the block of visible rows vertically (240 high, step 48, icon rows: (240 - (192 +
    // 29)) / 2 = 9); short lists move down by half the unused rows, and the last value also places
    // the bar.
    top = (H - (m_max_items_count * step + item_height)) / 2;
    if (n < m_max_item_menu) top += (m_max_item_menu - n) * step / 2;
    if (with_icon) {
      auto* icon = new QGraphicsPixmapItem(cachedPixmap(m_icon_names[i], kIconSize, kIconSize));
      icon->setZValue(1);
      icon->setToolTip(QString::number(i));
      icon->setPos(icon_x, step * i + top);
      s->addItem(icon);
      m_icons.append(icon);
      label->setPos(icon_x + 30, step * i + top + 4);
    } else {
      label->setPos(W / 2 - (int)label->boundingRect().width() / 2, step * i + top + 4);
    }
    s->addItem(label);
    m_text.append(label);
  }
  // Nothing blocking happens here (the menu is laid out on every showing).

  if (n > 0) {
    // One bar, 38 high, starts on row 0; setIndex and setItem move it with moveBy.
    auto* bar = new RoundedRect(QRectF((int)x0, top - 4, 0.9 * W, 38));
    bar->setPen(QPen(Qt::white));
    bar->setBrush(QBrush(sessionColor("Colors/Menu/Active"), Qt::SolidPattern));
    bar->setRounded(15);
    bar->setZValue(0);
    s->addItem(bar);
    m_rounded_rect.append(bar);
  }

  if (n > m_max_item_menu) {
    m_show_scrollbar = true;
    // The scroll bar is H/n high and moves its own height per row: 8 rows in 240 pixels give 29
    // pixels.
    m_scrollbar = s->addRect(0, 0, 1, (int)(H / n) - 1, QPen(Qt::white), QBrush(Qt::white, Qt::SolidPattern));
    m_scrollbar->setPos(W - 5, 2);
  }
}

// Jumps to row n without animation from a freshly built scene; an n out of range leaves row 0.
void SettingsMenu::setItem(int n) {
  m_animation.stop();
  setupScene();
  m_current_item = 0;
  m_menu_inc = 0;
  if (n <= 0 || n >= m_menu_text.size()) return;
  // The highlight goes down to the last visible row, then the list scrolls.
  const int highlight_rows = qMin(n, m_max_items_count);
  const int scroll_rows = n - highlight_rows;
  if (!m_rounded_rect.isEmpty()) m_rounded_rect.first()->moveBy(0, highlight_rows * step);
  for (QGraphicsTextItem* t : m_text) t->moveBy(0, -scroll_rows * step);
  for (QGraphicsItem* icon : m_icons) icon->moveBy(0, -scroll_rows * step);
  if (m_scrollbar) m_scrollbar->moveBy(0, n * m_scrollbar->rect().height());
  m_current_item = n;
  m_index = n;
  scene()->update();
}

void SettingsMenu::setIndex(qreal f) {
  // d is the change since the last frame; the frames of one step add up to one row.
  const qreal d = f - m_index;
  // startMove has already advanced m_current_item, so a downward step allows one more: with last
  // index 4, going from 3 to 4 (4 < 5) moves the bar, going from 4 to 5 scrolls the rows, and
  // going up from 5 to 4 (4 < 4 fails) scrolls back.
  const int limit = m_max_items_count + (m_delta == 1 ? 1 : 0);
  if (m_current_item < limit) {
    if (!m_rounded_rect.isEmpty()) m_rounded_rect.first()->moveBy(0, d * step);
  } else {
    for (QGraphicsTextItem* t : m_text) t->moveBy(0, -d * step);
    for (QGraphicsItem* icon : m_icons) icon->moveBy(0, -d * step);
  }
  if (m_scrollbar) m_scrollbar->moveBy(0, d * m_scrollbar->rect().height());
  m_index = f;
  scene()->update();
}

void SettingsMenu::showEvent(QShowEvent* event) {
  QGraphicsView::showEvent(event);
  m_animation.stop();
  m_current_item = 0;
  m_menu_inc = 0;
  m_index = 0;
  setupScene();
}

// The current item jumps to the target at once, so S chooses it even while the animation runs.
void SettingsMenu::startMove(int direction, int duration) {
  m_delta = direction;
  m_animation.setDuration(duration);
  m_animation.setStartValue(m_index);
  m_animation.setEndValue(m_index + direction);
  m_animation.start();
  m_current_item += direction;
}

void SettingsMenu::keyPressEvent(QKeyEvent* event) {
  int direction = 0;
  switch (event->key()) {
  // A asks to go back with -1, whatever state the menu is in.
  case Qt::Key_A: emit selectedMenu(-1); return;
  case Qt::Key_S:
    // An empty list has no row to choose.
    if (m_current_item >= 0 && m_current_item < m_menu_text.size()) emit selectedMenu(m_current_item);
    return;
  case Qt::Key_W: direction = -1; break;
  case Qt::Key_X: direction = 1; break;
  default: QGraphicsView::keyPressEvent(event); return;
  }

  // With more than three steps pending, a further press clears the queue and is dropped.
  if (m_menu_inc < -kMaxPending || m_menu_inc > kMaxPending) {
    m_menu_inc = 0;
    return;
  }
  m_menu_inc += direction;
  const int target = m_current_item + direction;
  // A press past either end is dropped and also clears the queue.
  if (target < 0 || target >= m_menu_text.size()) {
    m_menu_inc = 0;
    return;
  }
  // An idle menu starts a 250 ms step; during a move the press only joins the queue and shortens
  // the running step to 150 ms.
  if (m_animation.state() != QAbstractAnimation::Running) {
    emit animationStarted();
    startMove(direction, kMoveMs);
  } else {
    m_animation.setDuration(kFastMoveMs);
  }
}

void SettingsMenu::AnimationFinished() {
  // Each finish uses up one pending step, including the press that started the move: one press
  // goes 1 → 0 and stops, while two presses go 2 → 1, run one fast step, then 1 → 0 and stop.
  if (m_menu_inc > 0) {
    --m_menu_inc;
    m_delta = 1;
  } else if (m_menu_inc < 0) {
    ++m_menu_inc;
    m_delta = -1;
  }
  const int target = m_current_item + m_delta;
  if (m_menu_inc != 0 && target >= 0 && target < m_menu_text.size()) {
    startMove(m_delta, kFastMoveMs);
    return;
  }
  // Signalled only when no further step follows.
  emit animationStopped();
  m_menu_inc = 0;
}
