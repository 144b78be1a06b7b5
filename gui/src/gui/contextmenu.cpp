#include "gui/contextmenu.h"

#include "gui/settingsmenu.h"
#include "utils/sessionsettings.h"
#include "utils/key_focus.h"

#include <QFrame>
#include <QVBoxLayout>

ContextMenu::ContextMenu(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setWindowModality(Qt::WindowModal);
  setFocusPolicy(Qt::StrongFocus);
  setWindowOpacity(0.85);
  setAttribute(Qt::WA_TranslucentBackground);
  setStyleSheet("background:transparent;");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  m_ui.frame = new QFrame(this);
  m_ui.frame->setObjectName("frame");
  m_ui.frame->setStyleSheet("#frame{\n\tbackground-color:black;\n\tcolor:white;\n\tborder-width:2px;\n\t"
                            "border-color: white;\n\tborder-style: solid;\n\tborder-radius: 7;\n}");
  outer->addWidget(m_ui.frame);
  auto* inner = new QVBoxLayout(m_ui.frame);
  inner->setContentsMargins(5, 5, 5, 5);
  m_ui.menu = new SettingsMenu(m_ui.frame);
  m_ui.menu->setObjectName("menu");
  inner->addWidget(m_ui.menu);
  setFocusProxy(m_ui.menu);

  connect(m_ui.menu, &SettingsMenu::selectedMenu, this, &ContextMenu::selectedMenu);
  connect(m_ui.menu, &SettingsMenu::animationStarted, this, &ContextMenu::animationStarted);
  connect(m_ui.menu, &SettingsMenu::animationStopped, this, &ContextMenu::animationStopped);
}

void ContextMenu::setupMenu(QStringList& icons, QStringList& texts, int rows) {
  m_ui.menu->setup(texts, icons, rows, -1);
}

void ContextMenu::init(QSize size, float fw, float fh, QPoint pos) {
  const int w = (int)(size.width() * fw);
  const int h = (int)(size.height() * fh);
  setFixedSize(w, h);
  m_ui.menu->setWindowSize(QSize(w - 10, h - 10));
  const int y0 = pos.y() == 0 ? statusBarHeight() : pos.y();
  move((int)(pos.x() + (size.width() - size.width() * fw) * 0.5),
       (int)(y0 + (size.height() - size.height() * fh) * 0.5));
}

void ContextMenu::setOpacity(float opacity) { setWindowOpacity(opacity); }

void ContextMenu::selectedMenu(int index) {
  hide();
  emit selectedItem(index);
}

// No window manager activates a new window here; without this the forwarded
// keys would find no focus widget.
void ContextMenu::setVisible(bool visible) {
  if (visible) popupShown(this);
  QWidget::setVisible(visible);
  if (!visible) return;
  activateShown(this, m_ui.menu);
  m_ui.menu->grabKeyboard();
}

// The menu hides before it reports the choice: the keys go back to the
// screen underneath first, and the screen may then show what follows.
void ContextMenu::hideEvent(QHideEvent* event) {
  m_ui.menu->releaseKeyboard();
  QWidget::hideEvent(event);
  popupHidden(this);
}

// Deleted while shown: the base class would hide it without hideEvent.
ContextMenu::~ContextMenu() {
  if (isVisible()) hide();
}
