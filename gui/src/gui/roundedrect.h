// The rounded highlight box behind the selected item of the menus.
#pragma once

#include <QBrush>
#include <QGraphicsItem>
#include <QPen>

// A graphics item, so a menu moves it with moveBy instead of changing its rectangle.
class RoundedRect : public QGraphicsItem {
public:
  explicit RoundedRect(const QRectF& rect, QGraphicsItem* parent = nullptr);

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  void setBrush(const QBrush& brush);
  void setPen(const QPen& pen);
  void setRounded(int radius);
  QRectF rect() const { return m_rect; }

private:
  // Set only by the constructor; rect() keeps reporting it after the item has been moved.
  QRectF m_rect;
  QBrush m_brush;
  QPen m_pen;
  // The default corner radius, which SettingsMenu raises to 15.
  int m_rounded = 5;
};
