#include "utils/key_focus.h"

#include <QApplication>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// Each pop-up's widget to give the keys back to, while the pop-up lives.
QHash<const QWidget*, QPointer<QWidget>>& returnPlaces() {
  static QHash<const QWidget*, QPointer<QWidget>> places;
  return places;
}

bool inside(const QWidget* popup, const QWidget* w) { return w && (w == popup || popup->isAncestorOf(w)); }

bool canTakeKeys(const QWidget* w) { return w && w->isVisible() && w->isEnabled() && w->window()->isVisible(); }

// A pop-up hands over to a pop-up that may have gone itself: the chain is
// short, and bounded in case two pop-ups remember each other.
constexpr int kMaxChain = 8;

QWidget* lastVisibleScreen(const QWidget* popup) {
  QWidget* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != popup && canTakeKeys(w) && !returnPlaces().contains(w)) found = w;
  return found;
}

QWidget* returnPlace(const QWidget* popup) {
  QWidget* w = returnPlaces().value(popup);
  for (int i = 0; w && i < kMaxChain; ++i) {
    if (canTakeKeys(w) && !inside(popup, w)) return w;
    auto it = returnPlaces().constFind(w->window());
    if (it == returnPlaces().constEnd()) break;
    w = it.value();
  }
  return lastVisibleScreen(popup);
}

} // namespace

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

void popupShown(QWidget* popup) {
  if (!popup) return;
  QWidget* focus = QApplication::focusWidget();
  if (!focus || inside(popup, focus)) return; // what was remembered stays
  auto& places = returnPlaces();
  if (!places.contains(popup))
    QObject::connect(popup, &QObject::destroyed, [popup] { returnPlaces().remove(popup); });
  places[popup] = focus;
}

void popupHidden(QWidget* popup) {
  if (!popup) return;
  QWidget* focus = QApplication::focusWidget();
  if (focus && !inside(popup, focus)) return;
  QPointer<QWidget> target = returnPlace(popup);
  if (!target) return;
  activateShown(target->window(), target);
  // The platform may report the pop-up's window as gone only after this,
  // taking the active window with it: look again once the queue is through.
  QTimer::singleShot(0, target, [target] {
    if (target && canTakeKeys(target) && !QApplication::focusWidget()) activateShown(target->window(), target);
  });
}
