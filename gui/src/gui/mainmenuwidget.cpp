/*
 * Wraps the carousel in a fixed-size black window and turns the carousel's chosen position into a
 * screen number. init builds everything once and must come before setMenuIndex has any effect.
 * selectedMenu looks the position up in the idx list given to init and re-emits it as
 * selectedItem.
 */
#include "gui/mainmenuwidget.h"

#include "gui/mainmenu.h"
#include "utils/sessionsettings.h"
#include "utils/key_focus.h"

MainMenuWidget::MainMenuWidget(QWidget* parent) : QWidget(parent) {}

void MainMenuWidget::init(QList<int> idx, QStringList labels, QStringList icons, QSize size, QSize pos) {
  if (m_init) return;
  setWindowModality(Qt::WindowModal);
  setFocusPolicy(Qt::StrongFocus);
  QFont f = font();
  f.setPointSize(9);
  setFont(f);
  setStyleSheet("background-color:black;color:white;");
  setAutoFillBackground(true);

  m_main_menu = new MainMenu(this);
  setFixedSize(size);
  if (pos.isValid()) move(pos.width(), pos.height());
  m_main_menu->move(0, statusBarHeight());
  connect(m_main_menu, &MainMenu::selectedMenu, this, &MainMenuWidget::selectedMenu);
  setup(labels, icons);
  m_idx = idx;
  m_main_menu->setWindowSize(size);
  setFocusProxy(m_main_menu);
  m_init = 1;
}

void MainMenuWidget::setup(QStringList labels, QStringList icons) {
  m_main_menu->setup(labels, icons);
  m_main_menu->show();
}

void MainMenuWidget::selectedMenu(int index) {
  // Positions outside idx are dropped, e.g. position 5 when idx has five entries, so nothing is
  // emitted for them.
  if (index < 0 || index >= m_idx.size()) return;
  emit selectedItem(m_idx[index]);
}

void MainMenuWidget::setMenuIndex(int index) {
  if (m_main_menu) m_main_menu->setProperty("index", (qreal)index);
}

void MainMenuWidget::setVisible(bool visible) {
  QWidget::setVisible(visible);
  if (visible) activateShown(this, m_main_menu);
}
