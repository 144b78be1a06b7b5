#include "utils/key_focus.h"

#include <QApplication>
#include <QWidget>

void showActivated(QWidget* widget, QWidget* focus) {
  if (!widget) return;
  widget->show();
  activateShown(widget, focus);
}

void activateShown(QWidget* widget, QWidget* focus) {
  if (!widget) return;
  widget->raise();
  widget->activateWindow();
  // The platform reports the activation later, through the event queue; a
  // key already queued behind it would still find the old focus. Making the
  // window active now closes that gap.
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QApplication::setActiveWindow(widget->window());
  QT_WARNING_POP
  (focus ? focus : widget)->setFocus(Qt::OtherFocusReason);
}
