// The main-menu screen: holds the carousel and reports the screen number of
// the item the user opens.
#pragma once

#include <QList>
#include <QSize>
#include <QStringList>
#include <QWidget>

class MainMenu;

class MainMenuWidget : public QWidget {
  Q_OBJECT
public:
  explicit MainMenuWidget(QWidget* parent = nullptr);

  MainMenu* menu() const { return m_main_menu; }
  void setVisible(bool visible) override;

signals:
  void selectedItem(int number);

public slots:
  void init(QList<int> idx, QStringList labels, QStringList icons, QSize size, QSize pos = QSize());
  void setup(QStringList labels, QStringList icons);
  void selectedMenu(int index);
  void setMenuIndex(int index);

private:
  MainMenu* m_main_menu = nullptr;
  int m_init = 0;
  QList<int> m_idx;
};
