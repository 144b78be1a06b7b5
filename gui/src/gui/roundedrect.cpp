/*
 * Draws one rectangle, fixed at construction, with rounded corners, using a brush, a pen and a
 * corner radius that can each be changed later; every setter schedules a repaint.
 */
#include "gui/roundedrect.h"

#include <QPainter>

RoundedRect::RoundedRect(const QRectF& rect, QGraphicsItem* parent) : QGraphicsItem(parent), m_rect(rect) {}

// The half-pixel margin keeps a one-pixel pen, which is centred on the outline, inside the area
// the scene repaints.
QRectF RoundedRect::boundingRect() const { return m_rect.adjusted(-0.5, -0.5, 0.5, 0.5); }

void RoundedRect::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->setBrush(m_brush);
  painter->setPen(m_pen);
  // AbsoluteSize makes the radius a length in item units rather than a percentage of the sides.
  painter->drawRoundedRect(m_rect, m_rounded, m_rounded, Qt::AbsoluteSize);
}

void RoundedRect::setBrush(const QBrush& brush) {
  m_brush = brush;
  update();
}

void RoundedRect::setPen(const QPen& pen) {
  m_pen = pen;
  update();
}

void RoundedRect::setRounded(int radius) {
  m_rounded = radius;
  update();
}
