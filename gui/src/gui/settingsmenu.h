// The vertical list menu of every screen: rows of an optional icon and a
// label under a rounded highlight bar; W and X move, S chooses, A goes back.
#pragma once

#include <QGraphicsView>
#include <QList>
#include <QPropertyAnimation>
#include <QSize>
#include <QStringList>

class QGraphicsRectItem;
class QGraphicsTextItem;
class RoundedRect;

class SettingsMenu : public QGraphicsView {
  Q_OBJECT
  Q_PROPERTY(qreal index READ index WRITE setIndex)

public:
  explicit SettingsMenu(QWidget* parent = nullptr);

  void setup(QStringList labels, QStringList icons, int rows, int align);
  void setWindowSize(QSize size);
  // Row n current and visible, as n presses of X from the top would leave it.
  void setItem(int n);

  qreal index() const { return m_index; }
  void setIndex(qreal f);

  int currentItem() const { return m_current_item; }
  int rowCount() const { return m_menu_text.size(); }
  int visibleRows() const { return m_max_item_menu; }
  int rowStep() const { return step; }
  RoundedRect* highlight() const { return m_rounded_rect.isEmpty() ? nullptr : m_rounded_rect.first(); }
  QGraphicsRectItem* scrollBar() const { return m_show_scrollbar ? m_scrollbar : nullptr; }
  QList<QGraphicsTextItem*> labels() const { return m_text; }
  int animationDuration() const { return m_animation.duration(); }
  bool isMoving() const { return m_animation.state() == QAbstractAnimation::Running; }

signals:
  void selectedMenu(int index);
  void animationStarted();
  void animationStopped();

public slots:
  void AnimationFinished();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void setupScene();
  void startMove(int direction, int duration);

  qreal m_index = 0;
  QList<QGraphicsItem*> m_icons;
  QPropertyAnimation m_animation;
  int m_current_item = 0;
  QList<QGraphicsTextItem*> m_text;
  QList<RoundedRect*> m_rounded_rect;
  QStringList m_menu_text;
  QStringList m_icon_names;
  int m_delta = 1;
  QSize m_size = QSize(-1, -1);
  int m_max_items_count = 0;
  int step = 50;
  int m_max_item_menu = 5;
  int m_menu_inc = 0;
  QGraphicsRectItem* m_scrollbar = nullptr;
  bool m_show_scrollbar = false;
  int m_menu_align = -1;
};
